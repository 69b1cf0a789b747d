// The connector tests' clock, scripted kind and fixture.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/mutex.h"
#include "config/config.h"
#include "connector/manager.h"
#include "events/bus.h"
#include "store/store.h"
#include "testkit/testkit.h"

namespace orvane::connector::testing {

// Time moves only when someone sleeps on it; every sleep is recorded.
class FakeClock final : public Clock {
 public:
  TimePoint Now() override {
    MutexLock lock(mu_);
    return now_;
  }
  bool Sleep(const Context& ctx, Duration d) override {
    // A context that has already ended leaves both the clock and the record untouched, so Sleeps()
    // holds only waits that really began.
    if (ctx.Done()) return false;
    {
      MutexLock lock(mu_);
      sleeps_.push_back(d);
      now_ += std::chrono::duration_cast<TimePoint::duration>(d);
    }
    // Asked again after the lock is released: a cancel that arrived meanwhile makes the sleep
    // count as interrupted, though it is already recorded and the clock has moved.
    return !ctx.Done();
  }
  void Advance(Duration d) {
    MutexLock lock(mu_);
    // Moves time without an entry in sleeps_, which keeps a scripted run's length apart from the
    // pauses taken by the code under test.
    now_ += std::chrono::duration_cast<TimePoint::duration>(d);
  }
  std::vector<Duration> Sleeps() {
    MutexLock lock(mu_);
    return sleeps_;
  }
  void ClearSleeps() {
    MutexLock lock(mu_);
    sleeps_.clear();
  }

