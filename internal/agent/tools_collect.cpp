// Tools over the collector: collect links, save notes, preview a link, follow and answer jobs,
// fetch stored articles again, and read text from an image.
#include <chrono>
#include <nlohmann/json.hpp>

#include "agent/agent.h"
#include "agent/tools_internal.h"
#include "base/utf8.h"
#include "collect/collect.h"
#include "jobs/jobs.h"
#include "library/library.h"
#include "store/store.h"
#include "textutil/ascii.h"
#include "textutil/hash.h"
#include "textutil/runes.h"
#include "textutil/text.h"

namespace orvane::agent {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// Counted once per WaitAll call: a call on eight links gets the same 150 seconds as a call on one.
constexpr auto kWaitLimit = 150s;
constexpr auto kPollEvery = 400ms;

// NeedsDecision is not terminal, yet it ends a wait too: such a job stands still until it is
// answered through the jobs tool, so waiting on would use up the whole limit for nothing.
bool Settled(jobs::State state) { return jobs::Terminal(state) || state == jobs::State::NeedsDecision; }

// Keys are left out when they have nothing to say, so a missing "error" or "result" means there is
// none. A job with a pending question carries "decision", which the model passes on to the user.
JSON Brief(const store::Job& job) {
  JSON m = {{"id", job.id}, {"state", jobs::Text(job.state)}};
  if (!job.url.empty()) m["url"] = job.url;
  if (!job.title.empty()) m["title"] = job.title;
  if (!job.error.empty()) m["error"] = job.error;
  // Input and output tokens are reported as one sum: 900 in and 100 out give 1000. A job that used
  // none has no such key.
  if (job.tokensIn + job.tokensOut > 0) m["tokens"] = job.tokensIn + job.tokensOut;
  if (job.result) {
    const auto& r = *job.result;
    JSON res = {{"seq", r.seq}, {"title", r.title}, {"cat", r.category}};
    if (!r.author.empty()) res["author"] = r.author;
    if (!r.oneLiner.empty()) res["one_liner"] = Cut(r.oneLiner, 120);
    if (!r.tags.empty()) res["tags"] = r.tags;
    if (r.wordCount > 0) res["words"] = r.wordCount;
    if (!r.warnings.empty()) res["warnings"] = r.warnings;
    m["result"] = Sorted(res);
  }
  if (job.decision) {
    JSON options = JSON::array();
    for (const auto& o : job.decision->options) {
      // The id comes first because decide expects it back as option; the suffix tells the model
      // that this choice also needs the input argument.
      options.push_back(o.id + " " + o.label + (o.needsInput ? "（需要 input）" : ""));
    }
    m["decision"] = JSON{{"options", std::move(options)}, {"prompt", job.decision->prompt}};
  }
  return Sorted(m);
}

// Entries without a job are dropped, so the array can be shorter than the list of ids and
// positions need not line up. Match results by their "id".
JSON Briefs(const std::vector<std::optional<store::Job>>& jobs) {
  JSON out = JSON::array();
  for (const auto& j : jobs) {
    if (j) out.push_back(Brief(*j));
  }
  return out;
}

}  // namespace

// Waits, up to a bound shared by all of them, for the jobs to settle or stop for a question, so
// the model usually sees the outcome in the same call.
static std::vector<std::optional<store::Job>> WaitAll(store::DB& db, const Context& ctx,
                                                      const std::vector<std::string>& ids) {
  // Fixed before the loop, so time spent on the first job is taken from the later ones.
  auto deadline = SteadyClock::now() + kWaitLimit;
  std::vector<std::optional<store::Job>> out;
  for (const auto& id : ids) {
    std::optional<store::Job> last;
    for (;;) {
      // The read comes before the deadline test, so each job is read at least once. If the first
      // of three jobs uses all 150 seconds, the other two are still returned in their present
      // state. On a timeout, last holds the newest state seen; it stays empty only when no read
      // found the job.
      if (auto job = db.GetJob(id)) {
        last = *job;
        if (Settled(job->state)) break;
      }
      if (ctx.Done() || SteadyClock::now() >= deadline) break;
      auto left = deadline - SteadyClock::now();
      // Sleeping no longer than the time left keeps the wait inside its limit: with 100 ms to go
      // it sleeps 100 ms, not 400.
      ctx.SleepFor(std::min<SteadyClock::duration>(kPollEvery, left));
    }
    out.push_back(std::move(last));
  }
  return out;
}

