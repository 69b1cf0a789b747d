// What the library route files share: the attached library, article references, and the
// library's records as answer values, and the collector. Only route files include this.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>
#include <type_traits>

#include "api/routes.h"
#include "collect/collect.h"
#include "library/format/json.h"
#include "library/library.h"

namespace orvane::api {

// The attached library, looked up anew on every call so a switched library never leaks into
// a later one. Without one: 409 "library_not_configured", naming the last open failure if any.
Result<std::shared_ptr<library::Library>> Lib(const core::App& app);

// The running collector; 500 when the core started without one.
Result<collect::Collector*> Collector(const core::App& app);

// A library record in the form the library itself gives it.
template <typename T>
json::Value AsJSON(const T& record) {
  return json::Value(nlohmann::json(record));
}

// A route operation (library face, context, request) -> Result<answer> as a typed route's
// operation: it runs on the attached library, seen through the face the operation takes, or
// answers that there is none.
template <typename In, typename Op>
auto OnLibrary(const core::App& app, Op op) {
  using Out = std::invoke_result_t<Op, library::Library&, const Context&, const In&>;
  return [&app, op](const Context& ctx, const In& in) -> Out {
    std::shared_ptr<library::Library> l = TRY(Lib(app));
    return op(*l, ctx, in);
  };
}

// library/asset: one file of an article's images folder, written as the whole answer. The error
// is the answer to give when nothing was written.
Status LibraryAsset(const core::App& app, httpx::ResponseWriter& w, const httpx::Request& r);

}  // namespace orvane::api
