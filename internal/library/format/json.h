// JSON forms of the library's records, with the keys the app and the API read.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "library/format/article.h"
#include "library/format/detect.h"

namespace orvane::library::format {

void to_json(nlohmann::json& j, const ArticleRef& a);
void to_json(nlohmann::json& j, const ListResult& r);
void to_json(nlohmann::json& j, const Category& c);
void to_json(nlohmann::json& j, const StatBucket& b);
void to_json(nlohmann::json& j, const Stats& s);
void to_json(nlohmann::json& j, const Similar& s);
void to_json(nlohmann::json& j, const SearchHit& h);
void to_json(nlohmann::json& j, const Candidate& c);

}  // namespace orvane::library::format
