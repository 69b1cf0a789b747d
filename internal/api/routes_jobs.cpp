// jobs/*: following the collection queue, and removing jobs that are over.
#include "api/routes.h"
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
  store::Job job = TRY(app.core->DB->GetJob(in.id));
  if (job.state == store::state::Running || job.state == store::state::Queued) {
    return std::unexpected(conflict(ErrBusy, "任务还在进行中，请先取消"));
  }
  TRY(app.core->DB->DeleteJob(in.id));
  app.core->Bus.Publish("job.deleted", events::Data({{"id", in.id}}));
  return okOut{};
}

Result<clearOut> jobsClearFinished(const Services& app) {
  int64_t removed = TRY(app.core->DB->ClearFinishedJobs());
  app.core->Bus.Publish("job.cleared", events::Data({{"removed", removed}}));
  return clearOut{removed};
}

}  // namespace

void Server::jobRoutes() {
  if (!app_.core) return;
  Register("jobs/list", handle<jobsListIn>([this](const Context&, const jobsListIn& in) {
             return jobsList(*app_.core->DB, in);
           }));
  Register("jobs/get", handle<idIn>([this](const Context&, const idIn& in) -> Result<jobOut> {
             return jobOut{jobJSON(TRY(app_.core->DB->GetJob(in.id)))};
           }));
  Register("jobs/delete",
           handle<idIn>([this](const Context&, const idIn& in) { return jobsDelete(app_, in); }));
  Register("jobs/clear_finished",
           handle<empty>([this](const Context&, const empty&) { return jobsClearFinished(app_); }));
}

}  // namespace orvane::api