// Turns what the model typed into one job. It tries the text as a full id, then as the ending of
// an id, ignoring ASCII case, so "9F3A" finds an id that ends in "9f3a". Only the jobs returned by
// ListJobs, at most 200, are tried for endings; any other job needs its full id.
static Result<store::Job> FindJob(store::DB& db, std::string_view text) {
  std::string_view id = textutil::TrimSpace(text);
  if (id.empty()) return Fail("缺少任务 id");
  // A full id wins at once and can't be called ambiguous, even if another id happens to end with
  // the same text.
  if (auto job = db.GetJob(id)) return job;
  auto jobs = TRY(db.ListJobs({}, 200, 0, "", ""));
  std::string suffix = textutil::AsciiLower(id);
  std::vector<store::Job> found;
  for (auto& j : jobs) {
    if (textutil::AsciiLower(j.id).ends_with(suffix)) found.push_back(std::move(j));
  }
  // Exactly one match is required, because callers cancel, retry or answer the job they get back;
  // picking the first of several could act on the wrong one.
  if (found.size() == 1) return found[0];
  if (found.size() > 1) return Fail("任务 id 不唯一，请给出更长的 id");
  return Fail("找不到任务：{}", id);
}

// Each link becomes a job of its own, and a link that is refused is listed under "rejected"
// without stopping the others. The call as a whole fails only on bad arguments, a missing
// collector or an empty list.
void Registry::ToolCollect() {
  Add({.name = "collect",
       .description =
           "收藏链接。抓取、转 Markdown、下载图片、查重、分类、写摘要、入库和 Git 提交都会自动完成，"
           "不要自己总结或手动保存。结果列出每个链接的结果；state=needs_decision 时把 decision.prompt "
           "和选项原样转告用户，用户选定后用 jobs(action=decide) 继续。",
       .schema = Obj(
           {{.name = "urls", .type = "array", .description = "要收藏的链接（最多 8 个）", .required = true},
            {.name = "category", .type = "string", .description = "强制指定分类 id（可选；不填则自动分类）"},
            {.name = "force", .type = "boolean", .description = "已收藏过也重新收藏（默认 false）"}}),
       .run = [this](const Context& ctx, const Trust* trust, std::string_view raw) -> Result<JSON> {
         std::vector<std::string> urls;
         std::string category;
         bool force = false;
         TRY(Decode(raw, [&](const Args& a) {
           return First(a.Get("urls", urls), a.Get("category", category), a.Get("force", force));
         }));
         if (!d_.col) return Fail("收藏器未启动");
         if (urls.empty()) return Fail("缺少 urls");
         // Ten links become the first eight; the last two appear in neither "jobs" nor "rejected".
         if (urls.size() > 8) urls.resize(8);
         // Shared by the jobs of this call, so they can be told apart as one batch.
         std::string batch = textutil::NewID();
         std::vector<std::string> ids;
         JSON rejected = JSON::array();
         for (const auto& link : urls) {
           // Tested before Submit, so a link that the model found elsewhere, such as in a page it
           // read, never becomes a job.
           if (!UserGaveURL(trust, link)) {
             rejected.push_back(link + "：" + std::string(kOnlyUserGiven));
             continue;
           }
           auto job = d_.col->Submit({.url = link,
                                      .source = "agent",
                                      .batchID = batch,
                                      .options = {.category = category, .force = force}});
           if (!job)
             rejected.push_back(link + "：" + job.error().Text());
           else
             ids.push_back(job->id);
         }
         // Waiting starts only after the last link is submitted, so a slow link does not delay
         // handing in the rest. With no accepted link, ids is empty and WaitAll returns at once
         // with an empty list.
         JSON out = {{"jobs", Briefs(WaitAll(*d_.db, ctx, ids))}};
         if (!rejected.empty()) out["rejected"] = std::move(rejected);
         return out;
       }});
}

