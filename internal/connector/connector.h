// What the chat adapters, the connector manager and the message router agree on: the operations
// of an adapter (Connector), of a chat service (Kind) and of the manager towards a running
// adapter (Host), the self-description a kind gives the app's settings form, and the registry of
// kinds.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/words.h"
#include "connector/http.h"
#include "connector/timing.h"
#include "router/inbound.h"

namespace orvane::connector {

using Inbound = router::Inbound;
using StringMap = std::map<std::string, std::string>;

struct Option {
  std::string value;
  std::string label;
};

enum class FieldType { Text, Secret, Number, Bool, URL, Select };
std::string_view FieldTypeName(FieldType t);

struct Field {
  std::string key;
  std::string label;
  FieldType type = FieldType::Text;
  bool required = false;
  bool secret = false;
  std::string placeholder;
  std::string help;
  std::string defaultValue;
  std::vector<Option> options;
};

struct KindInfo {
  std::string id;
  std::string name;
  std::string region;  // "cn" or "global"
  std::string description;
  std::string setup;
  std::vector<Field> fields;
  bool qrLogin = false;
  bool noOwner = false;
  int maxChars = 0;
  bool proxy = false;
};

// The connector as New receives it: a private copy of its settings and its opened secrets.
struct Instance {
  std::string id;
  std::string kind;
  std::string name;
  StringMap settings;
  StringMap secrets;
};

// Trying again cannot help (above all: the service refused the credentials). Recognised also
// inside a wrapped error; its text is the message alone.
inline constexpr ErrorKind ErrFatal{"fatal connector error"};
inline Error FatalError(std::string msg) { return Error(ErrFatal, std::move(msg)); }
// The message of the fatal link of the chain, or nothing when the error is not fatal.
std::optional<std::string> FatalMessage(const Error& err);

struct LoginSession {
  std::string id;
  std::string qrContent;
  int64_t expiresAt = 0;  // Unix seconds
  StringMap priv;         // the kind's own polling state; never serialised
};

enum class LoginState { Wait, Scanned, Expired, Confirmed, Error };
std::string_view LoginStateName(LoginState s);

struct LoginStatus {
  LoginState state = LoginState::Wait;
  std::string message;
  StringMap settings;  // stored into the connector on a confirmed login; never serialised
  StringMap secrets;
};

enum class State { Connecting, Connected, CircuitOpen, Error, Stopped };
// The texts the API and the events send; the app decodes the same words.
inline constexpr Word<State> kStates[] = {
    {State::Connecting, "connecting"}, {State::Connected, "connected"}, {State::CircuitOpen, "circuit_open"},
    {State::Error, "error"},           {State::Stopped, "stopped"},
};
std::string_view StateName(State s);

enum class Direction { In, Out, Sys };
std::string_view DirectionName(Direction d);

// What a running adapter calls; every operation acts on its own connector.
class Host {
 public:
  virtual ~Host() = default;
  // Applies the owner rules and hands the message to the sink; never fails.
  virtual void Deliver(Inbound msg) = 0;
  virtual std::string Get(std::string_view key) = 0;
  // A client whose wait for response headers is the time-out.
  virtual Client HTTPClient(Duration timeout) = 0;
  virtual void Logf(Direction dir, std::string_view chatID, std::string_view text) = 0;
  virtual void Set(std::string_view key, std::string_view value) = 0;
  // Adapters report only State::Connected.
  virtual void Status(State state, std::string_view detail) = 0;
};

// One adapter instance of one configured connector.
class Connector {
 public:
  virtual ~Connector() = default;
  // Connects, reports "connected", delivers messages and blocks while the connection lives.
  // Returns when ctx ends, with an error when the connection broke, or a FatalError.
  virtual Status Run(const Context& ctx, Host& host) = 0;
  // One piece of text into a chat; safe from several tasks at once and while Run runs.
  virtual Status Send(const Context& ctx, std::string_view chatID, std::string_view replyRef,
                      std::string_view text) = 0;
};

// A chat service; stateless.
class Kind {
 public:
  virtual ~Kind() = default;
  virtual KindInfo Info() const = 0;
  // Checks the settings and makes an adapter without contacting the service; cheap and free of
  // side effects (also used to explain why a connector has no runner).
  virtual Result<std::unique_ptr<Connector>> New(const Instance& inst) const = 0;
};

// The second face of a kind that logs in by QR code.
class QRLogin {
 public:
  virtual ~QRLogin() = default;
  virtual Result<LoginStatus> LoginPoll(const Context& ctx, const Instance& inst, const Client& client,
                                        const LoginSession& session) const = 0;
  virtual Result<LoginSession> LoginStart(const Context& ctx, const Instance& inst,
                                          const Client& client) const = 0;
};

// Where accepted messages go (the message router). Called synchronously on the adapter's task,
// so it must only queue the message.
using Sink = std::function<void(const Inbound& msg)>;

// ---- the registry of kinds ----

// Registers a kind under the id of its Info, replacing an earlier one. Built-in kinds are there
// from the start; tests add their own before starting a manager.
void RegisterKind(std::shared_ptr<const Kind> kind);
std::shared_ptr<const Kind> LookupKind(std::string_view id);
// Info of every registered kind in the catalogue's fixed order (unknown ids last, by id).
std::vector<KindInfo> Kinds();

// "未知的连接器类型 %q"
Error UnknownKindError(std::string_view kind);

}  // namespace orvane::connector
