// The library's reads: the search cache answers them; categories add what the folder and the
// configuration say of them.
#include <fmt/format.h>
#include <toml++/toml.h>

#include <algorithm>
#include <array>
#include <set>

#include "base/file.h"
#include "library/cache/cache.h"
#include "library/library_impl.h"
#include "library/write_internal.h"

namespace orvane::library {
namespace fs = std::filesystem;

namespace {

struct DefaultCategory {
  std::string_view id, name, description;
};

// Supplies wording only. A category listed here does not show up in Categories unless an article
// or a folder uses it.
constexpr std::array<DefaultCategory, 10> kDefaultCategories = {{
    {"agent-engineering", "Agent 工程", "Agent 架构、Harness、工具调用、记忆、上下文工程与工程实践"},
    {"rl-training", "强化学习与训练", "RL、后训练、RLHF/RLVR、预训练、数据与训练技巧"},
    {"inference-infra", "推理与基础设施", "推理优化、并行策略、算子与编译、部署与算力基础设施"},
    {"evaluation-benchmark", "评测与基准", "Benchmark、评测方法、模型与 Agent 评估"},
    {"vertical-applications", "垂直应用", "具体行业与产品形态的 AI 应用与产品复盘"},
    {"interviews-insights", "访谈与洞见", "人物访谈、对话、行业洞察与趋势判断"},
    {"thoughts", "思考与随笔", "观点、方法论与个人思考"},
    {"other-tech", "其他技术", "不属于以上主题的技术内容"},
    {"旅游", "旅游", "旅行攻略与游记"},
    {"uncategorized", "未分类", "还没分到具体分类的文章，可以在笔记库里调整"},
}};

// A category folder name that stays one level below articles/.
bool PlainCategoryID(std::string_view id) {
  // The ban on a leading dot also covers "." and "..". So "rl-training" passes, while "a/b" and
  // ".." do not.
  return !id.empty() && !id.starts_with('.') && id.find('/') == std::string_view::npos &&
         id.find('\\') == std::string_view::npos;
}

}  // namespace

// Leaves rowsPending_ as it was, so a later lookup that misses may still compare the catalogue
// again.
Status LibraryImpl::Sync() { return cache_->SyncWith(false); }

// The cache serialises its synchronisations itself, so this one needs no write lock: a write
// running beside it either finds the rows it left or compares everything again. Not taking the
// write lock also lets a write's own lookups come here without waiting for themselves.
void LibraryImpl::AwaitRows() {
  // Checked before locking so that lookups do not queue on the mutex once the rows are in.
  if (!rowsPending_) return;
  MutexLock lock(rowsMu_);
  // Another thread may have finished the synchronisation while this one waited for the lock.
  if (!rowsPending_) return;
  if (auto st = cache_->SyncWith(false); !st) {
    // The flag stays set on failure, so the next caller tries again. This caller goes on with the
    // rows there are.
    log_.Warn("library cache sync failed", {{"err", st.error()}});
    return;
  }
  rowsPending_ = false;
}

// Tells whether the catalogue differs from the one the rows were built from, by comparing the
// stored index hash from before and after.
Result<bool> LibraryImpl::Refresh() {
  WriteLock lock(*this);
  std::string before = cache_->MetaGet("index_hash");
  // A failure returns here, before either flag changes, so the rows still count as pending if they
  // did before.
  TRY(cache_->SyncWith(false));
  rowsPending_ = false;
  {
    // IndexContent reads openSynced_ under the same mutex to decide whether it may let go of
    // opening_.
    MutexLock open(openMu_);
    openSynced_ = true;
  }
  return cache_->MetaGet("index_hash") != before;
}

std::string LibraryImpl::Version() { return cache_->Version(); }

namespace {

// A lookup that found nothing while the rows were pending is asked again once they are not.
template <typename Lookup>
auto LookUp(LibraryImpl& lib, const Lookup& lookup) -> decltype(lookup()) {
  // Asked without waiting first, so a hit is quick even while rows are pending. An error counts as
  // a miss, and the second answer is final even if the synchronisation failed.
  auto found = lookup();
  if (found || !lib.RowsPending()) return found;
  lib.AwaitRows();
  return lookup();
}

}  // namespace

Result<ArticleRef> LibraryImpl::Get(std::string_view id) {
  return LookUp(*this, [&] { return cache_->Get(id); });
}

Result<ArticleRef> LibraryImpl::GetByDirectory(std::string_view dir) {
  return LookUp(*this, [&] { return cache_->GetByDirectory(dir); });
}

Result<ArticleRef> LibraryImpl::GetBySeq(int64_t seq) {
  return LookUp(*this, [&] { return cache_->GetBySeq(seq); });
}

std::optional<ArticleRef> LibraryImpl::LookupURL(std::string_view link) {
  return LookUp(*this, [&] { return cache_->LookupURL(link); });
}

std::optional<ArticleRef> LibraryImpl::LookupKey(std::string_view key) {
  return LookUp(*this, [&] { return cache_->LookupKey(key); });
}

// A list does not wait for the rows: it answers from what they hold and says so.
Result<ListResult> LibraryImpl::List(const ListQuery& query) {
  // Read before the query. If the rows arrive in between, a full list may be marked partial, but a
  // short one is not passed off as whole.
  bool pending = RowsPending();
  ListResult out = TRY(cache_->List(query));
  out.partial = pending;
  return out;
}

Result<std::vector<ArticleRef>> LibraryImpl::All() { return cache_->All(); }

Result<Stats> LibraryImpl::GetStats() {
  Stats s = TRY(cache_->GetStats(TimeNowAddDays(-7)));
  // Taken from Categories rather than the cache alone, so that folders without articles and the
  // configured names appear here too.
  s.categories = TRY(Categories());
  return s;
}

std::vector<StatBucket> LibraryImpl::TagVocabulary(int limit) { return cache_->TagVocabulary(limit); }

Status LibraryImpl::EachTrainingRow(const std::function<void(const TrainingRow&)>& fn) {
  return cache_->EachTrainingRow(fn);
}

std::string LibraryImpl::RowsVersion() { return cache_->RowsVersion(); }

Status LibraryImpl::EachTrainingRowSince(std::string_view since,
                                         const std::function<void(const TrainingRead&)>& begin,
                                         const std::function<void(const TrainingRow&)>& fn) {
  return cache_->EachTrainingRowSince(since, begin, fn);
}

std::vector<Similar> LibraryImpl::FindSimilar(std::string_view title, std::string_view author,
                                              std::string_view markdown) {
  return cache_->FindSimilar(title, author, markdown);
}

Status LibraryImpl::IndexContent(const Context& ctx) {
  // The status is held back until opening_ has been dealt with, so a failed indexing run releases
  // it as well, provided Refresh has already set openSynced_.
  Status st = cache_->IndexContent(ctx);
  MutexLock open(openMu_);
  if (openSynced_) opening_.reset();
  return st;
}

bool LibraryImpl::Indexing() const { return cache_->Indexing(); }

Result<std::vector<SearchHit>> LibraryImpl::Search(const Context& ctx, std::string_view query,
                                                   std::string_view category, int limit) {
  // Hits are rows; the full-text index may still be partial, which Indexing tells.
  AwaitRows();
  return cache_->Search(ctx, query, category, limit);
}

// Neither Pick nor Plan waits for pending rows as Search does; they choose among those the cache
// holds now.
Result<PickResult> LibraryImpl::Pick(PickStrategy strategy, std::string_view category,
                                     const std::vector<std::string>& read,
                                     const std::vector<std::string>& skip, int64_t count,
                                     std::chrono::system_clock::time_point now) {
  return cache_->Pick(strategy, category, read, skip, count, now);
}

Result<PlanResult> LibraryImpl::Plan(int64_t budget, std::string_view category, PlanOrder order,
                                     uint64_t seed, const std::vector<std::string>& read,
                                     const std::vector<Started>& started,
                                     const std::vector<std::string>& skip, int64_t restLimit) {
  return cache_->Plan(budget, category, order, seed, read, started, skip, restLimit);
}

std::set<std::string> LibraryImpl::CategoryFolders() const {
  std::set<std::string> names;
  std::error_code ec;
  // With the error_code forms a missing articles folder gives an empty set instead of throwing,
  // and an error on the way ends the loop with the names found so far.
  for (fs::directory_iterator it(root_ / "articles", ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!name.starts_with('.') && it->is_directory(ec)) names.insert(std::move(name));
  }
  return names;
}

// Each later source overrides the one before, but only where it says something: built-in wording,
// then the library configuration, then the folder's own .category.toml. If the configuration names
// a category and its file holds just a description, the result has the configured name and the
// file's description. c.id must be set beforehand.
void LibraryImpl::NameCategory(Category& c, const LibConfig& cfg) const {
  for (const auto& d : kDefaultCategories) {
    if (d.id == c.id) c.name = d.name, c.description = d.description;
  }
  if (auto it = cfg.categories.find(c.id); it != cfg.categories.end()) {
    if (!it->second.name.empty()) c.name = it->second.name;
    if (!it->second.description.empty()) c.description = it->second.description;
  }
  if (c.name.empty()) c.name = c.id;
  CatCfg own = ReadCategoryMeta(c.id);
  if (!own.name.empty()) c.name = own.name;
  if (!own.description.empty()) c.description = own.description;
}

Result<std::vector<Category>> LibraryImpl::Categories() {
  std::map<std::string, int64_t> counts = TRY(cache_->CategoryCounts());
  // try_emplace leaves existing counts alone and adds the empty folders with 0.
  for (const auto& name : CategoryFolders()) counts.try_emplace(name, 0);

  LibConfig cfg = LoadLibConfig();
  std::vector<Category> out;
  for (const auto& [id, count] : counts) {
    // Articles without a category are counted under an empty id, which is not a category to show.
    if (id.empty()) continue;
    Category c;
    c.id = id;
    c.count = count;
    NameCategory(c, cfg);
    out.push_back(std::move(c));
  }
  // Largest first, ties by id: a with 3, b with 5 and c with 3 come out as b, a, c.
  std::stable_sort(out.begin(), out.end(), [](const Category& a, const Category& b) {
    return a.count != b.count ? a.count > b.count : a.id < b.id;
  });
  return out;
}

// Whatever goes wrong yields empty fields, which NameCategory takes as "nothing to override".
CatCfg LibraryImpl::ReadCategoryMeta(std::string_view id) const {
  if (!PlainCategoryID(id)) return {};
  auto dir = SafeDir(fmt::format("articles/{}", id));
  if (!dir) return {};
  auto text = ReadFile(*dir / ".category.toml");
  if (!text) return {};
  try {
    // Parsing reports bad syntax by throwing. It is caught here so that one broken file costs only
    // its own category's wording, not the whole list.
    auto table = toml::parse(*text);
    return CatCfg{std::string(utf8::TrimSpace(table["name"].value_or(std::string()))),
                  std::string(utf8::TrimSpace(table["description"].value_or(std::string())))};
  } catch (const toml::parse_error&) {
    return {};
  }
}

}  // namespace orvane::library
