#include "gitx/exec.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>

#include "base/file.h"
#include "base/process.h"
#include "base/scope_exit.h"
#include "osutil/osutil.h"
#include "textutil/ascii.h"
#include "textutil/text.h"

extern char** environ;

namespace orvane::gitx {
namespace {

using textutil::PercentDecode;
using textutil::TrimAscii;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kLockBusy = ".lock': File exists";
// Another git process in the same repository moved a reference between our read and our write
// (a fetch of the push worker beside the pull before a write, say). Unlike a remote's refusal
// ("[remote rejected] ... (failed to update ref)"), which is the remote's answer to a push, it
// passes as soon as the other process is done.
constexpr std::string_view kRefRaces[] = {"cannot lock ref", "but expected", "failed to update ref"};
constexpr std::string_view kRemoteRejected = "[remote rejected]";
// Files from this size on are stored by the object writer. Smaller files cost git little; below
// this the pieces would not pay for their keeping.
constexpr uintmax_t kLargeFile = 1 << 20;
// Leftovers of merges cut short; only these are ever removed from the temporary folder.
constexpr std::string_view kIndexPattern = "orvane-index-";
constexpr std::array kLockDelays = {100ms, 200ms, 400ms, 800ms, 1600ms, 2000ms};
constexpr auto kSlow = 3s;
// How long a git command that is stopped (cancelled, timed out, or the engine closing) has to
// remove its lock files before it is killed: left behind, index.lock stops every later write,
// and objects/maintenance.lock makes every later maintenance, the user's own git's too, skip
// without a word, so loose objects are never packed again.
constexpr auto kStopGrace = 5s;
constexpr size_t kRestoreBatch = 100;

const std::set<std::string, std::less<>> kProbes = {
    "rev-parse", "rev-list",  "cat-file", "show",         "symbolic-ref", "config",   "merge-base", "status",
    "diff",      "diff-tree", "log",      "for-each-ref", "show-ref",     "ls-files", "ls-tree",    "remote"};

std::chrono::seconds LimitOf(std::string_view cmd) {
  static const std::set<std::string_view> kNetwork = {"pull", "push", "clone", "fetch", "ls-remote"};
  return kNetwork.contains(cmd) ? 150s : 60s;
}

// Durations as "2m30s" / "1m0s".
std::string FormatLimit(std::chrono::seconds s) {
  auto m = s.count() / 60;
  auto rest = s.count() % 60;
  return m > 0 ? fmt::format("{}m{}s", m, rest) : fmt::format("{}s", rest);
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == sep) {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

bool Contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

// Worth another attempt after a short wait: a busy lock file or a reference moved under us.
bool Transient(std::string_view text) {
  if (Contains(text, kLockBusy)) return true;
  if (Contains(text, kRemoteRejected)) return false;
  return std::any_of(std::begin(kRefRaces), std::end(kRefRaces),
                     [&](std::string_view p) { return Contains(text, p); });
}

// For an http(s) remote address that carries a password: the environment that makes git use the
// address without the login and take the login from a credential helper that reads it from the
// environment. So the secret reaches no process's arguments (git hands the address to its
// transport helper on the command line) and no message that quotes the address. Entries are
// added after any the core's own environment already sets.
std::vector<std::string> LoginEnv(const std::string& url) {
  auto scheme = url.find("://");
  if (scheme == std::string::npos) return {};
  std::string proto = textutil::AsciiLower(std::string_view(url).substr(0, scheme));
  if (proto != "http" && proto != "https") return {};
  size_t hostStart = scheme + 3;
  size_t authorityEnd = url.find_first_of("/?#", hostStart);
  std::string authority =
      url.substr(hostStart, authorityEnd == std::string::npos ? std::string::npos : authorityEnd - hostStart);
  auto at = authority.rfind('@');
  if (at == std::string::npos) return {};
  std::string userinfo = authority.substr(0, at);
  auto colon = userinfo.find(':');
  if (colon == std::string::npos) return {};  // a bare user name is no secret
  std::string bare = url.substr(0, hostStart) + url.substr(hostStart + at + 1);
  int n = 0;
  if (const char* count = std::getenv("GIT_CONFIG_COUNT")) {
    std::string_view c(count);
    if (std::from_chars(c.data(), c.data() + c.size(), n).ec != std::errc() || n < 0) n = 0;
  }
  std::vector<std::string> env;
  auto add = [&](const std::string& key, const std::string& value) {
    env.push_back(fmt::format("GIT_CONFIG_KEY_{}={}", n, key));
    env.push_back(fmt::format("GIT_CONFIG_VALUE_{}={}", n, value));
    ++n;
  };
  add("url." + bare + ".insteadOf", url);
  add("credential.helper", "");  // no other helper is asked, nor told to store this login
  add("credential.helper",
      "!f() { test \"$1\" = get || exit 0; printf 'username=%s\\npassword=%s\\n' \"$ORVANE_GIT_USERNAME\" "
      "\"$ORVANE_GIT_PASSWORD\"; }; f");
  env.push_back(fmt::format("GIT_CONFIG_COUNT={}", n));
  env.push_back("ORVANE_GIT_USERNAME=" + PercentDecode(userinfo.substr(0, colon)));
  env.push_back("ORVANE_GIT_PASSWORD=" + PercentDecode(userinfo.substr(colon + 1)));
  return env;
}

// git keeps a lock file open while it holds it, and writes it just before it lets go. One that no
// process has open and that has not changed for this long is what a killed git left behind.
constexpr auto kStaleLockAge = 2s;

// Removes the lock file a "File exists" failure names when it is stale (see above); true when
// it did. Only lock files inside the repository's .git folder are ever touched.
bool RemoveStaleLock(std::string_view root, std::string_view text, const logx::Log& log) {
  namespace fs = std::filesystem;
  size_t end = text.find(kLockBusy);
  if (end == std::string_view::npos) return false;
  end += 5;  // ".lock"; the closing quote follows
  size_t start = text.rfind('\'', end - 1);
  if (start == std::string_view::npos) return false;
  fs::path lock(text.substr(start + 1, end - start - 1));
  if (lock.is_relative()) lock = fs::path(root) / lock;
  lock = lock.lexically_normal();
  fs::path gitDir = (fs::path(root) / ".git").lexically_normal();
  auto [stop, rest] = std::mismatch(gitDir.begin(), gitDir.end(), lock.begin(), lock.end());
  if (stop != gitDir.end() || rest == lock.end() || lock.extension() != ".lock") return false;
  std::error_code ec;
  auto age = fs::file_time_type::clock::now() - fs::last_write_time(lock, ec);
  if (ec || age < kStaleLockAge) return false;
  if (osutil::FileHeldOpen(lock).value_or(true)) return false;
  if (!fs::remove(lock, ec) || ec) return false;
  log.Warn("git stale lock removed", {{"engine", "git"}, {"path", lock.string()}});
  return true;
}

bool ZeroID(std::string_view id) {
  return std::all_of(id.begin(), id.end(), [](char c) { return c == '0'; });
}

std::vector<std::string> WithPaths(std::vector<std::string> args, const std::vector<std::string>& paths) {
  args.insert(args.end(), paths.begin(), paths.end());
  return args;
}

}  // namespace

Exec::Exec(std::string root, SettingsFunc settings, logx::Log log)
    : root_(std::move(root)), settings_(std::move(settings)), log_(std::move(log)) {
  if (!settings_) settings_ = [] { return Settings{}; };
  // Merges cut short (a killed core) leave their private index behind; none is in use yet.
  if (std::string dir = TempDir(Context()); !dir.empty()) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
      if (entry.path().filename().string().starts_with(kIndexPattern))
        std::filesystem::remove(entry.path(), ec);
    }
  }
}

