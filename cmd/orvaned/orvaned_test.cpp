#include <fmt/chrono.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "appdir/appdir.h"
#include "base/file.h"
#include "base/process.h"
#include "daemon.h"
#include "fetch/fetch_test_util.h"
#include "flags.h"
#include "osutil/osutil.h"
#include "probe.h"
#include "store/store.h"
#include "testkit/fake_llm.h"
#include "testkit/testkit.h"

namespace orvane::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kMasterKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

// ---- the command line ----

TEST(Flags, ParsesEveryWayOfWritingAFlag) {
  struct Case {
    std::vector<std::string> args;
    Flags want;
  } cases[] = {
      {{}, {}},
      {{"serve", "--home", "/d", "--port", "8181", "--watch-stdin"},
       {.home = "/d", .port = 8181, .watchStdin = true}},
      {{"--home", "/d", "--port", "8181", "--watch-stdin"}, {.home = "/d", .port = 8181, .watchStdin = true}},
      {{"-home=/d", "-port=0", "-no-connectors"}, {.home = "/d", .noConnectors = true}},
      {{"--watch-stdin=false", "--version=true"}, {.version = true}},
      // Parsing stops at the first word that is not a flag.
      {{"--port", "1", "extra", "--home", "/ignored"}, {.port = 1}},
      {{"--port", "1", "--", "--home", "/ignored"}, {.port = 1}},
      // "serve" only counts as the first word.
      {{"--port", "1", "serve", "--home", "/ignored"}, {.port = 1}},
  };
  for (const auto& c : cases) {
    auto parsed = ParseFlags(c.args);
    std::string joined = fmt::format("{}", fmt::join(c.args, " "));
    ASSERT_EQ(parsed.outcome, ParsedFlags::Outcome::Run) << joined << ": " << parsed.error;
    EXPECT_EQ(parsed.flags.home, c.want.home) << joined;
    EXPECT_EQ(parsed.flags.port, c.want.port) << joined;
    EXPECT_EQ(parsed.flags.watchStdin, c.want.watchStdin) << joined;
    EXPECT_EQ(parsed.flags.noConnectors, c.want.noConnectors) << joined;
    EXPECT_EQ(parsed.flags.version, c.want.version) << joined;
  }
}

TEST(Flags, RefusesABadCommandLineAndAnswersHelp) {
  struct Case {
    std::vector<std::string> args;
    ParsedFlags::Outcome want;
    std::string error;
  } cases[] = {
      {{"--bogus"}, ParsedFlags::Outcome::Bad, "flag provided but not defined: -bogus"},
      {{"--port", "eighty"},
       ParsedFlags::Outcome::Bad,
       "invalid value \"eighty\" for flag -port: parse error"},
      {{"--port"}, ParsedFlags::Outcome::Bad, "flag needs an argument: -port"},
      {{"--version=maybe"},
       ParsedFlags::Outcome::Bad,
       "invalid value \"maybe\" for flag -version: parse error"},
      {{"---home", "/d"}, ParsedFlags::Outcome::Bad, "bad flag syntax: ---home"},
      {{"-h"}, ParsedFlags::Outcome::Help, ""},
      {{"serve", "--help"}, ParsedFlags::Outcome::Help, ""},
  };
  for (const auto& c : cases) {
    auto parsed = ParseFlags(c.args);
    EXPECT_EQ(parsed.outcome, c.want) << c.args[0];
    EXPECT_EQ(parsed.error, c.error);
  }
  std::string usage = FlagUsage();
  for (const char* name : {"-home", "-port", "-watch-stdin", "-no-connectors", "-version"}) {
    EXPECT_NE(usage.find(name), std::string::npos) << name;
  }
}

// ---- the single-instance probe ----

TEST(Probe, OnlyAnOkOrAnUnauthorizedAnswerIsACore) {
  struct Case {
    std::string body;
    bool core;
  } cases[] = {
      {R"({"ok":true})", true},
      {R"({"error":{"code":"unauthorized","message":"缺少或错误的访问令牌"}})", true},
      {R"({"ok":false})", false},
      {R"({"error":{"code":"not_found"}})", false},
      {R"({"ok":"true"})", false},
      {R"({"error":{"code":7}})", false},
      {R"([{"ok":true}])", false},
      {"<html>not a core</html>", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(AnswersAsCore(c.body), c.core) << c.body;
}

TEST(Token, IsSixtyFourLowerHexDigitsAndFresh) {
  auto a = RandomToken();
  auto b = RandomToken();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 64u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos) << *a;
  EXPECT_NE(*a, *b);
}

// ---- process-wide settings ----

// Runs fn in a forked child and answers its exit status (-1 when it did not exit normally), so
// what fn changes for the whole process stays out of this one.
int InChild(const std::function<int()>& fn) {
  pid_t pid = fork();
  if (pid == 0) std::_Exit(fn());
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A stop that hangs ends the process with the status the stop was decided with: a server that
// failed must not look like a clean stop.
TEST(StopWatchdogTest, EndsTheProcessWithTheStatusOfTheStop) {
  for (int status : {0, 1}) {
    EXPECT_EQ(InChild([status] {
                StopWatchdog watchdog(10ms, status, nullptr);
                for (;;) pause();
                return 9;
              }),
              status);
  }
  EXPECT_EQ(InChild([] {
              { StopWatchdog watchdog(1h, 1, nullptr); }
              return 7;
            }),
            7)
      << "a disarmed watchdog ends nothing";
}

// The allocator's arenas of many request threads keep memory after every burst; the core keeps
// to two, however many threads allocate at once.
TEST(TuneRuntimeTest, ManyThreadsShareTwoArenas) {
  int arenas = InChild([] {
    TuneRuntime();
    constexpr int kThreads = 16;
    std::mutex mu;
    std::condition_variable cv;
    int started = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&] {
        std::vector<std::unique_ptr<char[]>> held;
        for (int k = 0; k < 64; ++k) held.emplace_back(new char[512]);
        std::unique_lock lock(mu);
        ++started;
        cv.notify_all();
        cv.wait(lock, [&] { return started == kThreads; });  // all hold memory at the same time
      });
    }
    for (auto& t : threads) t.join();
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    if (!out || malloc_info(0, out) != 0) return 99;
    std::fclose(out);
    int heaps = 0;
    for (std::string_view rest(text, size); rest.find("<heap nr=") != std::string_view::npos;) {
      rest.remove_prefix(rest.find("<heap nr=") + 1);
      ++heaps;
    }
    std::free(text);
    return heaps;
  });
  EXPECT_GE(arenas, 1);
  EXPECT_LE(arenas, 2);
}

