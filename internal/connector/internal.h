// The manager's private records, shared by its source files.
#pragma once

#include <condition_variable>
#include <map>
#include <set>
#include <string>

#include "base/mutex.h"
#include "config/config.h"
#include "connector/manager.h"

namespace orvane::connector {

// Closed once a runner's task has ended.
class DoneSignal {
 public:
  void Close() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    done_ = true;
    cv_.notify_all();
  }
  bool WaitUntil(std::chrono::steady_clock::time_point deadline) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return cv_.wait_until(lock, deadline, [&]() REQUIRES(mu_) { return done_; });
  }

 private:
  Mutex mu_;
  std::condition_variable_any cv_;
  bool done_ GUARDED_BY(mu_) = false;
};

enum class PairOutcome { Paired, Hint, Silent, Locked };

// Owner pairing of one runner: the current code and the wrong attempts of the counting window.
class Pairing {
 public:
  Pairing(const Timing& timing) : timing_(timing) {}
  void Rotate(Clock::TimePoint now);
  std::string Current();
  PairOutcome Attempt(std::string_view userID, std::string_view text, Clock::TimePoint now);

 private:
  void ClearLocked(Clock::TimePoint now) REQUIRES(mu_);
  const Timing& timing_;
  Mutex mu_;
  std::string code_ GUARDED_BY(mu_);
  Clock::TimePoint windowEnd_ GUARDED_BY(mu_){};
  std::map<std::string, int, std::less<>> tries_ GUARDED_BY(mu_);
  std::set<std::string, std::less<>> hinted_ GUARDED_BY(mu_);
  int total_ GUARDED_BY(mu_) = 0;
  Clock::TimePoint pausedUntil_ GUARDED_BY(mu_){};
};

// "" when the random source fails.
std::string NewPairCode();

struct Runner;

class RunnerHost final : public Host {
 public:
  RunnerHost(std::shared_ptr<Manager::Impl> m, Runner* r) : m_(std::move(m)), r_(r) {}
  void Deliver(Inbound msg) override;
  std::string Get(std::string_view key) override;
  Client HTTPClient(Duration timeout) override;
  void Logf(Direction dir, std::string_view chatID, std::string_view text) override;
  void Set(std::string_view key, std::string_view value) override;
  void Status(State state, std::string_view detail) override;

 private:
  std::shared_ptr<Manager::Impl> m_;
  Runner* r_;
};

struct Runner {
  Runner(const Timing& timing) : pair(timing) {}
  std::string id;
  Instance inst;
  KindInfo info;
  std::unique_ptr<Connector> conn;
  std::unique_ptr<RunnerHost> host;
  std::string sig;
  Context ctx;
  std::shared_ptr<DoneSignal> done = std::make_shared<DoneSignal>();
  Pairing pair;
  Mutex mu;
  ConnectorStatus st GUARDED_BY(mu);
  bool fatal GUARDED_BY(mu) = false;

  ConnectorStatus Snapshot() EXCLUDES(mu) {
    MutexLock lock(mu);
    return st;
  }
};

struct LoginRecord {
  LoginSession sess;
  std::string connectorID;
  Clock::TimePoint created;
};

struct Manager::Impl : std::enable_shared_from_this<Manager::Impl> {
  explicit Impl(Deps deps);

  Deps d;
  Clock& clock;

  Mutex mu;
  std::map<std::string, std::shared_ptr<Runner>, std::less<>> runners GUARDED_BY(mu);
  bool started GUARDED_BY(mu) = false;
  Context root GUARDED_BY(mu);

  Mutex sinkMu;
  Sink sink GUARDED_BY(sinkMu);

  Mutex loginMu;
  std::map<std::string, LoginRecord, std::less<>> logins GUARDED_BY(loginMu);

  Mutex hcMu;
  std::map<std::string, Client> hcs GUARDED_BY(hcMu);

  // Taken across reading a status and publishing it, so the events of one connector leave in
  // the order of the states they carry and the last one is never older than the state.
  Mutex publishMu;

  // ---- settings ----
  std::optional<config::ConnectorConfig> Find(std::string_view id) const;
  Result<Instance> InstanceOf(const config::ConnectorConfig& cc) const;
  Result<std::string> Seal(std::string_view plain) const;

  // ---- runners ----
  Result<std::shared_ptr<Runner>> NewRunner(const config::ConnectorConfig& cc) REQUIRES(mu);
  void RunLoop(std::shared_ptr<Runner> r);
  void ReloadRunners() EXCLUDES(mu);
  void WaitAll(const std::vector<std::shared_ptr<Runner>>& runners);
  std::shared_ptr<Runner> RunnerOf(std::string_view id) EXCLUDES(mu);
  void SetState(Runner& r, State state, std::string_view detail);
  void SetError(Runner& r, const Error& err);
  void SysLog(std::string_view id, std::string_view chatID, std::string_view text);

  // ---- status ----
  ConnectorStatus StatusOf(const config::ConnectorConfig& cc);
  View ViewOf(const config::ConnectorConfig& cc);
  void Publish(std::string_view id) EXCLUDES(mu, publishMu);

  // ---- delivery ----
  void Deliver(Runner& r, Inbound msg);
  void PairAttempt(Runner& r, const Inbound& msg);
  void BindOwner(Runner& r, const Inbound& msg);
  void ReplyAsync(Runner& r, const Inbound& msg, std::string text);

  Client HTTPClient(const Instance& inst, const KindInfo& info, Duration timeout);
};

// The configuration fingerprint: kind, name, settings but the owner keys, and sealed secrets.
std::string Signature(const config::ConnectorConfig& cc);
// Every required field filled (a default counts for settings).
bool IsConfigured(const config::ConnectorConfig& cc);

}  // namespace orvane::connector
