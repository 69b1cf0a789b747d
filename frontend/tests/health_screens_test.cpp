/*
 * Exercises library health checking from the pure grouping and wording functions up to the screen,
 * its repair and hand-over sheets, and the main window. The screen tests put replies into Answers,
 * let a FakeCore serve them over local HTTP, attach a model to it and then drive the widgets. A
 * reply is looked up when the core answers, so a test sets it before the action that asks for it.
 * What a click changes immediately is checked straight away; what depends on a reply goes through
 * WaitFor. Request counts and library revisions carry over from step to step, so the order of
 * steps inside a test matters.
 */
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <mutex>

#include "Util/fmt.h"
#include "Util/labels.h"
#include "Util/workspace.h"
#include "Views/Assistant/assistant_view.h"
#include "Views/Assistant/chat_model.h"
#include "Views/Connectors/connectors_view.h"
#include "Views/Health/agent_fix_sheet.h"
#include "Views/Health/audit_groups.h"
#include "Views/Health/fix_sheet.h"
#include "Views/Health/health_view.h"
#include "Views/Inbox/inbox_view.h"
#include "Views/Library/library_view.h"
#include "Views/Search/search_view.h"
#include "Views/composer.h"
#include "Views/main_view.h"
#include "Views/screen_registry.h"
#include "Views/theme.h"
#include "screen_fixtures.h"

namespace orvane::app {
namespace {

using test::FakeCore;
using test::json;
using test::WaitFor;
using namespace std::chrono_literals;

// The severity is given as a word, not as an enum value, so a test can also build an issue with a
// word the enum does not know, such as "critical".
AuditIssue Issue(std::string kind, std::string severity, std::optional<std::string> fix = std::nullopt,
                 std::optional<std::string> article = std::nullopt,
                 std::optional<std::string> title = std::nullopt, std::string directory = "") {
  AuditIssue i;
  i.kind = std::move(kind);
  i.severity = Term<Severity>::FromText(severity);
  i.fixable = std::move(fix);
  i.articleID = std::move(article);
  i.title = std::move(title);
  i.directory = std::move(directory);
  i.message = "问题 " + i.kind;
  return i;
}

TEST(AuditGroupsTest, BuildOrderAndHandOver) {
  EXPECT_TRUE(audit::Groups(std::nullopt).empty());
  AuditReport r;
  // The first b_warn issue is only "info" and the next two are "warn". The group takes the worst
  // of them, which is why it is expected at Warn further down.
  r.issues = {Issue("b_warn", "info", "restore_missing"),
              Issue("b_warn", "warn", "restore_missing"),
              Issue("b_warn", "warn", "drop_dead_entries"),
              Issue("critical", "critical"),
              Issue("a_warn", "warn", "x"),
              Issue("no_url", "error"),
              Issue("stray_file", "info")};
  // Forty issues are listed for this kind while the counts below say 45. That gap is how a group
  // learns that its list was cut.
  for (int i = 0; i < 40; ++i) r.issues.push_back(Issue("cut", "warn", "restore_missing"));
  // b_warn is left out of the counts on purpose: its group must then count the listed issues,
  // which gives 3. That ties with a_warn's 3, so the kind's name decides and a_warn comes first.
  r.counts = {{"cut", 45}, {"a_warn", 3}, {"no_url", 9}};
  auto groups = audit::Groups(r);
  std::vector<std::string> order;
  for (const auto& g : groups) order.push_back(g.id);
  // Severity first, then count (larger first), then kind; "critical" ranks after every known one.
  EXPECT_EQ(order, (std::vector<std::string>{"no_url", "cut", "a_warn", "b_warn", "stray_file", "critical"}));
  // Three issues name two different repairs, with restore_missing twice. The group keeps each
  // repair once, in alphabetical order and not in the order met.
  const AuditGroup& b = groups[3];
  EXPECT_EQ(b.severity, Severity::Warn);
  EXPECT_EQ(b.count, 3);
  EXPECT_EQ(b.fixKinds, (std::vector<std::string>{"drop_dead_entries", "restore_missing"}));
  EXPECT_FALSE(b.AgentHelps());  // complete and every issue fixable
  EXPECT_EQ(groups[1].count, 45);
  EXPECT_TRUE(groups[1].AgentHelps());   // the list was cut
  EXPECT_TRUE(groups[2].AgentHelps());   // counts say 3, one listed
  EXPECT_TRUE(groups[5].AgentHelps());   // no fix kind
  EXPECT_FALSE(groups[0].AgentHelps());  // no_url: never, even cut and unfixable
  EXPECT_FALSE(groups[4].AgentHelps());
  // An unknown severity sorts last but still needs a colour, and it borrows the one for Info.
  EXPECT_EQ(audit::SeverityColor(groups[5].severity), audit::SeverityColor(Severity::Info));
}

// Drives a single group row without the health screen. The two callbacks only record what they are
// given, so the test sees which repair or group a click would pass on.
TEST(AuditGroupsTest, RowListsIssuesAndOpensArticles) {
  FakeCore core([](const std::string& route, const json&) {
    if (auto a = test::BasicAnswer(route)) return *a;
    return FakeCore::Answer{404, ""};
  });
  test::AttachedModel app(core);
  ASSERT_TRUE(app.Ready());
  AuditGroup g;
  g.id = "image_missing";
  g.severity = Severity::Warn;
  g.count = 45;
  // Three shapes of issue: one with an article, one with an empty article ID but a title, one with
  // neither. Only the first can be opened, so exactly one "view" button is expected below.
  g.issues = {Issue("image_missing", "warn", std::nullopt, "a1", "标题", "articles/tech/a1"),
              Issue("image_missing", "warn", std::nullopt, "", "只有标题"), Issue("image_missing", "warn")};
  // This brings the list to 40 issues against a count of 45. The row's closing line says 15 are
  // not listed, so it shows 30 and measures the rest against the full count: 45 - 30 = 15.
  for (int i = 0; i < 37; ++i) g.issues.push_back(Issue("image_missing", "warn"));
  g.fixKinds = {"drop_dead_entries", "restore_missing"};
  std::vector<std::string> fixes;
  std::vector<std::string> handed;
  AuditGroupView row(
      *app, g, [&](const std::string& k) { fixes.push_back(k); },
      [&](const AuditGroup& a) { handed.push_back(a.id); });
  row.resize(700, 400);
  row.show();
  EXPECT_FALSE(row.Expanded());
  EXPECT_TRUE(row.IssueList()->isHidden());
  row.findChild<QPushButton*>(QStringLiteral("expand"))->click();
  EXPECT_TRUE(row.Expanded());
  QStringList texts = row.IssueTexts();
  EXPECT_TRUE(texts.contains("标题 · articles/tech/a1"));
  EXPECT_TRUE(texts.contains("只有标题"));
  EXPECT_EQ(texts.back(), "还有 15 条没有列出");
  EXPECT_EQ(row.findChildren<QPushButton*>(QStringLiteral("view")).size(), 1);
  ASSERT_EQ(row.FixButtons().size(), 2);
  // The buttons follow the order of fixKinds, so the first one must pass on drop_dead_entries.
  row.FixButtons()[0]->click();
  EXPECT_EQ(fixes, (std::vector<std::string>{"drop_dead_entries"}));
  ASSERT_TRUE(row.AgentButton());
  row.AgentButton()->click();
  EXPECT_EQ(handed, (std::vector<std::string>{"image_missing"}));
  row.findChild<QPushButton*>(QStringLiteral("view"))->click();
  EXPECT_EQ(app->Sidebar().screen, SidebarItem::Screen::Library);
  // Opening an article from here clears the category, so the library is not left filtered to one
  // that may not hold the article.
  EXPECT_EQ(app->Sidebar().category, std::nullopt);
  EXPECT_EQ(app->OpenArticle(), "a1");
  test::Grab(row, "health_group_row");
}

// ---- the health screen, its sheets and texts against a stand-in core ----

// Answers the stand-in core gives per route; the test changes them while the screen runs.
class Answers {
 public:
  // Replaces any earlier reply for the route. The lock is needed because the responder reads the
  // map on the server's side while the test's thread writes to it.
  void Set(const std::string& route, FakeCore::Answer a) {
    std::lock_guard lock(mu_);
    answers_[route] = std::move(a);
  }
  // The short form for the usual case: a JSON body with status 200. Failures use the other
  // overload, which takes the status as well.
  void Set(const std::string& route, const json& body) { Set(route, FakeCore::Answer{200, body.dump()}); }
  // The returned function points back at this object, which must therefore outlive the core that
  // calls it. A reply set by the test wins over the basic one, and a route with neither gets 404.
  // FakeCore calls it after a held request is released, so a reply changed during the hold is the
  // one sent.
  FakeCore::Responder Responder() {
    return [this](const std::string& route, const json&) -> FakeCore::Answer {
      std::lock_guard lock(mu_);
      if (auto it = answers_.find(route); it != answers_.end()) return it->second;
      if (auto a = test::BasicAnswer(route)) return *a;
      return FakeCore::Answer{404, ""};
    };
  }

