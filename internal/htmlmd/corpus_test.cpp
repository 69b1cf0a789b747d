// The real pages kept as fixtures, converted and read back by a CommonMark parser: the text a
// reader sees must come out exactly as the converter meant it, with no page character lost and
// none turned into Markdown syntax.
#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "htmlmd/internal.h"
#include "htmlmd/runes.h"

namespace orvane::htmlmd {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBase = "https://example.org/page/";
const fs::path kCorpus = fs::path(ORVANE_SOURCE_DIR) / "testdata" / "pages";

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string WithoutSpace(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    char32_t c = utf8::Next(s, i);
    if (!IsSpace(c)) utf8::Append(out, c);
  }
  return out;
}

// What a reader should see of the blocks: run texts, code and formulas, but no images.
void ReaderText(const std::vector<Block>& blocks, std::string& out) {
  auto runs = [&](const std::vector<StyledRun>& list) {
    for (const StyledRun& r : list) {
      if (!r.br && !(r.raw && r.text.starts_with("!["))) out += r.text;
    }
  };
  for (const Block& b : blocks) {
    switch (b.kind) {
      case KindParagraph:
      case KindHeading:
        runs(b.runs);
        break;
      case KindQuote:
        ReaderText(b.children, out);
        break;
      case KindList:
        for (const auto& item : b.items) ReaderText(item, out);
        break;
      case KindCode:
        out += b.text;
        break;
      case KindMath:
        out += "$$" + b.text + "$$";
        break;
      case KindTable:
        for (const auto& row : b.rows) {
          for (const Cell& c : row) runs(c.runs);
        }
        break;
      case KindImage:
      case KindRule:
        break;
    }
    out += ' ';
  }
}

struct Parsed {
  std::string text;   // text, code and code-block contents
  int strayHTML = 0;  // raw HTML other than the "<br>" of table cells
  int links = 0;
};

// Links the converter wrote: one per run (after merging) with a target and some text other than
// spaces, outside images.
int MeantLinks(const std::vector<Block>& blocks) {
  int n = 0;
  auto runs = [&](const std::vector<StyledRun>& list) {
    for (const StyledRun& r : MergeRuns(list)) {
      n +=
          !r.raw && !r.br && !r.code && !r.href.empty() && r.text.find_first_not_of(' ') != std::string::npos;
    }
  };
  for (const Block& b : blocks) {
    switch (b.kind) {
      case KindParagraph:
      case KindHeading:
        runs(b.runs);
        break;
      case KindQuote:
        n += MeantLinks(b.children);
        break;
      case KindList:
        for (const auto& item : b.items) n += MeantLinks(item);
        break;
      case KindTable:
        for (const auto& row : b.rows) {
          for (const Cell& c : row) runs(c.runs);
        }
        break;
      default:
        break;
    }
  }
  return n;
}

Parsed ReadBack(const std::string& markdown) {
  cmark_gfm_core_extensions_ensure_registered();
  cmark_parser* parser = cmark_parser_new(CMARK_OPT_DEFAULT);
  for (const char* name : {"table", "strikethrough"}) {
    cmark_parser_attach_syntax_extension(parser, cmark_find_syntax_extension(name));
  }
  cmark_parser_feed(parser, markdown.data(), markdown.size());
  cmark_node* doc = cmark_parser_finish(parser);

  Parsed out;
  cmark_iter* it = cmark_iter_new(doc);
  int inImage = 0;
  for (cmark_event_type ev; (ev = cmark_iter_next(it)) != CMARK_EVENT_DONE;) {
    cmark_node* node = cmark_iter_get_node(it);
    cmark_node_type type = cmark_node_get_type(node);
    if (type == CMARK_NODE_IMAGE) {
      inImage += ev == CMARK_EVENT_ENTER ? 1 : -1;
      continue;
    }
    if (inImage > 0 || ev != CMARK_EVENT_ENTER) continue;
    if (type == CMARK_NODE_LINK) ++out.links;
    const char* literal = cmark_node_get_literal(node);
    switch (type) {
      case CMARK_NODE_TEXT:
      case CMARK_NODE_CODE:
      case CMARK_NODE_CODE_BLOCK:
        out.text += literal;
        out.text += ' ';
        break;
      case CMARK_NODE_HTML_INLINE:
      case CMARK_NODE_HTML_BLOCK:
        if (std::string_view(literal) != "<br>") ++out.strayHTML;
        break;
      default:
        break;
    }
  }
  cmark_iter_free(it);
  cmark_node_free(doc);
  cmark_parser_free(parser);
  return out;
}

