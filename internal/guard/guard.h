// Keeps one failing background task from ending the process. An exception escaping a guarded
// task is caught, logged at ERROR with the task's name, the exception and a stack trace through
// the default log, and turned into a quiet end (Recover, Go) or an error value (Call).
//
//   auto loop = guard::Go("library index loop", [&](std::stop_token stop) { ... });
//   Status st = guard::Call("image fetch", [&] { return Fetch(url); });
#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/error.h"
#include "base/tasks.h"

namespace orvane::guard {

// Runs fn on the calling thread; an exception is logged and the task ends as if fn returned.
void Recover(std::string_view name, const std::function<void()>& fn);

// Runs fn and returns its status; an exception is logged and returned as "<name> panic: <what>".
Status Call(std::string_view name, const std::function<Status()>& fn);

// Starts fn(stop_token) on a named thread under Recover. The jthread stops and joins when
// destroyed.
template <typename Fn>
std::jthread Go(std::string_view name, Fn&& fn) {
  return StartThread(name,
                     [name = std::string(name), fn = std::forward<Fn>(fn)](std::stop_token stop) mutable {
                       Recover(name, [&] { fn(std::move(stop)); });
                     });
}

}  // namespace orvane::guard
