/*
 * Exercises folder resolution and the handshake file on real temporary folders. Some tests change
 * the working directory or environment variables, which belong to the whole process, so they put
 * them back before they end and cannot share the process with tests running on other threads.
 * Error texts are compared in full, which fixes the prefixes each level adds.
 */
#include "appdir/appdir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include "base/file.h"
#include "testkit/testkit.h"

namespace orvane::appdir {
namespace {

namespace fs = std::filesystem;

using testkit::TempDir;

// Sets (or with nullopt clears) an environment variable for one scope.
class ScopedEnv {
 public:
  // The old value is copied before the change, because setenv may invalidate the pointer getenv
  // returned.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
  }
  // A variable that was unset before is removed again, not left behind as an empty one.
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  // Borrowed, so it must outlive the guard; the tests pass literals.
  const char* name_;
  std::optional<std::string> old_;
};

// The mask drops the file type and keeps the permission and special bits. If stat fails, the
// zeroed struct yields 0, which matches none of the expected modes.
mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(Resolve, RelativeHomeIsUsedAsGivenAndFoldersArePrivate) {
  TempDir tmp;
  fs::path cwd = fs::current_path();
  fs::current_path(tmp.Path());
  auto first = Resolve("data/home");
  // The second call meets folders that already exist and must succeed with the same paths.
  auto second = Resolve("data/home");
  // Restored before the assertions: a failing ASSERT leaves the test at once and would strand
  // later tests in the temporary folder.
  fs::current_path(cwd);

  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->root, "data/home");
  EXPECT_EQ(first->config, "data/home/config.toml");
  EXPECT_EQ(first->db, "data/home/orvane.db");
  EXPECT_EQ(first->handshake, "data/home/run/daemon.json");
  EXPECT_EQ(first->logFile, "data/home/logs/orvaned.log");
  EXPECT_EQ(first->keyFile, "data/home/master.key");
  // "data" is a parent nobody named on its own, yet it must be as private as the rest.
  for (const char* dir : {"data", "data/home", "data/home/run", "data/home/logs"}) {
    EXPECT_EQ(ModeOf(tmp.Path() / dir), 0700u) << dir;
  }
  ASSERT_TRUE(second);
  EXPECT_EQ(*first, *second);
}

TEST(Resolve, FallsBackThroughEnvironment) {
  TempDir tmp;
  std::string env = (tmp.Path() / "env").string();
  std::string xdg = (tmp.Path() / "xdg").string();
  std::string home = (tmp.Path() / "home").string();
  // Each row takes one step further down the fallbacks; an empty variable has to act like an unset
  // one.
  struct Case {
    std::optional<std::string> orvaneHome, xdgConfig, homeVar;
    std::string want;  // root, or the error text
  } cases[] = {
      {env, xdg, home, env},
      {"", xdg, home, xdg + "/Orvane"},
      {std::nullopt, "", home, home + "/.config/Orvane"},
      {std::nullopt, "relative/xdg", home, "resolve config dir: path in $XDG_CONFIG_HOME is relative"},
      {std::nullopt, std::nullopt, std::nullopt,
       "resolve config dir: neither $XDG_CONFIG_HOME nor $HOME are defined"},
  };
  for (const auto& c : cases) {
    // The guards last for one round, so no row sees the variables of the row before.
    ScopedEnv a("ORVANE_HOME", c.orvaneHome), b("XDG_CONFIG_HOME", c.xdgConfig), d("HOME", c.homeVar);
    auto paths = Resolve("");
    // One comparison serves both outcomes: the root on success, the error text otherwise.
    EXPECT_EQ(paths ? paths->root.string() : paths.error().Text(), c.want);
  }
  ScopedEnv a("ORVANE_HOME", env);
  EXPECT_EQ(Resolve(home)->root, home);  // an explicit home wins over everything
}

TEST(Resolve, FolderThatCannotBeCreated) {
  TempDir tmp;
  // A plain file stands where a parent folder is needed. mkdir reports that it exists, stat shows
  // it is no folder, and the message names this file while the outer prefix names the folder asked
  // for.
  ASSERT_TRUE(WriteFileAtomic(tmp.Path() / "file", "x"));
  fs::path home = tmp.Path() / "file" / "home";
  auto paths = Resolve(home.string());
  ASSERT_FALSE(paths);
  EXPECT_EQ(paths.error().Text(), fmt::format("create {}: mkdir {}: not a directory", home.string(),
                                              (tmp.Path() / "file").string()));
}

TEST(Handshake, WriteReadRemove) {
  TempDir tmp;
  auto paths = Resolve(tmp.Path().string()).value();
  std::string token(64, 'a');
  ASSERT_TRUE(paths.WriteHandshake(4242, 51234, token, "0.1.0", 1700000000));

  // Compares the exact bytes: key order, two-space indent and no newline at the end.
  EXPECT_EQ(ReadFile(paths.handshake).value(),
            "{\n  \"pid\": 4242,\n  \"port\": 51234,\n  \"token\": \"" + token +
                "\",\n  \"version\": \"0.1.0\",\n  \"started_at\": 1700000000\n}");
  EXPECT_EQ(ModeOf(paths.handshake), 0600u);
  Handshake want{4242, 51234, token, "0.1.0", 1700000000};
  EXPECT_EQ(paths.ReadHandshake().value(), want);
  EXPECT_EQ(want.ToJSON(false), "{\"pid\":4242,\"port\":51234,\"token\":\"" + token +
                                    "\",\"version\":\"0.1.0\",\"started_at\":1700000000}");

  paths.RemoveHandshake();
  EXPECT_FALSE(fs::exists(paths.handshake));
  paths.RemoveHandshake();  // nothing there: still quiet
  // A missing file is an error, not an empty handshake.
  EXPECT_FALSE(paths.ReadHandshake());
}

// Absent and unknown keys are accepted, wrong types are not. 99999999999 is a valid JSON integer
// but exceeds a 32-bit int, so it gets the range message instead of the type message.
TEST(Handshake, ReadTakesWhatIsThere) {
  TempDir tmp;
  auto paths = Resolve(tmp.Path().string()).value();
  struct Case {
    std::string file;
    std::string wantError;  // empty: decodes
  } cases[] = {
      {R"({"port": 0})", ""},
      {R"({"port": 7, "extra": [1]})", ""},
      {R"({"port": "7"})", "\"port\" is not an integer"},
      {R"({"pid": 99999999999})", "\"pid\" is out of range"},
      {R"({"token": 5})", "\"token\" is not a string"},
      {R"([1, 2])", "not a JSON object"},
      {R"({"port": )", "invalid JSON"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(WriteFileAtomic(paths.handshake, c.file));
    auto h = paths.ReadHandshake();
    if (c.wantError.empty()) {
      EXPECT_TRUE(h) << c.file;
    } else {
      ASSERT_FALSE(h) << c.file;
      EXPECT_EQ(h.error().Text(), "decode " + paths.handshake.string() + ": " + c.wantError);
    }
  }
}

}  // namespace
}  // namespace orvane::appdir