// ---- the real program ----

// git in dir, as the user would run it by hand (no settings of this computer's); its output.
std::string RunGit(const fs::path& dir, std::vector<std::string> args) {
  std::vector<std::string> argv = {
      "git", "-C", dir.string(), "-c", "user.name=T", "-c", "user.email=t@example.com"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto res = RunProcess(Context().WithTimeout(testkit::kPatience),
                        {.argv = argv, .env = {"GIT_CONFIG_GLOBAL=/dev/null", "GIT_CONFIG_NOSYSTEM=1"}});
  EXPECT_TRUE(res && res->Success()) << (res ? res->err : res.error().Text());
  if (!res) return "";
  std::string out = res->out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

class Daemon : public ::testing::Test {
 protected:
  std::vector<std::string> Serve(const fs::path& home) const {
    return {ORVANED_PATH, "serve", "--home", home.string(), "--port", "0", "--watch-stdin"};
  }
  std::vector<std::string> Serve() const { return Serve(home_.Path()); }

  // Starts a core (in its own home: another computer) and reads its handshake line.
  testkit::Child Start(std::string& line, std::map<std::string, std::string> env = {},
                       const fs::path& home = {}) {
    env["ORVANE_MASTER_KEY"] = kMasterKey;
    auto child = testkit::Child::Start(Serve(home.empty() ? home_.Path() : home), env);
    EXPECT_TRUE(child) << child.error().Text();
    auto first = child->ReadLine();
    EXPECT_TRUE(first) << "no handshake line";
    line = first.value_or("");
    return std::move(*child);
  }

  struct Core {
    testkit::Child child;
    uint16_t port = 0;
    std::string token;
  };

  Core Boot(std::map<std::string, std::string> env = {}, const fs::path& home = {}) {
    std::string line;
    auto child = Start(line, std::move(env), home);
    auto json = nlohmann::json::parse(line, nullptr, false);
    EXPECT_TRUE(json.is_object()) << line;
    return {std::move(child), json.value<uint16_t>("port", 0), json.value("token", std::string())};
  }

  nlohmann::json Call(const Core& core, std::string_view route, const nlohmann::json& body) {
    httpx::Headers auth;
    auth.Set("Authorization", "Bearer " + core.token);
    auto r = testkit::Do(core.port, "POST", "/v1/" + std::string(route), auth, body.dump());
    EXPECT_TRUE(r) << route;
    if (!r) return {};
    EXPECT_EQ(r->status, 200) << route << " " << r->body;
    return nlohmann::json::parse(r->body, nullptr, false);
  }

  // The job's state once pred holds for it, or the last state seen at the deadline.
  std::string WaitState(const Core& core, const std::string& id,
                        const std::function<bool(const std::string&)>& pred) {
    std::string state;
    testkit::WaitFor([&] {
      state = Call(core, "jobs/get", {{"id", id}})["job"].value("state", "");
      return pred(state);
    });
    return state;
  }
  std::string WaitSettled(const Core& core, const std::string& id) {
    return WaitState(core, id, [](const std::string& s) { return s != "queued" && s != "running"; });
  }

  // Runs orvaned to its end, with standard output and error captured.
  ProcessResult RunToEnd(std::vector<std::string> argv) const {
    auto res = RunProcess(Context().WithTimeout(testkit::kPatience),
                          {.argv = std::move(argv), .env = {std::string("ORVANE_MASTER_KEY=") + kMasterKey}});
    EXPECT_TRUE(res) << res.error().Text();
    return res.value_or(ProcessResult{});
  }

  appdir::Paths Paths() const { return appdir::Resolve(home_.Path().string()).value(); }

  testkit::TempDir home_;
};

TEST_F(Daemon, VersionPrintsItsLineAndCreatesNothing) {
  fs::path home = home_ / "never-made";
  auto res = RunToEnd({ORVANED_PATH, "serve", "--home", home.string(), "--watch-stdin", "--version"});
  EXPECT_EQ(res.exitCode, 0);
  EXPECT_EQ(res.out, "orvaned 0.1.0\n");
  EXPECT_FALSE(fs::exists(home));
}

// The core re-encodes downloaded pictures in copies of itself started with this flag.
TEST_F(Daemon, ImageWorkerModeReencodesOnePicture) {
  auto le = [](uint32_t v, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) out += char((v >> (8 * i)) & 0xff);
    return out;
  };
  // A 2 × 2 uncompressed 24-bit BMP: rows of 6 bytes padded to 8.
  std::string bmp = "BM" + le(70, 4) + le(0, 4) + le(54, 4) + le(40, 4) + le(2, 4) + le(2, 4) + le(1, 2) +
                    le(24, 2) + le(0, 4) + le(16, 4) + le(2835, 4) + le(2835, 4) + le(0, 4) + le(0, 4) +
                    std::string("\xff\x00\x00\x00\xff\x00\0\0\x00\x00\xff\xff\xff\xff\0\0", 16);
  ASSERT_TRUE(WriteFileAtomic(home_ / "image_1.bmp", bmp));
  ASSERT_TRUE(WriteFileAtomic(home_ / "image_2.bmp", "BM not really"));
  // Requests on standard input, one per line; each answered in turn.
  auto res = RunProcess(Context().WithTimeout(testkit::kPatience),
                        {.argv = {ORVANED_PATH, "--image-worker", "0"},
                         .input = fmt::format("1600 80 {}\n1600 80 {}\n", (home_ / "image_1.bmp").string(),
                                              (home_ / "image_2.bmp").string())});
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->exitCode, 0) << res->err;
  std::string out = res->out;
  ASSERT_TRUE(out.starts_with("ok ")) << out;
  size_t nl = out.find('\n');
  size_t size = std::stoul(out.substr(3, nl - 3));
  std::string webp = out.substr(nl + 1, size);
  EXPECT_EQ(webp.substr(0, 4), "RIFF");
  EXPECT_EQ(webp.substr(8, 4), "WEBP");
  std::string second = out.substr(nl + 1 + size);
  EXPECT_TRUE(second.starts_with("error ")) << second;
  EXPECT_TRUE(second.ends_with("\n"));
}