std::string Exec::TempDir(const Context& ctx) {
  MutexLock lock(tmpMu_);
  if (tmpDir_.empty()) {
    auto gitDir = Git(ctx, {"rev-parse", "--absolute-git-dir"});
    if (!gitDir || gitDir->empty()) return "";
    std::string dir = *gitDir + "/orvane-tmp";
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return "";
    tmpDir_ = dir;
  }
  return tmpDir_;
}

std::unique_ptr<Backend> NewExec(std::string root, SettingsFunc settings, logx::Log log) {
  return std::make_unique<Exec>(std::move(root), std::move(settings), std::move(log));
}

Settings Exec::CurrentSettings() const {
  Settings s = settings_();
  if (s.remote.empty() || s.remote.front() == '-') s.remote = "origin";
  return s;
}

std::vector<std::string> Exec::Environment(const Settings& s, const std::vector<std::string>& extra) const {
  std::vector<std::string> entries;
  for (char** e = environ; e && *e; ++e) entries.emplace_back(*e);
  bool hasSSH = std::getenv("GIT_SSH_COMMAND") != nullptr;
  // Nothing may ever wait for a person: no terminal prompt, no askpass helper, and every path
  // given on a command line means exactly itself, never a pattern.
  entries.insert(entries.end(), {"GIT_TERMINAL_PROMPT=0", "GIT_ASKPASS=false", "SSH_ASKPASS=false",
                                 "SSH_ASKPASS_REQUIRE=never", "LC_ALL=C", "GIT_LITERAL_PATHSPECS=1"});
  if (!hasSSH) entries.emplace_back("GIT_SSH_COMMAND=ssh -o BatchMode=yes -o ConnectTimeout=15");
  if (!s.proxy.empty()) {
    for (const char* name :
         {"HTTPS_PROXY", "HTTP_PROXY", "ALL_PROXY", "https_proxy", "http_proxy", "all_proxy"}) {
      entries.push_back(fmt::format("{}={}", name, s.proxy));
    }
  }
  entries.insert(entries.end(), extra.begin(), extra.end());
  // A later entry for the same variable wins.
  std::map<std::string, size_t> last;
  for (size_t i = 0; i < entries.size(); ++i) last[entries[i].substr(0, entries[i].find('='))] = i;
  std::vector<std::string> out;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (last[entries[i].substr(0, entries[i].find('='))] == i) out.push_back(std::move(entries[i]));
  }
  return out;
}

void Exec::LogRun(const std::string& cmd, std::chrono::milliseconds took, const std::string& err,
                  bool timedOut) const {
  std::vector<logx::Attr> attrs = {{"engine", "git"}, {"cmd", cmd}, {"ms", took.count()}};
  if (!err.empty()) attrs.emplace_back("err", MaskCredentials(err));
  if (timedOut) {
    log_.Write(logx::Level::Error, "git command timed out", std::move(attrs));
  } else if (!err.empty()) {
    bool probe = kProbes.contains(cmd);
    log_.Write(probe ? logx::Level::Debug : logx::Level::Warn,
               probe ? "git probe failed" : "git command failed", std::move(attrs));
  } else if (took > kSlow) {
    log_.Write(logx::Level::Info, "git command slow", std::move(attrs));
  } else {
    log_.Write(logx::Level::Debug, "git command", std::move(attrs));
  }
}

Result<std::string> Exec::RunOnce(const Context& ctx, const std::vector<std::string>& args,
                                  const std::vector<std::string>& extraEnv, const std::string* input) {
  const std::string& cmd = args.front();
  auto limit = LimitOf(cmd);
  Context child = ctx.WithTimeout(limit);
  std::vector<std::string> extra = extraEnv;
  if (IsNonInteractive(ctx)) extra.emplace_back("GCM_INTERACTIVE=never");

  ProcessSpec spec;
  spec.argv = {"git", "-C", root_};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.env = Environment(CurrentSettings(), extra);
  spec.inheritEnv = false;
  if (input) spec.input = *input;
  spec.drainTimeout = 5s;
  spec.stopGrace = kStopGrace;

  auto start = Clock::now();
  auto result = RunProcess(child, spec);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);

  std::string message;
  bool timedOut = false;
  std::string out;
  if (result && result->Success()) {
    LogRun(cmd, took, "", false);
    return std::move(result->out);
  }
  bool callerLimit = false;
  bool cancelled = false;
  if (ctx.Cancelled()) {
    // The caller gave up: the error says so in its kind, so callers can tell it from git's own.
    cancelled = true;
    message = "context canceled";
  } else if (child.Expired() && !ctx.Expired()) {
    timedOut = true;
    message = "超时（" + FormatLimit(limit) + "）";
  } else if (ctx.Expired()) {
    // The caller's own time limit ended inside the command: as much a time-out as ours.
    timedOut = callerLimit = true;
    message = result && !TrimAscii(result->err).empty() ? TrimAscii(result->err) : "超时";
  } else if (result && !TrimAscii(result->err).empty()) {
    message = TrimAscii(result->err);
  } else if (result) {
    message = result->Describe();
  } else {
    message = result.error().Text();
  }
  if (result) out = std::move(result->out);
  if (!Transient(message)) LogRun(cmd, took, message, timedOut);
  if (cancelled) return Fail(Error(ErrCanceled, fmt::format("git {}: {}", cmd, message)));
  if (callerLimit)
    return Fail(Error(ErrDeadlineExceeded, fmt::format("git {}: {}", cmd, MaskCredentials(message))));
  return Fail("git {}: {}", cmd, MaskCredentials(message));
}

Result<std::string> Exec::Run(const Context& ctx, const std::vector<std::string>& args,
                              const std::vector<std::string>& extraEnv, const std::string* input) {
  auto first = Clock::now();
  int retries = 0;
  bool staleRemoved = false;
  for (;;) {
    auto res = RunOnce(ctx, args, extraEnv, input);
    auto since = [&] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - first).count();
    };
    if (res) {
      if (retries > 0) {
        log_.Info("git waited for the repository lock",
                  {{"engine", "git"}, {"cmd", args.front()}, {"retries", retries}, {"ms", since()}});
      }
      return res;
    }
    if (!Transient(res.error().Text()) || ctx.Done()) return res;
    if (!staleRemoved && RemoveStaleLock(root_, res.error().Text(), log_)) {
      staleRemoved = true;
      continue;
    }
    if (retries == static_cast<int>(kLockDelays.size())) {
      log_.Warn("git repository lock stayed busy, giving up",
                {{"engine", "git"}, {"cmd", args.front()}, {"retries", retries}, {"ms", since()}});
      return res;
    }
    if (!ctx.SleepFor(kLockDelays[retries])) return res;
    ++retries;
  }
}

Result<std::string> Exec::Git(const Context& ctx, const std::vector<std::string>& args) {
  auto out = TRY(Run(ctx, args));
  return std::string(TrimAscii(out));
}

bool Exec::IsRepo(const Context& ctx) {
  // Once git said so, the library stays a repository while the git folder it named has its HEAD:
  // a commit need not start git to ask again.
  {
    MutexLock lock(pathsMu_);
    if (isRepo_) {
      struct stat st {};
      if (::stat((std::filesystem::path(paths_.gitDir) / "HEAD").c_str(), &st) == 0) return true;
      isRepo_ = false;
    }
  }
  auto out = Git(ctx, {"rev-parse", "--is-inside-work-tree"});
  if (!out || *out != "true") return false;
  bool named = !Paths(ctx).gitDir.empty();
  MutexLock lock(pathsMu_);
  isRepo_ = named;
  return true;
}

