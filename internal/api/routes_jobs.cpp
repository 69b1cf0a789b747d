// jobs/*: following the collection queue, and removing jobs that are over.
#include "api/routes.h"
#include "api/routes_library.h"
#include "base/utf8.h"
#include "collect/collect.h"
#include "events/bus.h"
#include "jobs/jobs.h"
#include "store/json.h"
#include "store/store.h"
#include "textutil/hash.h"
#include "textutil/text.h"
#include "textutil/url.h"

namespace orvane::api {
namespace {

// Job texts may be megabytes long; lists carry them cut to this many characters.
constexpr int kLightTextChars = 200;
// A pasted link fits; the database refuses much longer patterns, which is the caller's fault.
constexpr size_t kMaxJobSearchChars = 2000;

// Filters for the job list. Zero or empty means not given: no states asks for all of them, and a
// limit of 0 becomes the default of 100.
struct JobsListIn {
  std::vector<std::string> states;
  int64_t limit = 0;
  int64_t before = 0;
  std::string batchID;
  std::string search;
  template <typename F>
  void Fields(F&& f) {
    f("states", states), f("limit", limit), f("before", before), f("batch_id", batchID), f("search", search);
  }
};

// counts describes the whole queue by state and ignores the filters, so its numbers can be larger
// than the number of jobs listed.
struct JobsListOut {
  std::vector<json::Value> jobs;
  std::map<std::string, int64_t> counts;
  template <typename F>
  void Fields(F&& f) {
    f("jobs", jobs), f("counts", counts);
  }
};

struct JobOut {
  json::Value job;
  template <typename F>
  void Fields(F&& f) {
    f("job", job);
  }
};

struct ClearOut {
  int64_t removed = 0;
  template <typename F>
  void Fields(F&& f) {
    f("removed", removed);
  }
};

// The stored form writes empty lists as null; clients get [] like everywhere else.
void ListsOrEmpty(json::Value& object, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    // A key that is absent stays absent; only a null is replaced. find on a value that is not an
    // object gives end, so a null result or decision passes through unchanged.
    auto it = object.find(key);
    if (it != object.end() && it->is_null()) *it = json::Value::array();
  }
}

// The full form of a job, used as it is by jobs/get. The other answers go through LightJSON, which
// shortens the texts first and then calls this.
json::Value JobJSON(const store::Job& job) {
  json::Value out = job;
  if (auto result = out.find("result"); result != out.end()) ListsOrEmpty(*result, {"tags", "warnings"});
  if (auto decision = out.find("decision"); decision != out.end()) ListsOrEmpty(*decision, {"options"});
  return out;
}

// The copy that lists and events carry: the job with its long texts cut.
json::Value LightJSON(store::Job job) {
  // The job was taken by value, so the cuts touch this copy and not the caller's job.
  job.text = textutil::Truncate(job.text, kLightTextChars);
  job.options.providedText = textutil::Truncate(job.options.providedText, kLightTextChars);
  return JobJSON(job);
}

// Counts are read before the states are looked at, so the early return for unknown states still
// carries them.
Result<JobsListOut> JobsList(store::DB& db, const JobsListIn& in) {
  std::string_view search = textutil::TrimAscii(in.search);
  // Counts characters, not bytes: 2000 Chinese characters are accepted although they take about
  // 6000 bytes in UTF-8.
  if (utf8::Count(search) > kMaxJobSearchChars) {
    return std::unexpected(BadRequest("搜索词太长（最多 {} 个字符）", kMaxJobSearchChars));
  }
  // For example 0 or -3 gives 100, 20 stays 20, and 900 is brought down to 500.
  int64_t limit = in.limit > 0 ? std::min<int64_t>(in.limit, 500) : 100;
  JobsListOut out;
  for (auto [state, n] : TRY(db.CountJobsByState())) out.counts[std::string(jobs::Text(state))] = n;
  // A state that does not exist matches no job; when every one asked for is such, none are listed.
  std::vector<jobs::State> states;
  for (const auto& text : in.states) {
    // Unknown names are dropped one by one: with "bogus" standing for a name that does not exist,
    // {"running", "bogus"} lists running jobs.
    if (auto state = jobs::ParseState(text)) states.push_back(*state);
  }
  // Needed because an empty list is also what an unfiltered request passes to ListJobs: without
  // this return, asking for {"bogus"} alone would run the same query as asking for no state at
  // all.
  if (!in.states.empty() && states.empty()) return out;
  for (auto& job : TRY(db.ListJobs(states, limit, in.before, in.batchID, search))) {
    out.jobs.push_back(LightJSON(std::move(job)));
  }
  return out;
}

// Loads the job first, so an unknown id ends with the error of GetJob. Running and queued jobs are
// refused with a conflict; jobs in any other state can be deleted.
Result<OkOut> JobsDelete(const Services& app, const IDIn& in) {
  store::Job job = TRY(app.core->DB()->GetJob(in.id));
  if (job.state == jobs::State::Running || job.state == jobs::State::Queued) {
    return std::unexpected(Conflict(ErrBusy, "任务还在进行中，请先取消"));
  }
  TRY(app.core->DB()->DeleteJob(in.id));
  // Published after the deletion has succeeded, so listeners do not drop a job that is still
  // stored.
  app.core->Bus().Publish("job.deleted", events::Data({{"id", in.id}}));
  return OkOut{};
}

// The event goes out even when nothing was removed, with removed set to 0.
Result<ClearOut> JobsClearFinished(const Services& app) {
  int64_t removed = TRY(app.core->DB()->ClearFinishedJobs());
  app.core->Bus().Publish("job.cleared", events::Data({{"removed", removed}}));
  return ClearOut{removed};
}

// One submission as a link, a text or both. Which combinations are acceptable is left to the
// collector, since JobsSubmit checks neither field.
struct SubmitIn {
  std::string url, text, category;
  bool force = false, asNote = false;
  std::string noteTitle, source;
  template <typename F>
  void Fields(F&& f) {
    f("url", url), f("text", text), f("category", category), f("force", force), f("as_note", asNote),
        f("note_title", noteTitle), f("source", source);
  }
};

// A pasted text that may hold several links. as_note matters only when no link is found in it.
struct SubmitTextIn {
  std::string text, category;
  bool force = false, asNote = false;
  std::string source;
  template <typename F>
  void Fields(F&& f) {
    f("text", text), f("category", category), f("force", force), f("as_note", asNote), f("source", source);
  }
};

struct RejectedOut {
  std::string url, error;
  template <typename F>
  void Fields(F&& f) {
    f("url", url), f("error", error);
  }
};

// One answer for a whole paste: the accepted jobs, the links that were turned down with their
// reasons, and the batch id to list the jobs by later.
struct SubmitTextOut {
  std::vector<json::Value> jobs;
  std::string batchID;
  std::vector<RejectedOut> rejected;
  template <typename F>
  void Fields(F&& f) {
    f("jobs", jobs), f("batch_id", batchID), f("rejected", rejected);
  }
};

// The answer to a question a job has asked: the chosen option and, where needed, a typed input.
struct DecideIn {
  std::string id, optionID, input;
  template <typename F>
  void Fields(F&& f) {
    f("id", id), f("option_id", optionID), f("input", input);
  }
};

// Links collected from one pasted text; more are ignored.
constexpr size_t kMaxLinksPerText = 30;

// Restricts the source to known names, matched exactly. "cli" stays "cli", while "CLI", an empty
// text or anything else becomes "ui".
std::string JobSource(const std::string& s) {
  for (const char* known : {"ui", "cli", "mcp", "shortcut", "webhook"})
    if (s == known) return s;
  return "ui";
}

// Asks for the library only to refuse early when none is attached; the object itself is not used.
// The collector then does the work, and its refusal is passed on as a bad request.
Result<JobOut> JobsSubmit(const Services& app, const SubmitIn& in) {
  TRY(Lib(*app.core));
  auto* col = TRY(Collector(*app.core));
  auto job = col->Submit(
      {.url = in.url,
       .text = in.text,
       .source = JobSource(in.source),
       .options = {
           .category = in.category, .force = in.force, .asNote = in.asNote, .noteTitle = in.noteTitle}});
  if (!job) return std::unexpected(BadRequest("{}", job.error().Text()));
  return JobOut{LightJSON(*job)};
}

// Links come first: if the text holds any, one job is made for each and the surrounding words are
// not kept. Only a text without links can become a note, and only when the caller has agreed to
// it.
Result<SubmitTextOut> JobsSubmitText(const Services& app, const SubmitTextIn& in) {
  TRY(Lib(*app.core));
  auto* col = TRY(Collector(*app.core));
  std::string text(textutil::TrimSpace(in.text));
  if (text.empty()) return std::unexpected(BadRequest("内容不能为空"));
  auto links = textutil::ExtractURLs(text);
  // A text with 45 links yields jobs for the first 30.
  if (links.size() > kMaxLinksPerText) links.resize(kMaxLinksPerText);
  // The batch id is made before the first submission, because every job of this paste has to carry
  // the same one.
  SubmitTextOut out{.batchID = textutil::NewID()};
  std::string source = JobSource(in.source);
  if (!links.empty()) {
    for (const auto& link : links) {
      auto job = col->Submit({.url = link,
                              .source = source,
                              .batchID = out.batchID,
                              .options = {.category = in.category, .force = in.force}});
      // A refused link does not stop the rest: with three links of which the second fails, the
      // answer holds two jobs and one rejection.
      if (job)
        out.jobs.push_back(LightJSON(*job));
      else
        out.rejected.push_back({link, job.error().Text()});
    }
    return out;
  }
  // The distinct code lets a client ask the user and send the same text again with as_note set.
  if (!in.asNote) return std::unexpected(Conflict(ErrNoURL, "没有找到链接。要把这段文字存成笔记吗？"));
  auto job = col->Submit({.text = text,
                          .source = source,
                          .batchID = out.batchID,
                          .options = {.category = in.category, .asNote = true}});
  if (!job) return std::unexpected(BadRequest("{}", job.error().Text()));
  out.jobs.push_back(LightJSON(*job));
  return out;
}

struct PeekIn {
  std::string url;
  template <typename F>
  void Fields(F&& f) {
    f("url", url);
  }
};

// What a look at a link found, before anything is collected. url, kind and verdict are written
// each time; the rest is left out when empty.
struct PreviewOut {
  collect::Preview p;
  json::Value inLibrary;
  template <typename F>
  void Fields(F&& f) {
    f("url", p.url), f("kind", p.kind), f("verdict", p.verdict), f("message", p.message, json::kOmitEmpty),
        f("method", p.method, json::kOmitEmpty), f("title", p.title, json::kOmitEmpty),
        f("author", p.author, json::kOmitEmpty), f("source", p.source, json::kOmitEmpty),
        f("published", p.published, json::kOmitEmpty), f("words", p.words, json::kOmitEmpty),
        f("images", p.images, json::kOmitEmpty), f("excerpt", p.excerpt, json::kOmitEmpty),
        f("in_library", inLibrary, json::kOmitEmpty);
  }
};

// Needs the collector but not an attached library, unlike submitting. The request's context is
// passed along to the look-up.
Result<PreviewOut> JobsPeek(const Services& app, const Context& ctx, const PeekIn& in) {
  auto* col = TRY(Collector(*app.core));
  auto preview = col->Peek(ctx, in.url);
  if (!preview) return std::unexpected(BadRequest("{}", preview.error().Text()));
  PreviewOut out{.p = std::move(*preview)};
  // Read from out.p because the preview has just been moved there. When it names no article
  // already in the library, inLibrary stays null and the key is left out.
  if (out.p.inLibrary) out.inLibrary = AsJSON(*out.p.inLibrary);
  return out;
}

}  // namespace

