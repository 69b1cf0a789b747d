// JSON form of an article, for nlohmann::json:
//   nlohmann::json j = article;   // {"kind":"web","url":...,"stats":{...},"warnings":null}
// The body and the image list are not part of it.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "extract/extract.h"

namespace orvane::extract {

void to_json(nlohmann::json& j, const Article& a);

}  // namespace orvane::extract
