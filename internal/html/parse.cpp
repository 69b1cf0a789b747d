// Parsing with gumbo, copied into our own tree so no gumbo type leaks past this file.
#include <gumbo.h>

#include <algorithm>
#include <bit>
#include <csetjmp>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "html/nesting.h"
#include "html/node.h"

// Under the address sanitizer a freed block is poisoned until the arena hands it out again, so
// the fuzz targets catch the parser using a buffer after giving it back.
#if defined(__SANITIZE_ADDRESS__)
#define ORVANE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORVANE_ASAN 1
#endif
#endif
#ifdef ORVANE_ASAN
#include <sanitizer/asan_interface.h>
#define ORVANE_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define ORVANE_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define ORVANE_POISON(p, n) ((void)(p), (void)(n))
#define ORVANE_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace orvane::html {
namespace detail {

class TreeBuilder {
 public:
  explicit TreeBuilder(Document& doc) : doc_(doc) {}

  void SetDoctype(std::string name) { doc_.doctype_ = std::move(name); }
  void MarkCut() { doc_.cut_ = true; }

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
//
// The parser grows its buffers by allocating a larger one, copying and freeing the old one, so
// freed blocks are kept in lists by size class (powers of two) and handed out again: a page
// then touches little more memory than its tree needs. The chunks themselves are kept for the
// next parse, up to a few, so a run of pages does not fault fresh pages in each time. They are
// kept for the process, not per thread: every collecting job parses on a thread of its own, and
// a few spare chunks on each of them would add up to tens of megabytes nobody uses.
class Arena {
 public:
  Arena() {
    if (char* base = Spare().Take()) chunks_.push_back(Chunk{base, kChunk, 0});
  }
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena() {
    for (Chunk& c : chunks_) {
      if (c.size == kChunk) ORVANE_UNPOISON(c.base, c.size);  // the next arena hands it out afresh
      if (c.size != kChunk || !Spare().Give(c.base)) std::free(c.base);
    }
  }

  void* Allocate(size_t size) {
    Charge(size);
    unsigned cls = ClassOf(size + kHeader);
    if (cls < kClasses && free_[cls] != nullptr) {
      FreeBlock* b = free_[cls];
      ORVANE_UNPOISON(b, (size_t{1} << cls) - kHeader);
      free_[cls] = b->next;
      return b;
    }
    size_t need = cls < kClasses ? size_t{1} << cls : Align(size) + kHeader;
    if (chunks_.empty() || chunks_.back().used + need > chunks_.back().size) {
      size_t chunkSize = std::max(need, kChunk);
      char* base = chunkSize == kChunk ? Spare().Take() : nullptr;
      if (base == nullptr) base = static_cast<char*>(std::malloc(chunkSize));
      if (base == nullptr) return nullptr;
      chunks_.push_back(Chunk{base, chunkSize, 0});
    }
    Chunk& c = chunks_.back();
    char* block = c.base + c.used;
    *reinterpret_cast<size_t*>(block) = cls;
    c.used += need;
    return block + kHeader;
  }

  void Free(void* ptr) {
    if (ptr == nullptr) return;
    size_t cls = *reinterpret_cast<size_t*>(static_cast<char*>(ptr) - kHeader);
    if (cls >= kClasses) return;  // a large block: its chunk goes with the arena
    auto* b = static_cast<FreeBlock*>(ptr);
    b->next = free_[cls];
    free_[cls] = b;
    ORVANE_POISON(ptr, (size_t{1} << cls) - kHeader);
  }

  // Bounds the parse under way: past `limits`, it is abandoned by a jump to `escape`. Gumbo's
  // frames hold nothing but arena memory, so leaving them this way loses nothing; its tree, as
  // far as it got, stays readable from FirstNode().
  void Bound(const ParseLimits& limits, std::jmp_buf* escape) {
    limits_ = limits;
    escape_ = escape;
  }
  bool Exhausted() const { return exhausted_; }
  bool Stopped() const { return stopped_; }
  // The first node the parser made: its document.
  const GumboNode* FirstNode() const { return firstNode_; }

  static void* AllocateHook(void* arena, size_t size) {
    auto* self = static_cast<Arena*>(arena);
    void* block = self->Allocate(size);
    if (self->firstNode_ == nullptr && size == sizeof(GumboNode))
      self->firstNode_ = static_cast<GumboNode*>(block);
    return block;
  }
  static void FreeHook(void* arena, void* ptr) { static_cast<Arena*>(arena)->Free(ptr); }

 private:
  struct Chunk {
    char* base;
    size_t size;
    size_t used;
  };
  struct FreeBlock {
    FreeBlock* next;
  };
  static constexpr size_t kHeader = 16;  // keeps every block 16-byte aligned
  static constexpr size_t kChunk = 256 * 1024;
  static constexpr unsigned kMinClass = 5;  // 32 bytes: the header and a free-list link
  static constexpr unsigned kClasses = 18;  // blocks up to half a chunk are pooled by class
  static constexpr size_t kSpareChunks = 16;

  static size_t Align(size_t n) { return (n + 15) & ~size_t{15}; }
  // The smallest class whose blocks hold n bytes; kClasses or more for large blocks.
  static unsigned ClassOf(size_t n) {
    if (n <= (size_t{1} << kMinClass)) return kMinClass;
    return static_cast<unsigned>(std::bit_width(n - 1));
  }
  // Spare chunks of kChunk bytes, at most kSpareChunks.
  class Pool {
   public:
    // A spare chunk, or null.
    char* Take() {
      MutexLock lock(mu_);
      if (chunks_.empty()) return nullptr;
      char* c = chunks_.back();
      chunks_.pop_back();
      return c;
    }
    // Keeps the chunk unless enough are kept; false: the caller frees it.
    bool Give(char* c) {
      MutexLock lock(mu_);
      if (chunks_.size() >= kSpareChunks) return false;
      chunks_.push_back(c);
      return true;
    }

