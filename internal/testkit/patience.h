// How long a test waits for something that should come before it calls it lost.
#pragma once

#include <chrono>

namespace orvane::testkit {

// The outer limit of every wait in a test. Generous on purpose, so a machine loaded far beyond its
// cores makes a test slower, never failing; a wait that succeeds returns as soon as its condition
// holds. A test that waits for something that must not happen takes a short limit of its own.
inline constexpr std::chrono::seconds kPatience{120};

}  // namespace orvane::testkit
