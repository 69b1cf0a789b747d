#include "mdblocks/mdblocks.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>

#include "base/mutex.h"
#include "mdblocks/text.h"

namespace orvane::mdblocks {

namespace {

// Nesting the tree keeps: quotes and lists inside each other, and inline runs inside each other.
// Deeper content is flattened to its text, which keeps every walk of the tree (ours, the JSON
// writer's, the reader's) well inside the stack on any input.
constexpr int kMaxBlockNesting = 48;
constexpr int kMaxInlineNesting = 48;

// Table cells a text may ask for beyond one per byte. Past this the text is read without
// tables, as paragraphs: otherwise a few kilobytes of short rows under a wide header make the
// parser fill in millions of empty cells.
constexpr size_t kMaxPaddedTableCells = 500'000;

struct Extensions {
  cmark_syntax_extension* table;
  cmark_syntax_extension* strikethrough;
  cmark_syntax_extension* autolink;
};

// The parser's extensions are registered once per process and only read afterwards.
const Extensions& RegisteredExtensions() {
  static const Extensions kExtensions = [] {
    cmark_gfm_core_extensions_ensure_registered();
    return Extensions{.table = cmark_find_syntax_extension("table"),
                      .strikethrough = cmark_find_syntax_extension("strikethrough"),
                      .autolink = cmark_find_syntax_extension("autolink")};
  }();
  return kExtensions;
}

struct ParserDeleter {
  void operator()(cmark_parser* p) const { cmark_parser_free(p); }
};
struct NodeDeleter {
  void operator()(cmark_node* n) const { cmark_node_free(n); }
};

cmark_node* ParseTree(std::string_view source) {
  const Extensions& extensions = RegisteredExtensions();
  // Attaching an extension to a parser, and freeing that parser, edit cmark-gfm's process-wide
  // table of special inline characters; two parsers alive at once would race on it. The tree
  // the parser returns is independent of that table, so only the parser's lifetime is serialised.
  static Mutex parserMu;
  MutexLock lock(parserMu);
  std::unique_ptr<cmark_parser, ParserDeleter> parser(cmark_parser_new(CMARK_OPT_DEFAULT));
  const auto attach = [&](cmark_syntax_extension* extension) {
    if (extension != nullptr) cmark_parser_attach_syntax_extension(parser.get(), extension);
  };
  if (text::TableCellBound(source) <= source.size() + kMaxPaddedTableCells) attach(extensions.table);
  attach(extensions.strikethrough);
  attach(extensions.autolink);
  cmark_parser_feed(parser.get(), source.data(), source.size());
  return cmark_parser_finish(parser.get());
}

std::string_view Literal(cmark_node* node) {
  const char* literal = cmark_node_get_literal(node);
  return literal == nullptr ? std::string_view() : std::string_view(literal);
}

std::string_view URL(cmark_node* node) {
  const char* url = cmark_node_get_url(node);
  return url == nullptr ? std::string_view() : std::string_view(url);
}

std::string_view TypeName(cmark_node* node) { return cmark_node_get_type_string(node); }

bool IsBlock(cmark_node* node) {
  return (cmark_node_get_type(node) & CMARK_NODE_TYPE_MASK) == CMARK_NODE_TYPE_BLOCK;
}

bool IsImage(const Inline& in) { return in.type == "image"; }
bool IsBreak(const Inline& in) { return in.type == "br"; }

// Appends in, joining neighbouring text runs into one.
void Append(std::vector<Inline>& out, Inline in) {
  if (in.type == "text" && !out.empty() && out.back().type == "text") {
    out.back().text += in.text;
    return;
  }
  out.push_back(std::move(in));
}

void AppendText(std::vector<Inline>& out, std::string_view text) {
  if (!text.empty()) Append(out, Inline{.type = "text", .text = std::string(text)});
}

void AppendPlain(const std::vector<Inline>& inlines, std::string& out) {
  for (const Inline& in : inlines) {
    if (in.type == "text" || in.type == "code") {
      out += in.text;
    } else if (in.type == "image") {
      out += in.alt;
    } else if (in.type == "br") {
      out += ' ';
    } else {
      AppendPlain(in.children, out);
    }
  }
}

// The text of a heading title or an image description.
std::string Plain(const std::vector<Inline>& inlines) {
  std::string out;
  AppendPlain(inlines, out);
  return std::string(text::TrimSpace(out));
}

// The text of a subtree, without its structure; blocks go on lines of their own.
std::string FlatText(cmark_node* root) {
  std::string out;
  cmark_iter* iter = cmark_iter_new(root);
  for (cmark_event_type ev; (ev = cmark_iter_next(iter)) != CMARK_EVENT_DONE;) {
    if (ev != CMARK_EVENT_ENTER) continue;
    cmark_node* node = cmark_iter_get_node(iter);
    switch (cmark_node_get_type(node)) {
      case CMARK_NODE_TEXT:
      case CMARK_NODE_CODE:
      case CMARK_NODE_CODE_BLOCK:
        out += Literal(node);
        break;
      case CMARK_NODE_SOFTBREAK:
      case CMARK_NODE_LINEBREAK:
        out += ' ';
        break;
      default:
        if (node != root && IsBlock(node) && !out.empty() && out.back() != '\n') {
          out += '\n';
        }
    }
  }
  cmark_iter_free(iter);
  return out;
}

// The source split into lines the way the parser counts them, for looking up where a node
// came from.
std::vector<std::string_view> SplitLines(std::string_view source) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (size_t i = 0; i < source.size(); ++i) {
    if (source[i] != '\n' && source[i] != '\r') continue;
    lines.push_back(source.substr(start, i - start));
    if (source[i] == '\r' && i + 1 < source.size() && source[i + 1] == '\n') ++i;
    start = i + 1;
  }
  lines.push_back(source.substr(start));
  return lines;
}

class Walker {
 public:
  explicit Walker(std::string_view source) : lines_(SplitLines(source)) {}

