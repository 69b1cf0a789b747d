// A fake chat service for the adapter tests: HTTP answers from a handler the test sets, and
// WebSocket connections the test drives frame by frame, on 127.0.0.1 (plain or TLS with a
// certificate authority made for the run). Every request and every frame is recorded; a test
// clock whose sleeps wait for the test to move it; a Host that records what the adapter does.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "connector/connector.h"
#include "connector/http.h"
#include "connector/timing.h"
#include "testkit/testkit.h"
#include "textutil/ascii.h"

namespace boost::asio {
class io_context;
}

namespace orvane::connector::peer {

using namespace std::chrono_literals;

using testkit::TestCA;
using testkit::WaitFor;

struct Request {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

struct Answer {
  int status = 200;
  std::string body = "{}";
};

struct Frame {
  bool binary = false;
  std::string data;
};

// One WebSocket connection as the service sees it.
class WSPeer {
 public:
  explicit WSPeer(std::string target) : target_(std::move(target)) {}
  const std::string& Target() const { return target_; }

  void Send(Frame f) {
    Post([this, f = std::move(f)] { Enqueue({.frame = f}); });
  }
  void SendText(std::string s) { Send({false, std::move(s)}); }
  void SendBinary(std::string s) { Send({true, std::move(s)}); }
  // Ends the connection without a closing handshake.
  void Drop() {
    Post([this] {
      if (drop_) drop_();
    });
  }
  // A closing handshake with this code, once what was sent before has gone out (plain ws:// only).
  void Close(uint16_t code) {
    Post([this, code] { Enqueue({.kind = Outgoing::Kind::Close, .code = code}); });
  }
  // Ends the connection without a closing handshake once what was sent before has gone out.
  void DropAfterSends() {
    Post([this] { Enqueue({.kind = Outgoing::Kind::Drop}); });
  }

  std::vector<Frame> Received() {
    MutexLock lock(mu_);
    return received_;
  }
  // Waits for the n-th frame (from 0) the adapter sent; nothing once the connection ended without it.
  std::optional<Frame> WaitFrame(size_t n, std::chrono::seconds limit = 20s) {
    MutexLock lock(mu_);
    cv_.wait_for(lock, limit, [&]() REQUIRES(mu_) { return received_.size() > n || closed_; });
    if (received_.size() <= n) return std::nullopt;
    return received_[n];
  }
  int Pings() {
    MutexLock lock(mu_);
    return pings_;
  }
  bool Closed() {
    MutexLock lock(mu_);
    return closed_;
  }

  // ---- used by the server ----
  template <typename WS>
  void Bind(WS& ws, boost::asio::io_context& ioc, std::function<void()> drop);
  void Record(Frame f) {
    MutexLock lock(mu_);
    received_.push_back(std::move(f));
    cv_.notify_all();
  }
  void MarkClosed() {
    MutexLock lock(mu_);
    closed_ = true;
    ioc_ = nullptr;
    cv_.notify_all();
  }

 private:
  // What goes out on the I/O thread, one at a time, in the order the test asked for it.
  struct Outgoing {
    enum class Kind { Frame, Close, Drop };
    Kind kind = Kind::Frame;
    Frame frame;
    uint16_t code = 0;
  };

  void Post(std::function<void()> fn);
  void Enqueue(Outgoing o) {
    out_.push_back(std::move(o));
    if (out_.size() == 1) WriteNext();
  }
  void WriteNext() {
    if (out_.empty()) return;
    auto next = [this](bool ok) {
      out_.pop_front();
      if (ok) WriteNext();
    };
    const Outgoing& o = out_.front();
    switch (o.kind) {
      case Outgoing::Kind::Frame:
        return write_(o.frame, next);
      case Outgoing::Kind::Close:
        return close_(o.code, next);
      case Outgoing::Kind::Drop:
        if (drop_) drop_();
        return next(false);
    }
  }

  std::string target_;
  Mutex mu_;
  std::condition_variable_any cv_;
  boost::asio::io_context* ioc_ = nullptr;
  std::function<void()> drop_;
  std::function<void(const Frame&, std::function<void(bool)>)> write_;
  std::function<void(uint16_t, std::function<void(bool)>)> close_;
  std::deque<Outgoing> out_;  // the I/O thread's
  std::vector<Frame> received_ GUARDED_BY(mu_);
  int pings_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
};

// The service's network side lives in fake_peer_test.cpp: compiled once for every test that
// uses it, not once per test file.
class FakeService {
 public:
  using Handler = std::function<Answer(const Request&)>;

  // Plain HTTP without a CA, TLS with one.
  explicit FakeService(const TestCA* ca = nullptr);
  ~FakeService();

  // "http://127.0.0.1:<port>" or "https://…".
  std::string Base() const;
  std::string WSBase() const;
  uint16_t Port() const;

