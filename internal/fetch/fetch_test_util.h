// Test hosts for the fetch tests. The outbound guard refuses loopback, so pages are served from
// 198.51.100.10, an address that exists only on the loopback device of a network namespace the
// test makes for itself; names under ".example" resolve to it through the fetcher's resolver.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "httpx/server.h"
#include "netguard/netguard.h"
#include "testkit/testkit.h"

namespace orvane::fetch::testing {

inline constexpr const char* kTestHost = "198.51.100.10";

// ORVANE_IN_OWN_NETWORK({ ...test body... }) runs the body in a private network where kTestHost
// exists, or skips the test.
#define ORVANE_IN_OWN_NETWORK(...)                                                                  \
  do {                                                                                              \
    if (!::orvane::testkit::InOwnNetwork({::orvane::fetch::testing::kTestHost}, [&] __VA_ARGS__)) { \
      GTEST_SKIP() << "no rights to make a network namespace (needs CAP_NET_ADMIN)";                \
    }                                                                                               \
  } while (0)

// Every name in the map resolves to its addresses; anything else to nothing.
inline netguard::Resolver MapResolver(std::map<std::string, std::vector<std::string>> names) {
  return [names = std::move(names)](const Context&, const std::string& host) {
    auto it = names.find(host);
    return it == names.end() ? std::vector<std::string>{} : it->second;
  };
}

inline std::unique_ptr<httpx::Server> Serve(const char* address, httpx::Handler handler) {
  auto server = httpx::Server::Listen(address, 0, std::move(handler));
  EXPECT_TRUE(server) << server.error().Text();
  return server ? std::move(*server) : nullptr;
}

}  // namespace orvane::fetch::testing
