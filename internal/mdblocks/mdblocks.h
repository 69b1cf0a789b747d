// Markdown to the block tree the app's reader draws: blocks, inline runs and a table of
// contents. The reader never parses Markdown itself; it walks this tree.
//
//   mdblocks::Document doc = mdblocks::Parse(articleText);
//   for (const mdblocks::TOCItem& item : doc.toc) ...
//
// Parse accepts any text and never fails. The JSON form is in mdblocks/json.h.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvane::mdblocks {

// One run of text inside a block. Each field carries content only for the types named beside it.
struct Inline {
  std::string type;              // "text", "code", "link", "image", "em", "strong", "strike", "br"
  std::string text;              // text, code
  std::string href;              // link: the target
  std::string src;               // image: the source
  std::string alt;               // image: its description as plain text
  std::vector<Inline> children;  // link, em, strong, strike
};

// One block of the document. Each field carries content only for the types named beside it.
struct Block {
  std::string type;             // "heading", "paragraph", "image", "code", "quote", "list", "table", "rule"
  std::string id;               // heading: "h1", "h2", … by its place among the headings of the text
  int level = 0;                // heading: 1 to 6
  std::vector<Inline> inlines;  // heading, paragraph
  std::string text;             // code: the code without trailing line feeds
  std::string lang;             // fenced code: the first word of the info string
  std::string src;              // image
  std::string alt;              // image
  bool ordered = false;         // list: numbered
  int start = 0;                // numbered list: the number of its first item
  std::vector<std::vector<Block>> items;               // list: the blocks of each item
  std::vector<Block> children;                         // quote: the quoted blocks
  std::vector<std::vector<Inline>> header;             // table: one cell per column
  std::vector<std::vector<std::vector<Inline>>> rows;  // table: body rows of cells
  std::vector<std::string> align;                      // table: "left", "right", "center" or "" per column
};

// One line of the table of contents: a heading's id and level, and its plain text.
struct TOCItem {
  std::string id;
  int level = 0;
  std::string title;
};

struct Document {
  std::vector<Block> blocks;  // the top-level blocks in order
  std::vector<TOCItem> toc;   // every heading, nested ones included, in document order
};

// Parse turns one Markdown text into its block tree. Headings are numbered from "h1" within
// each call. Content nested deeper than the reader can sensibly show (dozens of quotes or
// lists inside each other, emphasis inside emphasis) keeps its text but loses the nesting, and
// a text whose short table rows would be filled up to millions of empty cells is read without
// tables. Safe to call from any number of threads at once.
Document Parse(std::string_view markdown);

}  // namespace orvane::mdblocks
