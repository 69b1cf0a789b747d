/*
 * Keeps running counts of tags, categories and titles over article rows. Count reads the whole
 * table and Apply takes the rows a synchronisation removed and wrote; both go through Add with +1
 * or -1, which moves the plain counts and the ranked sets together, so the queries read their
 * answer off the front. A row taken out must equal the row put in earlier, or the counts drift.
 */
#include "library/cache/tallies.h"

#include <algorithm>

#include "library/format/tags.h"
#include "library/format/utf8.h"
#include "sqlitex/sqlitex.h"

namespace orvane::library::cache {

namespace {

// Good within one run: std::hash need not give the same value in the next, so the key must not be
// stored.
uint64_t TitleKey(std::string_view folded) { return std::hash<std::string_view>{}(folded); }

}  // namespace

Result<Tallies> Tallies::Count(sqlitex::Conn& conn) {
  Tallies t;
  auto st = TRY(conn.Query("SELECT id, category, title, author, tags FROM articles"));
  Row row;
  while (TRY(st.Step())) {
    row.id = st.Text(0);
    row.category = st.Text(1);
    row.title = st.Text(2);
    row.author = st.Text(3);
    row.tags = st.Text(4);
    t.Add(row, 1);
  }
  return t;
}

void Tallies::Apply(const std::vector<Row>& gone, const std::vector<Row>& added) {
  // Removals go first: a rewritten row can be in both lists under one identifier, and Add with -1
  // erases that identifier from its title's list, which would take the fresh entry along.
  for (const Row& r : gone) Add(r, -1);
  for (const Row& r : added) Add(r, 1);
}

void Tallies::Add(const Row& row, int delta) {
  if ((rows_[row.category] += delta) == 0) rows_.erase(row.category);
  auto& perCategory = byCategory_[row.category];
  auto& common = common_[row.category];
  for (const auto& tag : format::DecodeTags(row.tags)) {
    std::string t(format::utf8::TrimSpace(tag));
    if (t.empty()) continue;
    int64_t& uses = perCategory[t];
    // The set is ordered by count, so the old pair leaves before the count changes. Going from 2
    // to 1, {2, t} is erased and nothing is put back.
    if (uses >= 2) common.erase({uses, t});
    uses += delta;
    if (uses >= 2) common.insert({uses, t});
    if (uses == 0) perCategory.erase(t);
    auto total = tags_.try_emplace(t, 0).first;
    if (total->second != 0) ranked_.erase({total->second, total->first});
    if ((total->second += delta) == 0) {
      tags_.erase(total);
    } else {
      // The view must point at the key inside tags_, not at the local t, which ends with this
      // pass; for the same reason the pair leaves ranked_ before tags_ drops the key.
      ranked_.insert({total->second, total->first});
    }
  }
  if (perCategory.empty()) byCategory_.erase(row.category);
  if (common.empty()) common_.erase(row.category);

  const std::string title = format::BylineOf(row.title, row.author).title;
  if (title.empty()) return;
  const uint64_t key = TitleKey(title);
  std::vector<std::string>& same = titles_[key];
  if (delta > 0) {
    same.push_back(row.id);
  } else {
    std::erase(same, row.id);
    if (same.empty()) titles_.erase(key);
  }
}

std::vector<format::StatBucket> Tallies::Vocabulary(int limit) const {
  const size_t n = limit > 0 ? std::min(static_cast<size_t>(limit), ranked_.size()) : ranked_.size();
  std::vector<format::StatBucket> out;
  out.reserve(n);
  for (auto it = ranked_.begin(); out.size() < n; ++it) out.push_back({std::string(it->second), it->first});
  return out;
}

std::map<std::string, std::vector<std::string>> Tallies::CategoryTopTags(int max) const {
  std::map<std::string, std::vector<std::string>> out;
  if (max <= 0) return out;
  for (const auto& [category, common] : common_) {
    auto& list = out[category];
    for (auto it = common.begin(); it != common.end() && list.size() < static_cast<size_t>(max); ++it)
      list.push_back(it->second);
  }
  return out;
}

std::vector<std::string> Tallies::MayHaveTitle(std::string_view folded) const {
  auto it = titles_.find(TitleKey(folded));
  return it == titles_.end() ? std::vector<std::string>() : it->second;
}

}  // namespace orvane::library::cache
