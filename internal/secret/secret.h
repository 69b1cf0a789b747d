// Sealed secrets: one 32-byte master key per process and a Box that seals texts into
// "enc:v1:" values and opens them again.
//
//   auto box = TRY(secret::Open(home / "master.key", log));
//   std::string sealed = TRY(box.Encrypt(token));     // "enc:v1:…", safe to store
//   std::string plain = TRY(box.Decrypt(sealed));     // only at the moment of use
//
// The key comes from ORVANE_MASTER_KEY, else the system key store, else the private key file.
// A new key is made only when none exists anywhere and the key store said it holds none; a key
// store that cannot be asked never leads to a new key, so sealed values are never orphaned.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "logx/log.h"

namespace orvane::secret {

inline constexpr std::string_view kSealedPrefix = "enc:v1:";

// AES-256-GCM under the master key. Safe to use from any number of threads.
class Box {
 public:
  // An empty text, or one already sealed, is returned unchanged.
  Result<std::string> Encrypt(std::string_view plain) const;
  // A text without the "enc:v1:" prefix is returned unchanged.
  Result<std::string> Decrypt(std::string_view text) const;

 private:
  friend Box NewBox(std::string key);
  explicit Box(std::shared_ptr<const std::string> key) : gcm_(std::move(key)) {}
  std::shared_ptr<const std::string> gcm_;  // the 32-byte key the cipher runs under
};

// The Box of a 32-byte key.
Box NewBox(std::string key);

// The system's credential store, holding the master key's base64 text.
class KeyStore {
 public:
  enum class Load { Found, Absent, Unavailable };
  enum class Store { Stored, Duplicate, Failed };
  struct Loaded {
    Load outcome;
    std::string key;  // the 32 raw bytes when Found
  };

  virtual ~KeyStore() = default;
  virtual Loaded KeychainLoad() = 0;
  virtual Store KeychainStore(const std::string& base64Key) = 0;
};

// The Secret Service through the `secret-tool` program. Where no session keyring can answer
// (no session bus, no secrets service, no program) the key is absent, so the key file takes over.
class SecretToolKeyStore : public KeyStore {
 public:
  explicit SecretToolKeyStore(std::string program = "secret-tool", logx::Log log = {})
      : program_(std::move(program)), log_(std::move(log)) {}
  Loaded KeychainLoad() override;
  Store KeychainStore(const std::string& base64Key) override;

 private:
  std::string program_;
  logx::Log log_;
};

struct OpenOptions {
  KeyStore* keyStore = nullptr;                // null: the Secret Service
  std::chrono::milliseconds retryDelay{1000};  // between the two reads of an unavailable store
};

Result<Box> Open(const std::filesystem::path& keyFile, logx::Log log = {}, OpenOptions options = {});

// Standard base64 with "=" fill, as every textual form of the key and of sealed values uses.
std::string EncodeBase64(std::string_view bytes);
Result<std::string> DecodeBase64(std::string_view text);

}  // namespace orvane::secret
