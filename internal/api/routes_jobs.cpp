// jobs/*: following the collection queue, and removing jobs that are over.
#include "api/routes.h"
#include "api/routes_library.h"
#include "collect/collect.h"
#include "textutil/hash.h"
#include "textutil/url.h"
#include "events/bus.h"
#include "store/json.h"
#include "store/store.h"
#include "textutil/text.h"

namespace orvane::api {
namespace {

// Job texts may be megabytes long; lists carry them cut to this many characters.
constexpr int kLightTextChars = 200;

struct jobsListIn {
  std::vector<std::string> states;
  int64_t limit = 0;
  int64_t before = 0;
  std::string batchId;
  std::string search;
  template <typename F>
  void fields(F&& f) {
    f("states", states), f("limit", limit), f("before", before), f("batch_id", batchId), f("search", search);
  }
};

struct jobsListOut {
  std::vector<json::Value> jobs;
  std::map<std::string, int64_t> counts;
  template <typename F>
  void fields(F&& f) {
    f("jobs", jobs), f("counts", counts);
  }
};

struct jobOut {
  json::Value job;
  template <typename F>
  void fields(F&& f) {
    f("job", job);
  }
};

struct clearOut {
  int64_t removed = 0;
  template <typename F>
  void fields(F&& f) {
    f("removed", removed);
  }
};

// The stored form writes empty lists as null; clients get [] like everywhere else.
void listsOrEmpty(json::Value& object, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    auto it = object.find(key);
    if (it != object.end() && it->is_null()) *it = json::Value::array();
  }
}

json::Value jobJSON(const store::Job& job) {
  json::Value out = job;
  if (auto result = out.find("result"); result != out.end()) listsOrEmpty(*result, {"tags", "warnings"});
  if (auto decision = out.find("decision"); decision != out.end()) listsOrEmpty(*decision, {"options"});
  return out;
}

// The copy that lists and events carry: the job with its long texts cut.
json::Value lightJSON(store::Job job) {
  job.text = textutil::Truncate(job.text, kLightTextChars);
  job.options.providedText = textutil::Truncate(job.options.providedText, kLightTextChars);
  return jobJSON(job);
}

Result<jobsListOut> jobsList(store::DB& db, const jobsListIn& in) {
  int64_t limit = in.limit > 0 ? std::min<int64_t>(in.limit, 500) : 100;
  auto jobs = TRY(db.ListJobs(in.states, limit, in.before, in.batchId, textutil::TrimAscii(in.search)));
  jobsListOut out{.counts = TRY(db.CountJobsByState())};
  for (auto& job : jobs) out.jobs.push_back(lightJSON(std::move(job)));
  return out;
}

Result<okOut> jobsDelete(const Services& app, const idIn& in) {
  store::Job job = TRY(app.core->DB()->GetJob(in.id));
  if (job.state == store::state::Running || job.state == store::state::Queued) {
    return std::unexpected(conflict(ErrBusy, "任务还在进行中，请先取消"));
  }
  TRY(app.core->DB()->DeleteJob(in.id));
  app.core->Bus().Publish("job.deleted", events::Data({{"id", in.id}}));
  return okOut{};
}

Result<clearOut> jobsClearFinished(const Services& app) {
  int64_t removed = TRY(app.core->DB()->ClearFinishedJobs());
  app.core->Bus().Publish("job.cleared", events::Data({{"removed", removed}}));
  return clearOut{removed};
}

struct submitIn {
  std::string url, text, category;
  bool force = false, asNote = false;
  std::string noteTitle, source;
  template <typename F>
  void fields(F&& f) {
    f("url", url), f("text", text), f("category", category), f("force", force), f("as_note", asNote),
        f("note_title", noteTitle), f("source", source);
  }
};

struct submitTextIn {
  std::string text, category;
  bool force = false, asNote = false;
  std::string source;
  template <typename F>
  void fields(F&& f) {
    f("text", text), f("category", category), f("force", force), f("as_note", asNote), f("source", source);
  }
};

struct rejectedOut {
  std::string url, error;
  template <typename F>
  void fields(F&& f) {
    f("url", url), f("error", error);
  }
};

struct submitTextOut {
  std::vector<json::Value> jobs;
  std::string batchId;
  std::vector<rejectedOut> rejected;
  template <typename F>
  void fields(F&& f) {
    f("jobs", jobs), f("batch_id", batchId), f("rejected", rejected);
  }
};

struct decideIn {
  std::string id, optionId, input;
  template <typename F>
  void fields(F&& f) {
    f("id", id), f("option_id", optionId), f("input", input);
  }
};

// Links collected from one pasted text; more are ignored.
constexpr size_t kMaxLinksPerText = 30;

std::string jobSource(const std::string& s) {
  for (const char* known : {"ui", "cli", "mcp", "shortcut", "webhook"})
    if (s == known) return s;
  return "ui";
}


Result<jobOut> jobsSubmit(const Services& app, const submitIn& in) {
  TRY(lib(*app.core));
  auto* col = TRY(collector(*app.core));
  auto job = col->Submit({.URL = in.url,
                          .Text = in.text,
                          .Source = jobSource(in.source),
                          .Options = {.category = in.category, .force = in.force, .asNote = in.asNote,
                                      .noteTitle = in.noteTitle}});
  if (!job) return std::unexpected(badRequest("{}", job.error().Text()));
  return jobOut{lightJSON(*job)};
}

Result<submitTextOut> jobsSubmitText(const Services& app, const submitTextIn& in) {
  TRY(lib(*app.core));
  auto* col = TRY(collector(*app.core));
  std::string text(textutil::TrimSpace(in.text));
  if (text.empty()) return std::unexpected(badRequest("内容不能为空"));
  auto links = textutil::ExtractURLs(text);
  if (links.size() > kMaxLinksPerText) links.resize(kMaxLinksPerText);
  submitTextOut out{.batchId = textutil::NewID()};
  std::string source = jobSource(in.source);
  if (!links.empty()) {
    for (const auto& link : links) {
      auto job = col->Submit({.URL = link, .Source = source, .BatchID = out.batchId,
                              .Options = {.category = in.category, .force = in.force}});
      if (job) out.jobs.push_back(lightJSON(*job));
      else out.rejected.push_back({link, job.error().Text()});
    }
    return out;
  }
  if (!in.asNote) return std::unexpected(conflict(ErrNoURL, "没有找到链接。要把这段文字存成笔记吗？"));
  auto job = col->Submit({.Text = text, .Source = source, .BatchID = out.batchId,
                          .Options = {.category = in.category, .asNote = true}});
  if (!job) return std::unexpected(badRequest("{}", job.error().Text()));
  out.jobs.push_back(lightJSON(*job));
  return out;
}

struct peekIn {
  std::string url;
  template <typename F>
  void fields(F&& f) {
    f("url", url);
  }
};

struct previewOut {
  collect::Preview p;
  json::Value inLibrary;
  template <typename F>
  void fields(F&& f) {
    f("url", p.URL), f("kind", p.Kind), f("verdict", p.Verdict), f("message", p.Message, json::omitEmpty),
        f("method", p.Method, json::omitEmpty), f("title", p.Title, json::omitEmpty),
        f("author", p.Author, json::omitEmpty), f("source", p.Source, json::omitEmpty),
        f("published", p.Published, json::omitEmpty), f("words", p.Words, json::omitEmpty),
        f("images", p.Images, json::omitEmpty), f("excerpt", p.Excerpt, json::omitEmpty),
        f("in_library", inLibrary, json::omitEmpty);
  }
};

Result<previewOut> jobsPeek(const Services& app, const Context& ctx, const peekIn& in) {
  auto* col = TRY(collector(*app.core));
  auto preview = col->Peek(ctx, in.url);
  if (!preview) return std::unexpected(badRequest("{}", preview.error().Text()));
  previewOut out{.p = std::move(*preview)};
  if (out.p.InLibrary) out.inLibrary = asJSON(*out.p.InLibrary);
  return out;
}

}  // namespace

