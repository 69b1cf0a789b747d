/*
 * Pins the behaviour of the JSON code from both ends: text that is parsed and written again must
 * come back unchanged, and trees built in code must survive a write and a reparse. Accepted input
 * goes through MustParse and refused input through ParseError, so most tables hold just an input
 * and the expected result. The later tests check number conversion, key order and object revisions
 * directly on the nodes. Nodes are reached through shared pointers, so an edit made on a fetched
 * child shows up when its root is written again.
 */
#include "ojson/ojson.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <set>

namespace orvane::ojson {
namespace {

using ::testing::ElementsAre;

// A refused text is recorded as a failure but does not stop the test, and null comes back; the
// table loops therefore assert on the result before they dereference it.
ValuePtr MustParse(std::string_view text) {
  auto v = Parse(text);
  EXPECT_TRUE(v.has_value()) << text << ": " << (v ? "" : v.error().Text());
  return v ? *v : nullptr;
}

// Accepted text yields a marker that matches no error message, so a case that wrongly parses fails
// with a readable difference.
std::string ParseError(std::string_view text) {
  auto v = Parse(text);
  return v ? "(parsed)" : v.error().Text();
}

TEST(Marshal, IndentedLayoutInDocumentOrder) {
  ValuePtr root = MustParse(R"({"b":1,"a":[true,null,"x"],"c":{}})");
  EXPECT_THAT(root->obj->Keys(), ElementsAre("b", "a", "c"));
  // Two spaces per level, no newline at the end, and an empty container stays on one line even
  // when nested.
  EXPECT_EQ(Marshal(root),
            "{\n"
            "  \"b\": 1,\n"
            "  \"a\": [\n"
            "    true,\n"
            "    null,\n"
            "    \"x\"\n"
            "  ],\n"
            "  \"c\": {}\n"
            "}");
  EXPECT_EQ(Marshal(MustParse("[]")), "[]");
  // Whitespace around the value is dropped, so only text already in Marshal's own layout can
  // round-trip exactly.
  EXPECT_EQ(Marshal(MustParse(" \"s\" ")), "\"s\"");
}

// A catalogue as another tool may have written it: keys this system does not know, numbers in
// several spellings, escaped and raw text. Loading and writing it must not move a single byte.
constexpr std::string_view kCatalogue = R"({
  "version": "2.0",
  "total_count": 2,
  "statistics": {
    "tech": 1,
    "life": 1
  },
  "articles": [
    {
      "title": "Café \"quoted\" <b>&</b> 🙂",
      "url": "https://site.example/a?x=1&y=2",
      "category": "tech",
      "author": "",
      "word_count": 1.0,
      "rating": 4.50,
      "views": 1E+03,
      "delta": -0,
      "custom": {
        "nested": [
          1,
          [],
          {},
          null,
          false
        ]
      },
      "directory": "articles/tech/Café",
      "collected_at": "2024-05-01",
      "summary": "tab\there\nnew line \\ back\\slash \u001f unit \b\f\r"
    },
    "not an object",
    {
      "title": "第二篇",
      "category": "life"
    }
  ],
  "plugin_state": {
    "z": true,
    "a": 12345678901234567890
  },
  "updated_at": "2024-05-01",
  "url_index": {
    "site.example/a?x=1&y=2": "articles/tech/Café"
  }
})";

TEST(Marshal, RoundTripsCatalogueByteForByte) {
  ValuePtr root = MustParse(kCatalogue);
  ASSERT_TRUE(root);
  EXPECT_EQ(Marshal(root), kCatalogue);

  ValuePtr entry = root->obj->Get("articles")->arr[0];
  EXPECT_EQ(entry->obj->Str("title"), "Café \"quoted\" <b>&</b> 🙂");
  // The spelling and the integer reading are separate: the node keeps "1.0" while Int gives 1.
  EXPECT_EQ(entry->obj->Get("word_count")->raw, "1.0");
  EXPECT_EQ(entry->obj->Int("word_count"), 1);

  // Changing one value leaves every other byte where it was.
  root->obj->Set("updated_at", Str("2024-06-02"));
  // The entry is the node inside the tree, not a copy, so writing the root below includes this
  // change.
  entry->obj->Set("word_count", Int(1200));
  std::string want(kCatalogue);
  // The replaced text is 17 characters: 12 for the quoted key, 2 for the colon and space, 3 for
  // 1.0.
  want.replace(want.find("\"word_count\": 1.0"), 17, "\"word_count\": 1200");
  // The date occurs twice, first in collected_at; searching from the end hits updated_at, the one
  // that was set.
  want.replace(want.rfind("2024-05-01"), 10, "2024-06-02");
  EXPECT_EQ(Marshal(root), want);
}

