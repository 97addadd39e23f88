// Log values, the no-op logger provider and the process-wide one.
#include "platform/otel/logs.h"

#include <mutex>

namespace platform::otel {
namespace {

class noopLogger final : public Logger {
 public:
  void Emit(LogRecord&&) noexcept override {}
  bool Enabled() const noexcept override { return false; }
};

class noopLoggerProvider final : public LoggerProvider {
 public:
  std::shared_ptr<Logger> GetLogger(std::string_view, std::string_view, std::string_view) override {
    // The logger has no state, so one object serves all names and callers.
    static const auto logger = std::make_shared<noopLogger>();
    return logger;
  }
};

// Guards currentProvider, where null means that no provider has been set.
std::mutex providerMutex;
std::shared_ptr<LoggerProvider> currentProvider;

}  // namespace

// Scalars are stored as they are; arrays become an immutable List, so an array of 1 and 2 turns
// into a list of two integer values.
LogValue::LogValue(const AttributeValue& v) {
  std::visit(
      [this](const auto& value) {
        using V = std::decay_t<decltype(value)>;
        // A string has to be caught here: it can be iterated too, and the other branch would split
        // it into characters.
        if constexpr (std::is_same_v<V, std::string> || std::is_same_v<V, bool> ||
                      std::is_same_v<V, std::int64_t> || std::is_same_v<V, double>) {
          v_ = value;
        } else {
          List items;
          items.reserve(value.size());
          for (const auto& item : value) {
            using E = std::decay_t<decltype(item)>;
            // vector<bool> packs its elements as bits, so the cast makes sure that a plain bool is
            // passed on.
            if constexpr (std::is_same_v<V, std::vector<bool>>)
              items.emplace_back(static_cast<bool>(item));
            else
              items.emplace_back(static_cast<E>(item));
          }
          v_ = std::make_shared<const List>(std::move(items));
        }
      },
      v.Get());
}

LogValue LogValue::MakeList(List items) {
  LogValue value;
  value.v_ = std::make_shared<const List>(std::move(items));
  return value;
}

LogValue LogValue::MakeMap(Map members) {
  LogValue value;
  value.v_ = std::make_shared<const Map>(std::move(members));
  return value;
}

// Any other kind of value gives the shared empty list, so callers can loop without testing first.
// Otherwise the reference lives only as long as something holds the list.
const LogValue::List& LogValue::Items() const noexcept {
  static const List none;
  const auto* list = std::get_if<std::shared_ptr<const List>>(&v_);
  return list && *list ? **list : none;
}

const LogValue::Map& LogValue::Members() const noexcept {
  static const Map none;
  const auto* map = std::get_if<std::shared_ptr<const Map>>(&v_);
  return map && *map ? **map : none;
}

std::shared_ptr<LoggerProvider> NoopLoggerProvider() {
  static const auto provider = std::make_shared<noopLoggerProvider>();
  return provider;
}

// Null restores the no-op provider. Loggers handed out earlier are not switched over.
void SetLoggerProvider(std::shared_ptr<LoggerProvider> provider) {
  std::lock_guard lock(providerMutex);
  currentProvider = std::move(provider);
}

std::shared_ptr<LoggerProvider> GetLoggerProvider() {
  {
    std::lock_guard lock(providerMutex);
    // The returned copy is made under the lock, so a concurrent SetLoggerProvider can't free the
    // provider while the caller uses it.
    if (currentProvider) return currentProvider;
  }
  return NoopLoggerProvider();
}

}  // namespace platform::otel
