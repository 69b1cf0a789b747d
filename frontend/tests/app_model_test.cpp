/*
 * Exercises AppModel at three distances from a core process: with none at all, against a scripted
 * HTTP server in the same process, and against the real daemon binary. ModelUnit feeds jobs,
 * events and links straight into the model and reads results back from its getters and the fake
 * platform. ScriptedCore is found through a handshake file and streams queued lines, so event
 * handling can be checked with exact sequence numbers. ModelWithCore launches, kills and replaces
 * real processes under shortened timings. Environment, handshake and answers have to be in place
 * before Bootstrap, and asynchronous effects are polled with WaitFor.
 */
#include "App/app_model.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "Core/app_log.h"
#include "base/file.h"
#include "httpx/server.h"
#include "test_util.h"
#include "testkit/testkit.h"

namespace orvane::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FakePlatform;
using test::ScopedEnv;
using test::WaitFor;

// Reaches the real core through ORVANE_MASTER_KEY, which ModelWithCore sets before a process is
// started.
constexpr const char* kMasterKey = "AAUIAtANDqtOTPzRFC1OWrPPAwXKESOQNOeeKrhjHt1=";

// Leaves the title unset and derives the URL from the id, which is why the notification test
// expects the URL as body text. The source defaults to "chat" because jobs from "ui" raise no
// notification.
Job MakeJob(const std::string& id, int64_t createdAt, const std::string& state,
            const std::string& source = "chat") {
  Job j;
  j.id = id;
  j.kind = "collect";
  j.state = Term<jobs::State>::FromText(state);
  j.source = source;
  j.createdAt = createdAt;
  j.url = "https://example.com/" + id;
  return j;
}

std::vector<std::string> IDs(const std::vector<Job>& jobs) {
  std::vector<std::string> out;
  for (const Job& j : jobs) out.push_back(j.id);
  return out;
}

// Needs no core: tests call the model directly. The log is started in the constructor body, once
// home_ exists, because later assertions read the log text back from that folder.
class ModelUnit : public ::testing::Test {
 protected:
  ModelUnit() { AppLog::Start(home_.Path(), "test"); }
  // Shortens the waits so expiry and debouncing can be observed quickly. Errors still outlast
  // plain toasts, 0.4 s against 0.2 s, and library changes are gathered for 0.05 s.
  static ModelOptions Fast() {
    ModelOptions o;
    o.timings.toastInfo = Seconds(0.2);
    o.timings.toastError = Seconds(0.4);
    o.timings.libraryDebounce = Seconds(0.05);
    return o;
  }
  testkit::TempDir home_;
  FakePlatform platform_;
};

