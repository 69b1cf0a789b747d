// Parsing with gumbo, copied into our own tree so no gumbo type leaks past this file.
#include <gumbo.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "html/nesting.h"
#include "html/node.h"

namespace orvane::html {
namespace detail {

class TreeBuilder {
 public:
  explicit TreeBuilder(Document& doc) : doc_(doc) {}

  void SetDoctype(std::string name) { doc_.doctype_ = std::move(name); }

  // Copies the children of `from` under `to`, iteratively: deep markup must not recurse.
  void CopyChildren(const GumboNode* from, Node* to) {
    struct Frame {
      const GumboVector* children;
      unsigned next;
      Node* into;
    };
    std::vector<Frame> stack;
    stack.push_back({ChildrenOf(from), 0, to});
    while (!stack.empty()) {
      Frame& top = stack.back();
      if (top.children == nullptr || top.next >= top.children->length) {
        stack.pop_back();
        continue;
      }
      const auto* child = static_cast<const GumboNode*>(top.children->data[top.next++]);
      Node* into = top.into;
      if (stack.size() > static_cast<size_t>(kMaxDepth) && IsElementLike(child)) {
        // Too deep: leave the element out and put its content in its place.
        stack.push_back({ChildrenOf(child), 0, into});
        continue;
      }
      Node* copy = CopyNode(child);
      if (copy == nullptr) continue;
      copy->Link(into, nullptr);
      if (const GumboVector* grand = ChildrenOf(child); grand != nullptr && grand->length > 0) {
        stack.push_back({grand, 0, copy});
      }
    }
  }

 private:
  static const GumboVector* ChildrenOf(const GumboNode* n) {
    switch (n->type) {
      case GUMBO_NODE_DOCUMENT:
        return &n->v.document.children;
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE:
        return &n->v.element.children;
      default:
        return nullptr;
    }
  }

  static bool IsElementLike(const GumboNode* n) {
    return n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE;
  }

  static std::string TagName(const GumboElement& e) {
    if (e.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(e.tag);
    GumboStringPiece piece = e.original_tag;
    gumbo_tag_from_original_text(&piece);
    std::string name(piece.data != nullptr ? piece.data : "", piece.length);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return name;
  }

  Node* CopyNode(const GumboNode* n) {
    switch (n->type) {
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE: {
        const GumboElement& e = n->v.element;
        Node* out = doc_.CreateElement(TagName(e));
        out->attrs_.reserve(e.attributes.length);
        for (unsigned i = 0; i < e.attributes.length; ++i) {
          const auto* a = static_cast<const GumboAttribute*>(e.attributes.data[i]);
          out->attrs_.push_back(Attribute{a->name, a->value});
        }
        return out;
      }
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_CDATA:
      case GUMBO_NODE_WHITESPACE:
        return doc_.CreateText(n->v.text.text);
      case GUMBO_NODE_COMMENT:
        return doc_.CreateComment(n->v.text.text);
      case GUMBO_NODE_DOCUMENT:
        return nullptr;
    }
    return nullptr;
  }

  Document& doc_;
};

}  // namespace detail

namespace {

// Gumbo's own tree release recurses once per level of nesting and overflows the stack on
// deeply nested pages, so its memory comes from this arena instead and goes away in one piece.
// Freeing the most recent block gives its space back, which covers the parser's pattern of
// growing a buffer by copying it and freeing the old one.
class Arena {
 public:
  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena() {
    for (Chunk& c : chunks_) std::free(c.base);
  }

  void* Allocate(size_t size) {
    size_t need = Align(size) + kHeader;
    if (chunks_.empty() || chunks_.back().used + need > chunks_.back().size) {
      size_t chunkSize = std::max(need, kChunk);
      auto* base = static_cast<char*>(std::malloc(chunkSize));
      if (base == nullptr) return nullptr;
      chunks_.push_back(Chunk{base, chunkSize, 0});
    }
    Chunk& c = chunks_.back();
    char* block = c.base + c.used;
    *reinterpret_cast<size_t*>(block) = need;
    c.used += need;
    return block + kHeader;
  }