// A note takes the same road as a link, as a job of the collector, but with text in place of a URL
// and asNote set. There is no link to fetch, so no trust test is made.
void Registry::ToolNote() {
  Add({.name = "note",
       .description = "把一段没有来源链接的文字存成笔记（随手记、用户贴来的正文）。",
       .schema = Obj({{.name = "text", .type = "string", .description = "正文", .required = true},
                      {.name = "title", .type = "string", .description = "标题（可选，不填取首句）"},
                      {.name = "category", .type = "string", .description = "分类 id（可选）"}}),
       .run = [this](const Context& ctx, const Trust*, std::string_view raw) -> Result<JSON> {
         std::string text, title, category;
         TRY(Decode(raw, [&](const Args& a) {
           return First(a.Get("text", text), a.Get("title", title), a.Get("category", category));
         }));
         if (!d_.col) return Fail("收藏器未启动");
         // With a single item there is no "rejected" list: a refused submit becomes the failure of
         // the tool itself.
         auto job =
             TRY(d_.col->Submit({.text = text,
                                 .source = "agent",
                                 .options = {.category = category, .asNote = true, .noteTitle = title}}));
         return JSON{{"jobs", Briefs(WaitAll(*d_.db, ctx, {job.id}))}};
       }});
}

// Asks the collector directly and creates no job, so there is nothing to wait for and no job id in
// the result.
void Registry::ToolPeek() {
  Add({.name = "peek",
       .description = "预览一个链接但不收藏：标题、作者、发布时间、字数、开头摘录，以及库里是否已经有它。"
                      "用于收藏前确认，或检查链接是否还能打开。",
       .schema = Obj({{.name = "url", .type = "string", .description = "链接", .required = true}}),
       .run = [this](const Context& ctx, const Trust* trust, std::string_view raw) -> Result<JSON> {
         std::string url;
         TRY(Decode(raw, [&](const Args& a) { return a.Get("url", url); }));
         if (!d_.col) return Fail("收藏器未启动");
         // Must stay ahead of Peek, which is what opens the link.
         if (!UserGaveURL(trust, url)) return Fail(Error(std::string(kOnlyUserGiven)));
         auto p = TRY(d_.col->Peek(ctx, url));
         JSON m = {{"url", p.url}, {"verdict", p.verdict}};
         if (!p.message.empty()) m["message"] = p.message;
         // The title stands for the whole group: with one, the other page fields are written even
         // when empty; without one, the model gets just the URL, the verdict and any message.
         if (!p.title.empty()) {
           m["title"] = p.title;
           m["author"] = p.author;
           m["source"] = p.source;
           m["published"] = p.published;
           m["words"] = p.words;
           m["images"] = p.images;
           m["excerpt"] = p.excerpt;
         }
         // Same row as the list tool writes, so its "seq" can be given straight to the other tools
         // as a ref.
         if (p.inLibrary) m["in_library"] = Row(*p.inLibrary);
         return Sorted(m);
       }});
}