TEST_F(ModelUnit, JobListKeepsOrderBoundsCountsAndBadge) {
  AppModel m(platform_, Fast());
  m.UpsertJob(MakeJob("a", 10, "done"));
  m.UpsertJob(MakeJob("c", 20, "queued"));
  m.UpsertJob(MakeJob("b", 20, "needs_decision"));
  // Newest first. b and c share creation time 20, and b, inserted later, lands behind c; a, with
  // time 10, goes last although it came first.
  EXPECT_EQ(IDs(m.Jobs()), (std::vector<std::string>{"c", "b", "a"}));
  Job moved = MakeJob("a", 99, "running");
  m.UpsertJob(moved);  // an update keeps its place even with a new creation time
  EXPECT_EQ(IDs(m.Jobs()), (std::vector<std::string>{"c", "b", "a"}));
  EXPECT_EQ(m.JobCounts().at(jobs::State::Queued), 1);
  EXPECT_EQ(m.JobCounts().at(jobs::State::Running), 1);
  EXPECT_EQ(m.JobCounts().at(jobs::State::NeedsDecision), 1);
  // Queued c and running a are active. b waits for a decision, so it is left out here and makes up
  // the badge of 1 instead.
  EXPECT_EQ(m.ActiveJobCount(), 2);
  EXPECT_EQ(platform_.badge, 1);
  // A job's revision moves when that job changes, and only then.
  uint64_t a = m.JobRevision("a"), b = m.JobRevision("b"), c = m.JobRevision("c");
  EXPECT_NE(a, 0u);
  EXPECT_NE(a, b);
  // Upserting identical content must not move the revision, while the state change of c on the
  // next line must.
  m.UpsertJob(moved);
  m.UpsertJob(MakeJob("c", 20, "running"));
  EXPECT_EQ(m.JobRevision("a"), a);
  EXPECT_EQ(m.JobRevision("b"), b);
  EXPECT_GT(m.JobRevision("c"), c);
  // Zero stands for an unknown job, so a listed job needs a nonzero revision.
  EXPECT_EQ(m.JobRevision("nope"), 0u);
  // A deleted job leaves the list, its count and its revision.
  m.HandleEvent(R"({"seq":3,"type":"job.deleted","data":{"id":"b"}})");
  EXPECT_EQ(IDs(m.Jobs()), (std::vector<std::string>{"c", "a"}));
  EXPECT_EQ(m.JobRevision("b"), 0u);
  EXPECT_EQ(m.JobCounts().at(jobs::State::NeedsDecision), 0);
  // The sequence number is taken from the handled event itself, here 3.
  EXPECT_EQ(m.LastSeq(), 3);

  // 300 jobs whose 10 oldest are unfinished: one more removes the oldest finished job.
  AppModel big(platform_, Fast());
  // j000 to j009 are running with times 1000 to 1009, which makes j010, done at 1010, the oldest
  // job that may be dropped.
  for (int i = 0; i < 300; ++i) {
    big.UpsertJob(MakeJob(fmt::format("j{:03}", i), 1000 + i, i < 10 ? "running" : "done"));
  }
  big.UpsertJob(MakeJob("new", 5000, "done"));
  ASSERT_EQ(big.Jobs().size(), 300u);
  // The oldest job of all survives at the end of the list because it is unfinished; trimming
  // passes over it and takes j010.
  EXPECT_EQ(big.Jobs().back().id, "j000");
  EXPECT_EQ(std::count_if(big.Jobs().begin(), big.Jobs().end(), [](const Job& j) { return j.id == "j010"; }),
            0);
  EXPECT_EQ(big.JobRevision("j010"), 0u);  // a trimmed job is forgotten: it comes back as new
  // Returning as running, j010 is now protected itself. The list would reach 301 again, so another
  // finished job has to make room.
  big.UpsertJob(MakeJob("j010", 1010, "running"));
  EXPECT_EQ(big.Jobs().size(), 300u);
  EXPECT_EQ(std::count_if(big.Jobs().begin(), big.Jobs().end(), [](const Job& j) { return j.id == "j010"; }),
            1);
  // The models share platform_, so this reads what the last update left there. With no job waiting
  // for a decision the badge is empty, not 0.
  EXPECT_EQ(platform_.badge, std::nullopt);

  // With 301 queued jobs there is nothing finished to remove, so the list grows past 300 rather
  // than lose unfinished work.
  AppModel busy(platform_, Fast());
  for (int i = 0; i < 301; ++i) busy.UpsertJob(MakeJob(fmt::format("q{:03}", i), i, "queued"));
  EXPECT_EQ(busy.Jobs().size(), 301u);
}

TEST_F(ModelUnit, NotificationsOnlyInTheBackgroundForStateChanges) {
  AppModel m(platform_, Fast());
  Job done = MakeJob("d", 1, "done");
  m.UpsertJob(done);
  Job failed = MakeJob("f", 2, "failed");
  m.UpsertJob(failed);
  Job decide = MakeJob("n", 3, "needs_decision");
  // The question text of the decision becomes the notification body, in place of the URL used for
  // done and failed jobs.
  decide.decision = Decision{"dup", "重复了，要怎么办？", {}, std::nullopt};
  m.UpsertJob(decide);
  m.UpsertJob(decide);                          // same state: nothing
  m.UpsertJob(MakeJob("ui", 4, "done", "ui"));  // the app's own submission: nothing
  platform_.active = true;
  m.UpsertJob(MakeJob("act", 5, "failed"));  // app in front: nothing
  // Six upserts, three notifications: d, f and the first n. Each entry holds title, body and job
  // id, in that order.
  ASSERT_EQ(platform_.notifications.size(), 3u);
  EXPECT_EQ(platform_.notifications[0], (std::vector<std::string>{"已收藏", "https://example.com/d", "d"}));
  EXPECT_EQ(platform_.notifications[1], (std::vector<std::string>{"收藏失败", "https://example.com/f", "f"}));
  EXPECT_EQ(platform_.notifications[2],
            (std::vector<std::string>{"收藏需要你决定", "重复了，要怎么办？", "n"}));
}

