// Records per second through the JSON line handler to a rotating file, alone and as the
// service's whole pipeline (file + console), and the cost of a call below the level.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "observability/logging/logger.h"
#include "platform/log/handler.h"
#include "platform/log/log.h"
#include "platform/log/rotating_file.h"

namespace {

using namespace std::chrono_literals;
namespace log = platform::log;

// Small enough that a long run rotates a few times without filling the disk.
constexpr std::uint64_t MaxFileSize = 64ull * 1024 * 1024;

// A scratch directory for the run, removed at exit (never destroyed itself, so the exit
// handler can still read it).
const std::string& scratchDir() {
  static const std::string* dir = [] {
    char tmpl[] = "/tmp/bench_log.XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    auto* d = new std::string(tmpl);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(scratchDir(), ec);
    });
    return d;
  }();
  return *dir;
}

log::Record sampleRecord() {
  log::Record r(log::Now(), log::Level::Info, "Client message delivered");
  r.Add({"client_id", std::int64_t{123456}});
  r.Add({"foodbank_id", std::int64_t{42}});
  r.Add({"remote_addr", "203.0.113.7:51234"});
  r.Add({"elapsed", 1500us});
  r.Add({"ok", true});
  return r;
}

void BM_JsonLineToFile(benchmark::State& state) {
  static std::shared_ptr<log::JsonHandler> handler;
  if (state.thread_index() == 0) {
    log::RotatingFileOptions o;
    o.path = scratchDir() + "/json_line.log";
    o.maxSize = MaxFileSize;
    o.maxBackups = 1;
    handler = log::NewJsonHandler(std::make_shared<log::RotatingFileWriter>(std::move(o)),
                                  {.minLevel = log::Level::Info, .addSource = true});
  }
  const log::Record record = sampleRecord();
  for (auto _ : state) {
    auto r = handler->Handle(log::Context{}, record);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) handler.reset();
}
BENCHMARK(BM_JsonLineToFile)->UseRealTime();
BENCHMARK(BM_JsonLineToFile)->Threads(2)->UseRealTime();

void BM_EncodeOnly(benchmark::State& state) {
  auto handler = log::NewJsonHandler(log::Stderr(), {.addSource = true});
  const log::Record record = sampleRecord();
  std::string line;
  for (auto _ : state) {
    line.clear();
    handler->Encode(line, record);
    benchmark::DoNotOptimize(line.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeOnly);

// The service's tree: all-records file and console (here /dev/null), error file for ERROR.
void initPipeline() {
  static bool done = false;
  if (done) return;
  done = true;
  const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::unsetenv("LOG_TO_CONSOLE_ONLY");
  ::unsetenv("LOG_LEVEL");
  slideshow::logging::InitWith({scratchDir() + "/pipeline_all.log",
                                scratchDir() + "/pipeline_error.log",
                                std::make_shared<log::FdWriter>(devNull), nullptr});
}

void BM_PipelineInfoWithAttrs(benchmark::State& state) {
  if (state.thread_index() == 0) initPipeline();
  for (auto _ : state) {
    log::Info("Client message delivered", {{"client_id", std::int64_t{123456}},
                                           {"foodbank_id", std::int64_t{42}},
                                           {"remote_addr", "203.0.113.7:51234"},
                                           {"elapsed", 1500us}});
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PipelineInfoWithAttrs)->UseRealTime();
BENCHMARK(BM_PipelineInfoWithAttrs)->Threads(2)->UseRealTime();

void BM_PipelineInfoLog(benchmark::State& state) {
  initPipeline();
  std::int64_t i = 0;
  for (auto _ : state)
    slideshow::logging::InfoLog("Sent message to client {} of foodbank {}", ++i, 42);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PipelineInfoLog)->UseRealTime();

// A call below every threshold costs only the level test.
void BM_PipelineBelowLevel(benchmark::State& state) {
  initPipeline();
  for (auto _ : state) log::Debug("not written", {{"client_id", std::int64_t{1}}});
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PipelineBelowLevel);

}  // namespace
