// Read operations over the search cache. None takes the write lock: they run beside writes
// and see the rows of the last committed synchronisation.
#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "base/file.h"
#include "library/cache.h"
#include "library/library.h"
#include "textutil/url.h"

namespace orvane::library {
namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxExcluded = 3000;
constexpr int64_t kDefaultListLimit = 100;
constexpr int64_t kMaxListLimit = 1000;

struct DefaultCategory {
  std::string_view id, name, description;
};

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

std::string_view ListOrder(std::string_view sort) {
  if (sort == "title") return "title COLLATE NOCASE ASC, seq DESC";
  if (sort == "seq_asc" || sort == "collected_asc") return "seq ASC";
  if (sort == "words_asc") return "word_count ASC, seq DESC";
  if (sort == "words_desc") return "word_count DESC, seq DESC";
  if (sort == "published_asc") return "published='' ASC, published ASC, seq ASC";
  if (sort == "published_desc") return "published='' ASC, published DESC, seq DESC";
  return "seq DESC";
}

// %"tag"% with LIKE's wildcards escaped, so only that exact tag of a stored list matches.
std::string TagPattern(std::string_view tag) {
  std::string out = "%";
  for (char c : JSONString(tag)) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out + "%";
}

// A category folder name that stays one level below articles/.
bool PlainCategoryID(std::string_view id) {
  return !id.empty() && !id.starts_with('.') && id.find('/') == std::string_view::npos &&
         id.find('\\') == std::string_view::npos;
}

void SortBuckets(std::vector<StatBucket>& buckets) {
  std::stable_sort(buckets.begin(), buckets.end(), [](const StatBucket& a, const StatBucket& b) {
    return a.Count != b.Count ? a.Count > b.Count : a.Key < b.Key;
  });
}

}  // namespace

std::string idClause(const std::vector<std::string>& ids, std::vector<std::string>& args) {
  std::string placeholders;
  size_t limit = std::min(ids.size(), kMaxExcluded);
  for (size_t i = 0; i < limit; ++i) {
    auto id = utf8::TrimSpace(ids[i]);
    if (id.empty()) continue;
    placeholders += placeholders.empty() ? "?" : ",?";
    args.emplace_back(id);
  }
  return placeholders.empty() ? "" : "id NOT IN (" + placeholders + ")";
}

namespace {

template <typename Arg>
Result<ArticleRef> GetOne(const std::shared_ptr<Library::Cache>& db, std::string_view where, const Arg& arg) {
  auto conn = TRY(db->pool->Acquire());
  auto st = TRY(conn->Query(fmt::format("SELECT {} FROM articles WHERE {}", kArticleColumns, where), arg));
  if (!TRY(st.Step())) return Fail(ErrNotFound);
  return scanArticle(st);
}

}  // namespace

Result<ArticleRef> Library::Get(std::string_view id) { return GetOne(TRY(cache()), "id=?", id); }

Result<ArticleRef> Library::GetByDirectory(std::string_view dir) { return GetOne(TRY(cache()), "directory=?", dir); }

Result<ArticleRef> Library::GetBySeq(int64_t seq) { return GetOne(TRY(cache()), "seq=?", seq); }

std::optional<ArticleRef> Library::LookupKey(std::string_view key) {
  if (!usableKey(key)) return std::nullopt;
  auto db = cache();
  if (!db) return std::nullopt;
  std::string articleID;
  {
    auto conn = (*db)->pool->Acquire();
    if (!conn) return std::nullopt;
    auto st = (*conn)->Query("SELECT article_id FROM url_keys WHERE key=?", key);
    if (!st || !st->Step().value_or(false)) return std::nullopt;
    articleID = st->Text(0);
  }
  auto article = Get(articleID);
  if (!article) return std::nullopt;
  return *article;
}

std::optional<ArticleRef> Library::LookupURL(std::string_view link) {
  for (const auto& key : textutil::KeyVariants(link)) {
    if (auto found = LookupKey(key)) return found;
  }
  return std::nullopt;
}

Result<ListResult> Library::List(const ListQuery& q) {
  std::vector<std::string> conds;
  std::vector<std::string> args;
  if (!q.Category.empty()) conds.push_back("category=?"), args.push_back(q.Category);
  if (!q.Author.empty()) conds.push_back("author=?"), args.push_back(q.Author);
  if (!q.Tag.empty()) conds.push_back("tags LIKE ? ESCAPE '\\'"), args.push_back(TagPattern(q.Tag));
  if (!q.Since.empty()) conds.push_back("collected_at>=?"), args.push_back(q.Since);
  if (auto clause = idClause(q.Exclude, args); !clause.empty()) conds.push_back(clause);
  std::string where = conds.empty() ? "" : " WHERE " + fmt::format("{}", fmt::join(conds, " AND "));

  auto db = TRY(cache());
  auto conn = TRY(db->pool->Acquire());
  auto bindArgs = [&](sqlitex::Stmt& st) -> Status {
    for (size_t i = 0; i < args.size(); ++i) TRY(st.Bind(static_cast<int>(i + 1), args[i]));
    return Ok();
  };

  ListResult result;
  auto count = TRY(conn->Prepare("SELECT COUNT(*) FROM articles" + where));
  TRY(bindArgs(count));
  if (TRY(count.Step())) result.Total = count.Int(0);

  int64_t limit = q.Limit >= 1 && q.Limit <= kMaxListLimit ? q.Limit : kDefaultListLimit;
  auto st = TRY(conn->Prepare(fmt::format("SELECT {} FROM articles{} ORDER BY {} LIMIT ? OFFSET ?", kArticleColumns,
                                          where, ListOrder(q.Sort))));
  TRY(bindArgs(st));
  TRY(st.Bind(static_cast<int>(args.size() + 1), limit));
  TRY(st.Bind(static_cast<int>(args.size() + 2), q.Offset));
  while (TRY(st.Step())) result.Items.push_back(TRY(scanArticle(st)));
  return result;
}

