/*
 * Turns the connector enums into their text forms, finds the fatal link in an error chain, and
 * keeps the process-wide table of chat services by id. The table is built with its built-in kinds
 * on first use, whichever registry function comes first. Lookups and listings then share a reader
 * lock, while a registration takes the writer lock.
 */
#include "connector/connector.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <shared_mutex>

#include "base/mutex.h"
#include "connector/dingtalk.h"
#include "connector/feishu.h"
#include "connector/util.h"
#include "connector/wechat.h"
#include "connector/wecom.h"

namespace orvane::connector {

std::string_view FieldTypeName(FieldType t) {
  switch (t) {
    case FieldType::Text:
      return "text";
    case FieldType::Secret:
      return "secret";
    case FieldType::Number:
      return "number";
    case FieldType::Bool:
      return "bool";
    case FieldType::URL:
      return "url";
    case FieldType::Select:
      return "select";
  }
  return "text";
}

std::string_view LoginStateName(LoginState s) {
  switch (s) {
    case LoginState::Wait:
      return "wait";
    case LoginState::Scanned:
      return "scanned";
    case LoginState::Expired:
      return "expired";
    case LoginState::Confirmed:
      return "confirmed";
    case LoginState::Error:
      return "error";
  }
  return "error";
}

// StateName relies on this table following the enum's order. The size check counts up to Stopped,
// so Stopped has to remain the last enumerator.
static_assert(WordsInOrder(kStates) && std::size(kStates) == static_cast<size_t>(State::Stopped) + 1);

std::string_view StateName(State s) { return TextOf(kStates, s); }

std::string_view DirectionName(Direction d) {
  switch (d) {
    case Direction::In:
      return "in";
    case Direction::Out:
      return "out";
    case Direction::Sys:
      return "sys";
  }
  return "sys";
}

// Walks from the outermost error inwards and stops at the first fatal link, so text added by outer
// wrappers is dropped: "run" wrapping a fatal "bad token" gives "bad token".
std::optional<std::string> FatalMessage(const Error& err) {
  for (Error e = err;; e = e.Cause()) {
    if (e.Kind() == &ErrFatal) return e.Message();
    if (!e.HasCause()) return std::nullopt;
  }
}

Error UnknownKindError(std::string_view kind) { return Error("未知的连接器类型 " + Quote(kind)); }

namespace detail {
std::shared_ptr<const Kind> NewWebhookKind();
std::shared_ptr<const Kind> NewTelegramKind();
std::shared_ptr<const Kind> NewSlackKind();
std::shared_ptr<const Kind> NewDiscordKind();
std::shared_ptr<const Kind> NewMatrixKind();
std::shared_ptr<const Kind> NewEmailKind();
}  // namespace detail

namespace {

struct Registry {
  SharedMutex mu;
  // The transparent comparator lets find take a string_view without building a string.
  std::map<std::string, std::shared_ptr<const Kind>, std::less<>> kinds GUARDED_BY(mu);
};

Registry& TheRegistry() {
  // Initialised once even when threads race here, and never deleted, so it stays usable during
  // static destruction. A built-in kind's factory or Info must not call back into the registry, as
  // this initialiser would be re-entered.
  static Registry* r = [] {
    auto* reg = new Registry;
    WriterLock lock(reg->mu);
    for (auto kind : {detail::NewWebhookKind(), detail::NewTelegramKind(), detail::NewSlackKind(),
                      detail::NewDiscordKind(), detail::NewMatrixKind(), detail::NewEmailKind(),
                      NewWeChatKind(), NewWeComKind(), NewFeishuKind(), NewDingTalkKind()}) {
      reg->kinds[kind->Info().id] = kind;
    }
    return reg;
  }();
  return *r;
}

constexpr std::array<std::string_view, 10> kOrder = {"wechat", "wecom",   "feishu", "dingtalk", "telegram",
                                                     "slack",  "discord", "matrix", "email",    "webhook"};

// An id outside kOrder gets 10, one past the last known rank.
size_t Rank(std::string_view id) {
  auto it = std::find(kOrder.begin(), kOrder.end(), id);
  return static_cast<size_t>(it - kOrder.begin());
}

}  // namespace

void RegisterKind(std::shared_ptr<const Kind> kind) {
  auto& r = TheRegistry();
  WriterLock lock(r.mu);
  // The move happens inside the assignment, after Info has supplied the key. Info runs under the
  // writer lock, so it must not use the registry.
  r.kinds[kind->Info().id] = std::move(kind);
}

std::shared_ptr<const Kind> LookupKind(std::string_view id) {
  auto& r = TheRegistry();
  ReaderLock lock(r.mu);
  auto it = r.kinds.find(id);
  // The caller shares ownership, so a kind it holds outlives a later replacement.
  return it == r.kinds.end() ? nullptr : it->second;
}

std::vector<KindInfo> Kinds() {
  std::vector<KindInfo> out;
  {
    auto& r = TheRegistry();
    ReaderLock lock(r.mu);
    for (const auto& [id, kind] : r.kinds) out.push_back(kind->Info());
  }
  std::stable_sort(out.begin(), out.end(), [](const KindInfo& a, const KindInfo& b) {
    size_t ra = Rank(a.id), rb = Rank(b.id);
    // Equal ranks mean unknown ids: "abc" and "xyz" both rank 10 and sort by id, after "webhook"
    // at 9.
    return ra != rb ? ra < rb : a.id < b.id;
  });
  return out;
}

}  // namespace orvane::connector
