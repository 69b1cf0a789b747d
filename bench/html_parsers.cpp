// html-parsers DIR [--repeat N]
//
// The two HTML5 parsers we could put in front of internal/html, side by side on every page
// under DIR (*.html and */source.html): gumbo, as html::Parse uses it today (parse and copy
// into our tree), and myhtml (libmodest), parsed and copied into the same tree the same way.
//
// For each page both trees are written out node by node (kind, tag, attributes in order, text
// and comment data, with every node boundary marked) and compared; a page whose trees differ is
// listed with the first place they part. Then the time of each front end over all pages
// (best of N rounds) and the time of the bare parses without the copy.
//
// The last line is
// {"pages":N,"identical":K,"identical_but_blank_text":B,"gumbo_s":..,"myhtml_s":..,"gumbo_parse_s":..,
// "myhtml_parse_s":..}.
#include <gumbo.h>
#include <myhtml/api.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "html/nesting.h"
#include "html/node.h"

namespace fs = std::filesystem;
using orvane::html::Document;
using orvane::html::Node;

namespace {

// A file that cannot be opened gives an empty string, not an error.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Looks at the direct children of dir only. All pages are held in memory, so no file reading gets
// into the timings later. The sort is needed because directory_iterator promises no order, and it
// keeps the list of differences stable between runs.
std::vector<std::pair<std::string, std::string>> Pages(const fs::path& dir) {
  std::vector<std::pair<std::string, std::string>> pages;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.is_directory() && fs::exists(entry.path() / "source.html")) {
      pages.emplace_back(entry.path().filename().string(), ReadFile(entry.path() / "source.html"));
    } else if (entry.is_regular_file() && entry.path().extension() == ".html") {
      pages.emplace_back(entry.path().stem().string(), ReadFile(entry.path()));
    }
  }
  std::sort(pages.begin(), pages.end());
  return pages;
}

// Every node with its boundaries, so two adjacent text nodes never read as one; without
// white-space-only text nodes when `skipBlank`.
std::string Dump(const Node* root, bool skipBlank = false) {
  std::string out;
  // A frame stands for one visit to a node: open writes it and queues its children, not open
  // writes the closing tag. The explicit stack keeps deep pages from using up the call stack. A p
  // element holding "a" comes out as three lines: <p>, #text{a}, </p>.
  struct Frame {
    const Node* node;
    bool open;
  };
  std::vector<Frame> stack{{root, true}};
  while (!stack.empty()) {
    Frame f = stack.back();
    stack.pop_back();
    const Node* n = f.node;
    if (!f.open) {
      out += "</" + n->Tag() + ">\n";
      continue;
    }
    if (n->IsText()) {
      // An empty text node counts as blank too, since the search finds no character in it either.
      if (skipBlank && n->Data().find_first_not_of(" \t\n\r\f") == std::string::npos) continue;
      out += "#text{" + n->Data() + "}\n";
    } else if (n->IsComment()) {
      out += "#comment{" + n->Data() + "}\n";
    } else if (n->IsElement()) {
      out += "<" + n->Tag();
      for (const auto& a : n->Attributes()) out += " " + a.name + "={" + a.value + "}";
      out += ">\n";
    }
    // Pushed before the children, so it is popped after the whole subtree and the closing tag
    // lands in the right place.
    if (n->IsElement()) stack.push_back({n, false});
    std::vector<const Node*> kids;
    for (const Node* c = n->FirstChild(); c != nullptr; c = c->NextSibling()) kids.push_back(c);
    // The stack returns the last item first, so children go on in reverse to come out in document
    // order.
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back({*it, true});
  }
  return out;
}

// ---- myhtml front end ----

class MyHTML {
 public:
  // The handle and the tree are made once and reused for every page, so their set-up is not part
  // of the timings. Single mode parses on the calling thread.
  MyHTML() {
    handle_ = myhtml_create();
    myhtml_init(handle_, MyHTML_OPTIONS_PARSE_MODE_SINGLE, 1, 0);
    tree_ = myhtml_tree_create();
    myhtml_tree_init(tree_, handle_);
    myhtml_tree_parse_flags_set(tree_, MyHTML_TREE_PARSE_FLAGS_WITHOUT_DOCTYPE_IN_TREE);
  }
  // The tree was initialised with the handle, so it is destroyed first.
  ~MyHTML() {
    myhtml_tree_destroy(tree_);
    myhtml_destroy(handle_);
  }

