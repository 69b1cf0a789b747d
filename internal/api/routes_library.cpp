// library/*: choosing the library, browsing and searching it, reading and editing its articles,
// its categories, and its health checks. Each call looks up the attached library once and keeps
// that object to the end, so a library switched meanwhile does not affect the call.
#include "api/routes_library.h"

#include <charconv>
#include <chrono>

#include "classify/classify.h"
#include "collect/collect.h"
#include "library/library.h"
#include "mdblocks/json.h"
#include "mdblocks/mdblocks.h"

namespace orvane::api {
namespace {

using LibraryPtr = std::shared_ptr<library::Library>;

// ---- requests and answers ----

struct libraryDetectOut {
  json::Value candidates;
  std::string defaultRoot;
  template <typename F>
  void fields(F&& f) {
    f("candidates", candidates), f("default_root", defaultRoot);
  }
};

struct libraryInfoOut {
  bool configured = false;
  std::string root;
  std::string error;
  bool indexing = false;
  std::string version;
  json::Value stats;  // null when they cannot be read
  bool mobile = false;
  bool needsClone = false;
  std::optional<core::CloneState> clone;  // only a core that downloads libraries reports one
  template <typename F>
  void fields(F&& f) {
    f("configured", configured), f("root", root), f("error", error), f("indexing", indexing),
        f("version", version), f("stats", stats, json::omitEmpty), f("mobile", mobile),
        f("needs_clone", needsClone), f("clone", clone, json::omitEmpty);
  }
};

struct setRootIn {
  std::string root;
  bool init = false;
  template <typename F>
  void fields(F&& f) {
    f("root", root), f("init", init);
  }
};

struct setCategoryIn {
  std::string id;
  std::string name;
  std::string description;
  template <typename F>
  void fields(F&& f) {
    f("id", id), f("name", name), f("description", description);
  }
};

struct mergeCategoryIn {
  std::string from;
  std::string to;
  template <typename F>
  void fields(F&& f) {
    f("from", from), f("to", to);
  }
};

struct categoriesOut {
  json::Value categories;
  template <typename F>
  void fields(F&& f) {
    f("categories", categories);
  }
};

struct mergeCategoryOut {
  int64_t moved = 0;
  json::Value categories;
  template <typename F>
  void fields(F&& f) {
    f("moved", moved), f("categories", categories);
  }
};

struct listIn {
  std::string category;
  std::string author;
  std::string tag;
  std::string since;
  std::string sort;
  std::vector<std::string> excludeIds;
  int64_t offset = 0;
  int64_t limit = 0;
  template <typename F>
  void fields(F&& f) {
    f("category", category), f("author", author), f("tag", tag), f("since", since), f("sort", sort),
        f("exclude_ids", excludeIds), f("offset", offset), f("limit", limit);
  }
};

struct pickIn {
  std::string strategy;
  std::string category;
  std::vector<std::string> readIds;
  std::vector<std::string> skipIds;
  int64_t count = 0;
  template <typename F>
  void fields(F&& f) {
    f("strategy", strategy), f("category", category), f("read_ids", readIds), f("skip_ids", skipIds),
        f("count", count);
  }
};

struct startedIn {
  std::string id;
  double progress = 0;
  template <typename F>
  void fields(F&& f) {
    f("id", id), f("progress", progress);
  }
};

struct planIn {
  int64_t budget = 0;
  std::string category;
  std::string order;
  int64_t seed = 0;
  std::vector<std::string> readIds;
  std::vector<startedIn> started;
  std::vector<std::string> skipIds;
  int64_t restLimit = 0;
  template <typename F>
  void fields(F&& f) {
    f("budget", budget), f("category", category), f("order", order), f("seed", seed), f("read_ids", readIds),
        f("started", started), f("skip_ids", skipIds), f("rest_limit", restLimit);
  }
};

struct getIn {
  std::string id;
  bool raw = false;
  template <typename F>
  void fields(F&& f) {
    f("id", id), f("raw", raw);
  }
};

struct articleOut {
  json::Value ref;
  json::Value blocks;
  json::Value toc;
  json::Value summaryBlocks;
  std::string markdown;   // only when asked for the raw text
  std::string summaryMd;  // only when asked for the raw text
  std::string baseDir;
  std::string summaryMode;
  template <typename F>
  void fields(F&& f) {
    f("ref", ref), f("blocks", blocks), f("toc", toc), f("summary_blocks", summaryBlocks),
        f("markdown", markdown, json::omitEmpty), f("summary_md", summaryMd, json::omitEmpty),
        f("base_dir", baseDir), f("summary_mode", summaryMode);
  }
};

// The article's id, then the fields of the patch at the same level; an absent key changes nothing.
struct updateIn {
  std::string id;
  std::optional<std::string> title;
  std::optional<std::string> author;
  std::optional<std::string> category;
  std::optional<std::string> summary;
  std::optional<std::vector<std::string>> tags;
  template <typename F>
  void fields(F&& f) {
    f("id", id), f("title", title), f("author", author), f("category", category), f("summary", summary),
        f("tags", tags);
  }
};

struct articleRefOut {
  json::Value article;
  template <typename F>
  void fields(F&& f) {
    f("article", article);
  }
};

struct searchIn {
  std::string query;
  std::string category;
  int64_t limit = 0;
  template <typename F>
  void fields(F&& f) {
    f("query", query), f("category", category), f("limit", limit);
  }
};

struct searchOut {
  json::Value hits;
  bool indexing = false;
  template <typename F>
  void fields(F&& f) {
    f("hits", hits), f("indexing", indexing);
  }
};

struct tagsIn {
  int64_t limit = 0;
  template <typename F>
  void fields(F&& f) {
    f("limit", limit);
  }
};

struct tagsOut {
  json::Value tags;
  template <typename F>
  void fields(F&& f) {
    f("tags", tags);
  }
};

struct fixIn {
  std::string kind;
  bool dryRun = false;
  template <typename F>
  void fields(F&& f) {
    f("kind", kind), f("dry_run", dryRun);
  }
};

// ---- helpers ----

std::optional<int64_t> wholeNumber(std::string_view text) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// The category a reading filter names: its id, found by id or display name, else the text as
// given; empty means every category.
std::string scopeOf(library::Library& l, std::string_view text) {
  text = textutil::TrimAscii(text);
  if (text.empty()) return {};
  auto [id, found] = l.FindCategory(text);
  return found ? id : std::string(text);
}

libraryInfoOut libraryInfoNow(const core::App& app) {
  libraryInfoOut out{.root = app.Cfg->Get().library.root, .error = app.LibraryError()};
  LibraryPtr l = app.Library();
  if (!l) return out;
  out.configured = true;
  out.root = l->Root().string();
  out.indexing = l->Indexing();
  out.version = l->Version();
  if (auto stats = l->GetStats()) out.stats = asJSON(*stats);
  return out;
}

// Busy and not-a-library keep their own codes; any other refusal is the caller's to fix.
Result<libraryInfoOut> librarySetRoot(core::App& app, const setRootIn& in) {
  if (auto set = app.SetLibraryRoot(in.root, in.init); !set) {
    const Error& err = set.error();
    if (err.Is(core::ErrBusy) || err.Is(core::ErrNotLibrary)) return std::unexpected(err);
    return std::unexpected(badRequest("{}", err.Text()));
  }
  return libraryInfoNow(app);
}

// Every operation below has the same shape, (library, context, request) -> answer, so the route
// table can hand each the attached library the same way.

Result<categoriesOut> libraryCategories(library::Library& l, const Context&, const empty&) {
  return categoriesOut{asJSON(TRY(l.Categories()))};
}

Result<categoriesOut> librarySetCategory(library::Library& l, const Context& ctx, const setCategoryIn& in) {
  std::string_view id = textutil::TrimAscii(in.id);
  if (id.empty()) return std::unexpected(badRequest("缺少分类 id"));
  TRY(l.SetCategoryInfo(ctx, id, in.name, in.description));
  return libraryCategories(l, ctx, {});
}

Result<mergeCategoryOut> libraryMergeCategory(library::Library& l, const Context& ctx, const mergeCategoryIn& in) {
  if (textutil::TrimAscii(in.from).empty() || textutil::TrimAscii(in.to).empty()) {
    return std::unexpected(badRequest("需要 from 和 to 两个分类"));
  }
  int moved = TRY(l.MergeCategory(ctx, in.from, in.to));
  return mergeCategoryOut{moved, TRY(libraryCategories(l, ctx, {})).categories};
}

// The library decides what a padded id means, so it gets the id as sent.
Result<categoriesOut> libraryDeleteCategory(library::Library& l, const Context& ctx, const idIn& in) {
  if (textutil::TrimAscii(in.id).empty()) return std::unexpected(badRequest("缺少分类 id"));
  TRY(l.DeleteCategory(ctx, in.id));
  return libraryCategories(l, ctx, {});
}

Result<json::Value> libraryList(library::Library& l, const Context&, const listIn& in) {
  library::ListQuery query{.Category = in.category,
                           .Author = in.author,
                           .Tag = in.tag,
                           .Since = in.since,
                           .Sort = in.sort,
                           .Exclude = in.excludeIds,
                           .Offset = std::max<int64_t>(in.offset, 0),
                           .Limit = in.limit <= 0 ? 50 : std::min<int64_t>(in.limit, 500)};
  return asJSON(TRY(l.List(query)));
}

Result<json::Value> libraryPick(library::Library& l, const Context&, const pickIn& in) {
  return asJSON(TRY(l.Pick(in.strategy, scopeOf(l, in.category), in.readIds, in.skipIds, in.count)));
}

Result<json::Value> libraryPlan(library::Library& l, const Context&, const planIn& in) {
  std::vector<library::Started> started;
  for (const auto& s : in.started) started.push_back({.ID = s.id, .Progress = s.progress});
  return asJSON(TRY(l.Plan(in.budget, scopeOf(l, in.category), in.order, static_cast<uint64_t>(in.seed),
                           in.readIds, started, in.skipIds, in.restLimit)));
}

// Only the body's table of contents is kept; a blank summary has no blocks.
Result<articleOut> libraryGet(library::Library& l, const Context&, const getIn& in) {
  library::ArticleRef article = TRY(ref(l, in.id));
  library::Content content = TRY(l.ReadContent(article.ID));
  mdblocks::Document body = mdblocks::Parse(content.Markdown);
  articleOut out{.ref = asJSON(content.Ref),
                 .blocks = json::Value(body.blocks),
                 .toc = json::Value(body.toc),
                 .summaryBlocks = json::Value::array(),
                 .baseDir = content.BaseDir,
                 .summaryMode = std::string(library::ToText(content.Method))};
  if (!textutil::TrimAscii(content.SummaryMD).empty()) {
    out.summaryBlocks = json::Value(mdblocks::Parse(content.SummaryMD).blocks);
  }
  if (in.raw) {
    out.markdown = std::move(content.Markdown);
    out.summaryMd = std::move(content.SummaryMD);
  }
  return out;
}

Result<articleRefOut> libraryUpdate(library::Library& l, const Context& ctx, const updateIn& in) {
  library::ArticleRef article = TRY(ref(l, in.id));
  library::ArticlePatch patch{
      .Title = in.title, .Author = in.author, .Category = in.category, .Tags = in.tags, .Summary = in.summary};
  return articleRefOut{asJSON(TRY(l.Update(ctx, article.ID, patch)))};
}

Result<okOut> libraryDelete(library::Library& l, const Context& ctx, const idIn& in) {
  library::ArticleRef article = TRY(ref(l, in.id));
  TRY(l.Delete(ctx, article.ID));
  return okOut{};
}

Result<searchOut> librarySearch(library::Library& l, const Context&, const searchIn& in) {
  if (textutil::TrimAscii(in.query).empty()) return std::unexpected(badRequest("请输入检索词"));
  // The search gives at most 50 hits and answers any larger limit with its default of 10, so
  // a larger ask is brought down to 50 rather than passed on.
  int limit = in.limit <= 0 ? 30 : static_cast<int>(std::min<int64_t>(in.limit, library::kMaxSearchHits));
  json::Value hits = asJSON(TRY(l.Search(in.query, in.category, limit)));
  return searchOut{std::move(hits), l.Indexing()};
}

Result<json::Value> libraryStats(library::Library& l, const Context&, const empty&) {
  return asJSON(TRY(l.GetStats()));
}

Result<tagsOut> libraryTags(library::Library& l, const Context&, const tagsIn& in) {
  int limit = in.limit < 1 || in.limit > 500 ? 100 : static_cast<int>(in.limit);
  return tagsOut{asJSON(l.TagVocabulary(limit))};
}

// Always a fresh audit, which then serves as the library's cached report for other callers.
Result<json::Value> libraryAudit(library::Library& l, const Context& ctx, const empty&) {
  return asJSON(*TRY(l.AuditCached(ctx, std::chrono::seconds(0))));
}

Result<json::Value> libraryFix(library::Library& l, const Context& ctx, const fixIn& in) {
  return asJSON(TRY(l.Fix(ctx, in.kind, in.dryRun)));
}

// The task runs on the library's own lifetime, so it outlives the answer and ends with the
// library; closing the library waits for it, which keeps the plain pointer valid.
Result<okOut> libraryReindex(library::Library& l, const Context&, const empty&) {
  l.Go("reindex", [self = &l](const Context& ctx) { return self->Reindex(ctx); });
  return okOut{};
}

}  // namespace

Result<std::shared_ptr<library::Library>> lib(const core::App& app) {
  if (LibraryPtr l = app.Library()) return l;
  std::string failure = app.LibraryError();
  if (failure.empty()) return std::unexpected(conflict(ErrLibraryNotConfigured, "还没有设置笔记库，请先选择笔记库目录"));
  return std::unexpected(conflict(ErrLibraryNotConfigured, "笔记库打开失败：{}", failure));
}

Result<collect::Collector*> collector(const core::App& app) {
  auto* c = dynamic_cast<collect::Collector*>(app.Col.get());
  if (!c) return std::unexpected(codedError(ErrInternal, "收藏功能没有启动"));
  return c;
}

Result<library::ArticleRef> ref(library::Library& l, std::string_view reference) {
  std::string_view text = textutil::TrimAscii(reference);
  std::string_view key = text.starts_with('#') ? text.substr(1) : text;
  if (key.empty()) return std::unexpected(notFound("缺少文章引用（序号或 id）"));
  if (auto seq = wholeNumber(key)) {
    if (auto found = l.GetBySeq(*seq)) return found;
  }
  if (auto found = l.Get(key)) return found;
  if (auto found = l.GetByDirectory(key)) return found;
  return std::unexpected(notFound("找不到文章：{}", text));
}

namespace {

struct recheckIn {
  std::string id;
  bool online = false;
  template <typename F>
  void fields(F&& f) {
    f("id", id), f("online", online);
  }
};

struct onlineOut {
  collect::OnlineCheck c;
  template <typename F>
  void fields(F&& f) {
    f("state", c.State), f("similarity", c.Similarity), f("local_chars", c.LocalChars),
        f("remote_chars", c.RemoteChars), f("note", c.Note, json::omitEmpty);
  }
};

struct recheckOut {
  collect::RecheckReport r;
  std::optional<onlineOut> online;
  template <typename F>
  void fields(F&& f) {
    f("seq", r.Seq), f("title", r.Title), f("ok", r.OK), f("issues", r.Issues), f("online", online, json::omitEmpty);
  }
};

Result<recheckOut> libraryRecheck(const core::App& app, library::Library& l, const Context& ctx, const recheckIn& in) {
  library::ArticleRef a = TRY(ref(l, in.id));
  auto* col = TRY(collector(app));
  recheckOut out{.r = TRY(col->Recheck(ctx, a.ID, in.online))};
  if (out.r.Online) out.online = onlineOut{*out.r.Online};
  return out;
}

struct resummarizeIn {
  std::string id;
  template <typename F>
  void fields(F&& f) {
    f("id", id);
  }
};

struct resummarizeOut {
  std::string mode, summary;
  std::vector<std::string> tags;
  std::string warning;
  template <typename F>
  void fields(F&& f) {
    f("mode", mode), f("summary", summary), f("tags", tags);
    if (!warning.empty()) f("warning", warning);
  }
};

struct classifierOut {
  bool available = false;
  json::Value report;
  template <typename F>
  void fields(F&& f) {
    f("available", available), f("report", report);
  }
};

}  // namespace

void Server::libraryRoutes() {
  if (!app_.core) return;
  core::App& app = *app_.core;
  Register("library/detect", handle<empty>([](const Context&, const empty&) -> Result<libraryDetectOut> {
             return libraryDetectOut{asJSON(library::Detect()), library::DefaultRoot().string()};
           }));
  Register("library/info", handle<empty>([&app](const Context&, const empty&) -> Result<libraryInfoOut> {
             return libraryInfoNow(app);
           }));
  Register("library/set_root", handle<setRootIn>([&app](const Context&, const setRootIn& in) {
             return librarySetRoot(app, in);
           }));
  Register("library/categories", handle<empty>(onLibrary<empty>(app, libraryCategories)));
  Register("library/set_category", handle<setCategoryIn>(onLibrary<setCategoryIn>(app, librarySetCategory)));
  Register("library/merge_category", handle<mergeCategoryIn>(onLibrary<mergeCategoryIn>(app, libraryMergeCategory)));
  Register("library/delete_category", handle<idIn>(onLibrary<idIn>(app, libraryDeleteCategory)));
  Register("library/list", handle<listIn>(onLibrary<listIn>(app, libraryList)));
  Register("library/pick", handle<pickIn>(onLibrary<pickIn>(app, libraryPick)));
  Register("library/plan", handle<planIn>(onLibrary<planIn>(app, libraryPlan)));
  Register("library/get", handle<getIn>(onLibrary<getIn>(app, libraryGet)));
  Register("library/asset", [this, &app](httpx::ResponseWriter& w, const httpx::Request& r) {
    if (auto served = libraryAsset(app, w, r); !served) writeErr(w, served.error());
  });
  Register("library/update", handle<updateIn>(onLibrary<updateIn>(app, libraryUpdate)));
  Register("library/delete", handle<idIn>(onLibrary<idIn>(app, libraryDelete)));
  Register("library/search", handle<searchIn>(onLibrary<searchIn>(app, librarySearch)));
  Register("library/stats", handle<empty>(onLibrary<empty>(app, libraryStats)));
  Register("library/tags", handle<tagsIn>(onLibrary<tagsIn>(app, libraryTags)));
  Register("library/audit", handle<empty>(onLibrary<empty>(app, libraryAudit)));
  Register("library/fix", handle<fixIn>(onLibrary<fixIn>(app, libraryFix)));
  Register("library/reindex", handle<empty>(onLibrary<empty>(app, libraryReindex)));
  Register("library/recheck", handle<recheckIn>(onLibrary<recheckIn>(
                                  app, [&app](library::Library& l, const Context& ctx, const recheckIn& in) {
                                    return libraryRecheck(app, l, ctx, in);
                                  })));
  Register("library/resummarize", handle<resummarizeIn>([&app](const Context& ctx, const resummarizeIn& in)
                                                             -> Result<resummarizeOut> {
             std::shared_ptr<library::Library> l = TRY(lib(app));
             library::ArticleRef a = TRY(ref(*l, in.id));
             auto* col = TRY(collector(app));
             auto r = TRY(col->Resummarize(ctx, a.ID));
             return resummarizeOut{r.Mode, r.Summary, r.Tags, r.Warning};
           }));
  Register("library/classifier", handle<empty>([&app](const Context&, const empty&) -> Result<classifierOut> {
             classifierOut out;
             auto l = app.Library();
             auto* col = dynamic_cast<collect::Collector*>(app.Col.get());
             if (l && col) {
               if (auto m = col->Classifier(*l)) {
                 out.available = m->Usable();
                 out.report = json::Value::parse(classify::ReportJSON(m->GetReport()));
               }
             }
             if (out.report.is_null()) out.report = json::Value::parse(classify::ReportJSON({}));
             return out;
           }));
}

}  // namespace orvane::api