// The handlers keep this and read app_ at each call, so the server must outlive its routes.
// Without a core no job route exists.
void Server::JobRoutes() {
  if (!app_.core) return;
  Register("jobs/list", Handle<JobsListIn>([this](const Context&, const JobsListIn& in) {
             return JobsList(*app_.core->DB(), in);
           }));
  Register("jobs/submit",
           Handle<SubmitIn>([this](const Context&, const SubmitIn& in) { return JobsSubmit(app_, in); }),
           kLongBody);
  Register("jobs/submit_text", Handle<SubmitTextIn>([this](const Context&, const SubmitTextIn& in) {
             return JobsSubmitText(app_, in);
           }),
           kLongBody);
  // Cancelling asks for the collector but not the library, so a job can still be cancelled when no
  // library is attached. Retrying below does ask for one, as submitting does.
  Register("jobs/cancel", Handle<IDIn>([this](const Context&, const IDIn& in) -> Result<OkOut> {
             auto* col = TRY(Collector(*app_.core));
             TRY(col->Cancel(in.id));
             return OkOut{};
           }));
  Register("jobs/retry", Handle<IDIn>([this](const Context&, const IDIn& in) -> Result<JobOut> {
             TRY(Lib(*app_.core));
             auto* col = TRY(Collector(*app_.core));
             return JobOut{LightJSON(TRY(col->Retry(in.id)))};
           }));
  Register("jobs/decide", Handle<DecideIn>([this](const Context&, const DecideIn& in) -> Result<JobOut> {
             auto* col = TRY(Collector(*app_.core));
             auto job = col->Decide(in.id, in.optionID, in.input);
             if (!job) return std::unexpected(BadRequest("{}", job.error().Text()));
             return JobOut{LightJSON(*job)};
           }),
           kLongBody);
  // The one call that returns the texts at full length; a client that got a shortened job from a
  // list or an event fetches the rest here.
  Register("jobs/get", Handle<IDIn>([this](const Context&, const IDIn& in) -> Result<JobOut> {
             return JobOut{JobJSON(TRY(app_.core->DB()->GetJob(in.id)))};
           }));
  Register("jobs/delete",
           Handle<IDIn>([this](const Context&, const IDIn& in) { return JobsDelete(app_, in); }));
  Register("jobs/clear_finished",
           Handle<Empty>([this](const Context&, const Empty&) { return JobsClearFinished(app_); }));
  Register("jobs/peek",
           Handle<PeekIn>([this](const Context& ctx, const PeekIn& in) { return JobsPeek(app_, ctx, in); }));
}

}  // namespace orvane::api
