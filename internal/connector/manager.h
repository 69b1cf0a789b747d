// The connector manager: one runner per enabled connector of the settings, each running its
// adapter with back-off, a circuit breaker and a fatal stop; owner pairing and delivery; replies
// cut into pieces; views and edits of the connector settings; QR-code logins.
//
//   connector::Manager conn({.cfg = cfg, .db = db, .bus = &bus, .log = log, .box = box});
//   conn.SetSink([&](const connector::Inbound& m) { router.Handle(m); });
//   conn.Start();
//   ...
//   conn.Stop();
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "connector/connector.h"
#include "connector/timing.h"
#include "logx/log.h"
#include "secret/secret.h"

namespace orvane::config {
class Manager;
}
namespace orvane::store {
class DB;
}
namespace orvane::events {
class Bus;
}

namespace orvane::connector {

struct Deps {
  config::Manager* cfg = nullptr;
  store::DB* db = nullptr;
  events::Bus* bus = nullptr;  // nothing is published without one
  logx::Log log;
  std::optional<secret::Box> box;  // without one, sealed secrets cannot be opened
  Timing timing;
  std::shared_ptr<Clock> clock;  // the system clock when empty
  std::string extraCA;           // a certificate file the connectors' clients trust as well
};

// The live status of one connector ("connector.status").
struct ConnectorStatus {
  std::string id;
  std::string kind;
  std::string name;
  bool enabled = false;
  State state = State::Stopped;
  std::string detail;
  int64_t since = 0;
  std::string lastError;
  int64_t lastEventAt = 0;
  int64_t reconnects = 0;
  int64_t received = 0;
  std::string owner;
  std::string ownerName;
  std::string pairCode;
  bool configured = false;
};

struct View {
  ConnectorStatus status;
  StringMap settings;
  std::vector<std::string> secretKeys;  // names of the non-empty stored secrets, sorted
};

struct SaveRequest {
  std::string id;
  std::string kind;
  std::string name;
  std::optional<bool> enabled;
  StringMap settings;
  StringMap secrets;  // plain values as typed
  std::vector<std::string> clearSecrets;
};

class Manager {
 public:
  explicit Manager(Deps deps);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Set before Start; while unset, accepted messages go nowhere.
  void SetSink(Sink sink);

  void Start();
  void Stop();
  void Reload();
  Status Restart(std::string_view id);

  // Sends a reply cut to the kind's size, piece by piece.
  Status Send(const Context& ctx, std::string_view id, std::string_view chatID, std::string_view replyRef,
              std::string_view text);
  // The fixed test message to the chat that last wrote to the connector.
  Status SendTest(const Context& ctx, std::string_view id);

  std::vector<View> Views();
  std::optional<View> ViewOf(std::string_view id);
  Result<View> Save(const SaveRequest& req);
  Status Delete(std::string_view id);
  Status ResetOwner(std::string_view id);

  Result<LoginSession> LoginStart(const Context& ctx, std::string_view id);
  Result<LoginStatus> LoginPoll(const Context& ctx, std::string_view sessionID);

  // A client for a connector, shared through the cache (proxy choice and time-out).
  Client HTTPClientFor(const Instance& inst, const KindInfo& info, Duration timeout);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace orvane::connector