  void Free(void* ptr) {
    if (ptr == nullptr || chunks_.empty()) return;
    Chunk& c = chunks_.back();
    char* block = static_cast<char*>(ptr) - kHeader;
    size_t size = *reinterpret_cast<size_t*>(block);
    if (block + size == c.base + c.used) c.used -= size;
  }

  static void* AllocateHook(void* arena, size_t size) { return static_cast<Arena*>(arena)->Allocate(size); }
  static void FreeHook(void* arena, void* ptr) { static_cast<Arena*>(arena)->Free(ptr); }

 private:
  struct Chunk {
    char* base;
    size_t size;
    size_t used;
  };
  static constexpr size_t kHeader = 16;  // keeps every block 16-byte aligned
  static constexpr size_t kChunk = 256 * 1024;
  static size_t Align(size_t n) { return (n + 15) & ~size_t{15}; }

  std::vector<Chunk> chunks_;
};

// One gumbo parse whose memory lives in an arena; the output is never handed back to gumbo.
struct GumboRun {
  Arena arena;
  GumboOptions options = kGumboDefaultOptions;
  GumboOutput* output = nullptr;

  GumboRun() {
    options.allocator = &Arena::AllocateHook;
    options.deallocator = &Arena::FreeHook;
    options.userdata = &arena;
    // Parse errors are of no use to us; recording them only costs memory on broken pages.
    options.max_errors = 0;
    options.stop_on_first_error = false;
  }

  void Run(std::string_view html) {
    if (detail::LimitNesting(html, kMaxDepth, limited_)) html = limited_;
    output = gumbo_parse_with_options(&options, html.data(), html.size());
  }

 private:
  std::string limited_;  // the input without its too deeply nested tags, when it had any
};

}  // namespace

Result<std::unique_ptr<Document>> Parse(std::string_view html) {
  GumboRun run;
  run.Run(html);
  if (run.output == nullptr || run.output->document == nullptr) return Fail("parse html: no document");
  auto doc = std::make_unique<Document>();
  detail::TreeBuilder builder(*doc);
  const GumboDocument& d = run.output->document->v.document;
  if (d.has_doctype) builder.SetDoctype(d.name);
  builder.CopyChildren(run.output->document, doc->Root());
  return doc;
}

Result<std::unique_ptr<Document>> ParseFragment(std::string_view html, std::string_view context) {
  GumboRun run;
  std::string ctx(context);
  run.options.fragment_context = gumbo_tag_enum(ctx.c_str());
  if (run.options.fragment_context == GUMBO_TAG_UNKNOWN) run.options.fragment_context = GUMBO_TAG_BODY;
  run.options.fragment_namespace = GUMBO_NAMESPACE_HTML;
  run.Run(html);
  if (run.output == nullptr || run.output->root == nullptr) return Fail("parse html fragment: no document");
  auto doc = std::make_unique<Document>();
  detail::TreeBuilder builder(*doc);
  // A fragment parses into a synthetic root element that holds the fragment's nodes.
  builder.CopyChildren(run.output->root, doc->Root());
  return doc;
}

std::string DecodeEntities(std::string_view text) {
  if (text.find('&') == std::string_view::npos) return std::string(text);
  // Text of a textarea is read with its references decoded and its tags left as text. The
  // parser's line-end normalisation would change carriage returns, so those are kept aside.
  std::string out;
  size_t from = 0;
  while (true) {
    size_t cr = text.find('\r', from);
    std::string_view piece = text.substr(from, cr == std::string_view::npos ? std::string_view::npos : cr - from);
    if (piece.find('&') == std::string_view::npos) {
      out.append(piece);
    } else {
      GumboRun run;
      run.options.fragment_context = GUMBO_TAG_TEXTAREA;
      run.options.fragment_namespace = GUMBO_NAMESPACE_HTML;
      run.output = gumbo_parse_with_options(&run.options, piece.data(), piece.size());
      if (run.output == nullptr || run.output->root == nullptr) {
        out.append(piece);
      } else {
        Document doc;
        detail::TreeBuilder(doc).CopyChildren(run.output->root, doc.Root());
        out += doc.Root()->Text();
      }
    }
    if (cr == std::string_view::npos) break;
    out += '\r';
    from = cr + 1;
  }
  return out;
}

}  // namespace orvane::html
