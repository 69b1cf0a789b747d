/*
 * Tests the API routes from the request to the stored effect, over a real core on a temporary
 * folder. A request is handed straight to Server::Serve with no socket between, and the reply is
 * compared with what the core, the settings file, the log capture and the event bus show
 * afterwards. The fixture subscribes to the bus before a test begins, so tests drain old events
 * before they count new ones. Many tests run a table of cases against one core, and in several of
 * them a case relies on what an earlier one stored.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <set>

#include "api/bus_feed.h"
#include "api/handle.h"
#include "api/test_util.h"
#include "base/file.h"
#include "config/config.h"
#include "core/core.h"
#include "events/bus.h"
#include "llm/test_util.h"
#include "logx/files.h"
#include "logx/logger.h"
#include "secret/secret.h"
#include "store/store.h"
#include "testkit/fake_llm.h"
#include "testkit/testkit.h"

namespace orvane::api {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using JSON = json::Value;

// Given to each server built here and sent back as the bearer token, so requests pass the
// authorization check and reach the routes.
constexpr std::string_view kToken = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";

// The raw text is kept beside the parsed body because some tests compare exact bytes or search the
// whole answer for a secret, wherever it might appear.
struct Reply {
  int status = 0;
  JSON body;
  std::string raw;
  // For error replies only: the body is const here, and the JSON library's const lookup needs the
  // "error" key to exist.
  std::string Code() const { return body["error"].value("code", ""); }
  std::string Message() const { return body["error"].value("message", ""); }
};

// A real core on a temporary data folder, its log files, and the API over it.
class RoutesTest : public ::testing::Test {
 protected:
  // The order matters. The master key must be in the environment before the core opens, the log
  // manager is handed to the core, and the server is built over the finished core.
  void SetUp() override {
    ::setenv("ORVANE_MASTER_KEY", secret::EncodeBase64(std::string(32, 'k')).c_str(), 1);
    if (withLogFiles_) {
      auto opened = logx::Open({.dir = dir_ / "logs"});
      ASSERT_TRUE(opened) << opened.error().Text();
      logger_ = *opened;
    }
    // Connectors and the collector worker are switched off, so nothing works on the jobs a test
    // inserts and they stay in the state it gave them.
    auto app = core::App::Open(
        dir_.Path().string(), "0.1.0",
        {.log = logx::Log(log_), .logx = logger_, .connectors = false, .collectorWorker = false});
    ASSERT_TRUE(app) << app.error().Text();
    app_ = std::move(*app);
    // Subscribed before the server exists, so nothing a request publishes can be missed.
    events_ = app_->Bus().Subscribe(0);
    // A promise can be set only once, so a test may ask this server to shut down a single time.
    server_ = MakeServer([this] { stopped_.set_value(); });
  }

  // Runs even when SetUp stopped at a failed assertion, hence the null checks. The server goes
  // first because it holds a plain pointer to the core, and the log manager closes last because
  // the core was given it.
  void TearDown() override {
    server_.reset();
    if (app_) {
      events_.cancel();
      app_->Close();
    }
    if (logger_) logger_->Close();
  }

  // Each server shares the fixture's core and log capture, so a test can build a second one that
  // differs only in its shutdown callback.
  std::unique_ptr<Server> MakeServer(std::function<void()> shutdown) {
    Services services;
    services.log = logx::Log(log_);
    services.core = app_.get();
    return std::make_unique<Server>(services, std::string(kToken), std::move(shutdown));
  }

  // Sends one authorized request and waits for the recorded answer. Static and taking the server
  // as an argument, so it also serves servers other than the fixture's own.
  static Reply Post(const Server& server, std::string_view route, std::string body = "") {
    httpx::Request r;
    r.method = "POST";
    r.path = r.target = "/v1/" + std::string(route);
    r.body = std::move(body);
    // A loopback host name and the bearer token stand in for a local client, since the request
    // passes through the whole of Serve and not just the handler.
    r.headers.Set("Host", "127.0.0.1:8181");
    r.headers.Set("Authorization", "Bearer " + std::string(kToken));
    httpx::ResponseRecorder rec;
    server.Serve(rec, r);
    // With exceptions off, an answer that is not JSON gives a discarded value instead of throwing,
    // and the test can still print the raw text.
    return {rec.StatusCode(), JSON::parse(rec.Body(), nullptr, false), rec.Body()};
  }
  Reply Post(std::string_view route, const JSON& body) { return Post(*server_, route, body.dump()); }
  Reply Post(std::string_view route) { return Post(*server_, route, ""); }

  // The events published since the last look, oldest first.
  std::vector<events::Event> Published() {
    // The zero timeout takes what is already queued and does not wait. Calling this and ignoring
    // the result is how tests discard the events of their own preparation.
    std::vector<events::Event> out;
    while (auto e = events_.queue->Pop(Context().WithTimeout(0ms))) out.push_back(*e);
    return out;
  }
  std::vector<std::string> PublishedTypes() {
    std::vector<std::string> types;
    for (const auto& e : Published()) types.push_back(e.type);
    return types;
  }

  // A file that is missing or unreadable reads as empty text.
  std::string SettingsFile() const { return ReadFile(app_->Paths().config).value_or(""); }

  // Writes the job straight to the database, past the routes, so a test can start from a state
  // such as Running that a request could not produce on demand. The ids count up as "job0001",
  // "job0002" and so on.
  store::Job AddJob(jobs::State state, std::string text = "", int64_t createdAt = 0) {
    store::Job job{.id = fmt::format("job{:04}", ++jobs_),
                   .state = state,
                   .url = "https://example.com/a",
                   .text = std::move(text),
                   .createdAt = createdAt};
    EXPECT_TRUE(app_->DB()->InsertJob(job));
    return job;
  }

  // Read by SetUp, so a derived fixture has to change it in its constructor; later would have no
  // effect.
  bool withLogFiles_ = true;
  // Members are destroyed in reverse order, so the folder outlives the core and the log manager
  // that keep files in it.
  testkit::TempDir dir_;
  std::shared_ptr<LogCapture> log_ = std::make_shared<LogCapture>();
  std::shared_ptr<logx::Logger> logger_;
  std::unique_ptr<core::App> app_;
  events::Subscription events_;
  std::promise<void> stopped_;
  std::unique_ptr<Server> server_;
  int jobs_ = 0;
};

// The same without a log manager: the routes then work on the folder alone.
class RoutesWithoutLogFilesTest : public RoutesTest {
 protected:
  RoutesWithoutLogFilesTest() { withLogFiles_ = false; }
};

// ---- what is served ----

TEST_F(RoutesTest, ConnectorRoutes) {
  Reply kinds = Post("connectors/kinds");
  ASSERT_EQ(kinds.status, 200);
  ASSERT_FALSE(kinds.body["kinds"].empty());
  // Only the last kind is named, so other kinds can be added before it without touching this test.
  EXPECT_EQ(kinds.body["kinds"].back()["id"], "webhook");

  Reply bad = Post("connectors/save", JSON{{"kind", "nope"}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.Code(), "bad_request");
  EXPECT_EQ(bad.Message(), "未知的连接器类型 \"nope\"");

  Reply saved = Post("connectors/save", JSON{{"kind", "webhook"},
                                             {"settings", {{"port", "18787"}}},
                                             {"secrets", {{"token", "very-secret-token"}}}});
  ASSERT_EQ(saved.status, 200) << saved.raw;
  std::string id = saved.body["connector"]["id"];
  // The answer names the secrets that are set but not their values. The two searches below make
  // sure the clear text is neither in the answer nor in the settings file.
  EXPECT_EQ(saved.body["connector"]["secret_keys"], JSON::array({"token"}));
  EXPECT_EQ(saved.body["connector"]["state"], "stopped");
  EXPECT_EQ(saved.raw.find("very-secret-token"), std::string::npos);
  EXPECT_EQ(SettingsFile().find("very-secret-token"), std::string::npos);
  Reply list = Post("connectors/list");
  ASSERT_EQ(list.body["connectors"].size(), 1u);
  EXPECT_EQ(list.body["connectors"][0]["settings"]["port"], "18787");

  for (std::string route :
       {"connectors/delete", "connectors/restart", "connectors/reset_owner", "connectors/test"}) {
    // "ghost" was never saved, and each of these routes must say so with the same 404 and message.
    Reply missing = Post(route, JSON{{"id", "ghost"}});
    EXPECT_EQ(missing.status, 404) << route;
    EXPECT_EQ(missing.Message(), "连接器 \"ghost\" 不存在") << route;
  }
  // The connector was saved without being enabled. A test that cannot succeed is still a normal
  // answer: status 200, with the reason in the error field.
  Reply test = Post("connectors/test", JSON{{"id", id}});
  EXPECT_EQ(test.status, 200);
  EXPECT_EQ(test.raw, "{\"ok\":false,\"error\":\"连接器未启用\"}\n");
  // A session id that was never given out is treated like one that ran out, so the client simply
  // asks for a new code.
  Reply poll = Post("connectors/login_poll", JSON{{"session_id", "never"}});
  EXPECT_EQ(poll.status, 200);
  EXPECT_EQ(poll.body["status"]["state"], "expired");
  EXPECT_EQ(poll.body["status"]["message"], "登录会话已过期，请重新获取二维码");
  Reply login = Post("connectors/login_start", JSON{{"id", id}});
  EXPECT_EQ(login.status, 400);
  EXPECT_EQ(login.Message(), "该类型不支持扫码登录");
  EXPECT_EQ(Post("connectors/restart", JSON{{"id", id}}).status, 200);
  EXPECT_EQ(Post("connectors/delete", JSON{{"id", id}}).status, 200);
  // The deletion is checked through the list, not just by the status of the delete request.
  EXPECT_TRUE(Post("connectors/list").body["connectors"].empty());
}

// Services{} holds a null core, so the routes that depend on one are not registered and come back
// as 404, while ping still answers.
TEST(RoutesWithoutCore, OnlyTheFrameRoutesAreServed) {
  Server server(Services{}, std::string(kToken), {});
  auto post = [&](std::string_view route) {
    httpx::Request r;
    r.method = "POST";
    r.path = "/v1/" + std::string(route);
    r.headers.Set("Host", "localhost");
    r.headers.Set("Authorization", "Bearer " + std::string(kToken));
    httpx::ResponseRecorder rec;
    server.Serve(rec, r);
    return rec.StatusCode();
  };
  // The 200 shows that the host and token were accepted, so the 404s that follow are about the
  // missing routes.
  EXPECT_EQ(post("system/ping"), 200);
  EXPECT_EQ(post("settings/get"), 404);
  EXPECT_EQ(post("jobs/list"), 404);
}

// Calls the conversion directly, as these errors are hard to provoke through a request. Text
// wrapped around a busy error stays in the message ("set root: …"), while "get job 7" around a
// not-found error is replaced by the general wording.
TEST_F(RoutesTest, CoreErrorsKeepTheirCodes) {
  struct Case {
    Error err;
    APIError want;
  };
  std::vector<Case> cases = {
      {Wrap(Error(core::ErrBusy), "set root"),
       {409, "busy", "set root: 有收藏任务正在运行，请等它结束后再切换笔记库"}},
      {core::NotLibraryError("/data/x"),
       {409, "not_a_library", "/data/x 不是笔记库（没有 collection_index.json），而且目录不为空"}},
      {Wrap(Error(store::ErrNotFound), "get job 7"), {404, "not_found", "不存在或已被删除"}},
  };
  for (const auto& c : cases) {
    APIError got = server_->ToAPIError(c.err);
    EXPECT_EQ(got.status, c.want.status);
    EXPECT_EQ(got.code, c.want.code);
    EXPECT_EQ(got.message, c.want.message);
  }
}

// ---- system ----

TEST_F(RoutesTest, InfoDescribesTheRunningCore) {
  EXPECT_EQ(Post("system/ping").raw, "{\"ok\":true}\n");
  // Publishing something first gives event_seq a number to report other than that of an untouched
  // bus.
  app_->Bus().Publish("test.one");
  Reply r = Post("system/info");
  ASSERT_EQ(r.status, 200);
  // The body is compared as a whole, so a field added to InfoOut must be added here too.
  JSON want = {{"version", "0.1.0"},
               {"pid", ::getpid()},
               {"started_at", app_->StartedAt()},
               {"data_dir", app_->Paths().root.string()},
               {"platform", "linux"},
               {"mobile", false},
               {"library_ready", false},
               {"library_root", ""},
               {"library_error", ""},
               {"indexing", false},
               {"llm_ready", false},
               {"agent_ready", false},
               {"ocr_available", false},
               {"event_seq", app_->Bus().LastSeq()}};
  EXPECT_EQ(r.body, want);

  fs::path lib = dir_ / "notes";
  ASSERT_TRUE(app_->SetLibraryRoot(lib.string(), true));
  // A provider and a model for the summary role are enough for llm_ready; this one has no key and
  // is never contacted.
  ASSERT_TRUE(app_->Cfg()->Update([](config::Config& c) -> Status {
    c.llm.providers.push_back({.id = "p", .kind = "openai"});
    c.llm.roles["summary"] = {.provider = "p", .model = "m"};
    return Ok();
  }));
  r = Post("system/info");
  EXPECT_EQ(r.body["library_ready"], true);
  EXPECT_EQ(r.body["library_root"], lib.string());
  EXPECT_EQ(r.body["llm_ready"], true);
}

// The refused values include near misses: "WARN" fails on its capitals, "info" is a level but not
// a filter, and "2025-1-5" lacks the padding zeros.
TEST_F(RoutesTest, LogsChecksItsFiltersBeforeReading) {
  struct Case {
    JSON body;
    std::string message;
  };
  std::vector<Case> cases = {
      {{{"level", "WARN"}}, "level 只能是 warn / error，留空表示全部"},
      {{{"level", "info"}}, "level 只能是 warn / error，留空表示全部"},
      {{{"date", "2025-1-5"}}, "日期格式应为 YYYY-MM-DD"},
      {{{"source", "server"}}, "source 只能是 core / app / crash，留空表示全部"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    Reply r = Post("system/logs", c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.Code(), "bad_request");
    EXPECT_EQ(r.Message(), c.message);
  }

  logger_->Info("needle in the log", {{"n", 1}});
  logger_->Warn("needle that warns");
  // The capitals show that the search ignores case. The info line was written first and comes back
  // first, so the lines run from oldest to newest.
  Reply all = Post("system/logs", JSON{{"query", "NEEDLE"}, {"lines", 10000}});
  ASSERT_EQ(all.status, 200);
  ASSERT_EQ(all.body["lines"].size(), 2u);
  EXPECT_NE(all.body["lines"][0].get<std::string>().find("needle in the log"), std::string::npos);
  Reply warnings = Post("system/logs", JSON{{"query", "needle"}, {"level", "warn"}, {"source", "core"}});
  ASSERT_EQ(warnings.body["lines"].size(), 1u);
  // A valid day without a log file is no error; it gives an empty array and not null.
  EXPECT_EQ(Post("system/logs", JSON{{"date", "1999-01-01"}}).body["lines"], JSON::array());
}

// Two files of one old day are planted beside those the log manager opened in SetUp. The answer is
// checked against logx::List on the same folder, so the test does not depend on how many files the
// manager creates.
TEST_F(RoutesTest, LogFilesListsTheFolderWithTheStoredPolicy) {
  ASSERT_TRUE(WriteFileAtomic(dir_ / "logs" / "core-2020-01-02.log", "old line\n"));
  ASSERT_TRUE(WriteFileAtomic(dir_ / "logs" / "core-error-2020-01-02.log", "old warning\n"));
  Reply r = Post("system/log_files");
  ASSERT_EQ(r.status, 200);
  std::vector<logx::File> files = logx::List(dir_ / "logs");
  ASSERT_GE(files.size(), 3u);
  EXPECT_EQ(r.body["dir"], (dir_ / "logs").string());
  EXPECT_EQ(r.body["total_bytes"], logx::TotalSize(files));
  // No log settings were sent, so these are the defaults: 7 days, 30 days and "info".
  EXPECT_EQ(r.body["retain_days"], 7);
  EXPECT_EQ(r.body["error_retain_days"], 30);
  EXPECT_EQ(r.body["level"], "info");
  EXPECT_EQ(r.body["files"].size(), files.size());
  EXPECT_EQ(r.body["files"].back()["name"], files.back().name);
  // One key for each member of FileOut.
  EXPECT_EQ(r.body["files"][0].size(), 7u);
  // One entry per day, newest first.
  ASSERT_EQ(r.body["dates"].size(), 2u);
  // The two planted files share this day and give one entry; the other entry is the day of the
  // files in use.
  EXPECT_EQ(r.body["dates"][1], "2020-01-02");
}

// Nothing writes to the folder in this fixture. Clients must get empty arrays here, not null or
// missing keys.
TEST_F(RoutesWithoutLogFilesTest, LogFilesOfAnEmptyFolder) {
  Reply r = Post("system/log_files");
  EXPECT_EQ(r.body["files"], JSON::array());
  EXPECT_EQ(r.body["dates"], JSON::array());
  EXPECT_EQ(r.body["total_bytes"], 0);
}

// Clearing deletes the old files but only empties those the manager has open. The sizes in use are
// added up beforehand, because they can no longer be read afterwards.
TEST_F(RoutesTest, LogCleanupOfEverythingKeepsTheFilesInUseEmpty) {
  logger_->Warn("something to count");
  fs::path logs = dir_ / "logs";
  ASSERT_TRUE(WriteFileAtomic(logs / "core-2020-01-02.log", "12345"));
  ASSERT_TRUE(WriteFileAtomic(logs / "app-error-2020-01-02.log", "123"));
  int64_t inUse = 0;
  std::vector<fs::path> current;
  for (const auto& f : logx::List(logs)) {
    // Leaves out the planted files and the crash file, so only the logs being written to today
    // remain.
    if (f.date == "2020-01-02" || f.kind == "crash") continue;
    current.push_back(logs / f.name);
    inUse += f.size;
  }
  ASSERT_EQ(current.size(), 2u);  // the normal and the error file of today

  Reply r = Post("system/log_cleanup", JSON{{"all", true}});
  ASSERT_EQ(r.status, 200);
  // Removed counts deleted files only, here the two planted ones. The bytes also include what the
  // emptied files held, so the total is inUse plus 5 plus 3.
  EXPECT_EQ(r.body, (JSON{{"removed", 2}, {"freed_bytes", inUse + 8}}));
  // They stay at zero because the server's own "logs cleaned up" record goes to the log capture,
  // not to these files.
  for (const auto& path : current) EXPECT_EQ(fs::file_size(path), 0u) << path;
  EXPECT_FALSE(fs::exists(logs / "core-2020-01-02.log"));
  EXPECT_FALSE(logger_->CrashName().empty());
  // The crash file must survive a full cleanup, since the manager still refers to it by name.
  EXPECT_TRUE(fs::exists(logs / logger_->CrashName()));
  auto logged = log_->Await("logs cleaned up");
  ASSERT_TRUE(logged);
  EXPECT_EQ(AttrKeys(*logged), (std::vector<std::string>{"all", "removed", "freed_bytes"}));
}

// The two dates fall on either side of any retention period. A plain cleanup takes the file from
// 2000 and frees 4 bytes; the one from 2999 cannot have expired and goes only with "all", freeing
// 2.
TEST_F(RoutesWithoutLogFilesTest, LogCleanupWorksOnTheFolder) {
  fs::path logs = dir_ / "logs";
  ASSERT_TRUE(WriteFileAtomic(logs / "core-2000-01-01.log", "1234"));
  ASSERT_TRUE(WriteFileAtomic(logs / logx::FileName("core", false, "2999-01-01", 1), "12"));
  Reply expired = Post("system/log_cleanup");
  EXPECT_EQ(expired.body, (JSON{{"removed", 1}, {"freed_bytes", 4}}));
  Reply all = Post("system/log_cleanup", JSON{{"all", true}});
  EXPECT_EQ(all.body, (JSON{{"removed", 1}, {"freed_bytes", 2}}));
  EXPECT_TRUE(logx::List(logs).empty());
}

// The handler answers before the callback runs, so the callback is waited for through a future.
// The wait also keeps the fixture alive until the detached thread has made its call.
TEST_F(RoutesTest, ShutdownAnswersFirstThenAsksTheDaemonToStop) {
  auto stopped = stopped_.get_future();
  EXPECT_EQ(Post("system/shutdown").raw, "{\"ok\":true}\n");
  EXPECT_EQ(stopped.wait_for(testkit::kPatience), std::future_status::ready);
  EXPECT_TRUE(log_->Await("remote shutdown requested"));

  // A null callback gives an empty std::function, which the route reports as a server that cannot
  // be stopped from outside.
  auto unstoppable = MakeServer(nullptr);
  Reply r = Post(*unstoppable, "system/shutdown");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.Message(), "当前运行方式不支持远程关闭");
}

// ---- settings ----

JSON Collect(JSON overrides = JSON::object()) {
  // A section that passes ValidateCollect as it stands, so a case that overrides one value is
  // refused, or changed, for that value alone.
  JSON c = {{"summary_mode", "auto"},
            {"summary_input_chars", 30000},
            {"image_policy", "download"},
            {"max_image_mb", 25}};
  c.update(overrides);
  return c;
}

JSON LogSection(JSON overrides = JSON::object()) {
  // The same idea for the log section: valid as it stands, with the overrides laid over it.
  JSON c = {{"level", "info"}, {"retain_days", 7}, {"error_retain_days", 30}};
  c.update(overrides);
  return c;
}

// Secrets of three kinds are stored, and the whole raw answer is searched for them, so a leak
// under any key would be found.
TEST_F(RoutesTest, SettingsGetNeverShowsASecret) {
  ASSERT_TRUE(app_->Cfg()->Update([](config::Config& c) -> Status {
    c.library.sync = {.url = "https://example.com/n.git", .token = "tok-plain", .sshKey = "ssh-plain"};
    c.llm.providers.push_back({.id = "p", .apiKey = "sk-plain"});
    return Ok();
  }));
  Reply r = Post("settings/get", JSON::object());
  ASSERT_EQ(r.status, 200);
  // The token shows up as has_token alone, and the stored ssh key has no entry at all.
  EXPECT_EQ(r.body["library"]["sync"], (JSON{{"url", "https://example.com/n.git"},
                                             {"username", ""},
                                             {"author_name", ""},
                                             {"author_email", ""},
                                             {"lazy_assets", false},
                                             {"has_token", true}}));
  // "providers" is no secret but a section with routes of its own; searching for it makes sure the
  // general settings do not carry it along.
  for (std::string_view secret : {"tok-plain", "ssh-plain", "sk-plain", "enc:v1:", "providers"}) {
    EXPECT_EQ(r.raw.find(secret), std::string::npos) << secret;
  }
  std::vector<std::string> keys;
  for (const auto& [key, value] : r.body.items()) keys.push_back(key);
  // The order is part of the check: it is the order in which SettingsOut::Fields lists the
  // sections.
  EXPECT_EQ(keys, (std::vector<std::string>{"library", "collect", "network", "router", "log"}));
  EXPECT_EQ(r.body["collect"].size(), 10u);
  EXPECT_EQ(r.body["library"]["git"]["remote"], "origin");
}

// Each case breaks one rule and expects the exact message. All run against one core, and the
// settings file is compared once at the end, so a single case that saved something would show.
TEST_F(RoutesTest, SettingsUpdateRefusesBadSectionsAndSavesNothing) {
  struct Case {
    JSON body;
    std::string message;
  };
  JSON git = {{"remote", "origin"}};
  // Most values lie just outside a limit, such as 1999, 101 or 721. The browser path is built with
  // an explicit length of 20 so that the zero byte inside it is not taken as the end. One case
  // sends a bad collect section with a good git section, which must not be saved either.
  std::vector<Case> cases = {
      {{{"collect", Collect({{"summary_mode", "smart"}})}}, "摘要方式只能是 auto / llm / extractive"},
      {{{"collect", Collect({{"image_policy", "none"}})}}, "图片策略只能是 download / skip"},
      {{{"collect", Collect({{"max_image_mb", 0}})}}, "单张图片上限需要在 1–200 MB 之间"},
      {{{"collect", Collect({{"summary_input_chars", 1999}})}}, "摘要输入字数需要在 2000–200000 之间"},
      {{{"collect", Collect({{"max_categories", 1}})}}, "分类数量上限需要在 2–100 之间"},
      {{{"collect", Collect({{"max_categories", 101}})}}, "分类数量上限需要在 2–100 之间"},
      {{{"collect", Collect({{"headless_browser", std::string("/usr/bin/chromium\0-x", 20)}})}},
       "浏览器程序的路径不能包含控制字符"},
      {{{"collect", Collect({{"max_image_mb", 0}})}, {"git", git}}, "单张图片上限需要在 1–200 MB 之间"},
      {{{"log", LogSection({{"level", "warn"}})}}, "日志级别只能是 info / debug"},
      {{{"log", LogSection({{"retain_days", 0}})}}, "普通日志保留天数需要在 1–90 之间"},
      {{{"log", LogSection({{"retain_days", 91}})}}, "普通日志保留天数需要在 1–90 之间"},
      {{{"log", LogSection({{"error_retain_days", 366}})}}, "错误日志保留天数需要在 1–365 之间"},
      {{{"network", {{"proxy", "ftp://proxy.example:21"}}}}, "代理只支持 http / https / socks5"},
      {{{"network", {{"proxy", "http://"}}}}, "代理地址无效：http://"},
      {{{"network", {{"proxy", "bad host:80"}}}}, "代理地址无效：http://bad host:80"},
      {{{"git", {{"remote", "-x"}}}}, "远端名称只能包含字母、数字、点、下划线和连字符，且以字母或数字开头"},
      {{{"git", {{"branch", "a..b"}}}}, "分支名称无效：a..b"},
      {{{"git", {{"branch", " x/ "}}}}, "分支名称无效：x/"},
      {{{"git", {{"branch", "main.lock"}}}}, "分支名称无效：main.lock"},
      {{{"router", {{"repeat_window_hours", -1}}}}, "重复输入判定窗口需要在 0–720 小时之间"},
      {{{"router", {{"repeat_window_hours", 721}}}}, "重复输入判定窗口需要在 0–720 小时之间"},
  };
  // A first update that succeeds makes sure the settings file is there in its written form. Its
  // event is then dropped, so the checks at the end see only what the refused requests did.
  ASSERT_TRUE(Post("settings/update", JSON::object()).status == 200);
  std::string saved = SettingsFile();
  Published();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    Reply r = Post("settings/update", c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.Code(), "bad_request");
    EXPECT_EQ(r.Message(), c.message);
  }
  EXPECT_EQ(SettingsFile(), saved);
  EXPECT_TRUE(Published().empty());
}

// Each case compares one part of the answer with the expected value after trimming, completing and
// filling in defaults.
TEST_F(RoutesTest, SettingsUpdateStoresWhatWasSentAsTheManagerFillsIt) {
  struct Case {
    JSON body;
    std::string pointer;  // into the answer
    JSON want;
  };
  // The order of the cases matters. The limit of 35 categories is stored by one collect case and
  // must survive the next, which leaves it out. Other cases show values the manager fills in: a
  // repeat window of 0 becomes 24, and error logs asked to be kept 7 days are kept 30, as long as
  // the normal ones.
  std::vector<Case> cases = {
      {{{"network", {{"proxy", " 127.0.0.1:8080 "}}}}, "/network/proxy", "http://127.0.0.1:8080"},
      {{{"network", {{"proxy", "SOCKS5H://proxy.example:1080"}}}},
       "/network/proxy",
       "SOCKS5H://proxy.example:1080"},
      {{{"network", {{"proxy", ""}}}}, "/network/proxy", ""},
      {{{"git", {{"remote", " "}, {"branch", " feature/x "}}}},
       "/library/git",
       {{"enabled", false},
        {"auto_push", false},
        {"remote", "origin"},
        {"branch", "feature/x"},
        {"commit_template", "feat: 收藏 {title}"}}},
      {{{"router", {{"repeat_window_hours", 720}}}}, "/router/repeat_window_hours", 720},
      {{{"router", {{"repeat_window_hours", 0}}}}, "/router/repeat_window_hours", 24},
      {{{"collect", Collect({{"max_categories", 35}, {"auto_new_category", false}})}},
       "/collect/max_categories",
       35},
      {{{"collect", Collect({{"headless_browser", " /usr/bin/chromium "}})}},
       "/collect",
       Collect({{"headless_browser", "/usr/bin/chromium"},
                {"jina_fallback", false},
                {"classify_llm_fallback", false},
                {"ack_on_receive", false},
                {"auto_new_category", false},
                {"max_categories", 35}})},
      {{{"log", LogSection({{"level", " DEBUG "}, {"error_retain_days", 365}})}},
       "/log",
       LogSection({{"level", "debug"}, {"error_retain_days", 365}})},
      {{{"log", LogSection({{"level", ""}, {"retain_days", 30}, {"error_retain_days", 7}})}},
       "/log",
       LogSection({{"retain_days", 30}, {"error_retain_days", 30}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    Reply r = Post("settings/update", c.body);
    ASSERT_EQ(r.status, 200) << r.raw;
    JSON got = r.body.at(nlohmann::ordered_json::json_pointer(c.pointer));
    // For an object only the listed keys are compared, so a case names what it cares about. Plain
    // values must match exactly.
    if (c.want.is_object()) {
      for (const auto& [key, value] : c.want.items()) EXPECT_EQ(got[key], value) << key;
    } else {
      EXPECT_EQ(got, c.want);
    }
    // Reading the settings again must give the very same body, so the update answers with what is
    // stored and not with what was sent.
    EXPECT_EQ(Post("settings/get").body, r.body);
  }
  EXPECT_NE(SettingsFile().find("retain_days = 30"), std::string::npos);
}

// Follows an update to its three side effects: one event, one log record naming the sections, and
// new settings in the running log manager.
TEST_F(RoutesTest, SettingsUpdateAnnouncesItselfAndAppliesTheLogLevel) {
  Published();
  // An empty git object still counts as a section sent, while "library" is not one this route
  // accepts and is ignored, so the root stays empty below.
  ASSERT_EQ(Post("settings/update", JSON{{"router", {{"repeat_window_hours", 5}}},
                                         {"git", JSON::object()},
                                         {"library", {{"root", "/elsewhere"}}}})
                .status,
            200);
  EXPECT_EQ(PublishedTypes(), std::vector<std::string>{"settings.changed"});
  // The router was sent first, but the record lists the names in alphabetical order.
  EXPECT_EQ(AttrText(*log_->Await("settings updated"), "sections"), "git,router");
  EXPECT_EQ(app_->Cfg()->Get().library.root, "");

  ASSERT_EQ(
      Post("settings/update", JSON{{"log", LogSection({{"level", "debug"}, {"retain_days", 3}})}}).status,
      200);
  // Asked of the log manager itself, not of the settings, to show that the change takes effect
  // without a restart.
  EXPECT_EQ(logger_->CurrentLevel(), logx::Level::Debug);
  EXPECT_EQ(logger_->Retention(), (std::pair<int64_t, int64_t>{3, 30}));

  // A request without sections still rewrites the file and tells the clients.
  ASSERT_EQ(Post("settings/update").status, 200);
  // One event comes from the log update above and one from the empty request.
  EXPECT_EQ(PublishedTypes(), (std::vector<std::string>{"settings.changed", "settings.changed"}));
  EXPECT_EQ(AttrText(log_->All("settings updated").back(), "sections"), "");
}

// ---- providers ----

TEST_F(RoutesTest, NewProvidersGetIDsFromTheirNames) {
  struct Case {
    JSON body;
    std::string id;
    std::string name;
  };
  // The cases build on each other. The second use of a name gets "-2", an empty name gives
  // "provider" for both id and name, and a name without usable letters falls back to the same id,
  // which is taken by then and becomes "provider-2".
  std::vector<Case> cases = {
      {{{"name", " My Provider! "}}, "my-provider", "My Provider!"},
      {{{"name", "My Provider!"}}, "my-provider-2", "My Provider!"},
      {{{"name", ""}}, "provider", "provider"},
      {{{"name", "通义千问"}}, "provider-2", "通义千问"},
      {{{"name", "--Claude 3.5--"}, {"kind", "anthropic"}}, "claude-3-5", "--Claude 3.5--"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    Reply r = Post("providers/save", c.body);
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.body["id"], c.id);
    EXPECT_EQ(r.body["name"], c.name);
    EXPECT_EQ(r.body["kind"], c.body.value("kind", "openai"));
  }
  Reply list = Post("providers/list");
  ASSERT_EQ(list.body["providers"].size(), cases.size());
  // The list keeps the order in which the providers were saved, so the fifth case is at index 4.
  EXPECT_EQ(list.body["providers"][4]["id"], "claude-3-5");
  EXPECT_EQ(list.body["roles"], JSON::object());
}

// Creates one provider and then changes it step by step, checking after each step both the answer
// and the key that is stored.
TEST_F(RoutesTest, SavingAProviderChangesOnlyWhatWasSent) {
  Reply created = Post("providers/save", JSON{{"name", "Relay"},
                                              {"base_url", " https://relay.example/v1 "},
                                              {"models", {" a ", "a", "", "b"}},
                                              {"headers", {{" X-Team ", " blue "}, {" ", "dropped"}}},
                                              {"use_proxy", true},
                                              {"api_key", " sk-first-secret "}});
  ASSERT_EQ(created.status, 200) << created.raw;
  // Shows the cleaning at creation: " a ", "a", "" and "b" leave the models a and b, the header
  // with a blank name is gone, and the remaining header is shown without its value.
  EXPECT_EQ(created.body, (JSON{{"id", "relay"},
                                {"name", "Relay"},
                                {"kind", "openai"},
                                {"base_url", "https://relay.example/v1"},
                                {"models", {"a", "b"}},
                                {"headers", {{"X-Team", ""}}},
                                {"use_proxy", true},
                                {"has_key", true}}));
  EXPECT_EQ(app_->Cfg()->ProviderKey("relay").value_or(""), "sk-first-secret");
  EXPECT_EQ(SettingsFile().find("sk-first-secret"), std::string::npos);
  EXPECT_EQ(PublishedTypes(), std::vector<std::string>{"settings.changed"});
  // Header values often hold keys too: sealed on disk, never shown; a name sent back without a
  // value keeps its value, one with a value replaces it.
  using Headers = std::map<std::string, std::string>;
  EXPECT_EQ(app_->Cfg()->ProviderHeaders("relay").value_or(Headers{}), (Headers{{"X-Team", "blue"}}));
  EXPECT_EQ(SettingsFile().find("blue"), std::string::npos);
  EXPECT_EQ(Post("providers/list", JSON::object()).raw.find("blue"), std::string::npos);
  // X-Team comes back with an empty value, as a client that never saw "blue" would send it.
  ASSERT_EQ(
      Post("providers/save", JSON{{"id", "relay"}, {"headers", {{"X-Team", ""}, {"X-New", "red"}}}}).status,
      200);
  EXPECT_EQ(app_->Cfg()->ProviderHeaders("relay").value_or(Headers{}),
            (Headers{{"X-New", "red"}, {"X-Team", "blue"}}));
  // X-New is not in the request and is dropped: the headers sent are the full set of names, while
  // an empty value alone means "keep".
  ASSERT_EQ(Post("providers/save", JSON{{"id", "relay"}, {"headers", {{"X-Team", "green"}}}}).status, 200);
  EXPECT_EQ(app_->Cfg()->ProviderHeaders("relay").value_or(Headers{}), (Headers{{"X-Team", "green"}}));

  struct Step {
    JSON body;
    std::string field;
    JSON want;
    std::string key;  // the stored key afterwards
  };
  // Blank and cleared are different things here. A blank api_key or name keeps what is stored, and
  // so does null for models, but an empty base_url or headers object clears. With clear_key and a
  // new key together, the new key wins.
  std::vector<Step> steps = {
      {{{"api_key", "   "}, {"name", " "}}, "has_key", true, "sk-first-secret"},
      {{{"api_key", "   "}}, "name", "Relay", "sk-first-secret"},
      {{{"kind", ""}}, "kind", "openai", "sk-first-secret"},
      {{{"kind", "anthropic"}, {"models", nullptr}}, "models", {"a", "b"}, "sk-first-secret"},
      {{{"base_url", ""}}, "base_url", "", "sk-first-secret"},
      {{{"use_proxy", false}, {"headers", JSON::object()}}, "headers", JSON::object(), "sk-first-secret"},
      {{{"clear_key", true}}, "has_key", false, ""},
      {{{"clear_key", true}, {"api_key", "sk-second"}}, "has_key", true, "sk-second"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.body.dump());
    JSON body = s.body;
    body["id"] = "relay";
    Reply r = Post("providers/save", body);
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.body[s.field], s.want);
    // The "?" tells a key that could not be read from one that is empty, which is what clear_key
    // should leave.
    EXPECT_EQ(app_->Cfg()->ProviderKey("relay").value_or("?"), s.key);
  }
  // Both keys used here begin with "sk-", so a search for that prefix in each logged attribute
  // covers them at once.
  for (const auto& record : log_->Records()) {
    for (const auto& attr : record.attrs)
      EXPECT_EQ(AttrText(record, attr.key).find("sk-"), std::string::npos);
  }
  auto saved = log_->Await("provider saved");
  ASSERT_TRUE(saved);
  EXPECT_EQ(AttrKeys(*saved),
            (std::vector<std::string>{"id", "kind", "base_url", "models", "has_key", "use_proxy"}));
}

// An id in the request means an existing provider, so an unknown one is 404 and not created. The
// kind is matched exactly, which is why "OpenAI" is refused.
TEST_F(RoutesTest, SavingAProviderRefusesBadValuesAndKeepsEverything) {
  struct Case {
    JSON body;
    int status;
    std::string message;
  };
  std::vector<Case> cases = {
      {{{"id", "nope"}, {"name", "x"}}, 404, "供应商 \"nope\" 不存在"},
      {{{"id", "a\"b"}}, 404, "供应商 \"a\\\"b\" 不存在"},
      {{{"name", "x"}, {"kind", "OpenAI"}}, 400, "协议只支持 openai（OpenAI 兼容）或 anthropic"},
      {{{"name", "x"}, {"base_url", "ftp://models.example"}}, 400, "接口地址需要以 http:// 或 https:// 开头"},
      {{{"name", "x"}, {"base_url", "https://"}}, 400, "接口地址需要以 http:// 或 https:// 开头"},
      {{{"name", "x"}, {"models", "a"}}, 400, ""},
  };
  std::string before = SettingsFile();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    Reply r = Post("providers/save", c.body);
    EXPECT_EQ(r.status, c.status);
    // The case with models of the wrong type expects no particular wording, so only its status is
    // checked.
    if (!c.message.empty()) {
      EXPECT_EQ(r.Message(), c.message);
    }
  }
  EXPECT_EQ(Post("providers/list").body["providers"], JSON::array());
  EXPECT_EQ(SettingsFile(), before);
  EXPECT_TRUE(Published().empty());
  // Five records for six cases: the request with models of the wrong type fails while it is being
  // decoded, before a save is tried.
  EXPECT_EQ(log_->All("provider save failed").size(), 5u);
}

// After each request the stored role is read through providers/list, so a refused request is also
// shown to have stored nothing.
TEST_F(RoutesTest, SetRoleChecksTheRequestAndFillsDefaults) {
  ASSERT_EQ(Post("providers/save", JSON{{"name", "p"}}).status, 200);
  struct Case {
    JSON body;
    int status;
    std::string message;
    JSON role;  // the stored role afterwards; null when absent
  };
  // The last three cases run in sequence: the first stores the role with the default of 2400
  // tokens, the second replaces it with 800 and the highest temperature allowed, and the third
  // removes it by sending an empty provider.
  std::vector<Case> cases = {
      {{{"role", "chat"}, {"provider", "p"}, {"model", "m"}},
       400,
       "角色只能是 default / summary / agent",
       nullptr},
      {{{"role", "summary"}, {"provider", "q"}, {"model", "m"}}, 404, "供应商 \"q\" 不存在", nullptr},
      {{{"role", "summary"}, {"provider", "p"}, {"model", "  "}}, 400, "请选择模型", nullptr},
      {{{"role", "summary"}, {"provider", "p"}, {"model", "m"}, {"temperature", 2.5}},
       400,
       "temperature 需要在 0–2 之间",
       nullptr},
      {{{"role", "summary"}, {"provider", "p"}, {"model", "m"}, {"temperature", -0.1}},
       400,
       "temperature 需要在 0–2 之间",
       nullptr},
      {{{"role", "summary"}, {"provider", "p"}, {"model", " m "}},
       200,
       "",
       {{"provider", "p"}, {"model", "m"}, {"max_tokens", 2400}, {"temperature", 0.0}}},
      {{{"role", "summary"}, {"provider", "p"}, {"model", "m"}, {"max_tokens", 800}, {"temperature", 2}},
       200,
       "",
       {{"provider", "p"}, {"model", "m"}, {"max_tokens", 800}, {"temperature", 2.0}}},
      {{{"role", "summary"}, {"provider", ""}, {"model", ""}}, 200, "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    Reply r = Post("providers/set_role", c.body);
    EXPECT_EQ(r.status, c.status);
    if (c.status != 200) {
      EXPECT_EQ(r.Message(), c.message);
    }
    JSON roles = Post("providers/list").body["roles"];
    // A missing role is turned into null, so it can be compared with the cases that expect none.
    EXPECT_EQ(roles.contains("summary") ? roles["summary"] : JSON(), c.role);
  }
  Reply agent = Post("providers/set_role", JSON{{"role", "agent"}, {"provider", "p"}, {"model", "m"}});
  // The default token limit depends on the role: 4096 for the agent, against 2400 for the summary
  // above.
  EXPECT_EQ(agent.body["roles"]["agent"]["max_tokens"], 4096);
  EXPECT_EQ(AttrKeys(*log_->Await("model role set")),
            (std::vector<std::string>{"role", "provider", "model", "max_tokens"}));
}

// Two roles point to the provider that is deleted and one to the other, so the test sees both that
// the first two go and that the third stays.
TEST_F(RoutesTest, DeletingAProviderDropsTheRolesThatUseIt) {
  for (std::string name : {"one", "two"}) ASSERT_EQ(Post("providers/save", JSON{{"name", name}}).status, 200);
  for (auto [role, provider] : {std::pair{"default", "one"}, {"summary", "one"}, {"agent", "two"}}) {
    ASSERT_EQ(Post("providers/set_role", JSON{{"role", role}, {"provider", provider}, {"model", "m"}}).status,
              200);
  }
  Published();
  Reply r = Post("providers/delete", JSON{{"id", "one"}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body["providers"].size(), 1u);
  EXPECT_EQ(r.body["providers"][0]["id"], "two");
  EXPECT_EQ(r.body["roles"].size(), 1u);
  EXPECT_TRUE(r.body["roles"].contains("agent"));
  // Removing the provider and its roles is one change, so clients are told once.
  EXPECT_EQ(PublishedTypes(), std::vector<std::string>{"settings.changed"});

  Reply missing = Post("providers/delete", JSON{{"id", "one"}});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.Message(), "供应商 \"one\" 不存在");
}

// A real key travels to the provider and nowhere else: not into an answer, a log record or the
// settings file in clear.
TEST_F(RoutesTest, ProvidersAreTestedAndListedThroughTheModelClient) {
  testkit::ProxyEnv noProxy;
  auto fake = testkit::FakeLLM::Start("pong " + std::string(100, 'x')).value();
  const std::string key = "sk-proj-Q2w9LrT5vX8zA1bC3dE7fG";
  Reply saved = Post(
      "providers/save",
      JSON{{"name", "Local"}, {"base_url", fake->URL("/v1")}, {"api_key", key}, {"models", {"fake-large"}}});
  ASSERT_EQ(saved.status, 200) << saved.raw;
  ASSERT_EQ(
      Post("providers/set_role", JSON{{"role", "summary"}, {"provider", "local"}, {"model", "fake-large"}})
          .status,
      200);
  Published();

  // An empty model is accepted, and the probe still reaches the provider and gets its reply.
  Reply test = Post("providers/test", JSON{{"id", "local"}, {"model", ""}});
  ASSERT_EQ(test.status, 200) << test.raw;
  EXPECT_EQ(test.body["ok"], true);
  // The reply is 105 characters long and is cut after 80: "pong " makes 5, then 75 of the x, then
  // the ellipsis.
  EXPECT_EQ(test.body["reply"], "pong " + std::string(75, 'x') + "…");
  EXPECT_EQ(test.body["usage"], JSON({{"prompt_tokens", 7}, {"completion_tokens", 1}, {"cached_tokens", 0}}));
  EXPECT_EQ(test.body["error"], "");
  EXPECT_EQ(fake->Requests().back().headers.Get("Authorization"), "Bearer " + key);

  // A provider that refuses the key is a result of the test and not a failure of the route, so the
  // status stays 200 and the reason is in the error field.
  fake->Push({.status = 401, .body = R"({"error":{"message":"invalid api key"}})"});
  Reply denied = Post("providers/test", JSON{{"id", "local"}, {"model", "fake-large"}});
  ASSERT_EQ(denied.status, 200);
  EXPECT_EQ(denied.body["ok"], false);
  EXPECT_EQ(denied.body["error"], "llm api error 401: invalid api key");
  EXPECT_EQ(Post("providers/test", JSON{{"id", "nope"}}).Code(), "not_found");

  Reply models = Post("providers/fetch_models", JSON{{"id", "local"}});
  ASSERT_EQ(models.status, 200) << models.raw;
  EXPECT_EQ(models.body["models"], JSON({"fake-large", "fake-small"}));

  // Both probes were metered: two usage rows under the role "test", one "usage.recorded" each.
  Reply usage = Post("usage/summary", JSON{{"days", 1}});
  // Two calls, not three: the request for the unknown provider never reached a model and is not
  // metered.
  EXPECT_EQ(usage.body["totals"]["calls"], 2);
  EXPECT_EQ(usage.body["totals"]["failed"], 1);
  EXPECT_EQ(usage.body["by_role"][0]["key"], "test");
  int recorded = 0;
  for (const auto& e : Published()) recorded += e.type == "usage.recorded";
  EXPECT_EQ(recorded, 2);

  // Points the provider at a local port where no server is expected, so the connection fails.
  // Unlike providers/test, fetching the models reports this as an HTTP error, 502.
  Reply down = Post("providers/save", JSON{{"id", "local"}, {"base_url", "http://127.0.0.1:1/v1"}});
  ASSERT_EQ(down.status, 200);
  Reply unreachable = Post("providers/fetch_models", JSON{{"id", "local"}});
  EXPECT_EQ(unreachable.status, 502);
  EXPECT_EQ(unreachable.Code(), "upstream_error");
  EXPECT_TRUE(unreachable.Message().starts_with("请求模型列表失败：")) << unreachable.Message();

  // Covers successful and failed answers alike, as an error text could carry the key as easily as
  // a result.
  for (const auto& reply : {saved, test, denied, models, down, unreachable}) {
    EXPECT_EQ(reply.raw.find(key), std::string::npos) << reply.raw;
  }
  EXPECT_EQ(SettingsFile().find(key), std::string::npos);
  for (const auto& r : log_->Records()) {
    std::string line = r.message;
    // Message and attributes are joined into one line, so the key would be found in either.
    for (const auto& a : r.attrs) line += " " + a.key + "=" + llm::test::ValueText(a.value);
    EXPECT_EQ(line.find(key), std::string::npos) << line;
  }
}

// ---- jobs ----

TEST_F(RoutesTest, JobsListCarriesTrimmedCopiesAndCountsEveryState) {
  // Longer than the 200 characters a list keeps, so the cut can be seen in both the text and the
  // provided text.
  std::string longText(300, 'x');
  store::Job done = AddJob(jobs::State::Done, longText, 100);
  done.result = store::JobResult{.title = "t"};
  done.options.providedText = longText;
  ASSERT_TRUE(app_->DB()->UpdateJob(done));
  AddJob(jobs::State::Queued, "", 200);
  AddJob(jobs::State::Failed, "", 300);

  // With both filters sent, "states" wins: the queued job is left out.
  Reply list = Post("jobs/list", JSON{{"states", {"done"}}, {"state", "queued"}});
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(list.body["jobs"].size(), 1u);
  const JSON& job = list.body["jobs"][0];
  EXPECT_EQ(job["text"], std::string(200, 'x') + "…");
  EXPECT_EQ(job["options"]["provided_text"], std::string(200, 'x') + "…");
  // Lists that hold nothing are sent as empty arrays, so a client can loop over them without a
  // null check.
  EXPECT_EQ(job["result"]["tags"], JSON::array());
  EXPECT_EQ(job["steps"], JSON::array());
  // The counts cover all jobs, not only those the filter let through.
  EXPECT_EQ(list.body["counts"], (JSON{{"done", 1}, {"failed", 1}, {"queued", 1}}));
  // A state no job can be in matches nothing, beside a real one or alone.
  EXPECT_EQ(Post("jobs/list", JSON{{"states", {"finished", "failed"}}}).body["jobs"].size(), 1u);
  // If unknown states were simply dropped, this request would have no filter left and would return
  // every job.
  EXPECT_EQ(Post("jobs/list", JSON{{"states", {"finished"}}}).body["jobs"], JSON::array());

  // A single job is sent in full, so the cut applies to the list alone.
  Reply full = Post("jobs/get", JSON{{"id", done.id}});
  EXPECT_EQ(full.body["job"]["text"], longText);
  EXPECT_EQ(full.body["job"]["result"]["warnings"], JSON::array());

  EXPECT_EQ(Post("jobs/list", JSON{{"limit", 2}}).body["jobs"].size(), 2u);
  // The limit is exclusive and the newest come first: the job created at 300 is left out and the
  // one at 200 leads.
  EXPECT_EQ(Post("jobs/list", JSON{{"before", 300}}).body["jobs"][0]["created_at"], 200);
  // Together with the three above this makes 103 jobs, enough to tell the default page of 100 from
  // a larger limit that returns them all.
  for (int i = 0; i < 100; ++i) AddJob(jobs::State::Done);
  EXPECT_EQ(Post("jobs/list", JSON{{"limit", 0}}).body["jobs"].size(), 100u);
  EXPECT_EQ(Post("jobs/list", JSON{{"limit", 1000}}).body["jobs"].size(), 103u);

  // A search far longer than any link is the caller's mistake, not the core's.
  EXPECT_EQ(Post("jobs/list", JSON{{"search", std::string(2000, 'x')}}).status, 200);
  Reply tooLong = Post("jobs/list", JSON{{"search", std::string(60000, 'x')}});
  EXPECT_EQ(tooLong.status, 400) << tooLong.raw;
  EXPECT_EQ(tooLong.Message(), "搜索词太长（最多 2000 个字符）");
}

// Only queued and running jobs are protected. A job waiting for a decision may be deleted,
// although clear_finished leaves it alone.
TEST_F(RoutesTest, JobsDeleteRefusesJobsStillInProgress) {
  struct Case {
    jobs::State state;
    int status;
    std::string message;
  };
  std::vector<Case> cases = {
      {jobs::State::NeedsDecision, 200, ""},
      {jobs::State::Failed, 200, ""},
      {jobs::State::Queued, 409, "任务还在进行中，请先取消"},
      {jobs::State::Running, 409, "任务还在进行中，请先取消"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    store::Job job = AddJob(c.state);
    // Drops whatever was published so far, so the count below is about this deletion only.
    Published();
    Reply r = Post("jobs/delete", JSON{{"id", job.id}});
    EXPECT_EQ(r.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(r.raw, "{\"ok\":true}\n");
      auto events = Published();
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].type, "job.deleted");
      EXPECT_EQ(*events[0].data, (JSON{{"id", job.id}}));
      EXPECT_EQ(Post("jobs/get", JSON{{"id", job.id}}).status, 404);
    } else {
      EXPECT_EQ(r.Code(), "busy");
      EXPECT_EQ(r.Message(), c.message);
      // A refused deletion must not be announced, or clients would drop a job that still exists.
      EXPECT_TRUE(Published().empty());
    }
  }
  for (std::string route : {"jobs/delete", "jobs/get"}) {
    Reply missing = Post(route, JSON{{"id", "nope"}});
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.Message(), "不存在或已被删除");
  }
}

// Seven jobs are added, one for each state listed, and five are removed; the queued one and the
// one waiting for a decision stay. An event is published even when nothing was removed.
TEST_F(RoutesTest, ClearFinishedRemovesSettledJobsAndSaysHowMany) {
  Published();
  EXPECT_EQ(Post("jobs/clear_finished").raw, "{\"removed\":0}\n");
  for (auto state : {jobs::State::Done, jobs::State::Duplicate, jobs::State::Failed, jobs::State::Cancelled,
                     jobs::State::Interrupted, jobs::State::Queued, jobs::State::NeedsDecision}) {
    AddJob(state);
  }
  EXPECT_EQ(Post("jobs/clear_finished").raw, "{\"removed\":5}\n");
  auto events = Published();
  ASSERT_EQ(events.size(), 2u);
  for (const auto& e : events) EXPECT_EQ(e.type, "job.cleared");
  EXPECT_EQ(*events[0].data, (JSON{{"removed", 0}}));
  EXPECT_EQ(*events[1].data, (JSON{{"removed", 5}}));
  EXPECT_EQ(Post("jobs/list").body["counts"], (JSON{{"needs_decision", 1}, {"queued", 1}}));
}

// ---- sync settings and library downloads ----

TEST_F(RoutesTest, GitAuthStoresTheRemoteAndSealsTheToken) {
  // The address comes back trimmed, with the scheme in lower case and without "#readme", while the
  // query is kept.
  Reply r = Post("library/git_auth", JSON{{"url", "  HTTPS://git.example/u/notes.git?x=1#readme  "},
                                          {"username", " bob "},
                                          {"token", " ghp-token-secret "},
                                          {"author_name", "Bob"},
                                          {"lazy_assets", true}});
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body, (JSON{{"url", "https://git.example/u/notes.git?x=1"},
                          {"username", "bob"},
                          {"author_name", "Bob"},
                          {"author_email", ""},
                          {"lazy_assets", true},
                          {"has_token", true}}));
  // Read through the manager, which opens the sealed token, and then searched for in the file,
  // where it must not appear in clear.
  EXPECT_EQ(app_->Cfg()->SyncSecrets().value().token, "ghp-token-secret");
  EXPECT_EQ(SettingsFile().find("ghp-token-secret"), std::string::npos);
  EXPECT_EQ(PublishedTypes(), std::vector<std::string>{"settings.changed"});

  // No key was sent, so nothing changes and the answer is the same as before.
  EXPECT_EQ(Post("library/git_auth", JSON::object()).body, r.body);
  // An empty token is cleared, and a blank address trims to empty and is cleared as well. The
  // username was not sent and stays.
  Reply cleared = Post("library/git_auth", JSON{{"token", ""}, {"url", " "}});
  EXPECT_EQ(cleared.body["has_token"], false);
  EXPECT_EQ(cleared.body["url"], "");
  EXPECT_EQ(cleared.body["username"], "bob");

  // A repository folder on this computer (a mounted network drive) is a remote as well.
  for (std::string local : {"/mnt/nas/notes.git", "file:///mnt/nas/notes.git"}) {
    Reply r = Post("library/git_auth", JSON{{"url", " " + local + " "}});
    ASSERT_EQ(r.status, 200) << r.raw;
    // Local paths are stored as typed apart from the blanks around them; they do not go through
    // the address parser.
    EXPECT_EQ(r.body["url"], local);
  }
}

// Each request also sends a username and a token. As the address is checked before anything is
// stored, neither of them may be kept.
TEST_F(RoutesTest, GitAuthRefusesRemotesItCannotUseAndStoresNothing) {
  const std::string needsHTTPS = "仓库地址需要是 https://… 的形式（手机端暂不支持 SSH 地址）";
  const std::string noCredentials = "仓库地址里不要带用户名或密码，请把访问令牌填在「访问令牌」一栏";
  struct Case {
    std::string url;
    std::string message;
  };
  std::vector<Case> cases = {
      {"git@github.com:u/notes.git", needsHTTPS},
      {"ssh://git@github.com/u/notes.git", needsHTTPS},
      {"https://", needsHTTPS},
      {"github.com/u/notes.git", needsHTTPS},
      {"notes.git", needsHTTPS},
      {"file://nas/notes.git", needsHTTPS},
      {"https://bob@github.com/u/notes.git", noCredentials},
      {"https://bob:pw@github.com/u/notes.git", noCredentials},
  };
  std::string before = SettingsFile();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Reply r = Post("library/git_auth", JSON{{"url", c.url}, {"username", "eve"}, {"token", "t"}});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.Message(), c.message);
  }
  EXPECT_EQ(app_->Cfg()->Get().library.sync, config::SyncConfig{});
  EXPECT_EQ(SettingsFile(), before);
  EXPECT_TRUE(Published().empty());
}

// Asking for the state and cancelling are harmless when nothing runs, so both answer with the idle
// state. Starting a clone and resetting are refused, and force makes no difference to that.
TEST_F(RoutesTest, DownloadsAndResetsAreRefusedOnTheDesktop) {
  const std::string idle = R"({"state":"idle","phase":"","done":0,"total":0,"error":"","empty":false,"at":0})"
                           "\n";
  Reply clone = Post("library/git_clone");
  EXPECT_EQ(clone.status, 400);
  EXPECT_EQ(clone.Message(), "只有手机端需要克隆笔记库：桌面端直接选择已有的笔记库目录即可");
  EXPECT_EQ(Post("library/clone_status").raw, idle);
  EXPECT_EQ(Post("library/clone_cancel").raw, idle);
  for (bool force : {false, true}) {
    Reply reset = Post("library/reset_local", JSON{{"force", force}});
    EXPECT_EQ(reset.status, 400);
    EXPECT_EQ(reset.Code(), "bad_request");
    EXPECT_EQ(reset.Message(), "只有手机端有本地副本可以重置");
  }
}

// ---- conversations, connector logs, usage ----

TEST_F(RoutesTest, ConversationsAreListedByOrigin) {
  // One conversation for each origin, so each filter can be told apart by the ids it returns.
  for (auto [id, origin] : {std::pair{"c-app", "app"}, {"c-bot", "connector"}, {"c-health", "health"}}) {
    store::Conversation conv{.id = id, .title = id, .origin = origin};
    ASSERT_TRUE(app_->DB()->CreateConversation(conv));
  }
  auto ids = [&](JSON body) {
    std::set<std::string> out;
    Reply r = Post("agent/conversations", body);
    for (const auto& c : r.body["conversations"]) out.insert(c["id"]);
    return out;
  };
  // Without an origin only the app's own conversations are listed; the others have to be asked
  // for.
  EXPECT_EQ(ids(JSON::object()), std::set<std::string>{"c-app"});
  EXPECT_EQ(ids(JSON{{"origin", "all"}}), (std::set<std::string>{"c-app", "c-bot", "c-health"}));
  EXPECT_EQ(ids(JSON{{"origin", "connector"}}), std::set<std::string>{"c-bot"});
  EXPECT_EQ(ids(JSON{{"origin", "all"}, {"limit", 1}}).size(), 1u);
}

// Covers the life of one conversation: reading, renaming and deleting, each also tried on one that
// does not exist.
TEST_F(RoutesTest, MessagesRenameAndDeleteWorkOnExistingConversations) {
  store::Conversation conv{.id = "c1", .title = "old"};
  ASSERT_TRUE(app_->DB()->CreateConversation(conv));
  for (std::string text : {"one", "two", "three"}) {
    store::Message m{.convID = "c1", .role = "user", .content = text};
    ASSERT_TRUE(app_->DB()->AddMessage(m));
  }
  Reply messages = Post("agent/messages", JSON{{"conv_id", "c1"}, {"limit", 2}});
  ASSERT_EQ(messages.status, 200);
  EXPECT_EQ(messages.body["conversation"]["title"], "old");
  ASSERT_EQ(messages.body["messages"].size(), 2u);
  // The limit keeps the latest messages but still lists them in the order they were written:
  // "two", then "three".
  EXPECT_EQ(messages.body["messages"][0]["content"], "two");
  EXPECT_EQ(messages.body["messages"][1]["content"], "three");
  EXPECT_EQ(Post("agent/messages", JSON{{"conv_id", "c1"}}).body["messages"].size(), 3u);

  struct Case {
    std::string route;
    JSON body;
    int status;
    std::string message;
  };
  // A blank title gives 400 even for an unknown conversation, so the title is checked before the
  // lookup. The wide and the non-breaking space count as blank too.
  std::vector<Case> cases = {
      {"agent/rename", {{"conv_id", "nope"}, {"title", "  "}}, 400, "标题不能为空"},
      {"agent/rename", {{"conv_id", "nope"}, {"title", "\u3000\u00a0\t"}}, 400, "标题不能为空"},
      {"agent/rename", {{"conv_id", "nope"}, {"title", "x"}}, 404, "不存在或已被删除"},
      {"agent/messages", {{"conv_id", "nope"}}, 404, "不存在或已被删除"},
      {"agent/delete_conversation", {{"conv_id", "nope"}}, 404, "不存在或已被删除"},
      {"agent/rename", {{"conv_id", "c1"}, {"title", " new title "}}, 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route + " " + c.body.dump());
    Reply r = Post(c.route, c.body);
    EXPECT_EQ(r.status, c.status);
    if (c.status != 200) {
      EXPECT_EQ(r.Message(), c.message);
    }
  }
  EXPECT_EQ(app_->DB()->GetConversation("c1").value().title, "new title");

  EXPECT_EQ(Post("agent/delete_conversation", JSON{{"conv_id", "c1"}}).raw, "{\"ok\":true}\n");
  EXPECT_EQ(Post("agent/messages", JSON{{"conv_id", "c1"}}).status, 404);
  // Asks the database directly, because the route already answers 404; the messages must be gone
  // together with the conversation.
  EXPECT_TRUE(app_->DB()->ListMessages("c1", 0).value().empty());
}

// There are 120 rows, more than the default of 100. A limit of 501 is not lowered to 500 but
// replaced by the default, so it returns 100 rows where 500 returns all 120.
TEST_F(RoutesTest, ConnectorLogsBoundTheirLimit) {
  for (int i = 0; i < 120; ++i)
    app_->DB()->AddConnectorLog("bot", "in", "chat", fmt::format("message {}", i));
  struct Case {
    JSON body;
    size_t rows;
  };
  for (const auto& c : std::vector<Case>{{{{"id", "bot"}}, 100},
                                         {{{"id", "bot"}, {"limit", 501}}, 100},
                                         {{{"id", "bot"}, {"limit", 500}}, 120},
                                         {{{"id", "bot"}, {"limit", 5}}, 5},
                                         {{{"id", "other"}}, 0}}) {
    SCOPED_TRACE(c.body.dump());
    Reply r = Post("connectors/logs", c.body);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body["logs"].size(), c.rows);
  }
  // The newest entry comes first, so a limit of 1 gives the last one written.
  EXPECT_EQ(Post("connectors/logs", JSON{{"id", "bot"}, {"limit", 1}}).body["logs"][0]["summary"],
            "message 119");
}

// The ages lie around the limits: one second, 29 and 31 days, 3000 and 3700 days.
TEST_F(RoutesTest, UsageSummaryCoversTheAskedDays) {
  constexpr int64_t kDay = 24 * 3600;
  int64_t now = store::Now();
  for (int64_t age : {int64_t{1}, 29 * kDay, 31 * kDay, 3000 * kDay, 3700 * kDay}) {
    ASSERT_TRUE(app_->DB()->AddUsage({.time = now - age, .role = "summary", .promptTokens = 10}));
  }
  struct Case {
    JSON body;
    int calls;
  };
  // Without days, or with a negative number, the period is 30 days and holds two calls. 3650 takes
  // in all but the oldest, and 10000 still leaves that one out, so longer periods are capped.
  for (const auto& c : std::vector<Case>{{JSON::object(), 2},
                                         {{{"days", -5}}, 2},
                                         {{{"days", 1}}, 1},
                                         {{{"days", 3650}}, 4},
                                         {{{"days", 10000}}, 4}}) {
    SCOPED_TRACE(c.body.dump());
    Reply r = Post("usage/summary", c.body);
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.body["totals"]["calls"], c.calls);
  }
  Reply r = Post("usage/summary");
  for (std::string key : {"totals", "by_day", "by_role", "by_model", "jobs"})
    EXPECT_TRUE(r.body.contains(key)) << key;
}

}  // namespace
}  // namespace orvane::api
