// JSON form of the converter's records, for nlohmann::json:
//   nlohmann::json j = conversion.stats;   // {"headings":[...], "native_headings":0, ...}
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "htmlmd/htmlmd.h"

namespace orvane::htmlmd {

void to_json(nlohmann::json& j, const Image& image);
void to_json(nlohmann::json& j, const Stats& stats);

}  // namespace orvane::htmlmd
