// library/*: choosing the library, browsing and searching it, reading and editing its articles,
// its categories, and its health checks. Each call looks up the attached library once and keeps
// that object to the end, so a library switched meanwhile does not affect the call.
#include "api/routes_library.h"

#include <charconv>
#include <chrono>

#include "classify/classify.h"
#include "collect/collect.h"
#include "jobs/summary.h"
#include "library/format/detect.h"
#include "library/library.h"
#include "mdblocks/json.h"
#include "mdblocks/mdblocks.h"

namespace orvane::api {
namespace {

using LibraryPtr = std::shared_ptr<library::Library>;

// ---- requests and answers ----

struct LibraryDetectOut {
  // The candidates found on this machine and the folder offered when the user picks none of them.
  json::Value candidates;
  std::string defaultRoot;
  template <typename F>
  void Fields(F&& f) {
    f("candidates", candidates), f("default_root", defaultRoot);
  }
};

// Answers in each state of the library. With none attached, configured is false, and error says
// why if opening one failed.
struct LibraryInfoOut {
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
  void Fields(F&& f) {
    f("configured", configured), f("root", root), f("error", error), f("indexing", indexing),
        f("version", version), f("stats", stats, json::kOmitEmpty), f("mobile", mobile),
        f("needs_clone", needsClone), f("clone", clone, json::kOmitEmpty);
  }
};

// The folder to attach; init is handed on to the core together with it.
struct SetRootIn {
  std::string root;
  bool init = false;
  template <typename F>
  void Fields(F&& f) {
    f("root", root), f("init", init);
  }
};

// The name and description to give a category. Only the id is required.
struct SetCategoryIn {
  std::string id;
  std::string name;
  std::string description;
  template <typename F>
  void Fields(F&& f) {
    f("id", id), f("name", name), f("description", description);
  }
};

struct MergeCategoryIn {
  std::string from;
  std::string to;
  template <typename F>
  void Fields(F&& f) {
    f("from", from), f("to", to);
  }
};

struct CategoriesOut {
  json::Value categories;
  template <typename F>
  void Fields(F&& f) {
    f("categories", categories);
  }
};

// The number of articles moved, and the category list as it stands after the merge, so the client
// need not ask again.
struct MergeCategoryOut {
  int64_t moved = 0;
  json::Value categories;
  template <typename F>
  void Fields(F&& f) {
    f("moved", moved), f("categories", categories);
  }
};

// Filters, order and page for the article list. Numbers may arrive out of range; LibraryList
// brings offset and limit into bounds before the library sees them.
struct ListIn {
  std::string category;
  std::string author;
  std::string tag;
  std::string since;
  std::string sort;
  std::vector<std::string> excludeIDs;
  int64_t offset = 0;
  int64_t limit = 0;
  template <typename F>
  void Fields(F&& f) {
    f("category", category), f("author", author), f("tag", tag), f("since", since), f("sort", sort),
        f("exclude_ids", excludeIDs), f("offset", offset), f("limit", limit);
  }
};

// The client sends what it knows about read and skipped articles with each request, so these lists
// can grow long and the route accepts a long body.
struct PickIn {
  std::string strategy;
  std::string category;
  std::vector<std::string> readIDs;
  std::vector<std::string> skipIDs;
  int64_t count = 0;
  template <typename F>
  void Fields(F&& f) {
    f("strategy", strategy), f("category", category), f("read_ids", readIDs), f("skip_ids", skipIDs),
        f("count", count);
  }
};

// An article already begun, and how far the reader got.
struct StartedIn {
  std::string id;
  double progress = 0;
  template <typename F>
  void Fields(F&& f) {
    f("id", id), f("progress", progress);
  }
};

// What a reading plan is made from. The seed comes from the client, so it is the client that
// decides whether to send the same one again.
struct PlanIn {
  int64_t budget = 0;
  std::string category;
  std::string order;
  int64_t seed = 0;
  std::vector<std::string> readIDs;
  std::vector<StartedIn> started;
  std::vector<std::string> skipIDs;
  int64_t restLimit = 0;
  template <typename F>
  void Fields(F&& f) {
    f("budget", budget), f("category", category), f("order", order), f("seed", seed), f("read_ids", readIDs),
        f("started", started), f("skip_ids", skipIDs), f("rest_limit", restLimit);
  }
};

// The id is resolved by ResolveRef, so it goes through the same look-up as in the other calls on
// one article. raw adds the Markdown texts to the parsed blocks.
struct GetIn {
  std::string id;
  bool raw = false;
  template <typename F>
  void Fields(F&& f) {
    f("id", id), f("raw", raw);
  }
};

// An article ready for display: body and summary as parsed blocks, with the raw texts left empty,
// and so left out, unless the request asked for them.
struct ArticleOut {
  json::Value ref;
  json::Value blocks;
  json::Value toc;
  json::Value summaryBlocks;
  std::string markdown;   // only when asked for the raw text
  std::string summaryMd;  // only when asked for the raw text
  std::string baseDir;
  std::string summaryMode;
  template <typename F>
  void Fields(F&& f) {
    f("ref", ref), f("blocks", blocks), f("toc", toc), f("summary_blocks", summaryBlocks),
        f("markdown", markdown, json::kOmitEmpty), f("summary_md", summaryMd, json::kOmitEmpty),
        f("base_dir", baseDir), f("summary_mode", summaryMode);
  }
};

// The article's id, then the fields of the patch at the same level; an absent key changes nothing.
struct UpdateIn {
  std::string id;
  // The fields are optional so that an absent title can be told from an empty one: the first
  // leaves the title alone, the second reaches the library as a value to set.
  std::optional<std::string> title;
  std::optional<std::string> author;
  std::optional<std::string> category;
  std::optional<std::string> summary;
  std::optional<std::vector<std::string>> tags;
  template <typename F>
  void Fields(F&& f) {
    f("id", id), f("title", title), f("author", author), f("category", category), f("summary", summary),
        f("tags", tags);
  }
};

struct ArticleRefOut {
  json::Value article;
  template <typename F>
  void Fields(F&& f) {
    f("article", article);
  }
};

struct SearchIn {
  std::string query;
  std::string category;
  int64_t limit = 0;
  template <typename F>
  void Fields(F&& f) {
    f("query", query), f("category", category), f("limit", limit);
  }
};

// indexing tells whether a pass is running now, partial whether these hits may lack articles. They
// differ when a pass ends during the search.
struct SearchOut {
  json::Value hits;
  bool indexing = false;
  bool partial = false;  // the full-text index did not hold every article yet
  template <typename F>
  void Fields(F&& f) {
    f("hits", hits), f("indexing", indexing), f("partial", partial);
  }
};

struct TagsIn {
  int64_t limit = 0;
  template <typename F>
  void Fields(F&& f) {
    f("limit", limit);
  }
};

struct TagsOut {
  json::Value tags;
  template <typename F>
  void Fields(F&& f) {
    f("tags", tags);
  }
};

// One kind of finding to repair. dry_run goes to the library together with it.
struct FixIn {
  std::string kind;
  bool dryRun = false;
  template <typename F>
  void Fields(F&& f) {
    f("kind", kind), f("dry_run", dryRun);
  }
};

// ---- helpers ----

// The category a reading filter names: its id, found by id or display name, else the text as
// given; empty means every category.
std::string ScopeOf(library::Finding& l, std::string_view text) {
  // Only spaces around the text are removed. If a category has the id "tech" and the display name
  // "技术", both give "tech", while an unknown "foo" stays "foo".
  text = textutil::TrimAscii(text);
  if (text.empty()) return {};
  // Falling back to the text as given keeps an unknown name a filter of its own. Returning empty
  // instead would widen the request to every category.
  auto [id, found] = l.FindCategory(text);
  return found ? id : std::string(text);
}

// Starts from the configured root and the last opening error, which is all there is to tell
// without a library. An attached library then replaces the root with its own.
LibraryInfoOut LibraryInfoNow(const core::App& app) {
  LibraryInfoOut out{.root = app.Cfg()->Get().library.root, .error = app.LibraryError()};
  std::shared_ptr<library::Reading> l = app.Library();
  if (!l) return out;
  out.configured = true;
  out.root = l->Root().string();
  out.indexing = l->Indexing();
  out.version = l->Version();
  // Unreadable statistics do not fail the call: stats stays null and the key is left out of the
  // answer.
  if (auto stats = l->GetStats()) out.stats = AsJSON(*stats);
  return out;
}

// Busy and not-a-library keep their own codes; any other refusal is the caller's to fix.
Result<LibraryInfoOut> LibrarySetRoot(core::App& app, const SetRootIn& in) {
  // The error is looked at only when attaching failed. On success the answer is built from the
  // library now attached, not from the request.
  if (auto set = app.SetLibraryRoot(in.root, in.init); !set) {
    const Error& err = set.error();
    if (err.Is(core::ErrBusy) || err.Is(core::ErrNotLibrary)) return std::unexpected(err);
    return std::unexpected(BadRequest("{}", err.Text()));
  }
  return LibraryInfoNow(app);
}

// Every operation below has the same shape, (library face, context, request) -> answer, so the
// route table can hand each the attached library the same way; each takes the face of the
// library it needs: reading, editing, or looking after the folder.

Result<CategoriesOut> LibraryCategories(library::Finding& l, const Context&, const Empty&) {
  return CategoriesOut{AsJSON(TRY(l.Categories()))};
}

// Unlike merging and deleting, this passes the trimmed id on, so " tech " changes the category
// "tech". The answer is the list read after the change.
Result<CategoriesOut> LibrarySetCategory(library::Editing& l, const Context& ctx, const SetCategoryIn& in) {
  std::string_view id = textutil::TrimAscii(in.id);
  if (id.empty()) return std::unexpected(BadRequest("缺少分类 id"));
  TRY(l.SetCategoryInfo(ctx, id, in.name, in.description));
  return LibraryCategories(l, ctx, {});
}

Result<MergeCategoryOut> LibraryMergeCategory(library::Editing& l, const Context& ctx,
                                              const MergeCategoryIn& in) {
  // The trimming serves only to detect blank values; the library receives both names as they were
  // sent.
  if (textutil::TrimAscii(in.from).empty() || textutil::TrimAscii(in.to).empty()) {
    return std::unexpected(BadRequest("需要 from 和 to 两个分类"));
  }
  // The merge is finished before the list is read. If reading the list fails, the caller gets that
  // error although the articles have moved.
  int moved = TRY(l.MergeCategory(ctx, in.from, in.to));
  return MergeCategoryOut{moved, TRY(LibraryCategories(l, ctx, {})).categories};
}

// The library decides what a padded id means, so it gets the id as sent.
Result<CategoriesOut> LibraryDeleteCategory(library::Editing& l, const Context& ctx, const IDIn& in) {
  if (textutil::TrimAscii(in.id).empty()) return std::unexpected(BadRequest("缺少分类 id"));
  TRY(l.DeleteCategory(ctx, in.id));
  return LibraryCategories(l, ctx, {});
}

Result<json::Value> LibraryList(library::Reading& l, const Context&, const ListIn& in) {
  // Examples: offset -5 becomes 0; limit 0 becomes 50, 120 stays, and 900 becomes 500. An
  // oversized limit is lowered here rather than refused.
  library::ListQuery query{.category = in.category,
                           .author = in.author,
                           .tag = in.tag,
                           .since = in.since,
                           .sort = in.sort,
                           .exclude = in.excludeIDs,
                           .offset = std::max<int64_t>(in.offset, 0),
                           .limit = in.limit <= 0 ? 50 : std::min<int64_t>(in.limit, 500)};
  return AsJSON(TRY(l.List(query)));
}

Result<json::Value> LibraryPick(library::Reading& l, const Context&, const PickIn& in) {
  // The strategy text is turned into its enum value and the category into an id; the id lists and
  // the count go to the library as received.
  return AsJSON(TRY(l.Pick(library::ParsePickStrategy(in.strategy), ScopeOf(l, in.category), in.readIDs,
                           in.skipIDs, in.count)));
}

Result<json::Value> LibraryPlan(library::Reading& l, const Context&, const PlanIn& in) {
  std::vector<library::Started> started;
  for (const auto& s : in.started) started.push_back({.id = s.id, .progress = s.progress});
  // The seed is signed on the wire and unsigned in the library. The cast is well defined for
  // negative values, -1 becoming the largest 64-bit number, so equal seeds stay equal.
  return AsJSON(TRY(l.Plan(in.budget, ScopeOf(l, in.category), library::ParsePlanOrder(in.order),
                           static_cast<uint64_t>(in.seed), in.readIDs, started, in.skipIDs, in.restLimit)));
}

// Only the body's table of contents is kept; a blank summary has no blocks.
Result<ArticleOut> LibraryGet(library::Reading& l, const Context&, const GetIn& in) {
  // Resolving comes first: the caller's text may not be the id itself, and the content is then
  // read by the id of the article found.
  library::ArticleRef article = TRY(library::ResolveRef(l, in.id));
  library::Content content = TRY(l.ReadContent(article.id));
  mdblocks::Document body = mdblocks::Parse(content.markdown);
  ArticleOut out{.ref = AsJSON(content.ref),
                 .blocks = json::Value(body.blocks),
                 .toc = json::Value(body.toc),
                 .summaryBlocks = json::Value::array(),
                 .baseDir = content.baseDir,
                 .summaryMode = std::string(jobs::Text(content.method))};
  // The summary blocks start as an empty array, so an article without a summary answers [] and not
  // null.
  if (!textutil::TrimAscii(content.summaryMd).empty()) {
    out.summaryBlocks = json::Value(mdblocks::Parse(content.summaryMd).blocks);
  }
  // The texts are moved out here, at their last use. Parsing the body and the summary has to stay
  // above this, or it would see emptied strings.
  if (in.raw) {
    out.markdown = std::move(content.markdown);
    out.summaryMd = std::move(content.summaryMd);
  }
  return out;
}

// Resolves the article, then applies the patch by its id, and answers with the reference the
// library returns after the update.
Result<ArticleRefOut> LibraryUpdate(library::Editing& l, const Context& ctx, const UpdateIn& in) {
  library::ArticleRef article = TRY(library::ResolveRef(l, in.id));
  library::ArticlePatch patch{.title = in.title,
                              .author = in.author,
                              .category = in.category,
                              .tags = in.tags,
                              .summary = in.summary};
  return ArticleRefOut{AsJSON(TRY(l.Update(ctx, article.id, patch)))};
}

// The article is resolved before the deletion, so a reference that matches nothing ends with that
// error and nothing is deleted.
Result<OkOut> LibraryDelete(library::Editing& l, const Context& ctx, const IDIn& in) {
  library::ArticleRef article = TRY(library::ResolveRef(l, in.id));
  TRY(l.Delete(ctx, article.id));
  return OkOut{};
}

Result<SearchOut> LibrarySearch(library::Reading& l, const Context& ctx, const SearchIn& in) {
  if (textutil::TrimAscii(in.query).empty()) return std::unexpected(BadRequest("请输入检索词"));
  // The search gives at most 50 hits and answers any larger limit with its default of 10, so
  // a larger ask is brought down to 50 rather than passed on.
  int limit = in.limit <= 0 ? 30 : static_cast<int>(std::min<int64_t>(in.limit, library::kMaxSearchHits));
  // An index pass under way may not have reached every article yet: the hits are then partial.
  bool partial = l.Indexing();
  // The category is passed as typed, without ScopeOf, which list filters for picking and planning
  // go through.
  json::Value hits = AsJSON(TRY(l.Search(ctx, in.query, in.category, limit)));
  // Asked a second time because a pass may have started during the search. If it ran before and
  // has ended since, the answer says indexing false but partial true.
  bool indexing = l.Indexing();
  return SearchOut{std::move(hits), indexing, partial || indexing};
}

Result<json::Value> LibraryStats(library::Reading& l, const Context&, const Empty&) {
  return AsJSON(TRY(l.GetStats()));
}

Result<TagsOut> LibraryTags(library::Reading& l, const Context&, const TagsIn& in) {
  // Out-of-range values fall back to the default instead of the nearest bound: 600 gives 100, not
  // 500, which differs from the article list.
  int limit = in.limit < 1 || in.limit > 500 ? 100 : static_cast<int>(in.limit);
  return TagsOut{AsJSON(l.TagVocabulary(limit))};
}

// Always a fresh audit, which then serves as the library's cached report for other callers.
Result<json::Value> LibraryAudit(library::Editing& l, const Context& ctx, const Empty&) {
  // An age of zero seconds accepts no earlier report. TRY unwraps the result and the star then
  // reaches the report behind the returned pointer.
  return AsJSON(*TRY(l.AuditCached(ctx, std::chrono::seconds(0))));
}

Result<json::Value> LibraryFix(library::Editing& l, const Context& ctx, const FixIn& in) {
  return AsJSON(TRY(l.Fix(ctx, in.kind, in.dryRun)));
}

// The task runs on the library's own lifetime, so it outlives the answer and ends with the
// library; closing the library waits for it, which keeps the plain pointer valid.
Result<OkOut> LibraryReindex(library::Maintaining& l, const Context&, const Empty&) {
  // The ctx inside the task is the one Go provides; the request's context is left unnamed above
  // and must not be used here, since it belongs to a request that is answered at once.
  l.Go("reindex", [self = &l](const Context& ctx) { return self->Reindex(ctx); });
  return OkOut{};
}

}  // namespace

// The shared pointer keeps the library alive for the caller even if another one is attached
// meanwhile. Both refusals carry the same code; only the message tells a library never chosen from
// one that failed to open.
Result<std::shared_ptr<library::Library>> Lib(const core::App& app) {
  if (LibraryPtr l = app.Library()) return l;
  std::string failure = app.LibraryError();
  if (failure.empty())
    return std::unexpected(Conflict(ErrLibraryNotConfigured, "还没有设置笔记库，请先选择笔记库目录"));
  return std::unexpected(Conflict(ErrLibraryNotConfigured, "笔记库打开失败：{}", failure));
}

// The pointer belongs to the core and is not to be deleted. A missing collector is reported as an
// internal error, since the caller cannot do anything about it.
Result<collect::Collector*> Collector(const core::App& app) {
  auto* c = app.Collector();
  if (!c) return std::unexpected(CodedError(ErrInternal, "收藏功能没有启动"));
  return c;
}

namespace {

// online asks for a comparison with the source page on top of the local check.
struct RecheckIn {
  std::string id;
  bool online = false;
  template <typename F>
  void Fields(F&& f) {
    f("id", id), f("online", online);
  }
};

struct OnlineOut {
  collect::OnlineCheck c;
  // The default is computed from c, which works because c is declared first and so is already set.
  // Giving only the check, as in OnlineOut{check}, fills in the text as well.
  std::string state = std::string(collect::ToText(c.state));
  template <typename F>
  void Fields(F&& f) {
    f("state", state), f("similarity", c.similarity), f("local_chars", c.localChars),
        f("remote_chars", c.remoteChars), f("note", c.note, json::kOmitEmpty);
  }
};

// The report's own online part is not written by Fields; it has to be copied into online, or the
// answer would leave it out.
struct RecheckOut {
  collect::RecheckReport r;
  std::optional<OnlineOut> online;
  template <typename F>
  void Fields(F&& f) {
    f("seq", r.seq), f("title", r.title), f("ok", r.ok), f("issues", r.issues),
        f("online", online, json::kOmitEmpty);
  }
};

// Takes the app as well as the library because the check is done by the collector. The article is
// resolved first, so an unknown one is reported before a missing collector.
Result<RecheckOut> LibraryRecheck(const core::App& app, library::Finding& l, const Context& ctx,
                                  const RecheckIn& in) {
  library::ArticleRef a = TRY(library::ResolveRef(l, in.id));
  auto* col = TRY(Collector(app));
  RecheckOut out{.r = TRY(col->Recheck(ctx, a.id, in.online))};
  if (out.r.online) out.online = OnlineOut{*out.r.online};
  return out;
}

struct ResummarizeIn {
  std::string id;
  template <typename F>
  void Fields(F&& f) {
    f("id", id);
  }
};

// The new summary and how it was made. The warning key appears only when there is something to
// warn about.
struct ResummarizeOut {
  std::string mode, summary;
  std::vector<std::string> tags;
  std::string warning;
  template <typename F>
  void Fields(F&& f) {
    f("mode", mode), f("summary", summary), f("tags", tags);
    if (!warning.empty()) f("warning", warning);
  }
};

// Whether the classifier can be used, with a report that is filled in even when it cannot.
struct ClassifierOut {
  bool available = false;
  json::Value report;
  template <typename F>
  void Fields(F&& f) {
    f("available", available), f("report", report);
  }
};

}  // namespace

// Most routes go through OnLibrary, which hands the operation the attached library. The ones
// written out here either have to answer without a library or need the app besides it. app is held
// by reference, so the core must outlive the routes.
void Server::LibraryRoutes() {
  if (!app_.core) return;
  core::App& app = *app_.core;
  Register(
      "library/detect", Handle<Empty>([](const Context&, const Empty&) -> Result<LibraryDetectOut> {
        return LibraryDetectOut{AsJSON(library::format::Detect()), library::format::DefaultRoot().string()};
      }));
  // Kept outside OnLibrary because a client asks this to learn whether a library is attached at
  // all.
  Register("library/info", Handle<Empty>([&app](const Context&, const Empty&) -> Result<LibraryInfoOut> {
             return LibraryInfoNow(app);
           }));
  Register("library/set_root", Handle<SetRootIn>([&app](const Context&, const SetRootIn& in) {
             return LibrarySetRoot(app, in);
           }));
  Register("library/categories", Handle<Empty>(OnLibrary<Empty>(app, LibraryCategories)));
  Register("library/set_category", Handle<SetCategoryIn>(OnLibrary<SetCategoryIn>(app, LibrarySetCategory)));
  Register("library/merge_category",
           Handle<MergeCategoryIn>(OnLibrary<MergeCategoryIn>(app, LibraryMergeCategory)));
  Register("library/delete_category", Handle<IDIn>(OnLibrary<IDIn>(app, LibraryDeleteCategory)));
  // List, pick and plan accept a long body because they carry lists of article ids.
  Register("library/list", Handle<ListIn>(OnLibrary<ListIn>(app, LibraryList)), kLongBody);
  Register("library/pick", Handle<PickIn>(OnLibrary<PickIn>(app, LibraryPick)), kLongBody);
  Register("library/plan", Handle<PlanIn>(OnLibrary<PlanIn>(app, LibraryPlan)), kLongBody);
  Register("library/get", Handle<GetIn>(OnLibrary<GetIn>(app, LibraryGet)));
  // Registered without Handle because it writes its response itself instead of returning a JSON
  // value. Only a failure is turned into an error answer here.
  Register("library/asset", [this, &app](httpx::ResponseWriter& w, const httpx::Request& r) {
    if (auto served = LibraryAsset(app, w, r); !served) WriteErr(w, served.error());
  });
  Register("library/update", Handle<UpdateIn>(OnLibrary<UpdateIn>(app, LibraryUpdate)), kLongBody);
  Register("library/delete", Handle<IDIn>(OnLibrary<IDIn>(app, LibraryDelete)));
  Register("library/search", Handle<SearchIn>(OnLibrary<SearchIn>(app, LibrarySearch)));
  Register("library/stats", Handle<Empty>(OnLibrary<Empty>(app, LibraryStats)));
  Register("library/tags", Handle<TagsIn>(OnLibrary<TagsIn>(app, LibraryTags)));
  Register("library/audit", Handle<Empty>(OnLibrary<Empty>(app, LibraryAudit)));
  Register("library/fix", Handle<FixIn>(OnLibrary<FixIn>(app, LibraryFix)));
  Register("library/reindex", Handle<Empty>(OnLibrary<Empty>(app, LibraryReindex)));
  // Wrapped in a lambda to add the app, since OnLibrary passes on just the library, the context
  // and the request.
  Register("library/recheck", Handle<RecheckIn>(OnLibrary<RecheckIn>(
                                  app, [&app](library::Finding& l, const Context& ctx, const RecheckIn& in) {
                                    return LibraryRecheck(app, l, ctx, in);
                                  })));
  Register(
      "library/resummarize",
      Handle<ResummarizeIn>([&app](const Context& ctx, const ResummarizeIn& in) -> Result<ResummarizeOut> {
        // l is kept for the whole call, so the library stays alive while the summary is made. The
        // collector is fetched after the article is resolved, so an unknown reference is reported
        // first.
        std::shared_ptr<library::Finding> l = TRY(Lib(app));
        library::ArticleRef a = TRY(library::ResolveRef(*l, in.id));
        auto* col = TRY(Collector(app));
        auto r = TRY(col->Resummarize(ctx, a.id));
        return ResummarizeOut{std::string(jobs::Text(r.mode)), r.summary, r.tags, r.warning};
      }));
  Register("library/classifier", Handle<Empty>([&app](const Context&, const Empty&) -> Result<ClassifierOut> {
             ClassifierOut out;
             // Uses the plain getters instead of Lib and Collector, because a missing library or
             // collector is an answer here and not an error.
             auto l = app.Library();
             auto* col = app.Collector();
             if (l && col) {
               if (auto m = col->Classifier(*l)) {
                 out.available = m->Usable();
                 // ReportJSON gives text; parsing it places the report in the answer as an object
                 // and not as a quoted string.
                 out.report = json::Value::parse(classify::ReportJSON(m->GetReport()));
               }
             }
             // Without a library, a collector or a classifier the report is still null, so an
             // empty one is written and clients get the same shape each time.
             if (out.report.is_null()) out.report = json::Value::parse(classify::ReportJSON({}));
             return out;
           }));
}

}  // namespace orvane::api
