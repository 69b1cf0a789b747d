#include "textutil/hash.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

namespace orvane::textutil {
namespace {

constexpr std::string_view kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The time stamp is the top 48 of the 50 bits the first ten characters carry.
int64_t TimeOf(const std::string& id) {
  uint64_t bits = 0;
  for (char c : id.substr(0, 10)) bits = bits << 5 | kAlphabet.find(c);
  return static_cast<int64_t>(bits >> 2);
}

TEST(NewID, EncodesTimeThenRandomBits) {
  int64_t before = NowMillis();
  std::string id = NewID();
  int64_t after = NowMillis();

  ASSERT_EQ(id.size(), 26u);
  for (char c : id) EXPECT_NE(kAlphabet.find(c), std::string_view::npos) << id;
  EXPECT_NE(std::string_view("048CGMRW").find(id.back()), std::string_view::npos)
      << "padding bits must be last: " << id;
  EXPECT_GE(TimeOf(id), before);
  EXPECT_LE(TimeOf(id), after);
}

TEST(NewID, SortsByTimeAndDiffersWithinOneMillisecond) {
  std::set<std::string> ids;
  for (int i = 0; i < 1000; ++i) ids.insert(NewID());
  EXPECT_EQ(ids.size(), 1000u);

  std::string first = NewID(), second = NewID();
  if (TimeOf(first) == TimeOf(second)) {
    EXPECT_EQ(first.substr(0, 9), second.substr(0, 9));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  std::string later = NewID();
  EXPECT_GT(later, first);
  EXPECT_GT(later, second);
}

TEST(SHA1Hex, KnownDigests) {
  EXPECT_EQ(SHA1Hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(SHA1Hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(SHA1Hex(std::string("a\0b", 3)), SHA1Hex(std::string("a\0b", 3)));
  EXPECT_NE(SHA1Hex(std::string("a\0b", 3)), SHA1Hex("a"));
}

TEST(SHA1Hex, PiecesGiveTheDigestOfTheWhole) {
  std::string text(10'000, 'x');
  for (size_t i = 0; i < text.size(); i += 7) text[i] = static_cast<char>('a' + i % 26);
  for (size_t piece : {1, 64, 999, 20'000}) {
    SHA1Stream sha;
    for (size_t at = 0; at < text.size(); at += piece) sha.Update(std::string_view(text).substr(at, piece));
    EXPECT_EQ(sha.Hex(), SHA1Hex(text)) << piece;
  }
  EXPECT_EQ(SHA1Stream().Hex(), SHA1Hex(""));
  // A copy taken part way goes on apart from the original.
  SHA1Stream first;
  first.Update(std::string_view(text).substr(0, 777));
  SHA1Stream copy(first);
  first.Update("other");
  copy.Update(std::string_view(text).substr(777));
  EXPECT_EQ(copy.Hex(), SHA1Hex(text));
  EXPECT_EQ(first.Hex(), SHA1Hex(text.substr(0, 777) + "other"));
}

TEST(Shingles, HashesEveryRunOfCodePoints) {
  const uint64_t fnvEmpty = 0xcbf29ce484222325ULL;  // the offset basis: nothing hashed
  const uint64_t fnvA = 0xaf63dc4c8601ec8cULL;      // published FNV-1a 64 of "a"
  EXPECT_EQ(Shingles("a", 1), std::vector<uint64_t>{fnvA});
  EXPECT_TRUE(Shingles("", 5).empty());
  EXPECT_NE(Shingles("a", 1).front(), fnvEmpty);

  // Shorter than n, or n <= 0: the whole text is one shingle.
  EXPECT_EQ(Shingles("abc", 5), Shingles("abc", 3));
  EXPECT_EQ(Shingles("abc", 0), Shingles("abc", 3));
  EXPECT_EQ(Shingles("abc", 5).size(), 1u);
  // Equal shingles count once; the list is ascending.
  EXPECT_EQ(Shingles("aaaaaa", 5).size(), 1u);
  std::vector<uint64_t> abcd = Shingles("abcd", 2);
  std::vector<uint64_t> want = {Shingles("ab", 2)[0], Shingles("bc", 2)[0], Shingles("cd", 2)[0]};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(abcd, want);
  // Code points, not bytes: "你好" is one shingle of two; a broken byte hashes as U+FFFD.
  EXPECT_EQ(Shingles("你好", 2).size(), 1u);
  EXPECT_EQ(Shingles("\xff", 1), Shingles("\xEF\xBF\xBD", 1));
}

TEST(SketchJaccard, BottomKEstimate) {
  using List = std::vector<uint64_t>;
  struct Case {
    List a, b;
    int n;
    double want;
  } cases[] = {
      {{1, 2, 3}, {1, 2, 3}, 128, 1.0},
      {{1, 2}, {3, 4}, 128, 0.0},
      {{1, 2, 3}, {2, 3, 4}, 2, 0.5},    // takes 1 and 2
      {{1, 2, 3}, {2, 3, 4}, 128, 0.5},  // takes 1..4, shares 2 and 3
      {{5}, {1, 2, 5}, 2, 0.0},          // 5 is shared but beyond the sample
      {{}, {1}, 128, 0.0},
      {{1}, {1}, 0, 0.0},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(SketchJaccard(c.a, c.b, c.n), c.want) << c.n;
}

}  // namespace
}  // namespace orvane::textutil
