// Any bytes as a page: leaving out the text of scripts and style sheets before parsing must
// give the same tree as parsing the page whole, except for the text inside those elements.
// Both trees come straight from the parser, so a scan that misjudges where script text starts
// or ends (and so cuts page text, or lets script text become markup) shows as a difference.
#include <gumbo.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "html/nesting.h"

namespace {

bool IsScriptOrStyle(const GumboNode* n) {
  return n != nullptr && n->type == GUMBO_NODE_ELEMENT &&
         n->v.element.tag_namespace == GUMBO_NAMESPACE_HTML &&
         (n->v.element.tag == GUMBO_TAG_SCRIPT || n->v.element.tag == GUMBO_TAG_STYLE);
}

std::string Dump(const GumboNode* root) {
  std::string out;
  std::vector<const GumboNode*> stack{root};
  while (!stack.empty()) {
    const GumboNode* n = stack.back();
    stack.pop_back();
    if (n == nullptr) {
      out += ")";
      continue;
    }
    const GumboVector* children = nullptr;
    switch (n->type) {
      case GUMBO_NODE_DOCUMENT:
        out += "#doc(";
        children = &n->v.document.children;
        break;
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE: {
        const GumboElement& e = n->v.element;
        out += "<" + std::to_string(e.tag_namespace) + ":";
        if (e.tag != GUMBO_TAG_UNKNOWN) {
          out += gumbo_normalized_tagname(e.tag);
        } else {
          GumboStringPiece piece = e.original_tag;
          gumbo_tag_from_original_text(&piece);
          out.append(piece.data != nullptr ? piece.data : "", piece.length);
        }
        for (unsigned i = 0; i < e.attributes.length; ++i) {
          const auto* a = static_cast<const GumboAttribute*>(e.attributes.data[i]);
          out += " " + std::string(a->name) + "=" + a->value;
        }
        out += "(";
        children = &e.children;
        break;
      }
      default:
        if (IsScriptOrStyle(n->parent)) continue;
        out += (n->type == GUMBO_NODE_COMMENT ? "#c{" : "#t{") + std::string(n->v.text.text) + "}";
        continue;
    }
    stack.push_back(nullptr);
    for (unsigned i = children->length; i > 0; --i)
      stack.push_back(static_cast<const GumboNode*>(children->data[i - 1]));
  }
  return out;
}

std::string Parsed(std::string_view html) {
  GumboOutput* out = gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size());
  std::string dump = Dump(out->document);
  gumbo_destroy_output(&kGumboDefaultOptions, out);
  return dump;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 23) return 0;
  std::string_view page(reinterpret_cast<const char*>(data), size);
  std::string cut;
  if (!orvane::html::detail::DropScriptText(page, cut)) return 0;
  if (cut.size() >= page.size()) __builtin_trap();
  std::string whole = Parsed(page), shortened = Parsed(cut);
  if (whole != shortened) {
    if (std::getenv("FUZZ_SHOW") != nullptr)
      std::fprintf(stderr, "whole:\n%s\ncut:\n%s\n", whole.c_str(), shortened.c_str());
    __builtin_trap();
  }
  return 0;
}
