/*
 * Parses short Markdown texts and compares the resulting tree with expected JSON, so most cases
 * exercise the walker and the JSON writer at once. BlocksOf and InlinesOf do the conversion; json
 * sorts its keys, so these comparisons don't depend on key order, and the last test uses
 * ordered_json to check that too. The later tests turn to limits: very deep nesting, tables that
 * would swell, broken bytes and parallel calls.
 */
#include "mdblocks/mdblocks.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "mdblocks/json.h"

namespace orvane::mdblocks {
namespace {

using nlohmann::json;

// Parentheses matter: with braces the library may wrap the list in one more array. The result
// holds its own copies, so the temporary Document may go.
json BlocksOf(std::string_view markdown) { return json(Parse(markdown).blocks); }

// The runs of a text that makes exactly one paragraph.
json InlinesOf(std::string_view markdown) {
  const json blocks = BlocksOf(markdown);
  // Any other shape comes back as the whole block list, so a failed comparison shows what the text
  // turned into.
  if (blocks.size() != 1 || blocks[0]["type"] != "paragraph") return blocks;
  return blocks[0]["inlines"];
}

// Counts JSON levels, not blocks: a scalar is 1 and each array or object around it adds one, so
// [{"type":"rule"}] has depth 3.
int Depth(const json& j) {
  int deepest = 0;
  if (j.is_structured()) {
    for (const json& child : j) deepest = std::max(deepest, Depth(child));
  }
  return deepest + 1;
}

TEST(Parse, EmptyTextGivesNothing) {
  // The comment does make an HTML block, but no text is left of it, and AddParagraphText adds
  // nothing for empty text.
  for (std::string_view text : {"", "\n\n", "   ", "<!-- only a comment -->"}) {
    Document doc = Parse(text);
    EXPECT_TRUE(doc.blocks.empty()) << text;
    EXPECT_TRUE(doc.toc.empty()) << text;
  }
}

TEST(Parse, HeadingsAreNumberedInDocumentOrderAtAnyDepth) {
  // One counter runs through the whole walk, so the headings inside the quote and the list item
  // continue with h3 and h4. The last heading has no text: its block loses the "inlines" key,
  // while its contents line keeps an empty title.
  Document doc = Parse("# A *b* `c`\n\nSetext\n---\n\n> ### C\n\n- #\n");
  EXPECT_EQ(json(doc.blocks), json::parse(R"([
    {"type":"heading","id":"h1","level":1,"inlines":[
      {"type":"text","text":"A "},{"type":"em","children":[{"type":"text","text":"b"}]},
      {"type":"text","text":" "},{"type":"code","text":"c"}]},
    {"type":"heading","id":"h2","level":2,"inlines":[{"type":"text","text":"Setext"}]},
    {"type":"quote","children":[
      {"type":"heading","id":"h3","level":3,"inlines":[{"type":"text","text":"C"}]}]},
    {"type":"list","items":[[{"type":"heading","id":"h4","level":1}]]}
  ])"));
  EXPECT_EQ(json(doc.toc), json::parse(R"([
    {"id":"h1","level":1,"title":"A b c"},
    {"id":"h2","level":2,"title":"Setext"},
    {"id":"h3","level":3,"title":"C"},
    {"id":"h4","level":1,"title":""}
  ])"));
  // Each call counts on its own.
  EXPECT_EQ(Parse("## again").toc.at(0).id, "h1");
}

TEST(Parse, Inlines) {
  struct Case {
    std::string markdown;
    std::string inlines;
  };
  // Text pieces that end up side by side must merge into one run: escapes and character
  // references, a soft break read as a space, and the text around dropped inline tags. In an angle
  // autolink "&amp;" stays as typed, because the walker takes the text from the source line and
  // not from the decoded node. "mailto:" goes away only for autolinks; a bracketed link with the
  // same label and target keeps it.
  const std::vector<Case> cases = {
      {"**bold** and *em*",
       R"([{"type":"strong","children":[{"type":"text","text":"bold"}]},{"type":"text","text":" and "},
           {"type":"em","children":[{"type":"text","text":"em"}]}])"},
      {"one\ntwo", R"([{"type":"text","text":"one two"}])"},
      {"one  \ntwo\\\nthree",
       R"([{"type":"text","text":"one"},{"type":"br"},{"type":"text","text":"two"},{"type":"br"},
           {"type":"text","text":"three"}])"},
      {"\\* &amp; &#x4E2D; `\\*`", R"([{"type":"text","text":"* & 中 "},{"type":"code","text":"\\*"}])"},
      {"~~gone~~", R"([{"type":"strike","children":[{"type":"text","text":"gone"}]}])"},
      {"a <b>bold</b> c", R"([{"type":"text","text":"a bold c"}])"},
      {"[the *text*](http://x.org/a\\_b \"title\")",
       R"([{"type":"link","href":"http://x.org/a_b","children":[
           {"type":"text","text":"the "},{"type":"em","children":[{"type":"text","text":"text"}]}]}])"},
      {"[](http://x.org)", R"([{"type":"link","href":"http://x.org"}])"},
      {"see www.example.com/a",
       R"([{"type":"text","text":"see "},
           {"type":"link","href":"http://www.example.com/a","children":[{"type":"text","text":"www.example.com/a"}]}])"},
      {"<https://a.org/?x=1&amp;y=2>",
       R"([{"type":"link","href":"https://a.org/?x=1&amp;y=2","children":[{"type":"text","text":"https://a.org/?x=1&amp;y=2"}]}])"},
      // E-mail autolinks, angle-bracketed or bare, link to the bare address.
      {"<me@example.org>",
       R"([{"type":"link","href":"me@example.org","children":[{"type":"text","text":"me@example.org"}]}])"},
      {"write to me@example.org",
       R"([{"type":"text","text":"write to "},
           {"type":"link","href":"me@example.org","children":[{"type":"text","text":"me@example.org"}]}])"},
      // A written link keeps its target as written.
      {"[me@example.org](mailto:me@example.org)",
       R"([{"type":"link","href":"mailto:me@example.org","children":[{"type":"text","text":"me@example.org"}]}])"},
      {"[me@example.org]\n\n[me@example.org]: mailto:me@example.org",
       R"([{"type":"link","href":"mailto:me@example.org","children":[{"type":"text","text":"me@example.org"}]}])"},
      {"[![pic](p.png)](http://x.org)",
       R"([{"type":"link","href":"http://x.org","children":[{"type":"image","src":"p.png","alt":"pic"}]}])"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(InlinesOf(c.markdown), json::parse(c.inlines)) << c.markdown;
  }
}

