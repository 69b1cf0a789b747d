/*
 * Wraps a curl share handle whose lock callbacks give each kind of shared data its own mutex, so
 * transfers on different threads can use the handle at once.
 */
#include "netguard/curl_share.h"

namespace orvane::netguard {

CurlShare::CurlShare(CurlShareOptions options) : share_(curl_share_init()) {
  curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CurlShare::Lock);
  curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CurlShare::Unlock);
  curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  if (options.dns) curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
}

CurlShare::~CurlShare() { curl_share_cleanup(share_); }

void CurlShare::Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
  // curl's data kind is the index, so the array needs CURL_LOCK_DATA_LAST entries; shared and
  // single access lock alike.
  static_cast<CurlShare*>(self)->locks_[data].lock();
}

void CurlShare::Unlock(CURL*, curl_lock_data data, void* self) {
  static_cast<CurlShare*>(self)->locks_[data].unlock();
}

}  // namespace orvane::netguard
