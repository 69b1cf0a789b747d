// Where the core keeps what it owns: the data folder, the paths inside it, and the handshake file
// that tells a client how to reach the running core.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orvane::appdir {

// How a client reaches this core; stored as "daemon.json" in the run folder.
struct Handshake {
  int pid = 0;
  int port = 0;
  std::string token;  // bearer token of this run
  std::string version;
  int64_t startedAt = 0;  // Unix seconds

  // JSON with the keys "pid", "port", "token", "version", "started_at" in that order; indented
  // by two spaces per level, or as one compact line.
  std::string ToJSON(bool indented) const;

  bool operator==(const Handshake&) const = default;
};

// The data-folder layout. Every path is Root joined with its part.
struct Paths {
  std::filesystem::path root;
  std::filesystem::path config;     // config.toml
  std::filesystem::path db;         // orvane.db
  std::filesystem::path runDir;     // run
  std::filesystem::path handshake;  // run/daemon.json
  std::filesystem::path logDir;     // logs
  std::filesystem::path logFile;    // logs/orvaned.log (a name the log listing recognises)
  std::filesystem::path keyFile;    // master.key

  // Writes the handshake file atomically, private to the user.
  Status WriteHandshake(int pid, int port, std::string_view token, std::string_view version,
                        int64_t startedAt) const;
  // Reads the handshake file; keys it lacks stay zero or empty.
  Result<Handshake> ReadHandshake() const;
  // Deletes the handshake file; a failure is of no interest to anyone.
  void RemoveHandshake() const;
  // run/crash-mark: the jobs that were running when the core died of a fatal signal.
  std::filesystem::path CrashMark() const { return runDir / "crash-mark"; }

  bool operator==(const Paths&) const = default;
};

// The data folder is home when not empty (used as given, relative or not), else $ORVANE_HOME,
// else "Orvane" in the user's configuration folder. Creates it and its run and logs folders.
Result<Paths> Resolve(std::string_view home);

}  // namespace orvane::appdir
