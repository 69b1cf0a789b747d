// The headless browser step: a page that only shows its text after its scripts ran is loaded in
// a throw-away browser profile and its DOM dumped. The browser is an outside program that runs a
// hostile page's scripts, so it gets no profile of the user's, no way home to its maker's
// services, and no network but our guarding proxy.
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "base/file.h"
#include "base/mutex.h"
#include "base/process.h"
#include "base/scope_exit.h"
#include "fetch/internal.h"

namespace orvane::fetch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kRunLimit = 50s;
constexpr auto kOutputDrain = 3s;
constexpr int kBrowserSlots = 2;
// The browser keeps a socket in a folder of its own under $TMPDIR ("<TMPDIR>/org.chromium.
// Chromium.XXXXXX/SingletonSocket"), and a socket's path may not pass 107 bytes: below a deeper
// temporary folder the browser does not start at all. It then gets /tmp instead.
constexpr size_t kMaxBrowserTmpDir = 60;

// At most two browsers at once in the whole process; waiting honours cancellation.
class Slots {
 public:
  Status Acquire(const Context& ctx) {
    MutexLock lock(mu_);
    auto ready = [&]() REQUIRES(mu_) { return free_ > 0; };
    bool got = ctx.Deadline() ? cv_.wait_until(lock, ctx.Token(), *ctx.Deadline(), ready)
                              : cv_.wait(lock, ctx.Token(), ready);
    if (!got) {
      Status status = ctx.Err();
      return Fail(status ? Error(ErrCanceled) : status.error());
    }
    --free_;
    return Ok();
  }
  void Release() {
    {
      MutexLock lock(mu_);
      ++free_;
    }
    cv_.notify_one();
  }

 private:
  Mutex mu_;
  std::condition_variable_any cv_;
  int free_ GUARDED_BY(mu_) = kBrowserSlots;
};

Slots& BrowserSlots() {
  static Slots slots;
  return slots;
}

bool IsFile(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec) && !fs::is_directory(p, ec);
}

std::string Search() {
  if (const char* env = std::getenv("ORVANE_CHROME"); env != nullptr && *env != '\0') {
    std::error_code ec;
    if (fs::exists(env, ec)) return env;
  }
  std::vector<fs::path> candidates = {
      "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome",
      "/Applications/Microsoft Edge.app/Contents/MacOS/Microsoft Edge",
      "/Applications/Chromium.app/Contents/MacOS/Chromium",
      "/Applications/Brave Browser.app/Contents/MacOS/Brave Browser",
      "/Applications/Google Chrome Canary.app/Contents/MacOS/Google Chrome Canary",
  };
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    candidates.push_back(fs::path(home) / "Applications/Google Chrome.app/Contents/MacOS/Google Chrome");
    candidates.push_back(fs::path(home) / "Applications/Microsoft Edge.app/Contents/MacOS/Microsoft Edge");
  }
  for (const char* p : {"/usr/bin/chromium", "/usr/bin/chromium-browser", "/usr/bin/google-chrome",
                        "/usr/bin/google-chrome-stable", "/usr/bin/microsoft-edge", "/usr/bin/brave-browser",
                        "/snap/bin/chromium"}) {
    candidates.emplace_back(p);
  }
  for (const fs::path& p : candidates) {
    if (IsFile(p)) return p.string();
  }
  return "";
}

