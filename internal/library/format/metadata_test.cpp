/*
 * Pins down how metadata.toml is read and written, and how tag lists are spelled for storage. Most
 * cases feed TOML text through ParseMeta and check either the fields of the Meta or the bytes
 * Marshal gives back. Several go round twice, parse, write, parse, write, because a rewrite must
 * settle after the first pass. Expected texts are compared byte for byte, so a change of layout or
 * spelling shows up here.
 */
#include "library/format/metadata.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "library/format/tags.h"

namespace orvane::library::format {
namespace {

// Uses EXPECT, since gtest's ASSERT macros only work in functions returning void. On a parse
// failure it records the error and goes on with an empty Meta, so later checks in the test may
// fail too.
Meta MustParse(std::string_view toml) {
  auto meta = ParseMeta(toml, "metadata.toml");
  EXPECT_TRUE(meta) << meta.error().Text();
  return meta.value_or(Meta{});
}

TEST(MetaTest, MarshalWritesTheFixedLayoutThenSortedUnknownKeys) {
  Meta m;
  m.title = "Say \"hi\"\t\x1b\x7f";
  m.author = "作者";
  m.wordCount = -3;
  m.hasImages = true;
  m.tags = {"AI", "RL"};
  // "title" is a known key, so Marshal skips this entry; a second title line would be a duplicate
  // key, which the parser refuses. The rest come out in byte order: alpha, has space, zeta.
  m.extra = {{"zeta", "1"}, {"alpha", "\"a\""}, {"has space", "true"}, {"title", "\"ignored\""}};

  EXPECT_EQ(m.Marshal(),
            "title = \"Say \\\"hi\\\"\\t\\u001B\\u007F\"\n"
            "author = \"作者\"\n"
            "source = \"\"\n"
            "original_url = \"\"\n"
            "url = \"\"\n"
            "category = \"\"\n"
            "directory = \"\"\n"
            "date = \"\"\n"
            "publish_time = \"\"\n"
            "collected_at = \"\"\n"
            "word_count = -3\n"
            "file_size_bytes = 0\n"
            "has_images = true\n"
            "tags = [\"AI\", \"RL\"]\n"
            "summary = \"\"\n"
            "alpha = \"a\"\n"
            "\"has space\" = true\n"
            "zeta = 1\n");

  // An empty sourceKey writes no line at all, unlike the other texts, which is why the layout
  // above has none.
  m.sourceKey = "site.example/a";
  std::string withKey = m.Marshal();
  EXPECT_NE(withKey.find("summary = \"\"\nsource_key = \"site.example/a\"\nalpha = \"a\"\n"),
            std::string::npos);
}

TEST(MetaTest, InvalidUTF8IsWrittenAsReplacementCharacter) {
  Meta m;
  // The literal is split because b is a hex digit and would otherwise be read as part of the \xff
  // escape.
  m.title =
      "a\xff"
      "b";
  EXPECT_TRUE(
      m.Marshal().starts_with("title = \"a\xEF\xBF\xBD"
                              "b\"\n"));
}

TEST(MetaTest, ReadsValuesOfTheOtherToolLeniently) {
  Meta m = MustParse(R"(
title = 42
word_count = " 42 "
file_size_bytes = 12.9
has_images = "TRUE"
tags = "AI，Agent、RL, "
date = 2024-03-05
publish_time = 2024-03-05T08:09:10.250+08:00
collected_at = 2024-03-05T08:09:10.5
summary = 0.1
source = 07:08:09
author = true
)");
  EXPECT_EQ(m.title, "42");
  // The text " 42 " is trimmed before its digits are read.
  EXPECT_EQ(m.wordCount, 42);
  // Floats are cut toward zero, not rounded: 12.9 gives 12.
  EXPECT_EQ(m.fileSizeBytes, 12);
  EXPECT_TRUE(m.hasImages);
  // The comma, its full-width form and the ideographic comma all separate; the blank piece after
  // the last one is dropped.
  EXPECT_EQ(m.tags, (std::vector<std::string>{"AI", "Agent", "RL"}));
  EXPECT_EQ(m.date, "2024-03-05");
  // A date-time with an offset keeps only date, hour and minute, while the local one below keeps
  // seconds and fraction.
  EXPECT_EQ(m.publishTime, "2024-03-05 08:09");
  EXPECT_EQ(m.collectedAt, "2024-03-05 08:09:10.5");
  EXPECT_EQ(m.summary, "0.1");
  EXPECT_EQ(m.source, "07:08:09");
  EXPECT_EQ(m.author, "true");
  EXPECT_TRUE(m.extra.empty());
  // A TOML date comes back as text and is written quoted.
  EXPECT_NE(m.Marshal().find("date = \"2024-03-05\"\n"), std::string::npos);
}

TEST(MetaTest, CountsAndFlagsFromOddSpellings) {
  // The value is TOML source, so a text case carries its own quotes and goes through the digit
  // parser, while bare numbers are converted by type. Both paths clamp to the 64-bit range: twenty
  // nines give INT64_MAX, as does 1e30.
  struct Case {
    std::string value;
    int64_t count;
  } cases[] = {
      {"\"12a\"", 0},
      {"\"-7\"", -7},
      {"\"+7\"", 7},
      {"\"99999999999999999999\"", INT64_MAX},
      {"\"-99999999999999999999\"", INT64_MIN},
      {"-12.9", -12},
      {"1e30", INT64_MAX},
      {"nan", 0},
      {"true", 0},
      {"[1]", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MustParse("word_count = " + c.value).wordCount, c.count) << c.value;
  }
  // Only a boolean true or the text "true", in whatever ASCII case, sets the flag.
  EXPECT_FALSE(MustParse("has_images = 1").hasImages);
  EXPECT_FALSE(MustParse("has_images = \"yes\"").hasImages);
  // Elements are trimmed, blank ones dropped, and the number 3 becomes the text "3".
  EXPECT_EQ(MustParse("tags = [\" a \", \"\", 3, \"  \"]").tags, (std::vector<std::string>{"a", "3"}));
  EXPECT_TRUE(MustParse("tags = 5").tags.empty());
}

TEST(MetaTest, UnknownKeysSurviveARewrite) {
  Meta m = MustParse(R"(
title = "t"
zeta = 2.0
big = 1e300
half = 0.5
minus_zero = -0.0
when = 2024-01-02T03:04:05.999Z
local = 2024-01-02T03:04:05.25
day = 2024-01-02
clock = 03:04:05
list = [1, "x", [true]]
table = { a = 1 }
nested = { "x y" = [{ b = 2 }], e = {} }
inf = -inf
"odd key" = "v"
)");
  std::string out = m.Marshal();
  // An integral float within the 64-bit range is written as an integer, so the next read and write
  // give 2 again.
  EXPECT_NE(out.find("zeta = 2\n"), std::string::npos) << out;
  EXPECT_NE(out.find("half = 0.5\n"), std::string::npos);
  EXPECT_NE(out.find("minus_zero = 0\n"), std::string::npos);  // an integer has no sign of zero
  // With an offset the fraction is dropped, not rounded; the local time below keeps its .25.
  EXPECT_NE(out.find("when = 2024-01-02T03:04:05Z\n"), std::string::npos);
  EXPECT_NE(out.find("local = 2024-01-02T03:04:05.25\n"), std::string::npos);
  EXPECT_NE(out.find("day = 2024-01-02\n"), std::string::npos);
  EXPECT_NE(out.find("clock = 03:04:05\n"), std::string::npos);
  EXPECT_NE(out.find("table = { a = 1 }\n"), std::string::npos);
  EXPECT_NE(out.find("list = [1, \"x\", [true]]\n"), std::string::npos);
  EXPECT_NE(out.find("inf = -inf\n"), std::string::npos);
  // Inline tables are written in the parsed table's key order, so e comes before "x y"; an empty
  // table has no inner space.
  EXPECT_NE(out.find("nested = { e = {}, \"x y\" = [{ b = 2 }] }\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\"odd key\" = \"v\"\n"), std::string::npos);

  // What we write reads back to the same record, and writing it again changes no byte.
  Meta again = MustParse(out);
  EXPECT_EQ(again.Marshal(), out);
  // 1e300 lies past 2^63, so it is spelled with an exponent, 1e+300, and does not turn into an
  // integer too large to read.
  EXPECT_EQ(again.extra.at("big").back(), '0');  // still a float: "...000.0"

  // A table nested deeper through a dotted key than the reader takes nested values: written
  // inline it would make a file that no longer reads, so its deep part is kept as text.
  std::string key;
  // Three hundred levels is past both the reader's limit of 256 for nested values and the 128 at
  // which ValueText switches to quoted text.
  for (int i = 0; i < 300; ++i) key += "a.";
  Meta deep = MustParse("[t]\n" + key + "b = true\n");
  std::string written = deep.Marshal();
  // On this read the value at depth 128 is already a string, so the second write repeats it
  // unchanged.
  Meta reread = MustParse(written);
  EXPECT_EQ(reread.Marshal(), written);
  EXPECT_NE(written.find("b = true"), std::string::npos);
}

TEST(MetaTest, RoundTripKeepsTheRecord) {
  Meta m;
  m.title = "标题 \"q\" \\ back";
  m.author = "a";
  m.source = "s";
  m.originalURL = "https://x.example/a?b=1";
  m.url = "https://x.example/a";
  m.category = "thoughts";
  m.directory = "articles/thoughts/标题";
  m.date = "2024-01-02";
  m.publishTime = "2024-01-02 10:00";
  m.collectedAt = "2024-01-03";
  m.wordCount = 1234;
  m.fileSizeBytes = 5678;
  m.hasImages = true;
  m.tags = {"AI", "机器学习"};
  m.summary = "line one\nline two";
  m.sourceKey = "x.example/a";
  Meta back = MustParse(m.Marshal());
  // Equal texts alone would not reveal a field that both writes leave out, so some fields are also
  // compared directly.
  EXPECT_EQ(back.Marshal(), m.Marshal());
  EXPECT_EQ(back.title, m.title);
  EXPECT_EQ(back.summary, m.summary);
  EXPECT_EQ(back.tags, m.tags);
}

TEST(MetaTest, BrokenOrMissingFilesFail) {
  // The name given to ParseMeta leads the error text, telling the user which file is broken.
  auto bad = ParseMeta("title = \"unterminated", "x/metadata.toml");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("parse x/metadata.toml: ")) << bad.error().Text();
  // TOML forbids defining a key twice, so this is an error and not last one wins.
  EXPECT_FALSE(ParseMeta("a = 1\na = 2", "m"));

  EXPECT_FALSE(ReadMeta(std::filesystem::temp_directory_path() / "no-such-dir-xyz" / "metadata.toml"));
}

// The cache stores tag lists in this spelling and the tag filter searches them by it: a change of
// spelling would make stored lists unfindable.
TEST(TagsTest, StoredSpellingOfTagLists) {
  const std::pair<std::vector<std::string>, std::string_view> cases[] = {
      {{}, "[]"},
      {{"并发", "C&C++"}, R"(["并发","C\u0026C++"])"},
      {{"<b>", "a\"b\\c"}, R"(["\u003cb\u003e","a\"b\\c"])"},
      {{"x\n\t\x01", "a\u2028b\u2029"}, R"(["x\n\t\u0001","a\u2028b\u2029"])"},
  };
  for (const auto& [tags, want] : cases) {
    EXPECT_EQ(EncodeTags(tags), want);
    EXPECT_EQ(DecodeTags(want), tags) << want;
  }
  // Checked one way only, as the broken byte cannot be recovered from its replacement.
  EXPECT_EQ(EncodeTags({"bad\xff"}), "[\"bad\uFFFD\"]");  // broken UTF-8 is replaced
}

}  // namespace
}  // namespace orvane::library::format