TEST(Marshal, ReparsesToTheSameTree) {
  auto obj = NewObj();
  std::string controls;
  for (int c = 0; c < 0x20; ++c) controls += static_cast<char>(c);
  obj->Set("controls", Str(controls + "\"\\/\x7f"));
  // Neither 0xFF nor 0xFE can occur in valid UTF-8; both must pass through instead of being
  // replaced.
  obj->Set("broken", Str("\xff\xfe"
                         "ok"));
  // The smallest int64 has no positive counterpart, so code that reads digits first and negates
  // afterwards would overflow here.
  obj->Set("n", Int(std::numeric_limits<int64_t>::min()));
  auto inner = std::make_shared<Value>();
  inner->kind = Kind::Array;
  inner->arr = {Str(""), ObjValue(NewObj()), std::make_shared<Value>()};
  obj->Set("inner", inner);

  std::string once = Marshal(ObjValue(obj));
  ValuePtr back = MustParse(once);
  ASSERT_TRUE(back);
  EXPECT_EQ(Marshal(back), once);
  // Equal text would also result if the first write had already damaged a string, so the decoded
  // values are compared with the inputs as well.
  EXPECT_EQ(back->obj->Str("controls"), controls + "\"\\/\x7f");
  EXPECT_EQ(back->obj->Str("broken"),
            "\xff\xfe"
            "ok");
  EXPECT_EQ(back->obj->Int("n"), std::numeric_limits<int64_t>::min());
  EXPECT_THAT(back->obj->Keys(), ElementsAre("controls", "broken", "n", "inner"));
}

TEST(Marshal, QuotesOnlyWhatMustBe) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"a\tb", R"("a\tb")"},  {"\x1f", R"("\u001f")"},          {std::string("\0", 1), R"("\u0000")"},
      {"\x7f", "\"\x7f\""},   {"</script>&", "\"</script>&\""}, {"é/\u2029", "\"é/\u2029\""},
      {"\xc3(", "\"\xc3(\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Marshal(Str(c.text)), c.want);
}

// Two surrogate escapes join into one code point: d83d and de00 give 0x10000 + (0x3D << 10) +
// 0x200 = 0x1F600, four bytes in UTF-8. A surrogate without its partner becomes U+FFFD and
// decoding resumes right after it, so a high one followed by a full pair yields U+FFFD and then
// the pair.
TEST(Parse, DecodesEscapes) {
  struct Case {
    std::string json, want;
  } cases[] = {
      {R"("\u00e9\/")", "é/"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80"},
      {R"("\ud83d")", "\uFFFD"},
      {R"("\ud83dx")", "\uFFFDx"},
      {R"("\ude00\u0041")", "\uFFFDA"},
      {R"("\ud83d\u0041")", "\uFFFDA"},
      {R"("\ud83d\ud83d\ude00")", "\uFFFD\xF0\x9F\x98\x80"},
      {R"("\u0000")", std::string("\0", 1)},
      {R"("\"\\\b\f\n\r\t")", "\"\\\b\f\n\r\t"},
      {"\"raw\ttab and \x01 and \xff\"", "raw\ttab and \x01 and \xff"},
  };
  // The last row shows that strings may hold raw control characters and bytes that are not UTF-8,
  // which strict JSON forbids.
  for (const auto& c : cases) {
    ValuePtr v = MustParse(c.json);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->kind, Kind::String);
    EXPECT_EQ(v->str, c.want) << c.json;
  }
}

