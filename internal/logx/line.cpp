/*
 * Turns a Record into one line of key=value text and supplies the time, day, duration and level
 * texts. FormatLine writes the three fixed fields, then AppendAttr walks the attributes, flattens
 * groups into dotted keys and passes each plain one through ReplaceAttr before ValueWriter picks
 * the text for its type. Strings and keys end in AppendText, which asks NeedsQuoting whether
 * AppendQuoted has to take over. Those two share DecodeRune and IsPrintable, so they agree on
 * which characters may appear as they are.
 */
#include "logx/line.h"

#include <unicode/uchar.h>

#include <charconv>
#include <cmath>
#include <ctime>
#include <optional>
#include <vector>

#include "logx/redact.h"

namespace orvane::logx {
namespace {

using std::chrono::system_clock;

struct LocalTime {
  std::tm tm{};
  int millis = 0;
};

LocalTime ToLocal(system_clock::time_point t) {
  auto ms = std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
  // Rounds down for times before 1970 too, which keeps millis in 0..999: -1 ms gives second -1 and
  // 999 ms, where plain division would give second 0 and -1 ms.
  std::time_t secs = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  LocalTime local;
  local.millis = static_cast<int>(ms - static_cast<int64_t>(secs) * 1000);
  localtime_r(&secs, &local.tm);
  return local;
}

std::string Offset(long seconds, bool zulu) {
  if (zulu && seconds == 0) return "Z";
  char sign = seconds < 0 ? '-' : '+';
  // The sign is written separately, so the fields are computed from the magnitude: -12600 seconds
  // is 210 minutes, written "-03:30".
  long minutes = std::labs(seconds) / 60;
  return fmt::format("{}{:02}:{:02}", sign, minutes / 60, minutes % 60);
}

std::string Layout(system_clock::time_point t, bool zulu) {
  LocalTime l = ToLocal(t);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}{}", l.tm.tm_year + 1900, l.tm.tm_mon + 1,
                     l.tm.tm_mday, l.tm.tm_hour, l.tm.tm_min, l.tm.tm_sec, l.millis,
                     Offset(l.tm.tm_gmtoff, zulu));
}

// Shortest text that reads back exactly; exponent form below 1e-4 and from 1e21 on, with at
// least two exponent digits ("1e+21", "1.5e-05").
std::string FloatText(double v) {
  // NaN and infinity have no exponent for the lookup below, so they must leave first.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(sci.ptr - buf));
  int exp = std::atoi(s.data() + s.find('e') + 1);
  if (exp < -4 || exp >= 21) return std::string(s);
  // Only exponents from -4 to 20 get here, which keeps the fixed text well inside the buffer; the
  // largest doubles would need over 300 characters.
  auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, static_cast<size_t>(fixed.ptr - buf));
}

// Writes v / 10^digits with trailing zeros of the fraction dropped ("1.5", "2", "0.25").
void AppendScaled(std::string& out, uint64_t v, int digits) {
  uint64_t scale = 1;
  for (int i = 0; i < digits; ++i) scale *= 10;
  out += std::to_string(v / scale);
  uint64_t frac = v % scale;
  if (frac == 0) return;
  // The padding keeps the zeros after the point: 1050 with 3 digits leaves 50, padded to "050" and
  // trimmed to "05", giving "1.05" and not "1.5".
  std::string f = fmt::format("{:0{}}", frac, digits);
  f.erase(f.find_last_not_of('0') + 1);
  out += '.';
  out += f;
}

// One decoded character: its code point (nullopt for an invalid byte) and its length.
struct Rune {
  std::optional<char32_t> cp;
  size_t len = 1;
};