TEST_F(ModelUnit, ToastsReportsAndWhatNeedsNoCore) {
  AppModel m(platform_, Fast());
  int toastChanges = 0;
  // The slot runs inside the emit on this thread, so the count can be checked right after
  // ShowToast without waiting.
  QObject::connect(&m, &AppModel::Changed, [&](AppProperty p) { toastChanges += p == AppProperty::Toast; });
  m.ShowToast("同一句", false);
  m.ShowToast("同一句", false);
  EXPECT_EQ(toastChanges, 2);  // a new toast with the same text still tells
  std::string second = m.CurrentToast()->id;
  EXPECT_TRUE(WaitFor([&] { return !m.CurrentToast().has_value(); }));
  m.ShowToast("先", false);
  m.ClearToast();
  m.ShowToast("后", true);
  EXPECT_TRUE(WaitFor([&] { return !m.CurrentToast().has_value(); }));
  (void)second;

  // A failure with its first flag set stays silent. The later ones have it false and lead to the
  // onboarding sheet or to a toast.
  m.Report(CallFailure{true, {}});
  EXPECT_FALSE(m.CurrentToast());
  // This code is answered by opening onboarding, where the user can act on it, and so shows no
  // toast.
  m.Report(CallFailure{false, {409, "library_not_configured", "还没有设置笔记库，请先选择笔记库目录"}});
  EXPECT_TRUE(m.ShowOnboarding());
  EXPECT_FALSE(m.CurrentToast());
  m.Report(CallFailure{false, {404, "not_found", "没有这篇文章"}});
  ASSERT_TRUE(m.CurrentToast());
  EXPECT_EQ(m.CurrentToast()->text, "没有这篇文章");
  EXPECT_TRUE(m.CurrentToast()->isError);
  // An error toast also leaves a log line with code and status, details the toast text does not
  // carry.
  EXPECT_NE(test::AppLogText(home_.Path())
                .find("msg=\"error shown to user\" code=not_found status=404 message=没有这篇文章"),
            std::string::npos);

  // Without a core: actions report that it is not ready, refreshers change nothing.
  m.RefreshJobs();
  m.RefreshLibrary();
  EXPECT_TRUE(m.Jobs().empty());
  std::optional<SubmitOutcome> out;
  m.Submit("https://example.com", false, "", [&](SubmitOutcome o) { out = o; });
  // Checked without waiting: with no core the callback has to run before Submit returns.
  ASSERT_TRUE(out);
  EXPECT_EQ(out->kind, SubmitOutcome::Kind::Failed);
  EXPECT_EQ(m.CurrentToast()->text, "无法连接到 Orvane 核心进程（核心尚未就绪）");

  // Holds two addresses, but neither mailto nor ftp counts as a link to collect.
  platform_.clipboard = "mailto:a@b.c ftp://x";
  m.CollectClipboard();
  EXPECT_EQ(m.CurrentToast()->text, "剪贴板里没有链接");
  m.CollectDropped("no link here");
  EXPECT_EQ(m.CurrentToast()->text, "拖进来的内容里没有网页链接");

  // Expected result per link. Staying on Search with no article means the link was ignored: scheme
  // and host match case-sensitively, and collect needs a non-empty url. For article, a missing id
  // is ignored but an empty one opens the library with an empty id, and of 42 and 43 the first
  // wins.
  struct Link {
    std::string url;
    SidebarItem::Screen screen;
    std::optional<std::string> article;
  } links[] = {
      {"ORVANE://article?id=1", SidebarItem::Screen::Search, std::nullopt},
      {"orvane://Collect?url=https://x.test", SidebarItem::Screen::Search, std::nullopt},
      {"orvane://collect?url=&text=hi", SidebarItem::Screen::Search, std::nullopt},
      {"orvane://collect", SidebarItem::Screen::Search, std::nullopt},
      {"orvane://article", SidebarItem::Screen::Search, std::nullopt},
      {"orvane://article?id=42&id=43", SidebarItem::Screen::Library, "42"},
      {"orvane://article?id=", SidebarItem::Screen::Library, ""},
      {"orvane://collect?url=https%3A%2F%2Fx.test%2Fa", SidebarItem::Screen::Inbox, std::nullopt},
  };
  for (const auto& l : links) {
    m.SetSidebar({SidebarItem::Screen::Search, std::nullopt});
    // A new model for each link, so an article opened by one case cannot show up in the next.
    AppModel fresh(platform_, Fast());
    fresh.SetSidebar({SidebarItem::Screen::Search, std::nullopt});
    fresh.HandleDeepLink(l.url);
    EXPECT_EQ(fresh.Sidebar().screen, l.screen) << l.url;
    EXPECT_EQ(fresh.OpenArticle(), l.article) << l.url;
  }

  // No category "gone" is known to this model, so the selection falls back to the library without
  // a category.
  m.SetSidebar({SidebarItem::Screen::Library, "gone"});
  m.LeaveVanishedCategory();
  EXPECT_EQ(m.Sidebar(), (SidebarItem{SidebarItem::Screen::Library, std::nullopt}));
  // The name falls back in two steps: the given fallback if there is one, else the id itself.
  EXPECT_EQ(m.CategoryName("x", std::nullopt), "x");
  EXPECT_EQ(m.CategoryName("x", "备用"), "备用");
  EXPECT_FALSE(m.LibraryReady());
}