Status Exec::Init(const Context& ctx) {
  if (IsRepo(ctx)) return Ok();
  TRY(Git(ctx, {"init"}));
  auto s = CurrentSettings();
  if (!s.branch.empty()) (void)Git(ctx, {"symbolic-ref", "HEAD", "refs/heads/" + s.branch});
  return Ok();
}

std::string Exec::Prefix(const Context& ctx) {
  MutexLock lock(prefixMu_);
  if (!prefix_) {
    // Only a repository's answer is kept: the folder may become one later.
    auto prefix = Git(ctx, {"rev-parse", "--show-prefix"});
    if (!prefix) return "";
    prefix_ = *prefix;
  }
  return *prefix_;
}

std::string Exec::Branch(const Context& ctx) {
  return Git(ctx, {"symbolic-ref", "--short", "-q", "HEAD"}).value_or("");
}

std::string Exec::Head(const Context& ctx) {
  return Git(ctx, {"rev-parse", "--verify", "-q", "HEAD"}).value_or("");
}

std::string Exec::Tracking(const Context& ctx) {
  if (auto up = Git(ctx, {"rev-parse", "--verify", "-q", "@{u}"}); up && !up->empty()) return *up;
  auto s = CurrentSettings();
  std::string branch = s.branch.empty() ? Branch(ctx) : s.branch;
  if (branch.empty()) return "";
  return Git(ctx, {"rev-parse", "--verify", "-q", "refs/remotes/" + s.remote + "/" + branch}).value_or("");
}

std::string Exec::RemoteURL(const Context& ctx) {
  // The address may carry a token; nothing we hand out shows it.
  return MaskCredentials(Git(ctx, {"remote", "get-url", CurrentSettings().remote}).value_or(""));
}

Result<AheadBehind> Exec::CountAheadBehind(const Context& ctx, const std::string& local,
                                           const std::string& upstream) {
  if (local.empty() || upstream.empty()) return AheadBehind{};
  auto out = TRY(Git(ctx, {"rev-list", "--left-right", "--count", upstream + "..." + local}));
  AheadBehind ab;
  std::vector<std::string_view> words;
  for (auto w : Split(out, '\t')) {
    for (auto x : Split(w, ' '))
      if (!x.empty()) words.push_back(x);
  }
  auto parse = [](std::string_view w, int& v) {
    auto [p, ec] = std::from_chars(w.data(), w.data() + w.size(), v);
    return ec == std::errc() && p == w.data() + w.size();
  };
  if (words.size() != 2 || !parse(words[0], ab.behind) || !parse(words[1], ab.ahead)) {
    return Fail("unexpected rev-list output {}", textutil::Quote(out));
  }
  return ab;
}

Result<std::string> Exec::MergeBase(const Context& ctx, const std::string& a, const std::string& b) {
  return Git(ctx, {"merge-base", a, b});
}

LastCommitInfo Exec::LastCommit(const Context& ctx) {
  auto out = Git(ctx, {"log", "-1", "--format=%h%x09%s"});
  if (!out) return {};
  auto tab = out->find('\t');
  if (tab == std::string::npos) return {};
  return {out->substr(0, tab), out->substr(tab + 1)};
}

Result<std::vector<Commit>> Exec::Log(const Context& ctx, int n) {
  if (Head(ctx).empty()) return std::vector<Commit>{};
  if (n <= 0) n = 30;
  auto out = TRY(Run(ctx, {"log", "-n", std::to_string(n), "--format=%H%x1f%an%x1f%at%x1f%P%x1f%B%x1e"}));
  std::vector<Commit> commits;
  for (auto piece : Split(out, '\x1e')) {
    while (!piece.empty() && piece.front() == '\n') piece.remove_prefix(1);
    std::vector<std::string_view> f;
    size_t start = 0;
    for (size_t i = 0; i < piece.size() && f.size() < 4; ++i) {
      if (piece[i] == '\x1f') {
        f.push_back(piece.substr(start, i - start));
        start = i + 1;
      }
    }
    if (f.size() < 4) continue;
    f.push_back(piece.substr(start));
    Commit c;
    c.hash = std::string(f[0]);
    c.author = std::string(f[1]);
    if (std::from_chars(f[2].data(), f[2].data() + f[2].size(), c.time).ec != std::errc()) c.time = 0;
    for (auto p : Split(f[3], ' '))
      if (!p.empty()) ++c.parents;
    std::string msg(TrimAscii(f[4]));
    auto nl = msg.find('\n');
    c.subject = TrimAscii(msg.substr(0, nl));
    if (nl != std::string::npos) c.body = TrimAscii(msg.substr(nl + 1));
    commits.push_back(std::move(c));
  }
  return commits;
}

std::vector<std::string> Exec::Dirty(const Context& ctx, const std::vector<std::string>& paths) {
  std::vector<std::string> args = {"status", "--porcelain", "-z", "--untracked-files=normal"};
  if (!paths.empty()) {
    args.emplace_back("--");
    args = WithPaths(std::move(args), paths);
  }
  auto out = Run(ctx, args);
  if (!out) return {};
  std::vector<std::string> entries;
  auto parts = Split(*out, '\0');
  for (size_t i = 0; i < parts.size(); ++i) {
    auto e = parts[i];
    if (e.size() < 4) continue;
    entries.emplace_back(e.substr(3));
    if (e[0] == 'R' || e[0] == 'C' || e[1] == 'R' || e[1] == 'C') ++i;  // the old path follows
  }
  return entries;
}

Status Exec::Restore(const Context& ctx, const std::vector<std::string>& paths) {
  for (size_t i = 0; i < paths.size(); i += kRestoreBatch) {
    std::vector<std::string> args = {"--literal-pathspecs", "checkout", "HEAD", "--"};
    auto end = std::min(paths.size(), i + kRestoreBatch);
    args.insert(args.end(), paths.begin() + static_cast<long>(i), paths.begin() + static_cast<long>(end));
    TRY(Run(ctx, args));
  }
  return Ok();
}

Result<int> Exec::Ensure(const Context&, const std::vector<std::string>&) { return 0; }

Result<std::vector<Change>> Exec::Changes(const Context& ctx, const std::string& from,
                                          const std::string& to) {
  auto out = TRY(Run(ctx, {"diff-tree", "-r", "-z", "--raw", "--no-renames", "--no-abbrev",
                           from.empty() ? std::string(kEmptyTree) : from, to}));
  std::vector<Change> changes;
  auto parts = Split(out, '\0');
  for (size_t i = 0; i < parts.size(); ++i) {
    auto header = parts[i];
    if (header.empty() || header.front() != ':') continue;
    std::vector<std::string_view> words;
    for (auto w : Split(header.substr(1), ' '))
      if (!w.empty()) words.push_back(w);
    if (words.size() < 5 || i + 1 >= parts.size()) continue;
    Change c;
    c.path = std::string(parts[++i]);
    if (!ZeroID(words[2])) c.oldHash = std::string(words[2]), c.oldMode = std::string(words[0]);
    if (!ZeroID(words[3])) c.newHash = std::string(words[3]), c.newMode = std::string(words[1]);
    c.status = words[4].front() == 'T' ? 'M' : words[4].front();
    if (c.status == 'A' || c.status == 'D' || c.status == 'M') changes.push_back(std::move(c));
  }
  return changes;
}

