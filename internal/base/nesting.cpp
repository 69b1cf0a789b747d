/*
 * Tracks bracket depth in one pass with a plain counter instead of recursion, so measuring deeply
 * nested text takes no extra stack.
 */
#include "base/nesting.h"

#include <algorithm>

namespace orvane {

int JSONNesting(std::string_view text) {
  int depth = 0, deepest = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      // The escaped character is skipped too; otherwise the quote in "a\"[" would end the string
      // and the bracket would count.
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
      continue;
    }
    if (c == '"')
      inString = true;
    else if (c == '[' || c == '{')
      deepest = std::max(deepest, ++depth);
    else if (c == ']' || c == '}')
      depth = std::max(depth - 1, 0);
  }
  return deepest;
}

Status CheckJSONNesting(std::string_view text, int limit) {
  if (JSONNesting(text) <= limit) return Ok();
  return Fail(Error(ErrTooDeep, fmt::format("nested too deeply (more than {} levels)", limit)));
}

}  // namespace orvane
