// The generic handler that turns a typed operation into a route.
#pragma once

#include <type_traits>

#include "api/frame.h"

namespace orvane::api {

// op: (const Context&, const In&) -> Result<Out>.
template <typename In, typename Op>
Server::RawHandler Server::Handle(Op op) const {
  return [this, op = std::move(op)](httpx::ResponseWriter& w, const httpx::Request& r) {
    In in{};
    if (auto decoded = DecodeBody(r, in); !decoded) return WriteErr(w, decoded.error());
    auto out = op(r.context, in);
    if (!out) return WriteErr(w, out.error());
    if (auto written = WriteJSON(w, 200, *out); !written) WriteErr(w, written.error());
  };
}

// Records shared by many routes.
struct Empty {
  template <typename F>
  void Fields(F&&) {}
};

struct IDIn {
  std::string id;
  template <typename F>
  void Fields(F&& f) {
    f("id", id);
  }
};

struct OkOut {
  bool ok = true;
  template <typename F>
  void Fields(F&& f) {
    f("ok", ok);
  }
};

}  // namespace orvane::api
