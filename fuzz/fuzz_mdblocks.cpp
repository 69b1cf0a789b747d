// Any bytes, read as Markdown: a block tree and its JSON form every time, never a crash or a
// hang, and a tree that keeps its promises (headings numbered in order, one contents line each).
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "mdblocks/json.h"
#include "mdblocks/mdblocks.h"

namespace {

using orvane::mdblocks::Block;

void CollectHeadings(const std::vector<Block>& blocks, std::vector<const Block*>& out) {
  for (const Block& b : blocks) {
    if (b.type == "heading") out.push_back(&b);
    CollectHeadings(b.children, out);
    for (const std::vector<Block>& item : b.items) CollectHeadings(item, out);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view markdown(reinterpret_cast<const char*>(data), size);
  const orvane::mdblocks::Document doc = orvane::mdblocks::Parse(markdown);

  std::vector<const Block*> headings;
  CollectHeadings(doc.blocks, headings);
  if (headings.size() != doc.toc.size()) __builtin_trap();
  for (size_t i = 0; i < headings.size(); ++i) {
    const std::string id = "h" + std::to_string(i + 1);
    if (headings[i]->id != id || doc.toc[i].id != id) __builtin_trap();
    if (headings[i]->level < 1 || headings[i]->level > 6) __builtin_trap();
  }

  // Throws on broken UTF-8, which the tree must never hold.
  const nlohmann::json j = {{"blocks", doc.blocks}, {"toc", doc.toc}};
  (void)j.dump();
  return 0;
}
