/*
 * Makes folder names from article titles and tests names for reserved device words and control
 * characters. DirName reads the title one code point at a time, dropping or replacing what a path
 * should not hold, then trims, shortens and finally passes the result to WindowsReserved.
 */
#include "textutil/names.h"

#include <algorithm>
#include <array>

#include "textutil/runes.h"
#include "textutil/text.h"

namespace orvane::textutil {

namespace {

constexpr size_t kMaxDirNameRunes = 48;
constexpr std::string_view kEdgeJunk = "-. ";

bool IsDropped(char32_t c) { return runes::IsSpace(c) || c == 0x200B || c == 0xFEFF; }

bool IsReplaced(char32_t c) {
  // Tabs and line breaks do not get this far from DirName, which drops white space first: "a\tb"
  // becomes "ab", while "a\x07b" becomes "a-b".
  if (c < 0x20 || c == 0x7F || c == 0xFF1A) return true;
  return std::u32string_view(U"/\\:*?\"<>|").find(c) != std::u32string_view::npos;
}

std::string_view TrimEdges(std::string_view s) {
  size_t first = s.find_first_not_of(kEdgeJunk);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kEdgeJunk) - first + 1);
}

std::string_view TrimEnd(std::string_view s) {
  size_t last = s.find_last_not_of(kEdgeJunk);
  return last == std::string_view::npos ? std::string_view{} : s.substr(0, last + 1);
}

}  // namespace

std::string DirName(std::string_view title) {
  std::string_view text = TrimSpace(title);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    runes::Rune r = runes::DecodeAt(text, i);
    i += r.len;
    if (IsDropped(r.cp)) continue;
    if (IsReplaced(r.cp)) {
      // Looking at the last character written folds a run into one dash: "a/:b" gives "a-b".
      if (out.empty() || out.back() != '-') out += '-';
      continue;
    }
    runes::Append(out, r.cp);
  }
  std::string_view name = TrimEdges(out);
  // The cut can expose a dash or dot at the end, so that end is trimmed again; the start is
  // already clear of them.
  if (runes::Count(name) > kMaxDirNameRunes)
    name = TrimEnd(name.substr(0, runes::OffsetOf(name, kMaxDirNameRunes)));
  std::string result = name.empty() ? "untitled" : std::string(name);
  // Tested last, since trimming can uncover a device name: ".con." becomes "con", then "_con".
  if (WindowsReserved(result)) result = "_" + result;
  return result;
}

bool WindowsReserved(std::string_view name) {
  name = name.substr(0, name.find('.'));
  while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
  std::string upper = runes::Upper(name);
  static constexpr std::array<std::string_view, 6> kDevices = {"CON", "PRN",    "AUX",
                                                               "NUL", "CONIN$", "CONOUT$"};
  for (std::string_view device : kDevices)
    if (upper == device) return true;
  bool numbered = upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT"));
  return numbered && upper[3] >= '1' && upper[3] <= '9';
}

bool HasControlChars(std::string_view text) {
  // Bytes are enough here, as those of a multi-byte UTF-8 character are all 0x80 or above. The
  // cast keeps them from being negative, and so below 0x20, where char is signed.
  return std::any_of(text.begin(), text.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
  });
}

}  // namespace orvane::textutil