// A stand-in core on 127.0.0.1 that the model attaches to through the handshake file: its event
// stream sends what the test queues.
class ScriptedCore {
 public:
  ScriptedCore() {
    // Port 0 lets the system pick a free port, which WriteHandshake then reads back from the
    // server.
    auto server = httpx::Server::Listen(
        "127.0.0.1", 0, [this](httpx::ResponseWriter& w, const httpx::Request& r) { Serve(w, r); });
    EXPECT_TRUE(server);
    server_ = std::move(*server);
  }

  // Lines wait here until an open event stream takes them, so pushing before the model connects
  // loses nothing.
  void Push(std::string line) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
  }
  int Streams() {
    std::lock_guard lock(mu_);
    return streams_;
  }
  // Call this before the model's Bootstrap, which would otherwise find no core to attach to. The
  // run folder is created first because the temporary home starts without it.
  void WriteHandshake(const fs::path& home) {
    fs::create_directories(home / "run");
    nlohmann::json hs = {
        {"pid", 1}, {"port", server_->Port()}, {"token", "t"}, {"version", "fake"}, {"started_at", 1}};
    EXPECT_TRUE(WriteFileAtomic(home / "run" / "daemon.json", hs.dump()));
  }
  // Serve reads this without the lock, so set it before the model connects and leave it alone
  // afterwards.
  std::string submitAnswer;

 private:
  // Answers ping, submit and the event stream; other paths get a 404. The model therefore receives
  // no system information, which is what makes it show onboarding.
  void Serve(httpx::ResponseWriter& w, const httpx::Request& r) {
    if (r.path == "/v1/system/ping") {
      (void)w.Write(R"({"ok":true})");
    } else if (r.path == "/v1/jobs/submit_text") {
      (void)w.Write(submitAnswer);
    } else if (r.path == "/v1/system/events") {
      {
        std::lock_guard lock(mu_);
        ++streams_;
      }
      (void)w.Write("{\"type\":\"hello\",\"seq\":120,\"ts\":1}\n");
      (void)w.Flush();
      // Holds the response open until the request's context ends, looking for new lines about
      // every 10 ms.
      while (!r.context.Done()) {
        std::deque<std::string> out;
        {
          // Swapping takes the whole batch under the lock and leaves the queue empty, so a slow
          // network write never blocks Push.
          std::lock_guard lock(mu_);
          out.swap(lines_);
        }
        for (const std::string& l : out) (void)w.Write(l + "\n");
        if (!out.empty()) (void)w.Flush();
        r.context.SleepFor(std::chrono::milliseconds(10));
      }
    } else {
      w.WriteHeader(404);
      (void)w.Write(R"({"error":{"code":"not_found","message":"没有"}})");
    }
  }

  std::unique_ptr<httpx::Server> server_;
  std::mutex mu_;
  std::deque<std::string> lines_;
  int streams_ = 0;
};

