/*
 * Loads settings from disk, keeps them in memory behind a reader-writer lock, and saves them
 * through a temporary file and a rename. Load parses and normalises the text; when that fails it
 * tries the backup and then the defaults. Update edits a copy, normalises and seals it, swaps it
 * in and saves, and puts the old value back if the save fails. The secret getters work on a copy
 * from Get, so decryption runs outside the lock and the plain text goes to the caller without
 * entering cfg_.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>

#include "base/file.h"
#include "config/config.h"
#include "textutil/text.h"

namespace orvane::config {
namespace {

namespace fs = std::filesystem;

const Config kDefaults{};

std::string LocalStamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &local);
  return buf;
}

Status WriteTemp(const fs::path& tmp, std::string_view text) {
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Fail("open {}: {}", tmp.string(), ErrnoText(errno));
  Status st = Ok();
  // The mode given to open counts only when the file is created; a temporary file left by an
  // earlier run would keep its old mode without this.
  if (::fchmod(fd, 0600) != 0) st = Fail("chmod {}: {}", tmp.string(), ErrnoText(errno));
  // write may take only part of the text, so the loop drops what was written and goes on with the
  // rest. An interrupted call is repeated, and a failed st ends the loop.
  for (std::string_view rest = text; st && !rest.empty();) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      st = Fail("write {}: {}", tmp.string(), ErrnoText(errno));
    else
      rest.remove_prefix(static_cast<size_t>(n));
  }
  // The data must be on disk before SaveLocked renames the file, or a power loss could leave the
  // new name on incomplete content.
  if (st && ::fsync(fd) != 0) st = Fail("sync {}: {}", tmp.string(), ErrnoText(errno));
  // The descriptor is closed on every path, but a close error is reported only if nothing failed
  // earlier, so the first cause is kept.
  if (::close(fd) != 0 && st) st = Fail("close {}: {}", tmp.string(), ErrnoText(errno));
  return st;
}

}  // namespace

bool Config::LLMConfigured() const {
  for (const char* role : {"agent", "summary", "default"}) {
    auto it = llm.roles.find(role);
    // One role with both a provider and a model is enough. The provider id is not looked up in
    // llm.providers.
    if (it != llm.roles.end() && !it->second.provider.empty() && !it->second.model.empty()) return true;
  }
  return false;
}

void Normalize(Config& c) {
  auto fillText = [](std::string& v, const std::string& fill) {
    if (v.empty()) v = fill;
  };
  auto fillPositive = [](int64_t& v, int64_t fill) {
    if (v <= 0) v = fill;
  };
  fillText(c.library.git.remote, kDefaults.library.git.remote);
  fillText(c.library.git.commitTemplate, kDefaults.library.git.commitTemplate);
  fillText(c.collect.summaryMode, kDefaults.collect.summaryMode);
  fillPositive(c.collect.summaryInputChars, kDefaults.collect.summaryInputChars);
  fillText(c.collect.imagePolicy, kDefaults.collect.imagePolicy);
  fillPositive(c.collect.maxImageMb, kDefaults.collect.maxImageMb);
  // This tests whether the optional is unset, not its value: an explicit false from the user stays
  // false.
  if (!c.collect.autoNewCategory) c.collect.autoNewCategory = true;
  fillPositive(c.collect.maxCategories, kDefaults.collect.maxCategories);
  fillPositive(c.router.repeatWindowHours, kDefaults.router.repeatWindowHours);
  if (c.log.level != "debug") c.log.level = "info";
  fillPositive(c.log.retainDays, kDefaults.log.retainDays);
  c.log.retainDays = std::min<int64_t>(c.log.retainDays, 365);
  fillPositive(c.log.errorRetainDays, kDefaults.log.errorRetainDays);
  // Keeps retainDays <= errorRetainDays <= 365. With retainDays 90 and errorRetainDays 30 the
  // latter becomes 90; with 400 and 30 both end at 365. retainDays must be clamped first.
  c.log.errorRetainDays = std::min<int64_t>(std::max(c.log.errorRetainDays, c.log.retainDays), 365);
}

Result<std::unique_ptr<Manager>> Manager::Load(const fs::path& path, secret::Box box, logx::Log log) {
  std::unique_ptr<Manager> m(new Manager(path, std::move(box), std::move(log)));
  std::error_code ec;
  // Only a file known to be absent counts as a first start. If exists itself fails, ReadFile runs
  // and its error is returned.
  if (!fs::exists(path, ec) && !ec) return m;
  std::string text = TRY(ReadFile(path));

  WriterLock lock(m->mu_);  // nobody else has m yet; taken so every write to cfg_ is under its lock
  auto parsed = Parse(text);
  if (parsed) {
    m->cfg_ = std::move(*parsed);
  } else {
    // Keep the damaged file for the user under a new name rather than overwrite it later.
    std::string corrupt = path.string() + ".corrupt-" + LocalStamp();
    if (::rename(path.c_str(), corrupt.c_str()) != 0) {
      return WrapFail(parsed.error(), "parse {}", path.string());
    }
    std::string moved = fs::path(corrupt).filename().string();
    // Nothing is written back here. Until the next Update the settings file is absent, so that
    // save finds no current text and leaves this backup as it was.
    auto backupText = ReadFile(path.string() + ".bak");
    auto backup = backupText ? Parse(*backupText) : Result<Config>(std::unexpected(backupText.error()));
    if (backup) {
      m->cfg_ = std::move(*backup);
      m->recovered_ =
          fmt::format("配置文件解析失败（{}），已改名为 {} 并恢复为上一次的备份", parsed.error(), moved);
    } else {
      m->recovered_ =
          fmt::format("配置文件解析失败（{}），已改名为 {}，当前使用默认配置", parsed.error(), moved);
    }
  }
  Normalize(m->cfg_);
  return m;
}

Config Manager::Get() const {
  ReaderLock lock(mu_);
  return cfg_;
}

Status Manager::SealSecrets(Config& c) const {
  auto seal = [&](std::string& v) -> Status {
    // Runs over each secret on every Update, so values sealed by an earlier save pass through
    // Encrypt again.
    v = TRY(box_.Encrypt(v));
    return Ok();
  };
  TRY(seal(c.library.sync.token));
  TRY(seal(c.library.sync.sshKey));
  for (auto& p : c.llm.providers) {
    TRY(seal(p.apiKey));
    for (auto& [name, value] : p.headers) TRY(seal(value));
  }
  for (auto& conn : c.connectors) {
    for (auto& [key, value] : conn.secrets) TRY(seal(value));
  }
  return Ok();
}

Status Manager::Update(const std::function<Status(Config&)>& edit) {
  // Held through the edit and the disk write, so updates run one after another. The edit callback
  // must not call Get or Update on this manager, as both need mu_.
  WriterLock lock(mu_);
  Config next = cfg_;
  TRY(edit(next));
  Normalize(next);
  // Writers seal what they store; a secret that still arrives in plain text is sealed here so
  // that it never reaches the disk in the clear.
  TRY(SealSecrets(next));
  // SaveLocked encodes cfg_ itself, so the new value goes in first and the old one is kept for the
  // way back.
  Config kept = std::exchange(cfg_, std::move(next));
  if (auto st = SaveLocked(); !st) {
    cfg_ = std::move(kept);
    return st;
  }
  return Ok();
}

Status Manager::SaveLocked() {
  std::string text = Encode(cfg_);
  fs::path dir = path_.parent_path();
  // Creates only the last directory level; a missing grandparent is reported as a failure.
  if (!dir.empty() && ::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Fail("create {}: {}", dir.string(), ErrnoText(errno));
  }
  fs::path tmp = path_.string() + ".tmp";
  if (auto st = WriteTemp(tmp, text); !st) {
    ::unlink(tmp.c_str());
    return st;
  }
  // The backup takes the text about to be replaced, and only once the new text is safely in the
  // temporary file. An empty current file is skipped so it cannot replace a useful backup.
  if (auto current = ReadFile(path_); current && !current->empty()) {
    if (auto st = WriteFileAtomic(path_.string() + ".bak", *current, 0600); !st) {
      log_.Warn("settings backup not written", {{"err", st.error()}});
    }
  }
  if (::rename(tmp.c_str(), path_.c_str()) != 0) {
    // unlink may change errno, so the cause of the failed rename is saved first.
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail("rename {}: {}", path_.string(), ErrnoText(err));
  }
  // Syncing the directory makes the rename itself durable. It is best effort: the new file is
  // already in place, so a failure here is ignored.
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return Ok();
}

Result<std::string> Manager::ProviderKey(std::string_view id) const {
  Config c = Get();
  for (const auto& p : c.llm.providers) {
    if (p.id == id) return box_.Decrypt(p.apiKey);
  }
  return Fail("provider {} not found", textutil::Quote(id));
}

Result<std::map<std::string, std::string>> Manager::ProviderHeaders(std::string_view id) const {
  Config c = Get();
  for (const auto& p : c.llm.providers) {
    if (p.id != id) continue;
    std::map<std::string, std::string> out;
    for (const auto& [name, value] : p.headers) out[name] = TRY(box_.Decrypt(value));
    return out;
  }
  return Fail("provider {} not found", textutil::Quote(id));
}

Result<SyncSecretValues> Manager::SyncSecrets() const {
  Config c = Get();
  // Both secrets come from the same copy, so an Update in between cannot pair an old token with a
  // new key.
  auto token = box_.Decrypt(c.library.sync.token);
  if (!token) return Fail("同步令牌无法解密：{}", token.error());
  auto sshKey = box_.Decrypt(c.library.sync.sshKey);
  if (!sshKey) return Fail("SSH 私钥无法解密：{}", sshKey.error());
  return SyncSecretValues{std::move(*token), std::move(*sshKey)};
}

}  // namespace orvane::config
