#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>

#include "Views/Health/audit_groups.h"
#include "screen_fixtures.h"

namespace orvane::app {
namespace {

using test::FakeCore;
using test::json;
using test::WaitFor;

AuditIssue Issue(std::string kind, std::string severity, std::optional<std::string> fix = std::nullopt,
                 std::optional<std::string> article = std::nullopt, std::optional<std::string> title = std::nullopt,
                 std::string directory = "") {
  AuditIssue i;
  i.kind = std::move(kind);
  i.severity = std::move(severity);
  i.fixable = std::move(fix);
  i.articleId = std::move(article);
  i.title = std::move(title);
  i.directory = std::move(directory);
  i.message = "问题 " + i.kind;
  return i;
}

TEST(AuditGroupsTest, BuildOrderAndHandOver) {
  EXPECT_TRUE(audit::Groups(std::nullopt).empty());
  AuditReport r;
  r.issues = {Issue("b_warn", "info", "restore_missing"), Issue("b_warn", "warn", "restore_missing"),
              Issue("b_warn", "warn", "drop_dead_entries"), Issue("critical", "critical"),
              Issue("a_warn", "warn", "x"), Issue("no_url", "error"), Issue("stray_file", "info")};
  for (int i = 0; i < 40; ++i) r.issues.push_back(Issue("cut", "warn", "restore_missing"));
  r.counts = {{"cut", 45}, {"a_warn", 3}, {"no_url", 9}};
  auto groups = audit::Groups(r);
  std::vector<std::string> order;
  for (const auto& g : groups) order.push_back(g.id);
  // Severity first, then count (larger first), then kind; "critical" ranks after every known one.
  EXPECT_EQ(order, (std::vector<std::string>{"no_url", "cut", "a_warn", "b_warn", "stray_file", "critical"}));
  const AuditGroup& b = groups[3];
  EXPECT_EQ(b.severity, "warn");
  EXPECT_EQ(b.count, 3);
  EXPECT_EQ(b.fixKinds, (std::vector<std::string>{"drop_dead_entries", "restore_missing"}));
  EXPECT_FALSE(b.AgentHelps());  // complete and every issue fixable
  EXPECT_EQ(groups[1].count, 45);
  EXPECT_TRUE(groups[1].AgentHelps());  // the list was cut
  EXPECT_TRUE(groups[2].AgentHelps());  // counts say 3, one listed
  EXPECT_TRUE(groups[5].AgentHelps());  // no fix kind
  EXPECT_FALSE(groups[0].AgentHelps());  // no_url: never, even cut and unfixable
  EXPECT_FALSE(groups[4].AgentHelps());
  EXPECT_EQ(audit::SeverityColor(groups[5].severity), audit::SeverityColor("info"));
}

TEST(AuditGroupsTest, RowListsIssuesAndOpensArticles) {
  FakeCore core([](const std::string& route, const json&) {
    if (auto a = test::BasicAnswer(route)) return *a;
    return FakeCore::Answer{404, ""};
  });
  test::AttachedModel app(core);
  ASSERT_TRUE(app.Ready());
  AuditGroup g;
  g.id = "image_missing";
  g.severity = "warn";
  g.count = 45;
  g.issues = {Issue("image_missing", "warn", std::nullopt, "a1", "标题", "articles/tech/a1"),
              Issue("image_missing", "warn", std::nullopt, "", "只有标题"),
              Issue("image_missing", "warn")};
  for (int i = 0; i < 37; ++i) g.issues.push_back(Issue("image_missing", "warn"));
  g.fixKinds = {"drop_dead_entries", "restore_missing"};
  std::vector<std::string> fixes;
  std::vector<std::string> handed;
  AuditGroupView row(*app, g, [&](const std::string& k) { fixes.push_back(k); },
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
  row.FixButtons()[0]->click();
  EXPECT_EQ(fixes, (std::vector<std::string>{"drop_dead_entries"}));
  ASSERT_TRUE(row.AgentButton());
  row.AgentButton()->click();
  EXPECT_EQ(handed, (std::vector<std::string>{"image_missing"}));
  row.findChild<QPushButton*>(QStringLiteral("view"))->click();
  EXPECT_EQ(app->sidebar().screen, SidebarItem::Screen::Library);
  EXPECT_EQ(app->sidebar().category, std::nullopt);
  EXPECT_EQ(app->openArticle(), "a1");
  test::Grab(row, "health_group_row");
}

}  // namespace
}  // namespace orvane::app
