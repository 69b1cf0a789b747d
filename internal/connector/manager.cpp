// The manager's life cycle, the runner loop and the status of connectors.
#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <thread>

#include "connector/internal.h"
#include "connector/json.h"
#include "connector/util.h"
#include "events/bus.h"
#include "guard/guard.h"
#include "store/store.h"
#include "textutil/text.h"

namespace orvane::connector {
namespace {

// Keeps one Runner, on a thread of its own, for each enabled connector that can be built, and
// brings that set in line with the settings on every reload. ReloadRunners cancels runners whose
// entry is gone or whose Signature differs, waits for them, then starts what is missing. RunLoop
// calls the adapter again and again and reports through SetState, which leads to Publish and
// StatusOf. mu guards the runner map, started and root, while each runner's own mu guards its
// status. Nothing runs before Start, and mu must not be held while calling Publish or WaitAll.
bool Reserved(std::string_view key) { return key == "owner" || key == "owner_name" || key == "allow"; }

// The connectors the settings switch on, by id.
std::map<std::string, config::ConnectorConfig> Enabled(const config::Config& cfg) {
  std::map<std::string, config::ConnectorConfig> enabled;
  for (const auto& cc : cfg.connectors) {
    // When two enabled entries share an id, the later one replaces the earlier.
    if (cc.enabled) enabled[cc.id] = cc;
  }
  return enabled;
}

}  // namespace

// Fingerprint of what a running adapter depends on; a different value makes ReloadRunners replace
// the runner. The reserved keys stay out, so a new owner or a changed allow list does not break
// the connection. Secrets go in as stored, without being decrypted.
std::string Signature(const config::ConnectorConfig& cc) {
  std::string text = cc.kind + "|" + cc.name + "|";
  for (const auto& [k, v] : cc.settings) {  // std::map: ascending byte order
    if (!Reserved(k)) text += k + "=" + v + ";";
  }
  for (const auto& [k, v] : cc.secrets) text += k + "=" + v + ";";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
  std::string hex;
  // Eight of the 32 digest bytes, as 16 hex digits, are enough to notice a change.
  for (int i = 0; i < 8; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// A required secret must be stored and not empty, though whether it can be decrypted is not tested
// here. A required setting may be blank if its field has a default. An unknown kind counts as not
// configured.
bool IsConfigured(const config::ConnectorConfig& cc) {
  auto kind = LookupKind(cc.kind);
  if (!kind) return false;
  for (const auto& f : kind->Info().fields) {
    if (!f.required) continue;
    if (f.secret) {
      auto it = cc.secrets.find(f.key);
      if (it == cc.secrets.end() || it->second.empty()) return false;
    } else if (TrimSpace(SettingOf(cc.settings, f.key)).empty() && f.defaultValue.empty()) {
      return false;
    }
  }
  return true;
}

// clock is initialised from d.clock, so d has to be declared before it. When no clock is given,
// the system clock is stored in d first.
Manager::Impl::Impl(Deps deps)
    : d(std::move(deps)), clock(*(d.clock ? d.clock : (d.clock = SystemClock()))) {}

// Hands out a copy, which stays valid after the settings are replaced. Disabled entries are found
// as well.
std::optional<config::ConnectorConfig> Manager::Impl::Find(std::string_view id) const {
  for (auto& cc : d.cfg->Get().connectors) {
    if (cc.id == id) return cc;
  }
  return std::nullopt;
}

Result<Instance> Manager::Impl::InstanceOf(const config::ConnectorConfig& cc) const {
  Instance inst{.id = cc.id, .kind = cc.kind, .name = cc.name, .settings = cc.settings};
  // With a box each secret is decrypted. Without one a plain value passes through, but a value
  // with the sealed prefix fails rather than reaching the adapter as if it were the password.
  for (const auto& [k, v] : cc.secrets) {
    Result<std::string> plain =
        d.box ? d.box->Decrypt(v)
              : (v.starts_with(secret::kSealedPrefix) ? Fail("no master key") : Result<std::string>(v));
    // The message names the key only, never its value.
    if (!plain) return Fail("密钥 {} 无法解密（主密钥变更？请重新填写）", k);
    inst.secrets[k] = std::move(*plain);
  }
  return inst;
}

Result<std::string> Manager::Impl::Seal(std::string_view plain) const {
  // Without a box the settings holder seals plain secrets itself when it saves.
  if (!d.box) return std::string(plain);
  return d.box->Encrypt(plain);
}

void Manager::Impl::SysLog(std::string_view id, std::string_view chatID, std::string_view text) {
  if (d.db) d.db->AddConnectorLog(id, "sys", chatID, text);
}

// ---- runners ----

Result<std::shared_ptr<Runner>> Manager::Impl::NewRunner(const config::ConnectorConfig& cc) {
  auto kind = LookupKind(cc.kind);
  if (!kind) return Fail(UnknownKindError(cc.kind));
  // TRY returns the error to the caller here and on the next line. Nothing has been registered by
  // then, so a failed attempt leaves no trace in the map.
  Instance inst = TRY(InstanceOf(cc));
  auto conn = TRY(kind->New(inst));
  auto r = std::make_shared<Runner>(d.timing);
  r->id = cc.id;
  r->inst = std::move(inst);
  r->info = kind->Info();
  r->conn = std::move(conn);
  r->sig = Signature(cc);
  // Derived from root, so cancelling root in Stop reaches this runner, while its own Cancel ends
  // it alone.
  r->ctx = root.WithCancel();
  r->pair.Rotate(clock.Now());
  {
    MutexLock lock(r->mu);
    r->st = ConnectorStatus{.id = cc.id,
                            .kind = cc.kind,
                            .name = cc.name,
                            .enabled = true,
                            .state = State::Connecting,
                            .since = clock.Unix()};
  }
  // The host gets a bare pointer to the runner because the runner owns the host; a shared pointer
  // there would keep the runner alive for good.
  r->host = std::make_unique<RunnerHost>(shared_from_this(), r.get());
  return r;
}

std::shared_ptr<Runner> Manager::Impl::RunnerOf(std::string_view id) {
  // The shared pointer keeps the runner alive for the caller even if it is taken out of the map
  // right after the lock is released.
  MutexLock lock(mu);
  auto it = runners.find(id);
  return it == runners.end() ? nullptr : it->second;
}

void Manager::Impl::WaitAll(const std::vector<std::shared_ptr<Runner>>& list) {
  // One deadline for the whole list, so stopping many runners takes no longer than stopWait in
  // total. A runner that misses it still holds its own references and ends by itself.
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(d.timing.stopWait);
  for (const auto& r : list) {
    if (!r->done->WaitUntil(deadline)) return;  // the rest are no longer waited for
  }
}

void Manager::Impl::ReloadRunners() {
  std::vector<std::shared_ptr<Runner>> stopping;
  {
    MutexLock lock(mu);
    if (!started) return;
    const std::map<std::string, config::ConnectorConfig> enabled = Enabled(d.cfg->Get());
    for (auto it = runners.begin(); it != runners.end();) {
      auto found = enabled.find(it->first);
      // No entry means removed or switched off; a differing signature means it must be built anew;
      // otherwise the runner is left alone.
      const char* reason = found == enabled.end()                        ? "disabled_or_removed"
                           : Signature(found->second) != it->second->sig ? "config_changed"
                                                                         : nullptr;
      if (!reason) {
        ++it;
        continue;
      }
      d.log.Info("connector stopping", {{"connector", it->first}, {"reason", reason}});
      it->second->ctx.Cancel();
      stopping.push_back(it->second);
      it = runners.erase(it);
    }
  }
  // Must happen without mu: a thread that is ending publishes its last state, which takes mu in
  // RunnerOf. Holding it here would block that thread until the deadline.
  WaitAll(stopping);
  for (const auto& r : stopping) Publish(r->id);

  std::vector<std::shared_ptr<Runner>> starting;
  {
    MutexLock lock(mu);
    // mu was free during the wait, so Stop may have run or the settings may have changed. Both are
    // looked at again.
    if (!started) return;
    const std::map<std::string, config::ConnectorConfig> enabled = Enabled(d.cfg->Get());
    for (const auto& [id, cc] : enabled) {
      if (runners.contains(id)) continue;
      auto r = NewRunner(cc);
      // One connector that cannot be built is logged and passed over; the others still start.
      if (!r) {
        std::string text = HideURLQueries(r.error().Text());
        d.log.Warn("connector not started", {{"id", id}, {"err", text}});
        SysLog(id, "", "无法启动：" + text);
        continue;
      }
      // Entered before its thread exists, so the first Publish already finds the runner.
      runners[id] = *r;
      starting.push_back(*r);
    }
  }
  // Each new runner says it is connecting before its adapter can report anything newer.
  for (const auto& r : starting) {
    Publish(r->id);
    d.log.Info("connector starting", {{"connector", r->id}, {"kind", r->inst.kind}});
    // The thread holds shared pointers to the Impl and the runner, so both outlive a Manager that
    // stopped waiting. Being detached, it is waited for through done, not joined.
    std::thread([self = shared_from_this(), runner = r] { self->RunLoop(runner); }).detach();
  }
}

void Manager::Impl::SetState(Runner& r, State state, std::string_view detail) {
  State from;
  bool stateChanged = false, changed = false;
  {
    MutexLock lock(r.mu);
    from = r.st.state;
    stateChanged = r.st.state != state;
    changed = stateChanged || r.st.detail != detail;
    // since marks the last change of state; a new detail alone leaves it as it is.
    if (stateChanged) r.st.since = clock.Unix();
    r.st.state = state;
    r.st.detail = std::string(detail);
    if (state == State::Connected) r.st.lastError.clear();
  }
  if (!changed) return;
  if (stateChanged) {
    d.log.Info("connector state", {{"connector", r.id},
                                   {"kind", r.inst.kind},
                                   {"from", StateName(from)},
                                   {"to", StateName(state)},
                                   {"detail", detail}});
  }
  // Called after r.mu is released, because Publish goes on to take a snapshot of this same runner.
  // A call that changes nothing returned above and sends no event.
  Publish(r.id);
}

// Sends no event itself. RunLoop calls SetState right after it, and that event carries the error
// along.
void Manager::Impl::SetError(Runner& r, const Error& err) {
  MutexLock lock(r.mu);
  r.st.lastError = HideURLQueries(err.Text());
}

void Manager::Impl::RunLoop(std::shared_ptr<Runner> r) {
  logx::Log log = d.log.With({{"connector", r->id}});
  const Timing& t = d.timing;
  int failures = 0;
  while (!r->ctx.Done()) {
    SetState(*r, State::Connecting, "");
    auto start = clock.Now();
    Status st = guard::Call("connector " + r->id, [&] { return r->conn->Run(r->ctx, *r->host); });
    // A run that ends after cancellation is a stop, so its error is neither counted nor logged.
    if (r->ctx.Done()) break;
    if (!st) {
      if (auto msg = FatalMessage(st.error())) {
        {
          MutexLock lock(r->mu);
          // Remembered so that the end of the loop does not overwrite the Error state with
          // Stopped.
          r->fatal = true;
        }
        SetError(*r, st.error());
        SetState(*r, State::Error, *msg);
        SysLog(r->id, "", "已停止：" + *msg);
        log.Warn("connector fatal", {{"err", HideURLQueries(st.error().Text())}});
        break;
      }
    }
    // A run that lasted longer than runReset counts as a working connection, so the failure that
    // ended it is counted as the first again.
    if (clock.Now() - start > t.runReset) failures = 0;
    // A run that ended without error is repeated after a fixed pause and does not add to the
    // failures.
    if (st) {
      if (!clock.Sleep(r->ctx, t.rerun)) break;
      continue;
    }
    std::string text = HideURLQueries(st.error().Text());
    {
      MutexLock lock(r->mu);
      r->st.reconnects++;
    }
    SetError(*r, st.error());
    failures++;
    log.Warn("connector disconnected", {{"err", text}, {"fails", failures}});
    SysLog(r->id, "", "连接中断：" + textutil::Truncate(text, 120));
    // The tenth failure in a row brings the long pause instead of the growing one.
    if (failures >= 10) {
      auto minutes = std::chrono::duration_cast<std::chrono::minutes>(t.circuitPause).count();
      SetState(*r, State::CircuitOpen, fmt::format("连续失败 {} 次，{} 分钟后重试", failures, minutes));
      SysLog(r->id, "", "熔断：连续失败过多，稍后重试");
      if (!clock.Sleep(r->ctx, t.circuitPause)) break;
      // Back to nine, so one more quick failure makes ten and pauses again at once, while a long
      // run still resets the count.
      failures = 9;
      continue;
    }
    Duration pause = t.backoffFirst;
    // Doubles once for each failure after the first: with a first pause of 1 s, four failures give
    // 1, 2, 4, 8 s. Stopping at backoffMax keeps the value from growing without bound, and the min
    // below cuts off any overshoot.
    for (int i = 1; i < failures && pause < t.backoffMax; ++i) pause *= 2;
    pause = std::min(pause, t.backoffMax);
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(pause).count();
    SetState(*r, State::Connecting, fmt::format("{} 秒后重连", seconds));
    if (!clock.Sleep(r->ctx, pause)) break;
  }
  bool fatal;
  {
    MutexLock lock(r->mu);
    fatal = r->fatal;
  }
  if (!fatal) SetState(*r, State::Stopped, "");
  // Comes last, so whoever waits on done knows that the final state has been published.
  r->done->Close();
}

// ---- status ----

ConnectorStatus Manager::Impl::StatusOf(const config::ConnectorConfig& cc) {
  ConnectorStatus s{.id = cc.id, .kind = cc.kind, .name = cc.name, .enabled = cc.enabled};
  auto kind = LookupKind(cc.kind);
  auto r = RunnerOf(cc.id);
  if (r) {
    s = r->Snapshot();
    // Name and switch come from the settings, which may be newer than the running copy until the
    // next reload.
    s.name = cc.name;
    s.enabled = cc.enabled;
  } else if (cc.enabled) {
    // Enabled but without a runner: building the adapter once more, and throwing it away, tells
    // why it did not start.
    s.state = State::Error;
    s.lastError = "未能启动，请检查配置";
    if (kind) {
      auto inst = InstanceOf(cc);
      if (!inst) {
        s.lastError = inst.error().Text();
      } else if (auto made = kind->New(*inst); !made) {
        s.lastError = HideURLQueries(made.error().Text());
      }
    }
  }
  s.owner = SettingOf(cc.settings, "owner");
  s.ownerName = SettingOf(cc.settings, "owner_name");
  // A code is shown only while a runner exists, no owner is set and the kind uses owners.
  s.pairCode = r && s.owner.empty() && kind && !kind->Info().noOwner ? r->pair.Current() : "";
  s.configured = IsConfigured(cc);
  return s;
}

View Manager::Impl::ViewOf(const config::ConnectorConfig& cc) {
  View v{.status = StatusOf(cc), .settings = cc.settings};
  // Only the names of the filled secrets go into the view, never their values.
  for (const auto& [k, val] : cc.secrets) {
    if (!val.empty()) v.secretKeys.push_back(k);
  }
  return v;
}

void Manager::Impl::Publish(std::string_view id) {
  if (!d.bus) return;
  // Held from reading the status to sending it, so that two threads cannot publish an older status
  // after a newer one.
  MutexLock lock(publishMu);
  auto cc = Find(id);
  if (!cc) return;
  d.bus->Publish("connector.status", events::Data(ToJSON(StatusOf(*cc))));
}

Client Manager::Impl::HTTPClient(const Instance& inst, const KindInfo& info, Duration timeout) {
  std::string proxy =
      ProxyChoice(SettingOf(inst.settings, "use_proxy"), info.proxy, d.cfg->Get().network.proxy);
  // Clients are shared between connectors with the same proxy and timeout, since nothing else here
  // depends on the instance.
  std::string key = proxy + "|" + std::to_string(timeout.count());
  MutexLock lock(hcMu);
  if (auto found = hcs.find(key); found != hcs.end()) return found->second;
  // Bounds the cache: at eight entries it is emptied and fills again on demand. Callers hold their
  // own Client values.
  if (hcs.size() >= 8) {
    for (auto& [k, c] : hcs) c.CloseIdleConnections();
    hcs.clear();
  }
  Client c = NewClient(ClientOptions{.proxy = proxy, .headerTimeout = timeout, .extraCA = d.extraCA});
  hcs[key] = c;
  return c;
}

// ---- Manager ----

Manager::Manager(Deps deps) : impl_(std::make_shared<Impl>(std::move(deps))) {}

Manager::~Manager() { Stop(); }

void Manager::SetSink(Sink sink) {
  MutexLock lock(impl_->sinkMu);
  impl_->sink = std::move(sink);
}

void Manager::Start() {
  {
    MutexLock lock(impl_->mu);
    if (impl_->started) return;
    impl_->started = true;
    // A fresh root on each start, because the one cancelled by Stop would end new runners at once.
    impl_->root = Context().WithCancel();
  }
  Reload();
}

// Does nothing when not started, so the destructor may call it after an explicit Stop.
void Manager::Stop() {
  std::vector<std::shared_ptr<Runner>> list;
  {
    MutexLock lock(impl_->mu);
    if (!impl_->started) return;
    impl_->started = false;
    impl_->root.Cancel();
    for (auto& [id, r] : impl_->runners) list.push_back(r);
    // Emptied under the lock, then waited for without it, for the same reason as in ReloadRunners.
    impl_->runners.clear();
  }
  impl_->WaitAll(list);
  MutexLock lock(impl_->hcMu);
  for (auto& [k, c] : impl_->hcs) c.CloseIdleConnections();
}

void Manager::Reload() { impl_->ReloadRunners(); }

Status Manager::Restart(std::string_view id) {
  std::shared_ptr<Runner> r;
  {
    MutexLock lock(impl_->mu);
    auto it = impl_->runners.find(id);
    if (it != impl_->runners.end()) {
      r = it->second;
      // Taken out of the map so that Reload sees it as missing and starts it again even with an
      // unchanged signature. If it has been disabled meanwhile, it stays stopped.
      impl_->runners.erase(it);
    }
  }
  if (r) {
    r->ctx.Cancel();
    impl_->WaitAll({r});
  }
  Reload();
  return Ok();
}

Client Manager::HTTPClientFor(const Instance& inst, const KindInfo& info, Duration timeout) {
  return impl_->HTTPClient(inst, info, timeout);
}

}  // namespace orvane::connector