// Offsets count bytes from 0. A bad literal is reported at its first letter, a bad unicode escape
// at its first hex digit, and a bad short escape just past the escaped character. In "truex" the
// literal is complete, so the x at 4 counts as trailing data.
TEST(Parse, ErrorsNameTheFaultAndItsOffset) {
  struct Case {
    std::string json, want;
  } cases[] = {
      {"", "unexpected end at offset 0"},
      {"  ", "unexpected end at offset 2"},
      {"[", "unexpected end at offset 1"},
      {"[1,]", "unexpected character ']' at offset 3"},
      {R"({"a":})", "unexpected character '}' at offset 5"},
      {"'a'", R"(unexpected character '\'' at offset 0)"},
      {"\xc3", "unexpected character 'Ã' at offset 0"},
      {std::string("\0", 1), R"(unexpected character '\x00' at offset 0)"},
      {"\x80", R"(unexpected character '\u0080' at offset 0)"},
      {R"({"a":1,})", "expected object key at offset 7"},
      {"{", "expected object key at offset 1"},
      {"{1:2}", "expected object key at offset 1"},
      {R"({"a" 1})", "expected ':' at offset 5"},
      {R"({"a")", "expected ':' at offset 4"},
      {R"({"a":1)", "unterminated object at offset 6"},
      {R"({"a":1 "b":2})", "expected ',' or '}' at offset 7"},
      {"[1", "unterminated array at offset 2"},
      {"[true false]", "expected ',' or ']' at offset 6"},
      {"1 2", "trailing data at offset 2"},
      {"truex", "trailing data at offset 4"},
      {"nul", "invalid literal at offset 0"},
      {"[fals]", "invalid literal at offset 1"},
      {R"("abc)", "unterminated string at offset 4"},
      {R"("ab\)", "bad escape at offset 4"},
      {R"("\x")", R"(bad escape \x at offset 3)"},
      {"\"\\\xc3\"", "bad escape \\Ã at offset 3"},
      {R"("\u12")", "bad unicode escape at offset 3"},
      {R"("\u12G4")", "bad unicode escape at offset 3"},
      {R"("\ud83d\u12")", "bad unicode escape at offset 9"},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseError(c.json), "json: " + c.want) << c.json;
}

TEST(Parse, RefusesAbsurdNesting) {
  // Exactly kMaxDepth levels are still accepted; the limit falls on the next one.
  std::string ok = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  ValuePtr deep = MustParse(ok);
  ASSERT_TRUE(deep);
  EXPECT_EQ(Marshal(MustParse(Marshal(deep))), Marshal(deep));

  std::string over = std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']');
  // The bracket that goes too deep is at index kMaxDepth. The messages spell out 1000, so they
  // must change together with the constant.
  EXPECT_EQ(ParseError(over), "json: nesting too deep at offset 1000");
  // Nothing is closed here, yet the depth error must come first: the parser has to stop at the
  // limit, not descend through the whole input.
  EXPECT_EQ(ParseError(std::string(1'000'000, '[')), "json: nesting too deep at offset 1000");
  std::string objects;
  for (int i = 0; i < 100'000; ++i) objects += R"({"a":)";
  // Each level takes the five bytes {"a": so the brace that goes too deep is at 1000 * 5 = 5000.
  EXPECT_EQ(ParseError(objects), "json: nesting too deep at offset 5000");
}

// Reading as an integer cuts toward zero (-2.9 gives -2) and clamps 1e19, but 1e999, too large
// even for a double, gives 0 like malformed spellings. The parser is lenient: 007 and 1.2.3 are
// still Number nodes with their text kept.
TEST(Numbers, KeepSpellingAndReadAsInt) {
  struct Case {
    std::string raw;
    int64_t want;
  } cases[] = {
      {"1.50", 1},
      {"1E+03", 1000},
      {"1e3", 1000},
      {"2.9", 2},
      {"-2.9", -2},
      {"-0", 0},
      {"007", 7},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", std::numeric_limits<int64_t>::max()},  // past the integer range: clamped
      {"1e19", std::numeric_limits<int64_t>::max()},
      {"-1e19", std::numeric_limits<int64_t>::min()},
      {"1e999", 0},
      {"1.2.3", 0},
      {"-", 0},
      {"1e", 0},
  };
  for (const auto& c : cases) {
    ValuePtr v = MustParse("[" + c.raw + "]");
    ASSERT_TRUE(v);
    ValuePtr n = v->arr[0];
    EXPECT_EQ(n->kind, Kind::Number) << c.raw;
    EXPECT_EQ(n->raw, c.raw);
    EXPECT_EQ(AsString(n), c.raw);
    EXPECT_EQ(AsInt(n), c.want) << c.raw;
  }
  EXPECT_EQ(Int(-12)->raw, "-12");
  // A string of digits is not converted, and null pointers are accepted by both readers.
  EXPECT_EQ(AsInt(Str("12")), 0);
  EXPECT_EQ(AsInt(nullptr), 0);
  EXPECT_EQ(AsString(MustParse("true")), "");
  EXPECT_EQ(AsString(nullptr), "");
}

