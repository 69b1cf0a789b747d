/*
 * Picks and creates the data folder, then stores and reads back the handshake as JSON inside it.
 * Resolve comes first: it fills in the Paths and makes the run folder, which the handshake methods
 * rely on and do not create themselves. Errors gain a prefix on the way up, so a message names
 * both the operation and the path it failed on.
 */
#include "appdir/appdir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/file.h"

namespace orvane::appdir {
namespace {

namespace fs = std::filesystem;

// Unset and empty variables both come back as "", so the fallbacks treat them alike; building a
// string from the null pointer itself would be undefined.
std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The platform's per-user configuration folder.
Result<fs::path> UserConfigDir() {
  std::string dir = Getenv("XDG_CONFIG_HOME");
  if (dir.empty()) {
    std::string home = Getenv("HOME");
    if (home.empty()) return Fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
    return fs::path(home) / ".config";
  }
  // A relative value is an error and does not fall back to $HOME.
  if (!fs::path(dir).is_absolute()) return Fail("path in $XDG_CONFIG_HOME is relative");
  return fs::path(dir);
}

// Creates dir and every missing parent with the given mode; an existing folder is fine.
Status MkdirAll(const fs::path& dir, mode_t mode) {
  fs::path partial;
  // Walks the path from the front: "/a/b" tries "/", "/a", then "/a/b".
  for (const auto& part : dir) {
    partial /= part;
    if (::mkdir(partial.c_str(), mode) == 0) continue;
    // Saved at once, since the stat below may overwrite errno.
    int err = errno;
    struct stat st;
    // Asking after the failed mkdir also accepts a folder another process has just made. stat
    // follows links, so a link to a folder passes; an existing folder keeps its mode.
    if (::stat(partial.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      err = ENOTDIR;
    }
    return Fail("mkdir {}: {}", partial.string(), ErrnoText(err));
  }
  return Ok();
}

// A missing or null key leaves `out` at its default. A number written as 7.0 is refused, being a
// float to the parser.
template <typename Int>
Status DecodeInt(const nlohmann::json& doc, const char* key, Int& out) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return Ok();
  if (!it->is_number_integer()) return Fail("\"{}\" is not an integer", key);
  using Limits = std::numeric_limits<Int>;
  // The parser holds non-negative integers as unsigned. Comparing those as uint64_t stops a value
  // above the int64_t range from wrapping to a negative one that seems to fit.
  bool fits = it->is_number_unsigned() ? it->template get<uint64_t>() <= uint64_t(Limits::max())
                                       : it->template get<int64_t>() >= Limits::min() &&
                                             it->template get<int64_t>() <= Limits::max();
  if (!fits) return Fail("\"{}\" is out of range", key);
  out = static_cast<Int>(it->template get<int64_t>());
  return Ok();
}

Status DecodeText(const nlohmann::json& doc, const char* key, std::string& out) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return Ok();
  if (!it->is_string()) return Fail("\"{}\" is not a string", key);
  out = it->get<std::string>();
  return Ok();
}

Result<Handshake> DecodeHandshake(std::string_view text) {
  auto doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Fail("invalid JSON");
  // Without this check an array would decode without error, as a handshake with all defaults:
  // find() on a non-object finds nothing.
  if (!doc.is_object()) return Fail("not a JSON object");
  Handshake h;
  TRY(DecodeInt(doc, "pid", h.pid));
  TRY(DecodeInt(doc, "port", h.port));
  TRY(DecodeText(doc, "token", h.token));
  TRY(DecodeText(doc, "version", h.version));
  TRY(DecodeInt(doc, "started_at", h.startedAt));
  return h;
}

}  // namespace

std::string Handshake::ToJSON(bool indented) const {
  // ordered_json keeps the keys as listed; the plain json type would sort them by name.
  nlohmann::ordered_json doc = {
      {"pid", pid}, {"port", port}, {"token", token}, {"version", version}, {"started_at", startedAt},
  };
  return doc.dump(indented ? 2 : -1);
}

Result<Paths> Resolve(std::string_view home) {
  fs::path root(home);
  if (root.empty()) root = Getenv("ORVANE_HOME");
  if (root.empty()) root = TRY_WRAP(UserConfigDir(), "resolve config dir") / "Orvane";

  Paths p;
  p.root = root;
  p.config = root / "config.toml";
  p.db = root / "orvane.db";
  p.runDir = root / "run";
  p.handshake = p.runDir / "daemon.json";
  p.logDir = root / "logs";
  p.logFile = p.logDir / "orvaned.log";
  p.keyFile = root / "master.key";

  // The mode applies to folders created here, missing parents of the root included.
  for (const auto& dir : {p.root, p.runDir, p.logDir}) {
    TRY_WRAP(MkdirAll(dir, 0700), "create {}", dir.string());
  }
  return p;
}

Status Paths::WriteHandshake(int pid, int port, std::string_view token, std::string_view version,
                             int64_t startedAt) const {
  Handshake h{pid, port, std::string(token), std::string(version), startedAt};
  // The file carries the bearer token, hence owner-only access.
  return WriteFileAtomic(handshake, h.ToJSON(true), 0600);
}

Result<Handshake> Paths::ReadHandshake() const {
  std::string text = TRY(ReadFile(handshake));
  return TRY_WRAP(DecodeHandshake(text), "decode {}", handshake.string());
}

void Paths::RemoveHandshake() const { ::unlink(handshake.c_str()); }

}  // namespace orvane::appdir
