#include "wiring.h"

#include "api/bus_feed.h"
#include "api/errors.h"
#include "gitx/backend.h"
#include "library/library.h"
#include "library/records.h"
#include "library/resolve.h"

namespace orvane::daemon {
namespace {

// The errors of other components that the API answers with codes of their own.
std::vector<api::ErrorRule> ErrorRules() {
  using M = api::ErrorRule::Message;
  auto rule = [](const ErrorKind& match, const ErrorKind& code, M message) {
    return api::ErrorRule{.match = &match, .status = api::StatusOf(code), .code = std::string(code.Text()),
                          .message = message};
  };
  return {
      rule(library::ErrCategory, api::ErrBadRequest, M::Own),
      rule(library::ErrNotFound, api::ErrNotFound, M::NotFound),
      rule(store::ErrNotFound, api::ErrNotFound, M::NotFound),
      rule(library::ErrDuplicate, api::ErrDuplicate, M::Whole),
      rule(core::ErrBusy, api::ErrBusy, M::Whole),
      rule(library::ErrNoResolver, api::ErrNoResolver, M::Whole),
      rule(gitx::ErrAuth, api::ErrAuthFailed, M::Whole),
      rule(core::ErrNotLibrary, api::ErrNotALibrary, M::Whole),
      rule(library::ErrOffline, api::ErrOffline, M::Whole),
  };
}

}  // namespace

APIWiring wireAPI(core::App& app) {
  APIWiring w{.feed = api::BusFeed(app.Bus)};
  w.services = api::Services{.log = app.Log, .events = w.feed.get(), .errors = ErrorRules(), .core = &app};
  return w;
}

}  // namespace orvane::daemon
