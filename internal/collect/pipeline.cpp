#include "collect/pipeline.h"

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <random>
#include <set>

#include "base/utf8.h"
#include "collect/text.h"
#include "extract/extract.h"
#include "fetch/fetch.h"
#include "images/images.h"
#include "jobs/jobs.h"
#include "jobs/summary.h"
#include "library/library.h"
#include "logx/logger.h"
#include "summarize/doc.h"
#include "summarize/summarize.h"
#include "textutil/hash.h"
#include "textutil/markdown_text.h"
#include "textutil/runes.h"
#include "textutil/text.h"
#include "textutil/url.h"

namespace orvane::collect {
namespace {

std::string FirstNonEmpty(std::string_view a, std::string_view b) {
  std::string t = Trim(a);
  return t.empty() ? Trim(b) : t;
}

std::string ShortHash(std::string_view id) { return std::string(id.substr(0, 8)); }

std::string Document(const extract::Article& a) {
  std::string_view md = a.markdown;
  while (!md.empty() && md.front() == '\n') md.remove_prefix(1);
  return "# " + a.title + "\n\n" + std::string(md);
}

// What a run notes on its job before writing: the digest of the article text, trailing line feeds
// aside (the library ends the file with one).
std::string WriteDigest(std::string_view document) {
  while (!document.empty() && document.back() == '\n') document.remove_suffix(1);
  return textutil::SHA1Hex(document);
}

// The detail of a step that found the article an earlier, cut short run of the job wrote.
std::string OwnWriteDetail(const library::ArticleRef& a) {
  return fmt::format("上次运行已写入：#{} 《{}》", a.seq, a.title);
}

std::string Today() {
  auto t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// Tags as the library already spells them, the most used spelling of each; case-insensitive
// duplicates dropped. Only the spellings of these tags are kept of the vocabulary.
std::vector<std::string> CanonicalTags(const std::vector<std::string>& tags,
                                       const std::vector<library::StatBucket>& vocab) {
  std::map<std::string, const library::StatBucket*> best;
  for (const auto& tag : tags) best.emplace(textutil::runes::Lower(Trim(tag)), nullptr);
  for (const auto& b : vocab) {
    auto it = best.find(textutil::runes::Lower(Trim(b.key)));
    if (it != best.end() && (!it->second || b.count > it->second->count)) it->second = &b;
  }
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& tag : tags) {
    std::string t = Trim(tag);
    std::string key = textutil::runes::Lower(t);
    if (t.empty() || !seen.insert(key).second) continue;
    const library::StatBucket* spelled = best.at(key);
    out.push_back(spelled ? spelled->key : t);
  }
  return out;
}

// When the model steps of a job must be over: the summary may use two thirds of the time left
// after a reserve for writing, the category the rest.
struct ModelBudget {
  std::chrono::steady_clock::time_point summaryEnd, modelEnd;
  int64_t summarySeconds = 0;
};

ModelBudget BudgetOf(const Context& ctx) {
  using namespace std::chrono_literals;
  auto now = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration left = ctx.Remaining().value_or(12min);
  if (left < 0s) left = 0s;
  auto reserve = std::min<std::chrono::steady_clock::duration>(60s, left / 5);
  auto usable = left - reserve;
  auto summary = usable * 2 / 3;
  return {.summaryEnd = now + summary,
          .modelEnd = now + usable,
          .summarySeconds = std::chrono::duration_cast<std::chrono::seconds>(summary).count()};
}

// What the user is told when a page went on past the read limit (0: the fetcher's own).
std::string CutWarning(size_t pageLimit) {
  size_t limit = pageLimit > 0 ? pageLimit : fetch::kMaxBody;
  return limit >= (1 << 20) ? fmt::format("页面过大，只保存了前 {} MB", limit >> 20)
                            : fmt::format("页面过大，只保存了前 {} KB", std::max<size_t>(1, limit >> 10));
}

// The part of a job's result that names a stored article.
store::JobResult ResultNaming(const library::ArticleRef& a) {
  store::JobResult r;
  r.articleID = a.id;
  r.seq = a.seq;
  r.title = a.title;
  r.author = a.author;
  r.category = a.category;
  r.directory = a.directory;
  r.wordCount = a.wordCount;
  r.tags = a.tags;
  r.oneLiner = textutil::Truncate(a.summary, 160);
  return r;
}

// One option of a decision; its id is set when the decision is made.
store::DecisionOption Option(std::string label, jobs::DecisionAction action, bool needsInput = false) {
  return {.label = std::move(label), .action = jobs::Spelled(action), .needsInput = needsInput};
}

}  // namespace

std::vector<std::string> TagCandidates(const MostUsedTags& vocabulary,
                                       const std::vector<classify::Neighbor>& neighbors, size_t n) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto take = [&](std::string_view tag) {
    std::string t = Trim(tag);
    if (t.empty() || out.size() >= n || !seen.insert(textutil::runes::Lower(t)).second) return;
    out.push_back(t);
  };
  for (const auto& nb : neighbors)
    if (nb.score >= 0.05)
      for (const auto& t : nb.tags) take(t);
  // The most used tags a page at a time, each page twice the last: tags that trim to nothing or
  // repeat another in other case take no place, so a page may leave room for the next.
  size_t read = 0;
  for (size_t limit = 2 * n + 16; out.size() < n; limit *= 2) {
    const bool all = limit > static_cast<size_t>(INT_MAX / 2);
    std::vector<library::StatBucket> page = vocabulary(all ? 0 : static_cast<int>(limit));
    for (size_t i = read; i < page.size(); ++i) take(page[i].key);
    if (all || page.size() < limit) break;
    read = page.size();
  }
  return out;
}