std::string Around(std::string_view s, size_t at) {
  size_t from = at > 60 ? at - 60 : 0;
  return std::string(s.substr(from, 120));
}

// Converts `body` and compares what the converter meant with what a parser reads back; returns
// the Markdown.
std::string ConvertAndReadBack(const Node& body, const std::string& label) {
  Conv c{std::string(kBase)};
  c.Container(body, Style{});
  c.PostProcess();
  std::string markdown = c.Render();
  EXPECT_EQ(markdown, Convert(body, c.base).markdown) << label;
  if (c.stats.formulas > 0) return markdown;  // TeX is written for a math-aware renderer, not for CommonMark

  std::string meant;
  ReaderText(c.blocks, meant);
  Parsed got = ReadBack(markdown);
  EXPECT_EQ(got.strayHTML, 0) << label;
  std::string a = WithoutSpace(meant), b = WithoutSpace(got.text);
  if (a != b) {
    size_t at = std::mismatch(a.begin(), a.end(), b.begin(), b.end()).first - a.begin();
    ADD_FAILURE() << label << " differs at " << at << "\n  meant: " << Around(a, at)
                  << "\n  read:  " << Around(b, at) << "\n  markdown: " << markdown.substr(0, 400);
  }
  EXPECT_EQ(got.links, MeantLinks(c.blocks)) << label << "\n  markdown: " << markdown.substr(0, 400);
  return markdown;
}

void RoundTrip(const std::string& name, const std::string& file) {
  auto doc = html::Parse(ReadFile(kCorpus / name / file));
  ASSERT_TRUE(doc.has_value()) << name;
  const Node* body = (*doc)->Root()->FindTag("body");
  if (body == nullptr) body = (*doc)->Root();
  ConvertAndReadBack(*body, name + "/" + file);
}

// Markup whose runs only turn into syntax next to each other: every visible character and every
// link must survive the read-back.
TEST(RoundTrip, NeighbouringRunsStayText) {
  struct Case {
    const char* markup;
    const char* markdown;  // expected output where one form matters; empty to check the read-back only
  };
  const Case cases[] = {
      {"<p>Wow!<a href=u>link</a></p>", ""},
      {"<p>Wow!<a href=u><b>link</b></a> and !<a href=v>x</a></p>", ""},
      {"<p>C:\\<b>bold</b> C:\\<a href=u>link</a> C:\\<code>code</code> C:\\<i>x</i></p>", ""},
      {"<p><b>C:\\</b>x and <i>end\\</i></p>", ""},
      {"<p>dir C:\\</p>", "dir C:\\\\\n"},
      {"<p><a href=u>a [b</a> <a href=v>c] d</a> <a href=w>[e]</a> <a href=x>f](g)</a></p>", ""},
      {"<p><a href=u><b>[x</b></a> and [<a href=v>y</a>] and <a href=w>z\\</a></p>", ""},
      {"<p>[1]: https://example.org/a</p>", "\\[1]: https://example.org/a\n"},
      {"<p>   [note]: <i>x</i></p><ul><li>[a]: b</li></ul><blockquote><p>[c]:d</p></blockquote>", ""},
      {"<p><img src=a.png alt=\"C:\\\"> and <img src=b.png alt=\"a [b] \\\"></p><p>after</p>", ""},
      {"<p><img src=a.png alt=\"x \\\"></p>", "![x \\\\](orvane-img:1)\n"},
      {"<ol start=999999999><li>a</li><li>b</li></ol>", ""},
      {"<ol start=123456789012><li>a</li></ol>", ""},
      {"<table><tr><th>h</th></tr><tr><td>C:\\<br>x Wow!<a href=u>l</a></td></tr></table>", ""},
  };
  for (const Case& c : cases) {
    auto doc = html::ParseFragment(c.markup);
    ASSERT_TRUE(doc.has_value()) << c.markup;
    std::string markdown = ConvertAndReadBack(*(*doc)->Root(), c.markup);
    if (*c.markdown != 0) {
      EXPECT_EQ(markdown, c.markdown) << c.markup;
    }
  }
}

TEST(Corpus, MarkdownReadsBackAsTheArticleText) {
  int pages = 0;
  for (const auto& entry : fs::directory_iterator(kCorpus)) {
    if (!entry.is_directory()) continue;
    std::string name = entry.path().filename().string();
    for (const char* file : {"expected.html", "source.html"}) {
      if (fs::exists(entry.path() / file)) RoundTrip(name, file);
    }
    ++pages;
  }
  EXPECT_GT(pages, 0);
}

}  // namespace
}  // namespace orvane::htmlmd
