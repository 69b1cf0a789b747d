// The core's settings: "config.toml" in the data folder, held in memory by one Manager.
//
//   auto mgr = TRY(config::Manager::Load(home / "config.toml", box, log));
//   config::Config cfg = mgr->Get();                       // a private copy
//   TRY(mgr->Update([&](config::Config& c) -> Status {     // one locked edit-and-save
//     c.network.proxy = "http://127.0.0.1:8080";
//     return Ok();
//   }));
//
// Secret fields (token, ssh_key, api_key, a provider's extra header values, connector secrets)
// stay sealed ("enc:v1:") in memory and on disk; ProviderKey, ProviderHeaders and SyncSecrets
// open them at the moment of use.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "logx/log.h"
#include "secret/secret.h"

namespace orvane::config {

struct GitConfig {
  bool enabled = true;
  bool autoPush = true;
  std::string remote = "origin";
  std::string branch;
  std::string commitTemplate = "feat: 收藏 {title}";
  bool operator==(const GitConfig&) const = default;
};

struct SyncConfig {
  std::string url;
  std::string username;
  std::string token;   // sealed
  std::string sshKey;  // sealed
  std::string authorName;
  std::string authorEmail;
  bool lazyAssets = false;
  bool operator==(const SyncConfig&) const = default;
};

struct LibraryConfig {
  std::string root;
  GitConfig git;
  SyncConfig sync;
  bool operator==(const LibraryConfig&) const = default;
};

struct CollectConfig {
  std::string summaryMode = "auto";
  int64_t summaryInputChars = 30000;
  std::string imagePolicy = "download";
  int64_t maxImageMb = 25;
  std::string headlessBrowser;
  bool jinaFallback = true;
  bool classifyLLMFallback = true;
  bool ackOnReceive = true;
  std::optional<bool> autoNewCategory = true;
  int64_t maxCategories = 20;

  // The model may create new categories: absent or true.
  bool AutoCategory() const { return autoNewCategory.value_or(true); }
  // Number of categories at which the model stops creating new ones.
  int64_t CategoryCap() const { return maxCategories < 1 ? 20 : maxCategories; }
  bool operator==(const CollectConfig&) const = default;
};

struct NetworkConfig {
  std::string proxy;
  bool operator==(const NetworkConfig&) const = default;
};

struct ProviderConfig {
  std::string id;
  std::string name;
  std::string kind;
  std::string baseURL;
  std::string apiKey;  // sealed
  std::vector<std::string> models;
  std::map<std::string, std::string> headers;  // values sealed: they often carry keys too
  bool useProxy = false;
  bool operator==(const ProviderConfig&) const = default;
};

struct RoleConfig {
  std::string provider;
  std::string model;
  int64_t maxTokens = 0;
  double temperature = 0;
  bool operator==(const RoleConfig&) const = default;
};

struct LLMConfig {
  std::vector<ProviderConfig> providers;
  std::map<std::string, RoleConfig> roles;  // "default", "summary", "agent"
  bool operator==(const LLMConfig&) const = default;
};

struct RouterConfig {
  int64_t repeatWindowHours = 24;
  bool operator==(const RouterConfig&) const = default;
};

struct LogConfig {
  std::string level = "info";
  int64_t retainDays = 7;
  int64_t errorRetainDays = 30;
  bool operator==(const LogConfig&) const = default;
};

struct ConnectorConfig {
  std::string id;
  std::string kind;
  std::string name;
  bool enabled = false;
  std::map<std::string, std::string> settings;
  std::map<std::string, std::string> secrets;  // every value sealed
  bool operator==(const ConnectorConfig&) const = default;
};

struct Config {
  LibraryConfig library;
  CollectConfig collect;
  NetworkConfig network;
  LLMConfig llm;
  RouterConfig router;
  LogConfig log;
  std::vector<ConnectorConfig> connectors;

  // True when one of the roles "agent", "summary", "default" names both a provider and a model.
  bool LLMConfigured() const;
  bool operator==(const Config&) const = default;
};

// Settings text read over the defaults: keys in the text replace defaults, unknown keys are
// ignored, a syntax error or a value of the wrong type fails. No fills are applied.
Result<Config> Parse(std::string_view text);
// The settings as TOML, sections and keys in a fixed order.
std::string Encode(const Config& cfg);
// Puts the fill values in place of empty or out-of-range ones.
void Normalize(Config& cfg);

struct SyncSecretValues {
  std::string token;
  std::string sshKey;
};

class Manager {
 public:
  // Reads the settings file once. A missing file gives the defaults; an unparsable one is moved
  // aside and the backup (or the defaults) used, with Recovered() saying so. Never writes the
  // settings file.
  static Result<std::unique_ptr<Manager>> Load(const std::filesystem::path& path, secret::Box box,
                                               logx::Log log = {});

  // A copy of the whole record; changing it changes nothing here.
  Config Get() const;
  // Runs the edit on a copy, fills, seals any secret still in plain text, and saves. On any
  // error the record and the file stay as they were. The edit must not call back into the
  // manager.
  Status Update(const std::function<Status(Config&)>& edit);
  // What Load recovered from, empty when the file was read normally or was absent.
  const std::string& Recovered() const { return recovered_; }
  // The opened API key of the provider with this id.
  Result<std::string> ProviderKey(std::string_view id) const;
  // The opened extra headers of the provider with this id.
  Result<std::map<std::string, std::string>> ProviderHeaders(std::string_view id) const;
  // The opened sync token and SSH key.
  Result<SyncSecretValues> SyncSecrets() const;

 private:
  Manager(std::filesystem::path path, secret::Box box, logx::Log log)
      : path_(std::move(path)), box_(std::move(box)), log_(std::move(log)) {}
  Status SaveLocked() REQUIRES(mu_);
  Status SealSecrets(Config& c) const;

  const std::filesystem::path path_;
  const secret::Box box_;
  logx::Log log_;
  mutable SharedMutex mu_;
  Config cfg_ GUARDED_BY(mu_);
  std::string recovered_;  // written by Load only, before the manager is shared
};

}  // namespace orvane::config