// Strict UTF-8 decoding of the character at i, which must be inside the text. A failure returns no
// code point and length 1, so callers step over one byte and resume at the next.
Rune DecodeRune(std::string_view s, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  if (b0 < 0x80) return {b0, 1};
  // 0x80 to 0xBF are continuation bytes, and 0xC0 and 0xC1 could only begin overlong forms, so
  // none of them can lead a character.
  size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC2 ? 2 : 0;
  if (len == 0 || b0 > 0xF4 || i + len > s.size()) return {};
  // The shift leaves the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4.
  // For C3 A9 that is 3, then 3 << 6 | 0x29 = U+00E9.
  char32_t cp = b0 & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return {};
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  // Two-byte overlong forms were already excluded by the lead byte test, so only the longer ones
  // are checked.
  bool overlong = (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
  if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {};
  return {cp, len};
}

// Letters, marks, numbers, punctuation, symbols and the ASCII space.
bool IsPrintable(char32_t cp) {
  if (cp == U' ') return true;
  // Separators, controls, format characters and unassigned code points fall outside the mask, so a
  // no-break space (U+00A0) counts as not printable.
  constexpr uint32_t kGraphic = U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK;
  return (U_GET_GC_MASK(static_cast<UChar32>(cp)) & kGraphic) != 0;
}

bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      // A backslash alone does not call for quotes: it stays single in a bare value and is doubled
      // only inside a quoted one.
      if (b <= ' ' || b == '=' || b == '"' || b == 0x7F) return true;
      ++i;
      continue;
    }
    Rune r = DecodeRune(s, i);
    // Non-ASCII printable characters are never spaces, so one test covers both rules.
    if (!r.cp || !IsPrintable(*r.cp)) return true;
    i += r.len;
  }
  return false;
}

void AppendValue(std::string& out, const Attr::Value& value);

void AppendAttr(std::string& out, std::vector<std::string>& groups, std::string_view prefix,
                const Attr& attr) {
  if (auto* group = std::get_if<AttrGroup>(&attr.value)) {
    // A null group writes nothing, just like an empty one.
    if (!*group) return;
    // A group without a name writes its attributes as if they were the parent's.
    std::string inner = attr.key.empty() ? std::string(prefix) : std::string(prefix) + attr.key + ".";
    // groups carries the enclosing names for ReplaceAttr while inner carries them as key text.
    // Each push needs its pop, or later attributes would be rewritten as members of this group.
    if (!attr.key.empty()) groups.push_back(attr.key);
    for (const Attr& a : **group) AppendAttr(out, groups, inner, a);
    if (!attr.key.empty()) groups.pop_back();
    return;
  }
  // ReplaceAttr gets the key without its prefix, and the prefix is joined to whatever key it
  // returns: "status" inside group "http" is written as "http.status" if left unchanged.
  Attr rewritten = ReplaceAttr(groups, attr);
  out += ' ';
  AppendText(out, std::string(prefix) + rewritten.key);
  out += '=';
  AppendValue(out, rewritten.value);
}

struct ValueWriter {
  std::string& out;
  void operator()(const std::string& s) const { AppendText(out, s); }
  void operator()(int64_t v) const { out += std::to_string(v); }
  void operator()(uint64_t v) const { out += std::to_string(v); }
  void operator()(double v) const { AppendText(out, FloatText(v)); }
  void operator()(bool v) const { out += v ? "true" : "false"; }
  void operator()(std::chrono::nanoseconds d) const { AppendText(out, DurationText(d)); }
  // A zero offset is written as "Z" here, while TimeLayout writes "+00:00".
  void operator()(system_clock::time_point t) const { AppendText(out, Layout(t, true)); }
  void operator()(const orvane::Error& e) const { AppendText(out, e.Text()); }
  // std::visit needs an overload for this alternative too; a group that arrives here as a value
  // writes nothing.
  void operator()(const AttrGroup&) const {}
};

void AppendValue(std::string& out, const Attr::Value& value) { std::visit(ValueWriter{out}, value); }

}  // namespace

std::string TimeLayout(system_clock::time_point t) { return Layout(t, false); }

