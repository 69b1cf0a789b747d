/*
 * Checks the app's log from the text of a single line up to whole runs of the program. Lines are
 * built directly for the format tests; the file tests start the log in a temporary home, write,
 * flush and then read the files back. The flush matters because writing happens on the log's own
 * thread. Runs that end in a kill or a crash take place in a helper process, so the test process
 * survives them and can read what they left.
 */
#include "Core/app_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/file.h"
#include "logx/line.h"
#include "test_util.h"
#include "testkit/testkit.h"

namespace orvane::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::WaitFor;

std::string Day(std::chrono::system_clock::time_point t) { return logx::LocalDay(t); }

// Keeps only the permission bits. A file that cannot be read gives -1, which equals no real mode,
// so the comparison fails by itself.
int Mode(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return -1;
  return st.st_mode & 0777;
}

TEST(AppLogLine, RendersMasksAndQuotes) {
  auto now = std::chrono::system_clock::now();
  // The cases cover what must be hidden and what must not: token_count is masked but prompt_tokens
  // is not, an empty secret stays visibly empty, and a URL loses "user:pw" but keeps a lone
  // "user". In names, characters outside the plain set become underscores, so 用户 turns into two of
  // them.
  struct Case {
    std::string message;
    std::vector<LogField> fields;
    std::string want;  // the line after its 29-character stamp
  } cases[] = {
      {"ready",
       {{"prompt_tokens", 120}, {"token_count", 3}},
       " level=INFO msg=ready prompt_tokens=120 token_count=***"},
      {"",
       {{"api_key", ""}, {"Authorization", "Bearer abc"}},
       " level=INFO msg=\"\" api_key=\"\" Authorization=***"},
      {"core ready",
       {{"url", "https://user:pw@example.com/x"}, {"plain", "https://user@example.com"}},
       " level=INFO msg=\"core ready\" url=https://***@example.com/x plain=https://user@example.com"},
      {"m", {{"err", "line1\nline2\t\"q\"\\"}}, " level=INFO msg=m err=\"line1\\nline2\\t\\\"q\\\"\\\\\""},
      {"m",
       {{"用户", "全角\u3000空格"}, {"user name", "a=b"}},
       " level=INFO msg=m __=全角\u3000空格 user_name=\"a=b\""},
      {"m",
       {{"auth", "Bearer abcdefghijk"}, {"q", "https://x.test/?a=1&token=secret1"}},
       " level=INFO msg=m auth=\"Bearer ***\" q=\"https://x.test/?a=1&token=***\""},
      {"m",
       {{"missing", std::optional<int>()},
        {"present", std::optional<int>(4)},
        {"ratio", 0.5},
        {"whole", 2.0}},
       " level=INFO msg=m missing=nil present=4 ratio=0.5 whole=2.0"},
  };
  for (const auto& c : cases) {
    std::string line = AppLog::BuildLine(now, LogLevel::Info, c.message, c.fields);
    ASSERT_EQ(line.rfind("time=", 0), 0u);
    // Skips "time=" and the stamp, 5 + 29 = 34 characters, which change with each run.
    EXPECT_EQ(line.substr(34), c.want) << c.message;
  }
  // One character over the limit of 500: the rest is cut and its count noted. The note contains a
  // space, which is why the message is quoted.
  std::string longMsg(501, 'x');
  std::string line = AppLog::BuildLine(now, LogLevel::Warn, longMsg, {});
  EXPECT_EQ(line.substr(34), " level=WARN msg=\"" + std::string(500, 'x') + "…(+1 字)\"");
  // Counts characters as a reader sees them: the thumb and its skin tone are one, so two are kept
  // and "ab" is the rest.
  EXPECT_EQ(AppLog::Clip("é👍🏽ab", 2), "é👍🏽…(+2 字)");
}

class AppLogFiles : public ::testing::Test {
 protected:
  testkit::TempDir home_;
  fs::path Logs() const { return home_.Path() / "logs"; }
};

