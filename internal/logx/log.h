// The structured log facade every component of the core writes to.
//
//   log.Info("job done", {{"job", id}, {"ms", elapsed}, {"err", err}});
//   auto jl = log.With({{"job", id}});       // bound attributes come first on every line
//
// A default-constructed Log discards everything, so a component can be built without one.
// The file-backed logger (Logger, logger.h) is one Handler; tests can capture records with
// their own Handler.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/error.h"

namespace orvane::logx {

enum class Level : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };

struct Attr;
// A named group: its attributes are written as "group.key".
using AttrGroup = std::shared_ptr<const std::vector<Attr>>;

struct Attr {
  using Value = std::variant<std::string, int64_t, uint64_t, double, bool, std::chrono::nanoseconds,
                             std::chrono::system_clock::time_point, orvane::Error, AttrGroup>;

  std::string key;
  Value value;

  Attr(std::string_view k, std::string_view v) : key(k), value(std::string(v)) {}
  Attr(std::string_view k, const std::string& v) : key(k), value(v) {}
  Attr(std::string_view k, const char* v) : key(k), value(std::string(v ? v : "")) {}
  Attr(std::string_view k, bool v) : key(k), value(v) {}
  template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
  Attr(std::string_view k, T v) : key(k) {
    if constexpr (std::is_signed_v<T>)
      value = static_cast<int64_t>(v);
    else
      value = static_cast<uint64_t>(v);
  }
  Attr(std::string_view k, double v) : key(k), value(v) {}
  template <typename Rep, typename Period>
  Attr(std::string_view k, std::chrono::duration<Rep, Period> v)
      : key(k), value(std::chrono::duration_cast<std::chrono::nanoseconds>(v)) {}
  Attr(std::string_view k, std::chrono::system_clock::time_point v) : key(k), value(v) {}
  Attr(std::string_view k, const orvane::Error& v) : key(k), value(v) {}
  Attr(std::string_view k, std::vector<Attr> group)
      : key(k), value(std::make_shared<const std::vector<Attr>>(std::move(group))) {}
};

struct Record {
  std::chrono::system_clock::time_point time;
  Level level = Level::Info;
  std::string message;
  std::vector<Attr> attrs;  // bound attributes first, then the call's own
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual bool Enabled(Level level) const = 0;
  virtual void Handle(const Record& record) = 0;
};

class Log {
 public:
  Log() = default;
  explicit Log(std::shared_ptr<Handler> handler) : handler_(std::move(handler)) {}

  // A log that writes these attributes before every record's own.
  Log With(std::vector<Attr> attrs) const;

  bool Enabled(Level level) const { return handler_ && handler_->Enabled(level); }
  void Write(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {}) const;
  void Write(Level level, std::string_view msg, std::vector<Attr> attrs) const;

  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Write(Level::Debug, msg, attrs);
  }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Write(Level::Info, msg, attrs);
  }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Write(Level::Warn, msg, attrs);
  }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Write(Level::Error, msg, attrs);
  }

  const std::shared_ptr<Handler>& GetHandler() const { return handler_; }

 private:
  std::shared_ptr<Handler> handler_;
  std::shared_ptr<const std::vector<Attr>> bound_;
};

// The process-wide default log, for code that was handed none (the guard of background tasks,
// say). It discards until the daemon's entry installs the core logger with SetDefault.
Log Default();
void SetDefault(Log log);

}  // namespace orvane::logx
