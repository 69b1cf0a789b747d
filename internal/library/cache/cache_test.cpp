/*
 * Checks UsableKey against a table of accepted and refused link keys.
 */
#include "library/cache/cache.h"

#include <gtest/gtest.h>

#include <string>

namespace orvane::library::cache {
namespace {

// Near misses mark the limits: the 16-letter bare key passes, its 15-letter prefix fails, and a
// slash with nothing after it leaves a host unusable.
TEST(UsableKeyTest, HostOnlyKeysNeverNameAnArticle) {
  struct Case {
    std::string key;
    bool usable;
  } cases[] = {
      {"", false},        {"wx:s:abc", true},       {"AbCdEfGhIjKlMnOp", true}, {"AbCdEfGhIjKlMnO", false},
      {"http://x", true}, {"site.example/a", true}, {"site.example", false},    {"site.example/", false},
      {"/a/b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(UsableKey(c.key), c.usable) << c.key;
}

}  // namespace
}  // namespace orvane::library::cache
