/*
 * Walks, edits, copies and serialises a tree whose nodes hold plain links to parent, siblings,
 * first and last child. Readers go through it in document order with Next, which follows those
 * links, so depth costs no stack. Edits come down to two primitives, Detach and Link, which keep
 * both ends of a child list and both directions of the sibling links in step; InsertBefore checks
 * a move before it uses them. Serialisation opens a node on the way down and closes it on the way
 * up. The Document stores the nodes, so unlinking one frees nothing.
 */
#include "html/node.h"

#include <algorithm>

#include "html/nesting.h"
#include "textutil/ascii.h"

namespace orvane::html {

namespace {

// Elements that never have content or an end tag.
bool IsVoid(std::string_view tag) {
  static constexpr std::string_view kVoid[] = {"area",  "base",  "basefont", "bgsound", "br",    "col",
                                               "embed", "frame", "hr",       "img",     "input", "keygen",
                                               "link",  "meta",  "param",    "source",  "track", "wbr"};
  // The comparison is exact, so it relies on tags being held in lower case, as SetTag and
  // CreateElement store them.
  return std::find(std::begin(kVoid), std::end(kVoid), tag) != std::end(kVoid);
}

// Elements whose text is written as it stands, without character references.
bool IsRawText(std::string_view tag) {
  static constexpr std::string_view kRaw[] = {"style",   "script",   "xmp",       "iframe",
                                              "noembed", "noframes", "plaintext", "noscript"};
  return std::find(std::begin(kRaw), std::end(kRaw), tag) != std::end(kRaw);
}

void AppendEscaped(std::string& out, std::string_view s, bool inAttribute) {
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '&') {
      out += "&amp;";
    } else if (c == '\xC2' && i + 1 < s.size() && s[i + 1] == '\xA0') {
      // U+00A0 is the two bytes C2 A0 in UTF-8, so both are consumed for one reference. A C2
      // followed by another byte starts a different character and is copied as it is.
      out += "&nbsp;";
      ++i;
    } else if (inAttribute && c == '"') {
      out += "&quot;";
    } else if (!inAttribute && c == '<') {
      out += "&lt;";
    } else if (!inAttribute && c == '>') {
      out += "&gt;";
    } else {
      out += c;
    }
  }
}

void AppendOpen(std::string& out, const Node& n) {
  switch (n.Kind()) {
    case NodeKind::Document:
      if (!n.Owner().Doctype().empty()) out += "<!DOCTYPE " + n.Owner().Doctype() + ">";
      return;
    case NodeKind::Text: {
      const Node* p = n.Parent();
      // The parent decides the form: the same text node is written raw inside a script element but
      // escaped once it is detached or moved into a p.
      if (p != nullptr && p->IsElement() && IsRawText(p->Tag())) {
        out += n.Data();
      } else {
        AppendEscaped(out, n.Data(), false);
      }
      return;
    }
    case NodeKind::Comment:
      out += "<!--";
      out += n.Data();
      out += "-->";
      return;
    case NodeKind::Element:
      out += '<';
      out += n.Tag();
      for (const Attribute& a : n.Attributes()) {
        out += ' ';
        out += a.name;
        out += "=\"";
        AppendEscaped(out, a.value, true);
        out += '"';
      }
      out += '>';
      // The parser drops one newline right after these start tags, so keep a leading one.
      if ((n.Tag() == "pre" || n.Tag() == "textarea" || n.Tag() == "listing") && n.FirstChild() != nullptr &&
          n.FirstChild()->IsText() && n.FirstChild()->Data().starts_with('\n')) {
        // With the text "\nx" in a pre, two newlines are written; parsing drops the first and
        // gives "\nx" back.
        out += '\n';
      }
      return;
  }
}

void AppendClose(std::string& out, const Node& n) {
  if (n.IsElement() && !IsVoid(n.Tag())) {
    out += "</";
    out += n.Tag();
    out += '>';
  }
}

// Serialises the subtree of `top`, iteratively.
void AppendSubtree(std::string& out, const Node* top) {
  const Node* n = top;
  while (n != nullptr) {
    AppendOpen(out, *n);
    // Children hung under a void element are not written, since AppendClose gives it no end tag to
    // close them with. InnerHTML applies the same rule.
    if (n->FirstChild() != nullptr && !(n->IsElement() && IsVoid(n->Tag()))) {
      n = n->FirstChild();
      continue;
    }
    // Climbs until some node has a next sibling, closing each element it leaves. For a p holding
    // "a" and a b with "c", the climb from "c" closes b, then p, and ends there.
    while (n != nullptr) {
      AppendClose(out, *n);
      // Tested before the sibling step, so output stops at `top` and does not run on into its
      // siblings.
      if (n == top) return;
      if (n->NextSibling() != nullptr) {
        n = n->NextSibling();
        break;
      }
      n = n->Parent();
    }
  }
}

}  // namespace

// ---- Node ----