std::string LocalDay(system_clock::time_point t) { return TimeLayout(t).substr(0, 10); }

std::string DurationText(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string out = ns < 0 ? "-" : "";
  // The magnitude as unsigned, so the most negative duration does not overflow.
  uint64_t u = ns < 0 ? uint64_t(0) - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  if (u < 1'000) return out + std::to_string(u) + "ns";
  if (u < 1'000'000'000) {
    bool micro = u < 1'000'000;
    // The unit sets how many digits follow the point: 1500000 ns is scaled by 6 digits to "1.5ms",
    // 1500 ns by 3 to "1.5µs".
    AppendScaled(out, u, micro ? 3 : 6);
    return out + (micro ? "µs" : "ms");
  }
  uint64_t secs = u / 1'000'000'000, frac = u % 1'000'000'000;
  uint64_t hours = secs / 3600, minutes = secs / 60 % 60;
  if (hours > 0) out += std::to_string(hours) + "h";
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  // Seconds and fraction are joined back into nanoseconds so that one call prints both: 62.5 s
  // writes "1m", then 2500000000 with 9 digits as "2.5".
  AppendScaled(out, (secs % 60) * 1'000'000'000 + frac, 9);
  return out + "s";
}

std::string LevelText(Level level) {
  auto value = static_cast<int>(level);
  auto named = [&](std::string_view name, Level base) {
    // Levels count from the nearest named level at or below them, so 2 is "INFO+2"; below Debug
    // the difference is negative, and -6 is "DEBUG-2".
    int delta = value - static_cast<int>(base);
    return delta == 0 ? std::string(name) : fmt::format("{}{:+d}", name, delta);
  };
  if (value < static_cast<int>(Level::Info)) return named("DEBUG", Level::Debug);
  if (value < static_cast<int>(Level::Warn)) return named("INFO", Level::Info);
  if (value < static_cast<int>(Level::Error)) return named("WARN", Level::Warn);
  return named("ERROR", Level::Error);
}

void AppendText(std::string& out, std::string_view text) {
  if (NeedsQuoting(text)) {
    AppendQuoted(out, text);
  } else {
    out += text;
  }
}

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    Rune r = b < 0x80 ? Rune{b, 1} : DecodeRune(s, i);
    // The index moves on before any output, so each continue below is free to skip the rest; the
    // copy of a printable character therefore starts at i - r.len.
    i += r.len;
    if (!r.cp) {
      out += fmt::format("\\x{:02x}", b);
      continue;
    }
    char32_t cp = *r.cp;
    switch (cp) {
      case U'"':
        out += "\\\"";
        continue;
      case U'\\':
        out += "\\\\";
        continue;
      case U'\n':
        out += "\\n";
        continue;
      case U'\r':
        out += "\\r";
        continue;
      case U'\t':
        out += "\\t";
        continue;
      default:
        break;
    }
    if (cp < 0x20 || cp == 0x7F) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
    } else if (IsPrintable(cp)) {
      out.append(s.substr(i - r.len, r.len));
    } else if (cp < 0x10000) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
    } else {
      out += fmt::format("\\U{:08x}", static_cast<unsigned>(cp));
    }
  }
  out += '"';
}

std::string FormatLine(const Record& record) {
  std::vector<std::string> groups;
  std::string out;
  out.reserve(128 + record.message.size());
  out += "time=";
  // Only the returned value is used for time and msg, so a rewrite cannot rename these two keys.
  AppendValue(out, ReplaceAttr(groups, Attr("time", record.time)).value);
  out += " level=";
  out += LevelText(record.level);
  out += " msg=";
  AppendValue(out, ReplaceAttr(groups, Attr("msg", record.message)).value);
  for (const Attr& attr : record.attrs) AppendAttr(out, groups, "", attr);
  // This is the only raw line feed in the record: line feeds inside keys and text values force
  // quoting and come out as \n.
  out += '\n';
  return out;
}

}  // namespace orvane::logx
