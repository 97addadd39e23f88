#include "observability/middleware/recovery.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <source_location>
#include <string>
#include <typeinfo>
#include <vector>

#include "observability/middleware/request_span.h"
#include "platform/error.h"
#include "platform/log/log.h"
#include "platform/otel/context.h"
#include "platform/otel/trace.h"

namespace slideshow::middleware {

namespace slog = platform::log;

namespace {

constexpr int MaxStackFrames = 32;
// Template-heavy frames (Asio's handlers) demangle to kilobytes; their start says enough.
constexpr std::size_t MaxSymbolChars = 200;

std::string demangle(const char* mangled) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> name(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), &std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(mangled);
}

// One backtrace_symbols line ("module(mangled+0x1f) [0xaddr]") with the symbol demangled.
std::string demangleFrame(std::string_view line) {
  const auto open = line.find('(');
  const auto plus = open == std::string_view::npos ? open : line.find_first_of("+)", open);
  if (plus == std::string_view::npos || plus == open + 1) return std::string(line);
  const std::string mangled(line.substr(open + 1, plus - open - 1));
  std::string symbol = demangle(mangled.c_str());
  if (symbol.size() > MaxSymbolChars) {
    symbol.resize(MaxSymbolChars);
    symbol += "...";
  }
  std::string out(line.substr(0, open + 1));
  out += symbol;
  out += line.substr(plus);
  return out;
}

// The calling thread's stack, innermost frame first, one frame per line. Taken where the
// failure is caught: the recovery's own frame and whatever resumed the request's task (the
// thrower's frames are already unwound).
std::string captureStack() {
  void* frames[MaxStackFrames];
  const int count = ::backtrace(frames, MaxStackFrames);
  std::unique_ptr<char*, decltype(&std::free)> symbols(::backtrace_symbols(frames, count),
                                                       &std::free);
  std::string out;
  // Frame 0 is this function.
  for (int i = 1; i < count; ++i) {
    if (!out.empty()) out += '\n';
    if (symbols) {
      out += demangleFrame(symbols.get()[i]);
    } else {
      char addr[2 + 2 * sizeof(void*) + 1];
      std::snprintf(addr, sizeof addr, "%p", frames[i]);
      out += addr;
    }
  }
  return out;
}

struct Failure {
  std::string type;  // the exception's type, when it has one worth naming
  std::string text;
};

Failure describe(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return {demangle(typeid(e).name()), e.what()};
  } catch (const platform::Error& e) {
    return {"platform::Error", e.message};
  } catch (const std::string& s) {
    return {{}, s};
  } catch (const char* s) {
    return {{}, s != nullptr ? s : ""};
  } catch (...) {
    return {{}, "unknown exception"};
  }
}

void recover(platform::http::Context& ctx, const std::exception_ptr& failure,
             const std::string& stack) {
  const Failure what = describe(failure);

  if (const auto* telemetry = RequestTelemetryContext(ctx)) {
    if (const auto& span = telemetry->GetSpan(); span && span->IsRecording()) {
      span->RecordException(what.type, "panic: " + what.text, stack);
      span->SetStatus(platform::otel::StatusCode::Error, "panic recovered");
    }
  }

  if (slog::Enabled(slog::Level::Error)) {
    const auto spanContext = RequestSpanContext(ctx);
    std::vector<slog::Attr> attrs;
    attrs.reserve(8);
    attrs.emplace_back("error", what.text);
    attrs.emplace_back("method", ctx.Req().Method());
    attrs.emplace_back("path", ctx.Req().Path());
    attrs.emplace_back("route", ctx.FullPath());
    attrs.emplace_back("ip", ctx.ClientIP());
    attrs.emplace_back("stack", stack);
    if (spanContext.HasTrace()) {
      attrs.emplace_back("trace_id", slog::TraceIdHex(spanContext.traceId));
      attrs.emplace_back("span_id", slog::SpanIdHex(spanContext.spanId));
    }
    slog::LogAttrs(slog::Context{}, slog::Level::Error, "Panic recovered", std::move(attrs),
                   std::source_location::current());
  }

  // After a take-over nothing can be written: the router collects the refused write on the
  // request and keeps its status.
  ctx.AbortWithStatusJSON(500, RecoveredBody);
}

}  // namespace

platform::http::Handler StructuredRecovery() {
  return [](platform::http::Context& ctx) -> boost::asio::awaitable<void> {
    std::exception_ptr failure;
    std::string stack;
    try {
      co_await ctx.Next();
    } catch (...) {
      failure = std::current_exception();
      stack = captureStack();
    }
    if (failure) {
      recover(ctx, failure, stack);
      co_return;
    }
    // A WebSocket session's failure comes when the session ends.
    ctx.Finally([](platform::http::Context& ctx, std::exception_ptr& failure) {
      if (!failure) return;
      recover(ctx, failure, captureStack());
      failure = nullptr;
    });
  };
}

}  // namespace slideshow::middleware
