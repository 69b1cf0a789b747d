/*
 * Splits arriving pieces into lines, keeping an unfinished tail in partial_ until a later Feed or
 * Finish delivers it.
 */
#include "Core/line_splitter.h"

namespace orvane::app {

void LineSplitter::Feed(std::string_view bytes, const Sink& sink) {
  size_t start = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    char c = bytes[i];
    if (c != '\n' && c != '\r') {
      afterCR_ = false;
      continue;
    }
    // "a\r" then "\nb" gives "a" and later "b": the flag survives between calls, so the line feed
    // ends nothing.
    bool lfAfterCR = c == '\n' && afterCR_ && i == start && partial_.empty();
    afterCR_ = c == '\r';
    if (lfAfterCR) {
      start = i + 1;  // the second half of a CR LF break
      continue;
    }
    std::string_view piece = bytes.substr(start, i - start);
    if (partial_.empty()) {
      if (!piece.empty()) sink(piece);
    } else {
      partial_.append(piece);
      // partial_ is emptied before sink runs, so a throwing sink cannot cause the line to be
      // delivered twice.
      std::string line = std::move(partial_);
      partial_.clear();
      sink(line);
    }
    start = i + 1;
  }
  partial_.append(bytes.substr(start));
}

void LineSplitter::Finish(const Sink& sink) {
  if (!partial_.empty()) {
    std::string line = std::move(partial_);
    partial_.clear();
    sink(line);
  }
  afterCR_ = false;
}

}  // namespace orvane::app