Result<std::optional<std::string>> Exec::ReadFile(const Context& ctx, const std::string& rev,
                                                  const std::string& path) {
  auto id = Git(ctx, {"rev-parse", "--verify", "-q", rev + ":" + path});
  if (!id || id->empty()) return std::optional<std::string>{};
  auto content = TRY(Run(ctx, {"cat-file", "blob", *id}));
  return std::optional<std::string>(std::move(content));
}

Exec::Identity Exec::GetIdentity(const Context& ctx, const Settings& s,
                                 const std::map<std::string, std::string>* config) {
  auto configured = [&](const std::string& key) {
    if (!config) return Git(ctx, {"config", key}).value_or("");
    auto it = config->find(key);
    return it == config->end() ? std::string() : std::string(TrimAscii(it->second));
  };
  Identity id{s.authorName, s.authorEmail};
  if (id.name.empty()) id.name = configured("user.name");
  if (id.name.empty()) id.name = kFallbackName;
  if (id.email.empty()) id.email = configured("user.email");
  if (id.email.empty()) id.email = kFallbackEmail;
  return id;
}

Exec::GitPaths Exec::Paths(const Context& ctx) {
  MutexLock lock(pathsMu_);
  if (paths_.gitDir.empty()) {
    if (auto out = Git(ctx, {"rev-parse", "--absolute-git-dir", "--git-path", "hooks", "--git-path",
                             "objects", "--git-path", "refs/heads"})) {
      auto lines = Split(*out, '\n');
      if (lines.size() == 4 && std::none_of(lines.begin(), lines.end(), [](auto l) { return l.empty(); })) {
        auto absolute = [&](std::string_view rel) {
          std::filesystem::path p(rel);
          if (p.is_relative()) p = std::filesystem::path(root_) / p;
          return p.lexically_normal().string();
        };
        paths_ = {std::string(lines[0]), absolute(lines[1]), absolute(lines[2]), absolute(lines[3])};
      }
    }
  }
  return paths_;
}

namespace {

// The file of the branch HEAD names, held while git moves the branch: git renames
// the moved file over it, and on a file system that discards what it frees, freeing the old
// one's block would make git wait for the disk, behind the index's megabytes. -1 when the branch
// has no file of its own (packed, or HEAD detached).
int HoldBranchFile(const std::string& gitDir, const std::string& branches) {
  constexpr std::string_view kBranch = "ref: refs/heads/";
  auto head = ReadFile(std::filesystem::path(gitDir) / "HEAD");
  if (!head) return -1;
  std::string_view name = TrimAscii(*head);
  if (!name.starts_with(kBranch) || name.find("..") != std::string_view::npos) return -1;
  name.remove_prefix(kBranch.size());
  return HoldFile(std::filesystem::path(branches) / name);
}

// White space as git's own message cleanup counts it.
bool IsGitSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The message as `git commit -m` stores it by default: trailing white space cut from every line,
// blank lines at either end dropped, a run of blank lines between paragraphs made one, and every
// line ended by a line feed. Empty when nothing is left (git refuses such a commit).
std::string CleanMessage(std::string_view text) {
  std::string out;
  size_t empties = 0;
  while (!text.empty()) {
    size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    while (!line.empty() && IsGitSpace(line.back())) line.remove_suffix(1);
    if (line.empty()) {
      ++empties;
      continue;
    }
    if (empties > 0 && !out.empty()) out += '\n';
    empties = 0;
    out.append(line);
    out += '\n';
  }
  return out;
}

// `git config --list -z`: every key (as git spells it: section and name in lower case) with its
// last value; a key given without a value reads as "true", as git reads it.
std::map<std::string, std::string> ParseConfigList(std::string_view listed) {
  std::map<std::string, std::string> out;
  for (auto item : Split(listed, '\0')) {
    if (item.empty()) continue;
    size_t nl = item.find('\n');
    if (nl == std::string_view::npos)
      out[std::string(item)] = "true";
    else
      out[std::string(item.substr(0, nl))] = std::string(item.substr(nl + 1));
  }
  return out;
}

bool ConfigFalse(std::string_view value) {
  std::string v = textutil::AsciiLower(TrimAscii(value));
  return v == "false" || v == "no" || v == "off" || v == "0" || v.empty();
}

// A file still being placed has its blob named once all its bytes are hashed, while the index is
// written up to its entry: its entry among the staged ones (repository paths) takes that id.
Status NameBlobsBeingPlaced(std::vector<IndexStager::Entry>& staged,
                            const std::map<std::string, IndexStager::Stored>& stored,
                            const std::string& prefix) {
  for (auto& e : staged) {
    if (!e.id.empty()) continue;
    auto it = stored.find(e.path.substr(std::min(prefix.size(), e.path.size())));
    if (it == stored.end() || !it->second.placedID) return Fail("{}: no blob id", e.path);
    auto raw = RawID(TRY(it->second.placedID()));
    if (!raw) return Fail("{}: no blob id", e.path);
    e.id = std::move(*raw);
  }
  return Ok();
}

// Objects are named by SHA-1 (others are git's to write).
bool SHA1Objects(const std::map<std::string, std::string>& config) {
  auto format = config.find("extensions.objectformat");
  return format == config.end() || textutil::AsciiLower(TrimAscii(format->second)) == "sha1";
}

}  // namespace

