// Every delay of the app model in one record, with the values the app runs with as defaults.
// Tests shorten them so back-off and restarts can be watched without waiting for real.
#pragma once

#include <chrono>

namespace orvane::app {

using Seconds = std::chrono::duration<double>;

struct Timings {
  // Owned core that exits unexpectedly: restarted after restartDelay while fewer than
  // restartsBeforeSlow restarts lie within restartWindow; then the slow back-off.
  Seconds restartDelay{1.5};
  Seconds restartWindow{60};
  int restartsBeforeSlow = 3;
  // Slow back-off: min(retryMax, retryBase × 2^(n−1)) for the n-th failed attempt in a row.
  Seconds retryBase{5};
  Seconds retryMax{300};
  // An exit after a connection that lasted longer than this starts the back-off afresh.
  Seconds longConnection{120};

  // Event stream: stall limit, the watchdog's period, reopening back-off and the hand-over of an
  // attached core that keeps failing.
  Seconds eventStall{45};
  Seconds watchdogInterval{5};
  Seconds eventBackoffStart{1};
  Seconds eventBackoffMax{8};
  int attachedFailuresBeforeReconnect = 4;
  Seconds pingTimeout{8};
  Seconds pingGap{2};

  Seconds libraryDebounce{0.4};
  Seconds toastInfo{2.5};
  Seconds toastError{5};

  // Request time-outs of the actions that wait longer than a plain call.
  Seconds peekTimeout{90};
  Seconds mergeTimeout{180};
  Seconds fetchModelsTimeout{60};
  Seconds testProviderTimeout{90};
  Seconds testConnectorTimeout{60};
  Seconds loginStartTimeout{60};
  Seconds loginPollTimeout{80};
};

}  // namespace orvane::app
