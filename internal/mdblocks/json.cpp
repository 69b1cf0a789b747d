/*
 * Writes blocks, inline runs and table-of-contents lines as JSON objects, one to_json overload per
 * type. Assigning a vector to a key makes the library call the overload for its elements, which is
 * how nested children, items and rows get written. The order of the assignments is the key order
 * of an ordered_json.
 */
#include "mdblocks/json.h"

#include <nlohmann/json.hpp>

namespace orvane::mdblocks {

namespace {

// bool and int have no empty(), so false or zero decides for them. For a vector only its own size
// counts: a list with one empty item still gives [[]].
template <typename JSON, typename T>
void PutUnlessEmpty(JSON& j, const char* key, const T& value) {
  if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, int>) {
    if (value) j[key] = value;
  } else {
    if (!value.empty()) j[key] = value;
  }
}

}  // namespace

template <typename JSON>
void to_json(JSON& j, const Inline& in) {
  j = JSON::object();
  j["type"] = in.type;
  PutUnlessEmpty(j, "text", in.text);
  PutUnlessEmpty(j, "href", in.href);
  PutUnlessEmpty(j, "src", in.src);
  PutUnlessEmpty(j, "alt", in.alt);
  PutUnlessEmpty(j, "children", in.children);
}

template <typename JSON>
void to_json(JSON& j, const Block& b) {
  j = JSON::object();
  j["type"] = b.type;
  PutUnlessEmpty(j, "id", b.id);
  PutUnlessEmpty(j, "level", b.level);
  PutUnlessEmpty(j, "inlines", b.inlines);
  PutUnlessEmpty(j, "text", b.text);
  PutUnlessEmpty(j, "lang", b.lang);
  PutUnlessEmpty(j, "src", b.src);
  PutUnlessEmpty(j, "alt", b.alt);
  PutUnlessEmpty(j, "ordered", b.ordered);
  PutUnlessEmpty(j, "start", b.start);
  PutUnlessEmpty(j, "items", b.items);
  PutUnlessEmpty(j, "children", b.children);
  PutUnlessEmpty(j, "header", b.header);
  PutUnlessEmpty(j, "rows", b.rows);
  PutUnlessEmpty(j, "align", b.align);
}

template <typename JSON>
void to_json(JSON& j, const TOCItem& item) {
  j = JSON::object();
  j["id"] = item.id;
  j["level"] = item.level;
  j["title"] = item.title;
}

// The header only declares the templates, so another JSON type needs its own instantiation here to
// link.
template void to_json(nlohmann::json&, const Inline&);
template void to_json(nlohmann::json&, const Block&);
template void to_json(nlohmann::json&, const TOCItem&);
template void to_json(nlohmann::ordered_json&, const Inline&);
template void to_json(nlohmann::ordered_json&, const Block&);
template void to_json(nlohmann::ordered_json&, const TOCItem&);

}  // namespace orvane::mdblocks
