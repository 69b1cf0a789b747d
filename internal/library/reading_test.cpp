/*
 * Exercises Pick and Plan, which suggest articles to read, against a small library on disk. Load
 * writes a catalogue, refreshes the cache and records the ids, so a test can name an article by
 * its place in the list it loaded. The expectations pin down fallbacks between strategies, limits
 * on counts and budgets, resumed articles, skip lists that start over, and seeded shuffling.
 * Reading times in them work out at 450 words a minute.
 */
#include <gtest/gtest.h>

#include <set>

#include "library/library.h"
#include "library/write_test_util.h"

namespace orvane::library {
namespace {
namespace fs = std::filesystem;
using IDs = std::vector<std::string>;

// Articles with the given word counts and collection dates, in catalogue order.
class Reading : public ::testing::Test {
 protected:
  // Call it once per test: ids_ is appended to, and names start again at n0 on each call.
  void Load(const std::vector<std::tuple<std::string, int64_t, std::string>>& articles) {
    std::vector<TestEntry> entries;
    for (const auto& [category, words, collected] : articles) {
      std::string name = "n" + std::to_string(entries.size());
      TestEntry e{name, "https://e.com/" + name, category, "articles/" + category + "/" + name};
      e.words = words;
      e.collected = collected;
      entries.push_back(e);
      fs::create_directories(t_.Root() / e.dir);
    }
    WriteCatalogue(t_.Root(), entries);
    // The catalogue must be on disk by now; All, just below, reads the rows this refresh makes.
    ASSERT_TRUE(t_.lib->Refresh());
    auto all = t_.lib->All().value();
    for (const auto& a : all) ids_.push_back(a.id);
  }
  // Sorted, because Pick is checked for which articles it returns, not for their order. The
  // overload for plans keeps the order, which is part of what is tested.
  static IDs Of(const std::vector<ArticleRef>& rows) {
    IDs out;
    for (const auto& r : rows) out.push_back(r.id);
    std::sort(out.begin(), out.end());
    return out;
  }
  static IDs Of(const std::vector<PlanItem>& items) {
    IDs out;
    for (const auto& i : items) out.push_back(i.ref.id);
    return out;
  }
  TestLibrary t_{false};
  IDs ids_;
};

TEST_F(Reading, PickFallsBackAlongItsChain) {
  auto empty = t_.lib->Pick(PickStrategy::Dusty, "", {}, {}, 1);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->strategy, PickStrategy::Any);
  EXPECT_EQ(empty->pool, 0);
  EXPECT_TRUE(empty->items.empty());