TEST(Parse, AutolinksInsideContainersStayBare) {
  EXPECT_EQ(BlocksOf("> first line\n> then <me@example.org>\n\n- x\n  <http://a.org/&amp;>\n"),
            json::parse(R"([
    {"type":"quote","children":[{"type":"paragraph","inlines":[
      {"type":"text","text":"first line then "},
      {"type":"link","href":"me@example.org","children":[{"type":"text","text":"me@example.org"}]}]}]},
    {"type":"list","items":[[{"type":"paragraph","inlines":[
      {"type":"text","text":"x "},
      {"type":"link","href":"http://a.org/&amp;","children":[{"type":"text","text":"http://a.org/&amp;"}]}]}]]}
  ])"));
}

TEST(Parse, ImagesStandAsBlocks) {
  struct Case {
    std::string markdown;
    std::string blocks;
  };
  // Hard breaks next to an image are trimmed from the paragraphs around it. A soft break is a text
  // run holding one space, not a "br", so between two images it survives as a paragraph of its
  // own.
  const std::vector<Case> cases = {
      {"![a *b* `c`](img/a.png \"title\")", R"([{"type":"image","src":"img/a.png","alt":"a b c"}])"},
      {"before\\\n![i](i.png)\\\nafter",
       R"([{"type":"paragraph","inlines":[{"type":"text","text":"before"}]},
           {"type":"image","src":"i.png","alt":"i"},
           {"type":"paragraph","inlines":[{"type":"text","text":"after"}]}])"},
      {"![a](1.png)\n![b](2.png)",
       R"([{"type":"image","src":"1.png","alt":"a"},
           {"type":"paragraph","inlines":[{"type":"text","text":" "}]},
           {"type":"image","src":"2.png","alt":"b"}])"},
      {"![](x.png)", R"([{"type":"image","src":"x.png"}])"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BlocksOf(c.markdown), json::parse(c.blocks)) << c.markdown;
  }
}

TEST(Parse, CodeBlocks) {
  // The language is the first word after the fence, and trailing line feeds are cut. The last
  // block holds nothing but a line feed: find_last_not_of gives npos, adding 1 wraps to 0, and the
  // whole text is removed, which leaves only the "type" key.
  EXPECT_EQ(BlocksOf("```toml linenums\nkey = \"\\*\"\n\n```\n\n    indented\n      more\n\n```\n\n```\n"),
            json::parse(R"([
    {"type":"code","lang":"toml","text":"key = \"\\*\""},
    {"type":"code","text":"indented\n  more"},
    {"type":"code"}
  ])"));
}