TEST_F(Daemon, BadCommandLineExitsTwo) {
  auto res = RunToEnd({ORVANED_PATH, "--home", home_.Path().string(), "--colour"});
  EXPECT_EQ(res.exitCode, 2);
  EXPECT_NE(res.err.find("-colour"), std::string::npos) << res.err;
  EXPECT_NE(res.err.find("-watch-stdin"), std::string::npos) << res.err;
  EXPECT_TRUE(res.out.empty());
}

TEST_F(Daemon, ServesRefusesASecondCoreAndStopsWhenStdinCloses) {
  std::string line;
  auto core = Start(line);

  auto json = nlohmann::ordered_json::parse(line, nullptr, false);
  ASSERT_TRUE(json.is_object()) << line;
  std::vector<std::string> keys;
  for (const auto& [key, _] : json.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"pid", "port", "token", "version", "started_at"}));
  EXPECT_EQ(json["pid"], core.Pid());
  EXPECT_EQ(json["version"], "0.1.0");
  std::string token = json["token"];
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(line, json.dump());  // compact

  appdir::Paths paths = Paths();
  auto stored = paths.ReadHandshake();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->ToJSON(false), line);
  struct stat st {};
  ASSERT_EQ(stat(paths.handshake.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  int port = json["port"];
  httpx::Headers auth;
  auth.Set("Authorization", "Bearer " + token);
  auto ping = testkit::Do(static_cast<uint16_t>(port), "POST", "/v1/system/ping", auth, "{}");
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->status, 200);

  // A caller without the token is answered from its headers: the 16 MiB it announces is never
  // read (nor even sent here).
  auto stranger = testkit::HTTPConn::Dial(static_cast<uint16_t>(port));
  ASSERT_TRUE(stranger);
  ASSERT_TRUE(stranger->SendRaw(
      "POST /v1/system/ping HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 16777216\r\n\r\n"));
  auto refused = stranger->Read();
  ASSERT_TRUE(refused) << refused.error().Text();
  EXPECT_EQ(refused->status, 401);

  auto second = RunToEnd(Serve());
  EXPECT_EQ(second.exitCode, 3);
  EXPECT_EQ(second.err, fmt::format("orvaned 已在运行（pid {}，端口 {}）\n", core.Pid(), port));

  core.CloseStdin();
  EXPECT_EQ(core.Wait(), 0);
  EXPECT_FALSE(fs::exists(paths.handshake));
  EXPECT_TRUE(fs::exists(paths.runDir / "daemon.lock"));
}

TEST_F(Daemon, TerminateSignalStopsInOrder) {
  std::string line;
  auto core = Start(line);
  ASSERT_FALSE(line.empty());
  core.Signal(SIGTERM);
  EXPECT_EQ(core.Wait(), 0);
  EXPECT_FALSE(fs::exists(Paths().handshake));

  auto logs =
      ReadFile(Paths().logDir / fmt::format("core-{:%Y-%m-%d}.log", fmt::localtime(std::time(nullptr))));
  ASSERT_TRUE(logs) << logs.error().Text();
  EXPECT_NE(logs->find("msg=\"signal received\" signal=Terminated"), std::string::npos) << *logs;
  EXPECT_NE(logs->find("msg=\"orvaned stopped\""), std::string::npos);
}

