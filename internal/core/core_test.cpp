/*
 * Runs the core App end to end against temporary data folders, with background waits scripted and
 * log records captured, so schedules of minutes or hours finish at once. The fixture pins the
 * environment, and a test writes settings before opening the App when the start-up attach matters.
 * Scripts run on the App's own threads; promises hold such a thread until the test has subscribed
 * or checked the earlier state. Results are read back from log records, recorded waits, bus
 * events, the job store and the disk. The OCR and memory-limit tests need no App and call their
 * functions directly.
 */
#include "core/core.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/file.h"
#include "base/process.h"
#include "core/memory_limit.h"
#include "library/git_test_util.h"
#include "library/library.h"
#include "llm/llm.h"
#include "testkit/fake_llm.h"
#include "testkit/log_capture.h"
#include "testkit/testkit.h"

namespace orvane::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Duration = std::chrono::steady_clock::duration;

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  // Keeps the name pointer without copying the text, so the name must outlive the object; the
  // callers here pass string literals. The value may be a temporary, because setenv copies it.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // old_ stays empty when the variable was not set, which is how the destructor tells "unset"
    // from "set to an empty string".
    if (const char* old = std::getenv(name)) old_ = old;
    // Only a null value unsets the variable; "" sets it to an empty string. The OCR tests need
    // both cases.
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  // Objects for the same variable must be destroyed in reverse order of creation, as nested scopes
  // do, or an inner value would be put back last.
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

using testkit::LogCapture;

// Turns the first attribute with this key into text, so a test can compare attributes of different
// types with plain strings: the bool false gives "false", the integer 4 gives "4", an error gives
// its message.
std::string Attr(const logx::Record& record, std::string_view key) {
  for (const auto& attr : record.attrs) {
    if (attr.key != key) continue;
    return std::visit(
        [](const auto& v) -> std::string {
          using V = std::decay_t<decltype(v)>;
          // The bool branch must stay ahead of the integral one: bool is an integral type too, and
          // true would otherwise come out as "1".
          if constexpr (std::is_same_v<V, std::string>)
            return v;
          else if constexpr (std::is_same_v<V, bool>)
            return v ? "true" : "false";
          else if constexpr (std::is_integral_v<V>)
            return std::to_string(v);
          else if constexpr (std::is_same_v<V, orvane::Error>)
            return v.Text();
          else
            return "?";
        },
        attr.value);
  }
  // Differs from an empty value, so a check against "" also proves that the record carries the
  // key.
  return "<absent>";
}

// The waits of the background tasks. Each task's waits are answered by its script (true: the
// time passed); a task without a script waits until it is stopped.
class Timers {
 public:
  using Script = std::function<bool(int call, const Context& ctx)>;

  // The script is looked up at each wait, so it must be set before the wait it should answer. For
  // a task's first wait that means before the App opens.
  void Set(std::string task, Script script) {
    std::lock_guard lock(mu_);
    scripts_[std::move(task)] = std::move(script);
  }
  // Returns a copy made under the lock, because a running task may still be adding waits. The list
  // is final only after the App has closed and joined its threads.
  std::vector<Duration> Waits(std::string_view task) const {
    std::lock_guard lock(mu_);
    auto it = waits_.find(std::string(task));
    return it == waits_.end() ? std::vector<Duration>{} : it->second;
  }
  // The returned function holds a pointer to this object, so Timers must outlive the App that uses
  // it.
  WaitFunc Func() {
    return [this](std::string_view task, const Context& ctx, Duration d) {
      std::function<bool(int, const Context&)> script;
      int call = 0;
      {
        // The lock covers only the bookkeeping. A script may block on a promise, and holding mu_
        // meanwhile would stop the test thread in Set or Waits.
        std::lock_guard lock(mu_);
        auto& waits = waits_[std::string(task)];
        // Taken before the push, so a task's first wait is call 0 and its fourth is call 3.
        call = static_cast<int>(waits.size());
        waits.push_back(d);
        if (auto it = scripts_.find(std::string(task)); it != scripts_.end()) script = it->second;
      }
      if (script) return script(call, ctx);
      // Returns early when the context ends. The answer is false either way, so a task without a
      // script never gets to act on its schedule.
      ctx.SleepFor(24h);
      return false;
    };
  }

