// Library sync with a remote served over git's smart HTTP protocol: git http-backend behind a
// small CGI bridge asking for a Basic login. The git program reaches it on 127.0.0.1; the
// in-process engine goes through the outbound guard, which refuses loopback, so its runs serve
// the remote from a test host in a network namespace of their own.
#include <gtest/gtest.h>

#include <condition_variable>
#include <nlohmann/json.hpp>

#include "gitx/backend.h"
#include "library/git_test_util.h"
#include "library/library.h"
#include "library/test_access.h"
#include "testkit/git_http.h"
#include "testkit/testkit.h"

namespace orvane::library {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class PushStates {
 public:
  void Add(std::string_view name, const nlohmann::json& data) {
    if (name != "git.push") return;
    std::lock_guard lock(mu_);
    states_.push_back(data.value("state", ""));
    cv_.notify_all();
  }
  bool Wait(const std::string& state) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, testkit::kPatience,
                        [&] { return std::find(states_.begin(), states_.end(), state) != states_.end(); });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> states_;
};

class SyncOverHTTP : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    IsolateGit();
    remote_ = std::make_unique<Remote>(tmp_.Path());
    mine_ = remote_->Clone("mine");
    theirs_ = remote_->Clone("theirs");
  }
  // Runs the body with the remote served where the engine under test may reach it.
  void Serve(const std::function<void()>& body) {
    if (GetParam() == Engine::Program) {
      bridge_ = std::make_unique<testkit::GitHTTPServer>(tmp_.Path(), "alice", "pa55word");
      body();
      return;
    }
    bool ran = testkit::InOwnNetwork({"198.51.100.10"}, [&] {
      bridge_ = std::make_unique<testkit::GitHTTPServer>(tmp_.Path(), "alice", "pa55word", "198.51.100.10");
      body();
      bridge_.reset();
    });
    if (!ran) GTEST_SKIP() << "no rights to make a network namespace";
  }
  std::shared_ptr<Library> OpenMine(const std::string& userinfo) {
    std::string url = bridge_->URL(userinfo);
    Git(mine_, {"remote", "set-url", "origin", url});
    // The in-process engine takes the login from the sync settings, as the core hands it over.
    std::string user, token;
    if (auto colon = userinfo.find(':'); colon != std::string::npos) {
      user = userinfo.substr(0, colon);
      token = userinfo.substr(colon + 1, userinfo.size() - colon - 2);
    }
    Options opts{.log = logx::Log(log_),
                 .onEvent = [this](std::string_view n, const nlohmann::json& d) { push_.Add(n, d); },
                 .timings = {.pushRetry1 = 10ms, .pushRetry2 = 10ms}};
    UseEngine(opts, GetParam());
    if (GetParam() == Engine::InProcess) {
      opts.sync = [url = bridge_->URL(""), user] { return config::SyncConfig{.url = url, .username = user}; };
      opts.secrets = [token]() -> Result<config::SyncSecretValues> {
        config::SyncSecretValues v;
        v.token = token;
        return v;
      };
    }
    auto lib = Open(mine_, std::move(opts));
    EXPECT_TRUE(lib.has_value());
    return *lib;
  }
  std::string WriteAndCommit(Library& lib, const std::string& name) {
    WriteText(mine_ / "articles/tech" / name / "article.md", name + "\n");
    auto id = lib.GitCommit(ctx_, {"articles/tech/" + name}, "feat: 收藏 " + name);
    EXPECT_TRUE(id.has_value());
    return id.value_or("");
  }

  TempDir tmp_;
  std::unique_ptr<Remote> remote_;
  fs::path mine_, theirs_;
  std::unique_ptr<testkit::GitHTTPServer> bridge_;
  std::shared_ptr<CaptureLog> log_ = std::make_shared<CaptureLog>();
  PushStates push_;
  Context ctx_;

  void PushAndPull();
  void RefusedLogins();
};

TEST_P(SyncOverHTTP, PushesInTheBackgroundAndPullsOnSync) {
  Serve([&] { PushAndPull(); });
}

void SyncOverHTTP::PushAndPull() {
  // git's trace lists every process it starts with its arguments (its transport helper gets
  // the remote's address on the command line): the password must be in none of them.
  fs::path trace = tmp_.Path() / "trace.txt";
  bool program = GetParam() == Engine::Program;
  struct Untrace {
    ~Untrace() { ::unsetenv("GIT_TRACE"); }
  } untrace;
  // Set while nothing else runs: the server's threads read the environment when they start git.
  if (program) ::setenv("GIT_TRACE", trace.c_str(), 1);
  auto lib = OpenMine("alice:pa55word@");
  if (program) fs::resize_file(trace, 0);  // the test's own "remote set-url" is not the library's
  LibraryTestAccess::WakePush(*lib, WriteAndCommit(*lib, "one"));
  ASSERT_TRUE(push_.Wait("ok"));
  EXPECT_EQ(Git(remote_->Bare(), {"rev-parse", "main"}), Git(mine_, {"rev-parse", "HEAD"}));

  WriteText(theirs_ / "notes.txt", "changed elsewhere\n");
  CommitAll(theirs_, "theirs");
  Git(theirs_, {"pull", "-q", "--no-rebase", "origin", "main"});
  Git(theirs_, {"push", "-q", "origin", "main"});
  auto run = lib->GitSync(ctx_);
  const auto& res = run.ValueOrPartial();
  ASSERT_TRUE(run.has_value()) << run.error().Text();
  EXPECT_TRUE(res.pulled);
  EXPECT_EQ(ReadText(mine_ / "notes.txt"), "changed elsewhere\n");
  ExpectFsckClean(mine_);
  if (program) {
    std::string traced = ReadText(trace);
    EXPECT_NE(traced.find("remote-http"), std::string::npos) << traced;
    EXPECT_EQ(traced.find("pa55word"), std::string::npos) << traced;
  }
  EXPECT_EQ(log_->Text().find("pa55word"), std::string::npos);
}

// A refused login is an authentication failure, never retried by the timer, and the password in
// the remote address shows up nowhere.
TEST_P(SyncOverHTTP, RefusedLoginsAreAuthenticationFailures) {
  Serve([&] { RefusedLogins(); });
}

void SyncOverHTTP::RefusedLogins() {
  for (std::string userinfo : {"alice:wrong-pw@", ""}) {
    SCOPED_TRACE(userinfo);
    auto lib = OpenMine(userinfo);
    auto run = lib->GitSync(ctx_);
    ASSERT_FALSE(run.has_value());
    EXPECT_TRUE(run.error().Is(gitx::ErrAuth)) << run.error().Text();
    EXPECT_EQ(lib->SyncState().state, SyncStatus::AuthFailed);
    lib->Close();
  }
  auto lib = OpenMine("alice:wrong-pw@");
  int before = log_->Count("background push failed");
  LibraryTestAccess::WakePush(*lib, WriteAndCommit(*lib, "two"));
  ASSERT_TRUE(push_.Wait("failed"));
  EXPECT_EQ(log_->Count("background push failed"), before + 1);
  EXPECT_TRUE(LibraryTestAccess::Impl(*lib).PushState().err.starts_with(gitx::ErrAuth.Text()));
  EXPECT_EQ(log_->Text().find("wrong-pw"), std::string::npos) << log_->Text();
  EXPECT_EQ(lib->GitStatus(ctx_).remoteURL.find("wrong-pw"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Engines, SyncOverHTTP, ::testing::Values(Engine::Program, Engine::InProcess),
                         EngineName);

}  // namespace
}  // namespace orvane::library
