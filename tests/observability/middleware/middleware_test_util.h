// Shared by the middleware tests: a log handler that keeps records and lets a test wait for
// one, a span that remembers what was recorded on it, and a server whose chains start like
// the service's (instrumentation stand-in, access log, recovery).
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "observability/middleware/access_log.h"
#include "observability/middleware/recovery.h"
#include "observability/middleware/request_span.h"
#include "platform/http/websocket.h"
#include "platform/log/handler.h"
#include "platform/log/log.h"
#include "platform/otel/context.h"
#include "platform/otel/trace.h"
#include "test_support.h"

namespace slideshow::middleware::testing {

namespace asio = boost::asio;
namespace slog = platform::log;
using platform::http::Context;
using platform::http::Router;
using namespace std::chrono_literals;

class RecordSink final : public slog::Handler {
 public:
  bool Enabled(const slog::Context&, slog::Level) const override { return true; }
  platform::Result<> Handle(const slog::Context&, const slog::Record& record) const override {
    {
      std::lock_guard lock(mu_);
      records_.push_back(record);
    }
    cv_.notify_all();
    return {};
  }
  slog::HandlerPtr WithAttrs(std::vector<slog::Attr>) const override {
    throw std::logic_error("not used");
  }
  slog::HandlerPtr WithGroup(std::string) const override { throw std::logic_error("not used"); }

  std::vector<slog::Record> Records() const {
    std::lock_guard lock(mu_);
    return records_;
  }

  // Waits until `count` records with message `msg` have arrived; returns them in order.
  std::vector<slog::Record> WaitFor(std::string_view msg, std::size_t count = 1) const {
    std::unique_lock lock(mu_);
    std::vector<slog::Record> found;
    cv_.wait_for(lock, platform::http::testing::WaitLimit, [&] {
      found.clear();
      for (const auto& r : records_)
        if (r.message == msg) found.push_back(r);
      return found.size() >= count;
    });
    return found;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable std::vector<slog::Record> records_;
};

inline std::vector<std::string> Keys(const slog::Record& r) {
  std::vector<std::string> keys;
  for (const auto& a : r.attrs) keys.push_back(a.key);
  return keys;
}

inline const slog::Value* Find(const slog::Record& r, std::string_view key) {
  for (const auto& a : r.attrs)
    if (a.key == key) return &a.value;
  return nullptr;
}

inline std::string Str(const slog::Record& r, std::string_view key) {
  const auto* v = Find(r, key);
  if (v == nullptr) return "<absent>";
  return v->Str();
}

// Remembers the events and status recorded on it.
class FakeSpan final : public platform::otel::Span {
 public:
  FakeSpan(platform::otel::SpanContext context, bool recording)
      : context_(std::move(context)), recording_(recording) {}

  const platform::otel::SpanContext& GetContext() const noexcept override { return context_; }
  bool IsRecording() const noexcept override { return recording_; }
  void SetAttribute(std::string_view, platform::otel::AttributeValue) override {}
  void AddEvent(std::string_view name, platform::otel::Attributes attributes,
                std::optional<platform::otel::Timestamp>) override {
    std::lock_guard lock(mu_);
    events.emplace_back(std::string(name), std::move(attributes));
  }
  void SetStatus(platform::otel::StatusCode code, std::string_view description) override {
    std::lock_guard lock(mu_);
    status = code;
    statusDescription = description;
  }
  void UpdateName(std::string_view) override {}
  void End(std::optional<platform::otel::Timestamp>) override {}

  std::mutex mu_;
  std::vector<std::pair<std::string, platform::otel::Attributes>> events;
  platform::otel::StatusCode status = platform::otel::StatusCode::Unset;
  std::string statusDescription;

 private:
  platform::otel::SpanContext context_;
  bool recording_;
};

inline platform::otel::SpanContext SampleSpanContext() {
  platform::otel::SpanContext sc;
  sc.traceId = *platform::otel::TraceIdFromHex("4bf92f3577b34da6a3ce929d0e0e4736");
  sc.spanId = *platform::otel::SpanIdFromHex("00f067aa0ba902b7");
  sc.traceFlags = platform::otel::TraceFlagSampled;
  return sc;
}

// A server with the service's global chain order. The instrumentation stand-in stores a
// telemetry context when the request carries "X-Test-Span: recording" (the fixture's span)
// or "X-Test-Span: remote" (an incoming parent only).
class MiddlewareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = std::make_shared<RecordSink>();
    slog::SetDefault(sink_);
    span_ = std::make_shared<FakeSpan>(SampleSpanContext(), true);
    server_ =
        std::make_unique<platform::http::testing::TestServer>([this](Router& r) { configure(r); });
  }
  void TearDown() override {
    server_.reset();
    slog::SetDefault(nullptr);
  }

  void configure(Router& r) {
    auto span = span_;
    r.Use(
        [span](Context& c) -> asio::awaitable<void> {
          const auto mode = c.Req().Header("X-Test-Span");
          if (mode == "recording") {
            c.Set(std::string(TelemetryContextKey), platform::otel::Context{}.WithSpan(span));
          } else if (mode == "remote") {
            c.Set(std::string(TelemetryContextKey),
                  platform::otel::Context{}.WithRemoteSpanContext(SampleSpanContext()));
          }
          co_return;
        },
        StructuredAccessLog(), StructuredRecovery());

    // Stands in for token admission.
    auto slideshow = r.Group("/slideshow", [](Context& c) -> asio::awaitable<void> {
      const auto token = c.Req().Header("slideshowAuth");
      if (token.empty()) {
        c.AbortWithStatus(400);
      } else if (token == "unknown") {
        c.AbortWithStatus(401);
      } else if (token == "throw") {
        throw std::runtime_error("directory exploded");
      }
      co_return;
    });
    slideshow.GET("connect", [](Context& c) -> asio::awaitable<void> {
      auto ws = co_await platform::http::Upgrade(c);
      if (!ws) co_return;
      if (c.Req().Header("X-After-Upgrade") == "throw") {
        throw std::runtime_error("writer exploded");
      }
      // Holds the session until the client goes away.
      for (;;) {
        auto message = co_await ws->ReadMessage();
        if (!message) break;
      }
    });
    r.GET("/", [](Context& c) -> asio::awaitable<void> {
      if (c.Req().Header("X-Redis") == "down") {
        c.AbortWithStatus(500);
      } else {
        c.SetStatus(200);
      }
      co_return;
    });
    r.GET("/wait", [](Context&) -> asio::awaitable<void> {
      asio::steady_timer timer(co_await asio::this_coro::executor, 50ms);
      co_await timer.async_wait(asio::use_awaitable);
    });
    r.GET("/throw", [](Context&) -> asio::awaitable<void> {
      throw std::runtime_error("boom <&> \"quoted\"");
      co_return;
    });
    r.GET("/throw-int", [](Context&) -> asio::awaitable<void> {
      throw 42;
      co_return;
    });
    r.GET("/throw-text", [](Context&) -> asio::awaitable<void> {
      throw std::string("plain text failure");
      co_return;
    });
  }

  std::uint16_t Port() const { return server_->Port(); }

  std::shared_ptr<RecordSink> sink_;
  std::shared_ptr<FakeSpan> span_;
  std::unique_ptr<platform::http::testing::TestServer> server_;
};

}  // namespace slideshow::middleware::testing