Result<std::string> Exec::CommitPaths(const Context& ctx, const std::vector<std::string>& wanted,
                                      const std::string& message) {
  // A path that is gone from the disk is committed as a removal when git knows it, and left out
  // when it does not: naming it would fail the whole commit. One whose removal is staged already
  // (an earlier commit cut short) is known to the last commit only, and is not added again.
  // A file still being put in place is committed as it is placed; until then nothing reads it.
  std::vector<std::string> paths, staged, gone;
  auto config = ParseConfigList(Run(ctx, {"config", "--list", "-z"}).value_or(""));
  auto placing = TakePlacing(wanted);
  for (const auto& p : wanted) {
    std::error_code ec;
    bool present = placing.contains(p) || std::filesystem::exists(std::filesystem::symlink_status(
                                              std::filesystem::path(root_) / p, ec));
    (present ? paths : gone).push_back(p);
  }
  if (!gone.empty()) {
    auto known = [](const std::string& listing, const std::string& p) {
      auto files = Split(listing, '\0');
      return std::any_of(files.begin(), files.end(), [&](std::string_view f) {
        return f == p || (f.size() > p.size() && f.starts_with(p) && f[p.size()] == '/');
      });
    };
    // The index kept in memory tells without git reading all of it again; only a path it does
    // not hold is looked for in HEAD.
    std::vector<std::string> unknown;
    if (auto tracked = TrackedInProcess(ctx, gone, config)) {
      for (size_t i = 0; i < gone.size(); ++i) ((*tracked)[i] ? paths : unknown).push_back(gone[i]);
    } else {
      std::string index = TRY(Run(ctx, WithPaths({"ls-files", "-z", "--"}, gone)));
      for (const auto& p : gone) (known(index, p) ? paths : unknown).push_back(p);
    }
    if (!unknown.empty()) {
      std::string head =
          Run(ctx, WithPaths({"ls-tree", "-r", "-z", "--name-only", "HEAD", "--"}, unknown)).value_or("");
      for (const auto& p : unknown) {
        if (known(head, p)) staged.push_back(p);
      }
    }
  }
  std::optional<std::vector<IndexStager::Entry>> inIndex;
  std::future<Status> written;  // of an index written on its own thread
  auto indexWritten = [&]() -> Status { return written.valid() ? written.get() : Ok(); };
  if (!paths.empty()) {
    auto stored = StoreLargeFiles(ctx, paths, config, placing);
    auto awaitPlaced = [&](bool all) -> Status {
      for (const auto& [p, file] : placing) {
        if (all || !stored.contains(p)) TRY(file.placed());
      }
      return Ok();
    };
    // The stager waits for the files whose blobs it takes as it writes their entries, on a thread
    // of its own, while the commit is made; any other is read once in place.
    TRY(awaitPlaced(false));
    const bool later =
        std::any_of(stored.begin(), stored.end(), [](const auto& s) { return bool(s.second.placed); });
    inIndex = StageInProcess(ctx, paths, stored, config, later ? &written : nullptr);
    if (!inIndex) {
      TRY(awaitPlaced(true));
      TRY(Run(ctx, WithPaths({"add", "-A", "--"}, paths)));
    } else {
      TRY(NameBlobsBeingPlaced(*inIndex, stored, Prefix(ctx)));
    }
  }
  paths.insert(paths.end(), staged.begin(), staged.end());
  if (paths.empty()) return std::string();

  auto s = CurrentSettings();
  std::vector<std::string> flags;
  if (auto name = config.find("user.name");
      name == config.end() || TrimAscii(name->second).empty() || !s.authorName.empty()) {
    auto id = GetIdentity(ctx, s, &config);
    flags = {"-c", "user.name=" + id.name, "-c", "user.email=" + id.email};
  }
  // What only `git commit` does: signing, another message cleanup, hooks elsewhere.
  bool plain = (!config.contains("commit.gpgsign") || ConfigFalse(config["commit.gpgsign"])) &&
               !config.contains("commit.cleanup") && !config.contains("core.hookspath");
  if (auto done =
          CommitIndex(ctx, paths, message, flags, plain, inIndex ? &*inIndex : nullptr, indexWritten)) {
    TRY(indexWritten());
    return std::move(*done);
  }
  TRY(indexWritten());  // before git reads it

  if (Run(ctx, WithPaths({"diff", "--cached", "--quiet", "--"}, paths))) return std::string();
  // Everything the index holds beyond HEAD. When all of it lies within these paths, the index
  // is exactly the commit, and a plain commit does what `--only` does without building a second
  // index from HEAD and refreshing both: on a work tree of many thousand files that is most of
  // a commit's time.
  bool indexIsTheCommit = false;
  if (auto listed = Run(ctx, {"diff", "--cached", "--name-only", "--no-renames", "-z"})) {
    auto within = [&](std::string_view f) {
      return std::any_of(paths.begin(), paths.end(), [&](std::string_view p) {
        while (p.ends_with('/')) p.remove_suffix(1);
        return f == p || (f.size() > p.size() && f.starts_with(p) && f[p.size()] == '/');
      });
    };
    bool ours = false, others = false;
    for (auto f : Split(*listed, '\0')) {
      if (f.empty()) continue;
      (within(f) ? ours : others) = true;
    }
    indexIsTheCommit = ours && !others;
  }

  // Only these paths, never whatever else the index holds: a failure is reported, not widened.
  std::vector<std::string> args = flags;
  if (indexIsTheCommit) {
    for (auto& a : std::vector<std::string>{"commit", "-m", message}) args.push_back(std::move(a));
  } else {
    for (auto& a : WithPaths({"commit", "-m", message, "--only", "--"}, paths)) args.push_back(std::move(a));
  }
  TRY(Run(ctx, args));
  return Git(ctx, {"rev-parse", "HEAD"});
}

std::map<std::string, ObjectWriter::Placing> Exec::TakePlacing(const std::vector<std::string>& paths) {
  ObjectWriter* writer = nullptr;
  {
    MutexLock lock(writerMu_);
    writer = writer_.get();
  }
  std::map<std::string, ObjectWriter::Placing> out;
  if (!writer) return out;
  for (const auto& p : paths) {
    if (auto placing = writer->TakePlacing(p)) out.emplace(p, std::move(*placing));
  }
  return out;
}

std::map<std::string, IndexStager::Stored> Exec::StoreLargeFiles(
    const Context& ctx, const std::vector<std::string>& paths,
    const std::map<std::string, std::string>& config,
    const std::map<std::string, ObjectWriter::Placing>& placing) {
  std::map<std::string, IndexStager::Stored> out;
  // Objects named by another hash than SHA-1 are git's to write.
  if (!SHA1Objects(config)) {
    MutexLock lock(writerMu_);
    storesLargeFiles_ = false;
    return out;
  }
  std::vector<std::pair<std::string, std::filesystem::path>> large;
  for (const auto& p : paths) {
    if (auto it = placing.find(p); it != placing.end()) {
      out.emplace(p, IndexStager::Stored{.placedID = it->second.id, .placed = it->second.placed});
      continue;
    }
    std::filesystem::path file = std::filesystem::path(root_) / p;
    std::error_code ec;
    auto status = std::filesystem::symlink_status(file, ec);
    if (!ec && std::filesystem::is_regular_file(status) &&
        std::filesystem::file_size(file, ec) >= kLargeFile && !ec) {
      large.emplace_back(p, std::move(file));
    }
  }
  if (large.empty()) return out;
  std::string objects = Paths(ctx).objects;
  if (objects.empty()) return out;
  MutexLock lock(writerMu_);
  if (!writer_) writer_ = std::make_unique<ObjectWriter>(objects);
  storesLargeFiles_ = true;
  for (const auto& [name, file] : large) {
    // Should git clean the content (a filter, line ends), it stores what it makes of it and this
    // object is left unused; git's garbage collection removes it.
    IndexStager::Stored blob;
    auto stored = writer_->WriteBlobFile(name, file, &blob.stamp);
    if (!stored) {
      log_.Debug("large file left to git", {{"path", name}, {"err", stored.error().Text()}});
      continue;
    }
    blob.id = std::move(*stored);
    out.emplace(name, std::move(blob));
  }
  return out;
}

std::unique_ptr<BlobFeed> Exec::FeedBlob(const std::string& path, size_t size) {
  if (size < kLargeFile) return nullptr;
  // Until a commit has stored a large file the repository's object format is not known here.
  MutexLock lock(writerMu_);
  if (!writer_ || !storesLargeFiles_) return nullptr;
  return writer_->Feed(path, size);
}