std::string HostOf(std::string_view link) {
  std::string_view s = textutil::TrimSpace(link);
  auto scheme = s.find("://");
  if (scheme == std::string_view::npos || scheme == 0) return "";
  s.remove_prefix(scheme + 3);
  auto end = s.find_first_of("/?#");
  s = s.substr(0, end);
  if (auto at = s.rfind('@'); at != std::string_view::npos) s.remove_prefix(at + 1);
  if (s.empty()) return "";
  std::string host = textutil::runes::Lower(s);
  if (host.starts_with("www.")) host.erase(0, 4);
  return host;
}

std::string KBytes(int64_t bytes) {
  if (bytes < 1048576) return fmt::format("{}KB", (bytes + 1023) / 1024);
  return fmt::format("{:.1f}MB", static_cast<double>(bytes) / 1048576.0);
}

std::string KFmt(int64_t count) {
  if (count < 1000) return std::to_string(count);
  return fmt::format("{:.1f}K", static_cast<double>(count) / 1000.0);
}

// ---- step record ----

void Pipeline::Save() { env_.host->Save(job_); }

void Pipeline::StopStep() {
  if (stopWatchdog_) stopWatchdog_();
  stopWatchdog_ = nullptr;
}

void Pipeline::LogStep(const store::Step& s) {
  bool bad = s.state == jobs::StepState::Warn || s.state == jobs::StepState::Fail;
  env_.log.Write(bad ? logx::Level::Warn : logx::Level::Info, "step done",
                 {{"job", job_.id},
                  {"step", jobs::Text(s.name)},
                  {"state", jobs::Text(s.state)},
                  {"ms", s.ms},
                  {"detail", s.detail}});
}

void Pipeline::Begin(jobs::Step name) {
  StopStep();
  job_.steps.push_back({.name = name, .state = jobs::StepState::Running});
  stepStart_ = std::chrono::steady_clock::now();
  env_.log.Info("step start", {{"job", job_.id}, {"step", jobs::Text(name)}});
  // A step that hangs (a dead page, a silent model) shows up in the log long before the job's limit.
  stopWatchdog_ = logx::Watch(env_.log, "pipeline step", std::chrono::seconds(45), std::chrono::seconds(180),
                              {{"job", job_.id}, {"step", jobs::Text(name)}}, env_.watchTiming);
  Save();
}

void Pipeline::End(jobs::StepState state, const std::string& detail) {
  StopStep();
  if (job_.steps.empty()) return;
  auto& s = job_.steps.back();
  s.state = state;
  s.detail = detail;
  s.ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stepStart_)
             .count();
  LogStep(s);
  Save();
}

void Pipeline::Instant(jobs::Step name, jobs::StepState state, const std::string& detail) {
  job_.steps.push_back({.name = name, .state = state, .ms = 0, .detail = detail});
  LogStep(job_.steps.back());
  Save();
}

void Pipeline::FailRunningStep(const std::string& text) {
  for (auto it = job_.steps.rbegin(); it != job_.steps.rend(); ++it) {
    if (it->state != jobs::StepState::Running) continue;
    it->state = jobs::StepState::Fail;
    it->detail = text;
    it->ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stepStart_)
            .count();
    LogStep(*it);
    return;
  }
}

