// Set-Cookie headers from any server go through the cookie parser and the jar without a crash or
// a hang, and what the jar sends back never carries a line break or a cookie for another host.
// The first line of the input is the link that answered, the rest one header per line.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "netguard/internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvane::netguard;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto firstLine = input.substr(0, input.find('\n'));
  auto origin = ParseTarget(firstLine);
  if (!origin) origin = ParseTarget("https://www.site.example/a/b");
  std::string_view rest =
      firstLine.size() < input.size() ? input.substr(firstLine.size() + 1) : std::string_view();

  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  Headers headers;
  while (!rest.empty()) {
    auto line = rest.substr(0, rest.find('\n'));
    rest.remove_prefix(std::min(rest.size(), line.size() + 1));
    (void)ParseCookieDate(line);
    headers.emplace_back("Set-Cookie", std::string(line));
  }
  CookieJar jar;
  jar.Store(headers, *origin, now);
  for (auto link : {origin->url, std::string("https://elsewhere.example/"), "http://" + origin->host + "/"}) {
    auto target = ParseTarget(link);
    if (!target) continue;
    std::string header = jar.HeaderFor(*target, now);
    if (header.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) __builtin_trap();
    bool unrelated = target->host == "elsewhere.example" && !origin->host.ends_with("elsewhere.example");
    if (unrelated && !header.empty()) __builtin_trap();
  }
  return 0;
}
