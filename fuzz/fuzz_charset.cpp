// Any bytes, decoded as a fetched body: the content type comes from the first line, the body is
// the rest. Decoding never fails and always gives UTF-8.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fetch/internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t newline = input.find('\n');
  std::string_view contentType = input.substr(0, newline);
  std::string_view body = newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);

  (void)orvane::fetch::PrescanMeta(body);
  std::string text = orvane::fetch::DecodeBody(body, contentType);
  if (orvane::fetch::SniffEncoding(body, contentType) != "UTF-8" && !orvane::fetch::ValidUTF8Prefix(text)) {
    __builtin_trap();
  }
  return 0;
}
