#include "images/json.h"

#include <nlohmann/json.hpp>

namespace orvane::images {

void to_json(nlohmann::json& j, const Item& item) {
  j = nlohmann::json{{"n", item.N}, {"url", item.URL}, {"file", item.File}, {"bytes", item.Bytes}};
  if (!item.Err.empty()) j["error"] = item.Err;
}

}  // namespace orvane::images