// One line: a stream line must not hold a line break.
std::string JobJSON(const std::string& state) {
  std::string j =
      R"({"id":"n1","kind":"collect","state":")" + state +
      R"(","source":"ui","batch_id":"b","url":"","text":"一段笔记","options":{"as_note":true},"connector_id":"","chat_id":"",
         "user_id":"","message_id":"","reply_ref":"","title":"","steps":[],"error":"","tokens_in":0,"tokens_out":0,
         "notified":false,"created_at":100,"started_at":0,"finished_at":0})";
  // The raw literal above spans several source lines. Dropping its breaks leaves the indentation,
  // which JSON ignores between members.
  std::erase(j, '\n');
  return j;
}

TEST_F(ModelUnit, EventsDriveTheJobToDone) {
  ScopedEnv envHome("ORVANE_HOME", home_.Path().string());
  ScriptedCore core;
  core.WriteHandshake(home_.Path());
  core.submitAnswer = R"({"jobs":[)" + JobJSON("queued") + R"(],"batch_id":"b","rejected":[]})";
  AppModel m(platform_, Fast());
  m.Bootstrap();
  ASSERT_TRUE(WaitFor([&] { return m.EventsLive(); }));
  EXPECT_FALSE(m.Daemon().OwnsProcess());
  // The number comes from the stream's hello line, before any event has been pushed.
  EXPECT_TRUE(WaitFor([&] { return m.LastSeq() == 120; }));
  EXPECT_TRUE(m.ShowOnboarding());  // no system information: no library

  std::optional<SubmitOutcome> out;
  m.Submit("一段笔记", true, "", [&](SubmitOutcome o) { out = o; });
  ASSERT_TRUE(WaitFor([&] { return out.has_value(); }));
  ASSERT_EQ(out->kind, SubmitOutcome::Kind::Submitted);
  // The queued job comes from the submit answer alone, since no job event has been sent yet.
  EXPECT_EQ(m.Jobs().at(0).state, jobs::State::Queued);

  core.Push(R"({"seq":121,"type":"job.updated","ts":2,"data":)" + JobJSON("running") + "}");
  // Neither this line nor the next, with its sequence number given as a string, may end the
  // stream: the valid event 123 behind them still has to arrive.
  core.Push("not json at all");
  core.Push(R"({"seq":"122","type":"job.updated"})");
  core.Push(R"({"seq":123,"type":"job.updated","ts":3,"data":)" + JobJSON("done") + "}");
  int before = m.LibraryRevision();
  // Events 130 to 139 arrive as a burst within the debounce time, so together they should raise
  // the library revision by one, not ten.
  for (int i = 0; i < 10; ++i)
    core.Push(R"({"seq":)" + std::to_string(130 + i) + R"(,"type":"library.changed"})");
  core.Push(R"({"seq":140,"type":"library.indexing","data":{"done":3,"total":10}})");
  // Lines are handled in order, so reaching 140, the last one pushed, shows that the earlier ones
  // have been dealt with.
  ASSERT_TRUE(WaitFor([&] { return m.Jobs().at(0).state == jobs::State::Done && m.LastSeq() == 140; }))
      << m.Jobs().at(0).state << " " << m.LastSeq() << " streams " << core.Streams() << "\n"
      << test::AppLogText(home_.Path());
  EXPECT_TRUE(m.Indexing());
  EXPECT_TRUE(WaitFor([&] { return m.LibraryRevision() == before + 1; }));
  // Progress with done equal to total, 10 of 10, clears the indexing state, whereas 3 of 10 set
  // it.
  core.Push(R"({"seq":141,"type":"library.indexing","data":{"done":10,"total":10}})");
  EXPECT_TRUE(WaitFor([&] { return !m.Indexing().has_value(); }));
  // The first connection asks from 0 because the model had not yet seen a sequence number.
  EXPECT_NE(test::AppLogText(home_.Path()).find("msg=\"event stream live\" since=0"), std::string::npos);
  m.Shutdown();
}

