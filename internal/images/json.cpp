/*
 * Turns an image record into a JSON object, adding "error" only for non-empty error text.
 */
#include "images/json.h"

#include <nlohmann/json.hpp>

namespace orvane::images {

void to_json(nlohmann::json& j, const Item& item) {
  j = nlohmann::json{{"n", item.n}, {"url", item.url}, {"file", item.file}, {"bytes", item.bytes}};
  if (!item.err.empty()) j["error"] = item.err;
}

}  // namespace orvane::images
