// What concurrent curl transfers of one client share: kept connections and TLS sessions, and,
// when asked, DNS answers. curl takes and releases the share's locks itself, through the
// callbacks the share installs.
#pragma once

#include <curl/curl.h>

#include <array>
#include <mutex>

namespace orvane::netguard {

struct CurlShareOptions {
  // Whether name lookups are cached for all the share's transfers. A client that resolves and
  // pins addresses itself leaves this off.
  bool dns = false;
};

class CurlShare {
 public:
  explicit CurlShare(CurlShareOptions options = {});
  ~CurlShare();
  CurlShare(const CurlShare&) = delete;
  CurlShare& operator=(const CurlShare&) = delete;

  CURLSH* Handle() const { return share_; }

 private:
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self);
  static void Unlock(CURL*, curl_lock_data data, void* self);

  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;  // taken and released by curl
  CURLSH* share_;
};

}  // namespace orvane::netguard