TEST(Parse, QuotesAndLists) {
  // An item without content stays as [], which keeps the places of its neighbours. The list
  // starting at 0 loses its "start" key as a zero value, so a missing "start" on an ordered list
  // means 0.
  EXPECT_EQ(BlocksOf("3. a\n4. b\n\n- x\n-\n- > q\n  > - deep\n\n0) zero\n"), json::parse(R"([
    {"type":"list","ordered":true,"start":3,"items":[
      [{"type":"paragraph","inlines":[{"type":"text","text":"a"}]}],
      [{"type":"paragraph","inlines":[{"type":"text","text":"b"}]}]]},
    {"type":"list","items":[
      [{"type":"paragraph","inlines":[{"type":"text","text":"x"}]}],
      [],
      [{"type":"quote","children":[
        {"type":"paragraph","inlines":[{"type":"text","text":"q"}]},
        {"type":"list","items":[[{"type":"paragraph","inlines":[{"type":"text","text":"deep"}]}]]}]}]]},
    {"type":"list","ordered":true,"items":[[{"type":"paragraph","inlines":[{"type":"text","text":"zero"}]}]]}
  ])"));
}

TEST(Parse, Tables) {
  // Rows are fitted to the four header columns: "extra" is cut off and the short row gets three
  // empty cells.
  EXPECT_EQ(BlocksOf("| l | r | c | n |\n|:--|--:|:-:|---|\n| *1* | | `3` | 4 | extra |\n| short |\n"
                     "\n---\n"),
            json::parse(R"([
    {"type":"table","align":["left","right","center",""],
     "header":[[{"type":"text","text":"l"}],[{"type":"text","text":"r"}],
               [{"type":"text","text":"c"}],[{"type":"text","text":"n"}]],
     "rows":[[[{"type":"em","children":[{"type":"text","text":"1"}]}],[],[{"type":"code","text":"3"}],
              [{"type":"text","text":"4"}]],
             [[{"type":"text","text":"short"}],[],[],[]]]},
    {"type":"rule"}
  ])"));
}

TEST(Parse, HTMLBlocksGiveTheirText) {
  struct Case {
    std::string markdown;
    std::string text;  // empty: no block
  };
  // Character references stay undecoded in raw HTML, and a lone ">" is dropped with the tags. A
  // div, unlike a script, runs on to a blank line or the end, so the text after its closing tag is
  // kept.
  const std::vector<Case> cases = {
      {"<div>Hello &gt; you</div>", "Hello &gt; you"},
      {"<div>\na > b\n</div>", "a  b"},
      {"<div>\n<p>one</p>\n<p>two</p>\n</div>", "one\ntwo"},
      {"<style>p{}</style>", "p{}"},
      // The line that ends a script, pre or style element or a comment is not part of the text,
      // unless the element began on it.
      {"<script>\nvar x = 1;\n</script> after", "var x = 1;"},
      {"<PRE>\ncode\n</pre> tail", "code"},
      {"<!--\nnote\n--> tail", ""},
      {"<?php\necho 1;\n?> tail", ""},
      {"<![CDATA[\nraw\n]]> tail", ""},
      {"<!DOCTYPE html\nx> tail", ""},
      {"<script>\nnever closed", "never closed"},
      {"> <script>\n> inside\n> </script> tail", "inside"},
      {"<div>\nkept\n</div> tail", "kept\n tail"},
  };
  for (const Case& c : cases) {
    json blocks = BlocksOf(c.markdown);
    if (blocks.size() == 1 && blocks[0]["type"] == "quote") blocks = blocks[0]["children"];
    // The library reads a brace list of string-and-value pairs as an object; the extra braces
    // around the run make "inlines" an array of one.
    const json want =
        c.text.empty()
            ? json::array()
            : json::array({{{"type", "paragraph"}, {"inlines", {{{"type", "text"}, {"text", c.text}}}}}});
    EXPECT_EQ(blocks, want) << c.markdown;
  }
}

