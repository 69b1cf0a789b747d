// Library sync with a remote served over git's smart HTTP protocol: git http-backend behind a
// small CGI bridge on 127.0.0.1, optionally asking for a Basic login.
#include <gtest/gtest.h>

#include <condition_variable>

#include <nlohmann/json.hpp>

#include "gitx/backend.h"
#include "httpx/server.h"
#include "library/git_test_util.h"
#include "library/library.h"

namespace orvane::library {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string Base64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    uint32_t n = static_cast<uint8_t>(in[i]) << 16;
    if (i + 1 < in.size()) n |= static_cast<uint8_t>(in[i + 1]) << 8;
    if (i + 2 < in.size()) n |= static_cast<uint8_t>(in[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < in.size() ? kAlphabet[n & 63] : '=';
  }
  return out;
}

// Runs git http-backend for each request, as a web server's CGI support would.
class GitHTTPBridge {
 public:
  GitHTTPBridge(fs::path projectRoot, std::string user, std::string password)
      : root_(std::move(projectRoot)), user_(std::move(user)), login_("Basic " + Base64(user_ + ":" + password)) {
    auto server = httpx::Server::Listen("127.0.0.1", 0, [this](httpx::ResponseWriter& w, const httpx::Request& r) {
      Serve(w, r);
    });
    EXPECT_TRUE(server.has_value());
    server_ = std::move(*server);
  }
  std::string URL(std::string_view userinfo) const {
    return fmt::format("http://{}127.0.0.1:{}/remote.git", userinfo, server_->Port());
  }

 private:
  void Serve(httpx::ResponseWriter& w, const httpx::Request& r) {
    if (r.headers.Get("Authorization") != login_) {
      w.Header().Set("WWW-Authenticate", "Basic realm=\"library\"");
      w.WriteHeader(401);
      return;
    }
    auto q = r.target.find('?');
    ProcessSpec spec{.argv = {"git", "http-backend"},
                     .env = {"GIT_PROJECT_ROOT=" + root_.string(), "GIT_HTTP_EXPORT_ALL=1",
                             "GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=/dev/null",
                             "REQUEST_METHOD=" + r.method, "PATH_INFO=" + r.path,
                             "QUERY_STRING=" + (q == std::string::npos ? "" : r.target.substr(q + 1)),
                             "CONTENT_TYPE=" + std::string(r.headers.Get("Content-Type")),
                             "CONTENT_LENGTH=" + std::to_string(r.body.size()), "REMOTE_USER=" + user_,
                             "REMOTE_ADDR=127.0.0.1"},
                     .input = r.body};
    if (auto enc = r.headers.Get("Content-Encoding"); !enc.empty()) {
      spec.env.push_back("HTTP_CONTENT_ENCODING=" + std::string(enc));
    }
    auto res = RunProcess(r.context, spec);
    if (!res || !res->Success()) {
      w.WriteHeader(500);
      return;
    }
    // CGI output: header lines, an empty line, the body.
    std::string_view out = res->out;
    auto end = out.find("\r\n\r\n");
    size_t skip = 4;
    if (end == std::string_view::npos) end = out.find("\n\n"), skip = 2;
    int status = 200;
    std::string_view head = out.substr(0, end);
    while (!head.empty()) {
      auto nl = head.find('\n');
      std::string_view line = head.substr(0, nl);
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (auto colon = line.find(": "); colon != std::string_view::npos) {
        if (line.substr(0, colon) == "Status") {
          status = std::atoi(std::string(line.substr(colon + 2, 3)).c_str());
        } else {
          w.Header().Set(line.substr(0, colon), line.substr(colon + 2));
        }
      }
      head = nl == std::string_view::npos ? std::string_view() : head.substr(nl + 1);
    }
    w.WriteHeader(status);
    if (end != std::string_view::npos) (void)w.Write(out.substr(end + skip));
  }

  fs::path root_;
  std::string user_;
  std::string login_;
  std::unique_ptr<httpx::Server> server_;
};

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
    return cv_.wait_for(lock, 60s, [&] { return std::find(states_.begin(), states_.end(), state) != states_.end(); });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> states_;
};