TEST_F(AppLogFiles, WarningsGoToBothFilesPrivately) {
  AppLog::Start(home_.Path(), "1.2");
  AppLog::Log(LogLevel::Warn, "disk nearly full", {{"free_mb", 12}});
  // Below the level in force without a policy file, so it must not show up.
  AppLog::Log(LogLevel::Debug, "not written at info");
  AppLog::Flush();
  std::string day = Day(std::chrono::system_clock::now());
  // A missing file reads as empty text, so the searches below fail with a message instead of a bad
  // access.
  std::string normal = ReadFile(Logs() / ("app-" + day + ".log")).value_or("");
  std::string errors = ReadFile(Logs() / ("app-error-" + day + ".log")).value_or("");
  EXPECT_NE(normal.find("msg=\"app start\" version=1.2"), std::string::npos) << normal;
  EXPECT_NE(normal.find("level=WARN msg=\"disk nearly full\" free_mb=12"), std::string::npos);
  EXPECT_NE(errors.find("msg=\"disk nearly full\""), std::string::npos);
  // The start line is only informational and belongs in the normal file alone.
  EXPECT_EQ(errors.find("app start"), std::string::npos);
  EXPECT_EQ(normal.find("not written"), std::string::npos);
  EXPECT_EQ(Mode(home_.Path()), 0700);  // created by the log: private
  EXPECT_EQ(Mode(Logs()), 0700);
  EXPECT_EQ(Mode(Logs() / ("app-" + day + ".log")), 0600);
  EXPECT_EQ(Mode(Logs() / ("crash-" + day + ".log")), 0600);
  EXPECT_EQ(Mode(Logs() / ".session-app.json"), 0600);
}

TEST_F(AppLogFiles, RetentionRemovesExpiredDaysAndThePolicyDecides) {
  fs::create_directories(Logs());
  auto now = std::chrono::system_clock::now();
  auto daysAgo = [&](int n) { return Day(now - std::chrono::hours(24 * n)); };
  // With 5 days for normal logs and 20 for errors, the app and core files of 9 days go, the app
  // file of 3 days and the error file of 9 days stay, and the crash file of 40 days is past both
  // limits. That makes the three removals checked below.
  for (const std::string& name :
       {"app-" + daysAgo(9) + ".log", "core-" + daysAgo(9) + ".log", "app-" + daysAgo(3) + ".log",
        "app-error-" + daysAgo(9) + ".log", "crash-" + daysAgo(40) + ".log"}) {
    ASSERT_TRUE(WriteFileAtomic(Logs() / name, "time=x level=INFO msg=old\n"));
  }
  // Written before the start, which is when the policy is read.
  ASSERT_TRUE(WriteFileAtomic(Logs() / ".policy.json",
                              R"({"retain_days":5,"error_retain_days":20,"level":"DEBUG"})"));
  AppLog::Start(home_.Path(), "1.0");
  AppLog::Flush();  // the policy is read by the start, on the log's thread
  // Has to follow the first flush: until the policy has been applied, a debug line may be dropped.
  AppLog::Log(LogLevel::Debug, "debug is on");
  AppLog::Flush();
  EXPECT_FALSE(fs::exists(Logs() / ("app-" + daysAgo(9) + ".log")));
  EXPECT_FALSE(fs::exists(Logs() / ("core-" + daysAgo(9) + ".log")));
  EXPECT_TRUE(fs::exists(Logs() / ("app-" + daysAgo(3) + ".log")));
  EXPECT_TRUE(fs::exists(Logs() / ("app-error-" + daysAgo(9) + ".log")));
  EXPECT_FALSE(fs::exists(Logs() / ("crash-" + daysAgo(40) + ".log")));
  EXPECT_TRUE(fs::exists(Logs() / ".policy.json"));
  std::string text = test::AppLogText(home_.Path());
  EXPECT_NE(text.find("msg=\"expired logs removed\" removed=3"), std::string::npos) << text;
  EXPECT_NE(text.find("msg=\"debug is on\""), std::string::npos);
  EXPECT_NE(text.find("level=debug retain_days=5 error_retain_days=20"), std::string::npos);
}

TEST_F(AppLogFiles, FullPartsMoveOnAndTheCapIsNotedOnce) {
  AppLog::Start(home_.Path(), "1.0");
  // Lets the start's own lines be written before the limits shrink.
  AppLog::Flush();
  AppLog::SetFileLimitsForTest(400, 2);
  // Each line takes about 68 bytes, so twelve come to some 818. That is more than two files of 400
  // hold, even without the lines already there.
  for (int i = 0; i < 12; ++i) {
    AppLog::Log(LogLevel::Info, "filler line", {{"i", i}});
    AppLog::Flush();
  }
  // The log is shared by the whole process; with the small limits left in place, later tests would
  // lose lines.
  AppLog::SetFileLimitsForTest(8388608, 4);
  std::string day = Day(std::chrono::system_clock::now());
  std::string part2 = ReadFile(Logs() / ("app-" + day + ".2.log")).value_or("");
  EXPECT_FALSE(part2.empty());
  EXPECT_FALSE(fs::exists(Logs() / ("app-" + day + ".3.log")));
  size_t first = part2.find("daily log cap reached, further lines are dropped\" max_files=2 max_bytes=400");
  EXPECT_NE(first, std::string::npos) << part2;
  // Several lines are dropped, but the notice must appear a single time.
  EXPECT_EQ(part2.find("daily log cap reached", first + 1), std::string::npos);
}

