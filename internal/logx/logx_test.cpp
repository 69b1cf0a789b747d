#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "logx/day_writer.h"
#include "logx/files.h"
#include "logx/line.h"
#include "logx/logger.h"
#include "logx/redact.h"
#include "logx_test_util.h"

namespace orvane::logx {
namespace {

using namespace std::chrono_literals;
using test::At;
using test::FakeClock;
using test::Lines;
using test::Slurp;
using test::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

// ---------- redaction ----------

TEST(Sanitize, MasksSecretsInText) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"get HTTPS://bob:hunter2@example.com/x", "get HTTPS://***@example.com/x"},
      {"get https://bob@example.com/x", "get https://bob@example.com/x"},
      {"Authorization: Bearer abcdefgh", "Authorization: Bearer ***"},
      {"bearer\tabc.efg_", "bearer\t***"},
      {"BEARER abcdefg", "BEARER abcdefg"},
      {"https://x.test/cb?a=1&token=abc&Signature=zz%2F&api_key=k1&b=2",
       "https://x.test/cb?a=1&token=***&Signature=***&api_key=***&b=2"},
      {"key sk-0123456789 end", "key *** end"},
      {"key sk-012345678 end", "key sk-012345678 end"},
      {"xsk-0123456789", "xsk-0123456789"},
      {"ghp_0123456789abcdef and gho_0123456789ABCDEF", "*** and ***"},
      {"github_pat_0123456789_abcdefghij", "***"},
      {"glpat-0123456789abcdef", "***"},
      {"xoxb-0123456789", "***"},
      {"xoxz-0123456789", "xoxz-0123456789"},
      {"id=AKIA0123456789AB.", "id=***."},
      {"akia0123456789AB", "akia0123456789AB"},
      {"中文 https://用户:密码@例子.cn/ 结束", "中文 https://***@例子.cn/ 结束"},
  };
  for (const auto& c : cases) EXPECT_EQ(Sanitize(c.in), c.want) << c.in;
}

TEST(ReplaceAttr, MasksSecretKeysAndClipsTexts) {
  struct Case {
    Attr in;
    std::string want;  // the value as the line writes it
  } cases[] = {
      {Attr("api_key", ""), "\"\""},
      {Attr("Authorization", "Basic x"), "***"},
      {Attr("master_key", int64_t{3}), "***"},
      {Attr("cookie", false), "***"},
      {Attr("max_tokens", 4000), "4000"},
      {Attr("in_tokens_est", 12), "12"},
      {Attr("token_count", 12), "***"},
      {Attr("err", Error("dial https://u:p@h.test/")), "\"dial https://***@h.test/\""},
      {Attr("url", "https://h.test/?password=x"), "\"https://h.test/?password=***\""},
  };
  for (const auto& c : cases) {
    Record r{At("2026-01-05T10:00:00"), Level::Info, "m", {c.in}};
    EXPECT_THAT(FormatLine(r), HasSubstr(" " + c.in.key + "=" + c.want + "\n")) << c.in.key;
  }
  EXPECT_FALSE(IsSecretKey("level"));
  EXPECT_TRUE(IsSecretKey("x_PassWD"));
}

TEST(Clip, CutsAtCharacterBoundariesWithMarker) {
  EXPECT_EQ(Clip(std::string(4000, 'a'), 4000), std::string(4000, 'a'));
  EXPECT_EQ(Clip(std::string(5000, 'a'), 4000), std::string(4000, 'a') + "…(+1000 字节)");
  // 3998 ASCII bytes and a three-byte character: the cut moves back to the character's start.
  EXPECT_EQ(Clip(std::string(3998, 'a') + "中bc", 4000), std::string(3998, 'a') + "…(+5 字节)");

  std::string big(20000, 'x');
  auto valueOf = [&](std::string key) {
    Record r{At("2026-01-05T10:00:00"), Level::Error, key == "msg" ? big : "m", {}};
    if (key != "msg") r.attrs.emplace_back(key, big);
    std::string line = FormatLine(r);
    return line.substr(line.find(" " + key + "=") + key.size() + 2);
  };
  // The marker holds a space, so a clipped value is quoted. (EXPECT_TRUE keeps failures short.)
  EXPECT_TRUE(valueOf("stack") == "\"" + std::string(16000, 'x') + "…(+4000 字节)\"\n");
  EXPECT_TRUE(valueOf("body") == "\"" + std::string(4000, 'x') + "…(+16000 字节)\"\n");
  EXPECT_TRUE(valueOf("msg") == "\"" + std::string(4000, 'x') + "…(+16000 字节)\"\n");
}

