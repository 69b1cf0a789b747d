// The rewrite every attribute of a log line passes before it is formatted: the line's time
// layout, masking of values under secret-sounding keys and of secrets inside free text, and
// clipping of long texts so one line stays readable.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "logx/log.h"

namespace orvane::logx {

// Masks credentials in links, bearer credentials, well-known access-token shapes and the values
// of secret query parameters.
std::string Sanitize(std::string_view text);

// True when the key names a secret ("api_key", "Authorization"); token counters such as
// "max_tokens" are not secrets.
bool IsSecretKey(std::string_view key);

// The text limited to max bytes, never splitting a UTF-8 character, with a marker telling how
// many bytes were cut.
std::string Clip(std::string_view text, size_t max);

// The attribute as the line shows it. The group path does not change the rewrite.
Attr ReplaceAttr(std::span<const std::string> groups, Attr attr);

}  // namespace orvane::logx
