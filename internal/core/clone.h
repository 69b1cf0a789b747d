// The state of a library download, as the API reports it. This core never downloads a library
// (the user always chooses a folder), so the state it reports is always the idle one.
#pragma once

#include <cstdint>
#include <string>

namespace orvane::core {

struct CloneState {
  std::string state = "idle";
  std::string phase;
  int64_t done = 0;
  int64_t total = 0;
  std::string error;
  bool empty = false;
  int64_t at = 0;  // Unix seconds of the last change

  // The JSON keys in their order, for the API's record encoder.
  template <typename F>
  void Fields(F&& f) {
    f("state", state);
    f("phase", phase);
    f("done", done);
    f("total", total);
    f("error", error);
    f("empty", empty);
    f("at", at);
  }
};

}  // namespace orvane::core
