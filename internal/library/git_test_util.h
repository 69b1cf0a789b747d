// Real git repositories for the sync tests: a bare remote on local disk and clones of it, with
// the user's own git configuration kept out of the way.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/process.h"
#include "config/config.h"
#include "gitx/builtin.h"
#include "library/library.h"
#include "library/test_util.h"
#include "logx/log.h"
#include "testkit/log_capture.h"

namespace orvane::library {

// Keeps global and system git settings (and any credential helper) out of the tests.
inline void IsolateGit() {
  ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
}

// Runs git in dir and returns its trimmed output; a failure fails the test.
inline std::string Git(const std::filesystem::path& dir, std::vector<std::string> args,
                       bool mustSucceed = true) {
  IsolateGit();
  std::vector<std::string> argv = {"git", "-C", dir.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto res = RunProcess(Context(), {.argv = argv});
  if (!res) {
    ADD_FAILURE() << "git: " << res.error().Text();
    return "";
  }
  if (mustSucceed && !res->Success()) ADD_FAILURE() << "git " << args.front() << ": " << res->err;
  std::string out = res->out;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

inline void InitRepo(const std::filesystem::path& dir) {
  Git(dir.parent_path(), {"init", "-q", "-b", "main", dir.string()});
  Git(dir, {"config", "user.name", "Tester"});
  Git(dir, {"config", "user.email", "tester@example.com"});
}

inline void CommitAll(const std::filesystem::path& dir, const std::string& message) {
  Git(dir, {"add", "-A"});
  Git(dir, {"commit", "-q", "-m", message});
}

inline void ExpectFsckClean(const std::filesystem::path& dir) {
  IsolateGit();
  auto res = RunProcess(Context(), {.argv = {"git", "-C", dir.string(), "fsck", "--strict"}});
  ASSERT_TRUE(res.has_value());
  EXPECT_TRUE(res->Success()) << res->out << res->err;
}

// A bare remote with one commit on "main" (an empty catalogue) and a way to make clones. The
// remote and a clone of it are made once per test program (a dozen git runs) and copied for
// each test; a copied clone is told its own remote and user.
class Remote {
 public:
  explicit Remote(const std::filesystem::path& base) : base_(base), bare_(base / "remote.git") {
    std::filesystem::copy(Made().bare, bare_, std::filesystem::copy_options::recursive);
  }
  const std::filesystem::path& Bare() const { return bare_; }

  std::filesystem::path Clone(const std::string& name) const {
    auto dir = base_ / name;
    std::filesystem::copy(Made().clone, dir, std::filesystem::copy_options::recursive);
    std::string config = ReadText(dir / ".git/config");
    const std::string from = "\turl = " + Made().bare.string() + "\n";
    size_t at = config.find(from);
    EXPECT_NE(at, std::string::npos) << config;
    if (at != std::string::npos) config.replace(at, from.size(), "\turl = " + bare_.string() + "\n");
    config += "[user]\n\tname = Tester " + name + "\n\temail = " + name + "@example.com\n";
    WriteText(dir / ".git/config", config);
    return dir;
  }

 private:
  struct Original {
    TempDir dir;
    std::filesystem::path bare = dir.Path() / "remote.git", clone = dir.Path() / "clone";
    Original() {
      Git(dir.Path(), {"init", "-q", "--bare", "-b", "main", bare.string()});
      auto seed = dir.Path() / "seed";
      InitRepo(seed);
      WriteCatalogue(seed, {});
      WriteText(seed / "notes.txt", "first\nsecond\nthird\n");
      CommitAll(seed, "init");
      Git(seed, {"remote", "add", "origin", bare.string()});
      Git(seed, {"push", "-q", "-u", "origin", "main"});
      Git(dir.Path(), {"clone", "-q", bare.string(), clone.string()});
    }
  };
  static const Original& Made() {
    static const Original kMade;
    return kMade;
  }

  std::filesystem::path base_;
  std::filesystem::path bare_;
};

// The two git engines the library runs on; sync and write tests run on both.
enum class Engine { Program, InProcess };

inline std::string EngineName(const ::testing::TestParamInfo<Engine>& info) {
  return info.param == Engine::Program ? "GitProgram" : "InProcess";
}

inline std::string EngineKind(Engine e) { return e == Engine::Program ? "git" : "builtin"; }

// Makes opts build the given engine. The in-process engine takes its remote from the sync
// settings rather than the repository's configuration: url is asked on every use.
inline void UseEngine(Options& opts, Engine e, std::function<std::string()> url = {}) {
  if (e == Engine::Program) return;
  opts.newBackend = [](const std::filesystem::path& root, gitx::SettingsFunc settings) {
    return gitx::NewBuiltin(root.string(), std::move(settings));
  };
  if (url) {
    opts.sync = [url = std::move(url)] {
      config::SyncConfig s;
      s.url = url();
      return s;
    };
  }
}

// Collects every log record, for tests that check what was said.
using CaptureLog = testkit::LogCapture;

}  // namespace orvane::library
