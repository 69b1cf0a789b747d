// A small mutable HTML tree.
//
// Pages are parsed by an HTML5-conformant parser and copied into this tree, which the
// article extractor and the Markdown converter read and edit: find elements by id, tag or
// class, read text, detach boilerplate, build new containers, rename, copy and serialise.
//
//   auto doc = html::Parse(page);                  // Result<std::unique_ptr<Document>>
//   if (!doc) ...
//   html::Node* body = (*doc)->Root()->FindTag("body");
//   for (html::Node* n = body->FirstChild(); n != nullptr;) {
//     html::Node* next = n->NextSibling();        // take the next one before editing
//     if (n->IsElement("nav")) n->Detach();
//     n = next;
//   }
//   std::string out = body->OuterHTML();
//
// Ownership: every node belongs to the Document that made it and lives as long as that
// Document, attached or not. Node pointers are plain, stable pointers; detaching a node only
// unlinks it from its parent. A node can be attached only to nodes of its own document; use
// Document::Import to copy a node from another document.
//
// Every walk, copy and serialisation here is iterative, so arbitrarily deep markup cannot
// exhaust the stack.
//
// Thread safety: a Document and its nodes may be read from several threads at once; any edit
// needs exclusive access.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace orvane::html {

enum class NodeKind {
  Document,  // the root of a parsed document or fragment
  Element,
  Text,  // character data, including CDATA and white-space-only runs
  Comment,
};

struct Attribute {
  std::string name;   // lower case for HTML elements, as the parser gives it
  std::string value;  // character references already decoded
};

class Document;
namespace detail {
class TreeBuilder;
}

class Node {
 public:
  // Only a Document makes nodes: CreateElement, CreateText, CreateComment, Import.
  class Key {
    friend class Document;
    Key() = default;
  };
  Node(Key, Document* owner, NodeKind kind) : owner_(owner), kind_(kind) {}
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // ---- kind and name ----
  NodeKind Kind() const { return kind_; }
  bool IsElement() const { return kind_ == NodeKind::Element; }
  // True for an element with exactly this (lower-case) tag name.
  bool IsElement(std::string_view tag) const { return kind_ == NodeKind::Element && tag_ == tag; }
  bool IsText() const { return kind_ == NodeKind::Text; }
  bool IsComment() const { return kind_ == NodeKind::Comment; }
  bool IsDocument() const { return kind_ == NodeKind::Document; }

  // Tag name of an element in lower case ("" for other kinds). Unknown tags keep their name
  // as written, lower-cased.
  const std::string& Tag() const { return tag_; }
  // Renames an element (the new name is lower-cased); no effect on other kinds.
  void SetTag(std::string_view tag);

  // Character data of a text or comment node ("" for other kinds).
  const std::string& Data() const { return data_; }
  void SetData(std::string data) { data_ = std::move(data); }

  // ---- attributes (elements only; in source order) ----
  const std::vector<Attribute>& Attributes() const { return attrs_; }
  // The value of the first attribute with this name, or nullptr when absent.
  const std::string* FindAttr(std::string_view name) const;
  // The value, or "" when absent.
  std::string_view Attr(std::string_view name) const;
  bool HasAttr(std::string_view name) const { return FindAttr(name) != nullptr; }
  // Sets the first attribute of that name, or appends a new one.
  void SetAttr(std::string_view name, std::string_view value);
  // Removes every attribute of that name; returns whether one was there.
  bool RemoveAttr(std::string_view name);
  void ClearAttrs() { attrs_.clear(); }

  // ---- classes ----
  // True when the white-space separated "class" attribute holds exactly this class
  // (case-sensitive).
  bool HasClass(std::string_view cls) const;

  // ---- structure ----
  Node* Parent() const { return parent_; }
  Node* FirstChild() const { return firstChild_; }
  Node* LastChild() const { return lastChild_; }
  Node* NextSibling() const { return next_; }
  Node* PrevSibling() const { return prev_; }
  // The nearest element siblings, skipping text and comments.
  Node* NextElementSibling() const;
  Node* PrevElementSibling() const;
  bool HasChildren() const { return firstChild_ != nullptr; }
  size_t ChildCount() const;
  // The child nodes in order (a snapshot, safe to edit while going through it).
  std::vector<Node*> Children() const;
  // The child elements in order (a snapshot).
  std::vector<Node*> ChildElements() const;
  // True when this node is `other` or one of its descendants.
  bool IsInside(const Node* other) const;
  // The nearest ancestor element (excluding this node) with this tag, or nullptr.
  Node* Closest(std::string_view tag) const;
  Document& Owner() const { return *owner_; }

  // Pre-order walk within `scope` (normally the node the walk started from):
  //   for (Node* n = scope; n; n = n->Next(scope)) ...
  // Next descends into children; NextSkipChildren moves past this node's subtree.
  Node* Next(const Node* scope) const;
  Node* NextSkipChildren(const Node* scope) const;

