#include "mdblocks/text.h"

#include <algorithm>
#include <cctype>
#include <cstdint>

namespace orvane::mdblocks::text {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are not one
// (overlong forms, surrogates and values past U+10FFFF included).
size_t SequenceLength(std::string_view s, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  const uint8_t lead = byte(i);
  if (lead < 0x80) return 1;
  size_t len;
  uint8_t low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  if (byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (size_t k = 2; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
  }
  return len;
}

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

bool ContainsNoCase(std::string_view s, std::string_view needle) {
  for (size_t i = 0; i + needle.size() <= s.size(); ++i) {
    if (StartsWithNoCase(s.substr(i), needle)) return true;
  }
  return false;
}

// True when line holds the end marker of the HTML block that starts with first, and that block
// is of a kind that ends with such a marker. The kinds are those of the Markdown parser in use.
bool EndsBlockStartedBy(std::string_view first, std::string_view line) {
  first.remove_prefix(std::min(first.find_first_not_of(" \t"), first.size()));
  if (!first.starts_with('<')) return false;
  const std::string_view tag = first.substr(1);
  for (std::string_view name : {"script", "pre", "style"}) {
    if (!StartsWithNoCase(tag, name)) continue;
    const std::string_view rest = tag.substr(name.size());
    if (rest.empty() || rest.front() == ' ' || rest.front() == '\t' || rest.front() == '>') {
      return ContainsNoCase(line, "</" + std::string(name) + ">");
    }
  }
  if (first.starts_with("<!--")) return line.find("-->") != std::string_view::npos;
  if (first.starts_with("<?")) return line.find("?>") != std::string_view::npos;
  if (first.starts_with("<![CDATA[")) return line.find("]]>") != std::string_view::npos;
  if (first.size() > 2 && first.starts_with("<!") && first[2] >= 'A' && first[2] <= 'Z') {
    return line.find('>') != std::string_view::npos;
  }
  return false;
}

// The line without the indentation and quote markers of the blocks it sits in.
std::string_view ContentOf(std::string_view line) {
  line.remove_prefix(std::min(line.find_first_not_of(" \t>"), line.size()));
  return line;
}

// The columns of a table delimiter row such as "| :-- | --: |", or 0 when line is not one.
size_t DelimiterColumns(std::string_view line) {
  line = ContentOf(line);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  if (line.starts_with('|')) line.remove_prefix(1);
  if (line.ends_with('|')) line.remove_suffix(1);
  if (line.empty()) return 0;
  size_t columns = 1;
  bool dashes = false;
  for (char c : line) {
    if (c == '|') {
      if (!dashes) return 0;
      ++columns;
      dashes = false;
    } else if (c == '-') {
      dashes = true;
    } else if (c != ':' && c != ' ' && c != '\t') {
      return 0;
    }
  }
  return dashes ? columns : 0;
}

}  // namespace

size_t TableCellBound(std::string_view source) {
  size_t cells = 0;
  size_t columns = 0;  // of the table the current line may belong to
  while (!source.empty()) {
    const size_t end = std::min(source.find_first_of("\r\n"), source.size());
    const std::string_view line = source.substr(0, end);
    source.remove_prefix(std::min(end + 1, source.size()));
    if (ContentOf(line).find_first_not_of(" \t") == std::string_view::npos) {
      columns = 0;
    } else if (const size_t delimiter = DelimiterColumns(line); delimiter > 0) {
      columns = std::max(columns, delimiter);
      cells += 2 * columns;  // the header row and this one
    } else {
      cells += columns;
    }
  }
  return cells;
}

std::string CleanSource(std::string_view s) {
  if (s.starts_with(kByteOrderMark)) s.remove_prefix(kByteOrderMark.size());
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const size_t len = s[i] == '\0' ? 0 : SequenceLength(s, i);
    if (len == 0) {
      out += kReplacement;
      ++i;
    } else {
      out += s.substr(i, len);
      i += len;
    }
  }
  return out;
}

std::string StripTags(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool inTag = false;
  for (char c : s) {
    if (c == '<') {
      inTag = true;
    } else if (c == '>') {
      inTag = false;
    } else if (!inTag) {
      out += c;
    }
  }
  return out;
}

std::string_view HTMLBlockContent(std::string_view literal) {
  std::string_view lines = literal;
  if (lines.ends_with('\n')) lines.remove_suffix(1);
  const size_t lastBreak = lines.rfind('\n');
  if (lastBreak == std::string_view::npos) return literal;  // one line: it is also the first
  const std::string_view first = lines.substr(0, lines.find('\n'));
  const std::string_view last = lines.substr(lastBreak + 1);
  return EndsBlockStartedBy(first, last) ? literal.substr(0, lastBreak + 1) : literal;
}

}  // namespace orvane::mdblocks::text
