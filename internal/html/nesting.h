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

// Keeps markup whose cost to the parser grows faster than its bytes, and markup it cannot take,
// away from it:
// - Removes the start tags (and their matching end tags) that would open elements more than
//   `limit` levels deep, keeping everything else, text included. The parser spends time in
//   proportion to the depth of open elements for every tag it reads, so unbounded nesting makes
//   it quadratic. The scan follows the tags as written and, approximately, what the parser adds
//   to them: foreign content (svg, MathML) ended by the start tags that break out of it, and
//   formatting elements closed out of turn, which the parser opens again at the next text. It
//   does not count elements whose end tags are implied.
// - Trims tags with more than kMaxAttributes attributes, and formatting elements (which the
//   parser copies each time it opens them again) with more than kMaxReopenedAttributes or
//   kMaxReopenedAttributeBytes of them, keeping the first of repeated names, as the parser does,
//   and past the count the few attributes the readers of the tree use (a link's href, ...).
// - Writes a CDATA section inside svg or MathML as the text it stands for, which the parser
//   reads into the same tree: taken as CDATA in some places (an integration point in a table),
//   it fails an assertion of the parser's, which aborts the process.
// Returns false and leaves `out` untouched when nothing had to change.
bool LimitNesting(std::string_view html, int limit, std::string& out);

// What a formatting element keeps of its attributes: real pages give their links and emphasis
// a handful.
inline constexpr size_t kMaxReopenedAttributes = 16;
inline constexpr size_t kMaxReopenedAttributeBytes = 8192;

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