  // ---- search (depth-first, document order, starting with this node itself) ----
  // The first element whose first "id" attribute equals id exactly.
  Node* FindByID(std::string_view id) const;
  // The first element with this tag name.
  Node* FindTag(std::string_view tag) const;
  std::vector<Node*> FindAllTag(std::string_view tag) const;
  std::vector<Node*> FindAllClass(std::string_view cls) const;

  // ---- text and serialisation ----
  // All descendant text joined as it stands (comments left out), like the DOM's textContent.
  std::string Text() const;
  // The node's children as HTML.
  std::string InnerHTML() const;
  // The node itself as HTML (for a document: its doctype, if any, and its children).
  std::string OuterHTML() const;

  // ---- edits ----
  // Appends `child` (detached first if attached elsewhere) and returns it.
  Node* AppendChild(Node* child);
  // Inserts `child` before `ref`, which must be a child of this node (nullptr appends).
  Node* InsertBefore(Node* child, Node* ref);
  // Unlinks this node from its parent; it stays valid and can be attached again.
  Node* Detach();
  // Puts `replacement` where this node is and detaches this node; returns this node.
  Node* ReplaceWith(Node* replacement);
  // Moves all children of this node, in order, before this node, and detaches it.
  void Unwrap();
  // A deep copy of this node in the same document, detached.
  Node* Clone() const;

 private:
  friend class Document;
  friend class detail::TreeBuilder;
  void Link(Node* parent, Node* before);

  Document* owner_;
  NodeKind kind_;
  std::string tag_;
  std::string data_;
  std::vector<Attribute> attrs_;
  Node* parent_ = nullptr;
  Node* firstChild_ = nullptr;
  Node* lastChild_ = nullptr;
  Node* prev_ = nullptr;
  Node* next_ = nullptr;
};

// Owns the nodes of one tree. Not copyable or movable, since nodes point back at it.
class Document {
 public:
  Document();
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  // The node of kind kDocument at the top of the tree.
  Node* Root() { return root_; }
  const Node* Root() const { return root_; }
  // The doctype name the page declared ("html" for <!DOCTYPE html>), "" when none.
  const std::string& Doctype() const { return doctype_; }
  // True when the page was too big a tree to parse whole and holds only its beginning.
  bool Cut() const { return cut_; }

  // New detached nodes of this document.
  Node* CreateElement(std::string_view tag);
  Node* CreateText(std::string_view text);
  Node* CreateComment(std::string_view text);
  // A deep copy of a node of any document, as a detached node of this one.
  Node* Import(const Node& node);

 private:
  friend class detail::TreeBuilder;
  Node* NewNode(NodeKind kind);

  std::deque<Node> nodes_;  // stable addresses; nodes live as long as the document
  Node* root_;
  std::string doctype_;
  bool cut_ = false;
};

// Trees from Parse and ParseFragment are never deeper than this many levels below the root.
// Elements nested deeper are left out and their content takes their place, as browsers do:
// it keeps parse time bounded on hostile pages and lets readers of the tree recurse safely.
inline constexpr int kMaxDepth = 512;

// The most attributes an element of a parsed tree has: past it a tag keeps its first ones. No
// real page comes near, and the parser's cost for a tag grows with the square of the count.
inline constexpr size_t kMaxAttributes = 256;

// The most nodes a parse makes, and the most bytes the parser may ask for (nodes, attributes,
// text, and the buffers it grows and copies on the way). Markup can make the parser build and
// copy far more than its bytes suggest (formatting elements it opens again, with all their
// attributes, in every paragraph), so the size of a page alone bounds neither the time nor the
// memory its tree takes. Past either the parse stops, and the tree holds what came before that
// point (Document::Cut). Real pages stay far below both.
inline constexpr size_t kMaxNodes = 400000;
inline constexpr size_t kMaxParseBytes = size_t{96} << 20;

// What one parse may spend.
struct ParseLimits {
  size_t nodes = kMaxNodes;
  size_t bytes = kMaxParseBytes;
  // Once it ends the parse is given up soon, with its error: a page nobody waits for any more
  // should not keep a thread parsing.
  Context stop;
};

// Parses a whole page. Never fails on bad markup (the parser repairs it the way browsers
// do; invalid UTF-8 becomes U+FFFD); an error only when the parser gives no tree at all.
Result<std::unique_ptr<Document>> Parse(std::string_view html, const ParseLimits& limits = {});

// Parses markup as the content of an element with the given tag ("body" unless said), the
// way innerHTML does; the resulting nodes are the children of the returned document's root.
Result<std::unique_ptr<Document>> ParseFragment(std::string_view html, std::string_view context = "body",
                                                const ParseLimits& limits = {});

// Decodes the character references in text ("&amp;", "&#39;", "&#x4E2D;", "&nbsp" and the
// rest of the standard's named references, with its rules for a missing ";"); everything else,
// markup included, stays as it is.
std::string DecodeEntities(std::string_view text);

}  // namespace orvane::html