  std::vector<Block> BlocksOf(cmark_node* parent, int nesting) {
    std::vector<Block> out;
    for (cmark_node* child = cmark_node_first_child(parent); child; child = cmark_node_next(child)) {
      AddBlocks(child, nesting, out);
    }
    return out;
  }

  std::vector<TOCItem> TakeTOC() { return std::move(toc_); }

 private:
  void AddBlocks(cmark_node* node, int nesting, std::vector<Block>& out) {
    switch (cmark_node_get_type(node)) {
      case CMARK_NODE_THEMATIC_BREAK:
        out.push_back(Block{.type = "rule"});
        return;
      case CMARK_NODE_HEADING:
        out.push_back(Heading(node));
        return;
      case CMARK_NODE_PARAGRAPH:
        AddParagraph(InlinesOf(node, 0), out);
        return;
      case CMARK_NODE_CODE_BLOCK:
        out.push_back(Code(node));
        return;
      case CMARK_NODE_HTML_BLOCK:
        AddHTMLBlock(node, out);
        return;
      case CMARK_NODE_BLOCK_QUOTE:
      case CMARK_NODE_LIST:
        if (nesting >= kMaxBlockNesting) {
          AddParagraphText(FlatText(node), out);
        } else if (cmark_node_get_type(node) == CMARK_NODE_LIST) {
          out.push_back(List(node, nesting + 1));
        } else {
          out.push_back(Block{.type = "quote", .children = BlocksOf(node, nesting + 1)});
        }
        return;
      default:
        if (TypeName(node) == "table") out.push_back(Table(node));
    }
  }

  Block Heading(cmark_node* node) {
    Block b{.type = "heading",
            .id = "h" + std::to_string(++headings_),
            .level = cmark_node_get_heading_level(node),
            .inlines = InlinesOf(node, 0)};
    toc_.push_back(TOCItem{.id = b.id, .level = b.level, .title = Plain(b.inlines)});
    return b;
  }

