#include "library/format/metadata.h"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <sstream>

#include "base/file.h"
#include "library/format/utf8.h"
#include "textutil/ascii.h"
#include "textutil/text.h"

namespace orvane::library::format {
namespace {

constexpr std::array<std::string_view, 16> kKnownKeys = {
    "title",      "author", "source",       "original_url", "url",        "category",
    "directory",  "date",   "publish_time", "collected_at", "word_count", "file_size_bytes",
    "has_images", "tags",   "summary",      "source_key"};

// Longer number literals are refused by TOML readers.
constexpr size_t kMaxPlainFloat = 100;

bool IsKnownKey(std::string_view key) {
  for (auto known : kKnownKeys) {
    if (known == key) return true;
  }
  return false;
}

// ---- spelling values ----

// Plain decimal notation, no exponent, the fewest digits that read back to the same double.
std::string PlainFloat(double d) {
  char buf[512];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

std::string Fraction(uint32_t nanos) {
  if (nanos == 0) return "";
  std::string digits = fmt::format("{:09d}", nanos);
  digits.erase(digits.find_last_not_of('0') + 1);
  return "." + digits;
}

std::string DateText(const toml::date& d) {
  return fmt::format("{:04d}-{:02d}-{:02d}", d.year, d.month, d.day);
}

std::string TimeText(const toml::time& t) {
  return fmt::format("{:02d}:{:02d}:{:02d}{}", t.hour, t.minute, t.second, Fraction(t.nanosecond));
}

std::string OffsetText(const toml::time_offset& off) {
  if (off.minutes == 0) return "Z";
  int m = off.minutes;
  char sign = m < 0 ? '-' : '+';
  m = std::abs(m);
  return fmt::format("{}{:02d}:{:02d}", sign, m / 60, m % 60);
}

std::string Rendering(const toml::node& node) {
  std::ostringstream out;
  node.visit([&](auto&& n) { out << n; });
  return out.str();
}

// A float as a TOML value: integral values within the integer range are written as integers
// (they read back as integers); values that plain notation cannot keep a float, or that
// would make an over-long literal, are written with an exponent.
std::string FloatValueText(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  // Written as an integer, -0.0 would read back as 0 and write differently the second time.
  if (d == 0) return "0";
  std::string text = PlainFloat(d);
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  bool integral = text.find('.') == std::string::npos;
  bool fitsInteger = d < kLimit && d >= -kLimit;
  if ((integral && !fitsInteger) || text.size() > kMaxPlainFloat) {
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    return std::string(buf, res.ptr);
  }
  return text;
}

// How deep an unknown key's value is written as nested arrays and inline tables. The reader
// refuses values nested 256 deep, which a file reaches through dotted keys and table headers
// ([a.b.c...]) without nesting a single value; written inline, such a table would make a file
// that no longer reads. Deeper than this, a value is kept as the text of its TOML rendering.
constexpr int kMaxWrittenNesting = 128;

// The TOML spelling an unknown key's value is written back with.
std::string ValueText(const toml::node& node, int depth = 0) {
  if (depth >= kMaxWrittenNesting && (node.is_array() || node.is_table()))
    return textutil::QuoteTOML(Rendering(node));
  switch (node.type()) {
    case toml::node_type::integer:
      return std::to_string(node.as_integer()->get());
    case toml::node_type::boolean:
      return node.as_boolean()->get() ? "true" : "false";
    case toml::node_type::floating_point:
      return FloatValueText(node.as_floating_point()->get());
    case toml::node_type::date_time: {
      const auto& dt = node.as_date_time()->get();
      std::string text = fmt::format("{}T{:02d}:{:02d}:{:02d}", DateText(dt.date), dt.time.hour,
                                     dt.time.minute, dt.time.second);
      if (dt.offset) return text + OffsetText(*dt.offset);
      return text + Fraction(dt.time.nanosecond);
    }
    case toml::node_type::date:
      return DateText(node.as_date()->get());
    case toml::node_type::string:
      return textutil::QuoteTOML(node.as_string()->get());
    case toml::node_type::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& elem : *node.as_array()) {
        if (!first) out += ", ";
        first = false;
        out += ValueText(elem, depth + 1);
      }
      return out + "]";
    }
    case toml::node_type::time:
      return TimeText(node.as_time()->get());
    case toml::node_type::table: {
      // Inline, so the value stays a table on the key's own line.
      std::string out = "{";
      bool first = true;
      for (auto&& [key, value] : *node.as_table()) {
        out += first ? " " : ", ";
        first = false;
        out += textutil::TOMLKey(key.str()) + " = " + ValueText(value, depth + 1);
      }
      return out + (first ? "}" : " }");
    }
    default:
      return textutil::QuoteTOML(Rendering(node));
  }
}

// ---- lenient conversions for known keys ----

std::string ToText(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string:
      return node.as_string()->get();
    case toml::node_type::integer:
      return std::to_string(node.as_integer()->get());
    case toml::node_type::floating_point:
      return PlainFloat(node.as_floating_point()->get());
    case toml::node_type::boolean:
      return node.as_boolean()->get() ? "true" : "false";
    case toml::node_type::date:
      return DateText(node.as_date()->get());
    case toml::node_type::time:
      return TimeText(node.as_time()->get());
    case toml::node_type::date_time: {
      const auto& dt = node.as_date_time()->get();
      if (dt.offset) return fmt::format("{} {:02d}:{:02d}", DateText(dt.date), dt.time.hour, dt.time.minute);
      return DateText(dt.date) + " " + TimeText(dt.time);
    }
    default:
      return Rendering(node);
  }
}

