/*
 * Turns log calls from any thread into key=value lines in per-day files, written by one background
 * thread. AppLog's calls hand tasks to the Engine, whose queue keeps them in order; Append formats
 * a line into a waiting batch, and FlushNow sorts the batch by day and kind and appends it to the
 * files. Until Start has named a folder, lines wait in memory. State without a lock belongs to the
 * log thread, so other threads reach it through Post or Run. Fatal signals and uncaught exceptions
 * bypass the queue and write straight to an already open crash file.
 */
#include "Core/app_log.h"

#include <execinfo.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>
#include <typeinfo>

#include "base/file.h"
#include "base/mutex.h"
#include "base/utf8.h"
#include "logx/files.h"
#include "logx/line.h"
#include "logx/redact.h"
#include "logx/tail.h"
#include "textutil/graphemes.h"

namespace orvane::app {

namespace fs = std::filesystem;
using SysClock = std::chrono::system_clock;

LogField::LogField(std::string k, double v) : key(std::move(k)) {
  // A double always reads as one: a whole number keeps ".0".
  value = fmt::format("{}", v);
  // 3.0 is formatted as "3" and becomes "3.0"; 1e+20, nan and inf contain an 'e' or an 'n' and
  // stay as they are.
  if (value.find_first_of(".eEn") == std::string::npos) value += ".0";
}

namespace {

// The open crash file, read by the fatal-signal handler without a lock.
std::atomic<int> crashFD{-1};

const char* LevelName(LogLevel level) {
  switch (level) {
    case LogLevel::Debug:
      return "DEBUG";
    case LogLevel::Info:
      return "INFO";
    case LogLevel::Warn:
      return "WARN";
    case LogLevel::Error:
      return "ERROR";
  }
  return "INFO";
}

// Creates the folder and any missing parents owner-only: the data folder holds the core's
// token and the logs may hold what users collect.
void MakePrivateDirs(const fs::path& dir) {
  std::error_code ec;
  // A folder that exists keeps the mode it has; only newly made ones get 0700.
  if (fs::exists(dir, ec)) return;
  // The root folder is its own parent, so the comparison keeps the recursion from going on forever
  // there.
  if (dir.has_parent_path() && dir.parent_path() != dir) MakePrivateDirs(dir.parent_path());
  ::mkdir(dir.c_str(), 0700);
}

// Loops because write may take only part of the data. An error ends the loop, and the rest is
// dropped without a report to the caller.
void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Assembles its text in fixed stack buffers rather than strings, since the heap may be damaged or
// locked when the signal arrives. At the end it restores the default action and raises the signal
// again, so the process still dies by the original signal.
void CrashSignalHandler(int sig) {
  int fd = crashFD.load();
  if (fd >= 0) {
    char stamp[64];
    time_t now = ::time(nullptr);
    struct tm tmv;
    ::localtime_r(&now, &tmv);
    size_t n = ::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S%z", &tmv);
    char num[16];
    int len = 0;
    // Digits come out lowest first, so signal 10 is stored as '0', '1' and printed backwards
    // below. The len == 0 test gives even zero one digit.
    for (int s = sig; len == 0 || s > 0; s /= 10) num[len++] = static_cast<char>('0' + s % 10);
    char banner[160];
    size_t b = 0;
    auto put = [&](const char* p, size_t k) {
      for (size_t i = 0; i < k && b < sizeof banner; ++i) banner[b++] = p[i];
    };
    put("---- fatal signal ", 18);
    while (len > 0) put(&num[--len], 1);
    put(" at ", 4);
    put(stamp, n);
    put(" ----\n", 6);
    ssize_t ignored = ::write(fd, banner, b);
    (void)ignored;
    void* frames[64];
    int count = ::backtrace(frames, 64);
    ::backtrace_symbols_fd(frames, count, fd);
    ignored = ::write(fd, "\n", 1);
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// The day is fixed when the line is appended, so a line from just before midnight that is flushed
// after it still goes into its own day's file.
struct Entry {
  std::string day;
  LogLevel level;
  std::string text;
};

class Engine {
 public:
  static Engine& Get() {
    static Engine* engine = new Engine();  // lives as long as the process; its thread never ends
    return *engine;
  }

  LogLevel Level() {
    MutexLock lock(levelMu_);
    return level_;
  }

  // Runs fn on the log thread.
  void Post(std::function<void()> fn) {
    {
      MutexLock lock(mu_);
      tasks_.push_back(std::move(fn));
    }
    cv_.notify_one();
  }

  // Runs fn on the log thread and waits for it; on the log thread itself it runs at once.
  void Run(std::function<void()> fn) {
    // Waiting here on the log thread would deadlock: the queued task could not start until the
    // current one had returned.
    if (std::this_thread::get_id() == worker_.get_id()) {
      fn();
      return;
    }
    std::promise<void> done;
    // Capturing by reference works because the wait below keeps this frame alive until the task
    // has run.
    Post([&] {
      fn();
      done.set_value();
    });
    done.get_future().wait();
  }

  // ---- everything below runs on the log thread ----

  void Configure(const fs::path& home, const std::string& version, SysClock::time_point now) {
    dir = home / "logs";
    MakePrivateDirs(dir->parent_path());
    MakePrivateDirs(*dir);
    // Everything tied to the folder starts over, since a further Start may name another home.
    markerOwned_ = false;
    capNoted_.clear();
    lastCleanup_ = SysClock::time_point::min();
    cleanupDay_.clear();
    // The policy is read before the start line, which reports the level and retention. The crash
    // file is opened before the hooks go in, so that the handlers find a descriptor.
    ReadPolicy();
    OpenCrashFile();
    if (!installedHooks_) {
      installedHooks_ = true;
      InstallHooks();
    }
    CheckPreviousSession(now);
    Append(now, LogLevel::Info, "app start",
           {{"version", version},
            {"build", ""},
            {"os", OSVersion()},
            {"device", Machine()},
            {"memory_mb", MemoryMB()},
            {"pid", static_cast<int64_t>(::getpid())},
            {"level", Level() == LogLevel::Debug ? "debug" : "info"},
            {"retain_days", retain_},
            {"error_retain_days", errRetain_}});
    // Also writes the lines that were held back before the folder was known, if a warning has not
    // flushed them already.
    FlushNow();
    (void)Cleanup(now);
  }

  void Finish() {
    Append(SysClock::now(), LogLevel::Info, "app exit", {{"pid", static_cast<int64_t>(::getpid())}});
    FlushNow();
    // The marker goes last, because finding one at the next start counts as an abnormal end. One
    // that belongs to another running instance is left alone.
    if (markerOwned_ && dir) {
      std::error_code ec;
      fs::remove(*dir / ".session-app.json", ec);
    }
  }

  void Append(SysClock::time_point now, LogLevel level, std::string_view message,
              const std::vector<LogField>& fields) {
    pending_.push_back(Entry{logx::LocalDay(now), level, AppLog::BuildLine(now, level, message, fields)});
    if (!dir) {
      // Without a folder only the newest 500 lines are kept; the 501st pushes out the oldest.
      if (pending_.size() > 500) pending_.erase(pending_.begin(), pending_.end() - 500);
      return;
    }
    // Warnings, errors and a batch of 64 lines are written at once. Otherwise the first waiting
    // line sets a deadline 300 ms ahead, and flushScheduled_ keeps later lines from pushing it
    // back.
    if (level >= LogLevel::Warn || pending_.size() >= 64) {
      FlushNow();
    } else if (!flushScheduled_) {
      flushScheduled_ = true;
      MutexLock lock(mu_);
      // Needs no notify: this runs on the log thread, and Loop looks at flushAt_ again before it
      // next waits.
      flushAt_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    }
  }

  void FlushNow() {
    flushScheduled_ = false;
    {
      MutexLock lock(mu_);
      flushAt_.reset();
    }
    // With no folder yet the lines stay in pending_ rather than being lost.
    if (!dir || pending_.empty()) return;
    // The batch is taken out before any work, so a line that Cleanup appends by way of Maintain
    // lands in the emptied list and waits for the next flush.
    std::vector<Entry> batch = std::move(pending_);
    pending_.clear();
    MakePrivateDirs(*dir);
    // The text for one file, gathered so that a batch costs one append per day and kind instead of
    // one per line.
    struct Bucket {
      std::string day;
      bool error;
      std::string text;
    };
    std::vector<Bucket> buckets;
    auto add = [&](const std::string& day, bool error, const std::string& text) {
      auto it = std::find_if(buckets.begin(), buckets.end(),
                             [&](const Bucket& b) { return b.day == day && b.error == error; });
      if (it == buckets.end()) {
        buckets.push_back(Bucket{day, error, {}});
        it = buckets.end() - 1;
      }
      it->text += text;
      it->text += '\n';
    };
    for (const Entry& e : batch) {
      add(e.day, false, e.text);
      // Warnings and errors are written twice: into the day's full log and into its error file.
      if (e.level >= LogLevel::Warn) add(e.day, true, e.text);
    }
    for (const Bucket& b : buckets) AppendData(b.text, "app", b.error, b.day);
    Maintain();
  }

  void AppendData(std::string_view bytes, const std::string& source, bool error, const std::string& day) {
    if (!dir) return;
    // Crash files have no error variant, so the flag is ignored for them.
    bool err = error && source != "crash";
    int part = 1;
    // Finds the last part in the unbroken run of existing ones; the search stops at the first
    // missing number.
    for (int p = 2; p <= maxParts; ++p) {
      std::error_code ec;
      if (!fs::exists(*dir / logx::FileName(source, err, day, p), ec)) break;
      part = p;
    }
    fs::path target = *dir / logx::FileName(source, err, day, part);
    std::error_code ec;
    auto size = fs::file_size(target, ec);
    // With the default limit, a file of 8388600 bytes still takes 8 more, but 20 more go to the
    // next part. A missing or empty file takes a text of any size, since moving on would not make
    // it fit.
    if (!ec && size > 0 && static_cast<int64_t>(size + bytes.size()) > maxFileBytes) {
      if (part >= maxParts) {
        std::string name = target.filename().string();
        // The insert succeeds once per file name, so the note appears once however many texts are
        // dropped. The note itself may go beyond the size limit.
        if (capNoted_.insert(name).second) {
          std::string note =
              "time=" + logx::TimeLayout(SysClock::now()) +
              " level=WARN msg=\"daily log cap reached, further lines are dropped\" max_files=" +
              std::to_string(maxParts) + " max_bytes=" + std::to_string(maxFileBytes) + "\n";
          WriteFile(target, note);
        }
        return;
      }
      target = *dir / logx::FileName(source, err, day, part + 1);
    }
    WriteFile(target, bytes);
  }

  void WriteFile(const fs::path& target, std::string_view bytes) {
    // Opened anew for each write, so a file that has been removed is simply created again. The
    // mode 0600 applies only on creation.
    int fd = ::open(target.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    WriteAll(fd, bytes);
    ::close(fd);
  }

  void Maintain() {
    auto now = SysClock::now();
    std::string today = logx::LocalDay(now);
    // The crash file changes day at the first flush after midnight; a crash before that flush is
    // still written to the previous day's file.
    if (today != crashDay_) OpenCrashFile();
    // The minimum value means that no cleanup has run yet. It is tested first because subtracting
    // it from now would overflow.
    if (lastCleanup_ == SysClock::time_point::min() || now - lastCleanup_ > std::chrono::hours(6) ||
        today != cleanupDay_) {
      (void)Cleanup(now);
    }
  }

  void ReadPolicy() {
    if (!dir) return;
    auto text = ReadFile(*dir / logx::kPolicyFile);
    // A missing file or one that is not a JSON object leaves the current settings as they are,
    // whereas an object lacking a key resets that setting to its default.
    if (!text) return;
    auto doc = nlohmann::json::parse(*text, nullptr, false);
    if (!doc.is_object()) return;
    auto intOf = [&](const char* key) -> std::optional<int64_t> {
      auto it = doc.find(key);
      if (it == doc.end() || !it->is_number_integer()) return std::nullopt;
      // The library counts unsigned values as integers too; one above INT64_MAX would turn
      // negative in the conversion below.
      if (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(INT64_MAX)) return std::nullopt;
      return it->get<int64_t>();
    };
    int64_t r = intOf("retain_days").value_or(7);
    // 0 or a negative number gives 7 days, and 1000 gives 365.
    retain_ = r < 1 ? 7 : std::min<int64_t>(r, 365);
    std::optional<int64_t> e = intOf("error_retain_days");
    int64_t ev = e && *e >= 1 ? *e : 30;
    // Errors are kept at least as long as the ordinary lines: with retain_days 60 and
    // error_retain_days 10, both are kept 60 days.
    errRetain_ = std::min<int64_t>(std::max(ev, retain_), 365);
    bool debug = false;
    if (auto it = doc.find("level"); it != doc.end() && it->is_string()) {
      std::string lv = it->get<std::string>();
      std::transform(lv.begin(), lv.end(), lv.begin(), [](unsigned char c) { return std::tolower(c); });
      // Any other level, or none, means Info.
      debug = lv == "debug";
    }
    MutexLock lock(levelMu_);
    level_ = debug ? LogLevel::Debug : LogLevel::Info;
  }

  logx::Freed Cleanup(SysClock::time_point now) {
    // Noted before the work starts: the Append below may trigger a flush, whose Maintain would
    // otherwise begin another cleanup.
    lastCleanup_ = now;
    cleanupDay_ = logx::LocalDay(now);
    if (!dir) return {};
    // Read again each time, so changed retention limits apply without a restart.
    ReadPolicy();
    logx::Freed freed = logx::Cleanup(*dir, retain_, errRetain_, now, nullptr);
    if (freed.files > 0) {
      Append(now, LogLevel::Info, "expired logs removed",
             {{"removed", freed.files}, {"freed_bytes", freed.bytes}});
    }
    return freed;
  }

  void OpenCrashFile() {
    if (!dir) return;
    crashDay_ = logx::LocalDay(SysClock::now());
    fs::path path = *dir / logx::FileName("crash", false, crashDay_, 1);
    // A failed open stores -1, which the crash handlers take as having no file to write to.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    int old = crashFD.exchange(fd);  // the new descriptor is in place before the old one closes
    if (old >= 0) ::close(old);
  }

  // Configure calls this once per process. SIGPIPE is ignored so that writing to a closed pipe or
  // socket returns an error instead of ending the process.
  static void InstallHooks() {
    std::set_terminate(OnTerminate);
    for (int sig : {SIGSEGV, SIGABRT, SIGBUS, SIGILL, SIGFPE, SIGTRAP}) ::signal(sig, CrashSignalHandler);
    ::signal(SIGPIPE, SIG_IGN);
  }

  // An exception nothing caught: the banner and the whole stack into the crash file, an error
  // line into the day's files, then the process ends as it would have.
  static void OnTerminate() {
    std::string name = "unknown";
    std::string reason;
    // Empty when terminate was called with no exception in flight, for example by destroying a
    // joinable thread; the name then stays "unknown".
    if (std::exception_ptr ex = std::current_exception()) {
      try {
        std::rethrow_exception(ex);
      } catch (const std::exception& e) {
        name = typeid(e).name();
        reason = e.what();
      } catch (...) {
      }
    }
    void* frames[64];
    int count = ::backtrace(frames, 64);
    std::string stack;
    // The symbols come as one allocated block, so freeing the array frees the strings too.
    if (char** symbols = ::backtrace_symbols(frames, count)) {
      for (int i = 0; i < count; ++i) {
        if (i > 0) stack += '\n';
        stack += symbols[i];
      }
      ::free(symbols);
    }
    // The crash file comes first because this write does not depend on the log thread, as the two
    // calls below do.
    if (int fd = crashFD.load(); fd >= 0) {
      WriteAll(fd, "---- uncaught exception " + name + ": " + reason + " ----\n" + stack + "\n\n");
    }
    AppLog::Log(LogLevel::Error, "uncaught exception",
                {{"name", name}, {"reason", reason}, {"stack", stack}});
    AppLog::Flush();
    ::signal(SIGABRT, SIG_DFL);
    // SIGABRT has its default action back, so CrashSignalHandler does not add a second banner for
    // the same failure.
    std::abort();
  }

  // Finish removes the marker, so one still present means that its writer is either running or
  // ended without Finish. This tells the two apart by the pid.
  void CheckPreviousSession(SysClock::time_point now) {
    if (!dir) return;
    fs::path marker = *dir / ".session-app.json";
    if (auto text = ReadFile(marker)) {
      auto doc = nlohmann::json::parse(*text, nullptr, false);
      if (doc.is_object()) {
        int64_t pid = 0;
        // The parser stores non-negative integers as unsigned, so this branch sees the negative
        // ones and the next one the usual pids. A value out of range leaves pid at 0.
        if (auto it = doc.find("pid");
            it != doc.end() && it->is_number_integer() && !it->is_number_unsigned()) {
          int64_t v = it->get<int64_t>();
          if (v >= INT32_MIN && v <= INT32_MAX) pid = v;
        } else if (it != doc.end() && it->is_number_unsigned() && it->get<uint64_t>() <= INT32_MAX) {
          pid = static_cast<int64_t>(it->get<uint64_t>());
        }
        auto textOf = [&](const char* key) {
          auto it = doc.find(key);
          return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
        };
        // Signal 0 delivers nothing and only tests whether the process can be signalled. The pid
        // must be positive, because kill treats 0 and negative numbers as process groups.
        if (pid > 0 && pid != ::getpid() && ::kill(static_cast<pid_t>(pid), 0) == 0) {
          return;  // another instance runs and owns the marker
        }
        Append(now, LogLevel::Warn, "previous session ended abnormally (crash or force quit)",
               {{"pid", pid}, {"started", textOf("started")}, {"version", textOf("version")}});
      }
    }
    // Reached when the marker is absent, unreadable or left by a process not found running.
    // Ownership must be set before WriteMarker, which does nothing without it.
    markerOwned_ = true;
    WriteMarker(true);
  }

  void WriteMarker(bool foreground) {
    if (!markerOwned_ || !dir) return;
    // Computed once per process, so rewriting the marker keeps the same start time.
    static const std::string kStartedStamp = [] {
      time_t now = ::time(nullptr);
      struct tm tmv;
      ::gmtime_r(&now, &tmv);
      char buf[32];
      ::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tmv);
      return std::string(buf);
    }();
    nlohmann::json doc = {{"pid", static_cast<int64_t>(::getpid())},
                          {"started", kStartedStamp},
                          {"version", version},
                          {"foreground", foreground}};
    (void)WriteFileAtomic(*dir / ".session-app.json", doc.dump(), 0600);
  }

  static std::string OSVersion() {
    struct utsname u;
    if (::uname(&u) != 0) return "";
    return std::string(u.sysname) + " " + u.release;
  }

  // The hardware model where the system names one, else the processor architecture.
  static std::string Machine() {
    // Sysfs exists only on Linux, and its values end in a newline, which is stripped. A blank name
    // falls through to the architecture.
    if (auto name = ReadFile("/sys/devices/virtual/dmi/id/product_name")) {
      std::string s = *name;
      while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
      if (!s.empty()) return s;
    }
    struct utsname u;
    if (::uname(&u) == 0 && u.machine[0] != '\0') return u.machine;
    return "mac";
  }

  static int64_t MemoryMB() {
    long pages = ::sysconf(_SC_PHYS_PAGES);
    long size = ::sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || size <= 0) return 0;
    // Widened before multiplying so the product does not overflow a 32-bit long: 4194304 pages of
    // 4096 bytes give 16384.
    return static_cast<int64_t>(pages) * size / 1048576;
  }

  // Empty until Configure has run; the file work checks it first.
  std::optional<fs::path> dir;
  std::string version;
  // The limit for one part. With four parts, each day has room for about 32 MiB per source and
  // kind.
  int64_t maxFileBytes = 8388608;
  int maxParts = 4;

 private:
  // The thread starts in the body, once all members exist; several that Loop's tasks use are
  // declared after worker_ and would not be constructed yet in an initialiser.
  Engine() {
    worker_ = std::thread([this] { Loop(); });
  }

  void Loop() {
    for (;;) {
      std::function<void()> task;
      bool flushDue = false;
      {
        MutexLock lock(mu_);
        for (;;) {
          // Tasks go before a due flush, so lines already queued when the deadline passes join
          // that batch. Both conditions are checked again after every wake-up, which makes
          // spurious ones harmless.
          if (!tasks_.empty()) {
            task = std::move(tasks_.front());
            tasks_.pop_front();
            break;
          }
          if (flushAt_ && std::chrono::steady_clock::now() >= *flushAt_) {
            flushAt_.reset();
            flushDue = true;
            break;
          }
          if (flushAt_) {
            cv_.wait_until(lock, *flushAt_);
          } else {
            cv_.wait(lock);
          }
        }
      }
      // Runs with mu_ released: Append and FlushNow lock it themselves, and other threads must be
      // able to post meanwhile.
      if (task) task();
      if (flushDue) FlushNow();
    }
  }

  Mutex levelMu_;
  LogLevel level_ GUARDED_BY(levelMu_) = LogLevel::Info;

  Mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::function<void()>> tasks_ GUARDED_BY(mu_);
  std::optional<std::chrono::steady_clock::time_point> flushAt_ GUARDED_BY(mu_);
  std::thread worker_;

  int64_t retain_ = 7;
  int64_t errRetain_ = 30;
  std::vector<Entry> pending_;
  // The log thread's own note that a deadline is set, which Append can check without taking mu_.
  bool flushScheduled_ = false;
  SysClock::time_point lastCleanup_ = SysClock::time_point::min();
  std::string cleanupDay_;
  // Names of the files whose cap note has been written.
  std::set<std::string> capNoted_;
  bool markerOwned_ = false;
  std::string crashDay_;
  bool installedHooks_ = false;
};

// Bytes from 0x80 up need no quotes, so Chinese text stays bare. The unsigned type matters: as
// signed chars those bytes would be negative and pass for control characters.
bool NeedsQuote(std::string_view text) {
  for (unsigned char c : text) {
    if (c == ' ' || c == '"' || c == '=' || c == '\\' || c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

std::string AppLog::Quote(std::string_view text) {
  // An empty value is written as a pair of quotes, so that no key is left without a visible value.
  if (text.empty()) return "\"\"";
  if (!NeedsQuote(text)) return std::string(text);
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          // A bell character, for example, becomes \x07.
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// Keeps a key from breaking the key=value form: "a b=c" becomes "a_b_c". The key is walked by code
// point, so a multi-byte character turns into one underscore, not several.
std::string AppLog::CleanKey(std::string_view key) {
  std::string out;
  for (size_t i = 0; i < key.size();) {
    char32_t c = utf8::Next(key, i);
    bool keep = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
                c == '.' || c == '_';
    out += keep ? static_cast<char>(c) : '_';
  }
  return out;
}

// Counts whole graphemes, so an accented letter or a joined emoji is not cut apart. With n = 2000,
// a text of 2003 keeps its first 2000 and gains "…(+3 字)", which makes the result slightly longer
// than n.
std::string AppLog::Clip(std::string_view text, size_t n) {
  size_t count = textutil::GraphemeCount(text);
  if (count <= n) return std::string(text);
  std::vector<std::string> chars = textutil::Graphemes(text);
  std::string out;
  for (size_t i = 0; i < n; ++i) out += chars[i];
  return out + "…(+" + std::to_string(count - n) + " 字)";
}

std::string AppLog::BuildLine(SysClock::time_point now, LogLevel level, std::string_view message,
                              const std::vector<LogField>& fields) {
  std::string line = "time=" + logx::TimeLayout(now) + " level=" + LevelName(level) + " msg=";
  // The order matters: Sanitize sees the full text before Clip could cut through something it
  // looks for, and Quote comes last so that no escape is split.
  line += Quote(Clip(logx::Sanitize(message), 500));
  for (const LogField& f : fields) {
    line += ' ';
    line += CleanKey(f.key);
    line += '=';
    if (logx::IsSecretKey(f.key)) {
      // An empty secret stays visibly empty, which tells an unset value from a hidden one; the
      // stars do not reveal its length.
      line += Quote(f.value.empty() ? "" : "***");
    } else {
      line += Quote(Clip(logx::Sanitize(f.value), 2000));
    }
  }
  return line;
}

void AppLog::Start(const fs::path& home, std::string version) {
  // Taken on the calling thread, so the start line shows when Start was called and not when the
  // task got its turn.
  auto now = SysClock::now();
  Engine& e = Engine::Get();
  e.Post([&e, home, version = std::move(version), now] {
    // Set before Configure, because the session marker written there takes the version from this
    // member.
    e.version = version;
    e.Configure(home, version, now);
  });
}

void AppLog::Shutdown() {
  Engine& e = Engine::Get();
  // Waits until the tasks queued earlier and Finish itself are done, so lines logged before this
  // call reach the files first.
  e.Run([&e] { e.Finish(); });
}

void AppLog::Log(LogLevel level, std::string_view message, std::initializer_list<LogField> fields) {
  Log(level, message, std::vector<LogField>(fields));
}

void AppLog::Log(LogLevel level, std::string_view message, std::vector<LogField> fields) {
  Engine& e = Engine::Get();
  // Checked on the calling thread, so a suppressed line costs no task. The level is Info until a
  // policy has been read, which drops earlier debug lines.
  if (level < e.Level()) return;
  auto now = SysClock::now();
  // The message is copied because the caller's text may be gone by the time the task runs.
  e.Post([&e, now, level, message = std::string(message), fields = std::move(fields)] {
    e.Append(now, level, message, fields);
  });
}

void AppLog::Flush() {
  Engine& e = Engine::Get();
  // The queue is first in, first out, so lines this thread logged earlier are part of the flush.
  e.Run([&e] { e.FlushNow(); });
}

void AppLog::RefreshPolicy() {
  Engine& e = Engine::Get();
  // Returns before the policy is read, and has no effect while no folder is set.
  e.Post([&e] { e.ReadPolicy(); });
}

std::optional<fs::path> AppLog::Directory() {
  Engine& e = Engine::Get();
  std::optional<fs::path> dir;
  // Waits behind queued tasks, so a call right after Start already sees the new folder.
  e.Run([&] { dir = e.dir; });
  return dir;
}

std::vector<LogFileEntry> AppLog::Files() {
  std::optional<fs::path> dir = Directory();
  std::vector<LogFileEntry> out;
  if (!dir) return out;
  // Only the folder comes from the log thread; the listing runs on the caller's.
  for (const logx::File& f : logx::List(*dir)) {
    out.push_back(LogFileEntry{f.name, f.source, f.kind, f.date, f.part, f.size, f.modified});
  }
  return out;
}

std::vector<std::string> AppLog::LocalTail(const fs::path& dir, int64_t lines, std::string_view level,
                                           std::string_view source, std::string_view date,
                                           std::string_view query) {
  // 0 lines becomes 1 and 5000 becomes 3000. This reads the given folder without asking the
  // Engine, so lines not yet flushed do not show up.
  return logx::Tail(dir, std::clamp<int64_t>(lines, 1, 3000), level, source, date, query);
}

void AppLog::SetFileLimitsForTest(int64_t maxFileBytes, int maxParts) {
  Engine& e = Engine::Get();
  // Run makes the change on the log thread, which owns both limits, and they are in force when the
  // call returns.
  e.Run([&] {
    e.maxFileBytes = maxFileBytes;
    e.maxParts = maxParts;
  });
}

}  // namespace orvane::app