// The core keeps its own files private by their modes; the library and its repository follow
// the user's umask, so a shared bare remote the core pushed to stays readable by the other
// accounts that clone it.
TEST_F(Daemon, OwnFilesArePrivateWhileTheLibraryFollowsTheUmask) {
  auto git = [](const fs::path& dir, std::vector<std::string> args) { (void)RunGit(dir, std::move(args)); };
  mode_t old = ::umask(022);
  fs::path lib = home_ / "lib", bare = home_ / "shared.git";
  git(home_.Path(), {"init", "-q", "--bare", "-b", "main", bare.string()});
  std::string line;
  auto core = Start(line);
  ::umask(old);
  auto json = nlohmann::json::parse(line);
  uint16_t port = json["port"].get<uint16_t>();
  httpx::Headers auth;
  auth.Set("Authorization", "Bearer " + json["token"].get<std::string>());
  auto post = [&](const std::string& route, const nlohmann::json& body) {
    auto res = testkit::Do(port, "POST", "/v1/" + route, auth, body.dump());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << route << ": " << res->body;
  };
  post("library/set_root", {{"root", lib.string()}, {"init", true}});
  post("library/git_init", nlohmann::json::object());
  ASSERT_TRUE(WriteFileAtomic(lib / "notes.txt", "shared\n", 0644));
  git(lib, {"add", "-A"});
  git(lib, {"commit", "-q", "-m", "first"});
  git(lib, {"remote", "add", "origin", bare.string()});
  post("library/git_sync", nlohmann::json::object());
  core.CloseStdin();
  EXPECT_EQ(core.Wait(), 0);

  auto mode = [](const fs::path& p) { return static_cast<unsigned>(fs::status(p).permissions()) & 0777u; };
  EXPECT_EQ(mode(lib / "articles"), 0755u);
  EXPECT_EQ(mode(lib / "collection_index.json") & 0044u, 0044u);
  EXPECT_EQ(mode(lib / ".git/objects"), 0755u);
  int objects = 0;
  for (const auto& entry : fs::recursive_directory_iterator(bare / "objects")) {
    unsigned want = entry.is_directory() ? 0055u : 0044u;
    EXPECT_EQ(mode(entry.path()) & want, want) << entry.path();
    objects += entry.is_regular_file();
  }
  EXPECT_GT(objects, 0);

  appdir::Paths paths = Paths();
  for (const fs::path& dir : {paths.root, paths.logDir, paths.runDir}) EXPECT_EQ(mode(dir), 0700u) << dir;
  for (const fs::path& file : {paths.db, paths.keyFile, paths.config}) {
    if (fs::exists(file)) {
      EXPECT_EQ(mode(file), 0600u) << file;
    }
  }
  for (const auto& entry : fs::directory_iterator(paths.logDir))
    EXPECT_EQ(mode(entry.path()), 0600u) << entry.path();
}

// Two computers share one library through a bare remote, each with its own core: the
// repository is made through the API, notes are typed on both sides, one computer deletes a
// note while the other moves another, both type a note that begins with the same line, and a
// sync stops at a question. Nothing is lost or listed twice, and the stopped sync says so.
TEST_F(Daemon, TwoComputersKeepEveryTypedNote) {
  if (::access("/usr/bin/git", X_OK) != 0) GTEST_SKIP() << "needs git";
  // Pushes wait for the syncs the test asks for, so which computer meets the other's change is known.
  const char* config =
      "[collect]\nheadless_browser = \"off\"\njina_fallback = false\n[library.git]\nauto_push = false\n";
  const std::map<std::string, std::string> env = {{"GIT_CONFIG_GLOBAL", "/dev/null"},
                                                  {"GIT_CONFIG_NOSYSTEM", "1"}};
  fs::path homes[2] = {home_ / "a", home_ / "b"}, libs[2] = {home_ / "lib-a", home_ / "lib-b"};
  fs::path bare = home_ / "remote.git";
  for (const auto& home : homes) {
    fs::path file = appdir::Resolve(home.string()).value().config;
    fs::create_directories(file.parent_path());
    ASSERT_TRUE(WriteFileAtomic(file, config));
  }
  Core a = Boot(env, homes[0]);
  Call(a, "library/set_root", {{"root", libs[0].string()}, {"init", true}});
  Call(a, "library/git_init", nlohmann::json::object());
  RunGit(home_.Path(),
         {"init", "-q", "--bare", "-b", RunGit(libs[0], {"symbolic-ref", "--short", "HEAD"}), bare.string()});
  RunGit(libs[0], {"remote", "add", "origin", bare.string()});

  auto note = [&](const Core& core, const std::string& text) {
    auto submitted = Call(core, "jobs/submit_text", {{"text", text}, {"as_note", true}});
    std::string id = submitted["jobs"][0].value("id", "");
    EXPECT_EQ(WaitSettled(core, id), "done") << submitted.dump();
  };
  auto sync = [&](const Core& core) {
    auto run = Call(core, "library/git_sync", nlohmann::json::object());
    EXPECT_TRUE(run["conflicts"].empty()) << run.dump();
    return run;
  };
  // The notes a library lists: folder → text; each once, in a folder that says the same.
  auto notes = [&](const Core& core, const fs::path& lib) {
    std::map<std::string, std::string> out;
    auto list = Call(core, "library/list", {{"limit", 500}});
    for (const auto& item : list["items"]) {
      std::string dir = item.value("directory", "");
      EXPECT_TRUE(out.emplace(dir, ReadFile(lib / dir / "article.md").value_or("<missing>")).second) << dir;
      EXPECT_NE(ReadFile(lib / dir / "metadata.toml").value_or("").find(dir), std::string::npos) << dir;
    }
    return out;
  };
  auto idOf = [&](const Core& core, const std::string& dir) {
    auto list = Call(core, "library/list", {{"limit", 500}});
    for (const auto& item : list["items"])
      if (item.value("directory", "") == dir) return item.value("id", "");
    return std::string();
  };
  auto holding = [](const std::map<std::string, std::string>& listed, const std::string& words) {
    std::vector<std::string> dirs;
    for (const auto& [dir, text] : listed)
      if (text.find(words) != std::string::npos) dirs.push_back(dir);
    return dirs;
  };

  note(a, "会议记录\n周一开会\n");
  note(a, "今天\n天气晴\n");
  EXPECT_TRUE(sync(a).value("pushed", false));
  RunGit(home_.Path(), {"clone", "-q", bare.string(), libs[1].string()});
  Core b = Boot(env, homes[1]);
  Call(b, "library/set_root", {{"root", libs[1].string()}});

  // One computer deletes the first note while the other moves the second.
  auto before = notes(b, libs[1]);
  ASSERT_EQ(before.size(), 2u);
  std::string meeting = holding(before, "周一开会").at(0), today = holding(before, "天气晴").at(0);
  Call(a, "library/delete", {{"id", idOf(a, meeting)}});
  auto moved = Call(b, "library/update", {{"id", idOf(b, today)}, {"category", "life"}});
  std::string movedDir = moved["article"].value("directory", "");
  EXPECT_TRUE(movedDir.starts_with("articles/life/")) << moved.dump();
  sync(a);
  EXPECT_TRUE(sync(b).value("merged", false));
  sync(a);
  for (const auto& [core, lib] : {std::pair{&a, libs[0]}, std::pair{&b, libs[1]}}) {
    auto listed = notes(*core, lib);
    EXPECT_EQ(listed.size(), 1u);
    EXPECT_EQ(holding(listed, "天气晴"), std::vector<std::string>{movedDir});
    auto audit = Call(*core, "library/audit", nlohmann::json::object());
    for (const auto& issue : audit["issues"])
      EXPECT_NE(issue.value("kind", ""), "dir_missing") << issue.dump();
  }

  // Both type a note that begins with the same line: two notes, each in a folder of its own.
  note(a, "TODO\n买牛奶\n");
  note(b, "TODO\n写周报\n");
  sync(a);
  sync(b);
  sync(a);
  auto listedA = notes(a, libs[0]);
  EXPECT_EQ(listedA, notes(b, libs[1]));
  ASSERT_EQ(holding(listedA, "买牛奶").size(), 1u);
  ASSERT_EQ(holding(listedA, "写周报").size(), 1u);
  std::string milk = holding(listedA, "买牛奶")[0];
  EXPECT_NE(milk, holding(listedA, "写周报")[0]);
  EXPECT_EQ(RunGit(libs[0], {"rev-parse", "HEAD"}), RunGit(libs[1], {"rev-parse", "HEAD"}));

  // Both retitle that note: the second sync stops at the question, says so and merges nothing.
  Call(a, "library/update", {{"id", idOf(a, milk)}, {"title", "买东西"}});
  Call(b, "library/update", {{"id", idOf(b, milk)}, {"title", "购物"}});
  sync(a);
  auto stopped = Call(b, "library/git_sync", nlohmann::json::object());
  EXPECT_EQ(stopped["conflicts"].size(), 1u) << stopped.dump();
  EXPECT_EQ(stopped.value("note", ""), "有 1 处冲突没能自动解决，已中止合并，本地内容没有改动");
  EXPECT_FALSE(stopped.value("by_agent", true));
  EXPECT_FALSE(stopped.value("merged", true));
  EXPECT_EQ(Call(b, "library/get", {{"id", idOf(b, milk)}}).dump().find("买东西"), std::string::npos);

  for (Core* core : {&a, &b}) {
    core->child.CloseStdin();
    EXPECT_EQ(core->child.Wait(), 0);
  }
}

