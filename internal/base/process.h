// Child programs, run without a shell.
//
//   auto res = TRY(RunProcess(ctx, {.argv = {"git", "status", "--porcelain"}, .dir = repo}));
//   if (!res.Success()) return Fail("git status: {}: {}", res.Describe(), res.err);
//
// Every child starts in a process group of its own with an empty signal mask and default signal
// handlers. When the context is cancelled or its deadline passes, the whole group is killed with
// SIGKILL (after a SIGTERM and a grace period, where ProcessSpec::stopGrace gives one) and the child is
// reaped before the call returns; when the child exits by itself, what it left running in its
// group is killed too. Either way nothing it started lives on.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace orvane {

struct ProcessSpec {
  // The program and its arguments; argv[0] is looked up in PATH when it holds no "/".
  std::vector<std::string> argv;
  // "NAME=value" entries set over the inherited environment (or over nothing without inheritEnv).
  std::vector<std::string> env;
  bool inheritEnv = true;
  // Working folder; empty keeps the caller's.
  std::filesystem::path dir;
  // Written to the child's standard input, which is then closed; without it stdin is /dev/null.
  std::optional<std::string> input;
  // Standard output beyond this is read and dropped (stdoutTruncated tells).
  size_t maxStdout = 64 << 20;
  // Standard error is always drained; only its last maxStderr bytes are kept, for error texts.
  size_t maxStderr = 64 << 10;
  // Once the child has exited, how long helpers that left its process group may keep its output
  // open before the output is taken as complete.
  std::chrono::milliseconds drainTimeout{3000};
  // When the context ends before the child: how long the group has to end after a SIGTERM before
  // it is killed. A program that holds lock files in shared places (git does) removes them on
  // SIGTERM; killed outright it leaves them, and they stop every later run that needs them.
  // Zero kills at once.
  std::chrono::milliseconds stopGrace{0};
};

struct ProcessResult {
  int exitCode = -1;   // -1 when a signal ended the child
  int termSignal = 0;  // the signal that ended the child, else 0
  std::string out;
  std::string err;
  bool stdoutTruncated = false;

  bool Success() const { return termSignal == 0 && exitCode == 0; }
  // "exit status 1" or "signal: killed".
  std::string Describe() const;
};

// A started child whose output is pumped by a thread of its own, so a child that writes a lot
// never blocks on a full pipe even while nobody waits for it.
class Child {
 public:
  static Result<Child> Start(const ProcessSpec& spec);

  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  // Kills the group and reaps the child if it still runs.
  ~Child();

  pid_t Pid() const;
  // Waits until the child has exited and its output is closed. When the context ends first, the
  // group is stopped (see ProcessSpec::stopGrace) and reaped and the context's error is returned.
  Result<ProcessResult> Wait(const Context& ctx);
  // Kills the whole group with SIGKILL and waits until the child is reaped. Safe to repeat.
  void Kill();

 private:
  struct State;
  explicit Child(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Starts the command and waits for it under the context.
Result<ProcessResult> RunProcess(const Context& ctx, const ProcessSpec& spec);

}  // namespace orvane