Result<std::vector<ArticleRef>> Library::All() {
  auto db = TRY(cache());
  auto conn = TRY(db->pool->Acquire());
  auto st = TRY(conn->Query(fmt::format("SELECT {} FROM articles ORDER BY seq ASC", kArticleColumns)));
  std::vector<ArticleRef> all;
  while (TRY(st.Step())) all.push_back(TRY(scanArticle(st)));
  return all;
}

Result<std::vector<Category>> Library::Categories() {
  std::map<std::string, int64_t> counts;
  {
    auto db = TRY(cache());
    auto conn = TRY(db->pool->Acquire());
    auto st = TRY(conn->Query("SELECT category, COUNT(*) FROM articles GROUP BY category"));
    while (st.Step().value_or(false)) counts[st.Text(0)] = st.Int(1);
  }
  std::error_code ec;
  for (fs::directory_iterator it(root_ / "articles", ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!name.starts_with('.') && it->is_directory(ec)) counts.try_emplace(name, 0);
  }

  LibConfig cfg = loadLibConfig();
  std::vector<Category> out;
  for (const auto& [id, count] : counts) {
    if (id.empty()) continue;
    Category c;
    c.ID = id;
    c.Count = count;
    for (const auto& d : kDefaultCategories) {
      if (d.id == id) c.Name = d.name, c.Description = d.description;
    }
    if (auto it = cfg.categories.find(id); it != cfg.categories.end()) {
      if (!it->second.name.empty()) c.Name = it->second.name;
      if (!it->second.description.empty()) c.Description = it->second.description;
    }
    if (c.Name.empty()) c.Name = id;
    CatCfg own = readCategoryMeta(id);
    if (!own.name.empty()) c.Name = own.name;
    if (!own.description.empty()) c.Description = own.description;
    out.push_back(std::move(c));
  }
  std::stable_sort(out.begin(), out.end(), [](const Category& a, const Category& b) {
    return a.Count != b.Count ? a.Count > b.Count : a.ID < b.ID;
  });
  return out;
}

CatCfg Library::readCategoryMeta(std::string_view id) const {
  if (!PlainCategoryID(id)) return {};
  auto dir = SafeDir(fmt::format("articles/{}", id));
  if (!dir) return {};
  auto text = ReadFile(*dir / ".category.toml");
  if (!text) return {};
  try {
    auto table = toml::parse(*text);
    return CatCfg{std::string(utf8::TrimSpace(table["name"].value_or(std::string()))),
                  std::string(utf8::TrimSpace(table["description"].value_or(std::string())))};
  } catch (const toml::parse_error&) {
    return {};
  }
}

Result<Stats> Library::GetStats() {
  Stats s;
  {
    auto db = TRY(cache());
    auto conn = TRY(db->pool->Acquire());
    auto st = TRY(conn->Query(
        "SELECT COUNT(*), COALESCE(SUM(word_count),0), COALESCE(SUM(has_images),0) FROM articles"));
    if (TRY(st.Step())) s.Total = st.Int(0), s.Words = st.Int(1), s.WithImages = st.Int(2);

    auto single = [&](std::string_view sql, auto... args) -> int64_t {
      auto q = conn->Query(sql, args...);
      return q && q->Step().value_or(false) ? q->Int(0) : 0;
    };
    s.Last7Days = single("SELECT COUNT(*) FROM articles WHERE collected_at>=?", timeNowAddDays(-7));
    s.IndexedDocs = single("SELECT COUNT(*) FROM sketches");

    auto buckets = [&](std::string_view sql) {
      std::vector<StatBucket> out;
      auto q = conn->Query(sql);
      if (!q) return out;
      while (q->Step().value_or(false)) {
        std::string key = q->Text(0);
        if (!key.empty()) out.push_back({std::move(key), q->Int(1)});
      }
      return out;
    };
    s.ByMonth = buckets(
        "SELECT substr(collected_at,1,7) m, COUNT(*) FROM articles WHERE length(collected_at)>=7 "
        "GROUP BY m ORDER BY m DESC LIMIT 24");
    s.TopAuthors = buckets(
        "SELECT author, COUNT(*) c FROM articles WHERE author NOT IN ('','未知','unknown') "
        "GROUP BY author ORDER BY c DESC LIMIT 10");
  }
  s.Categories = TRY(Categories());
  s.TopTags = TagVocabulary(15);
  return s;
}

std::vector<StatBucket> Library::TagVocabulary(int limit) {
  std::map<std::string, int64_t> counts;
  {
    auto db = cache();
    if (!db) return {};
    auto conn = (*db)->pool->Acquire();
    if (!conn) return {};
    auto st = (*conn)->Query("SELECT tags FROM articles");
    if (!st) return {};
    while (st->Step().value_or(false)) {
      for (const auto& tag : DecodeTags(st->Text(0))) {
        auto trimmed = utf8::TrimSpace(tag);
        if (!trimmed.empty()) ++counts[std::string(trimmed)];
      }
    }
  }
  std::vector<StatBucket> out;
  for (auto& [tag, count] : counts) out.push_back({tag, count});
  SortBuckets(out);
  if (limit > 0 && static_cast<size_t>(limit) < out.size()) out.resize(static_cast<size_t>(limit));
  return out;
}

}  // namespace orvane::library
