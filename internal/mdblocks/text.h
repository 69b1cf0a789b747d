// Text helpers of the block tree. Not part of the package's interface.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "textutil/text.h"

namespace orvane::mdblocks::text {

// The text as the parser should see it: valid UTF-8 only (a broken byte and NUL become
// U+FFFD) and no byte order mark. Every string of the tree is cut from this, so the JSON form
// never meets broken text.
std::string CleanSource(std::string_view s);

// An upper bound of the table cells the parser makes for source: the columns of each delimiter
// row times the lines of its table. The parser fills short rows up to the column count, so a few
// kilobytes of text can ask for millions of cells.
size_t TableCellBound(std::string_view source);

// Trimming is the shared one: Unicode white space off both ends.
using textutil::TrimSpace;

// Every "<" starts skipping and every ">" ends it; neither is kept, so a lone ">" disappears too.
// Character references stay as written.
std::string StripTags(std::string_view s);

// The lines of an HTML block that carry its content: for the kinds that run until an end marker
// (script, pre and style elements, comments, processing instructions, declarations, CDATA), the
// line holding the marker is left out unless the block began on it.
std::string_view HTMLBlockContent(std::string_view literal);

}  // namespace orvane::mdblocks::text
