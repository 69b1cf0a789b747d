#include "wiring.h"

#include "api/bus_feed.h"

namespace orvane::daemon {

// The API answers the core's errors by its own rules (api/errors.h); nothing is added here.
APIWiring WireAPI(core::App& app) {
  APIWiring w{.feed = api::BusFeed(app.Bus())};
  w.services = api::Services{.log = app.Log(), .events = w.feed.get(), .core = &app};
  return w;
}

}  // namespace orvane::daemon