 private:
  // Guards both maps, which the test thread and the App's background threads share.
  mutable std::mutex mu_;
  std::map<std::string, std::function<bool(int, const Context&)>> scripts_;
  // Records the time asked for when the wait begins, so a wait cut short by Close is listed with
  // its full length.
  std::map<std::string, std::vector<Duration>> waits_;
};

// Members outlive an App held as a local of the test body or as a member of a derived fixture,
// which the App needs: its threads call into timers_ and its log writes to capture_.
class CoreTest : public ::testing::Test {
 protected:
  // Unsets the OCR command, so a value in the environment of whoever runs the tests cannot make
  // OCR available here.
  CoreTest()
      : key_("ORVANE_MASTER_KEY", "AAUIAtANDqtOTPzRFC1OWrPPAwXKESOQNOeeKrhjHt1="),
        ocr_("ORVANE_OCR_CMD", nullptr) {}

  // Must come before OpenApp for the start-up attach to see the configured root. A failed ASSERT
  // leaves only this helper; the test body goes on.
  void WriteSettings(std::string_view toml) { ASSERT_TRUE(WriteFileAtomic(home_ / "config.toml", toml)); }

  // Returns null after a failed open, having recorded the error, so each caller checks the pointer
  // before using it. ASSERT cannot be used here because it returns no value.
  std::unique_ptr<App> OpenApp(bool connectors = true, bool mobile = false) {
    auto app = App::Open(
        home_.Path().string(), "0.1.0",
        {.log = logx::Log(capture_), .connectors = connectors, .mobile = mobile, .wait = timers_.Func()});
    EXPECT_TRUE(app) << app.error().Text();
    return app ? std::move(*app) : nullptr;
  }

  // Declared first, so both variables are set before the other members are built and restored
  // after they are gone.
  ScopedEnv key_;
  ScopedEnv ocr_;
  testkit::TempDir home_;
  testkit::TempDir scratch_;
  std::shared_ptr<LogCapture> capture_ = std::make_shared<LogCapture>();
  Timers timers_;
};

TEST_F(CoreTest, OpensWithoutLibraryAndClosesOnce) {
  auto app = OpenApp(/*connectors=*/false);
  ASSERT_TRUE(app);
  EXPECT_EQ(app->Library(), nullptr);
  EXPECT_FALSE(app->OCRAvailable());

  auto ready = capture_->Await("core ready");
  ASSERT_TRUE(ready);
  EXPECT_EQ(Attr(*ready, "version"), "0.1.0");
  // An empty value here means the key was logged with no library attached; a missing key would
  // give "<absent>".
  EXPECT_EQ(Attr(*ready, "library"), "");
  EXPECT_EQ(Attr(*ready, "library_error"), "");
  EXPECT_EQ(Attr(*ready, "connectors"), "false");
  EXPECT_EQ(Attr(*ready, "mobile"), "false");
  EXPECT_EQ(Attr(*ready, "data_dir"), home_.Path().string());
  // rfind with position 0 matches only at the start, so this is a prefix test.
  EXPECT_EQ(Attr(*ready, "os").rfind("linux/", 0), 0u) << Attr(*ready, "os");
  EXPECT_NE(Attr(*ready, "os"), "linux/x86_64");  // spelled as a platform pair: amd64

  app->Close();
  app->Close();
  EXPECT_EQ(capture_->All("core closing").size(), 1u);
  EXPECT_EQ(capture_->All("core closed").size(), 1u);
  // Close has joined every task, so a started reopen task would have waited by now.
  EXPECT_TRUE(timers_.Waits("library retry").empty());
  // One entry only: the unscripted first wait lasts until Close ends it, so no pass runs and no
  // second wait follows.
  EXPECT_EQ(timers_.Waits("maintenance"), std::vector<Duration>{Duration(30s)});
}

