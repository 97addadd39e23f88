// otlp-sink: a stand-in OpenTelemetry collector for the black-box tests of the built service.
//
// Starts an OTLP/gRPC receiver (traces, metrics, logs) on a free loopback port and prints its
// endpoint ("http://127.0.0.1:PORT") as the first line on standard output. Then every export
// request it receives, whatever it is answered, becomes one line:
//   {"signal":"traces"|"metrics"|"logs","request":<the request as protobuf JSON>}
// The request is protobuf's JSON mapping with the proto field names (trace_id,
// start_time_unix_nano, as_int, ...): 64-bit integers are JSON strings, enums their numbers,
// fields with default values left out, and bytes fields (trace and span ids) base64 as that
// mapping writes them; the tests turn ids into lower-case hex themselves.
//
// Commands on standard input, one a line, each answered with {"ok":"<command>"} once applied
// to the calls that come next and to those already waiting:
//   accept       answer OK (the default)
//   hang         answer nothing until another command (or the client gives up)
//   delay MS     answer OK after MS milliseconds
//   fail CODE    answer with gRPC status CODE (1 to 16; 14 is UNAVAILABLE)
// Anything else is answered {"error":"<line>"}. Ends, exit status 0, on end of input or on
// SIGTERM or SIGINT.
#include <google/protobuf/util/json_util.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json/writer.h"
#include "support/otlp_receiver.h"

namespace {

namespace trace_pb = opentelemetry::proto::collector::trace::v1;
namespace metrics_pb = opentelemetry::proto::collector::metrics::v1;
namespace logs_pb = opentelemetry::proto::collector::logs::v1;

volatile std::sig_atomic_t stopRequested = 0;

void onSignal(int) {
  stopRequested = 1;
}

std::mutex outputMutex;

// Whole lines only, so the reader never sees two lines interleaved.
void emit(const std::string& line) {
  std::lock_guard lock(outputMutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string jsonString(std::string_view text) {
  std::string out;
  platform::json::AppendString(out, text, platform::json::Escape::Plain);
  return out;
}

const char* signalOf(const google::protobuf::Message& request) {
  const auto* type = request.GetDescriptor();
  if (type == trace_pb::ExportTraceServiceRequest::descriptor()) return "traces";
  if (type == metrics_pb::ExportMetricsServiceRequest::descriptor()) return "metrics";
  if (type == logs_pb::ExportLogsServiceRequest::descriptor()) return "logs";
  return "unknown";
}

void printRequest(const google::protobuf::Message& request) {
  google::protobuf::util::JsonPrintOptions options;
  options.preserve_proto_field_names = true;
  options.always_print_enums_as_ints = true;
  std::string json;
  const auto status = google::protobuf::util::MessageToJsonString(request, &json, options);
  if (!status.ok()) json = "{\"unprintable\":" + jsonString(status.ToString()) + "}";
  emit(std::string("{\"signal\":\"") + signalOf(request) + "\",\"request\":" + json + "}");
}

std::optional<int> number(std::string_view text) {
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool applyCommand(test_support::OtlpReceiver& receiver, std::string_view command) {
  const auto blank = command.find(' ');
  const auto verb = command.substr(0, blank);
  // -1 when missing or not a number; every valid argument is at least 0.
  const int argument =
      blank == std::string_view::npos ? -1 : number(command.substr(blank + 1)).value_or(-1);
  if (command == "accept") {
    receiver.Accept();
  } else if (command == "hang") {
    receiver.Hang();
  } else if (verb == "delay" && argument >= 0) {
    receiver.Delay(std::chrono::milliseconds(argument));
  } else if (verb == "fail" && argument >= 1 && argument <= 16) {
    receiver.Fail(argument);
  } else {
    return false;
  }
  return true;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  return text;
}

// Applies the commands of standard input until it ends or a stop signal arrives.
void serveCommands(test_support::OtlpReceiver& receiver) {
  std::string pending;
  char buffer[4096];
  while (!stopRequested) {
    pollfd input{.fd = STDIN_FILENO, .events = POLLIN, .revents = 0};
    const int ready = ::poll(&input, 1, 100);  // short, so a signal is noticed soon
    if (ready < 0 && errno != EINTR) return;
    if (ready <= 0) continue;
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    pending.append(buffer, static_cast<std::size_t>(n));
    for (auto newline = pending.find('\n'); newline != std::string::npos;
         newline = pending.find('\n')) {
      const std::string line(trimmed(std::string_view(pending).substr(0, newline)));
      pending.erase(0, newline + 1);
      if (line.empty()) continue;
      emit(applyCommand(receiver, line) ? "{\"ok\":" + jsonString(line) + "}"
                                        : "{\"error\":" + jsonString(line) + "}");
    }
  }
}

}  // namespace

int main() {
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  std::signal(SIGPIPE, SIG_IGN);  // a reader that went away must not kill the sink

  try {
    test_support::OtlpReceiverOptions options;
    options.onRequest = printRequest;
    test_support::OtlpReceiver receiver(std::move(options));
    emit(receiver.Endpoint());
    serveCommands(receiver);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "otlp-sink: %s\n", e.what());
    return 1;
  }
  return 0;
}
