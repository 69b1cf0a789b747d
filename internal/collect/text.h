// Texts and text measures the collector's source files share, the pipeline's included. Not part
// of the package's interface.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "textutil/text.h"

namespace orvane::collect {

// The category of articles nobody sorted yet; never a real category for choosing or training.
inline constexpr std::string_view kUncategorized = "uncategorized";

// What the user is told wherever a summary needs the model and none is set up.
inline constexpr std::string_view kNoSummaryModel = "还没有配置摘要模型，请到设置里指定负责「摘要」的模型";

// How similar two texts are (textutil::Similarity) from which they count as one article.
inline constexpr double kAlikeContent = 0.6;

using textutil::Chars;

// s without white space at either end (the Unicode White_Space property), as its own string.
inline std::string Trim(std::string_view s) { return std::string(textutil::TrimSpace(s)); }

}  // namespace orvane::collect