std::optional<std::vector<std::string>> Exec::StagerPaths(const Context& ctx,
                                                          const std::vector<std::string>& paths,
                                                          const std::map<std::string, std::string>& config) {
  auto set = [&](const char* key) {
    auto it = config.find(key);
    return it == config.end() ? std::nullopt : std::optional<bool>(!ConfigFalse(it->second));
  };
  // What git would make differently of the same files, or keeps in an index of its own form.
  if (!SHA1Objects(config) || set("core.ignorecase").value_or(false) ||
      set("core.autocrlf").value_or(false) || !set("core.filemode").value_or(true) ||
      !set("core.symlinks").value_or(true) || set("core.sparsecheckout").value_or(false) ||
      set("core.splitindex").value_or(false) || set("index.sparse").value_or(false) ||
      set("core.fsmonitor").value_or(false) || set("core.precomposeunicode").value_or(false) ||
      // git gives the index the group's permissions then, libgit2 does not.
      set("core.sharedrepository").value_or(false)) {
    return std::nullopt;
  }
  // A repository git is pointed at from outside is git's alone to find.
  for (const char* name :
       {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_OBJECT_DIRECTORY", "GIT_COMMON_DIR"}) {
    if (std::getenv(name) != nullptr) return std::nullopt;
  }
  std::string gitDir = Paths(ctx).gitDir;
  if (gitDir.empty()) return std::nullopt;
  std::string prefix = Prefix(ctx);
  std::vector<std::string> full;
  for (std::string_view p : paths) {
    while (p.ends_with('/')) p.remove_suffix(1);
    if (p.empty() || p == ".") return std::nullopt;
    full.push_back(prefix + std::string(p));
  }
  if (!stager_) {
    auto opened = IndexStager::Open(root_, gitDir, prefix);
    if (!opened) {
      log_.Debug("paths left to git", {{"err", opened.error().Text()}});
      return std::nullopt;
    }
    stager_ = std::move(*opened);
  }
  return full;
}

std::optional<std::vector<IndexStager::Entry>> Exec::StageInProcess(
    const Context& ctx, const std::vector<std::string>& paths,
    const std::map<std::string, IndexStager::Stored>& stored,
    const std::map<std::string, std::string>& config, std::future<Status>* written) {
  MutexLock lock(stagerMu_);
  AwaitIndexL();
  auto full = StagerPaths(ctx, paths, config);
  if (!full) return std::nullopt;
  std::string prefix = Prefix(ctx);
  std::map<std::string, IndexStager::Stored> blobs;
  for (const auto& [name, blob] : stored) blobs.emplace(prefix + name, blob);
  auto entries = written ? stager_->Prepare(*full, blobs) : stager_->Stage(*full, blobs);
  if (!entries) {
    // An index in memory that holds half of the change is read afresh next time.
    if (!stager_->Intact()) stager_.reset();
    log_.Debug("paths left to git add", {{"err", entries.error().Text()}});
    return std::nullopt;
  }
  if (written) {
    // Only the tree reads and the kept trees are used meanwhile, which the write leaves alone.
    writingIndex_ = true;
    *written = std::async(std::launch::async, [this, stager = stager_.get()] {
      Status st = stager->Finish();
      MutexLock done(stagerMu_);
      writingIndex_ = false;
      if (!stager->Intact()) stager_.reset();
      indexWritten_.NotifyAll();
      return st;
    });
  }
  return std::move(*entries);
}

void Exec::AwaitIndexL() {
  indexWritten_.Wait(stagerMu_, [&]() REQUIRES(stagerMu_) { return !writingIndex_; });
}

std::optional<std::vector<bool>> Exec::TrackedInProcess(const Context& ctx,
                                                        const std::vector<std::string>& paths,
                                                        const std::map<std::string, std::string>& config) {
  MutexLock lock(stagerMu_);
  AwaitIndexL();
  auto full = StagerPaths(ctx, paths, config);
  if (!full) return std::nullopt;
  auto known = stager_->Knows(*full);
  if (!known) {
    log_.Debug("paths left to git ls-files", {{"err", known.error().Text()}});
    return std::nullopt;
  }
  return std::move(*known);
}

bool Exec::ReleaseIdle() {
  if (!stagerMu_.TryLock()) return false;
  if (writingIndex_) {
    stagerMu_.Unlock();
    return false;
  }
  bool had = stager_ != nullptr;
  stager_.reset();
  stagerMu_.Unlock();
  return had;
}

std::optional<Result<std::string>> Exec::CommitIndex(const Context& ctx,
                                                     const std::vector<std::string>& paths,
                                                     const std::string& message,
                                                     const std::vector<std::string>& flags, bool plain,
                                                     const std::vector<IndexStager::Entry>* inIndex,
                                                     const std::function<Status()>& indexWritten) {
  std::string text = CleanMessage(message);
  if (!plain || text.empty()) return std::nullopt;
  GitPaths where = Paths(ctx);
  if (where.gitDir.empty()) return std::nullopt;
  std::error_code ec;
  // A merge, pick or revert under way makes `git commit` record it; that is left to git.
  for (const char* state :
       {"MERGE_HEAD", "CHERRY_PICK_HEAD", "REVERT_HEAD", "rebase-merge", "rebase-apply"}) {
    if (std::filesystem::exists(std::filesystem::path(where.gitDir) / state, ec)) return std::nullopt;
  }
  for (const char* hook : {"pre-commit", "prepare-commit-msg", "commit-msg", "post-commit"}) {
    if (::access((std::filesystem::path(where.hooks) / hook).c_str(), X_OK) == 0) return std::nullopt;
  }
  std::optional<std::string> head;
  if (inIndex) {
    MutexLock lock(stagerMu_);
    if (stager_) {
      if (auto read = stager_->Head()) head = std::move(*read);
    }
  }
  if (!head) head = Git(ctx, {"rev-parse", "--verify", "-q", "HEAD^{commit}"}).value_or("");
  if (head->empty()) return std::nullopt;  // the first commit
  // Objects named by another hash than SHA-1 are git's to write.
  if (head->size() != 40) return std::nullopt;
  auto tree = TreeWithPaths(ctx, *head, paths, inIndex);
  if (!tree) return std::nullopt;
  if (tree->empty()) return std::string();  // HEAD's tree: nothing to commit

  std::vector<std::string> args = flags;
  for (auto& a : std::vector<std::string>{"commit-tree", *tree, "-p", *head, "-F", "-"})
    args.push_back(std::move(a));
  auto made = Run(ctx, args, {}, &text);
  if (!made) return Result<std::string>(Fail(made.error()));
  std::string id(TrimAscii(*made));
  if (auto st = indexWritten(); !st) return Result<std::string>(Fail(st.error()));
  // The branch moves only from the commit it was built on, with the reflog line `git commit` writes.
  std::vector<std::string> update = flags;
  for (auto& a : std::vector<std::string>{"update-ref", "-m", "commit: " + text.substr(0, text.find('\n')),
                                          "HEAD", id, *head}) {
    update.push_back(std::move(a));
  }
  int branch = HoldBranchFile(where.gitDir, where.branches);
  auto moved = Run(ctx, update);
  CloseLater(branch);
  if (!moved) return Result<std::string>(Fail(moved.error()));
  if (inIndex) {
    MutexLock lock(stagerMu_);
    if (stager_) stager_->KeepCommit(id, *tree);
  }
  // As after `git commit`: packs loose objects when enough of them have gathered.
  MaintainInBackground();
  return Result<std::string>(id);
}

void Exec::MaintainInBackground() {
  MutexLock lock(maintainMu_);
  if (closed_ || maintaining_) return;
  if (maintainer_.joinable()) maintainer_.join();  // a run that has ended
  maintaining_ = true;
  maintainer_ = std::thread([this] {
    (void)Run(maintainCtx_, {"maintenance", "run", "--auto", "--quiet"});
    MutexLock done(maintainMu_);
    maintaining_ = false;
  });
}

Status Exec::Close() {
  std::thread running;
  {
    MutexLock lock(maintainMu_);
    closed_ = true;
    running = std::move(maintainer_);
  }
  maintainCtx_.Cancel();
  if (running.joinable()) running.join();
  return Ok();
}

Exec::~Exec() { (void)Close(); }

namespace {

// A folder of the commit being made: HEAD's tree there, the entries that take the place of its
// entries of the same name (mode and raw id; none where an entry goes), and the folders below it
// that are made again, which stand in for entries of their name.
struct Folder {
  std::string body;  // as HEAD's tree holds it; empty where HEAD has none
  std::map<std::string, std::optional<std::pair<std::string, std::string>>, std::less<>> changed;
  std::map<std::string, Folder, std::less<>> made;
};

// Git's order of tree entries: by name, a folder's name as if it ended in '/'.
bool TreeOrder(std::string_view x, bool xDir, std::string_view y, bool yDir) {
  size_t n = std::min(x.size(), y.size());
  if (int c = x.substr(0, n).compare(y.substr(0, n)); c != 0) return c < 0;
  auto next = [](std::string_view s, size_t at, bool dir) -> int {
    if (at < s.size()) return static_cast<unsigned char>(s[at]);
    return dir ? '/' : 0;
  };
  return next(x, n, xDir) < next(y, n, yDir);
}

// Writes the folder's tree and those of the folders made below it; an empty id for a folder left
// without entries, which git does not keep. HEAD's entries that stay are copied as its tree holds
// them, in its order, with the others merged in: a folder of thousands of entries is not taken
// apart for the few that change. A tree out of git's order is not one to build on.
Result<std::string> WriteFolder(ObjectWriter& writer, const Folder& folder, bool top,
                                std::vector<std::pair<std::string, std::string>>& written) {
  struct Placed {
    std::string_view name;
    bool dir = false;
    std::string_view mode;
    std::string id;  // raw
  };
  std::vector<Placed> placed;
  for (const auto& [name, sub] : folder.made) {
    std::string id = TRY(WriteFolder(writer, sub, false, written));
    if (!id.empty()) placed.push_back({name, true, "40000", *RawID(id)});
  }
  for (const auto& [name, entry] : folder.changed) {
    if (entry && !folder.made.contains(name))
      placed.push_back({name, entry->first == "40000", entry->first, entry->second});
  }
  std::sort(placed.begin(), placed.end(),
            [](const Placed& a, const Placed& b) { return TreeOrder(a.name, a.dir, b.name, b.dir); });
  std::string body;
  body.reserve(folder.body.size() + placed.size() * 64);
  size_t next = 0;
  auto put = [&](const Placed& e) {
    body += e.mode;
    body += ' ';
    body += e.name;
    body += '\0';
    body += e.id;
  };
  std::string_view rest = folder.body, prev;
  bool prevDir = false;
  while (!rest.empty()) {
    auto entry = TakeTreeEntry(rest);
    if (!entry) return Fail("tree: damaged");
    const std::string_view name = entry->name;
    const bool dir = entry->Folder();
    if (!prev.empty() && !TreeOrder(prev, prevDir, name, dir)) return Fail("tree: out of order");
    prev = name;
    prevDir = dir;
    if (folder.made.contains(name) || folder.changed.contains(name)) continue;
    while (next < placed.size() && TreeOrder(placed[next].name, placed[next].dir, name, dir))
      put(placed[next++]);
    body.append(entry->whole);
  }
  while (next < placed.size()) put(placed[next++]);
  if (body.empty() && !top) return std::string();
  std::string id = TRY(writer.WriteTree(body));
  written.emplace_back(id, std::move(body));
  return id;
}

}  // namespace

std::optional<std::vector<std::optional<IndexStager::Object>>> Exec::FoldersAt(
    const Context& ctx, const std::string& commit, const std::vector<std::string>& dirs, bool inProcess) {
  if (inProcess) {
    MutexLock lock(stagerMu_);
    if (stager_) {
      if (auto read = stager_->ReadAt(commit, dirs)) return std::move(*read);
    }
  }
  std::string input;
  for (const auto& dir : dirs) input += dir.empty() ? commit + "^{tree}\n" : commit + ":" + dir + "\n";
  auto out = Run(ctx, {"cat-file", "--batch"}, {}, &input);
  if (!out) return std::nullopt;
  std::vector<std::optional<IndexStager::Object>> objects;
  std::string_view rest = *out;
  for (size_t i = 0; i < dirs.size(); ++i) {
    size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) return std::nullopt;
    auto words = Split(rest.substr(0, nl), ' ');
    rest.remove_prefix(nl + 1);
    if (words.size() != 3) {  // "<name> missing"
      objects.emplace_back();
      continue;
    }
    size_t size = 0;
    if (std::from_chars(words[2].data(), words[2].data() + words[2].size(), size).ec != std::errc() ||
        rest.size() < size + 1) {
      return std::nullopt;
    }
    objects.push_back(
        IndexStager::Object{std::string(words[1]), std::string(words[0]), std::string(rest.substr(0, size))});
    rest.remove_prefix(size + 1);
  }
  return objects;
}

