// What the API server is given of the core object.
#pragma once

#include <memory>

#include "api/server.h"
#include "core/core.h"

namespace orvane::daemon {

// The services and the objects they point to; keep it alive as long as the API server.
struct APIWiring {
  std::unique_ptr<api::EventFeed> feed;
  api::Services services;
};

APIWiring WireAPI(core::App& app);

}  // namespace orvane::daemon
