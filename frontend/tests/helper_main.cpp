// A small program the tests run as a child:
//   with "--watch-stdin" it stands in for the core, behaving as FAKE_CORE_MODE says:
//     junk     prints a long line that is no handshake, then waits for its input to close
//     exit1    writes a start-up failure to standard error and exits 1
//     exit3    says another core runs and exits 3
//     silence  prints nothing and waits for its input to close
//   "applog-run HOME"    starts the app log, logs a line, prints "ready" and waits to be killed
//   "applog-clean HOME"  starts the app log, logs a line and shuts it down in order
//   "applog-crash HOME"  starts the app log and dies of a segmentation fault
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "Core/app_log.h"

namespace {

void WaitForStdinEnd() {
  char buf[256];
  while (::read(0, buf, sizeof buf) > 0) {
  }
}

int FakeCore() {
  const char* env = std::getenv("FAKE_CORE_MODE");
  std::string mode = env ? env : "";
  if (mode == "junk") {
    std::cout << std::string(130, 'x') << " and more\n" << std::flush;
    WaitForStdinEnd();
    return 0;
  }
  if (mode == "exit1") {
    std::cerr << "orvaned: 数据目录无法创建\n";
    return 1;
  }
  if (mode == "exit3") {
    std::cerr << "orvaned 已在运行（另一个实例正在启动或运行中）\n";
    return 3;
  }
  WaitForStdinEnd();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using orvane::app::AppLog;
  using orvane::app::LogLevel;
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "--watch-stdin") return FakeCore();
  if (argc < 3) return 2;
  std::string home = argv[2];
  if (cmd == "applog-run") {
    AppLog::Start(home, "9.9");
    AppLog::Log(LogLevel::Info, "helper running", {{"pid", static_cast<int64_t>(::getpid())}});
    AppLog::Flush();
    std::cout << "ready\n" << std::flush;
    for (;;) ::pause();
  }
  if (cmd == "applog-clean") {
    AppLog::Start(home, "9.9");
    AppLog::Log(LogLevel::Info, "helper running");
    AppLog::Shutdown();
    return 0;
  }
  if (cmd == "applog-crash") {
    AppLog::Start(home, "9.9");
    AppLog::Flush();
    volatile int* p = nullptr;
    *p = 1;
    return 0;
  }
  return 2;
}