void Registry::ToolJobs() {
  Add({.name = "jobs",
       .description = "查看或处理收藏任务：list 列出最近的任务；get 查看一个任务的详情和每一步用时；decide "
                      "回答等待决策的任务"
                      "（option 是选项编号，需要内容的选项带 input）；cancel 取消；retry 重试。",
       .schema = Obj(
           {{.name = "action",
             .type = "string",
             .description = "操作，默认 list",
             .enumValues = {"list", "get", "decide", "cancel", "retry"}},
            {.name = "id", .type = "string", .description = "任务 id（可只给末尾几位）"},
            {.name = "option", .type = "string", .description = "decide 时的选项编号"},
            {.name = "input", .type = "string", .description = "decide 时需要的补充内容（如用户贴来的正文）"},
            {.name = "state",
             .type = "string",
             .description = "list 时按状态过滤：queued/running/done/duplicate/failed/needs_decision"},
            {.name = "limit", .type = "integer", .description = "list 条数，默认 8"}}),
       .run = [this](const Context& ctx, const Trust*, std::string_view raw) -> Result<JSON> {
         std::string action, id, option, input, state;
         int64_t limit = 0;
         TRY(Decode(raw, [&](const Args& a) {
           return First(a.Get("action", action), a.Get("id", id), a.Get("option", option),
                        a.Get("input", input), a.Get("state", state), a.Get("limit", limit));
         }));
         if (!d_.col) return Fail("收藏器未启动");
         store::DB& db = *d_.db;
         // A call without an action only lists and changes nothing.
         if (action.empty() || action == "list") {
           if (limit <= 0) limit = 8;
           // Zero or a negative limit has become 8 by now; 100 becomes 30.
           limit = std::min<int64_t>(limit, 30);
           // Counts cover the jobs in every state, whatever filter is given, and the map orders
           // them by the state's text.
           std::map<std::string, int64_t> counts;
           for (auto [s, n] : TRY(db.CountJobsByState())) counts[std::string(jobs::Text(s))] = n;
           std::vector<jobs::State> states;
           if (!state.empty()) {
             // A state that does not exist matches no job, as the filter always has.
             auto wanted = jobs::ParseState(state);
             if (!wanted) return JSON{{"counts", counts}, {"jobs", JSON::array()}};
             states.push_back(*wanted);
           }
           // An empty states list means no filter.
           auto found = TRY(db.ListJobs(states, limit, 0, "", ""));
           JSON list = JSON::array();
           for (const auto& j : found) {
             std::string title;
             // The first of title, URL and text that is not blank names the job, so a note without
             // a title is shown by the start of its text.
             for (std::string_view t :
                  {std::string_view(j.title), std::string_view(j.url), std::string_view(j.text)}) {
               t = textutil::TrimSpace(t);
               if (!t.empty()) {
                 title = std::string(t);
                 break;
               }
             }
             JSON m = {{"id", j.id}, {"state", jobs::Text(j.state)}, {"title", Cut(title, 60)}};
             // Shortened for the list; get goes through Brief, which gives the error in full.
             if (!j.error.empty()) m["error"] = Cut(j.error, 80);
             list.push_back(Sorted(m));
           }
           return JSON{{"counts", counts}, {"jobs", std::move(list)}};
         }
         // Reads the job as it stands and does not wait, so a running job is reported as running.
         if (action == "get") {
           auto job = TRY(FindJob(db, id));
           JSON m = Brief(job);
           JSON steps = JSON::array();
           for (const auto& s : job.steps)
             steps.push_back(fmt::format("{}:{}:{}ms {}", jobs::Text(s.name), jobs::Text(s.state), s.ms,
                                         Cut(s.detail, 60)));
           m["steps"] = std::move(steps);
           // Sorted again because "steps" was added after Brief had put its keys in order.
           return Sorted(m);
         }
         if (action == "decide") {
           auto job = TRY(FindJob(db, id));
           // Uses job.id, not the text the model sent, since that may be just the last few
           // characters. The option and input go on as given, and a refusal by Decide comes back
           // as the tool's failure.
           TRY(d_.col->Decide(job.id, option, input));
           // An answered job moves on, so the call waits again and can return the final outcome or
           // a further question.
           return JSON{{"jobs", Briefs(WaitAll(db, ctx, {job.id}))}};
         }
         if (action == "cancel") {
           auto job = TRY(FindJob(db, id));
           TRY(d_.col->Cancel(job.id));
           // Returns as soon as Cancel accepts, without waiting for the job to change state.
           return JSON{{"cancelled", job.id}};
         }
         if (action == "retry") {
           auto job = TRY(FindJob(db, id));
           TRY(d_.col->Retry(job.id));
           return JSON{{"jobs", Briefs(WaitAll(db, ctx, {job.id}))}};
         }
         return Fail("未知操作：{}", action);
       }});
}