// ---- the real core ----

class ModelWithCore : public ::testing::Test {
 protected:
  // The initialisers read home_.Path(), so home_ has to stay declared ahead of the environment
  // members. The variables are then set before a test creates its model or starts a core.
  ModelWithCore()
      : envHome_("ORVANE_HOME", home_.Path().string()),
        envXdg_("XDG_CONFIG_HOME", (home_.Path() / "config").string()),
        envKey_("ORVANE_MASTER_KEY", std::string(kMasterKey)),
        envDaemon_("ORVANE_DAEMON", std::string(ORVANED_PATH)) {
    AppLog::Start(home_.Path(), "test");
    options_.timings.restartDelay = Seconds(0.2);
    // Kept at a whole second because the restart test expects in_seconds=1 in the log for the
    // first slow retry.
    options_.timings.retryBase = Seconds(1);
    options_.timings.eventBackoffStart = Seconds(0.05);
    options_.timings.eventBackoffMax = Seconds(0.2);
    // Lets a test move the model's clock forward by changing skew_, instead of waiting minutes for
    // a connection to count as long.
    options_.now = [this] { return std::chrono::steady_clock::now() + skew_; };
  }

  std::string Log() { return test::AppLogText(home_.Path()); }

  testkit::TempDir home_;
  ScopedEnv envHome_, envXdg_, envKey_, envDaemon_;
  FakePlatform platform_;
  ModelOptions options_;
  std::chrono::seconds skew_{0};
};