   private:
    Mutex mu_;
    std::vector<char*> chunks_ GUARDED_BY(mu_);
  };
  // Never destroyed: a thread may still parse while the process exits.
  static Pool& Spare() {
    static auto* pool = new Pool;
    return *pool;
  }

  // Every block the parser asks for passes here: the one place that tells whether the parse may
  // go on. Blocks of a node's size are nodes, but for the odd vector of sixteen pointers; the
  // bytes count everything (attributes, text, and the buffers the parser grows and copies,
  // which is where its work shows). The caller's context is looked at every so many blocks:
  // the parser asks for them all through its work, so an abandoned parse ends within moments.
  void Charge(size_t size) {
    bytes_ += size;
    if (size == sizeof(GumboNode)) ++nodes_;
    if (escape_ == nullptr) return;
    if (nodes_ > limits_.nodes || bytes_ > limits_.bytes) {
      exhausted_ = true;
    } else if (++sinceStopCheck_ >= kStopCheckEvery) {
      sinceStopCheck_ = 0;
      if (!limits_.stop.Done()) return;
      stopped_ = true;
    } else {
      return;
    }
    std::jmp_buf* escape = std::exchange(escape_, nullptr);
    std::longjmp(*escape, 1);
  }

  static constexpr unsigned kStopCheckEvery = 1024;

  std::vector<Chunk> chunks_;
  FreeBlock* free_[kClasses] = {};
  size_t nodes_ = 0;
  size_t bytes_ = 0;
  ParseLimits limits_;
  std::jmp_buf* escape_ = nullptr;
  bool exhausted_ = false;
  unsigned sinceStopCheck_ = 0;
  bool stopped_ = false;
  const GumboNode* firstNode_ = nullptr;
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

  // A whole document (not a fragment, whose context may be raw text) leaves out the text of
  // scripts and style sheets.
  void Run(std::string_view html, const ParseLimits& limits, bool document = false) {
    if (document && detail::DropScriptText(html, withoutScripts_)) html = withoutScripts_;
    if (detail::LimitNesting(html, kMaxDepth, limited_)) html = limited_;
    output = Guarded(this, limits, html.data(), html.size());
  }

  // The document as far as the parser got: the whole of it, or, when a bound stopped the
  // parse, the part before that point. Null when there is none.
  const GumboNode* Document() const {
    if (output != nullptr) return output->document;
    const GumboNode* first = arena.FirstNode();
    if (!arena.Exhausted() || first == nullptr || first->type != GUMBO_NODE_DOCUMENT) return nullptr;
    return first;
  }
  bool Cut() const { return output == nullptr && arena.Exhausted(); }
  bool Stopped() const { return output == nullptr && arena.Stopped(); }

 private:
  // Kept apart from Run so that nothing with a destructor lives in the frame the jump returns to.
  static GumboOutput* Guarded(GumboRun* run, const ParseLimits& limits, const char* data, size_t size) {
    std::jmp_buf escape;
    if (setjmp(escape) != 0) return nullptr;
    run->arena.Bound(limits, &escape);
    GumboOutput* out = gumbo_parse_with_options(&run->options, data, size);
    run->arena.Bound({}, nullptr);
    return out;
  }

  std::string withoutScripts_;  // the input without script and style text, when it had any
  std::string limited_;         // the input without its too deeply nested tags, when it had any
};

}  // namespace

Result<std::unique_ptr<Document>> Parse(std::string_view html, const ParseLimits& limits) {
  GumboRun run;
  run.Run(html, limits, true);
  if (run.Stopped()) return WrapFail(limits.stop.Err().error(), "parse html");
  const GumboNode* root = run.Document();
  if (root == nullptr) return Fail("parse html: no document");
  auto doc = std::make_unique<Document>();
  detail::TreeBuilder builder(*doc);
  if (run.Cut()) builder.MarkCut();
  const GumboDocument& d = root->v.document;
  if (d.has_doctype) builder.SetDoctype(d.name);
  builder.CopyChildren(root, doc->Root());
  return doc;
}

Result<std::unique_ptr<Document>> ParseFragment(std::string_view html, std::string_view context,
                                                const ParseLimits& limits) {
  GumboRun run;
  std::string ctx(context);
  run.options.fragment_context = gumbo_tag_enum(ctx.c_str());
  if (run.options.fragment_context == GUMBO_TAG_UNKNOWN) run.options.fragment_context = GUMBO_TAG_BODY;
  run.options.fragment_namespace = GUMBO_NAMESPACE_HTML;
  run.Run(html, limits);
  if (run.Stopped()) return WrapFail(limits.stop.Err().error(), "parse html fragment");
  const GumboNode* root = run.Document();
  if (root == nullptr) return Fail("parse html fragment: no document");
  auto doc = std::make_unique<Document>();
  detail::TreeBuilder builder(*doc);
  if (run.Cut()) builder.MarkCut();
  // A fragment parses into a synthetic root element, the document's child, that holds the
  // fragment's nodes.
  const GumboVector& top = root->v.document.children;
  if (run.output != nullptr && run.output->root != nullptr) {
    builder.CopyChildren(run.output->root, doc->Root());
  } else if (top.length > 0) {
    builder.CopyChildren(static_cast<const GumboNode*>(top.data[0]), doc->Root());
  }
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
    std::string_view piece =
        text.substr(from, cr == std::string_view::npos ? std::string_view::npos : cr - from);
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