// ---------- the line format ----------

TEST(FormatLine, WritesTheLineFormat) {
  test::ScopedTZ tz("CST-8");
  auto t = std::chrono::system_clock::from_time_t(1767578400) + 123ms;  // 2026-01-05T02:00:00Z
  std::vector<Attr> group{Attr("id", 7), Attr("name", "a b")};
  Record r{t,
           Level::Info,
           "core ready",
           {Attr("port", 51234), Attr("ok", true), Attr("ratio", 0.25), Attr("big", 1e21), Attr("tiny", 1e-5),
            Attr("n", uint64_t{18446744073709551615u}), Attr("took", 1500ms), Attr("at", t),
            Attr("job", group), Attr("err", Error("open x: no such file")), Attr("path", R"(C:\dir)")}};
  EXPECT_EQ(FormatLine(r),
            "time=2026-01-05T10:00:00.123+08:00 level=INFO msg=\"core ready\" port=51234 ok=true ratio=0.25 "
            "big=1e+21 tiny=1e-05 n=18446744073709551615 took=1.5s at=2026-01-05T10:00:00.123+08:00 job.id=7 "
            "job.name=\"a b\" err=\"open x: no such file\" path=C:\\dir\n");

  test::ScopedTZ utc("UTC0");
  Record w{t, Level::Warn, "started", {Attr("at", t)}};
  EXPECT_EQ(FormatLine(w),
            "time=2026-01-05T02:00:00.123+00:00 level=WARN msg=started at=2026-01-05T02:00:00.123Z\n");
}

TEST(FormatLine, QuotesOnlyWhenNeeded) {
  struct Case {
    std::string value, want;
  } cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"k=v", "\"k=v\""},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", "back\\slash"},
      {"a\"\\b", R"("a\"\\b")"},
      {"l1\nl2\r\t", R"("l1\nl2\r\t")"},
      {"bell\x07", R"("bell\x07")"},
      {"del\x7f", R"("del\x7f")"},
      {"bad\xff\xc3", R"("bad\xff\xc3")"},
      {"中文消息", "中文消息"},
      {"全角\u3000空格", R"("全角\u3000空格")"},
      {"zero\u200bwidth", R"("zero\u200bwidth")"},
      {"nbsp\u00a0", R"("nbsp\u00a0")"},
      {"中 文", "\"中 文\""},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendText(out, c.value);
    EXPECT_EQ(out, c.want) << c.value;
  }
}

TEST(DurationText, MatchesTheDurationForm) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string want;
  } cases[] = {
      {0ns, "0s"},  {150ms, "150ms"},  {1500ms, "1.5s"}, {123s, "2m3s"}, {3min, "3m0s"}, {1h, "1h0m0s"},
      {45s, "45s"}, {1500ns, "1.5µs"}, {999ns, "999ns"}, {-2s, "-2s"},   {90s, "1m30s"}, {1001ms, "1.001s"},
  };
  for (const auto& c : cases) EXPECT_EQ(DurationText(c.d), c.want);
}

// ---------- file names ----------