class SyncOverHTTP : public ::testing::Test {
 protected:
  void SetUp() override {
    IsolateGit();
    remote_ = std::make_unique<Remote>(tmp_.path());
    mine_ = remote_->Clone("mine");
    theirs_ = remote_->Clone("theirs");
    bridge_ = std::make_unique<GitHTTPBridge>(tmp_.path(), "alice", "pa55word");
  }
  std::shared_ptr<Library> OpenMine(const std::string& userinfo) {
    Git(mine_, {"remote", "set-url", "origin", bridge_->URL(userinfo)});
    auto lib = Open(mine_, {.Log = logx::Log(log_),
                            .OnEvent = [this](std::string_view n, const nlohmann::json& d) { push_.Add(n, d); },
                            .Timings = {.PushRetry1 = 10ms, .PushRetry2 = 10ms}});
    EXPECT_TRUE(lib.has_value());
    return *lib;
  }
  std::string WriteAndCommit(Library& lib, const std::string& name) {
    WriteText(mine_ / "articles/tech" / name / "article.md", name + "\n");
    auto id = lib.gitCommit(ctx_, {"articles/tech/" + name}, "feat: 收藏 " + name);
    EXPECT_TRUE(id.has_value());
    return id.value_or("");
  }

  TempDir tmp_;
  std::unique_ptr<Remote> remote_;
  fs::path mine_, theirs_;
  std::unique_ptr<GitHTTPBridge> bridge_;
  std::shared_ptr<CaptureLog> log_ = std::make_shared<CaptureLog>();
  PushStates push_;
  Context ctx_;
};

TEST_F(SyncOverHTTP, PushesInTheBackgroundAndPullsOnSync) {
  auto lib = OpenMine("alice:pa55word@");
  lib->wakePush(WriteAndCommit(*lib, "one"));
  ASSERT_TRUE(push_.Wait("ok"));
  EXPECT_EQ(Git(remote_->Bare(), {"rev-parse", "main"}), Git(mine_, {"rev-parse", "HEAD"}));

  WriteText(theirs_ / "notes.txt", "changed elsewhere\n");
  CommitAll(theirs_, "theirs");
  Git(theirs_, {"pull", "-q", "--no-rebase", "origin", "main"});
  Git(theirs_, {"push", "-q", "origin", "main"});
  auto run = lib->GitSync(ctx_);
  const auto& res = run.ValueOrPartial();
  ASSERT_TRUE(run.has_value()) << run.error().Text();
  EXPECT_TRUE(res.Pulled);
  EXPECT_EQ(ReadText(mine_ / "notes.txt"), "changed elsewhere\n");
  ExpectFsckClean(mine_);
}

// A refused login is an authentication failure, never retried by the timer, and the password in
// the remote address shows up nowhere.
TEST_F(SyncOverHTTP, RefusedLoginsAreAuthenticationFailures) {
  for (std::string userinfo : {"alice:wrong-pw@", ""}) {
    SCOPED_TRACE(userinfo);
    auto lib = OpenMine(userinfo);
    auto run = lib->GitSync(ctx_);
    ASSERT_FALSE(run.has_value());
    EXPECT_TRUE(run.error().Is(gitx::ErrAuth)) << run.error().Text();
    EXPECT_EQ(lib->syncState().State, SyncStatus::AuthFailed);
    lib->Close();
  }
  auto lib = OpenMine("alice:wrong-pw@");
  int before = log_->Count("background push failed");
  lib->wakePush(WriteAndCommit(*lib, "two"));
  ASSERT_TRUE(push_.Wait("failed"));
  EXPECT_EQ(log_->Count("background push failed"), before + 1);
  EXPECT_TRUE(lib->pushState().Err.starts_with(gitx::ErrAuth.Text()));
  EXPECT_EQ(log_->All().find("wrong-pw"), std::string::npos) << log_->All();
  EXPECT_EQ(lib->GitStatus(ctx_).RemoteURL.find("wrong-pw"), std::string::npos);
}

}  // namespace
}  // namespace orvane::library
