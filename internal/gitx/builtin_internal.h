// What the in-process engine's source files share: id text forms, message helpers and the
// transports that reach a remote.
#pragma once

#include <git2.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "gitx/smart.h"

namespace orvane::gitx::detail {

// Tree entry modes of a symbolic link and of a submodule (a commit of another repository).
inline constexpr uint32_t kLink = 0120000;
inline constexpr uint32_t kSubmodule = 0160000;

// "prefix" followed by the cause's text, keeping the cause's class for identity tests.
// 40 hex digits; empty for the zero id.
std::string Hex(const git_oid& id);
// 40 hex digits, zero id included.
std::string FullHex(const git_oid& id);
// The first 20 bytes a hex text decodes to; the rest stays zero.
git_oid FromHex(std::string_view hex);
void LibInit();

// Runs a libgit2 reference write, waiting while another writer holds the lock file. A lock file
// that stays through all the waits and is older than the waits is left by a process that died
// in its write (the lock dies with an in-process engine killed mid-update): it is removed and
// the write tried once more. Returns the last libgit2 result.
int WithRefLock(const std::function<int()>& write);

enum class Service { Upload, Receive };

struct UploadRequest {
  std::vector<git_oid> wants;
  std::vector<git_oid> haves;
  std::string filter;  // "" or "blob:none"
};

// The body of an upload-pack request for the advertised capabilities.
std::string UploadRequestBody(const smart::Advert& ad, const UploadRequest& req);

// One remote: an endpoint with its transport and credentials.
class Transport {
 public:
  virtual ~Transport() = default;
  // The references and capabilities; an empty remote gives no refs.
  virtual Result<smart::Advert> Advertise(const Context& ctx, Service service) = 0;
  // Streams the pack of the request into sink; nothing at all when the server had nothing.
  virtual Status UploadPack(const Context& ctx, const smart::Advert& ad, const UploadRequest& req,
                            const std::function<Status(std::string_view)>& sink) = 0;
  // Sends one reference update with its pack file; the server's status report.
  virtual Result<smart::PushReport> ReceivePack(const Context& ctx, const smart::Advert& ad,
                                                const std::string& ref, const git_oid& oldID,
                                                const git_oid& newID, const std::string& packPath) = 0;
};

struct HTTPAuth {
  std::string user;
  std::string password;
};

std::unique_ptr<Transport> NewHTTPTransport(std::string url, std::string proxy, std::optional<HTTPAuth> auth);
std::unique_ptr<Transport> NewLocalTransport(std::string path);

// Authentication failures, from the HTTP status and the servers' own phrases; other errors are
// returned unchanged so that network failures keep their text.
Error NetErr(const Error& err);
// The server refuses objects asked for by id.
bool IsNotOurRef(const Error& err);

}  // namespace orvane::gitx::detail