void Node::SetTag(std::string_view tag) {
  if (IsElement()) tag_ = textutil::AsciiLower(tag);
}

// The pointer leads into the attribute vector, so adding or removing attributes can invalidate it,
// and with it the view Attr returns.
const std::string* Node::FindAttr(std::string_view name) const {
  for (const Attribute& a : attrs_) {
    if (a.name == name) return &a.value;
  }
  return nullptr;
}

std::string_view Node::Attr(std::string_view name) const {
  const std::string* v = FindAttr(name);
  // An absent attribute and one with an empty value look alike here; FindAttr and HasAttr tell
  // them apart.
  return v != nullptr ? std::string_view(*v) : std::string_view();
}

void Node::SetAttr(std::string_view name, std::string_view value) {
  if (!IsElement()) return;
  for (Attribute& a : attrs_) {
    if (a.name == name) {
      a.value = std::string(value);
      return;
    }
  }
  attrs_.push_back(Attribute{std::string(name), std::string(value)});
}

bool Node::RemoveAttr(std::string_view name) {
  return std::erase_if(attrs_, [&](const Attribute& a) { return a.name == name; }) > 0;
}

bool Node::HasClass(std::string_view cls) const {
  // White space at the end of the list yields an empty last word in the loop below, which would
  // otherwise match an empty class: "nav top " splits into "nav", "top" and "".
  if (cls.empty()) return false;
  std::string_view list = Attr("class");
  size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && detail::IsHTMLSpace(list[i])) ++i;
    size_t start = i;
    while (i < list.size() && !detail::IsHTMLSpace(list[i])) ++i;
    if (list.substr(start, i - start) == cls) return true;
  }
  return false;
}

Node* Node::NextElementSibling() const {
  Node* n = next_;
  while (n != nullptr && !n->IsElement()) n = n->next_;
  return n;
}

Node* Node::PrevElementSibling() const {
  Node* n = prev_;
  while (n != nullptr && !n->IsElement()) n = n->prev_;
  return n;
}

size_t Node::ChildCount() const {
  size_t count = 0;
  for (Node* c = firstChild_; c != nullptr; c = c->next_) ++count;
  return count;
}

std::vector<Node*> Node::Children() const {
  std::vector<Node*> out;
  for (Node* c = firstChild_; c != nullptr; c = c->next_) out.push_back(c);
  return out;
}

std::vector<Node*> Node::ChildElements() const {
  std::vector<Node*> out;
  for (Node* c = firstChild_; c != nullptr; c = c->next_) {
    if (c->IsElement()) out.push_back(c);
  }
  return out;
}

bool Node::IsInside(const Node* other) const {
  for (const Node* n = this; n != nullptr; n = n->parent_) {
    // The node itself counts, which is how InsertBefore refuses to put a node into itself.
    if (n == other) return true;
  }
  return false;
}

Node* Node::Closest(std::string_view tag) const {
  for (Node* n = parent_; n != nullptr; n = n->parent_) {
    if (n->IsElement(tag)) return n;
  }
  return nullptr;
}

Node* Node::Next(const Node* scope) const {
  if (firstChild_ != nullptr) return firstChild_;
  return NextSkipChildren(scope);
}

Node* Node::NextSkipChildren(const Node* scope) const {
  const Node* n = this;
  // Reaching `scope` ends the walk before its siblings are looked at. If `scope` is neither this
  // node nor an ancestor, the walk goes on to the end of the tree.
  while (n != nullptr && n != scope) {
    if (n->next_ != nullptr) return n->next_;
    n = n->parent_;
  }
  return nullptr;
}

Node* Node::FindByID(std::string_view id) const {
  for (const Node* n = this; n != nullptr; n = n->Next(this)) {
    if (n->IsElement()) {
      const std::string* v = n->FindAttr("id");
      if (v != nullptr && *v == id) return const_cast<Node*>(n);
    }
  }
  return nullptr;
}

Node* Node::FindTag(std::string_view tag) const {
  for (const Node* n = this; n != nullptr; n = n->Next(this)) {
    if (n->IsElement(tag)) return const_cast<Node*>(n);
  }
  return nullptr;
}

std::vector<Node*> Node::FindAllTag(std::string_view tag) const {
  std::vector<Node*> out;
  for (const Node* n = this; n != nullptr; n = n->Next(this)) {
    if (n->IsElement(tag)) out.push_back(const_cast<Node*>(n));
  }
  return out;
}

std::vector<Node*> Node::FindAllClass(std::string_view cls) const {
  std::vector<Node*> out;
  for (const Node* n = this; n != nullptr; n = n->Next(this)) {
    if (n->IsElement() && n->HasClass(cls)) out.push_back(const_cast<Node*>(n));
  }
  return out;
}

std::string Node::Text() const {
  if (IsText()) return data_;
  std::string out;
  for (const Node* n = this; n != nullptr; n = n->Next(this)) {
    if (n->IsText()) out += n->data_;
  }
  return out;
}