TEST_F(AppLogFiles, MergedTailInterleavesCoreAndAppByTime) {
  fs::create_directories(Logs());
  std::string day = Day(std::chrono::system_clock::now());
  auto line = [&](const char* clock, const char* level, const char* msg) {
    return "time=" + day + "T" + clock + "+08:00 level=" + level + " msg=" + msg + "\n";
  };
  // The clock times alternate between the two files, so plain concatenation would give the wrong
  // order. The continuation has no stamp and must stay behind c2, ahead of the later a2.
  ASSERT_TRUE(WriteFileAtomic(
      Logs() / ("core-" + day + ".log"),
      line("10:00:00.100", "INFO", "c1") + line("10:00:00.300", "WARN", "c2") + "  continuation\n"));
  ASSERT_TRUE(WriteFileAtomic(Logs() / ("app-" + day + ".log"),
                              line("10:00:00.200", "INFO", "a1") + line("10:00:00.400", "ERROR", "a2")));
  std::vector<std::string> all = AppLog::LocalTail(Logs(), 100, "", "", "", "");
  ASSERT_EQ(all.size(), 5u);
  EXPECT_NE(all[0].find("msg=c1"), std::string::npos);
  EXPECT_NE(all[1].find("msg=a1"), std::string::npos);
  EXPECT_NE(all[2].find("msg=c2"), std::string::npos);
  EXPECT_EQ(all[3], "  continuation");
  EXPECT_NE(all[4].find("msg=a2"), std::string::npos);
  // A limit of 0 still yields one line.
  EXPECT_EQ(AppLog::LocalTail(Logs(), 0, "", "", "", "").size(), 1u);
  // The search ignores case and the spaces around the text, so " A2 " finds a2.
  EXPECT_EQ(AppLog::LocalTail(Logs(), 100, "", "app", "", " A2 ").size(), 1u);
}

// The runs share one home and their order matters: a killed run, two orderly ones, then a crash.
TEST_F(AppLogFiles, AKilledRunIsReportedByTheNextAndASignalLeavesItsStack) {
  auto first = testkit::Child::Start({HELPER_PATH, "applog-run", home_.Path().string()});
  ASSERT_TRUE(first) << first.error().Text();
  // Waits until the helper reports itself running; killed earlier, it might leave no session to
  // find.
  ASSERT_EQ(first->ReadLine(), "ready");
  int killed = first->Pid();
  first->Signal(SIGKILL);
  first->Wait();

  // The first orderly run finds the killed session and reports it; the second must find nothing
  // left to report.
  auto clean = testkit::Child::Start({HELPER_PATH, "applog-clean", home_.Path().string()});
  ASSERT_TRUE(clean);
  EXPECT_EQ(clean->Wait(), 0);
  auto again = testkit::Child::Start({HELPER_PATH, "applog-clean", home_.Path().string()});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Wait(), 0);

  std::string day = Day(std::chrono::system_clock::now());
  std::string text = ReadFile(Logs() / ("app-" + day + ".log")).value_or("");
  std::string warning =
      "msg=\"previous session ended abnormally (crash or force quit)\" pid=" + std::to_string(killed);
  // The warning includes the killed process's number, so it cannot be mistaken for one about
  // another run.
  size_t at = text.find(warning);
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_EQ(text.find("previous session ended abnormally", at + warning.size()),
            std::string::npos);  // only once
  EXPECT_NE(text.find("version=9.9", at), std::string::npos);
  EXPECT_NE(ReadFile(Logs() / ("app-error-" + day + ".log")).value_or("").find(warning), std::string::npos);
  EXPECT_FALSE(fs::exists(Logs() / ".session-app.json"));  // removed by the orderly end

  auto crash = testkit::Child::Start({HELPER_PATH, "applog-crash", home_.Path().string()});
  ASSERT_TRUE(crash);
  // A death by signal comes back as 128 plus its number, here 128 + 11 = 139.
  EXPECT_EQ(crash->Wait(), 128 + SIGSEGV);
  std::string crashText = ReadFile(Logs() / ("crash-" + day + ".log")).value_or("");
  size_t banner = crashText.find("---- fatal signal 11 at ");
  ASSERT_NE(banner, std::string::npos) << crashText;
  // Looks only at what follows the banner, as the crash file is shared by all runs of the day.
  std::string after = crashText.substr(banner);
  // The banner ends one line, so at least two more must follow as the stack.
  EXPECT_GE(std::count(after.begin(), after.end(), '\n'), 3) << after;
  EXPECT_NE(after.find("frontend_helper"), std::string::npos) << after;
}

}  // namespace
}  // namespace orvane::app