TEST(FileNames, BuildAndParse) {
  EXPECT_EQ(FileName("core", true, "2026-01-05", 1), "core-error-2026-01-05.log");
  EXPECT_EQ(FileName("core", true, "2026-01-05", 2), "core-error-2026-01-05.2.log");
  EXPECT_EQ(FileName("core", false, "2026-01-05", 3), "core-2026-01-05.3.log");
  EXPECT_EQ(FileName("crash", true, "2026-01-05", 1), "crash-2026-01-05.log");

  struct Case {
    std::string name;
    bool ok;
    std::string source, kind;
    int64_t part;
  } cases[] = {
      {"core-2026-01-05.log", true, "core", "normal", 1},
      {"app-error-2026-01-05.12.log", true, "app", "error", 12},
      {"crash-error-2026-01-05.log", true, "crash", "crash", 1},
      {"crash-2024-02-29.log", true, "crash", "crash", 1},
      {"core-2026-02-30.log", false, "", "", 0},
      {"core-2025-02-29.log", false, "", "", 0},
      {"core-2026-01-05.0.log", false, "", "", 0},
      {"core-2026-01-05.99999999999999999999.log", false, "", "", 0},
      {"Core-2026-01-05.log", false, "", "", 0},
      {"core-2026-1-05.log", false, "", "", 0},
      {"orvaned.log", false, "", "", 0},
  };
  for (const auto& c : cases) {
    auto f = ParseName(c.name);
    ASSERT_EQ(f.has_value(), c.ok) << c.name;
    if (!f) continue;
    EXPECT_EQ(f->source, c.source);
    EXPECT_EQ(f->kind, c.kind);
    EXPECT_EQ(f->part, c.part);
  }
  EXPECT_TRUE(ValidDay(" 2026-01-05\n"));
  EXPECT_FALSE(ValidDay("2026-13-01"));
  EXPECT_FALSE(ValidDay("2026-01-05x"));
}

TEST(List, OrdersAndSkips) {
  TempDir dir;
  for (auto name : {"core-2026-01-04.log", "core-2026-01-05.log", "core-2026-01-05.2.log",
                    "app-2026-01-05.log", "core-error-2026-01-05.log", "crash-2026-01-05.log", "notes.txt",
                    ".policy.json", "core-2026-01-05.0.log"}) {
    test::WriteText(dir.Path() / name, "x");
  }
  test::WriteText(dir.Path() / "client.log.1", "abc");
  std::filesystem::create_directory(dir.Path() / "core-2026-01-06.log");
  auto files = List(dir.Path());
  std::vector<std::string> names;
  for (const auto& f : files) names.push_back(f.name);
  auto legacy = std::find_if(files.begin(), files.end(), [](const File& f) { return f.kind == "legacy"; });
  ASSERT_NE(legacy, files.end());
  EXPECT_EQ(legacy->source, "app");
  EXPECT_EQ(legacy->size, 3);
  names.erase(std::find(names.begin(), names.end(), "client.log.1"));  // dated by today's mtime
  EXPECT_THAT(names, ::testing::ElementsAre("app-2026-01-05.log", "core-error-2026-01-05.log",
                                            "core-2026-01-05.2.log", "core-2026-01-05.log",
                                            "crash-2026-01-05.log", "core-2026-01-04.log"));
  EXPECT_EQ(TotalSize(files), 9);
  EXPECT_TRUE(List(dir.Path() / "missing").empty());
}

// ---------- policy ----------

TEST(Policy, ReadsWithDefaultsAndBounds) {
  struct Case {
    std::string file;
    int64_t retain, errRetain;
    std::string level;
  } cases[] = {
      {"", 7, 30, "info"},
      {"not json", 7, 30, "info"},
      {R"({"retain_days":10,"error_retain_days":5,"level":"debug"})", 10, 10, "debug"},
      {R"({"retain_days":400,"error_retain_days":400})", 365, 365, "info"},
      {R"({"retain_days":"9","error_retain_days":40,"level":"DEBUG"})", 7, 40, "info"},
      {R"({"retain_days":0,"error_retain_days":-1,"level":3})", 7, 30, "info"},
      {R"({"retain_days":7.5})", 7, 30, "info"},
      {"[1,2]", 7, 30, "info"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    if (!c.file.empty()) test::WriteText(dir.Path() / ".policy.json", c.file);
    Policy p = ReadPolicy(dir.Path());
    EXPECT_EQ(p.retainDays, c.retain) << c.file;
    EXPECT_EQ(p.errorRetainDays, c.errRetain) << c.file;
    EXPECT_EQ(p.level, c.level) << c.file;
  }
}

// ---------- the logger ----------

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override { clock_.Set(At("2026-01-05T10:00:00")); }

  std::shared_ptr<Logger> OpenLogger(Options opts = {}) {
    opts.dir = dir_.Path();
    opts.now = clock_.Func();
    auto st = Open(std::move(opts));
    EXPECT_TRUE(st.has_value());
    return st.ValueOrPartial();
  }
  std::string Read(std::string_view name) { return Slurp(dir_.Path() / name); }

  test::ScopedTZ tz_{"UTC0"};
  TempDir dir_;
  FakeClock clock_;
};

