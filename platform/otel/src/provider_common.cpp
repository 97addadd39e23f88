/*
 * Folds the outcomes of successive calls into one result, and looks up shared scope objects in a
 * map guarded by a mutex.
 */
#include "provider_common.h"

namespace platform::otel::detail {

Result<> JoinErrors(Result<> first, Result<> next) {
  if (next) return first;
  if (first) return next;
  Error joined = first.error();
  joined.message += "; " + next.error().message;
  // The first error's kind is kept otherwise, so a timeout on either side makes the joined error a
  // timeout.
  if (next.error().Is(ErrorKind::Timeout)) joined.kind = ErrorKind::Timeout;
  return std::unexpected(std::move(joined));
}

std::shared_ptr<const InstrumentationScope> ScopeCache::Get(std::string_view name,
                                                            std::string_view version,
                                                            std::string_view schemaUrl) {
  // Lookup and insertion share one lock, so two threads asking for the same new scope get the same
  // object.
  std::lock_guard lock(mutex_);
  auto key = std::make_tuple(std::string(name), std::string(version), std::string(schemaUrl));
  auto it = scopes_.find(key);
  if (it == scopes_.end()) {
    auto created = std::make_shared<const InstrumentationScope>(
        InstrumentationScope{std::string(name), std::string(version), std::string(schemaUrl), {}});
    it = scopes_.emplace(std::move(key), std::move(created)).first;
  }
  return it->second;
}

}  // namespace platform::otel::detail
