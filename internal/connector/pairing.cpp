// What a running adapter reaches through its host: delivery with the owner rules, owner pairing
// by code, the connector's key/value state and message log.
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "connector/internal.h"
#include "connector/util.h"
#include "events/bus.h"
#include "guard/guard.h"
#include "store/store.h"
#include "textutil/runes.h"
#include "textutil/text.h"

namespace orvane::connector {
namespace {

// Bounds the map of tries: with 64 users in it, a wrong try from a further user is neither counted
// nor answered until the map is cleared.
constexpr int kMaxTriedUsers = 64;
// Counts the failed tries of all users together within one window; the twentieth replaces the code
// and starts the pause.
constexpr int kLockAfter = 20;
// Caps the guesses one message can hold; digit runs after the eighth are not compared.
constexpr size_t kMaxDigitRuns = 8;

constexpr std::string_view kHintReply =
    "🔒 还没有配对。请在 Orvane 应用的「连接器」页找到这个连接器的 6 位配对码，发给我完成绑定。";
constexpr std::string_view kPairedReply =
    "✅ 已绑定：此后只有你可以使用这个收藏助手。\n发送链接就会自动收藏，/help 查看全部用法。";

// IDs compare trimmed and without regard to letter case; a blank id matches nothing.
bool Authorized(const config::ConnectorConfig& cc, std::string_view userID) {
  auto owner = cc.settings.find("owner");
  if (owner != cc.settings.end() && SameUser(owner->second, userID)) return true;
  auto allow = cc.settings.find("allow");
  if (allow == cc.settings.end()) return false;
  std::string_view list = allow->second;
  while (true) {
    size_t comma = list.find(',');
    // With no comma left, substr gives the whole rest, so the last entry is compared before the
    // loop gives up.
    if (SameUser(list.substr(0, comma), userID)) return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

}  // namespace

// Gives six digits with leading zeros, such as 000042, or an empty string when the random source
// fails or 64 draws in a row are rejected. Attempt matches nothing against an empty code.
std::string NewPairCode() {
  // Rejection sampling keeps every code equally likely.
  constexpr uint32_t kRange = 1000000;
  // 4294967295 - 967295 = 4294000000, a multiple of the range. Draws from there up are thrown
  // away, because the incomplete last block would favour codes below 967296.
  constexpr uint32_t kLimit = UINT32_MAX - UINT32_MAX % kRange;
  for (int i = 0; i < 64; ++i) {
    uint32_t v = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) return "";
    if (v < kLimit) return fmt::format("{:06d}", v % kRange);
  }
  return "";
}

// The caller must hold mu_. The code and the pause are left alone, so a window that runs out
// during a pause does not end it.
void Pairing::ClearLocked(Clock::TimePoint now) {
  tries_.clear();
  hinted_.clear();
  total_ = 0;
  windowEnd_ = now + timing_.pairWindow;
}

// Lifts a running pause too, unlike the code change after too many failed tries.
void Pairing::Rotate(Clock::TimePoint now) {
  MutexLock lock(mu_);
  code_ = NewPairCode();
  pausedUntil_ = {};
  ClearLocked(now);
}

std::string Pairing::Current() {
  MutexLock lock(mu_);
  return code_;
}

// The order matters: during a pause even the right code gets silence, and a match returns before
// anything is counted, so only failed tries use up the limit.
PairOutcome Pairing::Attempt(std::string_view userID, std::string_view text, Clock::TimePoint now) {
  MutexLock lock(mu_);
  if (now > windowEnd_) ClearLocked(now);
  if (now < pausedUntil_) return PairOutcome::Silent;
  if (!code_.empty()) {
    // The code may stand anywhere in the text but must be a whole run of digits: for 012345,
    // "code: 012345." matches and "0123456" does not.
    size_t runs = 0;
    for (size_t i = 0; i < text.size() && runs < kMaxDigitRuns;) {
      if (text[i] < '0' || text[i] > '9') {
        ++i;
        continue;
      }
      size_t start = i;
      while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
      ++runs;
      std::string_view run = text.substr(start, i - start);
      // The lengths are compared first because CRYPTO_memcmp reads that many bytes from both
      // sides; its running time does not show where they differ.
      if (run.size() == code_.size() && CRYPTO_memcmp(run.data(), code_.data(), run.size()) == 0) {
        return PairOutcome::Paired;
      }
    }
  }
  auto tried = tries_.find(userID);
  if (tried == tries_.end() && tries_.size() >= kMaxTriedUsers) return PairOutcome::Silent;
  tries_[std::string(userID)]++;
  total_++;
  if (total_ >= kLockAfter) {
    code_ = NewPairCode();
    pausedUntil_ = now + timing_.pairPause;
    ClearLocked(now);
    return PairOutcome::Locked;
  }
  // One hint per user and window, so the bot does not answer each stray message.
  if (hinted_.contains(userID)) return PairOutcome::Silent;
  hinted_.insert(std::string(userID));
  return PairOutcome::Hint;
}

// ---- delivery ----

void Manager::Impl::Deliver(Runner& r, Inbound msg) {
  msg.connectorID = r.id;
  msg.kind = r.inst.kind;
  {
    MutexLock lock(r.mu);
    r.st.lastEventAt = clock.Unix();
    r.st.received++;
  }
  // The counter and the time of the last message are part of the status the app shows.
  Publish(r.id);
  if (!r.info.noOwner) {
    // Looked up afresh for each message, so an owner bound by BindOwner counts from the next one
    // on.
    auto cc = Find(r.id);
    if (!cc) return;  // deleted a moment ago
    auto owner = cc->settings.find("owner");
    if (owner == cc->settings.end() || owner->second.empty()) {
      // Without an owner nothing reaches the sink; only a private message with a user id may try
      // the code.
      if (!msg.isGroup && !msg.userID.empty()) PairAttempt(r, msg);
      return;
    }
    if (!Authorized(*cc, msg.userID)) {
      SysLog(r.id, msg.chatID, "已忽略未授权用户的消息");
      d.log.Warn("connector ignored a message from an unauthorized user",
                 {{"connector", r.id}, {"kind", r.inst.kind}});
      return;
    }
  }
  // Written after the owner check, so a chat whose writer was refused does not become the target
  // of the test message.
  if (d.db) (void)d.db->ConnectorStateSet(r.id, "last_chat", msg.chatID);
  Sink target;
  {
    // Copied under the lock and called outside it, so a slow sink does not block SetSink.
    MutexLock lock(sinkMu);
    target = sink;
  }
  if (target) target(msg);
}

void Manager::Impl::ReplyAsync(Runner& r, const Inbound& msg, std::string text) {
  // The runner must outlive the reply even when it is replaced meanwhile.
  std::shared_ptr<Runner> keep = RunnerOf(r.id);
  if (keep.get() != &r) return;  // already replaced: its adapter is gone
  // Runs on its own thread so the adapter's receive loop does not wait for the request. The
  // message fields are copied because msg may be gone by the time the thread reads them.
  std::thread([keep, chatID = msg.chatID, replyRef = msg.replyRef, text = std::move(text),
               timeout = d.timing.pairReplyTimeout] {
    guard::Recover("connector pair reply", [&] {
      auto ctx = keep->ctx.WithTimeout(std::chrono::duration_cast<Context::Clock::duration>(timeout));
      (void)keep->conn->Send(ctx, chatID, replyRef, text);
    });
  }).detach();
}

void Manager::Impl::PairAttempt(Runner& r, const Inbound& msg) {
  switch (r.pair.Attempt(msg.userID, msg.text, clock.Now())) {
    case PairOutcome::Paired:
      BindOwner(r, msg);
      return;
    case PairOutcome::Hint:
      SysLog(r.id, msg.chatID, "收到私聊，但没有带正确的配对码，已忽略");
      ReplyAsync(r, msg, std::string(kHintReply));
      return;
    case PairOutcome::Locked:
      SysLog(r.id, "", "配对码被连续猜错，已更换新码并暂停配对几分钟");
      // The code has changed, and the status shown in the app carries it.
      Publish(r.id);
      return;
    case PairOutcome::Silent:
      return;
  }
}

void Manager::Impl::BindOwner(Runner& r, const Inbound& msg) {
  bool bound = false;
  Status st = d.cfg->Update([&](config::Config& c) -> Status {
    for (auto& cc : c.connectors) {
      if (cc.id != r.id) continue;
      auto& owner = cc.settings["owner"];
      // The owner is checked again inside the update: if one was set meanwhile it stays, bound
      // remains false, and no event or reply goes out.
      if (!owner.empty()) return Ok();
      owner = msg.userID;
      if (!msg.userName.empty()) cc.settings["owner_name"] = msg.userName;
      bound = true;
      return Ok();
    }
    return Ok();
  });
  // Pairing is announced only once it is saved, so a failed write leaves the user without a false
  // confirmation.
  if (!st) {
    d.log.Warn("save owner failed", {{"connector", r.id}, {"err", st.error().Text()}});
    return;
  }
  if (!bound) return;
  SysLog(r.id, msg.chatID,
         "已绑定所有者：" + textutil::Truncate(msg.userName.empty() ? msg.userID : msg.userName, 40));
  Publish(r.id);
  if (d.bus) {
    d.bus->Publish("connector.paired",
                   events::Data({{"id", r.id}, {"owner", msg.userID}, {"owner_name", msg.userName}}));
  }
  ReplyAsync(r, msg, std::string(kPairedReply));
}

// ---- host ----

void RunnerHost::Deliver(Inbound msg) { m_->Deliver(*r_, std::move(msg)); }

// Without a database the value is blank, which an adapter sees as a first run.
std::string RunnerHost::Get(std::string_view key) {
  return m_->d.db ? m_->d.db->ConnectorStateGet(r_->id, key) : "";
}

Client RunnerHost::HTTPClient(Duration timeout) { return m_->HTTPClient(r_->inst, r_->info, timeout); }

// Message text goes to the connector's log in the database. The process log gets the text of Sys
// notes, but only the direction of other messages.
void RunnerHost::Logf(Direction dir, std::string_view chatID, std::string_view text) {
  if (m_->d.db) m_->d.db->AddConnectorLog(r_->id, DirectionName(dir), chatID, text);
  if (dir == Direction::Sys) {
    m_->d.log.Info("connector event", {{"connector", r_->id}, {"kind", r_->inst.kind}, {"note", text}});
  } else {
    m_->d.log.Debug("connector message",
                    {{"connector", r_->id}, {"kind", r_->inst.kind}, {"direction", DirectionName(dir)}});
  }
}

void RunnerHost::Set(std::string_view key, std::string_view value) {
  if (m_->d.db) (void)m_->d.db->ConnectorStateSet(r_->id, key, value);
}

// Each report of Connected adds a log entry, so an adapter should report it once per connection,
// not in each poll.
void RunnerHost::Status(State state, std::string_view detail) {
  m_->SetState(*r_, state, detail);
  if (state == State::Connected) m_->SysLog(r_->id, "", "已连接");
}

}  // namespace orvane::connector
