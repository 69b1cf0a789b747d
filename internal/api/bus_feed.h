// The core's event bus as the event stream's feed.
#pragma once

#include <memory>

#include "api/server.h"
#include "events/bus.h"

namespace orvane::api {

// An EventFeed over the bus; the bus must outlive it.
std::unique_ptr<EventFeed> BusFeed(events::Bus& bus);

}  // namespace orvane::api
