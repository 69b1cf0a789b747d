#include "mdblocks/json.h"

#include <nlohmann/json.hpp>

namespace orvane::mdblocks {

namespace {

template <typename Json, typename T>
void PutUnlessEmpty(Json& j, const char* key, const T& value) {
  if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, int>) {
    if (value) j[key] = value;
  } else {
    if (!value.empty()) j[key] = value;
  }
}

}  // namespace

template <typename Json>
void to_json(Json& j, const Inline& in) {
  j = Json::object();
  j["type"] = in.Type;
  PutUnlessEmpty(j, "text", in.Text);
  PutUnlessEmpty(j, "href", in.Href);
  PutUnlessEmpty(j, "src", in.Src);
  PutUnlessEmpty(j, "alt", in.Alt);
  PutUnlessEmpty(j, "children", in.Children);
}

template <typename Json>
void to_json(Json& j, const Block& b) {
  j = Json::object();
  j["type"] = b.Type;
  PutUnlessEmpty(j, "id", b.ID);
  PutUnlessEmpty(j, "level", b.Level);
  PutUnlessEmpty(j, "inlines", b.Inlines);
  PutUnlessEmpty(j, "text", b.Text);
  PutUnlessEmpty(j, "lang", b.Lang);
  PutUnlessEmpty(j, "src", b.Src);
  PutUnlessEmpty(j, "alt", b.Alt);
  PutUnlessEmpty(j, "ordered", b.Ordered);
  PutUnlessEmpty(j, "start", b.Start);
  PutUnlessEmpty(j, "items", b.Items);
  PutUnlessEmpty(j, "children", b.Children);
  PutUnlessEmpty(j, "header", b.Header);
  PutUnlessEmpty(j, "rows", b.Rows);
  PutUnlessEmpty(j, "align", b.Align);
}

template <typename Json>
void to_json(Json& j, const TOCItem& item) {
  j = Json::object();
  j["id"] = item.ID;
  j["level"] = item.Level;
  j["title"] = item.Title;
}

template void to_json(nlohmann::json&, const Inline&);
template void to_json(nlohmann::json&, const Block&);
template void to_json(nlohmann::json&, const TOCItem&);
template void to_json(nlohmann::ordered_json&, const Inline&);
template void to_json(nlohmann::ordered_json&, const Block&);
template void to_json(nlohmann::ordered_json&, const TOCItem&);

}  // namespace orvane::mdblocks