  static Block Code(cmark_node* node) {
    std::string_view code = Literal(node);
    code.remove_suffix(code.size() - (code.find_last_not_of('\n') + 1));
    Block b{.type = "code", .text = std::string(code)};
    int fenceLength = 0, fenceOffset = 0;
    char fenceChar = 0;
    if (cmark_node_get_fenced(node, &fenceLength, &fenceOffset, &fenceChar)) {
      const char* info = cmark_node_get_fence_info(node);
      const std::string_view infoText = info == nullptr ? "" : info;
      b.lang = std::string(infoText.substr(0, infoText.find(' ')));
    }
    return b;
  }

  Block List(cmark_node* node, int nesting) {
    Block b{.type = "list", .ordered = cmark_node_get_list_type(node) == CMARK_ORDERED_LIST};
    if (b.ordered) b.start = cmark_node_get_list_start(node);
    for (cmark_node* item = cmark_node_first_child(node); item; item = cmark_node_next(item)) {
      b.items.push_back(BlocksOf(item, nesting));
    }
    return b;
  }

  Block Table(cmark_node* node) {
    Block b{.type = "table"};
    const uint16_t columns = cmark_gfm_extensions_get_table_columns(node);
    const uint8_t* alignments = cmark_gfm_extensions_get_table_alignments(node);
    for (uint16_t i = 0; i < columns; ++i) {
      switch (alignments == nullptr ? 0 : alignments[i]) {
        case 'l':
          b.align.emplace_back("left");
          break;
        case 'r':
          b.align.emplace_back("right");
          break;
        case 'c':
          b.align.emplace_back("center");
          break;
        default:
          b.align.emplace_back("");
      }
    }
    for (cmark_node* row = cmark_node_first_child(node); row; row = cmark_node_next(row)) {
      std::vector<std::vector<Inline>> cells;
      for (cmark_node* cell = cmark_node_first_child(row); cell; cell = cmark_node_next(cell)) {
        cells.push_back(InlinesOf(cell, 0));
      }
      if (TypeName(row) == "table_header") {
        b.header = std::move(cells);
      } else {
        b.rows.push_back(std::move(cells));
      }
    }
    return b;
  }

  // An image among the runs of a paragraph stands as a block of its own; the runs around it
  // stay paragraphs, without line breaks dangling at their edges.
  static void AddParagraph(std::vector<Inline> inlines, std::vector<Block>& out) {
    auto stretch = inlines.begin();
    for (auto it = inlines.begin(); it != inlines.end(); ++it) {
      if (!IsImage(*it)) continue;
      AddStretch(stretch, it, out);
      out.push_back(Block{.type = "image", .src = std::move(it->src), .alt = std::move(it->alt)});
      stretch = it + 1;
    }
    AddStretch(stretch, inlines.end(), out);
  }

  static void AddStretch(std::vector<Inline>::iterator first, std::vector<Inline>::iterator last,
                         std::vector<Block>& out) {
    while (first != last && IsBreak(*first)) ++first;
    while (first != last && IsBreak(*(last - 1))) --last;
    if (first == last) return;
    out.push_back(
        Block{.type = "paragraph",
              .inlines = std::vector<Inline>(std::make_move_iterator(first), std::make_move_iterator(last))});
  }

  static void AddParagraphText(std::string_view content, std::vector<Block>& out) {
    const std::string_view trimmed = text::TrimSpace(content);
    if (trimmed.empty()) return;
    out.push_back(
        Block{.type = "paragraph", .inlines = {Inline{.type = "text", .text = std::string(trimmed)}}});
  }

  // The reader shows the text of raw HTML, never its markup.
  static void AddHTMLBlock(cmark_node* node, std::vector<Block>& out) {
    AddParagraphText(text::StripTags(text::HTMLBlockContent(Literal(node))), out);
  }

  std::vector<Inline> InlinesOf(cmark_node* parent, int nesting) {
    std::vector<Inline> out;
    for (cmark_node* child = cmark_node_first_child(parent); child; child = cmark_node_next(child)) {
      AddInline(child, nesting, out);
    }
    return out;
  }