TEST_F(Daemon, HeldLockMeansAnotherCoreIsStarting) {
  appdir::Paths paths = Paths();
  auto lock = osutil::LockFile(paths.runDir / "daemon.lock");
  ASSERT_TRUE(lock);
  auto res = RunToEnd(Serve());
  EXPECT_EQ(res.exitCode, 3);
  EXPECT_EQ(res.err, "orvaned 已在运行（另一个实例正在启动或运行中）\n");
  EXPECT_TRUE(res.out.empty());
}

TEST_F(Daemon, StaleHandshakeIsProbedNotTrusted) {
  // Another program on the handshake's port: an answer that is not a core's lets the start go on,
  // while a core that refuses the stale token still counts as running.
  struct Case {
    std::string answer;
    int exit;
  } cases[] = {
      {"<html>hello</html>", 0},
      {R"({"error":{"code":"unauthorized","message":"缺少或错误的访问令牌"}})", 3},
  };
  for (const auto& c : cases) {
    auto fixture = testkit::FixtureServer::Start({{"/v1/system/ping", {.status = 401, .body = c.answer}}});
    ASSERT_TRUE(fixture);
    appdir::Paths paths = Paths();
    ASSERT_TRUE(paths.WriteHandshake(4242, (*fixture)->Port(), "stale", "0.1.0", 1));

    if (c.exit == 3) {
      auto res = RunToEnd(Serve());
      EXPECT_EQ(res.exitCode, 3);
      EXPECT_EQ(res.err, fmt::format("orvaned 已在运行（pid 4242，端口 {}）\n", (*fixture)->Port()));
      continue;
    }
    std::string line;
    auto core = Start(line);
    EXPECT_NE(line.find("\"pid\":" + std::to_string(core.Pid())), std::string::npos) << line;
    core.CloseStdin();
    EXPECT_EQ(core.Wait(), 0);
    auto asked = (*fixture)->Requests();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].method, "POST");
    EXPECT_EQ(asked[0].headers.Get("Authorization"), "Bearer stale");
  }
}

// ---- a collection that the core's death interrupts ----

