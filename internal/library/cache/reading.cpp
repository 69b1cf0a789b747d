// What to read now: random picks by strategy and reading plans that fill a number of minutes.
// Both read only the search cache; the reading history stays with the caller.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <random>
#include <set>

#include "library/cache/cache.h"
#include "library/cache/reading_internal.h"
#include "library/format/utf8.h"

namespace orvane::library::cache {
namespace utf8 = format::utf8;

namespace {

constexpr double kWordsPerMinute = 450;
// Stands in for a budget of zero or less. Other budgets are clamped to the two bounds below, so 3
// becomes 5 and 500 becomes 240.
constexpr int64_t kDefaultBudget = 25;
constexpr int64_t kMinBudget = 5;
constexpr int64_t kMaxBudget = 240;
// Most articles a plan considers. It also bounds the table in PackMinutes, to 81 rows of at most
// 241 entries.
constexpr int64_t kWindow = 80;
constexpr size_t kMaxResumed = 2;
// Progress counts as begun from this value up to, but not including, the next: 0.03 is resumed,
// 0.95 is not.
constexpr double kBegunFrom = 0.03;
constexpr double kBegunBelow = 0.95;
// Resumed articles count towards this too. It is applied after packing, so a plan of many short
// articles can end with minutes left over.
constexpr size_t kMaxPicks = 12;
constexpr size_t kDefaultRest = 8;
constexpr int64_t kMaxPickCount = 10;
constexpr int kDustyDays = 30;
// Bounds the placeholders one list can add. Blank entries count towards it, because CleanIDs stops
// by position in the raw list.
constexpr size_t kMaxIDs = 3000;

// A WHERE clause under construction, with the values of its placeholders in order.
struct Cond {
  std::vector<std::string> parts;
  std::vector<std::string> args;

