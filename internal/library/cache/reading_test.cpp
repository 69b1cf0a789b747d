/*
 * Checks the arithmetic behind reading plans, minutes from word counts and the packing of items
 * into a capacity, on fixed tables without a database.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "library/cache/cache.h"
#include "library/cache/reading_internal.h"

namespace orvane::library::cache {
namespace {

TEST(ReadingMathTest, MinutesAndPacking) {
  // 674 and 675 words lie either side of 1.5 minutes, where rounding goes from 1 to 2.
  for (auto [words, minutes] : {std::pair{0, 1}, {100, 1}, {674, 1}, {675, 2}, {700, 2}, {2700, 6}}) {
    EXPECT_EQ(ReadMinutes(words), minutes) << words;
  }
  struct Case {
    std::vector<int64_t> minutes;
    int64_t capacity;
    std::vector<size_t> picked;
  } cases[] = {
      {{6, 5, 5, 4}, 10, {0, 3}},  // the largest total, earliest items first
      {{3, 3, 3}, 7, {0, 1}},     {{9, 8}, 5, {}}, {{}, 10, {}}, {{1, 2}, 0, {}}, {{2, 2, 3}, 240, {0, 1, 2}},
  };
  for (const auto& c : cases) EXPECT_EQ(PackMinutes(c.minutes, c.capacity), c.picked) << c.capacity;
}

}  // namespace
}  // namespace orvane::library::cache
