#include <fmt/format.h>

#include <cstdio>
#include <string>
#include <vector>

#include "daemon.h"
#include "flags.h"
#include "images/images.h"

int main(int argc, char** argv) {
  using namespace orvane::daemon;
  // The core starts copies of itself to decode downloaded pictures, so a decoder that crashes on a
  // hostile one takes down only that copy.
  if (argc > 1 && argv[1] == orvane::images::kWorkerFlag) {
    return orvane::images::WorkerMain(std::vector<std::string>(argv + 2, argv + argc));
  }
  auto parsed = ParseFlags(std::vector<std::string>(argv + 1, argv + argc));
  switch (parsed.outcome) {
    case ParsedFlags::Outcome::Help:
      fmt::print(stderr, "{}", FlagUsage());
      return 0;
    case ParsedFlags::Outcome::Bad:
      fmt::print(stderr, "{}\n{}", parsed.error, FlagUsage());
      return 2;
    case ParsedFlags::Outcome::Run:
      break;
  }
  const Flags& flags = parsed.flags;
  if (flags.version) {
    fmt::print("{} {}\n", kName, kVersion);
    return 0;
  }
  // No process-wide umask: the core's own files (settings, secrets, the job store, logs, the
  // library's cache) are made private by their own modes, while the library and its repository,
  // which other programs and accounts may share, follow the user's umask.
  TuneRuntime();
  // The running executable itself, even when its file has been replaced since it started.
  orvane::images::SetWorker({"/proc/self/exe", std::string(orvane::images::kWorkerFlag)});
  return Run(flags);
}