std::string Node::InnerHTML() const {
  std::string out;
  if (IsElement() && IsVoid(tag_)) return out;
  for (const Node* c = firstChild_; c != nullptr; c = c->next_) AppendSubtree(out, c);
  return out;
}

std::string Node::OuterHTML() const {
  std::string out;
  AppendSubtree(out, this);
  return out;
}

// Expects this node to be detached and `before` to be null or a child of `parent`; it checks
// neither. A missing neighbour on either side means the parent's first or last pointer must change
// instead.
void Node::Link(Node* parent, Node* before) {
  parent_ = parent;
  next_ = before;
  prev_ = before != nullptr ? before->prev_ : parent->lastChild_;
  if (prev_ != nullptr) {
    prev_->next_ = this;
  } else {
    parent->firstChild_ = this;
  }
  if (before != nullptr) {
    before->prev_ = this;
  } else {
    parent->lastChild_ = this;
  }
}

Node* Node::AppendChild(Node* child) { return InsertBefore(child, nullptr); }

Node* Node::InsertBefore(Node* child, Node* ref) {
  // Refuses a child that is this node or one of its ancestors, which would close the tree into a
  // loop. The test climbs to the root, so an insertion costs time in proportion to depth.
  if (child == nullptr || child->owner_ != owner_ || child->IsDocument() || IsInside(child)) return nullptr;
  if (ref != nullptr && ref->parent_ != this) return nullptr;
  // Already in place. Going on would detach `ref` and then link the node before itself.
  if (ref == child) return child;
  child->Detach();
  child->Link(this, ref);
  return child;
}

Node* Node::Detach() {
  if (parent_ == nullptr) return this;
  if (prev_ != nullptr) {
    prev_->next_ = next_;
  } else {
    parent_->firstChild_ = next_;
  }
  if (next_ != nullptr) {
    next_->prev_ = prev_;
  } else {
    parent_->lastChild_ = prev_;
  }
  // The node's own children stay attached, so the whole subtree moves with it.
  parent_ = prev_ = next_ = nullptr;
  return this;
}

Node* Node::ReplaceWith(Node* replacement) {
  if (parent_ == nullptr || replacement == this) return this;
  // Inserting first keeps the position, as this node serves as the reference. A refused
  // replacement leaves this node attached where it was.
  if (parent_->InsertBefore(replacement, this) == nullptr) return this;
  return Detach();
}

// Each insertion takes the first child away from this node, which is what ends the loop. Children
// a and b land as a, b, then this node, so their order holds.
void Node::Unwrap() {
  if (parent_ == nullptr) return;
  while (firstChild_ != nullptr) parent_->InsertBefore(firstChild_, this);
  Detach();
}

Node* Node::Clone() const { return owner_->Import(*this); }

// ---- Document ----

Document::Document() : root_(NewNode(NodeKind::Document)) {}

// A deque does not move its elements when it grows at the end, so the returned pointer stays good.
// The constructor calls this to set root_, so nodes_ must stay declared before it.
Node* Document::NewNode(NodeKind kind) { return &nodes_.emplace_back(Node::Key(), this, kind); }

Node* Document::CreateElement(std::string_view tag) {
  Node* n = NewNode(NodeKind::Element);
  n->tag_ = textutil::AsciiLower(tag);
  return n;
}

Node* Document::CreateText(std::string_view text) {
  Node* n = NewNode(NodeKind::Text);
  n->data_ = std::string(text);
  return n;
}

Node* Document::CreateComment(std::string_view text) {
  Node* n = NewNode(NodeKind::Comment);
  n->data_ = std::string(text);
  return n;
}

Node* Document::Import(const Node& node) {
  // Copies a node's own content but none of its links; the new node gets this document as its
  // owner.
  auto copyOne = [this](const Node& src) {
    Node* n = NewNode(src.kind_);
    n->tag_ = src.tag_;
    n->data_ = src.data_;
    n->attrs_ = src.attrs_;
    return n;
  };
  Node* top = copyOne(node);
  // Walk the source subtree and mirror it: `into` is the copy of the source node's parent.
  Node* into = top;
  const Node* n = node.firstChild_;
  while (n != nullptr) {
    Node* copy = copyOne(*n);
    // Links directly, without InsertBefore's climb to the root: the copy is new and detached, so
    // no loop can arise.
    copy->Link(into, nullptr);
    if (n->firstChild_ != nullptr) {
      into = copy;
      n = n->firstChild_;
      continue;
    }
    // Climbs both trees together. On reaching the source's top, `into` is already `top` and must
    // not rise further, as that has no parent.
    while (n != &node && n->next_ == nullptr) {
      n = n->parent_;
      if (n != &node) into = into->parent_;
    }
    // The source node's own siblings are not part of the copy, so the walk ends there.
    n = n == &node ? nullptr : n->next_;
  }
  return top;
}

}  // namespace orvane::html