void Pipeline::Cleanup() {
  if (jobDir_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(jobDir_, ec);
  jobDir_.clear();
}

// ---- decisions ----

Ending Pipeline::Decide(jobs::DecisionKind kind, const std::string& prompt, const std::string& ref,
                        std::vector<store::DecisionOption> options) {
  for (size_t i = 0; i < options.size(); ++i) options[i].id = std::to_string(i + 1);
  job_.state = jobs::State::NeedsDecision;
  job_.decision = store::Decision{
      .kind = jobs::Spelled(kind), .prompt = prompt, .options = std::move(options), .ref = ref};
  return Ending::Settled();
}

Ending Pipeline::Duplicate(const library::ArticleRef& a) {
  job_.state = jobs::State::Duplicate;
  job_.decision.reset();
  store::JobResult r = ResultNaming(a);
  r.duplicateOf = a.id;
  job_.result = std::move(r);
  if (job_.title.empty()) job_.title = a.title;
  return Ending::Settled();
}

Ending Pipeline::FetchProblem(const std::string& link, const std::string& reason, bool hopeless) {
  std::vector<store::DecisionOption> opts;
  if (!hopeless) opts.push_back(Option("再试一次", jobs::DecisionAction::Retry));
  opts.push_back(Option("我把正文贴给你", jobs::DecisionAction::ProvideText, true));
  opts.push_back(Option("只保存链接", jobs::DecisionAction::LinkOnly));
  opts.push_back(Option("跳过", jobs::DecisionAction::Skip));
  return Decide(jobs::DecisionKind::FetchBlocked, fmt::format("没能收藏这篇：{}。\n{}", reason, link), "",
                std::move(opts));
}

// ---- getting the article ----

static std::pair<bool, std::string> BrowserOpts(std::string_view setting) {
  std::string t = Trim(setting);
  std::string l = textutil::runes::Lower(t);
  if (l.empty() || l == "auto" || l == "on" || l == "true") return {true, ""};
  if (l == "off" || l == "none" || l == "false" || l == "disabled") return {false, ""};
  return {true, t};
}

fetch::Fetcher NewFetcher(const config::Config& cfg, const std::filesystem::path& workDir,
                          const std::optional<netguard::Resolver>& resolve, size_t pageLimit) {
  auto [browser, chrome] = BrowserOpts(cfg.collect.headlessBrowser);
  fetch::Options fo{.proxy = cfg.network.proxy,
                    .headlessBrowser = browser,
                    .chromePath = chrome,
                    .tempDir = workDir.string(),
                    .jinaFallback = cfg.collect.jinaFallback,
                    .maxBody = pageLimit};
  if (resolve) fo.resolve = *resolve;
  return fetch::New(fo);
}

extract::Article Pipeline::FromProvided(const std::string& link, const std::string& text) {
  std::string head = textutil::runes::Lower(std::string_view(text).substr(0, 4000));
  if (!link.empty() &&
      (head.find("<html") != std::string::npos || head.find("js_content") != std::string::npos)) {
    fetch::Page page(link, "provided", text);
    if (auto art = extract::Extract(ctx_, page, link)) return *art;
  }
  return FromNote(link, text);
}

extract::Article Pipeline::FromNote(const std::string& link, const std::string& text) {
  std::string title = job_.options.noteTitle;
  if (title.empty() && !link.empty() && Trim(text).starts_with("原文链接：")) title = "链接：" + HostOf(link);
  extract::Article a = extract::FromText(text, title);
  if (!link.empty()) {
    a.url = a.originalURL = link;
    a.sourceKey = textutil::SourceKey(link);
    a.kind = fetch::ToText(fetch::KindOf(link));
    if (fetch::KindOf(link) == fetch::Kind::WeChat)
      a.source = "微信公众号";
    else if (auto h = HostOf(link); !h.empty())
      a.source = h;
  }
  return a;
}

std::optional<library::ArticleRef> LookupSource(library::Filing& lib, const extract::Article& a) {
  if (!a.sourceKey.empty())
    if (auto r = lib.LookupKey(a.sourceKey)) return r;
  for (const auto* v : {&a.url, &a.originalURL})
    if (textutil::runes::Lower(*v).starts_with("http"))
      if (auto r = lib.LookupURL(*v)) return r;
  return std::nullopt;
}

// ---- the run ----

// What the steps of one run have found so far, handed from each step to the next.
struct Pipeline::Work {
  std::string link;
  bool checks = false;     // look for a stored copy: not when forced or replacing
  bool textGiven = false;  // the article is text the user gave, not a fetched page

  std::optional<fetch::Page> page;            // fetch
  extract::Article art;                       // extract; later steps amend its text and warnings
  std::optional<library::ArticleRef> stored;  // the stored article of the page's source or links
  int imageCount = 0, imagesFailed = 0;       // images
  std::string imagesDir;
  std::string plain;      // verify
  summarize::Result sum;  // summarize
  std::vector<std::string> tags;
  bool fromModel = false;
  bool noModel = false;  // the summary would have asked a model, but none is set up
  summarize::Completer* catModel = nullptr;
  std::string batch;
  ModelBudget budget;
  CategoryResult cat;    // classify
  library::Added added;  // write
  int words = 0;

  // When a step runs: they only read.
  bool LinkToCheck() const { return checks && !link.empty(); }
  bool TextGiven() const { return textGiven; }
  bool LinkToFetch() const { return !textGiven; }
  bool PageFetched() const { return page.has_value(); }
  bool StoredFound() const { return stored.has_value(); }
  bool HasImages() const { return !art.images.empty(); }
  bool Checking() const { return checks; }
};

// How a step ended. `state` and `detail` close its record; `then`, when set, runs once the record
// is closed and saved: it settles the job (a question for the user, a duplicate, a failure), which
// ends the run with what it returns, or adds to it and returns no ending. A step cut short
// (cancelled, out of time) leaves its record running and ends the run with `cut`.
struct Pipeline::Outcome {
  jobs::StepState state = jobs::StepState::Ok;
  std::string detail;
  std::function<Next()> then;
  std::optional<Error> cut;

  static Outcome Done(jobs::StepState state, std::string detail, std::function<Next()> then = {}) {
    return {.state = state, .detail = std::move(detail), .then = std::move(then)};
  }
  static Outcome Cut(Error err) { return {.cut = std::move(err)}; }
};

namespace {
// How a step shows on the job. Timed: a record from start to end, saved and published at both ends,
// a "step start" and a "step done" line, and a watchdog while it runs. Instant: one record of
// 0 ms and one "step done" line. Unseen: no record and no line; what it finds decides whether a
// later step runs.
enum class Record { Timed, Instant, Unseen };
}  // namespace

struct Pipeline::Row {
  jobs::Step step;
  Record record;
  bool (Work::*when)() const;  // nullptr: always
  Outcome (Pipeline::*run)(Work&);
  std::string_view publishes;  // what it leaves on the job and for the later steps
};

// The job's steps in order: the step, how it is recorded, when it runs, its function, and what it
// publishes. A step that settles the job (asks the user, finds a stored copy, fails) ends the run.
// clang-format off
const Pipeline::Row Pipeline::kSteps[] = {
  {jobs::Step::Normalize,    Record::Timed,   nullptr,               &Pipeline::Normalize,
   "the kind of input; text without a link asks whether to keep it as a note"},
  {jobs::Step::DedupURL,     Record::Timed,   &Work::LinkToCheck,    &Pipeline::DedupURL,
   "a stored article with this link: duplicate"},
  {jobs::Step::Extract,      Record::Instant, &Work::TextGiven,      &Pipeline::TakeText,
   "art from the text given; job title"},
  {jobs::Step::Fetch,        Record::Timed,   &Work::LinkToFetch,    &Pipeline::Fetch,
   "page; each attempt into the record's detail as it ends; no page asks what to do"},
  {jobs::Step::Extract,      Record::Timed,   &Work::PageFetched,    &Pipeline::ExtractPage,
   "art from the page; job title; no text asks or fails"},
  {jobs::Step::DedupSource,  Record::Unseen,  &Work::Checking,       &Pipeline::FindStored,
   "stored: the stored article of the page's source or links"},
  {jobs::Step::DedupSource,  Record::Timed,   &Work::StoredFound,    &Pipeline::DedupSource,
   "the link as the stored article's alias; duplicate"},
  {jobs::Step::Images,       Record::Timed,   &Work::HasImages,      &Pipeline::Images,
   "art text and warnings; image counts and folder"},
  {jobs::Step::Verify,       Record::Timed,   nullptr,               &Pipeline::Verify,
   "plain text; art warnings; an empty article fails or asks"},
  {jobs::Step::DedupContent, Record::Timed,   &Work::Checking,       &Pipeline::DedupContent,
   "art warnings; a very similar stored article asks what to do"},
  {jobs::Step::Summarize,    Record::Timed,   nullptr,               &Pipeline::Summarize,
   "sum, tags, the category's model and time; job tokens; a model out of time marks the batch"},
  {jobs::Step::Classify,     Record::Timed,   nullptr,               &Pipeline::Classify,
   "cat; art warnings; job tokens"},
  {jobs::Step::Write,        Record::Timed,   nullptr,               &Pipeline::Write,
   "the article in the library (in place of the old version); added, words; already there: duplicate"},
  {jobs::Step::Git,          Record::Instant, nullptr,               &Pipeline::Git,
   "art warnings"},
};
// clang-format on

// ---- a write an earlier run began ----

bool Pipeline::OwnWrite(library::Filing& lib, const library::ArticleRef& stored) {
  if (job_.options.writeDigest.empty()) return false;
  auto content = lib.ReadContent(stored.id);
  return content && WriteDigest(content->markdown) == job_.options.writeDigest;
}

std::optional<library::ArticleRef> Pipeline::FindOwnWrite(Work& w) {
  if (job_.options.writeDigest.empty()) return std::nullopt;
  std::vector<library::ArticleRef> candidates;
  if (!w.link.empty())
    if (auto hit = env_.lib->LookupURL(w.link)) candidates.push_back(*hit);
  if (auto hit = LookupSource(*env_.lib, w.art)) candidates.push_back(*hit);
  for (auto& s : env_.lib->FindSimilar(w.art.title, w.art.author, w.art.markdown))
    candidates.push_back(std::move(s.article));
  for (const auto& c : candidates)
    if (OwnWrite(*env_.lib, c)) return c;
  return std::nullopt;
}

std::optional<library::ArticleRef> Pipeline::EarlierWrite() {
  if (job_.options.writeDigest.empty()) return std::nullopt;
  std::vector<library::ArticleRef> candidates;
  if (!job_.url.empty())
    if (auto hit = env_.lib->LookupURL(job_.url)) candidates.push_back(*hit);
  if (!Trim(job_.title).empty())
    for (auto& s : env_.lib->FindSimilar(job_.title, "", {})) candidates.push_back(std::move(s.article));
  for (const auto& c : candidates)
    if (OwnWrite(*env_.lib, c)) return c;
  return std::nullopt;
}

Ending Pipeline::Adopt(const library::ArticleRef& own) {
  // A replacement is one library write: the write this run finds as its own already put the new
  // version in the old one's row and the old one in the trash. Only a job cut short under a build
  // that added the new version and removed the old one in a second step can still find the old
  // one here; it goes now, as that build would have done next.
  if (const auto& old = job_.options.mergeInto; !old.empty() && old != own.id)
    if (env_.lib->Get(old)) (void)env_.lib->Delete(ctx_, old);
  auto now = env_.lib->Get(own.id);
  const library::ArticleRef& a = now ? *now : own;
  store::JobResult r = ResultNaming(a);
  if (auto content = env_.lib->ReadContent(a.id))
    r.summarizer = jobs::Spelled(content->method == jobs::Summarizer::LLM ? jobs::Summarizer::LLM
                                                                          : jobs::Summarizer::Extractive);
  job_.result = std::move(r);
  job_.decision.reset();
  job_.options.writeDigest.clear();
  if (job_.title.empty()) job_.title = a.title;
  job_.state = jobs::State::Done;
  env_.log.Info("collected by an earlier run", {{"job", job_.id}, {"seq", a.seq}, {"dir", a.directory}});
  return Ending::Settled();
}

Ending Pipeline::Run(Env env) {
  env_ = std::move(env);
  Work w;
  if (auto st = Prepare(w); !st) return Fail(st.error());
  // A run cut short while writing, whose write the library finished (its journal completes a
  // write under way): the job is done with that article, whatever its page says by now.
  if (auto own = EarlierWrite()) {
    Instant(jobs::Step::Write, jobs::StepState::Ok, OwnWriteDetail(*own));
    return Adopt(*own);
  }
  for (const Row& row : kSteps) {
    if (row.when && !(w.*row.when)()) continue;
    if (row.record == Record::Timed) Begin(row.step);
    Outcome out = (this->*row.run)(w);
    if (out.cut) return Fail(std::move(*out.cut));
    if (row.record == Record::Timed)
      End(out.state, out.detail);
    else if (row.record == Record::Instant)
      Instant(row.step, out.state, out.detail);
    if (out.then)
      if (Next end = out.then()) return std::move(*end);
  }
  Finish(w);
  return Ending::Done();
}

Status Pipeline::Prepare(Work& w) {
  if (!env_.lib) return Fail("还没有设置笔记库，请先在设置里选择笔记库目录");
  std::error_code ec;
  std::filesystem::create_directories(env_.workDir, ec);
  std::random_device rd;
  auto dir = env_.workDir / fmt::format("job-{:08x}{:08x}", rd(), rd());
  if (!std::filesystem::create_directory(dir, ec) || ec)
    return Fail(Error("创建暂存目录失败：" + (ec ? ec.message() : std::string("exists"))));
  jobDir_ = dir;
  // Writes that reach the library meanwhile may keep their commit open for this one.
  addSoon_ = env_.lib->AnnounceAdd();
  w.link = job_.url;
  w.checks = !job_.options.force && job_.options.mergeInto.empty();
  w.textGiven = job_.options.asNote || !job_.options.providedText.empty();
  return Ok();
}

Pipeline::Outcome Pipeline::Normalize(Work& w) {
  if (w.link.empty() && !w.textGiven) {
    int64_t n = Chars(Trim(job_.text));
    return Outcome::Done(jobs::StepState::Ok, fmt::format("没有链接，只有 {} 字正文", n), [this, n] {
      return Decide(jobs::DecisionKind::NoURLText,
                    fmt::format("收到一段没有链接的正文（约 {} 字）。要把它收藏成笔记吗？", n), "",
                    {Option("收藏成笔记", jobs::DecisionAction::SaveNote),
                     Option("不用了", jobs::DecisionAction::Skip)});
    });
  }
  return Outcome::Done(jobs::StepState::Ok, w.link.empty() ? "正文输入"
                                            : fetch::KindOf(w.link) == fetch::Kind::WeChat
                                                ? "微信公众号文章"
                                                : "网页 · " + HostOf(w.link));
}

Pipeline::Outcome Pipeline::DedupURL(Work& w) {
  if (auto hit = env_.lib->LookupURL(w.link)) {
    if (OwnWrite(*env_.lib, *hit))
      return Outcome::Done(jobs::StepState::Ok, OwnWriteDetail(*hit),
                           [this, hit = *hit] { return Adopt(hit); });
    return Outcome::Done(jobs::StepState::Ok, fmt::format("已收藏过：#{} 《{}》", hit->seq, hit->title),
                         [this, hit = *hit] { return Duplicate(hit); });
  }
  return Outcome::Done(jobs::StepState::Ok, "新链接");
}

void Pipeline::KeepTitle(const Work& w) {
  job_.title = w.art.title;
  Save();
}

Pipeline::Outcome Pipeline::TakeText(Work& w) {
  std::string detail;
  if (!job_.options.providedText.empty()) {
    w.art = FromProvided(w.link, job_.options.providedText);
    detail = fmt::format("使用你提供的正文 · {} 字", CountCJK(w.art.markdown));
  } else {
    w.art = FromNote(w.link, FirstNonEmpty(job_.text, w.link));
    detail = fmt::format("正文输入 · {} 字", CountCJK(w.art.markdown));
  }
  return Outcome::Done(jobs::StepState::Ok, detail, [this, &w]() -> Next {
    KeepTitle(w);
    return std::nullopt;
  });
}

Pipeline::Outcome Pipeline::Fetch(Work& w) {
  fetch::Fetcher fetcher = NewFetcher(env_.cfg, env_.workDir, env_.resolve, env_.pageLimit);
  FetcherCloser closer{fetcher};
  std::vector<std::string> trail;
  auto joined = [&] {
    std::string s;
    for (size_t i = 0; i < trail.size(); ++i) s += (i ? " → " : "") + trail[i];
    return s;
  };
  fetch::Outcome out = fetcher.Fetch(ctx_, w.link, [&](const fetch::Attempt& a) {
    trail.push_back(a.method + " " +
                    (a.verdict == fetch::Verdict::Ok ? "✓" : "✗ " + std::string(fetch::ToText(a.verdict))));
    env_.log.Write(a.verdict == fetch::Verdict::Ok ? logx::Level::Info : logx::Level::Warn, "fetch attempt",
                   {{"job", job_.id},
                    {"method", a.method},
                    {"verdict", fetch::ToText(a.verdict)},
                    {"reason", a.reason},
                    {"bytes", a.bytes},
                    {"ms", a.ms}});
    job_.steps.back().detail = joined();
    Save();
  });
  if (auto st = ctx_.Err(); !st) return Outcome::Cut(st.error());
  if (out.OK() && !out.attempts.empty()) {
    const auto& last = out.attempts.back();
    w.page = std::move(out.page);
    std::string detail = fmt::format("{} · {} · {}ms", last.method, KBytes(last.bytes), last.ms);
    if (!w.page->cut) return Outcome::Done(jobs::StepState::Ok, detail);
    return Outcome::Done(jobs::StepState::Warn, detail + " · " + CutWarning(env_.pageLimit));
  }
  return Outcome::Done(
      jobs::StepState::Fail, out.message + "（" + joined() + "）",
      [this, &w, reason = out.message, hopeless = out.verdict == fetch::Verdict::Gone || out.notAPage] {
        return FetchProblem(w.link, reason, hopeless);
      });
}

Pipeline::Outcome Pipeline::ExtractPage(Work& w) {
  auto art = extract::Extract(ctx_, *w.page, w.link);
  if (auto st = ctx_.Err(); !st) return Outcome::Cut(st.error());
  if (!art)
    return Outcome::Done(jobs::StepState::Fail, "没有找到正文", [this, &w, err = art.error()]() -> Next {
      if (IsError(err, extract::ErrNoContent)) return FetchProblem(w.link, "页面里没有找到正文", false);
      return WrapFail(err, "解析页面失败");
    });
  w.art = std::move(*art);
  // The article reads as whole from its text alone; only the fetch knows the page went on.
  if (w.page->cut) w.art.warnings.insert(w.art.warnings.begin(), CutWarning(env_.pageLimit));
  return Outcome::Done(
      jobs::StepState::Ok,
      fmt::format("{} · 正文 {} 字 · {} 张图", w.art.kind, CountCJK(w.art.markdown), w.art.images.size()),
      [this, &w]() -> Next {
        KeepTitle(w);
        return std::nullopt;
      });
}

Pipeline::Outcome Pipeline::FindStored(Work& w) {
  w.stored = LookupSource(*env_.lib, w.art);
  return Outcome::Done(jobs::StepState::Ok, "");
}

Pipeline::Outcome Pipeline::DedupSource(Work& w) {
  if (OwnWrite(*env_.lib, *w.stored))
    return Outcome::Done(jobs::StepState::Ok, OwnWriteDetail(*w.stored),
                         [this, &w] { return Adopt(*w.stored); });
  return Outcome::Done(jobs::StepState::Ok,
                       fmt::format("已收藏过：#{} 《{}》", w.stored->seq, w.stored->title), [this, &w] {
                         if (!w.link.empty() && !env_.lib->LookupURL(w.link))
                           (void)env_.lib->AddURLAlias(ctx_, w.stored->id, w.link);
                         return Duplicate(*w.stored);
                       });
}

Pipeline::Outcome Pipeline::Images(Work& w) {
  auto& art = w.art;
  if (env_.cfg.collect.imagePolicy == "skip") {
    art.markdown = images::RemoteOnly(art.markdown, art.images);
    w.imagesFailed = static_cast<int>(art.images.size());
    return Outcome::Done(jobs::StepState::Skip,
                         fmt::format("按设置不下载（{} 张保留原链接）", art.images.size()));
  }
  int64_t mb = env_.cfg.collect.maxImageMb > 0 ? env_.cfg.collect.maxImageMb : 25;
  auto res =
      images::Download(ctx_, art.markdown, art.images, jobDir_,
                       {.proxy = env_.cfg.network.proxy, .maxBytes = mb * 1048576, .referer = art.url});
  if (!res && ctx_.Done()) return Outcome::Cut(ctx_.Err().error());
  if (!res) {
    art.markdown = images::RemoteOnly(art.markdown, art.images);
    w.imagesFailed = static_cast<int>(art.images.size());
    art.warnings.push_back("图片没能下载，文中保留原始链接");
    return Outcome::Done(jobs::StepState::Warn, "图片下载失败，已保留原链接");
  }
  art.markdown = res->markdown;
  w.imageCount = res->saved;
  w.imagesFailed = res->failed;
  if (res->saved > 0) w.imagesDir = res->dir.string();
  std::string detail = fmt::format("{} 张已保存", res->saved);
  if (res->failed == 0) return Outcome::Done(jobs::StepState::Ok, detail);
  detail += fmt::format("，{} 张失败（保留原链接）", res->failed);
  art.warnings.push_back(fmt::format("{} 张图片下载失败，保留了原链接", res->failed));
  return Outcome::Done(jobs::StepState::Warn, detail);
}

Pipeline::Outcome Pipeline::Verify(Work& w) {
  auto& art = w.art;
  w.plain = textutil::PlainText(art.markdown);
  int64_t plainChars = Chars(Trim(w.plain));
  // Text the user gave is kept however short; a page needs a little more to count as an article.
  bool passed = !art.images.empty() || (w.textGiven ? plainChars >= 1 : plainChars >= 20);
  if (!passed)
    return Outcome::Done(jobs::StepState::Fail, "正文几乎是空的", [this, &w]() -> Next {
      if (w.textGiven) return Fail("正文是空的");
      return FetchProblem(w.link, "页面里没有提取到有效正文", false);
    });
  std::string detail = fmt::format("正文 {} 字", CountCJK(art.markdown));
  jobs::StepState state = art.warnings.empty() ? jobs::StepState::Ok : jobs::StepState::Warn;
  const auto& s = art.stats;
  if (s.visibleChars > 600 && s.coverage > 0 && s.coverage < 0.6) {
    detail += fmt::format("，覆盖率 {:.0f}%", s.coverage * 100);
    art.warnings.push_back(fmt::format("正文覆盖率只有 {:.0f}%，可能有内容没转换出来", s.coverage * 100));
    state = jobs::StepState::Warn;
  }
  return Outcome::Done(state, detail);
}

Pipeline::Outcome Pipeline::DedupContent(Work& w) { return LookForCopies(w, true); }

Pipeline::Outcome Pipeline::LookForCopies(Work& w, bool warn) {
  auto& art = w.art;
  auto similar = env_.lib->FindSimilar(art.title, art.author, art.markdown);
  for (const auto& s : similar)
    if (OwnWrite(*env_.lib, s.article))
      return Outcome::Done(jobs::StepState::Ok, OwnWriteDetail(s.article),
                           [this, own = s.article] { return Adopt(own); });
  std::optional<library::Similar> match;
  bool sameTitleOtherAuthor = false;
  int64_t sameTitleSeq = 0;
  for (const auto& s : similar) {
    if (s.reason == library::SimilarReason::Title && !sameTitleOtherAuthor) {
      sameTitleOtherAuthor = true;
      sameTitleSeq = s.article.seq;
    }
    bool strong = s.reason == library::SimilarReason::TitleAuthor ||
                  (s.reason == library::SimilarReason::Content && s.score >= kAlikeContent);
    if (strong && (!match || s.score > match->score)) match = s;
  }
  if (match) {
    const auto& s = match->article;
    std::string reason = match->reason == library::SimilarReason::Content
                             ? fmt::format("正文相似度 {:.0f}%", match->score * 100)
                             : std::string("标题和作者都相同");
    std::string prompt = fmt::format("《{}》和库里已有的 #{}《{}》（{} · {}）很像（{}）。怎么处理？",
                                     art.title, s.seq, s.title, s.category, s.collectedAt, reason);
    return Outcome::Done(jobs::StepState::Warn,
                         fmt::format("疑似重复：#{} 《{}》（{}）", s.seq, s.title, reason),
                         [this, prompt, id = s.id] {
                           return Decide(jobs::DecisionKind::DuplicateContent, prompt, id,
                                         {Option("当作新文章收藏", jobs::DecisionAction::ForceNew),
                                          Option("用新版本替换旧的", jobs::DecisionAction::Replace),
                                          Option("不收藏", jobs::DecisionAction::Skip)});
                         });
  }
  if (sameTitleOtherAuthor && warn)
    art.warnings.push_back(fmt::format("库里有同名文章 #{}（作者不同，已按新文章收藏）", sameTitleSeq));
  return Outcome::Done(jobs::StepState::Ok, "没有重复");
}

Pipeline::Outcome Pipeline::Summarize(Work& w) {
  auto& art = w.art;
  summarize::Doc doc = summarize::ParseDoc(art.markdown);
  summarize::Completer* model = env_.model.get();
  w.catModel = model && model->Configured("summary") ? model : nullptr;
  std::vector<classify::Neighbor> neighbors;
  if (auto m = env_.host->Classifier(*env_.lib))
    neighbors = m->Predict(art.title, w.plain, {}, art.author, art.source).neighbors;
  summarize::SummarizeOptions so{
      .mode = summarize::ParseMode(env_.cfg.collect.summaryMode),
      .inputChars = static_cast<int>(env_.cfg.collect.summaryInputChars),
      .tagCandidates =
          TagCandidates([&](int limit) { return env_.lib->TagVocabulary(limit); }, neighbors, 60),
      .jobID = job_.id,
      .log = env_.log};
  // The model steps share the time the job has left, less what writing needs. A model that does
  // not answer within its share costs that share once: the local summary and category take over,
  // and the later jobs of the same batch do not ask it again.
  w.batch = job_.batchID.empty() ? job_.id : job_.batchID;
  const bool wantModel = model && so.mode != summarize::Mode::Extractive && model->Configured("summary");
  w.noModel = so.mode != summarize::Mode::Extractive && !w.catModel;
  // A short text is not sent to the model anyway: a model that is down changes nothing for it.
  const bool knownDown = wantModel && !summarize::ShortForModel(doc) && env_.host->ModelDown(w.batch);
  if (knownDown) model = w.catModel = nullptr;
  w.budget = BudgetOf(ctx_);
  Context sumCtx = ctx_.WithDeadline(w.budget.summaryEnd);
  w.sum = summarize::Summarize(sumCtx, model, art, doc, so);
  if (auto st = ctx_.Err(); !st) return Outcome::Cut(st.error());
  auto& sum = w.sum;
  if (knownDown) {
    sum.local = summarize::LocalReason::ModelFailed;
    sum.warning = "模型刚才没有回应，这一批其余的链接改用本地摘要和分类";
  } else if (wantModel && sumCtx.Expired()) {
    env_.host->MarkModelDown(w.batch);
    w.catModel = nullptr;
    if (!sum.FromModel())
      sum.warning = fmt::format("模型 {} 秒内没有回应，已改用本地抽取", w.budget.summarySeconds);
  }
  // The whole vocabulary is read only now, and let go at once: jobs wait for the model with
  // nothing of it in hand.
  w.tags = CanonicalTags(sum.tags, env_.lib->TagVocabulary(0));
  job_.tokensIn += sum.promptTokens;
  job_.tokensOut += sum.completionTokens;
  w.fromModel = sum.FromModel();
  if (w.fromModel) {
    std::string detail =
        fmt::format("模型摘要 · {} 次调用 · 输入 {}{} / 输出 {} tokens", sum.calls, KFmt(sum.promptTokens),
                    sum.cachedTokens > 0 ? fmt::format("（缓存命中 {}）", KFmt(sum.cachedTokens)) : "",
                    KFmt(sum.completionTokens));
    if (sum.warning.empty()) return Outcome::Done(jobs::StepState::Ok, detail);
    art.warnings.push_back(sum.warning);
    return Outcome::Done(jobs::StepState::Warn, detail + "；" + sum.warning);
  }
  if (!sum.warning.empty()) {
    art.warnings.push_back(sum.warning);
    return Outcome::Done(jobs::StepState::Warn, sum.warning);
  }
  if (sum.local == summarize::LocalReason::Short)
    return Outcome::Done(jobs::StepState::Ok, "正文较短，本地抽取 · 0 token");
  return Outcome::Done(jobs::StepState::Ok, "本地抽取 · 0 token");
}

Pipeline::Outcome Pipeline::Classify(Work& w) {
  const auto& art = w.art;
  CategorizeInput ci{.cfg = env_.cfg,
                     .manual = job_.options.category,
                     .title = art.title,
                     .summary = FirstNonEmpty(w.sum.summary, w.sum.oneLiner),
                     .tags = w.tags,
                     .author = art.author,
                     .source = art.source,
                     .text = w.fromModel ? w.sum.ArticleSummary() : w.plain,
                     .jobID = job_.id};
  Context catCtx = ctx_.WithDeadline(w.budget.modelEnd);
  w.cat = env_.host->Categorize(catCtx, *env_.lib, w.catModel, ci);
  if (auto st = ctx_.Err(); !st) return Outcome::Cut(st.error());
  if (w.catModel && catCtx.Expired()) env_.host->MarkModelDown(w.batch);
  job_.tokensIn += w.cat.usage.prompt;
  job_.tokensOut += w.cat.usage.completion;
  if (!w.cat.warning.empty()) w.art.warnings.push_back(w.cat.warning);
  return Outcome::Done(w.cat.status, w.cat.detail);
}

Pipeline::Outcome Pipeline::Write(Work& w) {
  auto& art = w.art;
  const auto& sum = w.sum;
  std::string document = Document(art);
  w.words = CountCJK(document);
  std::string summaryMD;
  if (w.fromModel) {
    summaryMD = summarize::RenderSummaryMD(art, summarize::ParseDoc(art.markdown), sum,
                                           {.words = w.words,
                                            .savedImages = w.imageCount,
                                            .linkedImages = w.imagesFailed,
                                            .collectedAt = Today()});
  } else if (sum.local == summarize::LocalReason::Short || sum.local == summarize::LocalReason::Chosen) {
    // Local on purpose: nothing failed and there is nothing to regenerate.
    summaryMD =
        "# " + art.title + "\n\n## 生成说明\n- " +
        (sum.local == summarize::LocalReason::Short
             ? fmt::format("正文较短（不到 {} 字），直接用本地抽取，没有调用模型", summarize::kShortChars)
             : std::string("按设置只用本地抽取，没有调用模型")) +
        "\n";
  } else if (w.noModel) {
    // Not a failure: nothing was tried. The note says what to set up, and the regenerate action
    // then makes the summary.
    summaryMD = "# " + art.title + "\n\n## 生成说明\n- " + std::string(kNoSummaryModel) +
                "\n- 配置好以后，在 Orvane 里打开这篇文章，点「重新生成摘要」\n";
  } else {
    summaryMD = "# " + art.title + "\n\n## 生成说明\n- 摘要生成失败：" +
                (sum.warning.empty() ? std::string("模型没有返回可用内容") : sum.warning) +
                "\n- 在 Orvane 里打开这篇文章，点「重新生成摘要」重试\n";
  }
  library::NewArticle na{.title = art.title,
                         .author = art.author,
                         .source = art.source,
                         .url = art.url,
                         .originalURL = art.originalURL,
                         .sourceKey = art.sourceKey,
                         .category = w.cat.category,
                         .categoryName = w.cat.name,
                         .categoryDescription = w.cat.description,
                         .publishTime = art.published,
                         .markdown = document,
                         .summaryMd = summaryMD,
                         .summary = w.fromModel ? sum.ArticleSummary() : "",
                         .tags = w.fromModel ? w.tags : std::vector<std::string>{},
                         .imagesDir = w.imagesDir};
  // A replacement is one write: the new version takes the old one's place (its number, its
  // folder, its links) and the old one goes to the trash, so a failed write leaves the library
  // exactly as it was and an undo can bring the old version back.
  std::optional<library::ArticleRef> old;
  if (!job_.options.mergeInto.empty()) {
    if (auto r = env_.lib->Get(job_.options.mergeInto)) old = *r;
  }
  if (old) na.replaces = old->directory;
  // An earlier run of this job that was cut short while writing may have left its article in
  // the library (the library's journal completes a write that was under way).
  if (auto own = FindOwnWrite(w))
    return Outcome::Done(jobs::StepState::Ok, OwnWriteDetail(*own),
                         [this, own = *own] { return Adopt(own); });
  env_.host->AwaitingWrite();
  // Another job may be writing the same article right now, or may have written it since this
  // job looked: its claim is waited for, then the library is looked at again.
  ContentClaims::Claim claim;
  if (env_.claims) {
    claim = env_.claims->Take(art.title, art.author, art.markdown);
    if (w.checks) {
      // Announced while it waits, this article would hold the write it waits for open.
      auto st = env_.claims->WaitForEarlier(ctx_, claim, [this] { addSoon_.reset(); });
      if (!st) return Outcome::Cut(st.error());
      Outcome again = LookForCopies(w, false);
      if (again.then) return again;
    }
  }
  job_.options.writeDigest = WriteDigest(document);
  Save();
  // Moved, not copied: a copy left here would keep the announcement, and the write would wait
  // for an add that is itself.
  na.announced = std::move(addSoon_);
  auto added = env_.lib->Add(ctx_, std::move(na));
  claim.Release();  // written or not: the library answers for it from here
  if (!added) {
    job_.options.writeDigest.clear();  // nothing was written
    if (auto dir = library::DuplicateDirectory(added.error())) {
      if (auto existing = env_.lib->GetByDirectory(*dir))
        return Outcome::Done(jobs::StepState::Warn, "写入时发现已存在：" + *dir,
                             [this, existing = *existing] { return Duplicate(existing); });
    }
    return Outcome::Done(jobs::StepState::Fail, added.error().Text(),
                         [err = added.error()]() -> Next { return WrapFail(err, "写入笔记库失败"); });
  }
  std::string writeDetail = added->directory;
  if (old && !added->replaced.empty())
    writeDetail = fmt::format("已替换旧版本 #{} → {}", added->seq, added->directory);
  w.added = std::move(*added);
  // The classifier takes the write in now, while this job holds no turn: the jobs that hold one
  // then find it trained when their summary and category ask for it.
  (void)env_.host->Classifier(*env_.lib);
  return Outcome::Done(jobs::StepState::Ok, writeDetail);
}

Pipeline::Outcome Pipeline::Git(Work& w) {
  if (!w.added.commitErr.empty()) {
    w.art.warnings.push_back("git 提交失败，文章已写入但未提交");
    return Outcome::Done(jobs::StepState::Warn, "提交失败：" + textutil::Truncate(w.added.commitErr, 120));
  }
  if (!w.added.commit.empty())
    return Outcome::Done(jobs::StepState::Ok, "已提交 " + ShortHash(w.added.commit));
  return Outcome::Done(jobs::StepState::Skip, "未启用 git 或没有变更");
}

// The job's result once every step went through.
void Pipeline::Finish(Work& w) {
  const auto& art = w.art;
  const auto& sum = w.sum;
  const auto& cat = w.cat;
  std::string catName = cat.name;
  if (auto cats = env_.lib->Categories())
    for (const auto& c : *cats)
      if (c.id == cat.category) {
        catName = c.name;
        break;
      }
  store::JobResult r;
  r.articleID = w.added.id;
  r.seq = w.added.seq;
  r.directory = w.added.directory;
  r.title = art.title;
  r.author = art.author;
  r.category = cat.category;
  r.categoryName = catName;
  r.wordCount = w.words;
  r.imageCount = w.imageCount;
  r.imagesFailed = w.imagesFailed;
  r.oneLiner = w.fromModel ? FirstNonEmpty(sum.oneLiner, sum.summary) : "";
  r.tags = w.fromModel ? w.tags : std::vector<std::string>{};
  r.commit = ShortHash(w.added.commit);
  r.replaced = w.added.replaced;
  r.warnings = art.warnings;
  // None: no model was set up, so there is no summary at all (summary.md says why).
  const std::string summarizer = jobs::Spelled(w.noModel ? jobs::Summarizer::None : sum.Made());
  r.summarizer = summarizer;
  r.classifier = std::string(ClassifierName(cat.how));
  job_.result = std::move(r);
  job_.decision.reset();
  job_.options.writeDigest.clear();
  env_.log.Info("collected", {{"job", job_.id},
                              {"seq", w.added.seq},
                              {"category", cat.category},
                              {"classifier", std::string(ClassifierName(cat.how))},
                              {"summarizer", summarizer},
                              {"tokens_in", job_.tokensIn},
                              {"tokens_out", job_.tokensOut}});
}

}  // namespace orvane::collect