  // The values must follow the order of the placeholders in part, since binding goes by position
  // alone. An empty part drops its values too, so an empty identifier list can be passed on
  // unchecked.
  void Add(std::string part, const std::vector<std::string>& values = {}) {
    if (part.empty()) return;
    parts.push_back(std::move(part));
    args.insert(args.end(), values.begin(), values.end());
  }
  std::string Clause() const {
    return parts.empty() ? "" : fmt::format(" WHERE {}", fmt::join(parts, " AND "));
  }
};

std::vector<std::string> CleanIDs(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  for (size_t i = 0; i < ids.size() && i < kMaxIDs; ++i) {
    auto id = utf8::TrimSpace(ids[i]);
    if (!id.empty()) out.emplace_back(id);
  }
  return out;
}

// prefix (such as "id NOT IN") with one placeholder per cleaned identifier; empty for none.
std::pair<std::string, std::vector<std::string>> IDsClause(std::string_view prefix,
                                                           const std::vector<std::string>& ids) {
  auto clean = CleanIDs(ids);
  // SQL gets no condition at all for an empty list. That is right for NOT IN, but with IN it would
  // match every row, so callers using IN must handle an empty list first.
  if (clean.empty()) return {};
  std::string marks;
  for (size_t i = 0; i < clean.size(); ++i) marks += i ? ",?" : "?";
  return {fmt::format("{} ({})", prefix, marks), std::move(clean)};
}

void AddIDs(Cond& c, std::string_view prefix, const std::vector<std::string>& ids) {
  auto [part, values] = IDsClause(prefix, ids);
  c.Add(std::move(part), values);
}

Status BindArgs(sqlitex::Stmt& st, const std::vector<std::string>& args) {
  // SQLite numbers its parameters from 1.
  for (size_t i = 0; i < args.size(); ++i) TRY(st.Bind(static_cast<int>(i + 1), args[i]));
  return Ok();
}

Result<int64_t> Count(sqlitex::Conn& conn, const Cond& c) {
  auto st = TRY(conn.Prepare("SELECT COUNT(*) FROM articles" + c.Clause()));
  TRY(BindArgs(st, c.args));
  return TRY(st.Step()) ? st.Int(0) : 0;
}

// A limit is bound after the values of the condition, so tail must hold exactly one placeholder
// when limit is given and none otherwise.
Result<std::vector<ArticleRef>> Query(sqlitex::Conn& conn, const Cond& c, std::string_view tail,
                                      std::optional<int64_t> limit = std::nullopt) {
  auto st = TRY(conn.Prepare(fmt::format("SELECT {} FROM articles{} {}", kArticleColumns, c.Clause(), tail)));
  TRY(BindArgs(st, c.args));
  if (limit) TRY(st.Bind(static_cast<int>(c.args.size() + 1), *limit));
  std::vector<ArticleRef> rows;
  while (TRY(st.Step())) rows.push_back(TRY(ScanArticle(st)));
  return rows;
}

// The strategies Pick tries in turn until one has articles. Each chain ends in Any, which filters
// by category alone, so a pick comes back empty only when the category itself is empty.
std::vector<PickStrategy> ChainOf(PickStrategy strategy) {
  switch (strategy) {
    case PickStrategy::Unread:
      return {PickStrategy::Unread, PickStrategy::Any};
    case PickStrategy::Revisit:
      return {PickStrategy::Revisit, PickStrategy::Any};
    case PickStrategy::Any:
      return {PickStrategy::Any};
    case PickStrategy::Dusty:
      break;
  }
  return {PickStrategy::Dusty, PickStrategy::Unread, PickStrategy::Any};
}

// The local date kDustyDays ago. Zero padding makes text order equal date order, which the
// collected_at comparison in PickWith relies on.
std::string DustyDate(std::chrono::system_clock::time_point now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now - std::chrono::hours(24 * kDustyDays));
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

Result<PickResult> PickWith(sqlitex::Conn& conn, PickStrategy strategy, std::string_view category,
                            const std::vector<std::string>& read, const std::vector<std::string>& skip,
                            int64_t n, std::chrono::system_clock::time_point now) {
  PickResult result{.strategy = strategy};
  Cond c;
  if (!category.empty()) c.Add("category=?", {std::string(category)});
  switch (strategy) {
    case PickStrategy::Unread:
      AddIDs(c, "id NOT IN", read);
      break;
    case PickStrategy::Revisit:
      // Leaves the pool at 0 so that Pick moves on to the next strategy. Without this return the
      // empty list would add no condition and Revisit would draw from every article.
      if (CleanIDs(read).empty()) return result;
      AddIDs(c, "id IN", read);
      break;
    case PickStrategy::Dusty:
      c.Add("collected_at<=?", {DustyDate(now)});
      AddIDs(c, "id NOT IN", read);
      break;
    case PickStrategy::Any:
      break;
  }
  // Counted before the skip list is applied, so skipped articles still belong to the pool and
  // cannot by themselves cause a change of strategy.
  result.pool = TRY(Count(conn, c));
  if (result.pool == 0) return result;

  Cond fresh = c;
  AddIDs(fresh, "id NOT IN", skip);
  // The number of parts grows only if skip held a usable identifier, which saves a second count
  // otherwise. With a pool of 3 and all 3 skipped, the count is 0, so the skip list is dropped and
  // wrapped tells the caller.
  if (fresh.parts.size() != c.parts.size() && TRY(Count(conn, fresh)) == 0) {
    result.wrapped = true;
    fresh = c;
  }
  result.items = TRY(Query(conn, fresh, "ORDER BY RANDOM() LIMIT ?", n));
  return result;
}

PlanItem ItemOf(ArticleRef ref, int64_t minutes, bool resume) {
  return PlanItem{.ref = std::move(ref), .minutes = minutes, .resume = resume};
}

// The same nonzero seed over the same articles gives the same order. Only identifiers are read for
// the whole selection; full rows are loaded just for the window.
Result<std::vector<ArticleRef>> Shuffled(sqlitex::Conn& conn, const Cond& c, uint64_t seed) {
  std::vector<std::string> ids;
  {
    // The shuffle permutes whatever order it is given, so a fixed starting order is needed for a
    // seed to be repeatable.
    auto st = TRY(conn.Prepare("SELECT id FROM articles" + c.Clause() + " ORDER BY seq"));
    TRY(BindArgs(st, c.args));
    while (TRY(st.Step())) ids.push_back(st.Text(0));
  }
  if (seed == 0) {
    seed = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  }
  std::mt19937_64 rng(seed);
  // Fisher-Yates from the back: each position swaps with one at or before it. Taking the remainder
  // directly keeps a seed's result independent of the standard library, which
  // uniform_int_distribution would not.
  for (size_t i = ids.size(); i > 1; --i) std::swap(ids[i - 1], ids[rng() % i]);
  // Cut after shuffling, so the window is drawn from the whole selection and not just its first
  // articles.
  if (ids.size() > static_cast<size_t>(kWindow)) ids.resize(static_cast<size_t>(kWindow));
  // An empty list would leave the query below without a condition, and it would load the whole
  // table.
  if (ids.empty()) return std::vector<ArticleRef>{};

  Cond chosen;
  AddIDs(chosen, "id IN", ids);
  auto rows = TRY(Query(conn, chosen, ""));
  // IN promises no row order, so the shuffled positions are kept here and the rows sorted back
  // into them.
  std::map<std::string, size_t> order;
  for (size_t i = 0; i < ids.size(); ++i) order.emplace(ids[i], i);
  std::sort(rows.begin(), rows.end(),
            [&](const ArticleRef& a, const ArticleRef& b) { return order[a.id] < order[b.id]; });
  return rows;
}

// The plan's candidates, and whether the skip list had to be ignored to find any.
Result<std::pair<std::vector<ArticleRef>, bool>> PlanWindow(sqlitex::Conn& conn, const Cond& base,
                                                            PlanOrder order, uint64_t seed,
                                                            const std::vector<std::string>& skip) {
  auto fetch = [&](const Cond& c) -> Result<std::vector<ArticleRef>> {
    if (order == PlanOrder::Shuffle) return Shuffled(conn, c, seed);
    return Query(conn, c,
                 order == PlanOrder::Oldest ? "ORDER BY seq ASC LIMIT ?" : "ORDER BY seq DESC LIMIT ?",
                 kWindow);
  };
  Cond withSkip = base;
  AddIDs(withSkip, "id NOT IN", skip);
  auto rows = fetch(withSkip);
  // Falls through to the second fetch only when the first succeeded, found nothing and skip had
  // identifiers. A failed fetch is returned as an error, not taken for an empty window.
  if (!rows || !rows->empty() || CleanIDs(skip).empty()) return std::pair{TRY(std::move(rows)), false};
  return std::pair{TRY(fetch(base)), true};
}

}  // namespace

int64_t ReadMinutes(int64_t words) {
  // Halves round up: 674 words are 1.498 and give 1, 675 are 1.5 and give 2. The floor of 1 keeps
  // even an empty article from being free in a plan.
  return std::max<int64_t>(1, static_cast<int64_t>(std::round(static_cast<double>(words) / kWordsPerMinute)));
}

// Fills a subset-sum table from the last item back, then walks it forwards to choose. For
// {6,5,5,4} and 10, item 0 is taken because the later items can make 4; both fives exceed that 4,
// and item 3 completes it, giving {0,3}.
std::vector<size_t> PackMinutes(const std::vector<int64_t>& minutes, int64_t capacity) {
  if (minutes.empty() || capacity < 1) return {};
  const size_t n = minutes.size();
  const auto cap = static_cast<size_t>(capacity);
  // can[j][t]: the items from j on can make exactly t.
  std::vector<std::vector<bool>> can(n + 1, std::vector<bool>(cap + 1, false));
  can[n][0] = true;
  for (size_t j = n; j-- > 0;) {
    for (size_t t = 0; t <= cap; ++t) {
      auto m = static_cast<size_t>(std::max<int64_t>(minutes[j], 0));
      // Either item j is left out, or it is used and the later items make the remainder. Testing m
      // <= t first keeps the unsigned subtraction from wrapping.
      can[j][t] = can[j + 1][t] || (m <= t && can[j + 1][t - m]);
    }
  }
  // The empty subset makes 0, so the search ends there at the latest, and then nothing is taken.
  size_t target = cap;
  while (target > 0 && !can[0][target]) --target;
  std::vector<size_t> taken;
  for (size_t j = 0; j < n && target > 0; ++j) {
    auto m = static_cast<size_t>(std::max<int64_t>(minutes[j], 0));
    // Taking j only when the later items can make exactly what remains ensures the walk reaches
    // the target, and trying items in order favours the earlier ones.
    if (m <= target && can[j + 1][target - m]) {
      taken.push_back(j);
      target -= m;
    }
  }
  return taken;
}

Result<PickResult> Cache::Pick(PickStrategy strategy, std::string_view category,
                               const std::vector<std::string>& read, const std::vector<std::string>& skip,
                               int64_t count, std::chrono::system_clock::time_point now) {
  auto chain = ChainOf(strategy);
  int64_t n = std::clamp<int64_t>(count, 1, kMaxPickCount);
  // A default-constructed time means the current time; passing one fixes the Dusty cutoff.
  if (now == std::chrono::system_clock::time_point{}) now = std::chrono::system_clock::now();
  auto db = TRY(Handle());
  auto conn = TRY(db->pool->Acquire());
  for (PickStrategy s : chain) {
    auto result = TRY(PickWith(*conn, s, category, read, skip, n, now));
    if (result.pool > 0) return result;
  }
  return PickResult{.strategy = chain.back()};
}

// Spends the budget in stages: begun articles first, then the best packing of the window into what
// is left, and a single shortest article if neither gave a pick. Window articles not picked fill
// rest.
Result<PlanResult> Cache::Plan(int64_t budget, std::string_view category, PlanOrder order, uint64_t seed,
                               const std::vector<std::string>& read, const std::vector<Started>& started,
                               const std::vector<std::string>& skip, int64_t restLimit) {
  PlanResult plan;
  plan.budget = std::clamp(budget <= 0 ? kDefaultBudget : budget, kMinBudget, kMaxBudget);
  int64_t left = plan.budget;

  Cond base;
  if (!category.empty()) base.Add("category=?", {std::string(category)});
  AddIDs(base, "id NOT IN", read);
  std::vector<ArticleRef> window;
  {
    auto db = TRY(Handle());
    auto conn = TRY(db->pool->Acquire());
    plan.pool = TRY(Count(*conn, base));
    if (plan.pool == 0) return plan;
    std::tie(window, plan.wrapped) = TRY(PlanWindow(*conn, base, order, seed, skip));
  }

  auto readSet = CleanIDs(read);
  // Once the window had to ignore the skip list, begun articles ignore it as well.
  auto skipSet = plan.wrapped ? std::vector<std::string>{} : CleanIDs(skip);
  auto listed = [](const std::vector<std::string>& list, const std::string& id) {
    return std::find(list.begin(), list.end(), id) != list.end();
  };
  std::vector<PlanItem> resumed;
  for (const auto& s : started) {
    if (resumed.size() >= kMaxResumed) break;
    if (s.progress < kBegunFrom || s.progress >= kBegunBelow) continue;
    if (listed(skipSet, s.id) || listed(readSet, s.id)) continue;
    auto article = Get(s.id);
    if (!article || (!category.empty() && article->category != category)) continue;
    // Only the unread share is charged, rounded up: a 6-minute article at progress 0.5 costs 3.
    auto minutes = static_cast<int64_t>(
        std::ceil((1 - s.progress) * static_cast<double>(ReadMinutes(article->wordCount))));
    resumed.push_back(ItemOf(std::move(*article), std::max<int64_t>(minutes, 1), true));
  }

  std::set<std::string> picked;
  // Every pick goes through here, keeping the list, the set of identifiers and the remaining
  // minutes in step.
  auto take = [&](const PlanItem& item) {
    plan.picks.push_back(item);
    picked.insert(item.ref.id);
    left -= item.minutes;
  };
  for (const auto& item : resumed) {
    if (item.minutes <= left) take(item);
  }
  std::vector<PlanItem> candidates;
  std::vector<int64_t> minutes;
  for (const auto& a : window) {
    int64_t m = ReadMinutes(a.wordCount);
    // A begun article can also be in the window, so it is kept from being picked twice. Both lists
    // grow together because PackMinutes returns positions that index candidates.
    if (picked.contains(a.id) || m > left) continue;
    candidates.push_back(ItemOf(a, m, false));
    minutes.push_back(m);
  }
  for (size_t i : PackMinutes(minutes, left)) {
    if (plan.picks.size() >= kMaxPicks) break;
    take(candidates[i]);
  }

  if (plan.picks.empty()) {
    std::optional<PlanItem> shortest;
    for (const auto& item : resumed) {
      // The strict comparison keeps the earlier item on a tie, so a begun article wins over an
      // equally long one from the window.
      if (!shortest || item.minutes < shortest->minutes) shortest = item;
    }
    for (const auto& a : window) {
      int64_t m = ReadMinutes(a.wordCount);
      if (!shortest || m < shortest->minutes) shortest = ItemOf(a, m, false);
    }
    if (shortest) {
      take(*shortest);
      plan.fallback = true;
    }
  }
  // Exceeds the budget after a fallback: with a budget of 5 and a shortest article of 8, left is
  // -3 and used is 8.
  plan.used = plan.budget - left;

  size_t restMax = restLimit <= 0 ? kDefaultRest : static_cast<size_t>(restLimit);
  for (const auto& a : window) {
    if (plan.rest.size() >= restMax) break;
    if (!picked.contains(a.id)) plan.rest.push_back(ItemOf(a, ReadMinutes(a.wordCount), false));
  }
  return plan;
}

}  // namespace orvane::library::cache