// The mobile mode runs the attached library on the in-process engine; its commits are read by git.
TEST_F(CoreTest, MobileModeRunsTheLibraryOnTheInProcessEngine) {
  fs::path root = scratch_ / "lib";
  // The folder has to exist before the App opens, because the start-up attach reports a missing
  // one instead of creating it.
  fs::create_directories(root / "articles");
  WriteSettings(fmt::format("[library]\nroot = \"{}\"\n", root.string()));
  auto app = OpenApp(/*connectors=*/false, /*mobile=*/true);
  ASSERT_TRUE(app);
  auto lib = app->Library();
  ASSERT_NE(lib, nullptr);
  ASSERT_TRUE(lib->GitInit(Context()).has_value());
  EXPECT_EQ(lib->GitStatus(Context()).engine, "builtin");
  auto ready = capture_->Await("core ready");
  ASSERT_TRUE(ready);
  EXPECT_EQ(Attr(*ready, "mobile"), "true");
  ASSERT_TRUE(WriteFileAtomic(root / "notes.txt", "x\n"));
  auto id = lib->GitCommit(Context(), {"notes.txt"}, "add notes");
  ASSERT_TRUE(id.has_value()) << id.error().Text();
  // Reads the repository with the git program, independent of the engine that wrote it. The single
  // line of output also shows that GitInit added no commit of its own.
  auto log = RunProcess(Context(), {.argv = {"git", "-C", root.string(), "log", "--format=%s"}});
  ASSERT_TRUE(log.has_value());
  EXPECT_EQ(log->out, "add notes\n");
  app->Close();
}

TEST_F(CoreTest, UnopenableLibraryStartsTheReopenTask) {
  // A regular file as the root makes the attach fail on every run. App::Open must still succeed,
  // with the failure kept in LibraryError.
  fs::path notAFolder = scratch_ / "file";
  ASSERT_TRUE(WriteFileAtomic(notAFolder, "x"));
  WriteSettings(fmt::format("[library]\nroot = \"{}\"\n", notAFolder.string()));

  auto app = OpenApp();
  ASSERT_TRUE(app);
  EXPECT_EQ(app->Library(), nullptr);
  ASSERT_FALSE(app->LibraryError().empty());

  auto failed = capture_->Await("open library failed");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->level, logx::Level::Error);
  EXPECT_EQ(Attr(*failed, "root"), notAFolder.string());
  auto ready = capture_->Await("core ready");
  ASSERT_TRUE(ready);
  EXPECT_EQ(Attr(*ready, "library_error"), app->LibraryError());

  // Close comes before the waits are read, so the list can no longer change. The unscripted first
  // wait never elapses, which leaves just the 15 seconds.
  app->Close();
  EXPECT_EQ(timers_.Waits("library retry"), std::vector<Duration>{Duration(15s)});
}

TEST_F(CoreTest, ReopenAttachesOnceTheFolderAppears) {
  // Until the drive is mounted its mount point cannot hold a folder.
  fs::path mountPoint = scratch_ / "drive";
  // With a plain file in its place, nothing can create or open a folder below this path.
  ASSERT_TRUE(WriteFileAtomic(mountPoint, ""));
  fs::path root = mountPoint / "notes";
  WriteSettings(fmt::format("[library]\nroot = \"{}\"\n", root.string()));
  // Declared before the App, like the paths the script refers to, so they are still alive while
  // the App's threads are joined.
  std::promise<void> subscribed;
  auto go = subscribed.get_future().share();
  timers_.Set("library retry", [&, go](int call, const Context&) {
    // Holds the first wait until the test has subscribed; a quick reopen could otherwise publish
    // library.opened with nobody listening.
    if (call == 0) go.wait();
    // Call 3 is the fourth wait, so attempts 1 to 3 find nothing and attempt 4 attaches the
    // folder.
    if (call == 3) {  // the drive is mounted
      fs::remove(mountPoint);
      fs::create_directories(root / "articles");
    }
    return true;
  });

  auto app = OpenApp();
  ASSERT_TRUE(app);
  auto sub = app->Bus().Subscribe(0);
  subscribed.set_value();

  auto reopened = capture_->Await("library reopened");
  ASSERT_TRUE(reopened);
  EXPECT_EQ(Attr(*reopened, "attempt"), "4");
  // The delay doubles after each attempt that finds no folder: 15, 30, 60, 120 seconds.
  EXPECT_EQ(timers_.Waits("library retry"), (std::vector<Duration>{15s, 30s, 60s, 120s}));
  EXPECT_TRUE(capture_->All("reopen library failed").empty());  // absent folders are skipped quietly
  ASSERT_NE(app->Library(), nullptr);
  EXPECT_EQ(app->Library()->Root(), root);
  EXPECT_EQ(app->LibraryError(), "");

  bool opened = false;
  // Other events may arrive first and are skipped. The timeout on Pop turns a missing event into a
  // failure instead of a hang.
  while (!opened) {
    auto ev = sub.queue->Pop(Context().WithTimeout(testkit::kPatience));
    ASSERT_TRUE(ev) << "no library.opened event";
    if (ev->type == "library.opened") {
      opened = true;
      EXPECT_EQ((*ev->data)["root"], root.string());
    }
  }
  sub.cancel();
}

