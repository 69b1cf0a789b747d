// The textual form of the master key, shared by the key file and the key store.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvane::secret {

// A 32-byte key from its base64 text with surrounding white space, or nothing.
std::optional<std::string> ParseKey(std::string_view text);

}  // namespace orvane::secret
