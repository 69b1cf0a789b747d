#include <unistd.h>

#include <array>
#include <cstdlib>

#include "base/context.h"
#include "base/process.h"
#include "secret/key_text.h"
#include "secret/secret.h"

namespace orvane::secret {
namespace {

using namespace std::chrono_literals;

constexpr char kService[] = "dhj.jaustd.bpakdl-jow";
constexpr char kAccount[] = "orvane";
constexpr auto kTimeLimit = 10s;

// What secret-tool says when no keyring can answer at all: no session bus, or no secrets
// service on it. That is a machine without a keyring, not a keyring that failed to answer.
// With an X display but no session bus, D-Bus tries to start one through dbus-launch; a failure
// naming that program (missing on a bare X server or a headless test display) means no bus
// either. The quotes around the name depend on the locale, so only the name is matched.
constexpr std::array<std::string_view, 4> kNoKeyring = {
    "Cannot autolaunch D-Bus", "Could not connect", "was not provided by any .service files", "dbus-launch"};

bool NoKeyring(std::string_view stderrText) {
  for (auto marker : kNoKeyring) {
    if (stderrText.find(marker) != std::string_view::npos) return true;
  }
  return false;
}

bool OnPath(const std::string& program) {
  if (program.find('/') != std::string::npos) return ::access(program.c_str(), X_OK) == 0;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
  while (!dirs.empty()) {
    size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    if (::access(((dir.empty() ? "." : dir) + "/" + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

}  // namespace

KeyStore::Loaded SecretToolKeyStore::KeychainLoad() {
  if (!OnPath(program_)) return {Load::Absent, {}};
  auto res = RunProcess(Context().WithTimeout(kTimeLimit),
                        {.argv = {program_, "lookup", "service", kService, "account", kAccount}});
  if (!res) {
    log_.Warn("key store lookup failed", {{"err", res.error()}});
    return {Load::Unavailable, {}};
  }
  if (res->Success()) {
    if (auto key = ParseKey(res->out)) return {Load::Found, std::move(*key)};
    log_.Warn("key store holds no valid master key");
    return {Load::Unavailable, {}};
  }
  // Not found is a silent exit status 1.
  if (res->exitCode == 1 && (res->err.empty() || NoKeyring(res->err))) return {Load::Absent, {}};
  log_.Warn("key store lookup failed", {{"status", res->Describe()}, {"stderr", res->err}});
  return {Load::Unavailable, {}};
}

KeyStore::Store SecretToolKeyStore::KeychainStore(const std::string& base64Key) {
  // secret-tool replaces an existing item without a word, which would orphan every value sealed
  // under it; look first so an existing key is never overwritten.
  auto current = KeychainLoad();
  if (current.outcome == Load::Found) return Store::Duplicate;
  if (current.outcome == Load::Unavailable || !OnPath(program_)) return Store::Failed;
  // The key goes on standard input: a command line is visible to every local user.
  auto res = RunProcess(
      Context().WithTimeout(kTimeLimit),
      {.argv = {program_, "store", "--label=orvane master key", "service", kService, "account", kAccount},
       .input = base64Key});
  if (res && res->Success()) return Store::Stored;
  return Store::Failed;
}

}  // namespace orvane::secret
