// Replies, the views and edits of connector settings, and QR-code logins.
#include <fmt/format.h>

#include "connector/internal.h"
#include "connector/util.h"
#include "store/store.h"

namespace orvane::connector {
namespace {

constexpr std::string_view kTestText = "✅ Orvane 连接正常。发送链接即可收藏，/help 查看用法。";

Error NoSuchConnector(std::string_view id) { return Error("连接器 " + Quote(id) + " 不存在"); }

}  // namespace

// ---- replies ----

Status Manager::Send(const Context& ctx, std::string_view id, std::string_view chatID,
                     std::string_view replyRef, std::string_view text) {
  auto r = impl_->RunnerOf(id);
  if (!r) return Fail("连接器 {} 未启用", id);
  // Read once, before the first piece. A connection lost midway shows up as a failing send.
  State state = r->Snapshot().state;
  if (state != State::Connected) return Fail("连接器未连接（{}）", StateName(state));
  auto pieces = Chunk(text, r->info.maxChars);
  Clock& clock = impl_->clock;
  for (size_t i = 0; i < pieces.size(); ++i) {
    const std::string& piece = pieces[i];
    // A blank piece is skipped together with the pause after it.
    if (TrimSpace(piece).empty()) continue;
    Status st = r->conn->Send(ctx, chatID, replyRef, piece);
    // Each piece gets one retry after a pause. If that fails too, the remaining pieces are not
    // sent, while the earlier ones have already gone out; the error then quotes both failures. A
    // cancelled context returns the first error without a retry.
    if (!st) {
      if (ctx.Done()) return st;
      if (!clock.Sleep(ctx, impl_->d.timing.sendRetry)) return st;
      Status again = r->conn->Send(ctx, chatID, replyRef, piece);
      if (!again) return Fail("{}；重试仍失败：{}", st.error().Text(), again.error().Text());
    }
    // Pauses only between pieces: with three of them, after the first and the second.
    if (i + 1 < pieces.size() && !clock.Sleep(ctx, impl_->d.timing.sendGap)) {
      Status status = ctx.Err();
      // An interrupted pause must not end in success while pieces are unsent, so a context that
      // reports no error is turned into ErrCanceled.
      return status ? Fail(ErrCanceled) : Fail(status.error());
    }
  }
  return Ok();
}

Status Manager::SendTest(const Context& ctx, std::string_view id) {
  if (!impl_->RunnerOf(id)) return Fail("连接器未启用");
  // The test goes to the chat stored as last_chat. Without a database the result is the same as
  // when no message has arrived yet.
  std::string chat = impl_->d.db ? impl_->d.db->ConnectorStateGet(id, "last_chat") : "";
  if (chat.empty()) return Fail("还没有收到过消息，请先在该平台给机器人发一条消息");
  return Send(ctx, id, chat, "", kTestText);
}

// ---- views and edits ----

std::vector<View> Manager::Views() {
  std::vector<View> out;
  for (const auto& cc : impl_->d.cfg->Get().connectors) out.push_back(impl_->ViewOf(cc));
  return out;
}

std::optional<View> Manager::ViewOf(std::string_view id) {
  auto cc = impl_->Find(id);
  if (!cc) return std::nullopt;
  return impl_->ViewOf(*cc);
}

// Creates or edits a connector. An unknown kind in the request is refused at once only when there
// is no id; with an id, the stored record's own kind decides.
Result<View> Manager::Save(const SaveRequest& req) {
  auto givenKind = LookupKind(req.kind);
  if (!givenKind && req.id.empty()) return Fail(UnknownKindError(req.kind));
  std::string savedID;
  std::string name(TrimSpace(req.name));
  TRY(impl_->d.cfg->Update([&](config::Config& c) -> Status {
    config::ConnectorConfig* rec = nullptr;
    if (!req.id.empty()) {
      for (auto& cc : c.connectors) {
        if (cc.id == req.id) rec = &cc;  // the last one with this id
      }
    }
    // An id that matches no record also creates one, under that id, provided the kind is known.
    // Without an id, a "discord" connector gets "discord-" plus random hex digits.
    if (!rec) {
      if (!givenKind) return Fail(NoSuchConnector(req.id));
      config::ConnectorConfig fresh;
      fresh.id = req.id.empty() ? req.kind + "-" + RandHex(2) : req.id;
      fresh.kind = req.kind;
      fresh.name = name.empty() ? givenKind->Info().name : name;
      c.connectors.push_back(std::move(fresh));
      // Taken after the push, which may move the vector's elements and would leave an earlier
      // pointer dangling.
      rec = &c.connectors.back();
    }
    // Looked up from the record because the request's kind is not applied to an existing
    // connector; the fields below must belong to the stored kind.
    auto kind = LookupKind(rec->kind);
    if (!kind) return Fail(UnknownKindError(rec->kind));
    KindInfo info = kind->Info();
    if (!name.empty()) rec->name = name;
    if (req.enabled) rec->enabled = *req.enabled;
    auto fieldOf = [&](std::string_view key) -> const Field* {
      for (const auto& f : info.fields) {
        if (f.key == key) return &f;
      }
      return nullptr;
    };
    for (const auto& [k, v] : req.settings) {
      const Field* f = fieldOf(k);
      // These keys are no form fields of a kind but may still be set here. Other unknown keys are
      // dropped, and so are secret fields, which would otherwise be stored unsealed among the
      // settings.
      bool reserved = k == "owner" || k == "owner_name" || k == "allow";
      if ((!f && !reserved) || (f && f->secret)) continue;
      std::string_view value = TrimSpace(v);
      // A blank value removes the setting, so the key is absent instead of present and empty.
      if (value.empty())
        rec->settings.erase(k);
      else
        rec->settings[k] = std::string(value);
    }
    for (const auto& [k, v] : req.secrets) {
      const Field* f = fieldOf(k);
      // An empty secret means "unchanged", so a form can be saved without sending the stored one
      // back. Removal goes through clearSecrets.
      if (!f || !f->secret || v.empty()) continue;
      rec->secrets[k] = TRY(impl_->Seal(TrimSpace(v)));
    }
    // Runs after the new secrets are stored, so a key named in both ends up removed.
    for (const auto& k : req.clearSecrets) rec->secrets.erase(k);
    savedID = rec->id;
    return Ok();
  }));
  Reload();
  // Looked up afresh after the reload; it is missing if the connector was deleted in the meantime.
  auto view = ViewOf(savedID);
  impl_->Publish(savedID);
  if (!view) return Fail(NoSuchConnector(savedID));
  return *view;
}

Status Manager::Delete(std::string_view id) {
  bool removed = false;
  TRY(impl_->d.cfg->Update([&](config::Config& c) -> Status {
    removed = std::erase_if(c.connectors, [&](const config::ConnectorConfig& cc) { return cc.id == id; }) > 0;
    return Ok();
  }));
  if (!removed) return Fail(NoSuchConnector(id));
  Reload();
  // Done last and its result ignored: the connector is already gone from the config, so a failure
  // here does not undo or fail the delete.
  if (impl_->d.db) (void)impl_->d.db->ConnectorStateClear(id);
  return Ok();
}

Status Manager::ResetOwner(std::string_view id) {
  TRY(impl_->d.cfg->Update([&](config::Config& c) -> Status {
    for (auto& cc : c.connectors) {
      if (cc.id != id) continue;
      cc.settings.erase("owner");
      cc.settings.erase("owner_name");
      return Ok();
    }
    return Fail(NoSuchConnector(id));
  }));
  // A running connector gets its pairing rotated in place, without a reload. One that is not
  // running has no runner and only loses the stored owner.
  if (auto r = impl_->RunnerOf(id)) r->pair.Rotate(impl_->clock.Now());
  impl_->Publish(id);
  return Ok();
}

// ---- QR-code logins ----

namespace {

// When the secrets cannot be opened, the instance keeps its id, kind and settings and has no
// secrets.
Instance LoginInstance(Manager::Impl& m, const config::ConnectorConfig& cc) {
  auto inst = m.InstanceOf(cc);
  if (inst) return *inst;
  // A secret that no longer opens must not block the login that replaces it.
  return Instance{.id = cc.id, .kind = cc.kind, .settings = cc.settings};
}

}  // namespace

Result<LoginSession> Manager::LoginStart(const Context& ctx, std::string_view id) {
  auto cc = impl_->Find(id);
  if (!cc) return Fail(NoSuchConnector(id));
  auto kind = LookupKind(cc->kind);
  // An unknown kind gives a null pointer, and the cast of null is null, so it ends in the same
  // error as a kind without QR login.
  auto* qr = dynamic_cast<const QRLogin*>(kind.get());
  if (!qr) return Fail("该类型不支持扫码登录");
  Instance inst = LoginInstance(*impl_, *cc);
  Client client = impl_->HTTPClient(inst, kind->Info(), 20s);
  // The network request finishes before loginMu is taken, so a slow service does not block other
  // logins.
  LoginSession sess = TRY(qr->LoginStart(ctx, inst, client));
  auto now = impl_->clock.Now();
  MutexLock lock(impl_->loginMu);
  // Old sessions are swept out only here, when a new one starts; one exactly loginMaxAge old is
  // still kept.
  std::erase_if(impl_->logins,
                [&](const auto& e) { return now - e.second.created > impl_->d.timing.loginMaxAge; });
  impl_->logins[sess.id] = LoginRecord{.sess = sess, .connectorID = std::string(id), .created = now};
  return sess;
}

// Asks the service once about a login session. Pending states leave the session in place for the
// next poll, expiry drops it, and a confirmation stores the credentials, enables the connector and
// then drops it.
Result<LoginStatus> Manager::LoginPoll(const Context& ctx, std::string_view sessionID) {
  std::optional<LoginRecord> rec;
  {
    MutexLock lock(impl_->loginMu);
    auto it = impl_->logins.find(sessionID);
    // Copied under the lock, because the entry may be erased by another call while the request
    // below is running.
    if (it != impl_->logins.end()) rec = it->second;
  }
  if (!rec) return LoginStatus{.state = LoginState::Expired, .message = "登录会话已过期，请重新获取二维码"};
  auto cc = impl_->Find(rec->connectorID);
  if (!cc) return Fail("连接器已被删除");
  auto kind = LookupKind(cc->kind);
  auto* qr = dynamic_cast<const QRLogin*>(kind.get());
  if (!qr) return Fail("该类型不支持扫码登录");
  Instance inst = LoginInstance(*impl_, *cc);
  Client client = impl_->HTTPClient(inst, kind->Info(), 45s);
  auto polled = qr->LoginPoll(ctx, inst, client, rec->sess);
  // A failed request is reported as a login state, not as a failed result. The session stays, so
  // the caller can poll again.
  if (!polled) return LoginStatus{.state = LoginState::Error, .message = polled.error().Text()};
  // Takes loginMu itself and so must not be called while that lock is held.
  auto forget = [&] {
    MutexLock lock(impl_->loginMu);
    impl_->logins.erase(std::string(sessionID));
  };
  if (polled->state == LoginState::Expired) {
    forget();
    return *polled;
  }
  if (polled->state != LoginState::Confirmed) return *polled;

  TRY(impl_->d.cfg->Update([&](config::Config& c) -> Status {
    for (auto& cc2 : c.connectors) {
      if (cc2.id != rec->connectorID) continue;
      for (const auto& [k, v] : polled->settings) {
        // Empty values in the answer leave the stored ones untouched; the same holds for the
        // secrets, which are sealed before they are stored.
        if (!v.empty()) cc2.settings[k] = v;
      }
      for (const auto& [k, v] : polled->secrets) {
        if (!v.empty()) cc2.secrets[k] = TRY(impl_->Seal(v));
      }
      cc2.enabled = true;
      return Ok();
    }
    // Reached when the connector was deleted after the lookup above, while the service was being
    // asked.
    return Fail(NoSuchConnector(rec->connectorID));
  }));
  Reload();
  impl_->Publish(rec->connectorID);
  // Comes last: if storing the credentials fails, the function has already returned and the
  // session is still there for another poll.
  forget();
  return *polled;
}

}  // namespace orvane::connector
