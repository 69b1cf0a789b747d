// Small readers the chat-service adapters share: an instance's settings and secrets, values of
// the expected type in the services' JSON answers, base addresses; and the slot that keeps a
// running adapter's host for its Send calls. Included only by adapters' source files (it brings
// the JSON library).
#pragma once

#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/mutex.h"
#include "connector/connector.h"
#include "connector/util.h"

namespace orvane::connector {

// Without any trailing "/".
std::string TrimTrailingSlashes(std::string_view s);

// The JSON text of a value; broken UTF-8 in reply texts becomes U+FFFD instead of an exception.
std::string JSONText(const nlohmann::json& value);
std::string JSONText(const nlohmann::ordered_json& value);

// A service's JSON text parsed; text that is not JSON, or that nests deeper than kMaxNesting
// (which later walks and copies could not take), gives a discarded value.
nlohmann::json ParseJSON(std::string_view text);

// The string under key of an object; "" when absent or of another type.
std::string JSONStr(const nlohmann::json& obj, const char* key);
// The number under key of an object, fractions cut off; 0 when absent or of another type.
int64_t JSONInt(const nlohmann::json& obj, const char* key);
// The object under key of an object, or null.
const nlohmann::json* JSONObj(const nlohmann::json& obj, const char* key);
// The value under key of an object, whatever its type; a null value when absent.
const nlohmann::json& JSONMember(const nlohmann::json& obj, const char* key);
// True only for a boolean true under key.
bool JSONBool(const nlohmann::json& obj, const char* key);

// The host an adapter's Run was given, for Send calls that arrive on other threads meanwhile.
class HostSlot {
 public:
  // Keeps host in the slot until the end of its scope (the end of Run).
  class Hold {
   public:
    Hold(HostSlot& slot, Host& host) : slot_(slot) { slot_.Set(&host); }
    ~Hold() { slot_.Set(nullptr); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    HostSlot& slot_;
  };

  // Null while the adapter is not running.
  Host* Get() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return host_;
  }

 private:
  void Set(Host* host) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    host_ = host;
  }
  mutable Mutex mu_;
  Host* host_ GUARDED_BY(mu_) = nullptr;
};

}  // namespace orvane::connector
