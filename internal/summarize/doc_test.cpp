/*
 * Pins the behaviour of the Markdown side of the summaries with small inline articles: parsing
 * into lead and sections, cleaning bodies to prompt text, choosing the numbered sections, and
 * fitting everything into a budget. The tests follow the order of the data, so a failure in an
 * early one often explains failures further down. Most expected values are exact strings, because
 * this text goes to the model. Lengths are compared in characters, not bytes, since much of the
 * text is Chinese.
 */
#include "summarize/doc.h"

#include <gtest/gtest.h>

#include "textutil/text.h"

namespace orvane::summarize {
namespace {

using detail::Chars;

// Counts copies, not characters or bytes, so a multi-byte character such as 字 may be repeated too.
// Zero or less gives an empty string.
std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// A level-1 heading is dropped from the sections only when nothing precedes it. With "pre" before
// it, it stays as section 1 and pulls topLevel down from 2 to 1.
TEST(ParseDoc, LeadSectionsAndTopLevel) {
  struct Case {
    std::string name, md;
    std::string lead;
    std::vector<std::pair<int, std::string>> sections;  // level, title
    int top;
  };
  std::vector<Case> cases = {
      {"no headings", "one\ntwo", "one\ntwo\n", {}, 0},
      {"leading title becomes lead", "# Title\nintro\n## A\nx\n## B\n", "intro\n", {{2, "A"}, {2, "B"}}, 2},
      {"text before the title keeps it", "pre\n# Title\nintro\n## A\n", "pre\n", {{1, "Title"}, {2, "A"}}, 1},
      {"headings inside a fence are body",
       "## A\n```\n# not\n~~~\n## not\n```\n## B\n",
       "",
       {{2, "A"}, {2, "B"}},
       2},
      {"tilde fence closes only on tilde",
       "## A\n~~~\n```\n## not\n~~~\n### C\n",
       "",
       {{2, "A"}, {3, "C"}},
       2},
      {"indented heading and no blank are body",
       "  ## no\n#nope\n## Yes ##\n",
       "  ## no\n#nope\n",
       {{2, "Yes"}},
       2},
      {"inline markup in titles",
       "## [Link](http://x) and **bold** `code`\n",
       "",
       {{2, "Link and bold code"}},
       2},
      {"seven hashes are body", "####### seven\n", "####### seven\n\n", {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Doc d = ParseDoc(c.md);
    EXPECT_EQ(d.lead, c.lead);
    // Fatal on a mismatch, because the loop below indexes d.sections by the expected count.
    ASSERT_EQ(d.sections.size(), c.sections.size());
    for (size_t i = 0; i < c.sections.size(); ++i) {
      EXPECT_EQ(d.sections[i].level, c.sections[i].first);
      EXPECT_EQ(d.sections[i].title, c.sections[i].second);
    }
    EXPECT_EQ(d.topLevel, c.top);
  }
  // Bodies keep raw lines; two headings in a row leave an empty body.
  Doc d = ParseDoc("## A\n## B\nline **x**\n");
  EXPECT_EQ(d.sections[0].body, "");
  // The second "\n" is the empty piece after the last line break, which is kept as a line of its
  // own. The ** stays because bodies are raw here.
  EXPECT_EQ(d.sections[1].body, "line **x**\n\n");
}

TEST(CleanBody, Cases) {
  std::string code20 = "```go\n";
  for (int i = 1; i <= 20; ++i) code20 += "line" + std::to_string(i) + "   \n";
  code20 += "```\n";
  // Exactly at the limit of 8 lines, where no note may appear.
  std::string code8 = "```\n";
  for (int i = 1; i <= 8; ++i) code8 += "c" + std::to_string(i) + "\n";
  code8 += "```\n";
  struct Case {
    std::string name, in, out;
  };
  std::vector<Case> cases = {
      {"long code block elided", code20,
       "  line1\n  line2\n  line3\n  line4\n  line5\n  line6\n  line7\n  line8\n…（代码省略 12 行）"},
      {"eight code lines, no elision", code8, "  c1\n  c2\n  c3\n  c4\n  c5\n  c6\n  c7\n  c8"},
      {"unclosed block loses the rest silently", "```\n" + Repeat("x\n", 10),
       "  x\n  x\n  x\n  x\n  x\n  x\n  x\n  x"},
      {"table rows, rule dropped", "| a | b |\n|---|:---:|\n| c |  d |", "a | b\nc | d"},
      {"image line dropped, quote marker removed", "![alt](x.png)\n> > quoted [t](u)\n", "quoted t"},
      {"blank lines dropped, inline image removed", "a ![i](p) b\n\n   \nc", "a  b\nc"},
      {"any fence closes a block", "```\ncode\n~~~\nafter", "  code\nafter"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CleanBody(c.in), c.out);
  }
}

TEST(TableSections, FullListOrChapters) {
  // Titles carry the position (t1, t2, ...); bodies stay empty because a table row holds none.
  auto make = [](std::vector<int> levels) {
    std::vector<Section> s;
    for (size_t i = 0; i < levels.size(); ++i) s.push_back({levels[i], "t" + std::to_string(i + 1), ""});
    return s;
  };
  std::vector<int> l30, l20, l50, deep;
  // 30 sections, 10 of them at the top level: the full list is too long, so only the 10 chapters
  // come back. The 20 sections of l20 still fit with their sub-sections.
  for (int i = 0; i < 10; ++i) l30.insert(l30.end(), {2, 3, 3});
  for (int i = 0; i < 10; ++i) l20.insert(l20.end(), {2, 3});
  l50.assign(50, 2);
  deep = {2, 3, 4, 3};
  EXPECT_EQ(detail::TableSections(make(l30), 2).size(), 10u);
  EXPECT_EQ(detail::TableSections(make(l20), 2).size(), 20u);
  auto refs50 = detail::TableSections(make(l50), 2);
  // 50 chapters are cut to the first 40, so the last row has number 40. The check is fatal because
  // back() needs a row.
  ASSERT_EQ(refs50.size(), 40u);
  EXPECT_EQ(refs50.back().n, 40);
  auto refsDeep = detail::TableSections(make(deep), 2);
  ASSERT_EQ(refsDeep.size(), 3u);
  EXPECT_EQ(refsDeep[2].n, 4);  // the level-4 section is skipped, numbers stay positions
  // A top level of 0 is what a document without headings has, and it gives no rows.
  EXPECT_TRUE(detail::TableSections(make(deep), 0).empty());
}

TEST(BuildDigest, NoHeadingsAndNumbering) {
  Digest d = BuildDigest("T", ParseDoc("just a lead\n"), 0);
  EXPECT_EQ(d.text, "标题：T\n\n[导语]\njust a lead");
  EXPECT_TRUE(d.refs.empty());

  std::string md;
  // 50 chapters exceed the 40 numbered rows. The rest still reach the model, marked with "·"
  // instead of a number it could answer with.
  for (int i = 1; i <= 50; ++i) md += "## S" + std::to_string(i) + "\nbody\n";
  Digest big = BuildDigest("T", ParseDoc(md), 0);
  EXPECT_NE(big.text.find("[40] S40\nbody"), std::string::npos);
  EXPECT_NE(big.text.find("· S41\nbody"), std::string::npos);
  EXPECT_EQ(big.text.find("[41]"), std::string::npos);
}

TEST(BuildDigest, BudgetEdges) {
  // One part "[导语]" (4 chars) + body: total = 4 + body + 2.
  std::string body = Repeat("字", 294);
  Doc doc = ParseDoc(body);
  // 4 + 294 + 2 gives exactly 300, the last size that is not shortened.
  Digest exact = BuildDigest("T", doc, 300);
  EXPECT_EQ(exact.text, "标题：T\n\n[导语]\n" + body);  // total equal to the budget: whole

  // Over budget: the 260 floor keeps a short body whole, a long one is shrunk.
  std::string longBody = Repeat("a", 5000);
  Doc two = ParseDoc("short one\n## Big\n" + longBody + "\n");
  Digest d = BuildDigest("T", two, 1000);
  EXPECT_NE(d.text.find("[导语]\nshort one\n\n[1] Big\n"), std::string::npos);
  // Two ellipsis lines in a row: the body of "a" has no sentence with a number, so nothing stands
  // between the head and the tail.
  EXPECT_NE(d.text.find("…\n…\n"), std::string::npos);
  // The budget is a target, not a hard limit, hence the slack of 200.
  EXPECT_LT(Chars(d.text), 1200u);
}

TEST(BuildDigest, ManySectionsStayNearTheBudget) {
  // 30 chapters of 20 sub-sections each: only the chapters are numbered (the full list would
  // have 630 rows), and the floor of 260 characters may not carry 600 unnumbered parts along.
  std::string md;
  for (int c = 1; c <= 30; ++c) {
    md += "## C" + std::to_string(c) + "\n" + Repeat("章", 400) + "\n";
    for (int s = 1; s <= 20; ++s) md += "### S" + std::to_string(s) + "\n" + Repeat("节", 300) + "\n";
  }
  Digest d = BuildDigest("T", ParseDoc(md), 3000);
  ASSERT_EQ(d.refs.size(), 30u);
  for (const SectionRef& r : d.refs)
    EXPECT_NE(d.text.find("[" + std::to_string(r.n) + "] " + r.title + "\n"), std::string::npos) << r.title;
  // Allows 12 000 characters: the budget plus 300 for each chapter, enough for its floor of 260
  // and a heading. Carrying the 600 sub-sections at the floor as well would add 156 000.
  EXPECT_LT(Chars(d.text), 3000u + 30u * 300u);
  EXPECT_NE(d.text.find("· S1\n"), std::string::npos);  // unnumbered parts while they fit
}

TEST(Shrink, HeadDataSentencesTail) {
  // 10 000 characters, quota 1 000: 500 head, data sentences up to 350, 150 tail.
  std::string filler = Repeat("x", 4000);
  std::string facts;
  for (int i = 0; i < 20; ++i) facts += "第" + std::to_string(i + 10) + "项数据增长了百分之二十。";
  std::string body = filler + facts;
  // Pads 4 300 characters with 5 700 "y", so the last 150 are "y" only, just as the first 500 are
  // "x" only.
  body += Repeat("y", 10000 - static_cast<int>(Chars(body)));
  ASSERT_EQ(Chars(body), 10000u);
  std::string out = detail::Shrink(body, 1000);
  std::string expectHead = Repeat("x", 500) + "…\n";
  // Fatal, because the substr below relies on this head being there.
  ASSERT_TRUE(out.starts_with(expectHead));
  EXPECT_TRUE(out.ends_with("…\n" + Repeat("y", 150)));
  // The 4 is the byte length of "…\n": three for the ellipsis in UTF-8 and one for the line break.
  std::string middle =
      out.substr(expectHead.size(), out.size() - expectHead.size() - Repeat("y", 150).size() - 4);
  // Even all 20 sentences, 300 characters, would fit into 350, so the expected 12 pins a cap on
  // their number rather than on characters.
  size_t sentences = 0, chars = 0;
  for (const auto& s : textutil::SplitSentences(middle)) ++sentences, chars += Chars(s);
  EXPECT_EQ(sentences, 12u);  // each data sentence has 15 characters: 12 of them (180) fit into 350
  EXPECT_LE(chars, 350u);
}

TEST(SentenceRoutines, NumericAndFirst) {
  std::string text =
      "1234. 收入增长了 25%，达到 3 亿。收入增长了 25%，达到 3 亿。2024 2025 2026 2027 "
      "年份。没有数字的句子。第二季度 7 个项目上线。";
  // Five are allowed but two qualify: the repeated sentence counts once, the row of years is
  // mostly digits, and one sentence has no digit at all.
  auto got = detail::NumericSentences(text, 5);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], "收入增长了 25%，达到 3 亿。");
  EXPECT_EQ(got[1], "第二季度 7 个项目上线。");
  EXPECT_EQ(detail::NumericSentences(text, 1).size(), 1u);

  // "Hi." is too short to serve as an opening and is passed over, yet "短。" below is returned
  // because nothing follows it.
  EXPECT_EQ(detail::FirstSentence("Hi. This is the real opening sentence. More.", 100),
            "This is the real opening sentence.");
  EXPECT_EQ(detail::FirstSentence("   ", 10), "");
  EXPECT_EQ(detail::FirstSentence("短。", 10), "短。");
  // The limit of 10 counts the characters before the ellipsis, which comes on top.
  EXPECT_EQ(detail::FirstSentence("A very long first sentence here.", 10), "A very lon…");
  // The full-width digit counts like an ASCII one, so two of three characters are digits. Empty
  // text gives 0 instead of a division by zero.
  EXPECT_DOUBLE_EQ(detail::DigitRatio("a1２"), 2.0 / 3.0);
  EXPECT_DOUBLE_EQ(detail::DigitRatio(""), 0);
}

}  // namespace
}  // namespace orvane::summarize