void Server::jobRoutes() {
  if (!app_.core) return;
  Register("jobs/list", handle<jobsListIn>([this](const Context&, const jobsListIn& in) {
             return jobsList(*app_.core->DB(), in);
           }));
  Register("jobs/submit",
           handle<submitIn>([this](const Context&, const submitIn& in) { return jobsSubmit(app_, in); }));
  Register("jobs/submit_text",
           handle<submitTextIn>([this](const Context&, const submitTextIn& in) { return jobsSubmitText(app_, in); }));
  Register("jobs/cancel", handle<idIn>([this](const Context&, const idIn& in) -> Result<okOut> {
             auto* col = TRY(collector(*app_.core));
             TRY(col->Cancel(in.id));
             return okOut{};
           }));
  Register("jobs/retry", handle<idIn>([this](const Context&, const idIn& in) -> Result<jobOut> {
             TRY(lib(*app_.core));
             auto* col = TRY(collector(*app_.core));
             return jobOut{lightJSON(TRY(col->Retry(in.id)))};
           }));
  Register("jobs/decide", handle<decideIn>([this](const Context&, const decideIn& in) -> Result<jobOut> {
             auto* col = TRY(collector(*app_.core));
             auto job = col->Decide(in.id, in.optionId, in.input);
             if (!job) return std::unexpected(badRequest("{}", job.error().Text()));
             return jobOut{lightJSON(*job)};
           }));
  Register("jobs/get", handle<idIn>([this](const Context&, const idIn& in) -> Result<jobOut> {
             return jobOut{jobJSON(TRY(app_.core->DB()->GetJob(in.id)))};
           }));
  Register("jobs/delete",
           handle<idIn>([this](const Context&, const idIn& in) { return jobsDelete(app_, in); }));
  Register("jobs/clear_finished",
           handle<empty>([this](const Context&, const empty&) { return jobsClearFinished(app_); }));
  Register("jobs/peek", handle<peekIn>([this](const Context& ctx, const peekIn& in) { return jobsPeek(app_, ctx, in); }));
}

}  // namespace orvane::api