TEST_F(LoggerTest, OpenWritesDayFilesPolicyAndCrashHeader) {
  auto logger = OpenLogger();
  logger->Info("core ready", {{"port", 8080}});
  logger->Warn("slow", {{"ms", 1200}});
  logger->Debug("hidden");

  auto normal = Lines(Read("core-2026-01-05.log"));
  ASSERT_EQ(normal.size(), 2u);
  EXPECT_THAT(normal[0], ::testing::MatchesRegex(R"(time=\S+ level=INFO msg="core ready" port=8080)"));
  EXPECT_THAT(normal[1], HasSubstr(" level=WARN msg=slow ms=1200"));
  auto errors = Lines(Read("core-error-2026-01-05.log"));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], normal[1]);
  EXPECT_EQ(Read(".policy.json"), R"({"retain_days":7,"error_retain_days":30,"level":"info"})");
  EXPECT_EQ(Read("crash-2026-01-05.log"),
            fmt::format("\n===== 2026-01-05T10:00:00.000+00:00 core started (pid {}) =====\n", getpid()));
  EXPECT_EQ(logger->CrashName(), "crash-2026-01-05.log");

  struct stat st {};
  ASSERT_EQ(stat((dir_.Path() / "core-2026-01-05.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((dir_.Path() / ".policy.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LoggerTest, LevelRoutingAndTee) {
  std::vector<std::string> teed;
  auto logger = OpenLogger({.level = " Debug ", .tee = [&](std::string_view l) { teed.emplace_back(l); }});
  logger->Debug("d1");
  logger->Error("e1");
  logger->SetLevel("info");
  logger->Debug("d2");
  EXPECT_EQ(Read(".policy.json"), R"({"retain_days":7,"error_retain_days":30,"level":"info"})");
  EXPECT_EQ(Lines(Read("core-2026-01-05.log")).size(), 2u);
  EXPECT_EQ(teed.size(), 2u);
  EXPECT_EQ(Lines(Read("core-error-2026-01-05.log")).size(), 1u);
  EXPECT_TRUE(logger->Enabled(Level::Warn));
  EXPECT_FALSE(logger->Enabled(Level::Debug));

  // The facade's bound attributes come first.
  logger->AsLog().With({{"job", "j1"}}).Info("done", {{"ms", 5}});
  EXPECT_THAT(Read("core-2026-01-05.log"), HasSubstr("msg=done job=j1 ms=5\n"));
}

TEST_F(LoggerTest, SetLevelAndRetentionRewritePolicy) {
  test::WriteText(dir_.Path() / ".policy.json", R"({"retain_days":3,"error_retain_days":4,"level":"DEBUG"})");
  auto logger = OpenLogger();
  EXPECT_EQ(logger->CurrentLevel(), Level::Info);  // the file must say exactly "debug"
  EXPECT_EQ(logger->Retention(), std::make_pair(int64_t{3}, int64_t{4}));
  logger->SetLevel("DEBUG");
  EXPECT_EQ(logger->CurrentLevel(), Level::Debug);

  struct Case {
    int64_t retain, errRetain, wantRetain, wantErr;
  } cases[] = {{0, 0, 7, 30}, {10, 5, 10, 10}, {400, 400, 365, 365}};
  for (const auto& c : cases) {
    logger->SetRetention(c.retain, c.errRetain);
    EXPECT_EQ(logger->Retention(), std::make_pair(c.wantRetain, c.wantErr));
    EXPECT_EQ(Read(".policy.json"),
              fmt::format(R"({{"retain_days":{},"error_retain_days":{},"level":"debug"}})", c.wantRetain,
                          c.wantErr));
  }
}

TEST_F(LoggerTest, PartsCapAndNoticeThenNewDay) {
  const std::string line(40, 'x');  // with the line's time and level about 100 bytes
  auto logger = OpenLogger({.maxBytes = 250, .maxParts = 3});
  for (int i = 0; i < 20; ++i) logger->Info(line);

  for (auto name : {"core-2026-01-05.log", "core-2026-01-05.2.log"}) {
    EXPECT_EQ(Lines(Read(name)).size(), 2u) << name;
  }
  auto last = Lines(Read("core-2026-01-05.3.log"));
  ASSERT_EQ(last.size(), 3u);
  EXPECT_EQ(last[2],
            "time=2026-01-05T10:00:00.000+00:00 level=WARN msg=\"daily log cap reached, further lines are "
            "dropped\" "
            "max_files=3 max_bytes=250");
  EXPECT_FALSE(std::filesystem::exists(dir_.Path() / "core-2026-01-05.4.log"));

  clock_.Set(At("2026-01-06T00:00:01"));
  logger->Info("next day");
  EXPECT_THAT(Read("core-2026-01-06.log"), HasSubstr("msg=\"next day\""));
}

TEST_F(LoggerTest, LongLineLandsInAnEmptyPart) {
  auto logger = OpenLogger({.maxBytes = 50, .maxParts = 2});
  logger->Info(std::string(200, 'a'));
  logger->Info(std::string(200, 'b'));
  logger->Info("dropped");
  EXPECT_THAT(Read("core-2026-01-05.log"), HasSubstr(std::string(200, 'a')));
  EXPECT_THAT(Read("core-2026-01-05.2.log"), HasSubstr(std::string(200, 'b')));
  EXPECT_THAT(Read("core-2026-01-05.2.log"), HasSubstr("daily log cap reached"));
}

TEST_F(LoggerTest, RestartContinuesInFirstPartWithRoom) {
  test::WriteText(dir_.Path() / "core-2026-01-05.log", std::string(300, 'a'));
  test::WriteText(dir_.Path() / "core-2026-01-05.2.log", std::string(300, 'b'));
  test::WriteText(dir_.Path() / "core-2026-01-05.3.log", "c\n");
  auto logger = OpenLogger({.maxBytes = 300, .maxParts = 6});
  logger->Info("after restart");
  EXPECT_THAT(Read("core-2026-01-05.3.log"), ::testing::StartsWith("c\ntime="));
  EXPECT_EQ(Read("core-2026-01-05.log").size(), 300u);
}

TEST_F(LoggerTest, CleanupExpiresByKindAndKeepsCrashFile) {
  clock_.Set(At("2026-01-15T12:00:00"));
  for (auto name :
       {"core-2026-01-08.log", "core-2026-01-07.log", "core-2026-01-07.2.log", "core-error-2026-01-07.log",
        "core-error-2025-12-15.log", "crash-2025-12-01.log", "app-2026-01-01.log", "unrelated.log"}) {
    test::WriteText(dir_.Path() / name, "0123456789");
  }
  auto logger = OpenLogger();  // cleans once at open

  auto names = test::Names(dir_.Path());
  EXPECT_THAT(names, ::testing::UnorderedElementsAre(".policy.json", "core-2026-01-08.log",
                                                     "core-error-2026-01-07.log", "unrelated.log",
                                                     "crash-2026-01-15.log", "core-2026-01-15.log"));
  EXPECT_THAT(
      Read("core-2026-01-15.log"),
      HasSubstr("msg=\"expired logs removed\" files=5 freed_bytes=50 retain_days=7 error_retain_days=30"));

  // Months later the crash file of this run still stays.
  clock_.Set(At("2026-06-15T12:00:00"));
  logger->Cleanup();
  EXPECT_TRUE(std::filesystem::exists(dir_.Path() / "crash-2026-01-15.log"));
  EXPECT_FALSE(std::filesystem::exists(dir_.Path() / "core-2026-01-08.log"));
}

TEST(Cleanup, LegacyFilesGoByModificationTime) {
  test::ScopedTZ tz("UTC0");
  TempDir dir;
  test::WriteText(dir.Path() / "orvaned.log", "old");
  test::WriteText(dir.Path() / "client.log", "new");
  test::SetMtime(dir.Path() / "orvaned.log", At("2026-01-07T23:00:00"));
  test::SetMtime(dir.Path() / "client.log", At("2026-01-08T01:00:00"));
  Freed freed = Cleanup(dir.Path(), 7, 30, At("2026-01-15T09:00:00"), nullptr);
  EXPECT_EQ(freed.files, 1);
  EXPECT_EQ(freed.bytes, 3);
  EXPECT_THAT(test::Names(dir.Path()), ::testing::ElementsAre("client.log"));
}

TEST_F(LoggerTest, NewDayStartsCleanupInTheBackground) {
  std::promise<void> cleaned;
  std::once_flag once;
  auto logger = OpenLogger({.retainDays = 1, .tee = [&](std::string_view l) {
                              if (l.find("expired logs removed") != std::string_view::npos)
                                std::call_once(once, [&] { cleaned.set_value(); });
                            }});
  logger->Info("day one");
  clock_.Set(At("2026-01-07T08:00:00"));
  logger->Info("day three");  // day one's file is now past retention
  ASSERT_EQ(cleaned.get_future().wait_for(testkit::kPatience), std::future_status::ready);
  EXPECT_FALSE(std::filesystem::exists(dir_.Path() / "core-2026-01-05.log"));
  EXPECT_TRUE(std::filesystem::exists(dir_.Path() / "crash-2026-01-05.log"));
}

TEST_F(LoggerTest, ClearEmptiesOpenPartsAndRemovesTheRest) {
  for (auto name : {"core-2026-01-01.log", "app-2026-01-05.log", "crash-2026-01-01.log", "orvaned.log"}) {
    test::WriteText(dir_.Path() / name, "12345");
  }
  auto logger = OpenLogger({.maxBytes = 100, .maxParts = 6});
  logger->Info("one");
  logger->Info("two");    // part 2
  logger->Warn("three");  // part 3 and the error file
  int64_t total = 0;
  for (const File& f : List(dir_.Path())) total += f.name == logger->CrashName() ? 0 : f.size;

  Freed freed = logger->Clear();
  EXPECT_EQ(freed.files, 6);  // the four planted files and parts 1 and 2
  EXPECT_EQ(freed.bytes, total);
  EXPECT_THAT(test::Names(dir_.Path()),
              ::testing::UnorderedElementsAre(".policy.json", "crash-2026-01-05.log", "core-2026-01-05.3.log",
                                              "core-error-2026-01-05.log"));
  EXPECT_EQ(Read("core-2026-01-05.3.log"), "");
  logger->Warn("four");
  EXPECT_THAT(Read("core-2026-01-05.3.log"), ::testing::MatchesRegex("time=\\S+ level=WARN msg=four\n"));
  EXPECT_THAT(Read("core-error-2026-01-05.log"), ::testing::MatchesRegex("time=\\S+ level=WARN msg=four\n"));
}

TEST_F(LoggerTest, ClearWhenFullStartsOverAtPartOne) {
  auto logger = OpenLogger({.maxBytes = 60, .maxParts = 2});
  for (int i = 0; i < 5; ++i) logger->Info("line");
  ASSERT_THAT(Read("core-2026-01-05.2.log"), HasSubstr("daily log cap reached"));
  logger->Clear();
  EXPECT_FALSE(std::filesystem::exists(dir_.Path() / "core-2026-01-05.2.log"));
  logger->Info("again");
  EXPECT_THAT(Read("core-2026-01-05.log"), HasSubstr("msg=again"));
}

TEST(Open, UncreatableFolderGivesADiscardingLogger) {
  TempDir dir;
  test::WriteText(dir.Path() / "file", "x");
  auto st = Open({.dir = dir.Path() / "file" / "logs"});
  const auto& logger = st.ValueOrPartial();
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().Text(), HasSubstr("not a directory"));
  ASSERT_NE(logger, nullptr);
  EXPECT_FALSE(logger->Enabled(Level::Error));
  logger->Error("nowhere");
  EXPECT_THAT(test::Names(dir.Path()), ::testing::ElementsAre("file"));
}

// ---------- dumps and watches ----------

// Hands the watch a clock that jumps to each tick at once; after `ticks` ticks the watch waits
// for its stop, and the test learns that it got there.
struct SteppedTiming {
  std::mutex mu;
  std::chrono::steady_clock::time_point now{};
  int ticks = 0;
  std::promise<void> parked;

  WatchTiming For(int wanted) {
    return {[this] {
              std::lock_guard lock(mu);
              return now;
            },
            [this, wanted](std::stop_token stop, std::chrono::steady_clock::duration d) {
              {
                std::lock_guard lock(mu);
                if (ticks < wanted) {
                  ++ticks;
                  now += d;
                  return true;
                }
              }
              parked.set_value();
              std::mutex m;
              std::condition_variable_any cv;
              std::unique_lock lock(m);
              cv.wait(lock, stop, [] { return false; });
              return false;
            }};
  }
};

TEST_F(LoggerTest, WatchWarnsEveryPeriodAndDumpsOnce) {
  auto logger = OpenLogger();
  SteppedTiming timing;
  auto stop = Watch(logger->AsLog(), "llm call", 30s, 180s, {{"job", "j1"}}, timing.For(8));
  timing.parked.get_future().wait();
  stop();
  stop();

  auto lines = Lines(Read("core-2026-01-05.log"));
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_THAT(lines[0], HasSubstr("level=WARN msg=\"llm call still running\" waited=30s job=j1"));
  EXPECT_THAT(lines[2], HasSubstr("waited=1m30s job=j1"));
  for (int i = 0; i < 5; ++i) EXPECT_THAT(lines[i], Not(HasSubstr("dump_file"))) << i;
  EXPECT_THAT(lines[5], HasSubstr("waited=3m0s job=j1 dump_file=crash-2026-01-05.log"));
  EXPECT_THAT(lines[6], Not(HasSubstr("dump_file")));

  std::string crash = Read("crash-2026-01-05.log");
  EXPECT_THAT(crash,
              HasSubstr("===== 2026-01-05T10:00:00.000+00:00 thread dump: llm call (waited 3m0s) =====\n"));
  EXPECT_THAT(crash, HasSubstr("(the dumping thread):"));
}

// A hung task shows where it hangs: every thread's stack is in the dump, not just the dumper's.
TEST_F(LoggerTest, DumpHoldsEveryThreadsStack) {
  auto logger = OpenLogger();
  std::promise<pid_t> started;
  std::promise<void> release;
  std::thread hung([&] {
    ::pthread_setname_np(::pthread_self(), "hungprobe");
    started.set_value(::gettid());
    release.get_future().wait();
  });
  pid_t tid = started.get_future().get();
  std::string file = Dump("shutdown timed out");
  release.set_value();
  hung.join();
  ASSERT_FALSE(file.empty());
  std::string crash = Read(file);
  EXPECT_THAT(crash, HasSubstr(fmt::format("thread {} hungprobe:\n  #0 ", tid)));
}

TEST_F(LoggerTest, WatchStoppedBeforeItsFirstTickLogsNothing) {
  auto logger = OpenLogger();
  SteppedTiming timing;
  auto stop = Watch(logger->AsLog(), "pipeline step", 45s, 180s, {}, timing.For(0));
  timing.parked.get_future().wait();
  stop();
  EXPECT_FALSE(std::filesystem::exists(dir_.Path() / "core-2026-01-05.log"));
}

TEST(Dump, NeedsAnOpenLogger) {
  TempDir dir;
  auto logger = Open({.dir = dir.Path()}).ValueOrPartial();
  logger->Close();
  EXPECT_EQ(Dump("why"), "");
}

}  // namespace
}  // namespace orvane::logx
