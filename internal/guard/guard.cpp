#include "guard/guard.h"

#include <boost/stacktrace.hpp>
#include <exception>

#include "logx/log.h"

namespace orvane::guard {
namespace {

// The thrown value as text.
std::string Describe(const std::exception_ptr& ex) {
  try {
    std::rethrow_exception(ex);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const Error& e) {
    return e.Text();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s ? s : "";
  } catch (...) {
    return "unknown exception";
  }
}

// Logs the failure and returns its description. The stack is taken where the exception was
// caught: C++ has already unwound the frames below the guard by then, so the trace shows the
// task's own frames, not the throw site.
std::string Report(std::string_view name, const std::exception_ptr& ex) {
  std::string what = Describe(ex);
  logx::Default().Error("background task panicked",
                        {{"name", name},
                         {"recover", what},
                         {"stack", boost::stacktrace::to_string(boost::stacktrace::stacktrace())}});
  return what;
}

}  // namespace

void Recover(std::string_view name, const std::function<void()>& fn) {
  try {
    fn();
  } catch (...) {
    Report(name, std::current_exception());
  }
}

Status Call(std::string_view name, const std::function<Status()>& fn) {
  try {
    return fn();
  } catch (...) {
    std::string what = Report(name, std::current_exception());
    return Fail("{} panic: {}", name, what);
  }
}

}  // namespace orvane::guard
