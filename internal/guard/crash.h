// Names the jobs a fatal signal cut short, so the next start can tell a job that took the process
// down from one a kill or a power cut interrupted.
//
//   guard::InstallCrashMark(paths.CrashMark());      // once, early in main's thread
//   guard::CrashStackForThisThread();                // on a thread that runs jobs
//   { guard::RunningJob running(job.id); ... }       // while the job runs
//   auto mark = guard::ReadCrashMark(file);          // at the next start
//
// SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT write the mark, then end the process with the same
// signal as they would have without the handler.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orvane::guard {

// Installs the handler; the mark goes to `file`, written only when a fatal signal arrives. A mark
// not yet read is added to, never replaced: a crash early in the next start keeps the jobs the
// one before named. Also gives the calling thread an alternate signal stack.
Status InstallCrashMark(const std::filesystem::path& file);

// Gives the calling thread a stack of its own for the handler, so a stack overflow on this thread
// is still written down. Kept until the thread ends; calling it again does nothing.
void CrashStackForThisThread();

// A job counted as running while the object lives: a fatal signal in that time names it in the
// mark. IDs longer than kMaxJobID bytes, and jobs beyond kMaxRunningJobs at once, are not named.
class RunningJob {
 public:
  static constexpr size_t kMaxJobID = 63;
  static constexpr int kMaxRunningJobs = 16;

  explicit RunningJob(std::string_view id);
  ~RunningJob();
  RunningJob(const RunningJob&) = delete;
  RunningJob& operator=(const RunningJob&) = delete;

 private:
  int slot_ = -1;
};

// What the runs since the mark was last read left when they died of a fatal signal.
struct CrashMark {
  int signal = 0;                 // the latest
  std::vector<std::string> jobs;  // the ids of the jobs running at that moment
};

// The mark in `file`; nullopt when there is none (or it cannot be read).
std::optional<CrashMark> ReadCrashMark(const std::filesystem::path& file);

}  // namespace orvane::guard