TEST_F(CoreTest, AMovedAwayLibraryIsReportedMissingAndPickedUpWhenItReturns) {
  // A library that was in use, then moved away (or its drive unplugged) while the core was down.
  fs::path root = scratch_ / "notes";
  fs::path away = scratch_ / "elsewhere";
  fs::create_directories(away / "articles");
  // Gives the moved folder its catalogue, so what comes back is an existing library and not an
  // empty folder.
  ASSERT_TRUE(WriteFileAtomic(away / "collection_index.json", "{\"articles\": []}\n"));
  WriteSettings(fmt::format("[library]\nroot = \"{}\"\n", root.string()));
  std::promise<void> checked;
  auto go = checked.get_future().share();
  timers_.Set("library retry", [&, go](int call, const Context&) {
    if (call == 0) {
      // Keeps the folder away until the checks on the missing state are done; without this the
      // rename could race with them.
      go.wait();
      fs::rename(away, root);  // it comes back
    }
    return true;
  });

  auto app = OpenApp();
  ASSERT_TRUE(app);
  EXPECT_EQ(app->Library(), nullptr);
  EXPECT_FALSE(fs::exists(root)) << "the start-up attach must not create the folder";
  EXPECT_EQ(app->LibraryError(), "目录不存在：" + root.string());
  checked.set_value();

  auto reopened = capture_->Await("library reopened");
  ASSERT_TRUE(reopened);
  // The folder returns during the first wait, so the first attempt already succeeds.
  EXPECT_EQ(Attr(*reopened, "attempt"), "1");
  ASSERT_NE(app->Library(), nullptr);
  EXPECT_EQ(app->Library()->Root(), root);
  EXPECT_TRUE(fs::exists(root / "collection_index.json"));
  app->Close();
}

TEST_F(CoreTest, OpenRemovesOnlyStaleWorkEntries) {
  fs::path work = home_ / "work";
  fs::create_directories(work / "old-dir");
  ASSERT_TRUE(WriteFileAtomic(work / "old-dir" / "page.html", "x"));
  ASSERT_TRUE(WriteFileAtomic(work / "fresh.tmp", "x"));
  auto now = fs::file_time_type::clock::now();
  // Set after the file inside is written, since adding an entry renews the folder's time. Its
  // fresh content does not save it: the age of the top-level entry decides. The 25 and 23 hours
  // lie on either side of the limit.
  fs::last_write_time(work / "old-dir", now - 25h);
  fs::last_write_time(work / "fresh.tmp", now - 23h);

  auto app = OpenApp();
  ASSERT_TRUE(app);
  EXPECT_FALSE(fs::exists(work / "old-dir"));
  EXPECT_TRUE(fs::exists(work / "fresh.tmp"));
}

TEST_F(CoreTest, MeterStoresUsageAndPublishesTokens) {
  auto app = OpenApp();
  ASSERT_TRUE(app);
  auto sub = app->Bus().Subscribe(0);
  app->Meter({.role = "summary",
              .provider = "p1",
              .model = "m1",
              .usage = {.prompt = 100, .completion = 20, .cached = 50},
              .jobID = "job-1",
              .ms = 1200,
              .ok = true});

  auto ev = sub.queue->Pop(Context().WithTimeout(testkit::kPatience));
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->type, "usage.recorded");
  // The event's tokens are prompt plus completion, 100 + 20 = 120. The 50 cached tokens are not
  // added, though the stored row below keeps them.
  EXPECT_EQ(ev->data->dump(), R"({"role":"summary","tokens":120})");
  sub.cancel();

  auto usage = app->DB()->Usage(0);
  ASSERT_TRUE(usage) << usage.error().Text();
  EXPECT_EQ(usage->totals, (store::UsageTotals{
                               .calls = 1, .promptTokens = 100, .completionTokens = 20, .cachedTokens = 50}));
}

