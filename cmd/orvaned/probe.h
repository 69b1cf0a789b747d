// The single-instance probe: does a core already answer on the handshake of this data folder?
#pragma once

#include <string_view>

#include "appdir/appdir.h"

namespace orvane::daemon {

struct Probe {
  appdir::Handshake handshake;  // what daemon.json held
  bool running = false;
};

// Reads daemon.json and pings the core it names, directly (never through a proxy), within one
// second.
Probe AlreadyRunning(const appdir::Paths& paths);

// True when a ping answer shows a core: {"ok": true}, or the error code "unauthorized" (a core
// answers, but the handshake's token is not its own).
bool AnswersAsCore(std::string_view body);

}  // namespace orvane::daemon
