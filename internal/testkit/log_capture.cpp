/*
 * Keeps a copy of each log record handed to it and answers questions about them as text, counts or
 * copies. Handle appends under the mutex and wakes Await; the readers take the same mutex and
 * return copies, so a caller can go through a result while other threads keep logging. ValueText
 * turns attribute values into text for Lines and Attr.
 */
#include "testkit/log_capture.h"

#include <fmt/format.h>

#include <type_traits>
#include <variant>

namespace orvane::testkit {

std::string ValueText(const logx::Attr::Value& value) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return x;
        } else if constexpr (std::is_same_v<T, Error>) {
          return x.Text();
        } else if constexpr (std::is_same_v<T, bool>) {
          return x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
          return fmt::format("{}ns", x.count());
        } else if constexpr (std::is_same_v<T, std::chrono::system_clock::time_point>) {
          // The bare tick count since the epoch, in the system clock's own unit.
          return fmt::format("{}", x.time_since_epoch().count());
        } else if constexpr (std::is_same_v<T, logx::AttrGroup>) {
          std::string out;
          // A group is held through a pointer-like handle that may be empty, which gives "".
          // Members recurse, so nested groups are written out too.
          if (x) {
            for (const auto& a : *x) out += a.key + "=" + ValueText(a.value) + " ";
          }
          return out;
        } else {
          return fmt::format("{}", x);
        }
      },
      value);
}

void LogCapture::Handle(const logx::Record& record) {
  MutexLock lock(mu_);
  records_.push_back(record);
  changed_.notify_all();
}

std::optional<logx::Record> LogCapture::Await(std::string_view message, std::chrono::milliseconds timeout) {
  MutexLock lock(mu_);
  std::optional<logx::Record> found;
  // The condition is tested before the first wait, so a record logged before the call counts too.
  // The loop runs on after a match, which makes the last one win.
  changed_.wait_for(lock, timeout, [&]() REQUIRES(mu_) {
    for (const auto& r : records_) {
      if (r.message == message) found = r;
    }
    return found.has_value();
  });
  return found;
}

std::vector<logx::Record> LogCapture::Records() const {
  MutexLock lock(mu_);
  return records_;
}

std::vector<logx::Record> LogCapture::All(std::string_view message) const {
  MutexLock lock(mu_);
  std::vector<logx::Record> out;
  for (const auto& r : records_) {
    if (r.message == message) out.push_back(r);
  }
  return out;
}

int LogCapture::Count(std::string_view message) const {
  MutexLock lock(mu_);
  int n = 0;
  for (const auto& r : records_) n += r.message == message;
  return n;
}

std::vector<std::string> LogCapture::Messages() const {
  MutexLock lock(mu_);
  std::vector<std::string> out;
  for (const auto& r : records_) out.push_back(r.message);
  return out;
}

std::vector<std::string> LogCapture::Lines() const {
  MutexLock lock(mu_);
  std::vector<std::string> out;
  for (const auto& r : records_) {
    std::string line = r.message;
    for (const auto& a : r.attrs) line += " " + a.key + "=" + ValueText(a.value);
    out.push_back(std::move(line));
  }
  return out;
}

std::string LogCapture::Text() const {
  std::string out;
  // Lines takes the mutex itself, so Text must not hold it here.
  for (const auto& line : Lines()) out += line + "\n";
  return out;
}

std::string LogCapture::Attr(std::string_view message, std::string_view key) const {
  MutexLock lock(mu_);
  for (const auto& r : records_) {
    if (r.message != message) continue;
    for (const auto& a : r.attrs) {
      // A matching record without the key does not end the search; a later record with the same
      // message may still supply it.
      if (a.key == key) return ValueText(a.value);
    }
  }
  return "";
}

}  // namespace orvane::testkit
