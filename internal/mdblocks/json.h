// JSON form of the block tree, with the keys the app's reader decodes:
//
//   nlohmann::json j = doc.blocks;          // [{"type":"heading","id":"h1","level":1,...}]
//   nlohmann::ordered_json t = doc.toc;     // [{"id":"h1","level":1,"title":"..."}]
//
// Every key of a block or an inline but "type" is left out when its value is empty, zero or
// false; a list item without blocks and a table cell without runs stay as empty arrays. The
// three keys of a table-of-contents line are always there. With ordered_json the keys come in
// the order "type", "id", "level", "inlines", "text", "lang", "src", "alt", "ordered", "start",
// "items", "children", "header", "rows", "align" (inlines: "type", "text", "href", "src",
// "alt", "children").
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "mdblocks/mdblocks.h"

namespace orvane::mdblocks {

// Defined for nlohmann::json and nlohmann::ordered_json.
template <typename JSON>
void to_json(JSON& j, const Inline& in);
template <typename JSON>
void to_json(JSON& j, const Block& b);
template <typename JSON>
void to_json(JSON& j, const TOCItem& item);

}  // namespace orvane::mdblocks