// Two clones change the same line; the assistant's model decides. A reply without a decision
// leaves the conflict waiting and both sides' text where it was.
TEST_F(CoreTest, SyncConflictsAreDecidedByTheAgentModel) {
  library::IsolateGit();
  testkit::ProxyEnv noProxy;
  auto fake = testkit::FakeLLM::Start().value();
  library::Remote remote(scratch_.Path());
  auto mine = remote.Clone("mine");
  auto theirs = remote.Clone("theirs");
  auto app = OpenApp(false);
  ASSERT_TRUE(app);
  ASSERT_TRUE(app->SetLibraryRoot(mine.string(), false));
  auto lib = app->Library();
  ASSERT_TRUE(lib);
  Context ctx;

  // The other clone pushes first, so the local commit to the same second line has diverged by the
  // time the library syncs.
  library::WriteText(theirs / "notes.txt", "first\nsecond from the phone\nthird\n");
  library::CommitAll(theirs, "phone");
  library::Git(theirs, {"push", "-q", "origin", "main"});
  library::WriteText(mine / "notes.txt", "first\nsecond from the desk\nthird\n");
  ASSERT_TRUE(lib->GitCommit(ctx, {"notes.txt"}, "desk"));

  // No model for "agent" (nor "default"): the resolver refuses and nothing is asked.
  EXPECT_TRUE(IsError(app->ResolveConflicts(ctx, {{.id = "c1", .kind = library::UnitKind::Hunk}}).error(),
                      library::ErrNoResolver));
  // A conflict is a successful result that lists the open units, not an error.
  auto res = lib->GitSync(ctx);
  ASSERT_TRUE(res) << res.error().Text();
  ASSERT_EQ(res->conflicts.size(), 1u);
  EXPECT_TRUE(fake->Requests().empty());

  // The role is added while the App runs, and the next resolve uses it without a reopen.
  ASSERT_TRUE(app->Cfg()->Update([&](config::Config& c) -> Status {
    c.llm.providers.push_back(
        {.id = "local", .kind = "openai", .baseURL = fake->URL("/v1"), .apiKey = "sk-local"});
    c.llm.roles["agent"] = {.provider = "local", .model = "fake-large"};
    return Ok();
  }));
  // A reply of plain prose, with no JSON for the resolver to find.
  fake->Push({.text = "这两处我都拿不准。"});
  // A useless reply does not fail the call: the result still holds the one conflict, and the
  // reason goes to the log. Because the state stays Conflict, the second GitResolve below can try
  // again.
  auto garbage = lib->GitResolve(ctx, "agent");
  ASSERT_TRUE(garbage) << garbage.error().Text();
  EXPECT_EQ(garbage->conflicts.size(), 1u);
  EXPECT_FALSE(garbage->merged);
  auto failed = capture_->All("resolve conflicts failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(Attr(failed[0], "err"), "agent 没能给出有效的决定：model did not return JSON");
  EXPECT_EQ(library::ReadText(mine / "notes.txt"), "first\nsecond from the desk\nthird\n");
  EXPECT_EQ(lib->SyncState().state, library::SyncStatus::Conflict);

  // The decision sits in a fenced block after some prose, so the resolver has to pick the JSON
  // out. The merged content replaces only the conflicting second line; the first and third stay.
  fake->Push(
      {.text = "好的。\n```json\n{\"decisions\":[{\"id\":\"c1\",\"choice\":\"merged\","
               "\"content\":\"second from the desk and the phone\",\"reason\":\"两边的改动都保留\"}]}\n```"});
  auto done = lib->GitResolve(ctx, "agent");
  ASSERT_TRUE(done) << done.error().Text();
  EXPECT_TRUE(done->byAgent);
  EXPECT_EQ(done->resolved, 1);
  EXPECT_EQ(library::ReadText(mine / "notes.txt"), "first\nsecond from the desk and the phone\nthird\n");
  // The merge commit's message carries the count of conflicts decided and the model's reason for
  // each, here one.
  std::string message = library::Git(mine, {"log", "-1", "--format=%B"});
  EXPECT_NE(message.find("由 agent 解决的冲突（1 处）："), std::string::npos) << message;
  EXPECT_NE(message.find("两边的改动都保留"), std::string::npos) << message;

  // The last request is the one that got the usable reply.
  auto sent = nlohmann::json::parse(fake->Requests().back().body);
  EXPECT_EQ(sent["temperature"], 0.1);
  EXPECT_EQ(sent["response_format"]["type"], "json_object");
  std::string ask = sent["messages"][1]["content"];
  ASSERT_TRUE(ask.starts_with("冲突清单（JSON）：\n")) << ask;
  // Cuts off the fixed heading checked just above; the rest of the message must parse as a JSON
  // array by itself.
  auto units = nlohmann::json::parse(ask.substr(std::string("冲突清单（JSON）：\n").size()));
  ASSERT_EQ(units.size(), 1u);
  EXPECT_EQ(units[0]["id"], "c1");
  EXPECT_EQ(units[0]["kind"], "hunk");
  EXPECT_FALSE(units[0].contains("hint"));

  auto usage = app->DB()->Usage(0);
  ASSERT_TRUE(usage);
  // Both replies count, the useless one included. The refused attempt before a model was set
  // reached no model and left no row.
  EXPECT_EQ(usage->totals.calls, 2);
  // Gives up the test's own reference, so it does not keep the library object alive past Close.
  lib.reset();
  app->Close();
}

TEST(OCR, UnsetOrBlankCommandGivesNoFunction) {
  // The cast lets the list deduce const char* as its element type, which a bare nullptr beside
  // string literals would prevent.
  for (const char* value : {static_cast<const char*>(nullptr), "", "  \t "}) {
    ScopedEnv env("ORVANE_OCR_CMD", value);
    EXPECT_FALSE(OCRFromEnv()) << (value ? value : "unset");
  }
}

TEST(OCR, RunsTheCommandOnAnExistingImage) {
  testkit::TempDir dir;
  fs::path tool = dir / "ocr-tool";
  fs::path failing = dir / "ocr-fails";
  // Echoes its two arguments wrapped in blanks and newlines. The expected text starts at "--ocr",
  // so the leading blanks must be trimmed, and the image path must be the second argument.
  ASSERT_TRUE(WriteFileAtomic(tool, "#!/bin/sh\nprintf '  %s %s \\n\\n' \"$1\" \"$2\"\n", 0755));
  ASSERT_TRUE(WriteFileAtomic(failing, "#!/bin/sh\necho broken >&2\nexit 3\n", 0755));
  fs::path image = dir / "shot.png";
  ASSERT_TRUE(WriteFileAtomic(image, "png"));

  // The cases follow the order of the checks: an absolute path, then an existing regular file,
  // then the run itself. A folder counts as a missing image. For a program that does not exist
  // only the start of the error is compared, as the rest is not fixed here.
  struct Case {
    fs::path program;
    std::string path;
    bool ok;
    std::string want;  // the text, or the start of the error
  } cases[] = {
      {tool, image.string(), true, "--ocr " + image.string()},
      {tool, "shot.png", false, "需要图片的绝对路径"},
      {tool, "", false, "需要图片的绝对路径"},
      {tool, dir.Path().string(), false, "找不到图片：" + dir.Path().string()},
      {tool, (dir / "missing.png").string(), false, "找不到图片：" + (dir / "missing.png").string()},
      {failing, image.string(), false, "OCR 失败：exit status 3"},
      {dir / "no-such-tool", image.string(), false, "OCR 失败："},
  };
  for (const auto& c : cases) {
    // The blanks and the newline around the program must be trimmed, or no such file would be
    // found. The variable stays set until the end of the round, past the call.
    ScopedEnv env("ORVANE_OCR_CMD", ("  " + c.program.string() + "\n").c_str());
    auto ocr = OCRFromEnv();
    ASSERT_TRUE(ocr);
    auto got = ocr(Context(), c.path);
    ASSERT_EQ(got.has_value(), c.ok) << c.program << " " << c.path;
    std::string text = got ? *got : got.error().Text();
    EXPECT_EQ(text.substr(0, c.want.size()), c.want) << c.program << " " << c.path;
  }
}

// Starts each test with an open App and no library configured, so whatever is attached or saved
// came from SetLibraryRoot.
class SetLibraryRootTest : public CoreTest {
 protected:
  // Done in SetUp and not in a constructor because a fatal failure here makes gtest skip the test
  // body, which would use a null app_.
  void SetUp() override {
    app_ = OpenApp();
    ASSERT_TRUE(app_);
  }
  std::string SavedRoot() const { return app_->Cfg()->Get().library.root; }

  // A member of the derived fixture, so it is destroyed before the timers, the log capture and the
  // folders of CoreTest.
  std::unique_ptr<App> app_;
};

TEST_F(SetLibraryRootTest, RefusesWhatIsNotALibraryFolder) {
  fs::path file = scratch_ / "file.txt";
  ASSERT_TRUE(WriteFileAtomic(file, "x"));
  fs::path busyFolder = scratch_ / "notes";
  fs::create_directories(busyFolder);
  ASSERT_TRUE(WriteFileAtomic(busyFolder / "readme.md", "x"));
  fs::path missing = scratch_ / "missing";

  // Covers a blank path, a file, a missing folder, and a folder with visible content but no
  // catalogue. The last is given with a trailing slash, which the error text no longer has.
  struct Case {
    std::string root;
    std::string want;
  } cases[] = {
      {" \t ", "请选择笔记库目录"},
      {file.string(), file.string() + " 不是目录"},
      {missing.string(), "目录不存在：" + missing.string()},
      {busyFolder.string() + "/",
       busyFolder.string() + " 不是笔记库（没有 collection_index.json），而且目录不为空"},
  };
  for (const auto& c : cases) {
    auto st = app_->SetLibraryRoot(c.root, /*init=*/false);
    ASSERT_FALSE(st) << c.root;
    EXPECT_EQ(st.error().Text(), c.want);
  }
  // Callers can tell this refusal by its kind, while the message names the folder.
  EXPECT_TRUE(IsError(app_->SetLibraryRoot(busyFolder.string(), false).error(), ErrNotLibrary));
  // Without init a missing folder is only reported; a refusal leaves the disk, the attached
  // library and the settings as they were.
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_EQ(app_->Library(), nullptr);
  EXPECT_EQ(SavedRoot(), "");
}

// The system cuts a path at its NUL: "<empty>\0/x" with init would otherwise turn the empty
// folder into a library of its own.
TEST_F(SetLibraryRootTest, RefusesControlCharactersInThePath) {
  fs::path empty = scratch_ / "empty";
  fs::create_directories(empty);
  // The explicit length of 3 keeps the NUL in the string; built from the literal alone, it would
  // end there and be empty.
  for (std::string tail :
       {std::string("\0/x", 3), std::string("\n"), std::string("/a\x01b"), std::string("\x7f")}) {
    // Both values are tried because the path check has to come before init creates anything.
    for (bool init : {false, true}) {
      auto st = app_->SetLibraryRoot(empty.string() + tail, init);
      ASSERT_FALSE(st) << init;
      EXPECT_EQ(st.error().Text(), "笔记库目录的路径不能包含控制字符");
    }
  }
  EXPECT_TRUE(fs::is_empty(empty)) << "nothing was made in the folder the cut path names";
  EXPECT_EQ(app_->Library(), nullptr);
  EXPECT_EQ(SavedRoot(), "");
}

TEST_F(SetLibraryRootTest, AttachesAFolderOfHiddenEntriesAndSavesIt) {
  fs::path root = scratch_ / "quiet";
  // Hidden entries do not count as content, so this folder passes as empty and needs no init.
  fs::create_directories(root / ".git");
  ASSERT_TRUE(WriteFileAtomic(root / ".DS_Store", "x"));

  ASSERT_TRUE(app_->SetLibraryRoot(root.string(), false));
  ASSERT_NE(app_->Library(), nullptr);
  EXPECT_EQ(app_->Library()->Root(), root);
  EXPECT_EQ(SavedRoot(), root.string());

  // The folder already attached: nothing changes, the settings are not written again.
  fs::remove(home_ / "config.toml");
  auto before = app_->Library();
  // The trailing slash still names the attached folder. The same pointer shows that it was not
  // reopened, and the config file deleted above would be back if the settings had been saved.
  ASSERT_TRUE(app_->SetLibraryRoot(root.string() + "/", false));
  EXPECT_EQ(app_->Library(), before);
  EXPECT_FALSE(fs::exists(home_ / "config.toml"));
}

TEST_F(SetLibraryRootTest, InitCreatesAFolderUnderTheHomeFolder) {
  // Sends "~" to the scratch folder, so the test creates nothing in the real home folder.
  ScopedEnv home("HOME", scratch_.Path().c_str());
  ASSERT_TRUE(app_->SetLibraryRoot("  ~/Notes/new  ", /*init=*/true));
  fs::path want = scratch_ / "Notes" / "new";
  EXPECT_TRUE(fs::is_directory(want / "articles"));
  // The saved root is the expanded, trimmed path, not the text as typed.
  EXPECT_EQ(SavedRoot(), want.string());
  struct stat st {};
  ASSERT_EQ(stat(want.c_str(), &st), 0);
  // The mask drops the file-type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // The new library is a library from the start: chosen again, it needs no "init".
  ASSERT_TRUE(app_->SetLibraryRoot((scratch_ / "other").string(), /*init=*/true));
  // Another library was attached in between, so this is a real switch and not the shortcut for a
  // folder already in use.
  auto again = app_->SetLibraryRoot(want.string(), /*init=*/false);
  EXPECT_TRUE(again) << again.error().Text();
  EXPECT_EQ(SavedRoot(), want.string());
}

TEST_F(SetLibraryRootTest, RefusesWhileAJobRuns) {
  store::Job job{.id = "j1", .state = jobs::State::Running, .url = "https://example.com/a"};
  // The stored row alone makes the core busy; no download takes place.
  ASSERT_TRUE(app_->DB()->InsertJob(job));
  auto st = app_->SetLibraryRoot((scratch_ / "new").string(), /*init=*/true);
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsError(st.error(), ErrBusy));
  EXPECT_EQ(st.error().Text(), "有收藏任务正在运行，请等它结束后再切换笔记库");
  // The busy check comes before any folder is made, even with init.
  EXPECT_FALSE(fs::exists(scratch_ / "new"));
}

