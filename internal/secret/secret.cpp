/*
 * Finds or creates the process's master key and uses it to seal and open texts with AES-256-GCM.
 * Open tries the environment, then the key store, then the key file, and reaches CreateKey only
 * when the store reported no key and the file gave none. A sealed value is the prefix followed by
 * the base64 of nonce, ciphertext and tag; Encrypt and Decrypt handle that text form, while Seal
 * and Unseal work on the raw bytes. The same base64 code carries the key through the environment,
 * the store and the file.
 */
#include "secret/secret.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include "base/file.h"
#include "secret/key_text.h"
#include "textutil/ascii.h"

namespace orvane::secret {
namespace {

constexpr size_t kKeySize = 32;
// GCM's default nonce length in OpenSSL. Seal and Unseal never set a length, so another value here
// would also need an explicit EVP_CTRL_GCM_SET_IVLEN.
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr char kDecryptFailed[] = "cannot decrypt secret (master key changed?)";
constexpr char kStoreUnavailable[] =
    "系统密钥存储暂时不可用（macOS 钥匙串可能已锁定或需要授权；Windows 上则是当前账户无法解密主密钥文件），"
    "为避免丢失已加密的凭据，本次不会创建新的主密钥；请解锁后重试";
constexpr char kStoreUnreadable[] = "系统密钥存储里已有主密钥但暂时无法读取，请稍后重试";

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return Fail("random source failed");
  }
  return out;
}

// A missing, unreadable or malformed file all give nothing, so Open treats a damaged file like an
// absent one and CreateKey may replace it.
std::optional<std::string> ReadKeyFile(const std::filesystem::path& path) {
  auto text = ReadFile(path);
  if (!text) return std::nullopt;
  return ParseKey(*text);
}

// Frees the context on every return path. Allocation can fail, so users test ctx for null first;
// freeing null does nothing.
struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

const unsigned char* Bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* Bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// Nonce + ciphertext + tag for the plain bytes.
Result<std::string> Seal(const std::string& key, std::string_view nonce, std::string_view plain) {
  CipherCtx c;
  std::string out(nonce);
  // The nonce is already in place; this makes room for the rest. Five plain bytes give 12 + 5 + 16
  // = 33.
  out.resize(kNonceSize + plain.size() + kTagSize);
  int len = 0;
  // The order matters: the tag exists only after the Final call. GCM adds no padding, so the
  // ciphertext is as long as the plain text and the tag's place is known beforehand.
  if (c.ctx == nullptr ||
      EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, Bytes(key), Bytes(nonce)) != 1 ||
      EVP_EncryptUpdate(c.ctx, Bytes(out) + kNonceSize, &len, Bytes(plain), static_cast<int>(plain.size())) !=
          1 ||
      EVP_EncryptFinal_ex(c.ctx, Bytes(out) + kNonceSize + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, Bytes(out) + kNonceSize + plain.size()) !=
          1) {
    return Fail("seal secret failed");
  }
  return out;
}

Result<std::string> Unseal(const std::string& key, std::string_view sealed) {
  // Without this check the body length below would wrap around for inputs under 28 bytes.
  if (sealed.size() < kNonceSize + kTagSize) return Fail(kDecryptFailed);
  std::string_view nonce = sealed.substr(0, kNonceSize);
  std::string_view body = sealed.substr(kNonceSize, sealed.size() - kNonceSize - kTagSize);
  std::string tag(sealed.substr(sealed.size() - kTagSize));
  std::string plain(body.size(), '\0');
  CipherCtx c;
  int len = 0;
  // The expected tag must be set before the Final call, which does the comparison. Until that
  // succeeds the bytes in plain are unverified, so a failure returns only the error.
  if (c.ctx == nullptr ||
      EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, Bytes(key), Bytes(nonce)) != 1 ||
      EVP_DecryptUpdate(c.ctx, Bytes(plain), &len, Bytes(body), static_cast<int>(body.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(c.ctx, Bytes(plain) + len, &len) != 1) {
    return Fail(kDecryptFailed);
  }
  return plain;
}

// Reads the key store, once more after a pause when it could not be asked.
KeyStore::Loaded LoadWithRetry(KeyStore& store, std::chrono::milliseconds delay) {
  // Found and Absent are final at once. After one pause the second answer is returned whatever it
  // is, so the caller can still get Unavailable.
  auto loaded = store.KeychainLoad();
  if (loaded.outcome != KeyStore::Load::Unavailable) return loaded;
  std::this_thread::sleep_for(delay);
  return store.KeychainLoad();
}

// No key anywhere: make one and keep it in the key store, or in the key file when the store
// cannot keep it.
Result<Box> CreateKey(KeyStore& store, const std::filesystem::path& keyFile, const logx::Log& log) {
  std::string key = TRY(RandomBytes(kKeySize));
  std::string text = EncodeBase64(key);
  switch (store.KeychainStore(text)) {
    case KeyStore::Store::Stored: {
      auto back = store.KeychainLoad();
      // Stored counts only when the store hands the same 32 bytes back; otherwise the key goes on
      // to the key file.
      if (back.outcome == KeyStore::Load::Found && back.key == key) return NewBox(std::move(key));
      break;
    }
    case KeyStore::Store::Duplicate: {
      // The store holds a key although the earlier load found none. That key is used and the new
      // one dropped; if it cannot be read, Open fails instead of running under a second key.
      auto back = store.KeychainLoad();
      if (back.outcome == KeyStore::Load::Found) return NewBox(std::move(back.key));
      return Fail(kStoreUnreadable);
    }
    case KeyStore::Store::Failed:
      break;
  }
  if (auto st = WriteFileAtomic(keyFile, text + "\n", 0600); !st)
    return WrapFail(st.error(), "write master key");
  log.Info("master key kept in the key file", {{"path", keyFile.string()}});
  return NewBox(std::move(key));
}

}  // namespace