// Works like collect but starts from stored articles. The URL comes from the library, not from the
// model, so no trust test is made here.
void Registry::ToolRecollect() {
  Add({.name = "recollect",
       .description = "按原文链接重新收藏已有的文章：成功后新版本替换旧版本（旧版本进回收站），抓取失败时旧文"
                      "章保持原样。"
                      "用于图片丢失或正文损坏、fix 修不好的文章。替换后序号会变，以结果里的 seq 为准。",
       .schema = Obj({{.name = "refs",
                       .type = "array",
                       .description = "文章序号或 id（最多 5 篇）",
                       .required = true}}),
       .run = [this](const Context& ctx, const Trust*, std::string_view raw) -> Result<JSON> {
         std::vector<std::string> refs;
         TRY(Decode(raw, [&](const Args& a) { return a.Get("refs", refs); }));
         if (!d_.col) return Fail("收藏器未启动");
         std::shared_ptr<library::Finding> lib = TRY(this->Lib());
         if (refs.empty()) return Fail("缺少 refs");
         if (refs.size() > 5) refs.resize(5);
         std::string batch = textutil::NewID();
         std::vector<std::string> ids;
         JSON rejected = JSON::array();
         for (const auto& ref : refs) {
           auto article = library::ResolveRef(*lib, ref);
           if (!article) {
             rejected.push_back(ref + "：" + article.error().Text());
             continue;
           }
           if (!textutil::AsciiLower(article->url).starts_with("http")) {
             rejected.push_back(fmt::format("#{} 没有原文链接，没法重新抓取", article->seq));
             continue;
           }
           // The link is already in the library, so force is needed to collect it again. mergeInto
           // names the article to replace, and passing its category keeps the new version where
           // the old one was instead of having it classified afresh.
           auto job = d_.col->Submit(
               {.url = article->url,
                .source = "agent",
                .batchID = batch,
                .options = {.category = article->category, .force = true, .mergeInto = article->id}});
           if (!job)
             rejected.push_back(fmt::format("#{}：{}", article->seq, job.error().Text()));
           else
             ids.push_back(job->id);
         }
         JSON out = {{"jobs", Briefs(WaitAll(*d_.db, ctx, ids))}};
         if (!rejected.empty()) out["rejected"] = std::move(rejected);
         return out;
       }});
}

void Registry::ToolOCR() {
  Add({.name = "ocr",
       .description = "识别本机图片里的文字（由客户端的系统 OCR 提供）。识别结果可用 note 存成笔记。",
       .schema =
           Obj({{.name = "path", .type = "string", .description = "本机图片的绝对路径", .required = true}}),
       .run = [this](const Context& ctx, const Trust* trust, std::string_view raw) -> Result<JSON> {
         std::string path;
         TRY(Decode(raw, [&](const Args& a) { return a.Get("path", path); }));
         // Comes before the OCR call, so a path that the user did not give is never opened.
         if (!UserGavePath(trust, path)) return Fail(Error(std::string(kOnlyUserGiven)));
         std::string text = TRY(d_.ocr(ctx, path));
         // "chars" counts the whole text, while "text" stops at 3000, so a larger count tells the
         // model that it has seen just the beginning.
         return JSON{{"chars", utf8::Count(text)}, {"text", textutil::TruncateRaw(text, 3000)}};
       }});
}

}  // namespace orvane::agent
