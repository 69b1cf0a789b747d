/*
 * Gives tests their surroundings: temporary directories, a server of canned answers, child
 * programs driven through pipes, a cleared proxy environment, a private network, port helpers and
 * a throwaway certificate authority. TempDir, Child and ProxyEnv undo their effects in their
 * destructors, so they should live as long as the test needs them. A Child is started, read line
 * by line, signalled and waited for; once Wait has stored its status, the process id is not used
 * again.
 */
#include "testkit/testkit.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/file.h"
#include "base/mutex.h"
#include "base/process.h"

extern char** environ;

namespace orvane::testkit {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "orvane-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so afterwards pattern holds the real path.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error(fmt::format("mkdtemp {}: {}", pattern, ErrnoText(errno)));
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code form keeps a failed removal from throwing out of the destructor.
  fs::remove_all(path_, ignored);
}

// ---- fixture server ----

struct FixtureServer::Log {
  mutable Mutex mu;
  std::vector<httpx::Request> requests GUARDED_BY(mu);
};

Result<std::unique_ptr<FixtureServer>> FixtureServer::Start(std::map<std::string, FixtureAnswer> answers) {
  // Shared by the handler and the FixtureServer, so the list lives as long as either of them.
  auto log = std::make_shared<Log>();
  auto serve = [answers = std::move(answers), log](httpx::ResponseWriter& w, const httpx::Request& req) {
    {
      MutexLock lock(log->mu);
      // Recorded before the lookup and the delay, so requests that end in a 404 or get no answer
      // are listed too.
      log->requests.push_back(req);
    }
    auto it = answers.find(req.path);
    if (it == answers.end()) {
      w.WriteHeader(404);
      (void)w.Write("not found\n");
      return;
    }
    const FixtureAnswer& answer = it->second;
    if (answer.delay.count() > 0 && !req.context.SleepFor(answer.delay)) return;
    for (const auto& [name, value] : answer.headers.Fields()) w.Header().Add(name, value);
    w.WriteHeader(answer.status);
    (void)w.Write(answer.body);
  };
  auto server = TRY(httpx::Server::Listen("127.0.0.1", 0, std::move(serve)));
  return std::unique_ptr<FixtureServer>(new FixtureServer(std::move(server), std::move(log)));
}

std::string FixtureServer::URL(std::string_view path) const {
  return fmt::format("http://127.0.0.1:{}{}", Port(), path);
}

std::vector<httpx::Request> FixtureServer::Requests() const {
  MutexLock lock(log_->mu);
  return log_->requests;
}

// ---- child program ----

Result<Child> Child::Start(const std::vector<std::string>& argv,
                           const std::map<std::string, std::string>& extraEnv) {
  if (argv.empty()) return Fail("start child: no program");
  int in[2], out[2];
  // Close-on-exec keeps the parent's pipe ends out of the child. A child that held the write end
  // of its own stdin would never see it end. The dup2 copies made below do not carry the flag.
  if (::pipe2(in, O_CLOEXEC) != 0) return Fail("pipe: {}", ErrnoText(errno));
  if (::pipe2(out, O_CLOEXEC) != 0) {
    int err = errno;
    ::close(in[0]);
    ::close(in[1]);
    return Fail("pipe: {}", ErrnoText(err));
  }

  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    // Drops inherited entries that extraEnv replaces, so that no name appears twice: "PATH=/bin"
    // is skipped when extraEnv has "PATH".
    if (!extraEnv.contains(std::string(entry.substr(0, entry.find('='))))) env.emplace_back(entry);
  }
  for (const auto& [key, value] : extraEnv) env.push_back(key + "=" + value);
  // The array points into the strings, so args and env must stay alive and unchanged until the
  // spawn returns. The null marks the end of the list.
  auto pointers = [](std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (auto& t : texts) out.push_back(t.data());
    out.push_back(nullptr);
    return out;
  };
  std::vector<std::string> args = argv;
  auto argp = pointers(args);
  auto envp = pointers(env);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  pid_t pid = -1;
  // Looks the program up in PATH and returns the error number instead of setting errno. Stderr is
  // not redirected, so the child shares the parent's.
  int rc = ::posix_spawnp(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    return Fail("start {}: {}", argv[0], ErrnoText(rc));
  }
  return Child(pid, in[1], out[0]);
}

// The -1 values mark what was handed over, so the moved-from object's Release neither kills nor
// closes anything.
Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      stdin_(std::exchange(other.stdin_, -1)),
      stdout_(std::exchange(other.stdout_, -1)),
      pending_(std::move(other.pending_)),
      status_(other.status_) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    Release();
    pid_ = std::exchange(other.pid_, -1);
    stdin_ = std::exchange(other.stdin_, -1);
    stdout_ = std::exchange(other.stdout_, -1);
    pending_ = std::move(other.pending_);
    status_ = other.status_;
  }
  return *this;
}

