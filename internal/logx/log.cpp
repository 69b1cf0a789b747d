/*
 * Joins bound attributes with those of a call into a Record, passes it to the handler on the
 * calling thread, and holds the default log behind a mutex.
 */
#include "logx/log.h"

#include "base/mutex.h"

namespace orvane::logx {

Log Log::With(std::vector<Attr> attrs) const {
  Log child = *this;
  // Copies of a Log share the bound list, so the child gets a new one instead of extending it.
  auto all = std::make_shared<std::vector<Attr>>();
  if (bound_) *all = *bound_;
  all->insert(all->end(), std::make_move_iterator(attrs.begin()), std::make_move_iterator(attrs.end()));
  child.bound_ = std::move(all);
  return child;
}

void Log::Write(Level level, std::string_view msg, std::initializer_list<Attr> attrs) const {
  if (!Enabled(level)) return;
  Write(level, msg, std::vector<Attr>(attrs));
}

void Log::Write(Level level, std::string_view msg, std::vector<Attr> attrs) const {
  // Enabled is false without a handler, so this test also protects the handler_ call below.
  if (!Enabled(level)) return;
  Record r;
  r.time = std::chrono::system_clock::now();
  r.level = level;
  r.message = std::string(msg);
  if (bound_) {
    r.attrs.reserve(bound_->size() + attrs.size());
    r.attrs = *bound_;
  }
  r.attrs.insert(r.attrs.end(), std::make_move_iterator(attrs.begin()), std::make_move_iterator(attrs.end()));
  handler_->Handle(r);
}

namespace {
Mutex defaultMu;
Log& DefaultSlot() REQUIRES(defaultMu) {
  static Log log;
  return log;
}
}  // namespace

Log Default() {
  MutexLock lock(defaultMu);
  // The caller gets a copy that keeps its handler alive, even if SetDefault replaces the log
  // meanwhile.
  return DefaultSlot();
}

void SetDefault(Log log) {
  MutexLock lock(defaultMu);
  DefaultSlot() = std::move(log);
}

}  // namespace orvane::logx