// HEAD's tree with what lies at or under each path replaced by what the index holds there (as
// `git commit --only` makes it), without writing the index: only the folders on the way to the
// paths are read from HEAD and written again, and the index is read once, by `ls-files`, for
// the paths alone.
std::optional<std::string> Exec::TreeWithPaths(const Context& ctx, const std::string& head,
                                               const std::vector<std::string>& paths,
                                               const std::vector<IndexStager::Entry>* inIndex) {
  std::string objects = Paths(ctx).objects;
  if (objects.empty()) return std::nullopt;
  std::string prefix = Prefix(ctx);
  std::set<std::string, std::less<>> ours;
  for (std::string_view p : paths) {
    while (p.ends_with('/')) p.remove_suffix(1);
    std::string full = prefix + std::string(p);
    if (p.empty() || p == "." || full.find('\n') != std::string::npos) return std::nullopt;
    ours.insert(full);
  }
  // Whether a repository path is one of the paths or lies under one.
  auto covered = [&](std::string_view f) {
    for (std::string_view p = f;;) {
      if (ours.contains(p)) return true;
      size_t slash = p.rfind('/');
      if (slash == std::string_view::npos) return false;
      p = p.substr(0, slash);
    }
  };
  // The folders on the way to the paths, root first: read from HEAD and kept but for the paths.
  std::set<std::string, std::less<>> spine = {""};
  for (const auto& p : ours) {
    for (size_t slash = p.find('/'); slash != std::string::npos; slash = p.find('/', slash + 1)) {
      if (!covered(p.substr(0, slash))) spine.insert(p.substr(0, slash));
    }
  }

  std::string listed;
  if (!inIndex) {
    auto staged = Run(ctx, WithPaths({"ls-files", "-s", "-z", "--full-name", "--"}, paths));
    if (!staged) return std::nullopt;
    listed = std::move(*staged);
  }
  auto folders = FoldersAt(ctx, head, {spine.begin(), spine.end()}, inIndex != nullptr);
  if (!folders) return std::nullopt;

  Folder root;
  auto folderOf = [&](std::string_view dir) -> Folder& {
    Folder* f = &root;
    while (!dir.empty()) {
      size_t slash = dir.find('/');
      f = &f->made[std::string(dir.substr(0, slash))];
      dir = slash == std::string_view::npos ? std::string_view() : dir.substr(slash + 1);
    }
    return *f;
  };
  std::string headTree;
  size_t at = 0;
  for (const auto& dir : spine) {
    auto& read = (*folders)[at++];
    if (!read) continue;  // HEAD has no such folder
    if (dir.empty()) headTree = read->id;
    if (read->type != "tree") return std::nullopt;  // a file where the paths need a folder
    folderOf(dir).body = std::move(read->body);
  }
  // What HEAD held at the paths goes; what the index holds there comes in.
  for (const auto& p : ours) {
    size_t slash = p.rfind('/');
    std::string_view parent =
        slash == std::string::npos ? std::string_view() : std::string_view(p).substr(0, slash);
    if (covered(parent)) continue;
    std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
    Folder& f = folderOf(parent);
    f.changed[name] = std::nullopt;
    f.made.erase(name);
  }
  auto place = [&](std::string_view path, std::string mode, std::string id) {
    size_t slash = path.rfind('/');
    Folder& f = folderOf(slash == std::string_view::npos ? std::string_view() : path.substr(0, slash));
    f.changed[std::string(slash == std::string_view::npos ? path : path.substr(slash + 1))] =
        std::make_pair(std::move(mode), std::move(id));
  };
  if (inIndex) {
    for (const auto& e : *inIndex) {
      if (!covered(e.path)) return std::nullopt;
      place(e.path, fmt::format("{:o}", e.mode), e.id);
    }
  }
  for (std::string_view record : Split(listed, '\0')) {
    if (record.empty()) continue;
    // "<mode> <id> <stage>\t<path>"
    size_t tab = record.find('\t');
    if (tab == std::string_view::npos) return std::nullopt;
    auto words = Split(record.substr(0, tab), ' ');
    std::string_view path = record.substr(tab + 1);
    if (words.size() != 3 || words[2] != "0" || !covered(path)) return std::nullopt;
    auto id = RawID(words[1]);
    if (!id) return std::nullopt;
    place(path, std::string(words[0]), std::move(*id));
  }
  std::vector<std::pair<std::string, std::string>> written;
  Result<std::string> tree;
  {
    MutexLock lock(writerMu_);
    if (!writer_) writer_ = std::make_unique<ObjectWriter>(objects);
    tree = WriteFolder(*writer_, root, true, written);
  }
  if (!tree) {
    log_.Debug("tree of the paths left to git", {{"err", tree.error().Text()}});
    return std::nullopt;
  }
  if (*tree == headTree) return std::string();
  // Kept for the next commit, which reads its folders from this one's.
  if (inIndex) {
    MutexLock lock(stagerMu_);
    if (stager_) {
      for (auto& [id, body] : written) stager_->KeepTree(std::move(id), std::move(body));
    }
  }
  return *tree;
}