TEST_F(SetLibraryRootTest, ReplacesTheAttachedLibrary) {
  fs::path first = scratch_ / "first";
  fs::path second = scratch_ / "second";
  ASSERT_TRUE(app_->SetLibraryRoot(first.string(), true));
  // This reference keeps the old object alive after the switch, so the test can still call it and
  // see it refuse.
  auto old = app_->Library();
  ASSERT_TRUE(app_->SetLibraryRoot(second.string(), true));
  EXPECT_EQ(app_->Library()->Root(), second);
  EXPECT_EQ(SavedRoot(), second.string());
  // The old library was closed once it stopped being handed out.
  EXPECT_FALSE(old->List({}));
}

TEST_F(CoreTest, MaintenanceRunsThirtySecondsAfterStartThenEverySixHours) {
  std::promise<void> secondWait;
  // Call 0 lets the 30 seconds pass, so one maintenance pass runs. Call 1 reports that the task is
  // waiting again, and its false answer ends the task, so the promise is set just once.
  timers_.Set("maintenance", [&](int call, const Context&) {
    if (call == 1) secondWait.set_value();
    return call == 0;
  });
  auto app = OpenApp();
  ASSERT_TRUE(app);
  ASSERT_EQ(secondWait.get_future().wait_for(testkit::kPatience), std::future_status::ready);
  app->Close();
  EXPECT_EQ(timers_.Waits("maintenance"), (std::vector<Duration>{30s, 6h}));
}