TEST(Parse, DeepNestingKeepsTextAndBoundsTheTree) {
  const std::vector<std::string> texts = {
      std::string(100000, '>') + " deep",
      [] {
        std::string s;
        for (int i = 0; i < 1000; ++i) s += std::string(i * 2, ' ') + "- x\n";
        return s + std::string(2000, ' ') + "- deep\n";
      }(),
      std::string(20000, '*') + "deep" + std::string(20000, '*'),
      [] {
        std::string s;
        for (int i = 0; i < 5000; ++i) s += "[![";
        s += "deep";
        for (int i = 0; i < 5000; ++i) s += "](i.png)](l)";
        return s;
      }(),
  };
  for (const std::string& text : texts) {
    const json blocks = BlocksOf(text);
    // Each list adds three levels (object, items, item), so 48 of them inside the outer array,
    // ending in a paragraph with one text run, give 1 + 48 * 3 + 4 = 149. Without the cap the
    // depth would grow with the input.
    EXPECT_LT(Depth(blocks), 500) << text.substr(0, 20);
    EXPECT_NE(blocks.dump().find("deep"), std::string::npos) << text.substr(0, 20);
  }
}

// Short rows under a wide header would be filled up to millions of empty cells; such a text is
// read without tables.
TEST(Parse, TableThatWouldFillMillionsOfCellsIsReadAsText) {
  std::string header = "|", delimiter = "|";
  // 1500 columns by 1500 rows make 2,250,000 cells, while the limit for this text of about 9,000
  // bytes is near 509,000.
  for (int i = 0; i < 1500; ++i) {
    header += "a|";
    delimiter += "-|";
  }
  std::string rows;
  for (int i = 0; i < 1500; ++i) rows += "x\n";
  // With "> " only the first two lines carry the quote marker; the rows still belong to the quote
  // as continuation lines, so the limit must hold there as well.
  for (std::string_view prefix : {"", "> "}) {
    const json blocks =
        BlocksOf(std::string(prefix) + header + "\n" + std::string(prefix) + delimiter + "\n" + rows);
    EXPECT_EQ(blocks.dump().find("\"table\""), std::string::npos);
    EXPECT_NE(blocks.dump().find("x x"), std::string::npos);
  }
  // The same wide header with a single row stays far below the limit, so width alone does not turn
  // tables off.
  EXPECT_EQ(BlocksOf(header + "\n" + delimiter + "\nx\n")[0]["type"], "table");
}

TEST(Parse, BrokenTextGivesValidText) {
  // The zero byte is added as a char because a string literal would end there. It and the stray
  // 0xff each become one U+FFFD.
  const std::string text = std::string("# a\xff") + '\0' + "b\n\n<x\xc3>\xe2\x82\n\n```\n\xed\xa0\x80\n```";
  const json blocks = BlocksOf(text);
  EXPECT_EQ(blocks[0]["inlines"][0]["text"], "a\uFFFD\uFFFDb");
  // dump() throws on invalid UTF-8, so this covers every string in the tree, the code block with
  // its encoded surrogate included.
  EXPECT_NO_THROW(blocks.dump());
}

TEST(Parse, ConcurrentCallsAreIndependent) {
  // A table, strikethrough and a bare link use all three parser extensions, whose attaching
  // touches state shared by the whole process.
  const std::string text = "# one\n\n| a |\n|---|\n| ~~b~~ www.x.org |\n\n## two\n";
  const json want = json(Parse(text).blocks);
  std::vector<json> got(8);
  {
    // The threads join when this scope ends, before the results are read. got has its full size
    // beforehand, so each thread writes to its own fixed slot.
    std::vector<std::jthread> threads;
    for (json& slot : got) {
      threads.emplace_back([&] {
        for (int i = 0; i < 50; ++i) slot = json(Parse(text).blocks);
      });
    }
  }
  for (const json& g : got) EXPECT_EQ(g, want);
}

TEST(JSON, LeavesOutEmptyFieldsButKeepsEmptyMembersAndTOCKeys) {
  Document doc = Parse("#\n\n---\n\n- \n- b\n\n| a | |\n|---|---|\n");
  // The comparison is on the dumped text, so key order counts here. The table has no "rows" key
  // because it has no body rows, while "align" stays: it has two entries, even though both are
  // empty strings.
  const nlohmann::ordered_json j = {{"blocks", doc.blocks}, {"toc", doc.toc}};
  EXPECT_EQ(j.dump(),
            R"({"blocks":[{"type":"heading","id":"h1","level":1},{"type":"rule"},)"
            R"({"type":"list","items":[[],[{"type":"paragraph","inlines":[{"type":"text","text":"b"}]}]]},)"
            R"({"type":"table","header":[[{"type":"text","text":"a"}],[]],"align":["",""]}],)"
            R"("toc":[{"id":"h1","level":1,"title":""}]})");
}

}  // namespace
}  // namespace orvane::mdblocks