  // Leaves the result in tree_, where it stays until the next call cleans it. When LimitNesting
  // returns true, the parser reads limited_ in place of the page. That buffer is a member so that
  // it is still alive while Parse walks the tree after this returns.
  void ParseOnly(std::string_view html) {
    if (orvane::html::detail::LimitNesting(html, orvane::html::kMaxDepth, limited_)) html = limited_;
    myhtml_tree_clean(tree_);
    myhtml_parse(tree_, MyENCODING_UTF_8, html.data(), html.size());
  }

  // Walks the tree left by ParseOnly with a stack of its own. Each frame pairs a source node with
  // the already created copy that will be its parent, so a parent exists before its children are
  // reached.
  std::unique_ptr<Document> Parse(std::string_view html) {
    ParseOnly(html);
    auto doc = std::make_unique<Document>();
    struct Frame {
      myhtml_tree_node_t* node;
      Node* into;
      int depth;
    };
    std::vector<Frame> stack;
    for (myhtml_tree_node_t* c = myhtml_node_child(myhtml_tree_get_document(tree_)); c != nullptr;) {
      stack.push_back({c, doc->Root(), 1});
      c = myhtml_node_next(c);
    }
    // The top-level nodes were pushed in document order; reversing them lets the first one be
    // popped first.
    std::reverse(stack.begin(), stack.end());
    while (!stack.empty()) {
      Frame f = stack.back();
      stack.pop_back();
      Node* copy = nullptr;
      myhtml_tag_id_t tag = myhtml_node_tag_id(f.node);
      size_t len = 0;
      if (tag == MyHTML_TAG__TEXT) {
        const char* text = myhtml_node_text(f.node, &len);
        // The library may return a null pointer for missing text. It is replaced by an empty
        // literal, so the view is not built on null; names, attribute keys and values below are
        // treated the same way.
        copy = doc->CreateText(std::string_view(text != nullptr ? text : "", len));
      } else if (tag == MyHTML_TAG__COMMENT) {
        const char* text = myhtml_node_text(f.node, &len);
        copy = doc->CreateComment(std::string_view(text != nullptr ? text : "", len));
      } else if (tag == MyHTML_TAG__DOCTYPE) {
        // Leaves before AppendChild, so a doctype gets no copy in our tree.
        continue;
      } else {
        // The name is looked up through the tree because ids of tags unknown to HTML are
        // registered per tree.
        const char* name = myhtml_tag_name_by_id(tree_, tag, &len);
        copy = doc->CreateElement(std::string_view(name != nullptr ? name : "", len));
        for (myhtml_tree_attr_t* a = myhtml_node_attribute_first(f.node); a != nullptr;
             a = myhtml_attribute_next(a)) {
          // Fresh zero lengths for each attribute, so one without a value becomes an empty string
          // and does not pick up the length of the one before.
          size_t kl = 0, vl = 0;
          const char* k = myhtml_attribute_key(a, &kl);
          const char* v = myhtml_attribute_value(a, &vl);
          copy->SetAttr(std::string_view(k != nullptr ? k : "", kl),
                        std::string_view(v != nullptr ? v : "", vl));
        }
      }
      // Siblings are popped in document order, so appending at the end is enough to keep that
      // order in the copy.
      f.into->AppendChild(copy);
      std::vector<Frame> kids;
      for (myhtml_tree_node_t* c = myhtml_node_child(f.node); c != nullptr; c = myhtml_node_next(c)) {
        kids.push_back({c, copy, f.depth + 1});
      }
      for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back(*it);
    }
    return doc;
  }

 private:
  myhtml_t* handle_ = nullptr;
  myhtml_tree_t* tree_ = nullptr;
  std::string limited_;
};