Child::~Child() { Release(); }

void Child::Release() {
  // A stored status means the child was already reaped and its id may belong to another process.
  // Otherwise SIGKILL, which cannot be caught, makes sure the waitpid below comes to an end.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
  }
  if (stdin_ >= 0) ::close(stdin_);
  if (stdout_ >= 0) ::close(stdout_);
  pid_ = stdin_ = stdout_ = -1;
}

// Returns the next line without its '\n', or nullopt on a timeout or at the end of output. Bytes
// after the newline wait in pending_: after reading "a\nb" it returns "a" and keeps "b" for the
// next call.
std::optional<std::string> Child::ReadLine(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto end = pending_.find('\n');
    if (end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return line;
    }
    if (stdout_ < 0) return std::nullopt;
    // Worked out anew on each round from the fixed deadline, so interruptions and partial lines do
    // not extend the wait.
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd pfd{stdout_, POLLIN, 0};
    int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char buf[4096];
    ssize_t n = ::read(stdout_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // End of output or a read error. The loop goes round once more and stops at the stdout_ check.
    if (n <= 0) {
      ::close(stdout_);
      stdout_ = -1;
      continue;
    }
    pending_.append(buf, static_cast<size_t>(n));
  }
}

void Child::CloseStdin() {
  if (stdin_ >= 0) ::close(stdin_);
  // Prevents a second close, which could hit an unrelated file that has been given the same
  // number.
  stdin_ = -1;
}

void Child::Signal(int sig) {
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

// Polls every 10 ms and checks at least once, even with a zero timeout. The result is stored
// because a child can be reaped only once; later calls return the stored value.
std::optional<int> Child::Wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // Follows the shell's convention: exit code 3 gives 3, while death by SIGKILL (9) gives 137.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

namespace {
constexpr const char* kProxyNames[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                       "no_proxy",   "NO_PROXY",   "all_proxy",   "ALL_PROXY"};
}  // namespace

// Saves only the variables that were set, so the destructor leaves the others unset and not empty.
// The environment belongs to the whole process, so other threads must not be using it meanwhile.
ProxyEnv::ProxyEnv() {
  for (const char* name : kProxyNames) {
    if (const char* v = std::getenv(name)) saved_.emplace_back(name, v);
    ::unsetenv(name);
  }
}

ProxyEnv::~ProxyEnv() {
  // Clears values given through Set before the saved ones return.
  for (const char* name : kProxyNames) ::unsetenv(name);
  for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
}

void ProxyEnv::Set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

// Runs fn in a new network namespace whose loopback also has the given addresses. Returns false,
// without calling fn, when the namespace is refused, which usually means missing privileges, or
// when an ip command fails. An exception from fn would end the program, since it would leave the
// thread.
bool InOwnNetwork(const std::vector<std::string>& addresses, const std::function<void()>& fn) {
  bool entered = false;
  // The namespace belongs to the thread that makes it, so a fresh thread keeps the caller's own.
  std::thread([&] {
    if (::unshare(CLONE_NEWNET) != 0) return;
    std::vector<std::vector<std::string>> steps{{"ip", "link", "set", "lo", "up"}};
    for (const std::string& address : addresses)
      steps.push_back({"ip", "addr", "add", address + "/32", "dev", "lo"});
    for (const auto& argv : steps) {
      auto res = RunProcess(Context(), {.argv = argv});
      if (!res || !res->Success()) return;
    }
    entered = true;
    fn();
  }).join();
  return entered;
}

bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // One last check after the deadline, so a condition that came true during the final sleep still
  // counts; it also means cond runs even with a zero limit.
  return cond();
}

// Binds with port 0, so the kernel picks a free port, and reads the choice back. The socket is
// closed again, so the port is not reserved for the caller.
uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Makes a real connection and drops it at once, so the server under test sees one extra client.
bool Accepting(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Creates a self-signed CA, then a server key and a request that the CA signs, all as files in
// dir. It needs openssl in PATH; ok tells whether every step succeeded.
TestCA::TestCA(const std::filesystem::path& d) : dir(d) {
  // Clients match the host against these names, so the certificate is valid for both localhost and
  // 127.0.0.1.
  std::ofstream(dir / "ext") << "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
  std::string cmd =
      "cd '" + dir.string() +
      "' && "
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem "
      "-days 2 -subj /CN=orvane-test-ca && "
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout srv.key -out srv.csr "
      "-subj /CN=localhost && "
      "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 2 -extfile "
      "ext";
  // The parentheses make the redirection cover the whole chain and not just its last command.
  ok = std::system(("(" + cmd + ") >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace orvane::testkit
