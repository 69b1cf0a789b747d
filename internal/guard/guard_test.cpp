/*
 * Checks that exceptions leaving a guarded task become one log record plus an error value or a
 * quiet end, and that ordinary results pass through untouched. Each test runs with the default log
 * pointed at a capture, then reads the records back by index. Since the default log is shared by
 * the whole process, the fixture swaps it in before a test and resets it after.
 */
#include "guard/guard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <vector>

#include "logx/log.h"
#include "testkit/log_capture.h"

namespace orvane::guard {
namespace {

using ::testing::HasSubstr;

using testkit::LogCapture;

// The text attribute key of the i-th record.
std::string Text(const LogCapture& capture, size_t i, std::string_view key) {
  // at() throws for a missing record and std::get for a value that is not a string, so either one
  // fails the test.
  std::vector<logx::Record> records = capture.Records();
  for (const auto& a : records.at(i).attrs) {
    if (a.key == key) return std::get<std::string>(a.value);
  }
  return "<missing>";
}

class GuardTest : public ::testing::Test {
 protected:
  void SetUp() override { logx::SetDefault(logx::Log(capture_)); }
  void TearDown() override { logx::SetDefault(logx::Log()); }
  std::shared_ptr<LogCapture> capture_ = std::make_shared<LogCapture>();
};

TEST_F(GuardTest, CallPassesResultsThrough) {
  EXPECT_TRUE(Call("image fetch", [] { return Ok(); }).has_value());
  // A returned failure is not a throw: it comes back without the "panic" prefix and leaves no
  // record.
  Status st = Call("image fetch", [] { return Fail("http 404"); });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "http 404");
  EXPECT_TRUE(capture_->Records().empty());
}

TEST_F(GuardTest, CallTurnsAThrowIntoAnErrorAndOneLogLine) {
  struct Case {
    std::function<Status()> fn;
    std::string want;
  } cases[] = {
      {[]() -> Status { throw std::out_of_range("index 9 out of range"); },
       "image fetch panic: index 9 out of range"},
      {[]() -> Status { throw "nil map"; }, "image fetch panic: nil map"},
      {[]() -> Status { throw Error("broken invariant"); }, "image fetch panic: broken invariant"},
      {[]() -> Status { throw 42; }, "image fetch panic: unknown exception"},
  };
  // The capture is not emptied between cases, so case i owns record i and the count must be i + 1.
  for (size_t i = 0; i < std::size(cases); ++i) {
    Status st = Call("image fetch", cases[i].fn);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(), cases[i].want);
    ASSERT_EQ(capture_->Records().size(), i + 1);
    EXPECT_EQ(capture_->Records()[i].level, logx::Level::Error);
    EXPECT_EQ(Text(*capture_, i, "name"), "image fetch");
    EXPECT_EQ("image fetch panic: " + Text(*capture_, i, "recover"), cases[i].want);
    EXPECT_THAT(Text(*capture_, i, "stack"), HasSubstr("guard"));
  }
}

TEST_F(GuardTest, RecoverEndsQuietly) {
  bool ran = false;
  Recover("router drain", [&] { ran = true; });
  EXPECT_TRUE(ran);
  EXPECT_TRUE(capture_->Records().empty());
  Recover("router drain", [] { throw std::runtime_error("boom"); });
  ASSERT_EQ(capture_->Records().size(), 1u);
  EXPECT_EQ(capture_->Records()[0].message, "background task panicked");
  EXPECT_EQ(Text(*capture_, 0, "recover"), "boom");
}

TEST_F(GuardTest, GoThreadThatThrowsLeavesTheProcessAlive) {
  {
    auto task = Go("library index loop", [](std::stop_token) { throw std::logic_error("bad state"); });
  }  // joined
  // The closing brace has joined the thread, so its record is already written here.
  ASSERT_EQ(capture_->Records().size(), 1u);
  EXPECT_EQ(Text(*capture_, 0, "name"), "library index loop");
  EXPECT_EQ(Text(*capture_, 0, "recover"), "bad state");

  // Declared before the task, so it outlives the thread that writes to it by reference.
  std::atomic<bool> stopped{false};
  {
    // Leaving the scope requests the stop and then joins; without that request the loop would spin
    // forever.
    auto task = Go("library push loop", [&](std::stop_token stop) {
      while (!stop.stop_requested()) std::this_thread::yield();
      stopped = true;
    });
  }
  EXPECT_TRUE(stopped);
}

}  // namespace
}  // namespace orvane::guard