  // Only the first article is long collected; dates in 2099 keep the other two from ever counting
  // as such.
  Load({{"a", 100, "2020-01-01"}, {"a", 100, "2099-01-01"}, {"b", 100, "2099-01-01"}});
  // pool counts candidates before the skip list is applied, and wrapped tells that skipping left
  // none, so the list started over. In the fifth row the only unread article of "a" is also
  // skipped, so it is returned with wrapped set. A count of 0 still yields one item.
  struct Case {
    std::string strategy, category;
    IDs read, skip;
    int64_t count;
    std::string used;
    int64_t pool;
    IDs items;
    bool wrapped;
  } cases[] = {
      {"", "", {}, {}, 5, "dusty", 1, {ids_[0]}, false},
      {"dusty", "", {ids_[0]}, {}, 5, "unread", 2, {ids_[1], ids_[2]}, false},
      {"revisit", "", {}, {}, 5, "any", 3, {ids_[0], ids_[1], ids_[2]}, false},
      {"revisit", "", {ids_[2], " "}, {}, 5, "revisit", 1, {ids_[2]}, false},
      {"unread", "a", {ids_[0]}, {ids_[1]}, 5, "unread", 1, {ids_[1]}, true},
      {"any", "a", {}, {ids_[0]}, 0, "any", 2, {ids_[1]}, false},
      {"any", "zzz", {}, {}, 5, "any", 0, {}, false},
  };
  for (const auto& c : cases) {
    auto r = t_.lib->Pick(ParsePickStrategy(c.strategy), c.category, c.read, c.skip, c.count);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(ToText(r->strategy), c.used) << c.strategy << "/" << c.category;
    EXPECT_EQ(r->pool, c.pool) << c.strategy << "/" << c.category;
    IDs want = c.items;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(Of(r->items), want) << c.strategy << "/" << c.category;
    EXPECT_EQ(r->wrapped, c.wrapped) << c.strategy << "/" << c.category;
  }
}

TEST_F(Reading, PickReturnsAtMostTen) {
  std::vector<std::tuple<std::string, int64_t, std::string>> many(12, {"a", 100, "2020-01-01"});
  Load(many);
  EXPECT_EQ(t_.lib->Pick(PickStrategy::Any, "", {}, {}, 50)->items.size(), 10u);
  EXPECT_EQ(t_.lib->Pick(PickStrategy::Any, "", {}, {}, -1)->items.size(), 1u);
}

TEST_F(Reading, PlanPacksTheBudget) {
  // Newest first: 4, 5, 5, 6 minutes become 6, 5, 5, 4 in window order.
  Load({{"a", 1800, "d"}, {"a", 2250, "d"}, {"a", 2250, "d"}, {"a", 2700, "d"}});
  // Of 6, 5, 5 and 4 minutes the 6 goes in first; a 5 would make 11, so both are passed over, and
  // the 4 fills the budget to exactly 10.
  auto plan = t_.lib->Plan(10, "", PlanOrder::Newest, 0, {}, {}, {}, 0);
  ASSERT_TRUE(plan) << plan.error().Text();
  EXPECT_EQ(Of(plan->picks), (IDs{ids_[3], ids_[0]}));
  EXPECT_EQ(plan->used, 10);
  EXPECT_EQ(Of(plan->rest), (IDs{ids_[2], ids_[1]}));
  EXPECT_EQ(plan->pool, 4);
  EXPECT_FALSE(plan->fallback);

  // Zero stands for the default of 25 minutes; other values are held between 5 and 240.
  for (auto [asked, budget] : {std::pair{0, 25}, {3, 5}, {1000, 240}}) {
    EXPECT_EQ(t_.lib->Plan(asked, "", PlanOrder::Newest, 0, {}, {}, {}, 0)->budget, budget) << asked;
  }
  auto none = t_.lib->Plan(10, "", PlanOrder::Newest, 0, ids_, {}, {}, 0);
  EXPECT_EQ(none->pool, 0);
  EXPECT_TRUE(none->picks.empty());
  EXPECT_EQ(none->budget, 10);
}

TEST_F(Reading, PlanResumesBegunArticlesFirst) {
  Load({{"a", 2700, "d"}, {"a", 450, "d"}, {"b", 2700, "d"}});
  // Half of 6 minutes leaves 3 for ids_[2] and, by its last row, for ids_[0]. The 0.95 row must
  // not count: it would leave about 0.3 minutes, which would fit the budget and change the second
  // pick.
  std::vector<Started> started = {
      {ids_[2], 0.5}, {ids_[0], 0.02}, {ids_[0], 0.95}, {"missing", 0.5}, {ids_[0], 0.5}};
  auto plan = t_.lib->Plan(5, "", PlanOrder::Oldest, 0, {}, started, {}, 0);
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->picks.size(), 2u);
  EXPECT_EQ(plan->picks[0].ref.id, ids_[2]);
  EXPECT_TRUE(plan->picks[0].resume);
  EXPECT_EQ(plan->picks[0].minutes, 3);
  EXPECT_EQ(plan->picks[1].ref.id, ids_[1])
      << "the second resume (3 minutes) no longer fits; a 1-minute one does";
  EXPECT_FALSE(plan->picks[1].resume);
  EXPECT_EQ(plan->used, 4);
}

TEST_F(Reading, PlanFallsBackToTheShortest) {
  // These take 10 and 20 minutes, so neither fits into 5, and the shorter is offered over budget.
  Load({{"a", 4500, "d"}, {"a", 9000, "d"}});
  auto plan = t_.lib->Plan(5, "", PlanOrder::Newest, 0, {}, {}, {}, 0);
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->picks.size(), 1u);
  EXPECT_EQ(plan->picks[0].minutes, 10);
  EXPECT_TRUE(plan->fallback);
  EXPECT_GT(plan->used, plan->budget);
}

TEST_F(Reading, PlanStopsAtTwelveAndWrapsTheSkipList) {
  std::vector<std::tuple<std::string, int64_t, std::string>> many(15, {"a", 100, "d"});
  Load(many);
  // Each article takes one minute, so the limit of twelve picks ends the plan long before 240
  // minutes do; the other three make up the rest.
  auto plan = t_.lib->Plan(240, "", PlanOrder::Newest, 0, {}, {}, {}, 3);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->picks.size(), 12u);
  EXPECT_EQ(plan->used, 12);
  EXPECT_EQ(plan->rest.size(), 3u);

  // With every id skipped the skip list is set aside, and five one-minute articles fill the
  // budget.
  auto wrapped = t_.lib->Plan(5, "", PlanOrder::Newest, 0, {}, {}, ids_, 0);
  EXPECT_TRUE(wrapped->wrapped);
  EXPECT_EQ(wrapped->picks.size(), 5u);
}

TEST_F(Reading, ShuffleFollowsTheSeed) {
  std::vector<std::tuple<std::string, int64_t, std::string>> many(30, {"a", 100, "d"});
  Load(many);
  auto order = [&](uint64_t seed) {
    return Of(t_.lib->Plan(5, "", PlanOrder::Shuffle, seed, {}, {}, {}, 20)->rest);
  };
  EXPECT_EQ(order(42), order(42));
  EXPECT_NE(order(42), order(43));
  // Seed 0 asks for a new order on each call. Twenty of thirty articles are compared, so equal
  // orders by chance are next to impossible.
  EXPECT_NE(order(0), order(0));
}

}  // namespace
}  // namespace orvane::library