// Pages that hang while held, until released or the test ends; each arrival is counted. Made
// inside the test's own network.
class HeldPages {
 public:
  HeldPages() {
    body_ = "<html><head><title>缓存一致性入门</title></head><body><article><h1>缓存一致性入门</h1>";
    for (int i = 0; i < 12; ++i) {
      body_ +=
          "<p>第" + std::to_string(i) +
          "段：读写顺序与内存屏障决定了并发程序的结果是否正确，缓存一致性协议保证多个核看到同一份数据。</p>";
    }
    body_ += "</article></body></html>";
    server_ = fetch::testing::Serve(fetch::testing::kTestHost,
                                    [this](httpx::ResponseWriter& w, const httpx::Request&) { Serve(w); });
  }
  ~HeldPages() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
      cv_.notify_all();
    }
    server_.reset();
  }

  bool Up() const { return server_ != nullptr; }
  std::string URL(std::string_view path) const {
    return fmt::format("http://{}:{}{}", fetch::testing::kTestHost, server_->Port(), path);
  }
  void Hold(bool hold) {
    std::lock_guard lock(mu_);
    hold_ = hold;
    cv_.notify_all();
  }
  int Arrivals() {
    std::lock_guard lock(mu_);
    return arrivals_;
  }
  // Waits until n requests have arrived in all.
  bool Arrived(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, testkit::kPatience, [&] { return arrivals_ >= n; });
  }

 private:
  void Serve(httpx::ResponseWriter& w) {
    std::unique_lock lock(mu_);
    ++arrivals_;
    cv_.notify_all();
    cv_.wait_for(lock, testkit::kPatience, [&] { return !hold_ || done_; });
    if (done_) return;
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    (void)w.Write(body_);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = true, done_ = false;
  int arrivals_ = 0;
  std::string body_;
  std::unique_ptr<httpx::Server> server_;
};

// The real core, killed while its worker waits on a page, comes back with the job requeued; a
// job whose run was cut short twice is left "interrupted" for the user to retry.
class Killed : public Daemon {
 protected:
  // A core with a library whose collection never asks the headless browser or the reader service.
  Core BootWithLibrary(std::map<std::string, std::string> env = {}) {
    const char* config = "[collect]\nheadless_browser = \"off\"\njina_fallback = false\n";
    EXPECT_TRUE(WriteFileAtomic(Paths().config, config));
    Core core = Boot(std::move(env));
    Call(core, "library/set_root", {{"root", (home_ / "library").string()}, {"init", true}});
    return core;
  }

  std::string WaitRunning(const Core& core, const std::string& id) {
    return WaitState(core, id, [](const std::string& s) { return s == "running"; });
  }

  // Ends the core with sig and expects it to die of it.
  static void Kill(Core& core, int sig = SIGKILL) {
    core.child.Signal(sig);
    EXPECT_EQ(core.child.Wait(), 128 + sig);
  }
};

TEST_F(Killed, JobIsRequeuedOnceThenInterrupted) {
  ORVANE_IN_OWN_NETWORK({
    HeldPages pages;
    ASSERT_TRUE(pages.Up());
    Core core = BootWithLibrary();
    std::string once = Call(core, "jobs/submit", {{"url", pages.URL("/once")}})["job"].value("id", "");
    ASSERT_TRUE(pages.Arrived(1));
    ASSERT_EQ(WaitRunning(core, once), "running");
    Kill(core);
    pages.Hold(false);
    core = Boot();
    EXPECT_EQ(WaitSettled(core, once), "done");

    pages.Hold(true);
    int seen = pages.Arrivals();
    std::string twice = Call(core, "jobs/submit", {{"url", pages.URL("/twice")}})["job"].value("id", "");
    ASSERT_TRUE(pages.Arrived(seen + 1));
    ASSERT_EQ(WaitRunning(core, twice), "running");
    Kill(core);
    core = Boot();
    ASSERT_TRUE(pages.Arrived(seen + 2));  // requeued and fetching again
    ASSERT_EQ(WaitRunning(core, twice), "running");
    Kill(core);
    core = Boot();
    EXPECT_EQ(WaitSettled(core, twice), "interrupted");
    EXPECT_EQ(Call(core, "jobs/get", {{"id", twice}})["job"].value("error", ""), store::kInterruptedError);
    EXPECT_EQ(pages.Arrivals(), seen + 2);
    core.child.CloseStdin();
    EXPECT_EQ(core.child.Wait(), 0);
  });
}

