// The generic handler that turns a typed operation into a route.
#pragma once

#include <type_traits>

#include "api/frame.h"

namespace orvane::api {

// op: (const Context&, const In&) -> Result<Out>.
template <typename In, typename Op>
Server::RawHandler Server::handle(Op op) const {
  return [this, op = std::move(op)](httpx::ResponseWriter& w, const httpx::Request& r) {
    In in{};
    if (auto decoded = decodeBody(r, in); !decoded) return writeErr(w, decoded.error());
    auto out = op(r.context, in);
    if (!out) return writeErr(w, out.error());
    if (auto written = writeJSON(w, 200, *out); !written) writeErr(w, written.error());
  };
}

// Records shared by many routes.
struct empty {
  template <typename F>
  void fields(F&&) {}
};

struct idIn {
  std::string id;
  template <typename F>
  void fields(F&& f) { f("id", id); }
};

struct okOut {
  bool ok = true;
  template <typename F>
  void fields(F&& f) { f("ok", ok); }
};

}  // namespace orvane::api