// A decimal integer with an optional sign; beyond the 64-bit range it saturates; anything
// else is 0.
int64_t ParseIntText(std::string_view s) {
  s = utf8::TrimSpace(s);
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;
  uint64_t magnitude = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    magnitude = magnitude > (kMaxMagnitude - digit) / 10 ? kMaxMagnitude : magnitude * 10 + digit;
  }
  if (negative)
    return magnitude == kMaxMagnitude ? std::numeric_limits<int64_t>::min()
                                      : -static_cast<int64_t>(magnitude);
  return magnitude >= kMaxMagnitude ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(magnitude);
}

int64_t ToInt(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::integer:
      return node.as_integer()->get();
    case toml::node_type::floating_point: {
      double d = std::trunc(node.as_floating_point()->get());
      if (std::isnan(d)) return 0;
      if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
      if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
      return static_cast<int64_t>(d);
    }
    case toml::node_type::string:
      return ParseIntText(node.as_string()->get());
    default:
      return 0;
  }
}

bool ToFlag(const toml::node& node) {
  if (auto b = node.as_boolean()) return b->get();
  if (auto s = node.as_string()) {
    return textutil::AsciiEqualFold(s->get(), "true");
  }
  return false;
}

void AddTag(std::vector<std::string>& tags, std::string_view tag) {
  tag = utf8::TrimSpace(tag);
  if (!tag.empty()) tags.emplace_back(tag);
}

// Tags written as one text are separated by ",", "，" or "、".
std::vector<std::string> SplitTags(std::string_view text) {
  std::vector<std::string> tags;
  size_t start = 0;
  for (size_t i = 0; i < text.size();) {
    size_t at = i;
    char32_t c = utf8::Next(text, i);
    if (c == ',' || c == 0xFF0C || c == 0x3001) {
      AddTag(tags, text.substr(start, at - start));
      start = i;
    }
  }
  AddTag(tags, text.substr(start));
  return tags;
}

std::vector<std::string> ToTags(const toml::node& node) {
  if (auto s = node.as_string()) return SplitTags(s->get());
  std::vector<std::string> tags;
  if (auto arr = node.as_array()) {
    for (const auto& elem : *arr) AddTag(tags, ToText(elem));
  }
  return tags;
}

void SetField(Meta& m, std::string_view key, const toml::node& v) {
  if (key == "word_count")
    m.wordCount = ToInt(v);
  else if (key == "file_size_bytes")
    m.fileSizeBytes = ToInt(v);
  else if (key == "has_images")
    m.hasImages = ToFlag(v);
  else if (key == "tags")
    m.tags = ToTags(v);
  else if (key == "title")
    m.title = ToText(v);
  else if (key == "author")
    m.author = ToText(v);
  else if (key == "source")
    m.source = ToText(v);
  else if (key == "original_url")
    m.originalURL = ToText(v);
  else if (key == "url")
    m.url = ToText(v);
  else if (key == "category")
    m.category = ToText(v);
  else if (key == "directory")
    m.directory = ToText(v);
  else if (key == "date")
    m.date = ToText(v);
  else if (key == "publish_time")
    m.publishTime = ToText(v);
  else if (key == "collected_at")
    m.collectedAt = ToText(v);
  else if (key == "summary")
    m.summary = ToText(v);
  else if (key == "source_key")
    m.sourceKey = ToText(v);
}

}  // namespace

Result<Meta> ParseMeta(std::string_view data, std::string_view name) {
  toml::table table;
  try {
    table = toml::parse(data, name);
  } catch (const toml::parse_error& err) {
    return WrapFail(Error(std::string(err.description())), "parse {}", name);
  }
  Meta meta;
  for (auto&& [key, value] : table) {
    if (IsKnownKey(key.str()))
      SetField(meta, key.str(), value);
    else
      meta.extra[std::string(key.str())] = ValueText(value);
  }
  return meta;
}

Result<Meta> ReadMeta(const std::filesystem::path& path) {
  auto data = TRY(ReadFile(path));
  return ParseMeta(data, path.string());
}

std::string Meta::Marshal() const {
  std::string out;
  auto line = [&](std::string_view key, const std::string& value) {
    out.append(key).append(" = ").append(value).append("\n");
  };
  std::string tagList = "[";
  for (size_t i = 0; i < tags.size(); ++i) tagList += (i ? ", " : "") + textutil::QuoteTOML(tags[i]);
  tagList += "]";

  line("title", textutil::QuoteTOML(title));
  line("author", textutil::QuoteTOML(author));
  line("source", textutil::QuoteTOML(source));
  line("original_url", textutil::QuoteTOML(originalURL));
  line("url", textutil::QuoteTOML(url));
  line("category", textutil::QuoteTOML(category));
  line("directory", textutil::QuoteTOML(directory));
  line("date", textutil::QuoteTOML(date));
  line("publish_time", textutil::QuoteTOML(publishTime));
  line("collected_at", textutil::QuoteTOML(collectedAt));
  line("word_count", std::to_string(wordCount));
  line("file_size_bytes", std::to_string(fileSizeBytes));
  line("has_images", hasImages ? "true" : "false");
  line("tags", tagList);
  line("summary", textutil::QuoteTOML(summary));
  if (!sourceKey.empty()) line("source_key", textutil::QuoteTOML(sourceKey));
  // std::map iterates in ascending byte order of the keys.
  for (const auto& [key, value] : extra) {
    if (!IsKnownKey(key)) line(textutil::TOMLKey(key), value);
  }
  return out;
}

}  // namespace orvane::library::format
