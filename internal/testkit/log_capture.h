// A log handler for tests: it keeps every record, so a test can check what was logged. Safe to
// use from any thread.
//
//   auto capture = std::make_shared<testkit::LogCapture>();
//   logx::Log log(capture);
//   ...
//   EXPECT_EQ(capture->Count("sync: push rejected"), 3);
#pragma once

#include <chrono>
#include <condition_variable>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "logx/log.h"
#include "testkit/patience.h"

namespace orvane::testkit {

// An attribute's value as plain text, unredacted; a group as "key=value " per member.
std::string ValueText(const logx::Attr::Value& value);

class LogCapture : public logx::Handler {
 public:
  bool Enabled(logx::Level) const override { return true; }
  void Handle(const logx::Record& record) override EXCLUDES(mu_);

  std::vector<logx::Record> Records() const EXCLUDES(mu_);
  // The records with this message, oldest first.
  std::vector<logx::Record> All(std::string_view message) const EXCLUDES(mu_);
  int Count(std::string_view message) const EXCLUDES(mu_);
  bool Has(std::string_view message) const { return Count(message) > 0; }
  std::vector<std::string> Messages() const EXCLUDES(mu_);
  // Every record as one line: the message, then " key=value" for each attribute.
  std::vector<std::string> Lines() const EXCLUDES(mu_);
  // The lines, each ended by "\n".
  std::string Text() const EXCLUDES(mu_);
  // The value of the attribute in the first record with this message that has it, as text; ""
  // when none has.
  std::string Attr(std::string_view message, std::string_view key) const EXCLUDES(mu_);
  // The last record with this message, waiting for one up to the timeout; nullopt when none came.
  std::optional<logx::Record> Await(std::string_view message, std::chrono::milliseconds timeout = kPatience)
      EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  std::condition_variable_any changed_;
  std::vector<logx::Record> records_ GUARDED_BY(mu_);
};

}  // namespace orvane::testkit