  void OnHTTP(Handler h);
  std::vector<Request> Requests();
  // Requests whose target starts with the prefix.
  std::vector<Request> Requests(const std::string& prefix);
  // Called on the connection's own thread for every WebSocket once it is open, before any of
  // its frames is read.
  void OnWS(std::function<void(std::shared_ptr<WSPeer>)> fn);
  // The n-th WebSocket connection (from 0), once it is open.
  std::shared_ptr<WSPeer> WaitWS(size_t n, std::chrono::seconds limit = 20s);
  size_t WSCount();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// Time moves only when the test advances it; a sleep waits until then (or its context ends).
class ManualClock final : public Clock {
 public:
  TimePoint Now() override {
    MutexLock lock(mu_);
    return now_;
  }
  bool Sleep(const Context& ctx, Duration d) override {
    // Made before the lock is taken and ended after it is released: a callback running on the
    // cancelling thread takes the lock too.
    std::stop_callback wake(ctx.Token(), [this] {
      MutexLock l(mu_);
      cv_.notify_all();
    });
    MutexLock lock(mu_);
    auto until = now_ + std::chrono::duration_cast<TimePoint::duration>(d);
    sleeping_.push_back(d);
    cv_.notify_all();
    while (now_ < until && !ctx.Done()) cv_.wait_for(lock, 50ms);  // the deadline of ctx is polled
    sleeping_.erase(std::find(sleeping_.begin(), sleeping_.end(), d));
    return now_ >= until && !ctx.Done();
  }
  void Advance(Duration d) {
    MutexLock lock(mu_);
    now_ += std::chrono::duration_cast<TimePoint::duration>(d);
    cv_.notify_all();
  }
  // Waits until some task sleeps for exactly d.
  bool WaitSleeper(Duration d, std::chrono::seconds limit = testkit::kPatience) {
    MutexLock lock(mu_);
    return cv_.wait_for(lock, limit, [&]() REQUIRES(mu_) {
      return std::find(sleeping_.begin(), sleeping_.end(), d) != sleeping_.end();
    });
  }

 private:
  Mutex mu_;
  std::condition_variable_any cv_;
  TimePoint now_ GUARDED_BY(mu_) = TimePoint(std::chrono::seconds(1'800'000'000));
  std::vector<Duration> sleeping_ GUARDED_BY(mu_);
};

// What a running adapter did to its host.
class RecordingHost final : public Host {
 public:
  explicit RecordingHost(std::string extraCA = "") : ca_(std::move(extraCA)) {}
  void Deliver(Inbound msg) override {
    MutexLock lock(mu_);
    delivered_.push_back(std::move(msg));
  }
  std::string Get(std::string_view key) override {
    MutexLock lock(mu_);
    auto it = kv_.find(std::string(key));
    return it == kv_.end() ? "" : it->second;
  }
  Client HTTPClient(Duration timeout) override {
    MutexLock lock(mu_);
    timeouts_.push_back(timeout);
    return NewClient("", timeout, ca_);
  }
  void Logf(Direction, std::string_view, std::string_view) override {}
  void Set(std::string_view key, std::string_view value) override {
    MutexLock lock(mu_);
    kv_[std::string(key)] = std::string(value);
  }
  void Status(State state, std::string_view) override {
    MutexLock lock(mu_);
    if (state == State::Connected) ++connected_;
  }
  std::vector<Inbound> Delivered() {
    MutexLock lock(mu_);
    return delivered_;
  }
  int Connected() {
    MutexLock lock(mu_);
    return connected_;
  }

 private:
  std::string ca_;
  Mutex mu_;
  std::vector<Inbound> delivered_ GUARDED_BY(mu_);
  std::map<std::string, std::string> kv_ GUARDED_BY(mu_);
  std::vector<Duration> timeouts_ GUARDED_BY(mu_);
  int connected_ GUARDED_BY(mu_) = 0;
};

// Runs an adapter's Run on a task of its own; the result arrives once it returns.
class RunTask {
 public:
  RunTask(Connector& c, Host& h) : ctx_(Context().WithCancel()) {
    thread_ = std::thread([this, &c, &h] {
      Status st = c.Run(ctx_, h);
      MutexLock lock(mu_);
      result_ = st;
      cv_.notify_all();
    });
  }
  ~RunTask() {
    ctx_.Cancel();
    thread_.join();
  }
  // The result of Run, once it ended within the limit.
  std::optional<Status> Wait(std::chrono::seconds limit = 20s) {
    MutexLock lock(mu_);
    cv_.wait_for(lock, limit, [&]() REQUIRES(mu_) { return result_.has_value(); });
    return result_;
  }
  void Cancel() { ctx_.Cancel(); }

 private:
  Context ctx_;
  Mutex mu_;
  std::condition_variable_any cv_;
  std::optional<Status> result_ GUARDED_BY(mu_);
  std::thread thread_;
};

}  // namespace orvane::connector::peer