TEST(Obj, KeepsOrderThroughSetAndDelete) {
  ValuePtr dup = MustParse(R"({"a":1,"b":2,"a":3})");
  // A repeated key keeps its first position but takes the last value.
  EXPECT_THAT(dup->obj->Keys(), ElementsAre("a", "b"));
  EXPECT_EQ(dup->obj->Int("a"), 3);
  EXPECT_EQ(Marshal(dup), "{\n  \"a\": 3,\n  \"b\": 2\n}");

  // Large enough for the hash index, with deletes and re-sets in between.
  auto obj = NewObj();
  std::vector<std::string> want;
  for (int i = 0; i < 200; ++i) {
    obj->Set("k" + std::to_string(i), Int(i));
    want.push_back("k" + std::to_string(i));
  }
  for (int i = 0; i < 200; i += 3) obj->Delete("k" + std::to_string(i));
  std::erase_if(want, [](const std::string& k) { return std::stoi(k.substr(1)) % 3 == 0; });
  // k1 survived the deletes, so it keeps its place and only its value changes; "new" goes to the
  // end.
  obj->Set("k1", Str("again"));
  obj->Set("new", Int(-1));
  obj->Delete("absent");
  want.push_back("new");

  EXPECT_EQ(obj->Keys(), want);
  EXPECT_EQ(obj->Len(), want.size());
  EXPECT_EQ(obj->Str("k1"), "again");
  EXPECT_EQ(obj->Int("k199"), 199);
  EXPECT_EQ(obj->Get("k198"), nullptr);
  EXPECT_EQ(obj->Str("absent"), "");
  // Deleting k0, k3 and so on moved the later keys forward; each must still be found at its new
  // position.
  for (size_t i = 2; i < want.size() - 1; ++i) EXPECT_NE(obj->Get(want[i]), nullptr) << want[i];

  while (obj->Len() > 0) obj->Delete(obj->Keys().front());
  EXPECT_EQ(Marshal(ObjValue(obj)), "{}");
  // A null object pointer is written like an empty object.
  EXPECT_EQ(Marshal(ObjValue(nullptr)), "{}");
}

// A revision names one state of one object: every Set and Delete gives a new one, never one
// another object had, and nothing else changes it.
TEST(Obj, RevisionFollowsEverySetAndDelete) {
  ValuePtr root = MustParse(R"({"a": {"x": 1}, "b": {"x": 1}})");
  Obj& a = *root->obj->Get("a")->obj;
  // The inner objects have equal content, yet their revisions must differ.
  std::set<uint64_t> seen = {root->obj->Revision(), a.Revision(), root->obj->Get("b")->obj->Revision()};
  EXPECT_EQ(seen.size(), 3u);
  uint64_t before = a.Revision();
  (void)a.Get("x");
  (void)a.Str("x");
  a.Delete("absent");
  EXPECT_EQ(a.Revision(), before);
  for (const auto& edit : std::vector<std::function<void()>>{
           [&] { a.Set("x", Int(1)); },  // the same value again still counts
           [&] { a.Set("y", Str("new")); },
           [&] { a.Delete("x"); },
       }) {
    edit();
    // The insert fails when the number was seen before on this object or on another one.
    EXPECT_TRUE(seen.insert(a.Revision()).second);
  }
  EXPECT_TRUE(seen.insert(NewObj()->Revision()).second);
}

}  // namespace
}  // namespace orvane::ojson
