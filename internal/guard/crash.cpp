#include "guard/crash.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/file.h"

namespace orvane::guard {
namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// One running job. The handler may interrupt its owner at any point, so the slot works like a
// sequence lock: `generation` changes with every claim, and the handler keeps an id only when it
// saw the same held slot and generation before and after copying it.
enum SlotState : uint32_t { Free = 0, Writing = 1, Held = 2 };
struct Slot {
  std::atomic<uint32_t> state{Free};
  std::atomic<uint32_t> generation{0};
  std::atomic<uint32_t> length{0};
  std::atomic<char> id[RunningJob::kMaxJobID];
};
static_assert(std::atomic<uint32_t>::is_always_lock_free && std::atomic<char>::is_always_lock_free);

Slot slots[RunningJob::kMaxRunningJobs];
char markPath[4096];  // fixed at install: the handler cannot build strings
std::atomic<bool> fired{false};

// Appends text to a fixed line buffer; never overflows it.
struct Line {
  char buf[128];
  size_t n = 0;
  void Add(const char* s, size_t len) {
    len = std::min(len, sizeof buf - n);
    std::memcpy(buf + n, s, len);
    n += len;
  }
  void Add(const char* s) { Add(s, std::strlen(s)); }
  void AddNumber(int v) {
    char digits[12];
    size_t k = sizeof digits;
    unsigned u = v < 0 ? 0u : static_cast<unsigned>(v);
    do {
      digits[--k] = static_cast<char>('0' + u % 10);
      u /= 10;
    } while (u != 0);
    Add(digits + k, sizeof digits - k);
  }
};

void WriteAll(int fd, const Line& line) {
  for (size_t done = 0; done < line.n;) {
    ssize_t w = ::write(fd, line.buf + done, line.n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    done += static_cast<size_t>(w);
  }
}

// Only async-signal-safe calls from here on: open, write, fsync, close, sigaction, raise.
void OnFatalSignal(int sig) {
  int savedErrno = errno;
  if (fired.exchange(true)) {
    // Another thread is writing the mark and will end the process.
    for (;;) ::pause();
  }
  int fd = ::open(markPath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd >= 0) {
    Line head;
    head.Add("signal ");
    head.AddNumber(sig);
    head.Add("\n");
    WriteAll(fd, head);
    for (Slot& slot : slots) {
      if (slot.state.load(std::memory_order_acquire) != Held) continue;
      uint32_t generation = slot.generation.load(std::memory_order_acquire);
      Line line;
      line.Add("job ");
      size_t len = std::min<size_t>(slot.length.load(std::memory_order_relaxed), RunningJob::kMaxJobID);
      for (size_t i = 0; i < len; ++i) {
        char c = slot.id[i].load(std::memory_order_relaxed);
        line.Add(&c, 1);
      }
      line.Add("\n");
      std::atomic_thread_fence(std::memory_order_acquire);
      if (slot.state.load(std::memory_order_relaxed) != Held ||
          slot.generation.load(std::memory_order_relaxed) != generation)
        continue;
      WriteAll(fd, line);
    }
    ::fsync(fd);
    ::close(fd);
  }
  // The default action, so the process ends with this signal as if never caught. The signal is
  // held while the handler runs and arrives on its return.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  errno = savedErrno;
  ::raise(sig);
}

// The calling thread's alternate stack, released when the thread ends.
struct AltStack {
  std::unique_ptr<char[]> memory;
  size_t size = 0;
  AltStack() {
    long minimum = ::sysconf(_SC_SIGSTKSZ);
    size = std::max<size_t>(64 * 1024, minimum > 0 ? static_cast<size_t>(minimum) : 0);
    memory = std::make_unique<char[]>(size);
    stack_t ss{};
    ss.ss_sp = memory.get();
    ss.ss_size = size;
    if (::sigaltstack(&ss, nullptr) != 0) memory.reset();
  }
  ~AltStack() {
    if (!memory) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    ::sigaltstack(&off, nullptr);
  }
};

}  // namespace

Status InstallCrashMark(const std::filesystem::path& file) {
  const std::string& text = file.native();
  if (text.empty() || text.size() >= sizeof markPath) return Fail("crash mark path too long: {}", text);
  std::memcpy(markPath, text.c_str(), text.size() + 1);
  CrashStackForThisThread();
  struct sigaction sa {};
  sa.sa_handler = OnFatalSignal;
  sa.sa_flags = SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (int sig : kFatalSignals) {
    if (::sigaction(sig, &sa, nullptr) != 0)
      return Fail("install handler for signal {}: {}", sig, ErrnoText(errno));
  }
  return Ok();
}

void CrashStackForThisThread() { thread_local AltStack stack; }

RunningJob::RunningJob(std::string_view id) {
  if (id.size() > kMaxJobID) return;
  for (int i = 0; i < kMaxRunningJobs; ++i) {
    uint32_t expected = Free;
    if (!slots[i].state.compare_exchange_strong(expected, Writing, std::memory_order_acq_rel)) continue;
    Slot& slot = slots[i];
    slot.generation.fetch_add(1, std::memory_order_relaxed);
    for (size_t k = 0; k < id.size(); ++k) slot.id[k].store(id[k], std::memory_order_relaxed);
    slot.length.store(static_cast<uint32_t>(id.size()), std::memory_order_relaxed);
    slot.state.store(Held, std::memory_order_release);
    slot_ = i;
    return;
  }
}

RunningJob::~RunningJob() {
  if (slot_ < 0) return;
  slots[slot_].state.store(Free, std::memory_order_release);
}

std::optional<CrashMark> ReadCrashMark(const std::filesystem::path& file) {
  auto text = ReadFile(file);
  if (!text) return std::nullopt;
  CrashMark mark;
  std::string_view rest = *text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (line.starts_with("signal ")) {
      mark.signal = std::atoi(std::string(line.substr(7)).c_str());
    } else if (line.starts_with("job ") && line.size() > 4) {
      mark.jobs.emplace_back(line.substr(4));
    }
  }
  return mark;
}

}  // namespace orvane::guard
