// Internal to the html package: keeps hostile nesting away from the parser, and the byte class
// the package's own scans share.
#pragma once

#include <string>
#include <string_view>

namespace orvane::html::detail {

// HTML's white space: space, tab, line feed, form feed and carriage return (not vertical tab).
inline constexpr bool IsHTMLSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// Removes the start tags (and their matching end tags) that would open elements more than
// `limit` levels deep, keeping everything else, text included. The parser spends time in
// proportion to the depth of open elements for every tag it reads, so unbounded nesting makes
// it quadratic. The scan is lexical and approximate: it follows the tags as written, lets an
// end tag close what was opened after its start tag, and does not count elements whose end
// tags are implied. Returns false and leaves `out` untouched when nothing had to go.
bool LimitNesting(std::string_view html, int limit, std::string& out);

// Removes the text of JavaScript and CSS: the content of every HTML <style> element and of every
// <script> whose type is JavaScript (none given, a JavaScript MIME type, or "module"), keeping
// the elements themselves and the text of data scripts (JSON-LD, TeX and the like). Nothing
// that reads our tree runs scripts or applies style sheets, and the parser spends close to half
// its time on their text. The scan follows the tokenizer where it matters for finding where
// such text ends (comments, raw text elements, the escaped states of script data, foreign
// content); where it cannot be sure, it leaves the rest of the page as it is. Returns false and
// leaves `out` untouched when nothing had to go.
bool DropScriptText(std::string_view html, std::string& out);

}  // namespace orvane::html::detail