TEST_F(ModelWithCore, ConnectsOpensALibraryAndRestartsADeadCore) {
  AppModel m(platform_, options_);
  m.Bootstrap();
  m.Bootstrap();  // the second start-up does nothing
  ASSERT_TRUE(
      WaitFor([&] { return m.CurrentConnection().state == Connection::State::Ready && m.EventsLive(); }));
  // The fresh home has no handshake file, so the model had to launch a core of its own.
  EXPECT_TRUE(m.Daemon().OwnsProcess());
  EXPECT_TRUE(platform_.permissionAsked);
  ASSERT_TRUE(m.Info());
  EXPECT_FALSE(m.LibraryReady());
  EXPECT_TRUE(m.ShowOnboarding());
  EXPECT_NE(Log().find("msg=\"connected to core\""), std::string::npos);

  std::optional<bool> opened;
  m.CreateLibrary((home_.Path() / "notes").string(), [&](bool ok) { opened = ok; });
  ASSERT_TRUE(WaitFor([&] { return opened.has_value(); }));
  EXPECT_TRUE(*opened) << (m.CurrentToast() ? m.CurrentToast()->text : "");
  EXPECT_TRUE(m.LibraryReady());
  EXPECT_EQ(m.LibraryRevision() >= 1, true);

  // Killed: restarted after the short delay, on a new process.
  int64_t first = m.Daemon().HeldPid();
  ::kill(static_cast<pid_t>(first), SIGKILL);
  // The 0.2 s restart delay keeps the failed state in place long enough to be polled.
  ASSERT_TRUE(WaitFor([&] { return m.CurrentConnection().state == Connection::State::Failed; }));
  ASSERT_TRUE(WaitFor([&] {
    // Ready alone could be a state from before the death; a nonzero pid that differs from the old
    // one proves a new process.
    return m.CurrentConnection().state == Connection::State::Ready && m.Daemon().HeldPid() != 0 &&
           m.Daemon().HeldPid() != first;
  }));
  EXPECT_NE(Log().find("msg=\"restarting core automatically\" attempt_in_last_minute=1"), std::string::npos);

  // Three more deaths within the minute: the fourth switches to the slow retries.
  for (int i = 2; i <= 4; ++i) {
    int64_t pid = m.Daemon().HeldPid();
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    // The first death and rounds 2 and 3 use up three quick restarts. Round 4 is the death that
    // ends them, so it has no quick restart to wait for.
    if (i < 4) {
      ASSERT_TRUE(WaitFor([&] {
        return m.CurrentConnection().state == Connection::State::Ready && m.Daemon().HeldPid() != 0 &&
               m.Daemon().HeldPid() != pid;
      })) << i
          << Log();
    }
  }
  ASSERT_TRUE(WaitFor([&] { return Log().find("core keeps exiting") != std::string::npos; }));
  std::string log = Log();
  EXPECT_NE(
      log.find("msg=\"core keeps exiting, switching to slow automatic retries\" restarts_in_last_minute=3"),
      std::string::npos);
  EXPECT_NE(log.find("msg=\"core is not running, will retry automatically\" attempt=1 in_seconds=1"),
            std::string::npos);
  // The slow retry connects again; the back-off counter stays until a long connection or the user.
  ASSERT_TRUE(WaitFor(
      [&] { return m.CurrentConnection().state == Connection::State::Ready && m.Daemon().HeldPid() != 0; }));
  EXPECT_EQ(m.RetryAttempt(), 1);

  // A death after a connection that lasted more than two minutes restarts quickly and afresh.
  skew_ = std::chrono::seconds(200);
  int64_t longLived = m.Daemon().HeldPid();
  ::kill(static_cast<pid_t>(longLived), SIGKILL);
  // The clock now stands 200 s ahead, past the two-minute mark, and the earlier restarts have also
  // left the one-minute window.
  ASSERT_TRUE(WaitFor([&] {
    return m.CurrentConnection().state == Connection::State::Ready && m.Daemon().HeldPid() != 0 &&
           m.Daemon().HeldPid() != longLived;
  }));
  EXPECT_EQ(m.RetryAttempt(), 0);
  log = Log();
  size_t firstRestart = log.find("attempt_in_last_minute=1");
  // The very first kill already logged this text, so the search starts behind that match: a second
  // one shows the count began again at 1.
  EXPECT_NE(log.find("attempt_in_last_minute=1", firstRestart + 1), std::string::npos);

  // The user's reconnect stops the owned core and starts afresh.
  bool reconnected = false;
  m.Reconnect([&] { reconnected = true; });
  // The connection may still read Ready from before the call, so the callback's flag is needed as
  // well.
  ASSERT_TRUE(WaitFor([&] { return reconnected && m.CurrentConnection().state == Connection::State::Ready; }))
      << Log();
  EXPECT_EQ(m.RetryAttempt(), 0);

  // Orderly end: the core stops and its handshake file goes.
  m.Shutdown();
  // Checked without waiting, so Shutdown may not return before the core has stopped and removed
  // the file.
  EXPECT_FALSE(fs::exists(home_.Path() / "run" / "daemon.json"));
}

TEST_F(ModelWithCore, AnAttachedCoreThatDiesIsReplacedByAnOwnedOne) {
  // The child inherits the fixture's environment and so uses the same home, where the model will
  // look for a core.
  auto manual = testkit::Child::Start({ORVANED_PATH, "--watch-stdin"});
  ASSERT_TRUE(manual) << manual.error().Text();
  // Blocks until the core prints a line. If the model started too early it would launch its own
  // core, and the check that it owns no process would fail.
  ASSERT_TRUE(manual->ReadLine());
  AppModel m(platform_, options_);
  m.Bootstrap();
  ASSERT_TRUE(
      WaitFor([&] { return m.CurrentConnection().state == Connection::State::Ready && m.EventsLive(); }));
  EXPECT_FALSE(m.Daemon().OwnsProcess());
  manual->Signal(SIGKILL);
  // Reaps the child. Until then the killed process remains as a zombie and its pid still exists.
  manual->Wait();
  ASSERT_TRUE(WaitFor([&] {
    return m.Daemon().OwnsProcess() && m.CurrentConnection().state == Connection::State::Ready &&
           m.EventsLive();
  }));
  std::string log = Log();
  // The model did not start this process, so the loss shows through failed connections, four of
  // them, before it reconnects and launches its own core.
  EXPECT_NE(log.find("msg=\"attached core is gone, reconnecting\" failures=4"), std::string::npos) << log;
  EXPECT_NE(log.find("msg=\"reconnect requested\""), std::string::npos);
  m.Shutdown();
}

}  // namespace
}  // namespace orvane::app
