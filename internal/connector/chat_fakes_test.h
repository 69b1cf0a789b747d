// A fake WebSocket gateway for the chat adapters' tests: plain ws:// on 127.0.0.1, each
// connection handed to the test's script on a thread of its own. The network side is the
// shared fake service of fake_peer_test.h; this adds the blocking, scripted view of it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "connector/fake_peer_test.h"

namespace orvane::connector::testing {

// One accepted WebSocket connection as the script sees it.
class WSPeer {
 public:
  explicit WSPeer(std::shared_ptr<peer::WSPeer> peer) : peer_(std::move(peer)) {}
  // False once the connection is gone.
  bool Send(const std::string& text) {
    peer_->SendText(text);
    return !peer_->Closed();
  }
  // The next text, or nothing once the connection is gone.
  std::optional<std::string> Read() {
    auto frame = peer_->WaitFrame(next_, std::chrono::hours(1));  // the connection's end wakes it first
    if (!frame) return std::nullopt;
    ++next_;
    return std::move(frame->data);
  }
  void Close(uint16_t code) { peer_->Close(code); }

 private:
  std::shared_ptr<peer::WSPeer> peer_;
  size_t next_ = 0;
};

class FakeGateway {
 public:
  using Script = std::function<void(WSPeer&, int connection)>;
  explicit FakeGateway(Script script) : script_(std::move(script)) {
    service_.emplace();
    service_->OnWS([this](std::shared_ptr<peer::WSPeer> p) {
      MutexLock lock(mu_);
      int n = ++connections_;
      scripts_.emplace_back([this, n, p = std::move(p)] {
        WSPeer peer(p);
        script_(peer, n);
        p->DropAfterSends();  // the connection lasts as long as its script
      });
    });
  }
  ~FakeGateway() {
    // Closing the service ends every connection, which wakes the scripts waiting on one.
    service_.reset();
    std::vector<std::thread> scripts;
    {
      MutexLock lock(mu_);
      scripts.swap(scripts_);
    }
    for (auto& t : scripts) t.join();
  }
  std::string URL(std::string_view path = "/ws") const { return service_->WSBase() + std::string(path); }
  std::vector<std::string> Targets() {
    std::vector<std::string> out;
    for (const auto& r : service_->Requests()) out.push_back(r.target);
    return out;
  }

 private:
  Script script_;
  Mutex mu_;
  std::vector<std::thread> scripts_ GUARDED_BY(mu_);
  int connections_ GUARDED_BY(mu_) = 0;
  std::optional<peer::FakeService> service_;
};

}  // namespace orvane::connector::testing