std::optional<std::string> ParseKey(std::string_view text) {
  // The trim is needed because the key file ends in a newline, which DecodeBase64 rejects.
  auto key = DecodeBase64(textutil::TrimAscii(text));
  if (!key || key->size() != kKeySize) return std::nullopt;
  return *key;
}

// ---- base64 ----

std::string EncodeBase64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    // The cast keeps bytes from 0x80 up from being sign-extended over the other bits. For "fo", n
    // is 0x666F00, whose 6-bit groups 25, 38, 60 give "Zm8", and the missing third byte becomes
    // "=".
    uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[n & 63] : '=';
  }
  return out;
}

Result<std::string> DecodeBase64(std::string_view text) {
  auto illegal = [](size_t at) { return Fail("illegal base64 data at input byte {}", at); };
  // Reports where the incomplete last group starts: 0 for three characters, 4 for five.
  if (text.size() % 4 != 0) return illegal(text.size() - text.size() % 4);
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    // "=" fill may end only the last group: "xxx=" or "xx==".
    int fill = 0;
    if (i + 4 == text.size() && text[i + 3] == '=') fill = text[i + 2] == '=' ? 2 : 1;
    uint32_t n = 0;
    for (size_t j = 0; j < 4 - static_cast<size_t>(fill); ++j) {
      // strchr also matches the terminating zero of the alphabet, so a zero byte in the text must
      // be ruled out first. A "=" not counted as fill fails here too.
      const char* at = text[i + j] == '\0' ? nullptr : std::strchr(kAlphabet, text[i + j]);
      if (at == nullptr) return illegal(i + j);
      n |= static_cast<uint32_t>(at - kAlphabet) << (18 - 6 * j);
    }
    out += static_cast<char>((n >> 16) & 0xff);
    if (fill < 2) out += static_cast<char>((n >> 8) & 0xff);
    if (fill < 1) out += static_cast<char>(n & 0xff);
  }
  return out;
}

// ---- Box ----

Box NewBox(std::string key) { return Box(std::make_shared<const std::string>(std::move(key))); }

Result<std::string> Box::Encrypt(std::string_view plain) const {
  if (plain.empty() || plain.starts_with(kSealedPrefix)) return std::string(plain);
  // A nonce must not repeat under one GCM key, so each call draws a new one; equal texts therefore
  // seal to different values.
  std::string nonce = TRY(RandomBytes(kNonceSize));
  std::string sealed = TRY(Seal(*gcm_, nonce, plain));
  return std::string(kSealedPrefix) + EncodeBase64(sealed);
}

Result<std::string> Box::Decrypt(std::string_view text) const {
  if (!text.starts_with(kSealedPrefix)) return std::string(text);
  std::string sealed = TRY(DecodeBase64(text.substr(kSealedPrefix.size())));
  // Covers fewer than 12 bytes; 12 to 27 bytes get the general decrypt error from Unseal.
  if (sealed.size() < kNonceSize) return Fail("ciphertext too short");
  return Unseal(*gcm_, sealed);
}

// ---- Open ----

Result<Box> Open(const std::filesystem::path& keyFile, logx::Log log, OpenOptions options) {
  // A blank variable counts as unset, but a malformed one is an error and does not fall through to
  // the other sources.
  if (const char* env = std::getenv("ORVANE_MASTER_KEY");
      env != nullptr && !textutil::TrimAscii(env).empty()) {
    auto key = ParseKey(env);
    if (!key) return Fail("ORVANE_MASTER_KEY must be base64 of 32 bytes");
    return NewBox(std::move(*key));
  }
  SecretToolKeyStore secretTool("secret-tool", log);
  KeyStore& store = options.keyStore != nullptr ? *options.keyStore : secretTool;

  auto loaded = LoadWithRetry(store, options.retryDelay);
  if (loaded.outcome == KeyStore::Load::Found) return NewBox(std::move(loaded.key));
  // Read before the Unavailable check, so a valid key file still opens the Box while the store
  // cannot answer.
  if (auto key = ReadKeyFile(keyFile)) return NewBox(std::move(*key));
  if (loaded.outcome == KeyStore::Load::Unavailable) return Fail(kStoreUnavailable);
  return CreateKey(store, keyFile, log);
}

}  // namespace orvane::secret