// Killed in the write step, after the article's files and catalogue were written and while git
// commits them: the next start completes the write from the library's journal, and the job, run
// again, finds the article it wrote and is done with it. It never asks whether the note repeats
// itself, and the library holds it once. The scratch folder the killed run left is removed.
TEST_F(Killed, KilledWhileWritingTheJobTakesItsOwnArticle) {
  if (::access("/usr/bin/git", X_OK) != 0) GTEST_SKIP() << "needs git";
  // git, except that a commit waits while the hold file exists, telling its process id.
  fs::path bin = home_ / "bin";
  fs::path hold = home_ / "hold-commit";
  fs::create_directories(bin);
  std::string script = fmt::format(
      "#!/bin/sh\n"
      "if [ -e '{0}' ]; then for a in \"$@\"; do if [ \"$a\" = commit ]; then\n"
      "  echo $$ > '{0}.pid.tmp' && mv '{0}.pid.tmp' '{0}.pid'; exec sleep 300\n"
      "fi; done; fi\n"
      "exec /usr/bin/git \"$@\"\n",
      hold.string());
  ASSERT_TRUE(WriteFileAtomic(bin / "git", script));
  fs::permissions(bin / "git", fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  std::map<std::string, std::string> env{{"PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin")}};

  Core core = BootWithLibrary(env);
  Call(core, "library/git_init", nlohmann::json::object());
  std::string note = "断电那天的笔记\n\n";
  for (int i = 0; i < 8; ++i)
    note += "写到一半的时候程序被结束了，重新启动以后这条笔记应当只出现一次，而且不再问我。";
  ASSERT_TRUE(WriteFileAtomic(hold, "hold"));
  auto submitted = Call(core, "jobs/submit_text", {{"text", note}, {"as_note", true}});
  std::string id = submitted["jobs"][0].value("id", "");
  ASSERT_FALSE(id.empty()) << submitted.dump();
  ASSERT_TRUE(testkit::WaitFor([&] { return fs::exists(hold.string() + ".pid"); })) << "no commit began";
  auto steps = Call(core, "jobs/get", {{"id", id}})["job"]["steps"];
  ASSERT_FALSE(steps.empty());
  EXPECT_EQ(steps.back().value("name", ""), "write");
  EXPECT_EQ(steps.back().value("state", ""), "running");
  Kill(core);
  auto held = ReadFile(hold.string() + ".pid");
  ASSERT_TRUE(held);
  ::kill(std::stoi(*held), SIGKILL);
  fs::remove(hold);
  bool scratchLeft = false;
  for (const auto& e : fs::directory_iterator(Paths().root / "work"))
    scratchLeft |= e.path().filename().string().starts_with("job-");
  EXPECT_TRUE(scratchLeft) << "the killed run's scratch folder";

  core = Boot(env);
  EXPECT_EQ(WaitSettled(core, id), "done");
  auto job = Call(core, "jobs/get", {{"id", id}})["job"];
  EXPECT_FALSE(job.contains("decision")) << job.dump();
  EXPECT_EQ(job["options"].value("attempts", 0), 1);
  EXPECT_EQ(Call(core, "library/list", nlohmann::json::object()).value("total", 0), 1);
  for (const auto& e : fs::directory_iterator(Paths().root / "work"))
    EXPECT_FALSE(e.path().filename().string().starts_with("job-")) << e.path();
  core.child.CloseStdin();
  EXPECT_EQ(core.child.Wait(), 0);
}

// A job running when the core dies of a fatal signal may be what killed it: the next start ends
// it "interrupted", saying so, instead of running it into the same crash. Orderly stops are no
// fault of the job and never use up its one re-run.
TEST_F(Killed, FatalSignalInterruptsTheJobWhileOrderlyStopsRequeueIt) {
  rlimit none{0, 0};
  setrlimit(RLIMIT_CORE, &none);  // the core is made to crash: no core file
  ORVANE_IN_OWN_NETWORK({
    HeldPages pages;
    ASSERT_TRUE(pages.Up());
    Core core = BootWithLibrary();
    std::string crashed = Call(core, "jobs/submit", {{"url", pages.URL("/crash")}})["job"].value("id", "");
    ASSERT_TRUE(pages.Arrived(1));
    ASSERT_EQ(WaitRunning(core, crashed), "running");
    Kill(core, SIGSEGV);
    EXPECT_TRUE(fs::exists(Paths().CrashMark()));
    pages.Hold(false);
    core = Boot();
    EXPECT_EQ(WaitSettled(core, crashed), "interrupted");
    auto job = Call(core, "jobs/get", {{"id", crashed}})["job"];
    EXPECT_EQ(job.value("error", ""), store::kCrashedError);
    EXPECT_EQ(pages.Arrivals(), 1) << "not fetched again";
    EXPECT_FALSE(fs::exists(Paths().CrashMark())) << "the mark is read once";

    pages.Hold(true);
    std::string stopped = Call(core, "jobs/submit", {{"url", pages.URL("/stopped")}})["job"].value("id", "");
    for (int stop = 1; stop <= 2; ++stop) {
      ASSERT_TRUE(pages.Arrived(1 + stop));
      ASSERT_EQ(WaitRunning(core, stopped), "running");
      core.child.Signal(SIGTERM);
      ASSERT_EQ(core.child.Wait(), 0);
      core = Boot();
    }
    pages.Hold(false);
    EXPECT_EQ(WaitSettled(core, stopped), "done");
    core.child.CloseStdin();
    EXPECT_EQ(core.child.Wait(), 0);
  });
}

// ---- previews nobody waits for ----

// CPU time a process has used so far, in clock ticks, by its /proc entry.
long long CPUTicks(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The fields after the command's closing parenthesis; user and system time are the 12th and 13th.
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long long user = 0, system = 0;
  for (int i = 1; i <= 13 && rest >> field; ++i) {
    if (i == 12) user = std::stoll(field);
    if (i == 13) system = std::stoll(field);
  }
  return user + system;
}

