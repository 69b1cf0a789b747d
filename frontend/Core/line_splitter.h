// Cuts a byte stream into lines as it arrives. A line ends at a line feed, a carriage return, or
// a carriage return followed by a line feed (also when the two arrive in different pieces); the
// break is not part of the line, and empty lines are skipped. Bytes are carried as they are.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace orvane::app {

class LineSplitter {
 public:
  using Sink = std::function<void(std::string_view line)>;

  // Hands every line completed by these bytes to sink, in order.
  void Feed(std::string_view bytes, const Sink& sink);
  // The body ended: a last line without a break is delivered too.
  void Finish(const Sink& sink);

 private:
  std::string partial_;
  bool afterCR_ = false;  // the previous byte ended a line with a carriage return
};

}  // namespace orvane::app