Result<std::string> Exec::CommitMerge(const Context& ctx, const std::string& ours, const std::string& theirs,
                                      const std::vector<Op>& ops, const std::string& message) {
  for (const auto& op : ops) {
    if (op.path.find('\n') != std::string::npos || op.path.find('\0') != std::string::npos) {
      return Fail("不支持的路径：{}", textutil::Quote(op.path));
    }
  }
  // A private index, so the repository's own index and work tree stay untouched until the
  // final fast-forward.
  std::string dir = TempDir(ctx);
  if (dir.empty()) return Fail("create temporary index: no git folder");
  std::string index = dir + "/" + std::string(kIndexPattern) + "XXXXXX";
  int fd = ::mkstemp(index.data());
  if (fd < 0) return Fail("create temporary index: {}", ErrnoText(errno));
  ::close(fd);
  ::unlink(index.c_str());
  ScopeExit removeIndex([index] { ::unlink(index.c_str()); });
  std::vector<std::string> env = {"GIT_INDEX_FILE=" + index};

  TRY(Run(ctx, {"read-tree", ours}, env));
  std::string info;
  for (const auto& op : ops) {
    if (op.remove) {
      info += fmt::format("0 {}\t{}\n", std::string(40, '0'), op.path);
      continue;
    }
    std::string hash = op.hash;
    if (hash.empty()) hash = TrimAscii(TRY(Run(ctx, {"hash-object", "-w", "--stdin"}, env, &op.content)));
    info += fmt::format("{} {}\t{}\n", op.mode.empty() ? "100644" : op.mode, hash, op.path);
  }
  if (!info.empty()) TRY(Run(ctx, {"update-index", "--index-info"}, env, &info));
  std::string tree(TrimAscii(TRY(Run(ctx, {"write-tree"}, env))));
  auto id = GetIdentity(ctx, CurrentSettings());
  std::vector<std::string> commitEnv = env;
  commitEnv.insert(commitEnv.end(), {"GIT_AUTHOR_NAME=" + id.name, "GIT_AUTHOR_EMAIL=" + id.email,
                                     "GIT_COMMITTER_NAME=" + id.name, "GIT_COMMITTER_EMAIL=" + id.email});
  std::string commit(
      TrimAscii(TRY(Run(ctx, {"commit-tree", tree, "-p", ours, "-p", theirs, "-m", message}, commitEnv))));
  TRY(Run(ctx, {"merge", "--ff-only", commit}));
  return commit;
}

Status Exec::FastForward(const Context& ctx, const std::string& rev) {
  TRY(Run(ctx, {"merge", "--ff-only", rev}));
  return Ok();
}

Result<std::string> Exec::RemoteCheck(const Context& ctx, const Settings& s) {
  auto url = Git(ctx, {"remote", "get-url", s.remote});
  if (url) return *url;
  // The caller's time running out inside the lookup says nothing about the remote: it stays a
  // time-out, or a sync run would take the library for one without a remote.
  if (url.error().Is(ErrDeadlineExceeded)) return Fail(url.error());
  return Fail(Classed(ErrNoRemote, url.error()));
}

Status Exec::Fetch(const Context& ctx) {
  auto s = CurrentSettings();
  auto url = TRY(RemoteCheck(ctx, s));
  if (auto out = Run(ctx, {"fetch", s.remote}, LoginEnv(url)); !out) return Fail(Classify(out.error()));
  return Ok();
}

Status Exec::Push(const Context& ctx) {
  auto s = CurrentSettings();
  auto url = TRY(RemoteCheck(ctx, s));
  std::vector<std::string> args = {"push"};
  if (!Git(ctx, {"rev-parse", "--abbrev-ref", "@{u}"})) {
    args = {"push", s.remote, s.branch.empty() ? "HEAD" : "HEAD:" + s.branch};
  }
  if (auto out = Run(ctx, args, LoginEnv(url)); !out) return Fail(Classify(out.error()));
  return Ok();
}

namespace {

// git's account of a reference the remote refused: the reason in "! [remote rejected] main ->
// main (<reason>)" and the lines the remote's hooks wrote ("remote: …").
std::optional<Error> RemoteRefusal(std::string_view text) {
  std::string reason;
  std::vector<std::string> said;
  bool found = false;
  for (auto line : Split(text, '\n')) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (auto at = line.find(kRemoteRejected); at != std::string_view::npos) {
      found = true;
      auto open = line.find('(', at), close = line.rfind(')');
      if (open != std::string_view::npos && close != std::string_view::npos && close > open &&
          reason.empty()) {
        reason = std::string(line.substr(open + 1, close - open - 1));
      }
    } else if (auto at = line.find("remote:");
               at == 0 || (at != std::string_view::npos && line.substr(0, at).ends_with(": "))) {
      // The first line still carries the command's own prefix ("git push: remote: …").
      std::string_view rest = line.substr(at + 7);
      while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
      if (!rest.empty()) said.emplace_back(rest);
    }
  }
  if (!found) return std::nullopt;
  return RefusedPush(reason, said);
}

}  // namespace

Error Classify(const Error& err) {
  std::string text = err.Text();
  if (auto refused = RemoteRefusal(text))
    return refused->Is(ErrRejected) ? Classed(ErrRejected, err) : *refused;
  // "[remote rejected]": the remote refused to move its branch (another push won the race, or
  // its hook said no); either way the push did not land, which is what a rejection means.
  bool rejected = (Contains(text, "[rejected]") &&
                   (Contains(text, "non-fast-forward") || Contains(text, "fetch first"))) ||
                  (Contains(text, "failed to push some refs") && Contains(text, "fetch first")) ||
                  Contains(text, kRemoteRejected);
  if (rejected) return Classed(ErrRejected, err);
  for (std::string_view marker :
       {"Authentication failed", "could not read Username", "Permission denied (publickey",
        "terminal prompts disabled", "returned error: 401", "returned error: 403", "Repository not found"}) {
    if (Contains(text, marker)) return Classed(ErrAuth, err);
  }
  return err;
}

}  // namespace orvane::gitx
