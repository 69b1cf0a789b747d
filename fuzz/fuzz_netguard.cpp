// Arbitrary links go through the link checks without a crash or a hang, and the two checks agree:
// a link judged private always passes the check. Every name resolves to loopback here, so no
// lookup leaves the process.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "netguard/netguard.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvane;
  std::string link(reinterpret_cast<const char*>(data), size);
  netguard::Resolver loopback = [](const Context&, const std::string&) {
    return std::vector<std::string>{"127.0.0.1"};
  };
  bool passes = netguard::CheckURL(Context(), link, loopback).has_value();
  if (netguard::IsPrivateURL(Context(), link, loopback) && !passes) __builtin_trap();
  return 0;
}
