// Moving a Context across process boundaries in text headers: W3C Trace Context (traceparent,
// tracestate), W3C Baggage (baggage), a composite of several, and the process-wide choice.
// Malformed incoming headers are ignored, never an error.
#pragma once

#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/otel/context.h"

namespace platform::otel {

// Access to a request's headers. Keys are given in lower case; matching header names
// case-insensitively is the carrier's job.
class TextMapCarrier {
 public:
  virtual ~TextMapCarrier() = default;
  // The header's value; empty when absent.
  virtual std::string_view Get(std::string_view key) const = 0;
  virtual void Set(std::string_view key, std::string_view value) = 0;
};

// A carrier over a map with lower-case keys, for outgoing requests and tests.
class MapCarrier final : public TextMapCarrier {
 public:
  MapCarrier() = default;
  MapCarrier(std::initializer_list<std::pair<const std::string, std::string>> headers)
      : headers_(headers) {}

  std::string_view Get(std::string_view key) const override;
  void Set(std::string_view key, std::string_view value) override;
  const std::map<std::string, std::string, std::less<>>& Headers() const noexcept {
    return headers_;
  }

 private:
  std::map<std::string, std::string, std::less<>> headers_;
};

class TextMapPropagator {
 public:
  virtual ~TextMapPropagator() = default;
  // The context with what the carrier holds added; context unchanged for absent or malformed
  // headers.
  virtual Context Extract(const TextMapCarrier& carrier, Context context) const = 0;
  virtual void Inject(TextMapCarrier& carrier, const Context& context) const = 0;
  // The header names it reads and writes.
  virtual std::vector<std::string> Fields() const = 0;
};

// traceparent and tracestate. Extraction yields a remote span context, sampled or not as the
// header says; injection writes version 00 for a valid span context only.
class TraceContextPropagator final : public TextMapPropagator {
 public:
  Context Extract(const TextMapCarrier& carrier, Context context) const override;
  void Inject(TextMapCarrier& carrier, const Context& context) const override;
  std::vector<std::string> Fields() const override { return {"traceparent", "tracestate"}; }
};

// baggage. An incoming header replaces the context's baggage; none is injected when empty.
class BaggagePropagator final : public TextMapPropagator {
 public:
  Context Extract(const TextMapCarrier& carrier, Context context) const override;
  void Inject(TextMapCarrier& carrier, const Context& context) const override;
  std::vector<std::string> Fields() const override { return {"baggage"}; }
};

// Runs its propagators in order; with none it does nothing.
class CompositePropagator final : public TextMapPropagator {
 public:
  explicit CompositePropagator(std::vector<std::shared_ptr<const TextMapPropagator>> parts)
      : parts_(std::move(parts)) {}

  Context Extract(const TextMapCarrier& carrier, Context context) const override;
  void Inject(TextMapCarrier& carrier, const Context& context) const override;
  std::vector<std::string> Fields() const override;

 private:
  std::vector<std::shared_ptr<const TextMapPropagator>> parts_;
};

// The W3C pair: Trace Context, then Baggage.
std::shared_ptr<const TextMapPropagator> W3CPropagator();

// The process-wide propagator; until one is set, a composite of none (does nothing). Setting
// null restores that.
void SetTextMapPropagator(std::shared_ptr<const TextMapPropagator> propagator);
std::shared_ptr<const TextMapPropagator> GetTextMapPropagator();

// The traceparent header for a valid span context ("00-<trace id>-<span id>-<flags>"), and its
// parser; the parser follows the W3C rules (lower-case hex, version ff and all-zero ids
// invalid, later versions read by their version-00 prefix).
std::string FormatTraceparent(const SpanContext& spanContext);
std::optional<SpanContext> ParseTraceparent(std::string_view header) noexcept;

}  // namespace platform::otel
