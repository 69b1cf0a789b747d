#include "textutil/text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "textutil/ascii.h"

namespace orvane::textutil {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(Fold, KeepsLowerCaseLettersAndDigits) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"Ｈｅｌｌｏ, World! 2024", "helloworld2024"},
      {"——", ""},
      {"Crème Brûlée", "crèmebrûlée"},  // NFKC composes; the accents are letters, not marks
      {"ＡＢＣ①", "abc1"},              // compatibility forms fold to their plain letters and digits
      {"标题 · Title", "标题title"},
      {"ΣΑΣ", "σασ"},  // simple one-to-one lower-casing: no final-sigma rule
      {"bad\xff byte", "badbyte"},
  };
  for (const auto& c : cases) EXPECT_EQ(Fold(c.text), c.want) << c.text;
}

TEST(Tokens, WordsAndHanPairs) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {"Web语言编程 is fun", {"web", "语言", "言编", "编程", "is", "fun"}},
      {"A股", {"股"}},
      {"中", {"中"}},
      {"ＡＢＣ", {"abc"}},
      {"!?…——", {}},
      {"a b c", {}},
      {"Go 1.22 更新：泛型", {"go", "22", "更新", "泛型"}},
      {"日本語のテキスト", {"日本", "本語", "のテキスト"}},  // kana form word runs
      {"々〇", {"々〇"}},                                    // ideographic marks are Han
      {"test test", {"test", "test"}},
      // Text out of normal form is normalised first, also beside text that is in it.
      {"中文ＡＢ", {"中文", "ab"}},
      {"ﬁle 分类", {"file", "分类"}},
      {"cafe\u0301s 咖啡", {"cafés", "咖啡"}},
      {"ab\xff"
       "cd 中",
       {"ab", "cd", "中"}},  // a broken byte parts words
  };
  for (const auto& c : cases) EXPECT_EQ(Tokens(c.text), c.want) << c.text;
  EXPECT_EQ(FTSText("Web语言编程 is fun"), "web 语言 言编 编程 is fun");
  EXPECT_EQ(FTSText("..."), "");
}

TEST(Truncate, CutsOnCharacters) {
  EXPECT_EQ(Truncate("hello world", 6), "hello…");
  EXPECT_EQ(Truncate("hello", 5), "hello");
  EXPECT_EQ(Truncate("hello", 0), "hello");
  EXPECT_EQ(Truncate("hello", -1), "hello");
  EXPECT_EQ(Truncate("你好世界", 3), "你好世…");
  EXPECT_EQ(Truncate("a\xff\xfe"
                     "b",
                     2),
            "a\xff…");  // a broken byte is one character

  EXPECT_EQ(TruncateRaw("你好世界", 2), "你好");
  EXPECT_EQ(TruncateRaw("hello world", 6), "hello ");
  EXPECT_EQ(TruncateRaw("hi", 5), "hi");
  EXPECT_EQ(TruncateRaw("hi", 0), "hi");
}

TEST(Squash, CollapsesWhiteSpace) {
  EXPECT_EQ(Squash("  a \t\n b  "), "a b");
  EXPECT_EQ(Squash("x\u3000y\u00A0z"), "x y z");
  EXPECT_EQ(Squash(" \n\t "), "");
  EXPECT_EQ(Squash("keep\xff"), "keep\xff");
}

TEST(Trim, EachTakesOffWhatItsNameSays) {
  using Trim = std::string_view (*)(std::string_view);
  struct Case {
    Trim trim;
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {TrimSpace, "\u3000\u00A0 x y\t\n", "x y"},
      {TrimSpace, "\u0085x\u2028\u2003", "x"},
      {TrimSpace, "\xff x \xe3\x80", "\xff x \xe3\x80"},  // broken bytes are not space
      {TrimSpace, " \t\u3000 ", ""},
      {TrimBlank, "\t 标题\u3000", "标题"},
      {TrimBlank, "\u00A0x\u2003", "x"},
      {TrimBlank, "\n标题\r\n", "\n标题\r\n"},
      {TrimPlainSpaces, "  x\t ", "x\t"},
      {TrimPlainSpaces, "\u3000x ", "\u3000x"},
      {TrimPlainSpaces, "   ", ""},
      {TrimSpacesAndTabs, "\t x\u00A0\n \t", "x\u00A0\n"},
      {TrimSpacesAndTabs, " \t", ""},
      {TrimAscii, " \v x\u3000\f", "x\u3000"},
      {TrimAscii, "\u00A0x\r\n", "\u00A0x"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.trim(c.in), c.want) << "in: " << c.in;
}

TEST(Quote, EachFormatEscapesItsOwnWay) {
  struct Case {
    std::string (*quote)(std::string_view);
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {Quote, "a\"b\\c\n\x1b\x7f\a\v", R"("a\"b\\c\n\x1b\x7f\a\v")"},
      {Quote, "标题\xff\xe6\x96", R"("标题\xff\xe6\x96")"},  // broken bytes show as their values
      {Quote, "a\u0085b\u00a0", "\"a\\u0085b\u00a0\""},      // C1 controls escaped, other characters kept
      {QuoteTOML, "a\"b\\c\b\t\n\f\r", R"("a\"b\\c\b\t\n\f\r")"},
      {QuoteTOML, "\x01\x1b\x7f", R"("\u0001\u001B\u007F")"},
      {QuoteTOML, "标题\xff\xe0\x80\x80", "\"标题\uFFFD\uFFFD\uFFFD\uFFFD\""},  // broken UTF-8 is replaced
      {TOMLKey, "llm-role_2", "llm-role_2"},
      {TOMLKey, "a.b", R"("a.b")"},
      {TOMLKey, "", R"("")"},
      {TOMLKey, "角色", R"("角色")"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.quote(c.in), c.want) << "in: " << c.in;
}

TEST(SplitSentences, EndsAtTerminatorsAndLineFeeds) {
  EXPECT_THAT(SplitSentences("第一句。第二句！Third one. 3.14 stays\nlast"),
              ElementsAre("第一句。", "第二句！", "Third one.", "3.14 stays", "last"));
  EXPECT_THAT(SplitSentences("e.g. this"), ElementsAre("e.g.", "this"));
  EXPECT_THAT(SplitSentences("\n\n  \n"), IsEmpty());
  EXPECT_THAT(SplitSentences("a;b?c！d；e？"), ElementsAre("a;", "b?", "c！", "d；", "e？"));
  // Commas, colons, full-width full stops, ellipses and a dot before a tab go on.
  EXPECT_THAT(SplitSentences("one, two: three．four… five.\tsix"),
              ElementsAre("one, two: three．four… five.\tsix"));
  EXPECT_THAT(SplitSentences("end.\r\nnext"), ElementsAre("end.", "next"));
  EXPECT_THAT(SplitSentences("site.example/a.b"), ElementsAre("site.example/a.b"));
}

}  // namespace
}  // namespace orvane::textutil
