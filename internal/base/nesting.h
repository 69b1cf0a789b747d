// How deep data from outside may nest.
//
// Pages, model providers, chat services and the app's own answers all hand us trees: JSON
// values, HTML and Markdown documents. Walking, copying or writing such a tree recurses once per
// level, so a page holding 50,000 "[" would exhaust a thread's stack. Every such reader shares
// one bound: JSON text nested deeper than kMaxNesting is refused before it is parsed, and a walk
// over a tree stops descending there.
//
//   if (Status st = CheckJSONNesting(body); !st) return WrapFail(st.error(), "decode reply");
//   Walk(node, depth + 1) ... if (TooDeep(depth)) return;
#pragma once

#include <string_view>

#include "base/error.h"

namespace orvane {

// Far beyond any honest document, far below what a thread's stack can take.
inline constexpr int kMaxNesting = 256;

inline constexpr ErrorKind ErrTooDeep{"nested too deeply"};

// The deepest nesting of arrays and objects in a JSON text; text inside strings does not count.
// The scan does not check the text is valid JSON.
int JSONNesting(std::string_view text);

// Fails with ErrTooDeep, "nested too deeply (more than N levels)", when the text nests deeper
// than `limit`.
Status CheckJSONNesting(std::string_view text, int limit = kMaxNesting);

// Whether a walk at `depth` (the outermost level being 1) has gone past the bound.
constexpr bool TooDeep(int depth, int limit = kMaxNesting) { return depth > limit; }

}  // namespace orvane
