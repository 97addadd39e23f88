// What the SDK's providers share: joining the errors of several processors or exporters, and
// the cache that gives every distinct instrumentation scope one shared object.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "platform/error.h"
#include "platform/otel/attributes.h"

namespace platform::otel::detail {

// Both outcomes as one: the messages joined with "; ", a timeout when the later one timed out.
Result<> JoinErrors(Result<> first, Result<> next);

// Calls op on every processor (all of them, whatever each answers) and joins the errors.
template <class Processors, class Op>
Result<> ForEachProcessor(const Processors& processors, Op op) {
  Result<> result;
  for (const auto& p : processors) result = JoinErrors(std::move(result), op(*p));
  return result;
}

// One scope object per distinct name, version and schema URL, safe from any thread.
class ScopeCache {
 public:
  std::shared_ptr<const InstrumentationScope> Get(std::string_view name, std::string_view version,
                                                  std::string_view schemaUrl);

 private:
  std::mutex mutex_;
  std::map<std::tuple<std::string, std::string, std::string>,
           std::shared_ptr<const InstrumentationScope>, std::less<>>
      scopes_;
};

}  // namespace platform::otel::detail
