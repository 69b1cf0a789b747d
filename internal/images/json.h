// JSON form of an image record, for nlohmann::json:
//   nlohmann::json j = result.Items;   // [{"n":1, "url":"...", "file":"image_1.webp", "bytes":123}, ...]
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "images/images.h"

namespace orvane::images {

void to_json(nlohmann::json& j, const Item& item);

}  // namespace orvane::images