// Threads of a process, by its /proc entry.
size_t Threads(pid_t pid) {
  std::error_code ec;
  size_t n = 0;
  for (auto it = fs::directory_iterator(fmt::format("/proc/{}/task", pid), ec);
       !ec && it != fs::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

// Previews whose callers hang up once the page is on its way: each one's parse and extraction
// stop, and the threads that served them come back, as after previews that were read. The page is
// one that costs the parser a lot for its size (elements left open after foreign content).
TEST_F(Killed, AbandonedPreviewsLeaveNoThreadBehind) {
  ORVANE_IN_OWN_NETWORK({
    std::string plain = "<html><head><title>一页</title></head><body><article>";
    for (int i = 0; i < 40; ++i)
      plain += "<p>缓存一致性协议保证多个核看到同一份数据，读写顺序与内存屏障决定结果。</p>";
    plain += "</article></body></html>";
    std::string costly = "<html><head><title>很费力的一页</title></head><body><article><svg>";
    while (costly.size() < (300u << 10)) costly += "<div/>";
    costly += "</article></body></html>";
    std::mutex mu;
    std::condition_variable cv;
    int served = 0;
    auto server = fetch::testing::Serve(fetch::testing::kTestHost,
                                        [&](httpx::ResponseWriter& w, const httpx::Request& r) {
                                          w.Header().Set("Content-Type", "text/html; charset=utf-8");
                                          bool heavy = r.path == "/costly";
                                          (void)w.Write(heavy ? costly : plain);
                                          std::lock_guard lock(mu);
                                          served += heavy;
                                          cv.notify_all();
                                        });
    ASSERT_TRUE(server);
    auto link = [&](std::string_view path) {
      return fmt::format("http://{}:{}{}", fetch::testing::kTestHost, server->Port(), path);
    };
    Core core = BootWithLibrary();

    httpx::Headers auth;
    auth.Set("Authorization", "Bearer " + core.token);
    // One preview read to its end: whatever the core starts once is running.
    {
      auto conn = testkit::HTTPConn::Dial(core.port, 120s);
      ASSERT_TRUE(conn) << conn.error().Text();
      ASSERT_TRUE(conn->Send("POST", "/v1/jobs/peek", auth, nlohmann::json{{"url", link("/plain")}}.dump()));
      auto whole = conn->Read();
      ASSERT_TRUE(whole) << whole.error().Text();
      EXPECT_NE(whole->body.find(R"("verdict":"ok")"), std::string::npos) << whole->body.substr(0, 400);
    }
    size_t before = Threads(core.child.Pid());

    constexpr int kAbandoned = 8;
    std::vector<testkit::HTTPConn> callers;
    for (int i = 0; i < kAbandoned; ++i) {
      auto conn = testkit::HTTPConn::Dial(core.port);
      ASSERT_TRUE(conn) << conn.error().Text();
      ASSERT_TRUE(conn->Send("POST", "/v1/jobs/peek", auth, nlohmann::json{{"url", link("/costly")}}.dump()));
      callers.push_back(std::move(*conn));
    }
    {
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, testkit::kPatience, [&] { return served >= kAbandoned; }));
    }
    // The pages are in; the callers hang up once the core has spent a second on them (or has
    // already done with them, on a machine fast enough).
    long long ticks = CPUTicks(core.child.Pid());
    testkit::WaitFor([&] {
      return CPUTicks(core.child.Pid()) >= ticks + sysconf(_SC_CLK_TCK) ||
             Threads(core.child.Pid()) <= before;
    });
    for (auto& c : callers) c.Close();

    EXPECT_TRUE(testkit::WaitFor([&] { return Threads(core.child.Pid()) <= before; }))
        << Threads(core.child.Pid()) << " threads, " << before << " before the previews";
    core.child.CloseStdin();
    EXPECT_EQ(core.child.Wait(), 0);
  });
}

}  // namespace

// ---- a model provider in trouble ----

// Links sent one at a time are each a batch of their own. A provider that answers what cannot be
// read is asked once, by the first of them: the core then leaves it alone, and the later links
// fall back to the local summary and category at once, without asking it again. The user reads
// why in Chinese, never in a library's words.
class ModelInTrouble : public Killed {};

TEST_F(ModelInTrouble, OneBadReplyAndTheNextLinksDoNotWaitForTheModel) {
  ORVANE_IN_OWN_NETWORK({
    auto model = testkit::FakeLLM::Start();
    ASSERT_TRUE(model) << model.error().Text();
    (*model)->SetDefault({.body = "<html><body>502 Bad Gateway</body></html>"});
    HeldPages pages;
    ASSERT_TRUE(pages.Up());
    pages.Hold(false);
    Core core = BootWithLibrary();
    std::string provider = Call(core, "providers/save",
                                {{"name", "P"},
                                 {"kind", "openai"},
                                 {"base_url", (*model)->URL("/v1")},
                                 {"api_key", "k"},
                                 {"models", {"m"}}})
                               .value("id", "");
    ASSERT_FALSE(provider.empty());
    Call(core, "providers/set_role", {{"role", "summary"}, {"provider", provider}, {"model", "m"}});

    std::vector<nlohmann::json> jobs;
    for (int i = 0; i < 3; ++i) {
      std::string id =
          Call(core, "jobs/submit", {{"url", pages.URL(fmt::format("/a/{}", i))}, {"force", true}})["job"]
              .value("id", "");
      ASSERT_EQ(WaitSettled(core, id), "done") << i;
      jobs.push_back(Call(core, "jobs/get", {{"id", id}})["job"]);
    }
    auto chats = [&] {
      size_t n = 0;
      for (const auto& r : (*model)->Requests()) n += r.target.ends_with("/chat/completions") ? 1 : 0;
      return n;
    };
    EXPECT_EQ(chats(), 1u) << "one request in all, never the network schedule, never again per link";

    auto summaryStep = [](const nlohmann::json& job) {
      for (const auto& s : job["steps"])
        if (s.value("name", "") == "summarize") return s.value("detail", "");
      return std::string();
    };
    EXPECT_EQ(summaryStep(jobs[0]), "模型摘要失败，已改用本地抽取：模型服务的回复无法解析");
    for (size_t i = 1; i < jobs.size(); ++i) {
      EXPECT_TRUE(summaryStep(jobs[i]).starts_with(
          "模型摘要失败，已改用本地抽取：模型服务暂时不可用（模型服务的回复无法解析）"))
          << summaryStep(jobs[i]);
    }
    for (const auto& job : jobs) {
      EXPECT_EQ(job["result"].value("summarizer", ""), "extractive");
      EXPECT_EQ(job.dump().find("json.exception"), std::string::npos) << job.dump();
    }
    core.child.CloseStdin();
    EXPECT_EQ(core.child.Wait(), 0);
  });
}
}  // namespace orvane::daemon