TEST_F(CoreTest, MaintenanceWithoutLibraryStillCleansTheWorkFolder) {
  auto app = OpenApp();
  ASSERT_TRUE(app);
  fs::path work = scratch_ / "work";
  fs::create_directories(work / "stale");
  fs::last_write_time(work / "stale", fs::file_time_type::clock::now() - 25h);
  // Created 400 days ago, in seconds, and finished: old enough for the history pruning to remove
  // it.
  store::Job old{.id = "old", .state = jobs::State::Done, .createdAt = store::Now() - 400 * 86400};
  ASSERT_TRUE(app->DB()->InsertJob(old));

  // The App's own maintenance task has no script and stays in its first wait, so this direct call
  // is the only pass and exactly one prune record is expected.
  app->MaintainOnce(work);
  EXPECT_FALSE(fs::exists(work / "stale"));
  EXPECT_FALSE(app->DB()->GetJob("old"));
  auto pruned = capture_->All("maintenance pruned history");
  ASSERT_EQ(pruned.size(), 1u);
  EXPECT_EQ(Attr(pruned[0], "rows"), "1");
}

TEST(MemoryLimit, EnvironmentNamesBytes) {
  EXPECT_EQ(ParseMemoryLimit(nullptr), 1073741824);
  // One more than a signed 32-bit integer can hold, so the limit must be parsed and returned in 64
  // bits.
  EXPECT_EQ(ParseMemoryLimit("2147483648"), 2147483648);
  // The whole text must be a positive number: a unit suffix or a leading blank is rejected, not
  // skipped, and the default applies as it does for an unset variable.
  for (const char* bad : {"", "0", "-5", "2GiB", " 512"})
    EXPECT_EQ(ParseMemoryLimit(bad), kDefaultMemoryLimit) << bad;
}

}  // namespace
}  // namespace orvane::core