  void AddInline(cmark_node* node, int nesting, std::vector<Inline>& out) {
    switch (cmark_node_get_type(node)) {
      case CMARK_NODE_TEXT:
        AppendText(out, Literal(node));
        return;
      case CMARK_NODE_SOFTBREAK:
        AppendText(out, " ");
        return;
      case CMARK_NODE_LINEBREAK:
        out.push_back(Inline{.type = "br"});
        return;
      case CMARK_NODE_CODE:
        out.push_back(Inline{.type = "code", .text = std::string(Literal(node))});
        return;
      case CMARK_NODE_HTML_INLINE:
        return;
      default:
        break;
    }
    if (nesting >= kMaxInlineNesting) {
      AppendText(out, FlatText(node));
      return;
    }
    switch (cmark_node_get_type(node)) {
      case CMARK_NODE_EMPH:
        out.push_back(Inline{.type = "em", .children = InlinesOf(node, nesting + 1)});
        return;
      case CMARK_NODE_STRONG:
        out.push_back(Inline{.type = "strong", .children = InlinesOf(node, nesting + 1)});
        return;
      case CMARK_NODE_LINK:
        out.push_back(Link(node, nesting));
        return;
      case CMARK_NODE_IMAGE:
        out.push_back(Inline{
            .type = "image", .src = std::string(URL(node)), .alt = Plain(InlinesOf(node, nesting + 1))});
        return;
      default:
        break;
    }
    if (TypeName(node) == "strikethrough") {
      out.push_back(Inline{.type = "strike", .children = InlinesOf(node, nesting + 1)});
      return;
    }
    for (cmark_node* child = cmark_node_first_child(node); child; child = cmark_node_next(child)) {
      AddInline(child, nesting, out);
    }
  }

  // Autolinks keep their text as written, and an e-mail address stays a bare address, where
  // the parser resolves references and puts "mailto:" in front.
  Inline Link(cmark_node* node, int nesting) {
    Inline link{.type = "link", .href = std::string(URL(node)), .children = InlinesOf(node, nesting + 1)};
    cmark_node* label = cmark_node_first_child(node);
    if (label == nullptr || cmark_node_next(label) != nullptr ||
        cmark_node_get_type(label) != CMARK_NODE_TEXT) {
      return link;
    }
    const std::string_view shown = Literal(label);
    const bool mail = link.href == "mailto:" + std::string(shown);
    if (!mail && link.href != shown) return link;
    if (std::optional<std::string_view> written = AngleAutolinkText(label, shown)) {
      link.href = std::string(*written);
      link.children = {Inline{.type = "text", .text = link.href}};
    } else if (mail && cmark_node_get_start_line(label) == 0) {
      // A bare address found in running text: the parser gives its link text no position.
      link.href = std::string(shown);
    }
    return link;
  }

  // The text of an autolink written in angle brackets, as it stands in the source, when label
  // (which the parser shows as shown) is the text of one; nothing for a bracketed link.
  std::optional<std::string_view> AngleAutolinkText(cmark_node* label, std::string_view shown) const {
    const int line = cmark_node_get_start_line(label);
    const int first = cmark_node_get_start_column(label);
    const int last = cmark_node_get_end_column(label);
    if (line < 1 || static_cast<size_t>(line) > lines_.size() || first < 2 || last < first ||
        cmark_node_get_end_line(label) != line) {
      return std::nullopt;
    }
    const std::string_view source = lines_[line - 1];
    if (static_cast<size_t>(last) >= source.size()) return std::nullopt;
    if (source[first - 2] != '<' || source[last] != '>') return std::nullopt;
    const std::string_view written = source.substr(first - 1, last - first + 1);
    // Character references are the only way the two may differ.
    if (written != shown && written.find('&') == std::string_view::npos) return std::nullopt;
    return written;
  }

  std::vector<std::string_view> lines_;
  int headings_ = 0;
  std::vector<TOCItem> toc_;
};

}  // namespace

Document Parse(std::string_view markdown) {
  const std::string source = text::CleanSource(markdown);
  std::unique_ptr<cmark_node, NodeDeleter> root(ParseTree(source));
  Walker walker(source);
  Document doc;
  doc.blocks = walker.BlocksOf(root.get(), 0);
  doc.toc = walker.TakeTOC();
  return doc;
}

}  // namespace orvane::mdblocks
