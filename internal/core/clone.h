// The state of a library download, as the API reports it. This core never downloads a library
// (the user always chooses a folder), so the state it reports is always the idle one.
#pragma once

#include <cstdint>
#include <string>

namespace orvane::core {

struct CloneState {
  std::string State = "idle";
  std::string Phase;
  int64_t Done = 0;
  int64_t Total = 0;
  std::string Error;
  bool Empty = false;
  int64_t At = 0;  // Unix seconds of the last change

  // The JSON keys in their order, for the API's record encoder.
  template <typename F>
  void Fields(F&& f) {
    f("state", State);
    f("phase", Phase);
    f("done", Done);
    f("total", Total);
    f("error", Error);
    f("empty", Empty);
    f("at", At);
  }
};

}  // namespace orvane::core