 private:
  std::mutex mu_;
  std::map<std::string, FakeCore::Answer> answers_;
};

// Every toast the model showed, in order: a toast clears itself after a few seconds, which a busy
// machine may pass before the test looks.
class Toasts {
 public:
  // Records from construction on, so toasts shown earlier are missed. The connection hangs on
  // context_ and ends with this object. A change that clears the toast leaves none to read and is
  // skipped.
  explicit Toasts(AppModel& app) {
    QObject::connect(&app, &AppModel::Changed, &context_, [this, &app](AppProperty p) {
      // The text is copied at once because the model drops the toast later.
      if (p == AppProperty::Toast && app.CurrentToast()) shown_.push_back(app.CurrentToast()->text);
    });
  }
  const std::vector<std::string>& Shown() const { return shown_; }
  std::string Last() const { return shown_.empty() ? "" : shown_.back(); }

 private:
  QObject context_;
  std::vector<std::string> shown_;
};

// Without a repair the "fixable" key is left out altogether, instead of being sent as an empty
// string.
json IssueJSON(const std::string& kind, const std::string& severity, const std::string& fix = "") {
  json j = {{"kind", kind},
            {"severity", severity},
            {"directory", "articles/tech/" + kind},
            {"message", "问题 " + kind}};
  if (!fix.empty()) j["fixable"] = fix;
  return j;
}

// Counts and issues are passed separately so a test can make them disagree, as they do when a
// report lists only part of what was found.
json ReportJSON(json counts, json issues, bool healthy = false, bool truncated = false) {
  return {{"checked_at", 1700000000},    {"articles", 1234},       {"counts", std::move(counts)},
          {"issues", std::move(issues)}, {"truncated", truncated}, {"healthy", healthy}};
}

// The remote has a name but no address, and there is no upstream. A clean repository built here
// therefore reads as local only. The error text is filled in only for a failed push.
json GitJSON(bool enabled, bool repo, int dirty = 0, std::string push = "idle") {
  return {{"enabled", enabled},
          {"is_repo", repo},
          {"branch", "main"},
          {"remote", "origin"},
          {"remote_url", ""},
          {"has_upstream", false},
          {"ahead", 0},
          {"behind", 0},
          {"dirty", dirty},
          {"last_commit", ""},
          {"last_subject", ""},
          {"push", {{"state", push}, {"error", push == "failed" ? "rejected" : ""}, {"at", 0}}}};
}

// The report is sent even when the classifier is unavailable, so a test can tell that the screen
// goes by "available" and not by the presence of figures.
json ClassifierJSON(bool available) {
  return {{"available", available},
          {"report",
           {{"docs", 1500},
            {"categories", 7},
            {"loo_accuracy", 0.734},
            {"margin", 0.1},
            {"coverage", 0.5},
            {"precision", 0.9}}}};
}

// Leaves the remote's name and address empty; the caption checks fill them in one at a time.
GitStatus Git(bool enabled, bool repo, int64_t dirty, int64_t ahead, int64_t behind, bool upstream,
              std::string push) {
  GitStatus g;
  g.enabled = enabled;
  g.isRepo = repo;
  g.branch = "main";
  g.dirty = dirty;
  g.ahead = ahead;
  g.behind = behind;
  g.hasUpstream = upstream;
  g.push.state = Term<PushStatus>::FromText(push);
  return g;
}

// Covers the wording functions without a window or a core, by passing them values directly.
TEST(HealthTextsTest, GitTileStatusAndPushRows) {
  struct Case {
    GitStatus git;
    QString headline;
    QColor color;
    QString status;
  };
  // The rows run in order of precedence: disabled, no repository, failed push, uncommitted
  // changes, ahead, behind, then in sync or local only. The fourth row has 2 changes, 3 commits
  // ahead and 1 behind: its headline names just the changes, while the status sentence joins all
  // three parts. The third shows that a failed push affects the headline but not the status
  // sentence.
  const Case cases[] = {
      {Git(false, false, 0, 0, 0, false, ""), "已关闭", Theme::Secondary(), "没有上游分支，只有本地提交"},
      {Git(true, false, 0, 0, 0, false, ""), "未初始化", Theme::Secondary(), "没有上游分支，只有本地提交"},
      {Git(true, true, 3, 0, 0, true, "failed"), "推送失败", Theme::Red(), "3 处改动还没提交"},
      {Git(true, true, 2, 3, 1, true, "ok"), "2 处未提交", Theme::Orange(),
       "2 处改动还没提交，领先远端 3 个提交，落后远端 1 个提交"},
      {Git(true, true, 0, 4, 0, true, ""), "待推送 4", Theme::Orange(), "领先远端 4 个提交"},
      {Git(true, true, 0, 0, 2, true, ""), "落后 2", Theme::Orange(), "落后远端 2 个提交"},
      {Git(true, true, 0, 0, 0, true, ""), "已同步", Theme::Green(), "已与远端同步"},
      {Git(true, true, 0, 0, 0, false, ""), "仅本地", Theme::Green(), "没有上游分支，只有本地提交"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(health::GitHeadline(c.git), c.headline);
    EXPECT_EQ(health::GitColor(c.git), c.color) << c.headline.toStdString();
    EXPECT_EQ(health::GitStatusText(c.git), c.status) << c.headline.toStdString();
  }
  // The remote is built up in steps: nothing, a name, then an address. The arrow appears only at
  // the last step, since a name can be set for a remote the repository does not have.
  GitStatus remote = Git(true, true, 0, 0, 0, true, "");
  EXPECT_EQ(health::GitCaption(remote), "main");
  remote.remote = "origin";
  EXPECT_EQ(health::GitCaption(remote), "main") << "the remote's name alone, with no such remote";
  remote.remoteURL = "https://git.example.com/notes.git";
  EXPECT_EQ(health::GitCaption(remote), "main → origin");
  EXPECT_EQ(health::GitCaption(Git(true, false, 0, 0, 0, false, "")), "每次收藏自动提交并推送");

  // A fixed present moment keeps the relative times stable. A push time of 0 means none is known
  // and adds no brackets, while now - 10 reads as "just now". The failed row has a time too, but
  // shows the error instead.
  const int64_t now = 1700000000;
  EXPECT_EQ(health::PushLine({PushStatus::Pushing, "", 0}, now), "推送中…");
  EXPECT_EQ(health::PushLine({PushStatus::Ok, "", 0}, now), "上次推送成功");
  EXPECT_EQ(health::PushLine({PushStatus::Ok, "", now - 10}, now), "上次推送成功（刚刚）");
  EXPECT_EQ(health::PushLine({PushStatus::Failed, "rejected", 5}, now), "失败：rejected");
  EXPECT_EQ(health::PushLine({PushStatus::NoRemote, "", 0}, now), "没有配置远端，只做本地提交");
  EXPECT_EQ(health::PushLine({PushStatus::Idle, "", 0}, now), "");
  EXPECT_EQ(health::PushLine({Term<PushStatus>::FromText("paused"), "", 0}, now), "");  // a newer core's word

  EXPECT_EQ(health::Percent(0.873), "87%");
  EXPECT_EQ(health::Percent(0.734), "73%");
  EXPECT_EQ(health::Percent(0.5), "50%");
  // The three values are pulled, pushed and the core's note. With nothing moved and no note the
  // text says up to date; a note takes the place of that claim.
  EXPECT_EQ(health::SyncOutcome({true, true, ""}), "已拉取更新，已推送");
  EXPECT_EQ(health::SyncOutcome({false, false, ""}), "已是最新");
  EXPECT_EQ(health::SyncOutcome({false, false, "离线，稍后再试"}), "离线，稍后再试");

  AuditReport r;
  EXPECT_EQ(health::IssueTotal(std::nullopt), 0);
  // The counts add up to 400 + 12 = 412, more than the 400 listed, so 412 wins. With the counts
  // cut to 3 below, the listed 400 win. The total thus never falls under what the user can see.
  r.counts = {{"a", 400}, {"b", 12}};
  r.issues.resize(400);
  EXPECT_EQ(health::IssueTotal(r), 412);
  r.counts = {{"a", 3}};
  EXPECT_EQ(health::IssueTotal(r), 400);
  // The hand-over's remaining count: every kind, or the kinds handed over.
  r.counts = {{"dir_missing", 3}, {"other", 9}};
  // No kinds means every kind, and here the 400 listed issues outweigh the counted 3 + 9 = 12.
  EXPECT_EQ(AgentFixSheet::RemainingCount(r, {}), 400);
  // Only dir_missing has a count, and missing_metadata adds nothing. The 400 blank issues belong
  // to neither kind, so the result is 3.
  EXPECT_EQ(AgentFixSheet::RemainingCount(r, {"dir_missing", "missing_metadata"}), 3);
  // An empty list of kinds stands for the whole report and gets the fixed ID "all"; otherwise the
  // ID is the kinds joined by commas.
  EXPECT_EQ((AgentFixTarget{{}, "全部 412 个问题", 412}).ID(), "all");
  EXPECT_EQ((AgentFixTarget{{"dir_missing", "missing_metadata"}, "x", 3}).ID(),
            "dir_missing,missing_metadata");
  EXPECT_EQ((AgentFixTarget{{}, "全部 412 个问题", 412}).Label(),
            "让助手修复：全部 412 个问题（412 个问题）");
}

class HealthScreenTest : public ::testing::Test {
 protected:
  // The responder refers to answers_, so answers_ must stay declared before core_. It is then
  // built first and destroyed last, after the server has gone.
  HealthScreenTest() : core_(answers_.Responder()) {}
  Answers answers_;
  FakeCore core_;
};

// Follows the screen's loading policy: the first load asks for everything, a burst of changes
// collapses into one refresh, and the audit is left out of a refresh that comes too soon after the
// last one.
TEST_F(HealthScreenTest, LoadsAtOnceThenRefreshesOnceAfterABurstOfChanges) {
  answers_.Set("library/audit",
               ReportJSON({{"dir_missing", 1}}, {IssueJSON("dir_missing", "error", "restore_missing")}));
  answers_.Set("library/git_status", GitJSON(true, true));
  answers_.Set("library/classifier", ClassifierJSON(true));
  test::AttachedModel app(core_);
  ASSERT_TRUE(app.Ready());
  // The screen reads this variable as its clock, so the test can jump minutes ahead without
  // waiting. It stands still otherwise, which allows exact comparisons with LastAudit.
  auto clock = std::chrono::steady_clock::now();
  HealthView::Options o;
  o.refreshDelay = 50ms;
  o.now = [&] { return clock; };
  // Set before the view exists, so that its very first audit is caught and the checking state can
  // be looked at for as long as needed.
  core_.Hold("library/audit");
  HealthView view(*app, o);
  view.resize(1000, 1000);
  view.show();
  // All three at once, without waiting; the audit still out.
  ASSERT_TRUE(
      WaitFor([&] { return view.Git() && view.Classifier() && core_.Calls("library/audit").size() == 1; }));
  // The other two replies are in by now, which shows that a slow audit does not hold them back.
  EXPECT_TRUE(view.Auditing());
  EXPECT_FALSE(view.ReauditButton()->isEnabled());
  EXPECT_EQ(view.Tiles()[0]->Value(), "检查中…");
  EXPECT_TRUE(view.AuditTexts().contains("正在体检…"));
  EXPECT_EQ(view.Tiles()[2]->Value(), "50%");
  EXPECT_EQ(view.Tiles()[2]->Caption(), "命中的新文章不用调用模型分类，准确率约 90%");
  // Skips the first text and takes the next ten: five figures, each followed by its label. The
  // accuracy 0.734 appears as 73%.
  EXPECT_EQ(view.ClassifierTexts().mid(1, 10),
            (QStringList{"50%", "覆盖率", "90%", "命中准确率", "73%", "整体准确率", Fmt::Number(1500) + " 篇",
                         "学习样本", "7", "分类数"}));
  // Lifting the hold affects later requests only. The one already waiting noted the hold when it
  // arrived and still needs its own release, hence both calls.
  core_.Unhold("library/audit");
  // Release wants a position among the calls of all routes, so the audit's own number 0 has to be
  // translated first.
  core_.Release(core_.IndexOf("library/audit", 0));
  ASSERT_TRUE(WaitFor([&] { return view.Audit() && !view.Auditing(); }));
  EXPECT_TRUE(view.ReauditButton()->isEnabled());
  EXPECT_EQ(view.Tiles()[0]->Value(), "1 个问题");
  // The tile is orange although the one issue is an error; its severity does not turn the tile
  // red.
  EXPECT_EQ(view.Tiles()[0]->Color(), Theme::Orange());
  EXPECT_TRUE(view.Tiles()[0]->Caption().startsWith("检查了 " + Fmt::Number(1234) + " 篇文章 · "));

  // Three changes in a row: one run, and within the minute only the Git status is asked again.
  const auto audited = view.LastAudit();
  // Thirty seconds keeps the refresh inside the minute during which no new audit is made.
  clock += 30s;
  // Each bump restarts or joins the same pending refresh. The status count should therefore go
  // from 1 to 2, not to 4.
  for (int i = 0; i < 3; ++i) app->BumpLibraryRevision();
  EXPECT_TRUE(view.RefreshPending());
  ASSERT_TRUE(
      WaitFor([&] { return !view.RefreshPending() && core_.Calls("library/git_status").size() == 2; }));
  EXPECT_EQ(view.LastAudit(), audited) << "no audit within the minute";
  // Two minutes on, a change reloads all three.
  clock += 2min;
  app->BumpLibraryRevision();
  ASSERT_TRUE(WaitFor([&] {
    return !view.RefreshPending() && !view.Auditing() && core_.Calls("library/audit").size() == 2;
  }));
  // The clock now stands two and a half minutes after the first audit, and the new audit is
  // stamped with exactly that reading.
  EXPECT_EQ(view.LastAudit(), clock);
  // The status has been asked for three times (first load, short refresh, full refresh) but the
  // classifier twice, because the short refresh left it out too.
  ASSERT_TRUE(WaitFor([&] {
    return core_.Calls("library/classifier").size() == 2 && core_.Calls("library/git_status").size() == 3;
  }));
  // A change while the screen is away waits for its return.
  view.hide();
  app->BumpLibraryRevision();
  EXPECT_FALSE(view.RefreshPending());
}

// Walks one open screen through a truncated report, a failed audit, a healthy report that still
// lists something, and an empty one. Each step starts from what the one before left on screen.
TEST_F(HealthScreenTest, TilesAuditCasesAndAFailedAudit) {
  json issues = json::array();
  for (int i = 0; i < 400; ++i) issues.push_back(IssueJSON("image_missing", "error"));
  // The counts give 410 + 2 = 412 while 400 issues are listed, and the report is marked as
  // truncated. The tile and the hand-over must use 412.
  answers_.Set("library/audit", ReportJSON({{"image_missing", 410}, {"no_url", 2}}, issues, false, true));
  answers_.Set("library/git_status", GitJSON(true, true, 3, "failed"));
  answers_.Set("library/classifier", ClassifierJSON(false));
  test::AttachedModel app(core_);
  ASSERT_TRUE(app.Ready());
  HealthView view(*app);
  view.resize(1000, 1200);
  view.show();
  ASSERT_TRUE(WaitFor([&] { return view.Audit() && view.Git() && view.Classifier() && !view.Auditing(); }));
  EXPECT_EQ(view.Tiles()[0]->Value(), "412 个问题");
  EXPECT_EQ(view.Tiles()[1]->Value(), "推送失败");
  EXPECT_EQ(view.Tiles()[1]->Color(), Theme::Red());
  // The reply does contain a coverage of 0.5, yet the tile shows a dash because the classifier is
  // not available.
  EXPECT_EQ(view.Tiles()[2]->Value(), "—");
  EXPECT_EQ(view.Tiles()[2]->Caption(), "样本不足时由模型分类");
  EXPECT_TRUE(view.ClassifierTexts().contains(
      "笔记库里的文章还不够多，暂时没有启用本地分类器。新文章会按规则或交给模型分类。"));
  EXPECT_TRUE(
      view.AuditTexts().contains("问题太多，只列出了一部分。修复上面的之后重新体检，会继续列出剩下的。"));
  // no_url appears in the counts but has no listed issue, and a row is made only for a kind that
  // has one.
  ASSERT_EQ(view.GroupRows().size(), 1);
  EXPECT_TRUE(view.GitTexts().contains("推送：失败：rejected")) << view.GitTexts().join("|").toStdString();
  ASSERT_TRUE(view.AgentAllButton());
  view.AgentAllButton()->click();
  ASSERT_TRUE(view.AgentFixShown());
  EXPECT_EQ(view.AgentFixShown()->Target().title, "全部 412 个问题");
  EXPECT_EQ(view.AgentFixShown()->Target().count, 412);
  EXPECT_EQ(view.AgentFixShown()->Body(), "unavailable");  // the core reports no assistant model
  view.AgentFixShown()->CancelButton()->click();
  // The sheet goes away through the event loop, so the test waits for it before opening the next
  // one.
  ASSERT_TRUE(WaitFor([&] { return !view.AgentFixShown(); }));
  // A group's hand-over carries its kind and its name.
  ASSERT_TRUE(view.GroupRows()[0]->AgentButton());
  view.GroupRows()[0]->AgentButton()->click();
  ASSERT_TRUE(view.AgentFixShown());
  EXPECT_EQ(view.AgentFixShown()->Target().kinds, (std::vector<std::string>{"image_missing"}));
  EXPECT_EQ(view.AgentFixShown()->Target().title, Labels::AuditKind("image_missing"));
  // A group's hand-over takes that kind's own count, 410, and not the total of 412.
  EXPECT_EQ(view.AgentFixShown()->Target().count, 410);
  view.AgentFixShown()->reject();
  ASSERT_TRUE(WaitFor([&] { return !view.AgentFixShown(); }));

  // A failed audit keeps the report on screen and says so once.
  answers_.Set("library/audit",
               FakeCore::Answer{500, R"({"error":{"code":"internal","message":"体检失败了"}})"});
  view.ReauditButton()->click();
  Toasts toasts(*app);
  // Both conditions are awaited, so the test does not depend on whether the toast or the end of
  // the audit comes first.
  ASSERT_TRUE(WaitFor([&] { return !view.Auditing() && !toasts.Shown().empty(); }));
  EXPECT_EQ(toasts.Shown(), (std::vector<std::string>{"体检失败了"}));
  // The figure from the last good report must survive the failure.
  EXPECT_EQ(view.Tiles()[0]->Value(), "412 个问题");

  // Healthy but still listing something: green on the tile, the groups and the hand-over below.
  answers_.Set("library/audit", ReportJSON(json::object(), {IssueJSON("no_url", "info")}, true));
  view.ReauditButton()->click();
  // The old report stays in place until the new one arrives, so the healthy flag serves to tell
  // the two apart.
  ASSERT_TRUE(WaitFor([&] { return !view.Auditing() && view.Audit()->healthy; }));
  EXPECT_EQ(view.Tiles()[0]->Value(), "正常");
  EXPECT_EQ(view.Tiles()[0]->Color(), Theme::Green());
  EXPECT_EQ(view.GroupRows().size(), 1);
  // The listed no_url issue gets no hand-over from its own group, but the button for the whole
  // report stays as long as anything is listed.
  EXPECT_TRUE(view.AgentAllButton());
  // Healthy and empty: the all-clear line, no hand-over.
  answers_.Set("library/audit", ReportJSON(json::object(), json::array(), true));
  view.ReauditButton()->click();
  ASSERT_TRUE(WaitFor([&] { return !view.Auditing() && view.Audit()->issues.empty(); }));
  EXPECT_TRUE(view.AuditTexts().contains("索引、元数据、图片和链接都对得上，没有发现问题。"));
  EXPECT_FALSE(view.AgentAllButton());
  EXPECT_TRUE(view.GroupRows().isEmpty());
}

// Without a configured library the screen must ask the core nothing about it, even when told to
// reload.
TEST_F(HealthScreenTest, WithoutALibraryOnlyTheBanner) {
  answers_.Set("system/info", test::SystemInfoJSON(false));
  answers_.Set(
      "library/info",
      json{{"configured", false}, {"root", ""}, {"error", ""}, {"indexing", false}, {"version", ""}});
  test::AttachedModel app(core_);
  // The connection has to be up and the system information in before the view is built. Otherwise
  // the missing requests below could simply be due to having no core.
  ASSERT_TRUE(
      WaitFor([&] { return app->CurrentConnection().state == Connection::State::Ready && app->Info(); }));
  HealthView view(*app);
  view.resize(900, 700);
  view.show();
  // An explicit reload on top of the one from showing the view, so that both ways of loading are
  // covered.
  view.Reload();
  QCoreApplication::processEvents();
  EXPECT_TRUE(view.BannerShown());
  EXPECT_FALSE(view.ReauditButton()->isEnabled());
  EXPECT_TRUE(core_.Calls("library/audit").empty());
  EXPECT_TRUE(core_.Calls("library/git_status").empty());
  test::Grab(view, "health_no_library");
}

// Takes the Git card from a folder without a repository through initialising, a push event and
// four kinds of sync result, then the maintenance buttons.
TEST_F(HealthScreenTest, GitCardInitialisesSyncsAndFollowsThePushEvent) {
  answers_.Set("library/audit", ReportJSON(json::object(), json::array(), true));
  answers_.Set("library/git_status", GitJSON(true, false));
  answers_.Set("library/classifier", ClassifierJSON(true));
  test::AttachedModel app(core_);
  ASSERT_TRUE(app.Ready());
  HealthView view(*app);
  view.resize(1000, 1000);
  view.show();
  ASSERT_TRUE(WaitFor([&] { return view.Audit() && view.Git() && !view.Auditing(); }));
  Toasts toasts(*app);
  EXPECT_EQ(view.Tiles()[1]->Value(), "未初始化");
  ASSERT_TRUE(view.Button("初始化 Git 仓库"));
  json repo = GitJSON(true, true);
  // Longer than the card shows: the commit line keeps the first seven characters, 0123456.
  repo["last_commit"] = "0123456789abcdef";
  repo["last_subject"] = "收藏：一篇文章";
  repo["push"] = {{"state", "ok"}, {"error", ""}, {"at", 0}};
  answers_.Set("library/git_init", repo);
  view.Button("初始化 Git 仓库")->click();
  // The status route still answers that there is no repository, so this can only come true if the
  // card takes over the status returned by git_init itself.
  ASSERT_TRUE(WaitFor([&] { return view.Git()->isRepo; }));
  EXPECT_EQ(toasts.Last(), "已初始化 Git 仓库");
  // The remote's name is set, but the new repository has no such remote: no arrow to it.
  EXPECT_EQ(view.GitTexts(), (QStringList{"分支：main", "状态：没有上游分支，只有本地提交",
                                          "最近提交：0123456  收藏：一篇文章", "推送：上次推送成功",
                                          "先拉取远端的更新，再把本地提交推上去。"}));
  // A push event is fresher than the status: the row follows it.
  app->HandleEvent(R"({"type":"git.push","seq":50,"ts":1,"data":{"state":"pushing","error":"","at":0}})");
  // The status the card holds still says the last push succeeded, so the new text proves that the
  // event overrides it.
  ASSERT_TRUE(WaitFor([&] { return view.GitTexts().contains("推送：推送中…"); }))
      << view.GitTexts().join("|").toStdString();

  // A sync that pulled: the toast, the status again, and one library change.
  answers_.Set("library/git_status", repo);
  answers_.Set("library/git_sync", json{{"pulled", true}, {"pushed", true}, {"note", ""}, {"merged", false}});
  // Held so that the button's busy state can be checked before the reply ends it.
  core_.Hold("library/git_sync");
  // Both starting values are read just before the click, because earlier steps have already moved
  // them.
  const int64_t revision = app->LibraryRevision();
  const size_t statuses = core_.Calls("library/git_status").size();
  view.Button("立即同步")->click();
  EXPECT_TRUE(view.Syncing());
  EXPECT_FALSE(view.Button("同步中…")->isEnabled());
  // The request must have been recorded before it can be released: until then IndexOf finds
  // nothing and returns its "not found" value.
  ASSERT_TRUE(WaitFor([&] { return core_.Calls("library/git_sync").size() == 1; }));
  core_.Release(core_.IndexOf("library/git_sync", 0));
  ASSERT_TRUE(WaitFor([&] { return !view.Syncing(); }));
  EXPECT_EQ(toasts.Last(), "同步完成：已拉取更新，已推送");
  EXPECT_EQ(app->LibraryRevision(), revision + 1);
  // At least one more, not exactly one: the pulled changes also raise the library revision, which
  // can make the screen ask for the status by itself.
  EXPECT_GE(core_.Calls("library/git_status").size(), statuses + 1);
  // Nothing to do: "已是最新", and the library did not change.
  core_.Unhold("library/git_sync");
  answers_.Set("library/git_sync", json{{"pulled", false}, {"pushed", false}, {"note", ""}});
  view.Button("立即同步")->click();
  ASSERT_TRUE(WaitFor([&] { return !view.Syncing(); }));
  EXPECT_EQ(toasts.Last(), "同步完成：已是最新");
  // Still one above the starting value: a sync that pulled nothing must not make the other screens
  // reload.
  EXPECT_EQ(app->LibraryRevision(), revision + 1);
  // Stopped at questions: the core's own words, never "up to date".
  answers_.Set("library/git_sync",
               json{{"pulled", false},
                    {"pushed", false},
                    {"note", "有 1 处冲突没能自动解决，已中止合并，本地内容没有改动"},
                    {"conflicts", json::array({{{"id", "c1"}, {"title", "TODO"}, {"reason", "r"}}})}});
  view.Button("立即同步")->click();
  ASSERT_TRUE(WaitFor([&] { return !view.Syncing(); }));
  // The note appears alone, without the "sync completed" prefix of the two cases before.
  EXPECT_EQ(toasts.Last(), "有 1 处冲突没能自动解决，已中止合并，本地内容没有改动");
  // A failed sync is reported, and the card still shows what the core now says.
  answers_.Set("library/git_sync",
               FakeCore::Answer{409, R"({"error":{"code":"conflict","message":"有冲突需要处理"}})"});
  const size_t before = core_.Calls("library/git_status").size();
  view.Button("立即同步")->click();
  ASSERT_TRUE(WaitFor([&] { return !view.Syncing(); }));
  EXPECT_EQ(toasts.Last(), "有冲突需要处理");
  // Even a failed sync is followed by a fresh status, since it may have left the repository
  // changed.
  EXPECT_EQ(core_.Calls("library/git_status").size(), before + 1);
  // Maintenance: the rebuild is started in the core; the folder is shown in the file manager.
  answers_.Set("library/reindex", json{{"ok", true}});
  view.Button("重建缓存与全文索引")->click();
  ASSERT_TRUE(WaitFor([&] { return toasts.Last() == "已开始重建索引，进度显示在侧边栏底部"; }));
  std::vector<QUrl> opened;
  // Records the address so that no real file manager opens. The function refers to a local list,
  // so it is removed again right after the click.
  Workspace::SetOpener([&](const QUrl& u) { opened.push_back(u); });
  view.Button("在文件管理器中显示笔记库")->click();
  Workspace::SetOpener({});
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], QUrl::fromLocalFile("/data/notes"));
  test::Grab(view, "health_screen");
}

// Runs the repair sheet through preview, real run and closing, once per row of the table, then
// covers a failed run and a missing connection.
TEST_F(HealthScreenTest, FixSheetPlansAppliesAndReports) {
  struct Case {
    json plan;
    json result;
    FixSheet::Content shown;
    QString hint;
    bool canApply;
    QString resultText;
  };
  // The second action has an empty detail, so its row must show the target alone, without a blank
  // second line.
  json two = json::array({{{"target", "articles/tech/a"}, {"detail", "从 HEAD 恢复"}},
                          {{"target", "articles/tech/b"}, {"detail", ""}}});
  // The first plan is empty, which leaves nothing to apply. The others differ in the commit they
  // return: forty characters are cut to 0123456, "abc" is shorter than seven and stays whole, and
  // an empty one drops the commit line.
  const Case cases[] = {
      {json::array(), {}, FixSheet::Content::Empty, "", false, ""},
      {two, "0123456789012345678901234567890123456789", FixSheet::Content::Plan,
       "以上是预演结果，还没有改动任何文件。", true, "已处理 2 项\n已提交到 Git：0123456"},
      {two, "abc", FixSheet::Content::Plan, "以上是预演结果，还没有改动任何文件。", true,
       "已处理 2 项\n已提交到 Git：abc"},
      {two, "", FixSheet::Content::Plan, "以上是预演结果，还没有改动任何文件。", true, "已处理 2 项"},
  };
  test::AttachedModel app(core_);
  ASSERT_TRUE(app.Ready());
  for (const Case& c : cases) {
    answers_.Set("library/fix", json{{"kind", "restore_missing"},
                                     {"dry_run", true},
                                     {"actions", c.plan},
                                     {"applied", 0},
                                     {"commit", ""}});
    int done = 0;
    bool closedFirst = false;
    auto* sheet = new FixSheet(*app, "restore_missing", [&] { ++done; });
    // The sheet deletes itself on closing. This pointer turns null when that happens, which is how
    // the test sees it gone.
    QPointer<FixSheet> guard(sheet);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->show();
    EXPECT_EQ(sheet->Title(), "从 Git 历史恢复");
    ASSERT_TRUE(WaitFor([&] { return sheet->Shown() != FixSheet::Content::Waiting; }));
    EXPECT_EQ(sheet->Shown(), c.shown);
    EXPECT_EQ(sheet->HintText(), c.hint);
    EXPECT_EQ(sheet->ApplyButton()->isEnabled(), c.canApply);
    if (!c.canApply) {
      sheet->CancelButton()->click();
      ASSERT_TRUE(WaitFor([&] { return !guard; }));
      // Leaving after a preview changed nothing, so the callback that reports a finished repair
      // must not run.
      EXPECT_EQ(done, 0);
      continue;
    }
    EXPECT_EQ(sheet->PlanRows(),
              (QStringList{"将执行 2 项操作", "articles/tech/a\n从 HEAD 恢复", "articles/tech/b"}));
    // The preview and the real run use the same route, so the reply has to be swapped after the
    // plan has arrived and before the click.
    answers_.Set("library/fix", json{{"kind", "restore_missing"},
                                     {"dry_run", false},
                                     {"actions", c.plan},
                                     {"applied", 2},
                                     {"commit", c.result}});
    const int64_t revision = app->LibraryRevision();
    sheet->ApplyButton()->click();
    // Disabled before any reply is in, so a second click cannot start the same repair twice.
    EXPECT_FALSE(sheet->ApplyButton()->isEnabled());
    ASSERT_TRUE(WaitFor([&] { return sheet->Result().has_value(); }));
    EXPECT_EQ(sheet->ResultText(), c.resultText);
    // One repair counts as one library change, however many actions it applied.
    EXPECT_EQ(app->LibraryRevision(), revision + 1);
    EXPECT_TRUE(sheet->DoneButton()->isVisibleTo(sheet));
    EXPECT_FALSE(sheet->CancelButton()->isVisibleTo(sheet));
    if (c.result == "abc") test::Grab(*sheet, "health_fix_done");
    // Notes whether the callback had already run when the dialog finished. It must not have: the
    // sheet closes first and reports afterwards, so whoever is told can act without the sheet in
    // the way.
    QObject::connect(sheet, &QDialog::finished, [&] { closedFirst = done == 0; });
    // Escape and the window's close button act as "完成" once the repair ran.
    if (c.result == "abc") {
      QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
      QCoreApplication::sendEvent(sheet, &esc);
    } else if (c.result.empty()) {
      sheet->close();
    } else {
      sheet->DoneButton()->click();
    }
    // Checked without waiting: closing and reporting both happen within the event that closes the
    // sheet.
    EXPECT_EQ(done, 1);
    EXPECT_TRUE(closedFirst);
    ASSERT_TRUE(WaitFor([&] { return !guard; }));
  }
  auto bodies = core_.Calls("library/fix");
  ASSERT_GE(bodies.size(), 2u);
  // The first table row only previews, making call 0. The second previews as call 1 and runs for
  // real as call 2, which is why 0 and 2 are compared.
  EXPECT_EQ(bodies[0].body, (json{{"kind", "restore_missing"}, {"dry_run", true}}));
  EXPECT_EQ(bodies[2].body, (json{{"kind", "restore_missing"}, {"dry_run", false}}));

  // A failed real run keeps the plan: the user may try again.
  answers_.Set("library/fix",
               json{{"kind", "x"}, {"dry_run", true}, {"actions", two}, {"applied", 0}, {"commit", ""}});
  FixSheet again(*app, "some_new_kind", {});
  // A kind without a known name is titled with its raw word, so a repair added to the core later
  // can still be shown.
  EXPECT_EQ(again.Title(), "some_new_kind");
  ASSERT_TRUE(WaitFor([&] { return again.Plan().has_value(); }));
  answers_.Set("library/fix", FakeCore::Answer{500, R"({"error":{"code":"internal","message":"修复失败"}})"});
  again.ApplyButton()->click();
  ASSERT_TRUE(WaitFor([&] { return again.Failure().has_value() && !again.Running(); }));
  EXPECT_EQ(again.Shown(), FixSheet::Content::Failure);
  EXPECT_EQ(*again.Failure(), "修复失败");
  // The plan is still there after the failure, so applying stays possible.
  EXPECT_TRUE(again.ApplyButton()->isEnabled());
  EXPECT_FALSE(app->CurrentToast() && app->CurrentToast()->isError) << "failures stay inside the sheet";

  // Without the core: the unreachable text at once, and only "取消".
  test::FakePlatform platform;
  AppModel offline(platform);
  FixSheet cut(offline, "recount", {});
  // No waiting here: without a connection the sheet fails while it is being built. Unlike the
  // failed run above there was never a plan, so applying is off.
  EXPECT_EQ(cut.Shown(), FixSheet::Content::Failure);
  EXPECT_EQ(*cut.Failure(), "无法连接到 Orvane 核心进程（核心尚未就绪）");
  EXPECT_FALSE(cut.ApplyButton()->isEnabled());
}

// One JSON object per line, as the chat route streams them. The tool call and its result share the
// ID t1 and merge into a single run, so the turn ends up with three segments: text, tool run,
// text.
std::string ChatLines(const std::string& convID, const std::string& text) {
  return json{{"type", "conversation"}, {"conv_id", convID}}.dump() + "\n" +
         json{{"type", "text"}, {"delta", text}}.dump() + "\n" +
         json{{"type", "tool_call"}, {"id", "t1"}, {"name", "fix"}, {"args", {{"kind", "recount"}}}}.dump() +
         "\n" + json{{"type", "tool_result"}, {"id", "t1"}, {"ok", true}, {"result", "已处理 1 项"}}.dump() +
         "\n" + json{{"type", "text"}, {"delta", "完成。"}}.dump() + "\n" +
         json{{"type", "done"}, {"conv_id", convID}}.dump() + "\n";
}

// Follows a hand-over through two turns. After the first the library is unchanged and the report
// at hand is enough; during the second it changes, which calls for a new audit.
TEST_F(HealthScreenTest, HandOverStartsAHealthFixAndRechecksAfterChanges) {
  json ready = test::SystemInfoJSON(true);
  // The sheet offers the introduction and its start button only if the core reports a working
  // assistant.
  ready["agent_ready"] = true;
  answers_.Set("system/info", ready);
  answers_.Set("agent/chat", FakeCore::Answer{200, ChatLines("c1", "我先修能确定的。")});
  answers_.Set("library/audit",
               ReportJSON({{"dir_missing", 1}}, {IssueJSON("dir_missing", "error", "restore_missing")}));
  test::AttachedModel app(core_);
  ASSERT_TRUE(app.Ready());
  std::optional<AuditReport> report = AuditReport{};
  // duplicate_title is not among the kinds handed over. The remaining count must leave it out: 3
  // for dir_missing and nothing for missing_metadata.
  report->counts = {{"dir_missing", 3}, {"duplicate_title", 2}};
  int replaced = 0;
  // Stands in for the health screen: the sheet reads the current report through the first function
  // and hands a newer one back through the second. The counter tells when that happened.
  AuditBinding binding{[&] { return report; },
                       [&](const AuditReport& r) {
                         report = r;
                         ++replaced;
                       }};
  AgentFixSheet::Options o;
  // Shortens the pause before the check that follows a turn, to keep the test quick.
  o.settleDelay = 10ms;
  AgentFixTarget target{{"dir_missing", "missing_metadata"}, "目录缺失", 5};
  auto* sheet = new AgentFixSheet(*app, target, binding, o);
  QPointer<AgentFixSheet> guard(sheet);
  sheet->setAttribute(Qt::WA_DeleteOnClose);
  sheet->show();
  EXPECT_EQ(sheet->Body(), "intro");
  EXPECT_TRUE(sheet->StartButton()->isVisibleTo(sheet));
  EXPECT_FALSE(sheet->DoneButton()->isVisibleTo(sheet));
  sheet->StartButton()->click();
  EXPECT_EQ(sheet->Body(), "transcript");
  EXPECT_TRUE(sheet->StopButton()->isVisibleTo(sheet));
  EXPECT_FALSE(sheet->DoneButton()->isEnabled());
  // The library did not change during the turn: the count comes from the report at hand.
  ASSERT_TRUE(WaitFor([&] { return !sheet->Chat().Streaming() && sheet->Remaining(); }));
  EXPECT_EQ(*sheet->Remaining(), 3);
  EXPECT_TRUE(core_.Calls("library/audit").empty());
  // The 5 comes from the target as it was handed over, the 3 from the report, so the two need not
  // describe the same moment.
  EXPECT_EQ(sheet->ResultLine(), "复检结果：还剩 3 个问题（修复前 5 个）。");
  auto chats = core_.Calls("agent/chat");
  ASSERT_EQ(chats.size(), 1u);
  // The opening request names a mode and the kinds but carries an empty message. The sentence
  // shown as the user's is the target's label, put in by the app.
  EXPECT_EQ(chats[0].body,
            (json{{"mode", "health_fix"}, {"kinds", {"dir_missing", "missing_metadata"}}, {"message", ""}}));
  const ChatTurn& first = sheet->Chat().Turns()[0];
  EXPECT_EQ(first.user, "让助手修复：目录缺失（5 个问题）");
  ASSERT_EQ(first.segments.size(), 3u);
  // The arguments are kept as compact JSON text, not as a parsed value.
  EXPECT_EQ(first.segments[1].run.args, R"({"kind":"recount"})");
  EXPECT_EQ(first.segments[1].run.state, ToolRun::State::Ok);
  QString shown = sheet->TranscriptTexts().join("|");
  EXPECT_TRUE(shown.contains("让助手修复：目录缺失（5 个问题）")) << shown.toStdString();
  EXPECT_TRUE(shown.contains("我先修能确定的。")) << shown.toStdString();
  EXPECT_TRUE(shown.contains("完成。")) << shown.toStdString();
  EXPECT_TRUE(sheet->ConsentButton()->isVisibleTo(sheet));
  EXPECT_TRUE(sheet->DoneButton()->isEnabled());
  // The send button wants words, not white space.
  sheet->Composer()->setPlainText(" \n ");
  EXPECT_FALSE(sheet->SendButton()->isEnabled());
  sheet->Composer()->setPlainText("");

  // The consent continues the conversation; the library changes meanwhile, so the check runs and
  // its report replaces the screen's.
  core_.Hold("agent/chat");
  sheet->ConsentButton()->click();
  // The second request is known to be waiting in the core here, so the turn is certain to be
  // running during the next checks.
  ASSERT_TRUE(WaitFor([&] { return core_.Calls("agent/chat").size() == 2; }));
  EXPECT_TRUE(sheet->Chat().Streaming());
  EXPECT_TRUE(
      sheet->FollowLink(QUrl("orvane://article?id=a1")));  // taken, but nothing happens while streaming
  EXPECT_TRUE(guard);
  // Raised while the turn is still running, as a repair by the assistant would do. This is what
  // makes the sheet ask for a new audit afterwards.
  app->BumpLibraryRevision();
  core_.Release(core_.IndexOf("agent/chat", 1));
  ASSERT_TRUE(WaitFor([&] { return !sheet->Chat().Streaming() && !sheet->Rechecking() && replaced == 1; }));
  // The follow-up carries the conversation ID from the first stream instead of the mode and kinds,
  // and sets a step limit.
  EXPECT_EQ(core_.Calls("agent/chat")[1].body,
            (json{{"message", "同意，请按你提出的方案继续处理。"}, {"max_steps", 50}, {"conv_id", "c1"}}));
  EXPECT_EQ(core_.Calls("library/audit").size(), 1u);
  // The new audit counts one dir_missing issue, so the remaining number drops from 3 to 1, while
  // the "before" figure stays at 5.
  EXPECT_EQ(*sheet->Remaining(), 1);
  EXPECT_EQ(sheet->ResultLine(), "复检结果：还剩 1 个问题（修复前 5 个）。");
  test::Grab(*sheet, "health_agent_fix");

  // Links: the system gets http(s) and mail links, other schemes are dropped, an article link
  // closes the sheet and opens the article in the library.
  std::vector<QUrl> opened;
  Workspace::SetOpener([&](const QUrl& u) { opened.push_back(u); });
  // False means the link was not taken. Upper-case letters in the scheme, as in the next link,
  // make no difference. Of the two, one address reaches the opener.
  EXPECT_FALSE(sheet->FollowLink(QUrl("ftp://example.com/x")));
  EXPECT_TRUE(sheet->FollowLink(QUrl("HTTPS://example.com/x")));
  Workspace::SetOpener({});
  EXPECT_EQ(opened.size(), 1u);
  // The link is accepted at once, but the sheet disappears through the event loop, so the
  // navigation is checked only after it has gone.
  EXPECT_TRUE(sheet->FollowLink(QUrl("orvane://article?id=a1")));
  ASSERT_TRUE(WaitFor([&] { return !guard; }));
  EXPECT_EQ(app->Sidebar().screen, SidebarItem::Screen::Library);
  EXPECT_EQ(app->OpenArticle(), "a1");
}

// Separates two states that are easily confused: no system information yet, which counts as ready,
// and information that says there is no assistant.
TEST_F(HealthScreenTest, HandOverStopsWithTheSheetAndTreatsUnknownInfoAsReady) {
  test::FakePlatform platform;
  AppModel offline(platform);
  AgentFixSheet bare(offline, AgentFixTarget{{}, "全部 2 个问题", 2}, AuditBinding{});
  EXPECT_EQ(bare.Body(), "intro") << "no system information yet counts as an assistant";

  answers_.Set("agent/chat", FakeCore::Answer{200, ChatLines("c9", "好")});
  test::AttachedModel app(core_);
  ASSERT_TRUE(app.Ready());
  // Confirms the premise: the information has arrived and says no, unlike for the offline model
  // above.
  EXPECT_FALSE(app->Info()->agentReady);
  auto* sheet = new AgentFixSheet(*app, AgentFixTarget{{}, "全部 2 个问题", 2}, AuditBinding{});
  QPointer<AgentFixSheet> guard(sheet);
  sheet->setAttribute(Qt::WA_DeleteOnClose);
  sheet->show();
  EXPECT_EQ(sheet->Body(), "unavailable");
  EXPECT_FALSE(sheet->StartButton()->isVisibleTo(sheet));
  EXPECT_TRUE(sheet->CancelButton()->isVisibleTo(sheet));
  sheet->close();
  ASSERT_TRUE(WaitFor([&] { return !guard; }));
}

// Checks the wiring between the sidebar and the registered screens: choosing an item must put a
// view of the right class into the window's detail area.
TEST_F(HealthScreenTest, TheWindowShowsEveryScreenOfTheSidebar) {
  answers_.Set("library/audit", ReportJSON(json::object(), json::array(), true));
  answers_.Set("library/git_status", GitJSON(false, false));
  answers_.Set("library/classifier", ClassifierJSON(false));
  // Empty lists are enough, since the connectors screen is only checked for its type.
  answers_.Set("connectors/kinds", json{{"kinds", json::array()}});
  answers_.Set("connectors/list", json{{"connectors", json::array()}});
  test::AttachedModel app(core_);
  ASSERT_TRUE(app.Ready());
  // Must come before the window is built and used, because the screens it shows come from this
  // registration.
  RegisterScreens();
  MainView window(*app);
  window.resize(1240, 800);
  window.show();
  app->SetSidebar(SidebarItem{SidebarItem::Screen::Health, std::nullopt});
  auto* health = qobject_cast<HealthView*>(window.Detail()->Current());
  ASSERT_TRUE(health);
  ASSERT_TRUE(WaitFor([&] { return health->Audit() && health->Git(); }));
  EXPECT_EQ(health->Tiles()[1]->Value(), "已关闭");
  EXPECT_TRUE(
      health->GitTexts().contains("Git 同步已关闭。开启后，每次收藏都会自动提交，并推送到你的远端仓库。"));
  test::Grab(window, "health_in_window");
  app->SetSidebar(SidebarItem{SidebarItem::Screen::Connectors, std::nullopt});
  EXPECT_TRUE(qobject_cast<ConnectorsView*>(window.Detail()->Current()));
  app->SetSidebar(SidebarItem{SidebarItem::Screen::Library, std::string("tech")});
  EXPECT_TRUE(qobject_cast<LibraryView*>(window.Detail()->Current()));
  app->SetSidebar(SidebarItem{SidebarItem::Screen::Search, std::nullopt});
  EXPECT_TRUE(qobject_cast<SearchView*>(window.Detail()->Current()));
  app->SetSidebar(SidebarItem{SidebarItem::Screen::Assistant, std::nullopt});
  EXPECT_TRUE(qobject_cast<AssistantView*>(window.Detail()->Current()));
  app->SetSidebar(SidebarItem{SidebarItem::Screen::Inbox, std::nullopt});
  EXPECT_TRUE(qobject_cast<InboxView*>(window.Detail()->Current()));
  // The library's reader and banner come from the registration; the parts' own tests use stand-ins.
  EXPECT_TRUE(CurrentScreenParts().reader && CurrentScreenParts().banner);
  // The parts are set through free functions and do not go away with the window, so they are
  // cleared here to keep them out of later tests in the same process.
  SetScreenParts({});
}

}  // namespace
}  // namespace orvane::app
