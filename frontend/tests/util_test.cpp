/*
 * Checks the texts shown to the user: labels for stored words, formatted times, counts and
 * durations, host names, and links found in free text. The cases sit in tables, and each failure
 * prints its input to identify the row. The number and time tables run once per locale through a
 * fixture that changes process-wide state and resets it afterwards. The clock and date rows also
 * need the process time zone at UTC+8 before the tests start.
 */
#include <gtest/gtest.h>

#include <QLocale>
#include <clocale>

#include "Util/fmt.h"
#include "Util/labels.h"

namespace orvane::app {
namespace {

using LabelFn = std::string (*)(std::string_view);

// Adapts the typed label call to LabelFn, so one table can hold it beside functions that take text
// directly. Unknown text must survive FromText: "translate" has to come back unchanged.
std::string StepLabel(std::string_view v) { return Labels::Step(Term<jobs::Step>::FromText(v)); }
std::string JobStateLabel(std::string_view v) { return Labels::JobState(Term<jobs::State>::FromText(v)); }
std::string ConnectorStateLabel(std::string_view v) {
  return Labels::ConnectorState(Term<ConnectorStatus>::FromText(v));
}

// Matching is exact: "done" is translated, while "DONE" and " done" come back as they were, with
// neither case folding nor trimming.
TEST(LabelsTest, TranslatesKnownValuesAndPassesOthersThrough) {
  struct Case {
    LabelFn fn;
    std::string in, want;
  } cases[] = {
      {StepLabel, "normalize", "识别链接"},
      {StepLabel, "git", "同步 Git"},
      {StepLabel, "translate", "translate"},
      {JobStateLabel, "done", "已收藏"},
      {JobStateLabel, "duplicate", "已收藏过"},
      {JobStateLabel, "DONE", "DONE"},
      {JobStateLabel, " done", " done"},
      {Labels::Source, "connector", "聊天"},
      {Labels::Source, "", "—"},
      {Labels::Source, "email", "email"},
      {Labels::Classifier, "default", "未分类"},
      {Labels::Role, "default", "默认"},
      {Labels::Role, "summary", "摘要 / 分类"},
      {Labels::Role, "test", "连通测试"},
      {ConnectorStateLabel, "error", "出错，重试中"},
      {ConnectorStateLabel, "paused", "paused"},
      {Labels::AuditKind, "missing_summary", "缺少摘要"},
      {Labels::AuditKind, "summary_missing", "摘要为空"},
      {Labels::AuditKind, "url_not_indexed", "链接未入索引"},
      {Labels::AuditKind, "new_kind", "new_kind"},
      {Labels::FixKind, "remove_ds_store", "删除 .DS_Store"},
      {Labels::FixKind, "drop_dead_entries", "移除失效条目"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.fn(c.in), c.want) << c.in;
  // Labels::Source is left out because it turns empty text into a dash, as its row above expects.
  for (LabelFn fn : {StepLabel, JobStateLabel, Labels::Classifier, ConnectorStateLabel, Labels::Role,
                     Labels::AuditKind, Labels::FixKind}) {
    EXPECT_EQ(fn(""), "");
  }
  // Every step and job state has a label of its own, not its English word.
  for (const auto& w : jobs::kSteps) EXPECT_NE(Labels::Step(w.value), w.text) << w.text;
  for (const auto& w : jobs::kStates) EXPECT_NE(Labels::JobState(w.value), w.text) << w.text;
  // A label equal to its own word counts as untranslated, so a status added to the table needs a
  // label too.
  for (const auto& w : kConnectorStatuses) EXPECT_NE(Labels::ConnectorState(w.value), w.text) << w.text;
}

// Runs every formatting table under the default locale and again under German, whose decimal
// comma must not leak into the fixed formats.
class FmtTest : public ::testing::TestWithParam<const char*> {
 protected:
  // Sets both the Qt default locale and the C library's, since either can supply the decimal
  // separator. The std::string makes the comparison go by content; two char pointers would compare
  // addresses.
  void SetUp() override {
    saved_ = QLocale();
    QLocale::setDefault(QLocale(QString::fromLatin1(GetParam())));
    std::setlocale(LC_ALL, GetParam() == std::string("de_DE") ? "de_DE.UTF-8" : "C");
  }
  void TearDown() override {
    QLocale::setDefault(saved_);
    std::setlocale(LC_ALL, "C");
  }
  bool German() const { return GetParam() == std::string("de_DE"); }
  QLocale saved_;
};

// Minutes are whole minutes plus one: 45 s gives 0 + 1 = 1, 60 s gives 2 and 3599 s gives 60.
// Hours and days round down, so 86399 s is 23 hours. From 604800 s, seven days, the date replaces
// the count. Zero and negative times give empty text, and a future time reads as just now.
TEST_P(FmtTest, RelativeAndClock) {
  const int64_t now = 1700000000;
  struct Case {
    int64_t then;
    const char* want;
  } cases[] = {
      {0, ""},
      {-5, ""},
      {now - 44, "刚刚"},
      {now + 600, "刚刚"},
      {now - 45, "1 分钟前"},
      {now - 60, "2 分钟前"},
      {now - 3599, "60 分钟前"},
      {now - 3600, "1 小时前"},
      {now - 86399, "23 小时前"},
      {now - 86400, "1 天前"},
      {now - 604799, "6 天前"},
      {now - 604800, "2023-11-08"},  // 2023-11-08 06:13:20 in Shanghai
  };
  for (const Case& c : cases) EXPECT_EQ(Fmt::Relative(c.then, now).toStdString(), c.want) << c.then;
  EXPECT_EQ(Fmt::Clock(0).toStdString(), "");
  EXPECT_EQ(Fmt::Clock(now).toStdString(), "11-15 06:13:20");
}

// The unit and decimals are chosen before rounding. 9999 is below 10000, so it keeps one decimal
// and becomes 10.0k, while 999999 stays in thousands as 1000k. Likewise 99999 gives 10.0 and
// 100000 gives 10 in units of ten thousand.
TEST_P(FmtTest, CountsWordsDurations) {
  struct Case {
    QString (*fn)(int64_t);
    int64_t in;
    const char* want;
  } cases[] = {
      {Fmt::Compact, -5, "-5"},        {Fmt::Compact, 999, "999"},      {Fmt::Compact, 1000, "1.0k"},
      {Fmt::Compact, 1234, "1.2k"},    {Fmt::Compact, 9999, "10.0k"},   {Fmt::Compact, 10000, "10k"},
      {Fmt::Compact, 999999, "1000k"}, {Fmt::Compact, 1000000, "1.0M"}, {Fmt::Words, 0, "0 字"},
      {Fmt::Words, 10000, "1.0 万字"}, {Fmt::Words, 12345, "1.2 万字"}, {Fmt::Words, 99999, "10.0 万字"},
      {Fmt::Words, 100000, "10 万字"}, {Fmt::Words, 123456, "12 万字"}, {Fmt::Duration, 0, ""},
      {Fmt::Duration, 1, "1 ms"},      {Fmt::Duration, 999, "999 ms"},  {Fmt::Duration, 1000, "1.0 s"},
      {Fmt::Duration, 1500, "1.5 s"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.fn(c.in).toStdString(), c.want) << c.in;
  // Grouping follows the user's locale.
  EXPECT_EQ(Fmt::Words(9999).toStdString(), German() ? "9.999 字" : "9,999 字");
  EXPECT_EQ(Fmt::Number(1234567).toStdString(), German() ? "1.234.567" : "1,234,567");
}

INSTANTIATE_TEST_SUITE_P(Locales, FmtTest, ::testing::Values("en_US", "de_DE"));

TEST(FmtHostTest, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"https://www.example.com/a", "example.com"},
      {"https://WWW.example.com/a", "www.example.com"},  // the parser lower-cases, the prefix stays
      {"http://www.www.example.com", "www.example.com"},
      {"https://news.example.org:8080/x?y", "news.example.org"},
      {"example.com/path", ""},
      {"not a link at all", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Fmt::Host(QString::fromUtf8(c.in)).toStdString(), c.want) << c.in;
}

// Repeated links are kept, and other schemes such as mailto and ftp are skipped. A link may
// directly follow Chinese text, and closing punctuation such as ")." or "。" is not part of it.
TEST(LinksTest, FindsHTTPLinksInOrder) {
  struct Case {
    const char* text;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {"写信到 mailto:me@example.com 或 me@example.com", {}},
      {"看 HTTPS://Example.com/a 这个", {"https://example.com/a"}},
      {"https://a.example/x 和 https://a.example/x", {"https://a.example/x", "https://a.example/x"}},
      {"先 http://b.example/1，再 ftp://c.example/2 然后 (https://d.example/3).",
       {"http://b.example/1", "https://d.example/3"}},
      {"中文链接https://e.example/路径。结束", {"https://e.example/%E8%B7%AF%E5%BE%84"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    // FullyEncoded gives the percent-encoded path that the table expects; the default form would
    // show the Chinese characters.
    for (const QUrl& u : Links::URLs(QString::fromUtf8(c.text)))
      got.push_back(u.toString(QUrl::FullyEncoded).toStdString());
    EXPECT_EQ(got, c.want) << c.text;
  }
}

}  // namespace
}  // namespace orvane::app