// A fresh private folder "orvane-chrome-<random>" below parent, removed with its contents when
// the object goes.
class Profile {
 public:
  static Result<Profile> Make(const std::string& parentDir) {
    std::error_code ec;
    fs::path parent = parentDir.empty() ? fs::temp_directory_path(ec) : fs::path(parentDir);
    if (ec) return Fail("chrome profile: {}", ec.message());
    std::string pattern = (parent / "orvane-chrome-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return Fail("chrome profile: {}", ErrnoText(errno));
    return Profile(pattern);
  }
  Profile(Profile&& other) noexcept : path_(std::exchange(other.path_, "")) {}
  Profile& operator=(Profile&&) = delete;
  ~Profile() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const std::string& Path() const { return path_; }

 private:
  explicit Profile(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

bool NoSandbox() {
  const char* env = std::getenv("ORVANE_CHROME_NO_SANDBOX");
  return ::geteuid() == 0 || (env != nullptr && std::string_view(env) == "1");
}

}  // namespace

std::string FindChrome() {
  static const std::string kFound = Search();
  return kFound;
}

std::string ChromeBin(const Options& opt) {
  std::string chosen(TrimSpace(opt.chromePath));
  return chosen.empty() ? FindChrome() : chosen;
}

std::vector<std::string> ChromeArgs(const std::string& profile, std::string_view userAgent, int proxyPort,
                                    std::string_view link) {
  std::vector<std::string> args = {
      "--headless=new",
      "--disable-gpu",
      "--disable-dev-shm-usage",
      "--hide-scrollbars",
      "--mute-audio",
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-extensions",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--disable-quic",
      // WebRTC may send UDP around any proxy; keep it on the proxied path.
      "--force-webrtc-ip-handling-policy=disable_non_proxied_udp",
      "--blink-settings=imagesEnabled=false",
      "--user-data-dir=" + profile,
      "--user-agent=" + std::string(userAgent),
      "--window-size=1280,2400",
      "--virtual-time-budget=12000",
      "--dump-dom",
  };
  if (NoSandbox()) args.emplace_back("--no-sandbox");
  // Every connection goes through the guard, loopback included (the browser would otherwise
  // reach loopback directly); the user's proxy sits behind the guard, so its credentials never
  // appear on a command line.
  args.push_back(fmt::format("--proxy-server=http://127.0.0.1:{}", proxyPort));
  args.emplace_back("--proxy-bypass-list=<-loopback>");
  args.emplace_back(link);
  return args;
}

Result<Page> ChromeDump(const Context& ctx, const Options& opt, std::string_view link,
                        std::string_view userAgent) {
  std::string bin = ChromeBin(opt);
  if (bin.empty()) return Fail("chrome_not_found");

  TRY(BrowserSlots().Acquire(ctx));
  ScopeExit slotBack([] { BrowserSlots().Release(); });

  Profile profile = TRY(Profile::Make(opt.tempDir));
  Context run = ctx.WithTimeout(kRunLimit);
  auto proxy = TRY(GuardProxy::Start({.ctx = run,
                                      .allowPrivate = netguard::IsPrivateURL(run, link, opt.resolve),
                                      .upstream = opt.proxy,
                                      .resolve = opt.resolve}));

  ProcessSpec spec{.maxStdout = opt.maxBody > 0 ? opt.maxBody : kMaxBody,
                   .maxStderr = 4 << 10,
                   .drainTimeout = kOutputDrain};
  spec.argv.push_back(bin);
  for (std::string& a : ChromeArgs(profile.Path(), userAgent, proxy->Port(), link))
    spec.argv.push_back(std::move(a));
  if (const char* tmp = std::getenv("TMPDIR");
      tmp != nullptr && std::string_view(tmp).size() > kMaxBrowserTmpDir) {
    spec.env.push_back("TMPDIR=/tmp");
  }

  auto child = Child::Start(spec);
  if (!child) return Fail("chrome: {}", child.error().Text());
  std::string runErr;
  auto res = child->Wait(run);
  if (!res) {
    runErr = res.error().Text();
    // The group is dead by now; what it wrote before is still there to read.
    res = child->Wait(Context());
  } else if (!res->Success()) {
    runErr = res->Describe();
  }
  child->Kill();

  std::string dom(res ? TrimSpace(res->out) : std::string_view());
  if (dom.empty()) {
    if (!runErr.empty()) return Fail("chrome: {}", runErr);
    return Fail("chrome: empty dom");
  }
  Page page(std::string(link), "chrome", std::move(dom));
  page.cut = res->stdoutTruncated;
  return page;
}

}  // namespace orvane::fetch