// Applies the same nesting limit as ParseOnly above, so both bare timings include that pass and
// parse pages cut to the same depth.
void GumboParseOnly(std::string_view html) {
  std::string limited;
  if (orvane::html::detail::LimitNesting(html, orvane::html::kMaxDepth, limited)) html = limited;
  GumboOptions options = kGumboDefaultOptions;
  // Gumbo then records no parse errors, which nobody reads here.
  options.max_errors = 0;
  GumboOutput* out = gumbo_parse_with_options(&options, html.data(), html.size());
  // Freed inside the timed call, so the gumbo figure includes releasing its tree. On the myhtml
  // side the clean at the start of the next parse does that work.
  gumbo_destroy_output(&options, out);
}

// Keeps the shortest round, the one least disturbed by other load on the machine. It needs at
// least one round, or the starting value 1e30 would be returned as the time.
template <typename F>
double BestOf(int rounds, F&& f) {
  double best = 1e30;
  for (int r = 0; r < rounds; ++r) {
    auto start = std::chrono::steady_clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  int rounds = 3;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--repeat" && i + 1 < argc) {
      // A value that is not a number reads as 0 and is raised to 1, which BestOf relies on.
      rounds = std::max(1, std::atoi(argv[++i]));
    } else {
      dir = arg;
    }
  }
  if (dir.empty()) {
    std::cerr << "usage: html-parsers DIR [--repeat N]\n";
    return 2;
  }
  auto pages = Pages(dir);
  MyHTML my;
  int identical = 0, identicalButBlanks = 0;
  for (const auto& [name, html] : pages) {
    auto a = orvane::html::Parse(html);
    auto b = my.Parse(html);
    // If html::Parse fails, its side is compared as an empty dump. The test of a below keeps such
    // a page out of the blank-text count.
    std::string da = a ? Dump((*a)->Root()) : "", db = Dump(b->Root());
    if (da == db) {
      ++identical;
      continue;
    }
    // Reached only by pages whose full dumps differ, so the two counters never share a page. What
    // remains after subtracting both from the total differs in more than blank text.
    if (a && Dump((*a)->Root(), true) == Dump(b->Root(), true)) ++identicalButBlanks;
    // This form of std::mismatch stops at the end of the shorter dump, so when one is the
    // beginning of the other, at is the shorter length.
    size_t at = std::mismatch(da.begin(), da.end(), db.begin(), db.end()).first - da.begin();
    // Starts the excerpt at the line that holds the difference, but at most 80 bytes ahead of it.
    // For at = 500 with the last line break at 470 it starts at 471; with the break at 300 it
    // would start at 301 and is moved up to 420. The difference then still falls within the 160
    // bytes printed.
    size_t from = da.rfind('\n', at);
    from = from == std::string::npos ? 0 : from + 1;
    from = std::max(from, at > 80 ? at - 80 : size_t{0});
    std::cout << "differs: " << name << " at byte " << at << "\n  gumbo:  " << da.substr(from, 160)
              << "\n  myhtml: " << db.substr(from, 160) << "\n";
  }
  // One round covers all pages. The returned documents are dropped at once, so the first two
  // figures include destroying our tree as well as building it.
  double gumbo = BestOf(rounds, [&] {
    for (const auto& p : pages) (void)orvane::html::Parse(p.second);
  });
  double myhtml = BestOf(rounds, [&] {
    for (const auto& p : pages) (void)my.Parse(p.second);
  });
  double gumboParse = BestOf(rounds, [&] {
    for (const auto& p : pages) GumboParseOnly(p.second);
  });
  double myhtmlParse = BestOf(rounds, [&] {
    for (const auto& p : pages) my.ParseOnly(p.second);
  });
  std::cout << "{\"pages\":" << pages.size() << ",\"identical\":" << identical
            << ",\"identical_but_blank_text\":" << identicalButBlanks << ",\"gumbo_s\":" << gumbo
            << ",\"myhtml_s\":" << myhtml << ",\"gumbo_parse_s\":" << gumboParse
            << ",\"myhtml_parse_s\":" << myhtmlParse << "}" << std::endl;
  return 0;
}