 private:
  Mutex mu_;
  TimePoint now_ GUARDED_BY(mu_) = TimePoint(std::chrono::seconds(1'800'000'000));
  std::vector<Duration> sleeps_ GUARDED_BY(mu_);
};

using testkit::WaitFor;

// What the scripted adapter does on each run, in order; once the script is used up it reports
// "connected" and holds the connection until cancelled.
struct Step {
  // Only Hang waits for cancellation; the other kinds return at once. None of them reports
  // Connected or sets Script::host.
  enum class Kind { Fail, Fatal, Clean, FailAfter, Hang } kind = Kind::Fail;
  std::string text;
  Duration ran{0};  // FailAfter: how long the run lasted
};

struct Sent {
  std::string chatID;
  std::string replyRef;
  std::string text;
};

// Shared by every instance of the scripted kind.
struct Script {
  Mutex mu;
  // Set by the test before the runs and sends they script.
  std::deque<Step> runs;
  std::deque<bool> sendResults;  // false: that Send fails; empty: success
  std::vector<Sent> sent GUARDED_BY(mu);
  int instancesMade GUARDED_BY(mu) = 0;
  int runsStarted GUARDED_BY(mu) = 0;
  Host* host GUARDED_BY(mu) = nullptr;  // of the current run
  FakeClock* clock = nullptr;

  std::vector<Sent> Sends() {
    MutexLock lock(mu);
    return sent;
  }
  int RunsStarted() {
    MutexLock lock(mu);
    return runsStarted;
  }
  // Null until a run gets past the script, and again once that run ends. The pointer is good only
  // while its run lasts, so fetch it anew after a restart.
  Host* CurrentHost() {
    MutexLock lock(mu);
    return host;
  }
};

class ScriptedConnector final : public Connector {
 public:
  explicit ScriptedConnector(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  Status Run(const Context& ctx, Host& host) override {
    std::optional<Step> step;
    {
      MutexLock lock(s_->mu);
      // Counted before the step is looked at, so failed and fatal runs are included.
      s_->runsStarted++;
      if (!s_->runs.empty()) {
        // Copied out so that the lock is free while the step plays; a Hang step would otherwise
        // block Sends() and the other getters until cancelled.
        step = s_->runs.front();
        s_->runs.pop_front();
      }
    }
    if (step) {
      switch (step->kind) {
        case Step::Kind::Fail:
          return Fail("{}", step->text);
        case Step::Kind::Fatal:
          // The fatal error is wrapped, so a test also covers whether the caller recognises it
          // beneath added context.
          return Fail(Wrap(FatalError(step->text), "login"));
        case Step::Kind::Clean:
          return Ok();
        case Step::Kind::FailAfter:
          // With ran = 90s the clock shows a run longer than the default runReset of 60s, though
          // no real time passes.
          s_->clock->Advance(step->ran);
          return Fail("{}", step->text);
        case Step::Kind::Hang:
          while (!ctx.Done()) ctx.SleepFor(std::chrono::seconds(5));
          return Ok();
      }
    }
    {
      MutexLock lock(s_->mu);
      // Stored before Connected is reported, so a test that waits for that state finds
      // CurrentHost() set.
      s_->host = &host;
    }
    host.Status(State::Connected, "bot@test");
    while (!ctx.Done()) ctx.SleepFor(std::chrono::seconds(5));
    MutexLock lock(s_->mu);
    // A later run may have stored its own host by now; only this run's pointer is cleared.
    if (s_->host == &host) s_->host = nullptr;
    return Ok();
  }
  Status Send(const Context&, std::string_view chatID, std::string_view replyRef,
              std::string_view text) override {
    MutexLock lock(s_->mu);
    if (!s_->sendResults.empty()) {
      // One entry is used up per Send. With {false, true} the first Send fails and leaves nothing
      // in sent, the second is recorded, and later ones succeed because the queue is empty.
      bool ok = s_->sendResults.front();
      s_->sendResults.pop_front();
      if (!ok) return Fail("scripted send failure");
    }
    s_->sent.push_back({std::string(chatID), std::string(replyRef), std::string(text)});
    return Ok();
  }

 private:
  std::shared_ptr<Script> s_;
};

class ScriptedKind final : public Kind, public QRLogin {
 public:
  ScriptedKind(std::shared_ptr<Script> s, int maxChars = 20) : s_(std::move(s)), maxChars_(maxChars) {}
  KindInfo Info() const override {
    return KindInfo{
        .id = "scripted",
        .name = "Scripted",
        .region = "global",
        .description = "test kind",
        .fields =
            {{.key = "greeting", .label = "g", .type = FieldType::Text},
             {.key = "token", .label = "t", .type = FieldType::Secret, .required = true, .secret = true},
             {.key = "retries",
              .label = "r",
              .type = FieldType::Number,
              .required = true,
              .defaultValue = "3"}},
        .qrLogin = true,
        .maxChars = maxChars_};
  }
  Result<std::unique_ptr<Connector>> New(const Instance& inst) const override {
    // Refused before the count goes up, so instancesMade covers only connectors really built.
    if (!inst.secrets.contains("token") || inst.secrets.at("token").empty()) return Fail("请填写 token");
    MutexLock lock(s_->mu);
    s_->instancesMade++;
    // The connectors made here share one Script, so the steps carry on where they stopped when a
    // restart builds a new instance.
    return std::make_unique<ScriptedConnector>(s_);
  }
  // QR login: a session "s-<n>"; the poll answers what `loginAnswer` holds.
  Result<LoginSession> LoginStart(const Context&, const Instance& inst, const Client&) const override {
    MutexLock lock(s_->mu);
    // logins_ has no lock of its own; the script's mutex guards it. The first login is "s-1", the
    // next "s-2".
    return LoginSession{.id = "s-" + std::to_string(++logins_), .qrContent = "qr:" + inst.id, .expiresAt = 1};
  }
  Result<LoginStatus> LoginPoll(const Context&, const Instance&, const Client&,
                                const LoginSession&) const override {
    MutexLock lock(s_->mu);
    return loginAnswer;
  }
  mutable LoginStatus loginAnswer;

 private:
  std::shared_ptr<Script> s_;
  int maxChars_;
  mutable int logins_ = 0;
};

// A store, settings, a bus and a manager on a fake clock in a fresh folder.
class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    script_ = std::make_shared<Script>();
    script_->clock = clock_.get();
    kind_ = std::make_shared<ScriptedKind>(script_);
    RegisterKind(kind_);
    auto db = store::DB::Open(dir_ / "orvane.db");
    ASSERT_TRUE(db) << db.error().Text();
    db_ = std::move(*db);
    auto cfg = config::Manager::Load(dir_ / "config.toml", box_);
    ASSERT_TRUE(cfg) << cfg.error().Text();
    cfg_ = std::move(*cfg);
    // Subscribed before the manager exists, so its first status events are not missed.
    sub_ = bus_.Subscribe(0);
    Timing timing;
    timing.stopWait = std::chrono::seconds(5);
    // The manager gets plain pointers to cfg_, db_ and bus_; these are declared before mgr_ and
    // therefore destroyed after it.
    mgr_ = std::make_unique<Manager>(Deps{
        .cfg = cfg_.get(), .db = db_.get(), .bus = &bus_, .box = box_, .timing = timing, .clock = clock_});
    mgr_->SetSink([this](const Inbound& m) {
      MutexLock lock(inMu_);
      inbound_.push_back(m);
    });
  }
  void TearDown() override {
    // Stopped while inMu_ and inbound_ still exist: the sink uses them, yet they are declared
    // after mgr_ and so destroyed before it.
    mgr_->Stop();
    sub_.cancel();
  }

  // Adds a scripted connector straight into the settings.
  void AddScripted(std::string id, bool enabled = true, std::map<std::string, std::string> settings = {}) {
    auto sealed = box_.Encrypt("tok");
    ASSERT_TRUE(sealed);
    auto st = cfg_->Update([&](config::Config& c) -> Status {
      c.connectors.push_back({.id = id,
                              .kind = "scripted",
                              .name = id,
                              .enabled = enabled,
                              .settings = settings,
                              .secrets = {{"token", *sealed}}});
      return Ok();
    });
    ASSERT_TRUE(st) << st.error().Text();
  }

  ConnectorStatus StatusOf(std::string_view id) {
    auto v = mgr_->ViewOf(id);
    return v ? v->status : ConnectorStatus{};
  }
  bool WaitState(std::string_view id, State state) {
    // Looks at the current view only, so a state that comes and goes between two looks can be
    // missed; StatusEvents keeps the history.
    return WaitFor([&] { return StatusOf(id).state == state; });
  }

  // Every "connector.status" payload published so far for one connector.
  std::vector<nlohmann::ordered_json> StatusEvents(std::string_view id) {
    // An already expired context makes Pop hand out what is queued and not wait for more.
    Context expired = Context().WithTimeout(std::chrono::nanoseconds(0));
    while (auto ev = sub_.queue->Pop(expired)) events_.push_back(*ev);
    std::vector<nlohmann::ordered_json> out;
    for (const auto& ev : events_) {
      // data is tested before it is read, as an event may carry none. Events of other ids stay in
      // events_ for a later call.
      if (ev.type == "connector.status" && ev.data && (*ev.data)["id"] == id) out.push_back(*ev.data);
    }
    return out;
  }
  std::vector<Inbound> Inbounds() {
    MutexLock lock(inMu_);
    return inbound_;
  }
  std::vector<std::string> LogLines(std::string_view id) {
    std::vector<std::string> out;
    auto rows = db_->ListConnectorLogs(id, 500);
    if (!rows) return out;
    // Walked backwards, so the lines come in the reverse of the store's order. A failed read gives
    // an empty list, not a test failure.
    for (auto it = rows->rbegin(); it != rows->rend(); ++it) out.push_back(it->direction + "|" + it->summary);
    return out;
  }

  testkit::TempDir dir_;
  secret::Box box_ = secret::NewBox(std::string(32, 'k'));
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::shared_ptr<Script> script_;
  std::shared_ptr<ScriptedKind> kind_;
  std::unique_ptr<store::DB> db_;
  std::unique_ptr<config::Manager> cfg_;
  events::Bus bus_;
  events::Subscription sub_;
  std::vector<events::Event> events_;
  std::unique_ptr<Manager> mgr_;
  Mutex inMu_;
  std::vector<Inbound> inbound_ GUARDED_BY(inMu_);
};

}  // namespace orvane::connector::testing
