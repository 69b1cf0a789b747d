// The inbox: filters and counts, the job menu, quick add with its no-link question, the link
// preview, the detail pane with its timeline, result and decision cards; first against a
// stand-in core for the exact shapes, then against the real core with a fresh library.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QListView>
#include <QMenu>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSettings>
#include <atomic>
#include <map>
#include <nlohmann/json.hpp>

#include "App/app_model.h"
#include "Util/fmt.h"
#include "Views/Inbox/inbox_view.h"
#include "Views/Inbox/job_detail.h"
#include "Views/Inbox/job_display.h"
#include "Views/Inbox/link_preview_sheet.h"
#include "Views/Inbox/quick_add_bar.h"
#include "Views/composer.h"
#include "Views/theme.h"
#include "screen_fixtures.h"
#include "testkit/testkit.h"
#include "textutil/url.h"

namespace orvane::app {
namespace {

using json = nlohmann::json;
using test::FakePlatform;
using test::Grab;
using test::JobJSON;
using test::ScopedEnv;
using test::WaitFor;
using namespace std::chrono_literals;

// Builds the result of a finished job. Tests compare against these defaults, so a change here
// shows up in the pill texts and the git line; pass extra for a variation instead.
json ResultJSON(json extra = json::object()) {
  json r = {{"article_id", "a1"},
            {"seq", 42},
            {"title", "一篇文章"},
            {"author", "作者甲"},
            {"category", "tech"},
            {"directory", "articles/tech/a1"},
            {"word_count", 12345},
            {"image_count", 5},
            {"images_failed", 2},
            {"one_liner", "一句话摘要"},
            {"tags", {"数据库", "Rust"}},
            {"commit", "0123456789abcdef"},
            {"pushed", false},
            {"warnings", {"有 2 张图片下载失败"}},
            {"summarizer", "extractive"},
            {"classifier", "local"}};
  // The merge is by top-level key: a key in extra replaces the whole value and a new one is added.
  // The "dup" job uses this to replace article_id and to gain duplicate_of while keeping the rest.
  r.update(extra);
  return r;
}

// Four steps in four different states. The times cover the formats of the duration label: 1234
// reads "1.2 s", 999 still reads "999 ms", and 0 gets no label. Two steps carry a detail, and the
// timeline test expects exactly those two, in this order.
json Steps() {
  return json::array({{{"name", "fetch"}, {"state", "ok"}, {"ms", 1234}},
                      {{"name", "extract"}, {"state", "warn"}, {"ms", 999}, {"detail", "正文较短"}},
                      {{"name", "images"}, {"state", "fail"}, {"ms", 0}, {"detail", "下载失败"}},
                      {{"name", "summarize"}, {"state", "running"}, {"ms", 0}}});
}

// Three options, of which only "paste" asks for input; the other two leave the key out. The order
// matters, since the card test addresses the buttons by index: 0 is retry, 1 is paste, 2 is drop.
json DecisionJSON() {
  return {{"kind", "fetch_blocked"},
          {"prompt", "这个页面被验证页拦住了，怎么办？"},
          {"options",
           {{{"id", "retry"}, {"label", "再试一次"}, {"action", "retry"}},
            {{"id", "paste"}, {"label", "我把正文贴给你"}, {"action", "provide_text"}, {"needs_input", true}},
            {{"id", "drop"}, {"label", "放弃"}, {"action", "cancel"}}}}};
}

class InboxFake : public test::RouteCoreScreen {
 protected:
  InboxFake() {
    // Only "tg1" exists here. The job "q" below names the connector "gone", which covers the case
    // of a job that outlived its connector.
    core_.Answer(
        "connectors/list",
        R"({"connectors":[{"id":"tg1","kind":"telegram","name":"我的机器人","enabled":true,"state":"connected","detail":"","config":{},"secrets_set":[]}]})");
    // One job per state, plus "odd" with a state the filters do not know. Keep the order: the
    // filter test expects ids in this sequence, and the decision test reads "run" as Jobs()[1].
    jobs_ = json::array({
        JobJSON("dec", "needs_decision", {{"decision", DecisionJSON()}}),
        JobJSON("run", "running", {{"steps", Steps()}, {"connector_id", "tg1"}, {"source", "connector"}}),
        JobJSON("q", "queued", {{"connector_id", "gone"}, {"source", "connector"}}),
        JobJSON("ok", "done",
                {{"result", ResultJSON()}, {"tokens_in", 1200}, {"tokens_out", 0}, {"steps", Steps()}}),
        JobJSON("dup", "duplicate",
                {{"result", ResultJSON({{"duplicate_of", "older"}, {"article_id", "mine"}})}}),
        JobJSON("bad", "failed",
                {{"url", ""}, {"text", "一段没有链接的文字"}, {"error", "抓取失败：连接被拒绝"}}),
        JobJSON("odd", "paused"),
    });
    // The counts travel beside the jobs and are what a core would report on its own. There is no
    // entry for "paused", and running and queued stand apart although one filter label adds them
    // up.
    core_.Answer("jobs/list", json{{"jobs", jobs_},
                                   {"counts",
                                    {{"needs_decision", 1},
                                     {"running", 1},
                                     {"queued", 1},
                                     {"done", 1},
                                     {"duplicate", 1},
                                     {"failed", 1}}}}
                                  .dump());
  }
  // Waits for the event stream as well as the data, so a test may push events straight away. The 7
  // is the size of the fixture's list: a test with a list of another length has to wait for its
  // own count instead of calling this.
  void Connect(AppModel& m) {
    m.Bootstrap();
    ASSERT_TRUE(WaitFor([&] { return m.EventsLive() && m.Jobs().size() == 7 && !m.Connectors().empty(); }));
  }
  json jobs_;
};

TEST_F(InboxFake, FiltersCountsMenusAndDelete) {
  AppModel m(platform_);
  Connect(m);
  InboxView inbox(m);
  inbox.resize(1100, 760);
  inbox.show();
  // The active label adds running and queued, 1 + 1 = 2, and the decision label shows its 1. Done
  // and problem carry no number even though the core sent counts for them.
  EXPECT_EQ(inbox.FilterLabels(), (QStringList{"全部", "进行中 2", "待决策 1", "完成", "异常"}));
  EXPECT_EQ(inbox.VisibleIDs().size(), 7);  // a state outside the table shows under all only
  // Done takes in duplicates as well as finished jobs. The job "odd" is in none of the four lists.
  struct {
    InboxFilter filter;
    QStringList ids;
  } const cases[] = {{InboxFilter::Active, {"run", "q"}},
                     {InboxFilter::Decision, {"dec"}},
                     {InboxFilter::Done, {"ok", "dup"}},
                     {InboxFilter::Problem, {"bad"}}};
  for (const auto& c : cases) {
    inbox.SetFilter(c.filter);
    EXPECT_EQ(inbox.VisibleIDs(), c.ids);
  }
  EXPECT_EQ(inbox::FilterFrom("decision"), InboxFilter::Decision);
  // An unknown name gives no filter at all rather than a default, so the caller can tell the two
  // apart.
  EXPECT_EQ(inbox::FilterFrom("nope"), std::nullopt);
  EXPECT_FALSE(inbox.BannerVisible());
  // The loop ends on the problem filter, which lists only "bad". Going back to all puts both jobs
  // selected further down in the list again.
  inbox.SetFilter(InboxFilter::All);

  // Flattens a menu to its texts with "-" for a separator, so one comparison covers the entries,
  // their order and the grouping.
  auto texts = [](QMenu* menu) {
    QStringList out;
    for (QAction* a : menu->actions()) out << (a->isSeparator() ? QStringLiteral("-") : a->text());
    return out;
  };
  const auto& jobs = m.Jobs();
  // Returns a copy of the job. The id has to be in the list, as the search result is dereferenced
  // without a check.
  auto job = [&](const std::string& id) {
    return *std::find_if(jobs.begin(), jobs.end(), [&](const Job& j) { return j.id == id; });
  };
  // An active job offers cancel and no delete.
  EXPECT_EQ(texts(inbox.JobMenu(job("run"), &inbox)),
            (QStringList{"在浏览器中打开原文", "复制链接", "-", "取消"}));
  // This job has an empty url, so the two link entries are gone, and the separator with them.
  EXPECT_EQ(texts(inbox.JobMenu(job("bad"), &inbox)), (QStringList{"重试", "删除记录"}));
  QMenu* dup = inbox.JobMenu(job("dup"), &inbox);
  EXPECT_EQ(texts(dup), (QStringList{"在笔记库中打开", "在浏览器中打开原文", "复制链接", "-", "删除记录"}));
  // The result holds two ids, its own "mine" and duplicate_of "older". Opening a duplicate has to
  // lead to the article that was there first, and the sidebar has to switch to the library.
  dup->actions().front()->trigger();
  EXPECT_EQ(m.OpenArticle(), std::optional<std::string>("older"));
  EXPECT_EQ(m.Sidebar(), (SidebarItem{SidebarItem::Screen::Library, std::nullopt}));

  // Delete acts on the selection and never on an active job.
  core_.Answer("jobs/delete", R"({"ok":true})");
  // "run" is running, so this first delete must send nothing. The check comes after the second
  // delete: with one call in total and "bad" in its body, the first one cannot have gone out.
  inbox.Select("run");
  inbox.DeleteSelected();
  inbox.Select("bad");
  ASSERT_NE(inbox.Detail(), nullptr);
  inbox.DeleteSelected();
  ASSERT_TRUE(WaitFor([&] { return core_.Calls("jobs/delete").size() == 1; }));
  EXPECT_EQ(json::parse(core_.Calls("jobs/delete").front())["id"], "bad");
  Grab(inbox, "inbox");
  m.Shutdown();
}

// Job events change rows where they are: the list is never drawn afresh, the selection stays, a
// job created above the rows in view does not move them, and a long subtitle is cut with an
// ellipsis.
TEST_F(InboxFake, EventsUpdateRowsInPlace) {
  // Ids and times fall together from j59 to j0, so the list arrives newest first. Odd numbers are
  // running and even ones done.
  json many = json::array();
  for (int i = 59; i >= 0; --i) {
    many.push_back(JobJSON("j" + std::to_string(i), i % 2 ? "running" : "done",
                           {{"created_at", 1700000000 + i},
                            {"steps", Steps()},
                            {"result", ResultJSON()},
                            {"tokens_in", i % 2 ? 0 : 10}}));
  }
  // Takes the place of the fixture's seven jobs; it has to come before Bootstrap, which loads the
  // list.
  core_.Answer("jobs/list", json{{"jobs", many}, {"counts", {{"running", 30}, {"done", 30}}}}.dump());
  AppModel m(platform_);
  m.Bootstrap();
  ASSERT_TRUE(WaitFor([&] { return m.EventsLive() && m.Jobs().size() == 60; }));
  InboxView inbox(m);
  inbox.resize(1100, 600);
  inbox.show();
  QListView* list = inbox.List();
  JobListModel* rows = inbox.Rows();
  // Connected after the view is built, so the first filling of the list is not counted and any
  // later reset is a failure.
  int resets = 0;
  QObject::connect(rows, &QAbstractItemModel::modelReset, [&] { ++resets; });
  // Gives an empty text for a job without a row, which lets a wait poll it before the row is
  // there.
  auto subtitleOf = [&](const std::string& id) {
    int row = rows->RowOf(id);
    return row < 0 ? QString() : rows->index(row).data(JobListModel::SubtitleRole).toString();
  };
  auto idAt = [&](QPoint p) { return list->indexAt(p).data(JobListModel::IDRole).toString(); };
  // j30 sits in the middle with rows above and below. Scrolling it to the top puts half of the
  // list out of view above it, which is what makes a row added there able to push the view.
  inbox.Select("j30");
  list->scrollTo(list->currentIndex(), QAbstractItemView::PositionAtTop);
  QCoreApplication::processEvents();
  // With the bar at 0 the new first row would come into view and the check on the position would
  // mean nothing.
  ASSERT_GT(list->verticalScrollBar()->value(), 0);
  QString topID = idAt(QPoint(4, 1));
  ASSERT_FALSE(topID.isEmpty());

  // Many updates, a new job at the very top, and a failure with a long reason.
  std::string reason = "抓取失败：" + std::string(400, 'x') + " 结尾";
  // Each round touches j0, j7 and so on up to j56, nine jobs, so 20 rounds make 180 updates. The
  // seq values rise throughout: round 0 ends at 10 + 56 = 66 and round 1 starts at 70. The highest
  // is 10 + 1140 + 56 = 1206, below the 5000 used next.
  for (int round = 0; round < 20; ++round) {
    for (int i = 0; i < 60; i += 7) {
      core_.Push(json{{"seq", 10 + round * 60 + i},
                      {"type", "job.updated"},
                      {"data", JobJSON("j" + std::to_string(i), "running",
                                       {{"created_at", 1700000000 + i},
                                        {"title", "第 " + std::to_string(round) + " 轮"}})}}
                     .dump());
    }
  }
  // The time is later than that of every other job, which places the new row at the very top,
  // above the part in view.
  core_.Push(json{{"seq", 5000},
                  {"type", "job.created"},
                  {"data", JobJSON("new", "queued", {{"created_at", 1800000000}})}}
                 .dump());
  core_.Push(json{{"seq", 5001},
                  {"type", "job.updated"},
                  {"data", JobJSON("j59", "failed", {{"created_at", 1700000059}, {"error", reason}})}}
                 .dump());
  // The failure of j59 is the last event pushed, so its text is what the wait looks for, together
  // with 60 + 1 rows.
  ASSERT_TRUE(WaitFor([&] {
    return inbox.VisibleIDs().size() == 61 && subtitleOf("j59").startsWith(QStringLiteral("抓取失败"));
  }));
  QCoreApplication::processEvents();

  EXPECT_EQ(resets, 0) << "the list was drawn afresh";
  EXPECT_EQ(inbox.VisibleIDs().front(), QStringLiteral("new"));
  EXPECT_EQ(inbox.Selection(), std::optional<std::string>("j30"));
  EXPECT_EQ(list->currentIndex().data(JobListModel::IDRole).toString(), QStringLiteral("j30"));
  // The same job is still at the same point although a row was added above it, so the scroll
  // position has moved along with the rows.
  EXPECT_EQ(idAt(QPoint(4, 1)), topID);
  // j7 started with steps and its updates named none, so the row falls back to the general text
  // for a running job.
  EXPECT_EQ(subtitleOf("j7"), QStringLiteral("处理中…"));

  // The model hands out the full reason, 408 characters. Cutting is left to the drawing, so
  // ShownSubtitle is compared with the role's text and has to be shorter and end in U+2026.
  EXPECT_EQ(subtitleOf("j59"), QString::fromStdString(reason));
  QString shown = inbox.ShownSubtitle("j59");
  EXPECT_TRUE(shown.endsWith(QChar(0x2026))) << shown.toStdString();
  EXPECT_LT(shown.size(), subtitleOf("j59").size());
  Grab(inbox, "inbox_in_place");
  m.Shutdown();
}

// The rows as drawn: the second line in the state's colour (failed red, waiting orange, the rest
// dimmed), the age dimmed, a prompt with line breaks on one line, and the "0 token" pill.
TEST_F(InboxFake, RowsColourTheirSecondLineAndKeepItOnOneLine) {
  // All four jobs share one short title, so the darkest ink of the title is a like measure in each
  // row. The times fall so that the list is in order, newest first.
  json list = json::array({
      JobJSON("failed", "failed",
              {{"title", "标题"}, {"error", "抓取失败：连接被拒绝"}, {"created_at", 1700000005}}),
      JobJSON(
          "waiting", "needs_decision",
          {{"title", "标题"},
           {"decision", {{"kind", "k"}, {"prompt", "第一行\n第二行\r\n第三行"}, {"options", json::array()}}},
           {"created_at", 1700000004}}),
      JobJSON("done", "done",
              {{"title", "标题"}, {"result", ResultJSON({{"title", ""}})}, {"created_at", 1700000003}}),
      JobJSON("queued", "queued", {{"title", "标题"}, {"created_at", 1700000002}}),
  });
  core_.Answer("jobs/list", json{{"jobs", list}, {"counts", {{"queued", 1}}}}.dump());
  AppModel m(platform_);
  m.Bootstrap();
  ASSERT_TRUE(WaitFor([&] { return m.EventsLive() && m.Jobs().size() == 4; }));
  InboxView inbox(m);
  inbox.resize(1100, 600);
  inbox.show();
  QCoreApplication::processEvents();
  QListView* view = inbox.List();
  JobListModel* rows = inbox.Rows();
  // The rectangles from visualRect are in viewport coordinates and are used below as pixel
  // positions in this image, which holds for a device pixel ratio of 1.
  QImage shot = view->viewport()->grab().toImage();
  auto rectOf = [&](const std::string& id) { return view->visualRect(rows->index(rows->RowOf(id))); };
  // Adds up the differences of the three channels and allows up to 59, so smoothed edges of a
  // glyph still count: 20 + 20 + 19 matches, 20 + 20 + 20 does not.
  auto near = [](QColor a, QColor b) {
    return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue()) < 60;
  };
  // One matching pixel is enough. The area is clipped to the image first, since reading a pixel
  // outside it gives no valid colour.
  auto has = [&](QRect area, QColor want) {
    area &= shot.rect();
    for (int y = area.top(); y <= area.bottom(); ++y)
      for (int x = area.left(); x <= area.right(); ++x)
        if (near(shot.pixelColor(x, y), want)) return true;
    return false;
  };
  // The darkest ink in an area: dimmed text never gets as dark as the title.
  auto darkest = [&](QRect area) {
    // Starts from 255, the lightest value, so an area without ink reads as fully light. The
    // measure relies on dark text on a light background; on a dark one the background itself would
    // be the least value.
    int least = 255;
    area &= shot.rect();
    for (int y = area.top(); y <= area.bottom(); ++y)
      for (int x = area.left(); x <= area.right(); ++x)
        least = std::min(least, shot.pixelColor(x, y).lightness());
    return least;
  };
  QColor red = Theme::Red(), orange = Theme::Orange(), green = Theme::Green();
  // The flags say which accent colour has to appear in the lower half of the row. A false is
  // checked too, so a colour that spreads to the wrong state fails.
  struct {
    const char* id;
    bool red, orange, green;
  } const cases[] = {
      {"failed", true, false, false},
      {"waiting", false, true, false},
      {"done", false, false, true},  // the pill
      {"queued", false, false, false},
  };
  // The queued row has nothing but plain single lines and sets the height for all. The waiting
  // row, whose prompt has three lines, must not be taller.
  int height = rectOf("queued").height();
  for (const auto& c : cases) {
    QRect r = rectOf(c.id);
    // Below the title, right of the state symbol, left of the age.
    QRect second(r.left() + 40, r.top() + r.height() / 2, r.width() - 140, r.height() / 2 - 1);
    // Title and second line share the same columns: 40 pixels are left out on the left and 100 on
    // the right. The age starts about 90 pixels from the right edge, so it does not reach into
    // either.
    QRect title(r.left() + 40, r.top(), r.width() - 140, r.height() / 2);
    QRect age(r.right() - 90, r.top(), 90, r.height() / 2);
    EXPECT_EQ(has(second, red), c.red) << c.id;
    EXPECT_EQ(has(second, orange), c.orange) << c.id;
    EXPECT_EQ(has(second, green), c.green) << c.id;
    // The margin of 40 keeps small differences in smoothing from passing as dimmed: with a title
    // at 30 the age must stay above 70.
    EXPECT_GT(darkest(age), darkest(title) + 40) << c.id << ": the age is not dimmed";
    // Red and orange lines are skipped here because they are drawn in the state's colour and not
    // dimmed.
    if (!c.red && !c.orange) {
      EXPECT_GT(darkest(second), darkest(title) + 40) << c.id << ": the second line is not dimmed";
    }
    EXPECT_EQ(r.height(), height) << c.id << " takes more lines";
  }
  // Both "\n" and "\r\n" turn into one space each, so the Windows line break does not leave two.
  EXPECT_EQ(inbox.ShownSubtitle("waiting"), QStringLiteral("第一行 第二行 第三行"));
  EXPECT_TRUE(rows->index(rows->RowOf("done")).data(JobListModel::ZeroTokenRole).toBool());
  Grab(inbox, "inbox_rows");
  m.Shutdown();
}

// A row keeps its texts only while they hold: a renamed category, a changed job and another
// width each show on the row at once.
TEST_F(InboxFake, RowTextsFollowTheCategoryNamesTheJobAndTheWidth) {
  AppModel m(platform_);
  Connect(m);
  // Connect does not wait for the categories, and the first check needs the name behind "tech".
  ASSERT_TRUE(WaitFor([&] { return !m.Categories().empty(); }));
  InboxView inbox(m);
  inbox.resize(1100, 760);
  inbox.show();
  QCoreApplication::processEvents();
  JobListModel* rows = inbox.Rows();
  auto subtitle = [&](const std::string& id) {
    return rows->index(rows->RowOf(id)).data(JobListModel::SubtitleRole).toString();
  };
  // Reading both texts now makes the row work them out under the old name. Without this first
  // reading, the checks after the rename could not show that a kept text is given up.
  ASSERT_TRUE(subtitle("ok").startsWith(QStringLiteral("技术"))) << subtitle("ok").toStdString();
  ASSERT_TRUE(inbox.ShownSubtitle("ok").startsWith(QStringLiteral("技术")));

  core_.Answer("library/set_category",
               R"({"categories":[{"id":"tech","name":"工程","description":"","count":3}]})");
  bool saved = false;
  // No job event is sent with the rename, so the row has to follow the change of the category
  // alone.
  m.SetCategory("tech", "工程", "", [&](bool ok) { saved = ok; });
  ASSERT_TRUE(WaitFor([&] { return saved; }));
  EXPECT_TRUE(subtitle("ok").startsWith(QStringLiteral("工程"))) << subtitle("ok").toStdString();
  EXPECT_TRUE(inbox.ShownSubtitle("ok").startsWith(QStringLiteral("工程")));

  std::string reason = "另一个原因：" + std::string(200, 'y');
  // The old reason is read once for the same purpose, before the job changes under the same id.
  ASSERT_EQ(inbox.ShownSubtitle("bad"), QStringLiteral("抓取失败：连接被拒绝"));
  core_.Push(json{
      {"seq", 900},
      {"type", "job.updated"},
      {"data", JobJSON("bad", "failed", {{"url", ""}, {"text", "一段没有链接的文字"}, {"error", reason}})}}
                 .dump());
  ASSERT_TRUE(WaitFor([&] { return inbox.ShownSubtitle("bad").startsWith(QStringLiteral("另一个原因")); }));

  QModelIndex bad = rows->index(rows->RowOf("bad"));
  // The delegate is asked directly with three widths in turn, 700, 300 and 700. The last call has
  // to give the wide text again and not the one cut for 300.
  QString wide = inbox.RowDelegate()->ShownSubtitle(bad, 700);
  QString narrow = inbox.RowDelegate()->ShownSubtitle(bad, 300);
  EXPECT_LT(narrow.size(), wide.size());
  EXPECT_EQ(inbox.RowDelegate()->ShownSubtitle(bad, 700), wide);
  m.Shutdown();
}

// A very long link under the job's title stays inside the detail pane, on at most two lines.
TEST_F(InboxFake, ALongLinkStaysInsideTheDetailPane) {
  // The url is 631 characters long, with two runs of 300 letters that offer no natural place for a
  // line break.
  std::string url =
      "https://www.example.com/" + std::string(300, 'a') + "/" + std::string(300, 'b') + "?q=end";
  core_.Answer(
      "jobs/list",
      json{{"jobs", {JobJSON("long", "queued", {{"url", url}})}}, {"counts", {{"queued", 1}}}}.dump());
  AppModel m(platform_);
  m.Bootstrap();
  ASSERT_TRUE(WaitFor([&] { return m.EventsLive() && m.Jobs().size() == 1; }));
  InboxView inbox(m);
  inbox.resize(1100, 760);
  inbox.show();
  inbox.Select("long");
  ASSERT_NE(inbox.Detail(), nullptr);
  QCoreApplication::processEvents();
  auto* link = inbox.Detail()->findChild<QLabel*>(QStringLiteral("jobLink"));
  ASSERT_NE(link, nullptr);
  // The label's text holds its own line breaks, so one "\n" at most means two lines at most. The
  // ellipsis shows that the rest was cut.
  EXPECT_LE(link->text().count(QLatin1Char('\n')), 1);
  EXPECT_TRUE(link->text().endsWith(QChar(0x2026)));
  // The label's position is relative to its parent, so it is mapped to the pane before the right
  // edges are compared.
  QRect inPane(link->mapTo(inbox.Detail(), QPoint(0, 0)), link->size());
  EXPECT_LE(inPane.right(), inbox.Detail()->width()) << "the link runs past the pane";
  // A label inside the pane could still clip its text, so each line is also measured in the
  // label's font against the room it has.
  for (const QString& line : link->text().split(QLatin1Char('\n'))) {
    EXPECT_LE(link->fontMetrics().horizontalAdvance(line), link->contentsRect().width())
        << line.toStdString();
  }
  Grab(inbox, "inbox_long_link");
  m.Shutdown();
}

TEST_F(InboxFake, DetailPaneTimelineAndResultCard) {
  AppModel m(platform_);
  Connect(m);
  const auto& jobs = m.Jobs();
  auto job = [&](const std::string& id) {
    return *std::find_if(jobs.begin(), jobs.end(), [&](const Job& j) { return j.id == id; });
  };

  // The panes here are built straight from a job, without an inbox around them, so each check
  // depends only on that job and the model's names.
  JobDetail running(m, job("run"));
  running.resize(640, 700);
  running.show();
  EXPECT_EQ(running.ActionTexts(), (QStringList{"取消", "复制链接"}));
  // The name comes from the connector list by the job's connector_id, here "tg1".
  EXPECT_EQ(running.SourceLabel(), QStringLiteral("来自 我的机器人"));
  // Four steps give only two durations, as the two with 0 ms show none. The switch to seconds lies
  // between 999 and 1234.
  QStringList durations, details;
  for (auto* l : running.findChildren<QLabel*>(QStringLiteral("stepDuration"))) durations << l->text();
  EXPECT_EQ(durations, (QStringList{"1.2 s", "999 ms"}));
  for (auto* l : running.findChildren<QLabel*>(QStringLiteral("stepDetail"))) details << l->text();
  EXPECT_EQ(details, (QStringList{"正文较短", "下载失败"}));
  EXPECT_EQ(running.findChildren<QFrame*>(QStringLiteral("stepLine")).size(), 3);  // none under the last step
  Grab(running, "job_detail_running");

  EXPECT_EQ(JobDetail(m, job("q")).SourceLabel(), QStringLiteral("聊天"));  // its connector is gone

  JobDetail failed(m, job("bad"));
  // Without a link there is nothing to copy, so that button is missing and the submitted text is
  // shown in its place.
  EXPECT_EQ(failed.ActionTexts(), (QStringList{"重试", "删除记录"}));
  EXPECT_NE(failed.findChild<QWidget*>(QStringLiteral("errorBox")), nullptr);
  EXPECT_NE(failed.findChild<QWidget*>(QStringLiteral("submittedText")), nullptr);

  JobDetail done(m, job("ok"));
  done.resize(640, 900);
  done.show();
  ResultCard* card = done.findChild<ResultCard*>();
  ASSERT_NE(card, nullptr);
  // The pills come in a fixed order, and ids appear as names: "tech" by its category, "local" and
  // "extractive" by their labels. The token pill is there although tokens_out is 0, as 1200 went
  // in.
  EXPECT_EQ(card->PillTexts(), (QStringList{"▣ 技术", "☺ 作者甲", "≡ " + Fmt::Words(12345),
                                            "▨ 5 张图（2 张失败）", "# " + QStringLiteral("本地分类"),
                                            "✓ 本地摘要", "ϟ " + Fmt::Number(1200) + " 入 / 0 出"}))
      << card->PillTexts().join(u'|').toStdString();
  // The commit is cut to its first seven characters, so 0123456789abcdef reads 0123456.
  EXPECT_EQ(done.findChild<QLabel*>(QStringLiteral("gitLine"))->text(),
            QStringLiteral("已提交 0123456 · 尚未推送"));
  Grab(done, "job_detail_done");

  JobDetail dup(m, job("dup"));
  ResultCard* dupCard = dup.findChild<ResultCard*>();
  // What is left is category, author, words and images. The data still holds a classifier, a
  // summarizer and a commit, so it is the duplicate state that hides them and not a lack of
  // values.
  EXPECT_EQ(dupCard->PillTexts().size(), 4);  // no classifier, summary or token pills for a duplicate
  EXPECT_EQ(dup.findChild<QLabel*>(QStringLiteral("gitLine")), nullptr);

  // A commit shorter than seven characters is shown whole. Once it is empty the line says not
  // committed, although pushed is still true.
  JobResult r;
  r.commit = "abc";
  r.pushed = true;
  EXPECT_EQ(GitLine(r), QStringLiteral("已提交 abc · 已推送"));
  r.commit.clear();
  EXPECT_EQ(GitLine(r), QStringLiteral("未提交到 Git"));
  EXPECT_EQ(SummarizerLabel(Term<jobs::Summarizer>::FromText("none")), QStringLiteral("无摘要"));
  // A value outside the known terms is shown as it came, so a newer core's word still reaches the
  // user.
  EXPECT_EQ(SummarizerLabel(Term<jobs::Summarizer>::FromText("magic")), QStringLiteral("magic"));
  m.Shutdown();
}

TEST_F(InboxFake, DecisionCardSendsTheAnswerAndKeepsTheText) {
  AppModel m(platform_);
  Connect(m);
  InboxView inbox(m);
  inbox.resize(1100, 760);
  inbox.show();
  inbox.Select("dec");
  // The pointer is kept through the test on purpose: a later check compares it to tell whether the
  // card was built anew.
  DecisionCard* card = inbox.Detail()->DecisionView();
  ASSERT_NE(card, nullptr);
  QList<QPushButton*> b = card->Buttons();
  ASSERT_EQ(b.size(), 3);
  EXPECT_TRUE(b[0]->isEnabled());
  EXPECT_FALSE(b[1]->isEnabled());  // needs text
  // Spaces and line breaks alone do not count as text. The trimming is only for this check, as the
  // answer below goes out with its outer spaces.
  card->SetInputText(QStringLiteral("  \n "));
  EXPECT_FALSE(b[1]->isEnabled());
  card->SetInputText(QStringLiteral("  正文在此  "));
  EXPECT_TRUE(b[1]->isEnabled());
  Grab(*inbox.Detail(), "decision_card");

  // A failed answer re-enables the buttons and keeps the text; another job's event keeps it too.
  core_.Answer("jobs/decide", R"({"error":{"code":"conflict","message":"任务已不在等待决定"}})", 409);
  // The card is busy as soon as the click returns, before any answer. Every option is then locked,
  // even retry, which needs no text, so a second answer cannot follow the first.
  b[1]->click();
  EXPECT_TRUE(card->Busy());
  EXPECT_FALSE(b[0]->isEnabled());
  ASSERT_TRUE(WaitFor([&] { return !card->Busy(); }));
  EXPECT_EQ(json::parse(core_.Calls("jobs/decide").back()),
            (json{{"id", "dec"}, {"option_id", "paste"}, {"input", "  正文在此  "}}));
  ASSERT_TRUE(m.CurrentToast());
  EXPECT_TRUE(m.CurrentToast()->isError);
  // Emptying the steps of "run" makes the arrival of this event visible in the model, so the
  // checks after the wait see the card as the event left it.
  core_.Push(json{{"seq", 5},
                  {"type", "job.updated"},
                  {"ts", 2},
                  {"data", JobJSON("run", "running", {{"steps", json::array()}})}}
                 .dump());
  ASSERT_TRUE(WaitFor([&] { return m.Jobs()[1].steps.empty(); }));
  // The same pointer means the card was left in place, which is why the typed text survives.
  EXPECT_EQ(inbox.Detail()->DecisionView(), card);
  EXPECT_EQ(card->InputText(), QStringLiteral("  正文在此  "));

  // An answer that does not need text sends none; the job moves on and the card goes.
  core_.Answer("jobs/decide", json{{"job", JobJSON("dec", "queued")}}.dump());
  // The text is still in the field while retry is chosen, and the sent input has to be empty all
  // the same. The retry option is used only if the first button is still the one from the start.
  card->Choose(card->Buttons()[0] == b[0] ? DecisionOption{"retry", "再试一次", "retry", {}}
                                          : DecisionOption{});
  // The pane may be gone for a moment while it is replaced, so it is checked for null before its
  // card is asked for.
  ASSERT_TRUE(
      WaitFor([&] { return inbox.Detail() != nullptr && inbox.Detail()->DecisionView() == nullptr; }));
  EXPECT_EQ(json::parse(core_.Calls("jobs/decide").back())["input"], "");
  EXPECT_EQ(inbox.Detail()->ActionTexts().front(), QStringLiteral("取消"));
  m.Shutdown();
}

TEST_F(InboxFake, QuickAddHintsPreviewDropAndNoLinkQuestion) {
  AppModel m(platform_);
  Connect(m);
  std::vector<std::vector<Job>> submitted;
  // The callback collects each batch of queued jobs, so the size of submitted counts the
  // successful submissions.
  QuickAddBar bar(m, [&](const std::vector<Job>& jobs) { submitted.push_back(jobs); });
  bar.resize(440, 120);
  bar.show();
  bar.SetText(QStringLiteral(" \n  "));
  EXPECT_FALSE(bar.SubmitButton()->isEnabled());
  EXPECT_EQ(bar.Hint(), QString());
  // Links are counted as written: the same one twice makes 2. The preview is offered for exactly
  // one link and is hidden for none or several.
  struct {
    const char* text;
    const char* hint;
    bool preview;
  } const hints[] = {{"看看 https://a.example/1", "识别到 1 个链接", true},
                     {"https://a.example/1 https://a.example/1", "识别到 2 个链接", false},
                     {"没有链接", "没有识别到链接", false}};
  for (const auto& h : hints) {
    bar.SetText(QString::fromUtf8(h.text));
    EXPECT_EQ(bar.Hint(), QString::fromUtf8(h.hint));
    EXPECT_EQ(bar.PreviewVisible(), h.preview);
  }
  // A line break goes between the pieces only where one is needed: not in an empty field and not
  // after a text that already ends in one.
  EXPECT_EQ(AppendPiece({}, QStringLiteral("x")), QStringLiteral("x"));
  EXPECT_EQ(AppendPiece(QStringLiteral("a\n"), QStringLiteral("x")), QStringLiteral("a\nx"));
  EXPECT_EQ(AppendPiece(QStringLiteral("a"), QStringLiteral("x")), QStringLiteral("a\nx"));
  bar.SetText({});
  QMimeData drop;
  drop.setUrls({QUrl(QStringLiteral("https://b.example/2"))});
  EXPECT_TRUE(bar.HandleDrop(drop));
  EXPECT_EQ(bar.Text(), QStringLiteral("https://b.example/2"));

  // The category stays chosen; one that vanished shows its id.
  bar.ChooseCategory("tech");
  EXPECT_EQ(bar.CategoryLabel(), QStringLiteral("技术"));
  // Nothing in the category list has this id, so the id itself has to stand in for the name.
  bar.ChooseCategory("gone");
  EXPECT_EQ(bar.CategoryLabel(), QStringLiteral("gone"));
  bar.ChooseCategory("tech");

  // The preview opens a sheet with the facts that are there.
  core_.Answer("jobs/peek", json{{"url", "https://b.example/2"},
                                 {"kind", "generic"},
                                 {"verdict", "blocked"},
                                 {"message", "需要验证"},
                                 {"title", ""},
                                 {"words", 12345},
                                 {"images", 1},
                                 {"in_library",
                                  {{"id", "a9"},
                                   {"seq", 9},
                                   {"title", "旧文"},
                                   {"author", ""},
                                   {"category", "tech"},
                                   {"directory", "d"},
                                   {"url", ""},
                                   {"source", ""},
                                   {"word_count", 1},
                                   {"collected_at", ""},
                                   {"published", ""},
                                   {"has_images", false},
                                   {"summary", ""},
                                   {"tags", json::array()}}}}
                                .dump());
  // The request runs in the background: Previewing turns true at once, and the sheet exists only
  // after the answer has arrived.
  bar.Peek();
  EXPECT_TRUE(bar.Previewing());
  ASSERT_TRUE(WaitFor([&] { return bar.Preview() != nullptr; })) << core_.Calls("jobs/peek").size();
  // The title in the answer is empty, so no row is made for it. Link, word count and images
  // remain.
  EXPECT_EQ(bar.Preview()->FactKeys(), (QStringList{"链接", "字数", "图片"}));
  QStringList texts = bar.Preview()->Texts();
  for (const QString& want :
       {QStringLiteral("被验证页拦截"), QStringLiteral("需要验证"), QStringLiteral("已收藏过：#9《旧文》"),
        Fmt::Words(12345), QStringLiteral("1 张")}) {
    EXPECT_TRUE(texts.contains(want)) << want.toStdString();
  }
  // A verdict the program does not know is shown as a failed fetch.
  EXPECT_EQ(VerdictText(Term<LinkVerdict>::FromText("weird")), QStringLiteral("抓取失败"));
  Grab(*bar.Preview(), "link_preview");
  bar.Preview()->close();

  // A text without a link asks, and "存成笔记" sends the same text as a note with the category.
  core_.Answer("jobs/submit_text", R"({"error":{"code":"no_url","message":"没有找到链接"}})", 409);
  bool asked = false;
  // The question comes between the two calls, after the first was refused with "no_url". Swapping
  // the answer here is what lets the second call succeed; returning true accepts the note.
  bar.askNote = [&] {
    asked = true;
    core_.Answer(
        "jobs/submit_text",
        json{{"jobs", {JobJSON("n1", "queued")}}, {"batch_id", "b"}, {"rejected", json::array()}}.dump());
    return true;
  };
  bar.SetText(QStringLiteral("  记一笔  "));
  bar.Submit(false);
  ASSERT_TRUE(WaitFor([&] { return submitted.size() == 1; }));
  EXPECT_TRUE(asked);
  auto calls = core_.Calls("jobs/submit_text");
  ASSERT_EQ(calls.size(), 2U);
  // The whole body is compared, so an extra or missing key fails. The text is trimmed, and the
  // category is the one chosen well before.
  EXPECT_EQ(json::parse(calls[1]),
            (json{{"text", "记一笔"}, {"as_note", true}, {"source", "ui"}, {"category", "tech"}}));
  // A successful submission clears the text but leaves the category for the next one.
  EXPECT_EQ(bar.Text(), QString());
  EXPECT_EQ(bar.Category(), "tech");
  Grab(bar, "quick_add");
  m.Shutdown();
}

// More links than the core takes from one text go in further calls, in order; when a call fails
// part way, the links not sent stay in the field and the toast says how many.
TEST(QuickAddLinks, LongListsGoInSeveralCallsAndNothingIsDropped) {
  std::atomic<int> failFrom = 1000;
  std::atomic<int> calls = 0;
  test::FakeCore core([&](const std::string& route, const json& body) {
    if (auto a = test::BasicAnswer(route)) return *a;
    if (route == "jobs/submit_text") {
      // The old value is taken, so the first call is number 0. With failFrom at 1 the first call
      // passes and the second fails.
      int call = calls++;
      if (call >= failFrom)
        return test::FakeCore::Answer{500, R"({"error":{"code":"internal","message":"磁盘已满"}})"};
      json jobs = json::array();
      for (const std::string& link : orvane::textutil::ExtractURLs(body["text"].get<std::string>()))
        jobs.push_back(JobJSON(link.substr(link.rfind('/') + 1), "queued", {{"url", link}}));
      return test::FakeCore::Answer{
          200, json{{"jobs", jobs}, {"batch_id", "b"}, {"rejected", json::array()}}.dump()};
    }
    return test::FakeCore::Answer{404, ""};
  });
  test::AttachedModel app(core);
  ASSERT_TRUE(app.Ready());
  QString text = QStringLiteral("一批链接：\n");
  for (int i = 0; i < 70; ++i) text += QStringLiteral("https://a.example/p%1\n").arg(i);

  std::vector<Job> queued;
  QuickAddBar bar(*app, [&](const std::vector<Job>& jobs) { queued = jobs; });
  bar.SetText(text);
  bar.Submit(false);
  // The callback replaces queued instead of adding to it, so 70 can only be reached when all calls
  // are reported together in one go.
  ASSERT_TRUE(WaitFor([&] { return queued.size() == 70; })) << queued.size();
  auto sent = core.Calls("jobs/submit_text");
  // With at most 30 links in a call, 70 links take three calls: 30, 30 and 10.
  ASSERT_EQ(sent.size(), 3U);
  std::vector<std::string> links;
  for (const auto& c : sent) {
    auto part = orvane::textutil::ExtractURLs(c.body["text"].get<std::string>());
    EXPECT_LE(part.size(), 30U);
    links.insert(links.end(), part.begin(), part.end());
  }
  ASSERT_EQ(links.size(), 70U);
  // Joining the calls in the order they were made must give the original order, with nothing lost
  // or sent twice.
  for (int i = 0; i < 70; ++i)
    EXPECT_EQ(links[static_cast<size_t>(i)], "https://a.example/p" + std::to_string(i));
  EXPECT_EQ(bar.Text(), QString());
  EXPECT_EQ(app->CurrentToast(), std::nullopt) << "the inbox shows the jobs; nothing failed";

  // The second call fails: 30 queued, 40 links left in the field, and the toast says so.
  queued.clear();
  calls = 0;
  failFrom = 1;
  bar.SetText(text);
  bar.Submit(false);
  // The 30 jobs of the call that went through are still reported, although the submission as a
  // whole failed.
  ASSERT_TRUE(WaitFor([&] { return queued.size() == 30; }));
  // The field now holds only the links not sent, one to a line. The heading of the original text
  // is gone, or there would be 41 lines.
  QStringList left = bar.Text().split(u'\n');
  ASSERT_EQ(left.size(), 40);
  EXPECT_EQ(left.front(), QStringLiteral("https://a.example/p30"));
  EXPECT_EQ(left.back(), QStringLiteral("https://a.example/p69"));
  ASSERT_TRUE(app->CurrentToast().has_value());
  EXPECT_EQ(app->CurrentToast()->text, "共 70 个链接，还有 40 个没有加入：磁盘已满");

  // The clipboard command sends all of them too.
  calls = 0;
  failFrom = 1000;
  app.Platform().clipboard = text.toStdString();
  bool done = false;
  app->CollectClipboard([&] { done = true; });
  ASSERT_TRUE(WaitFor([&] { return done; }));
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(app->CurrentToast()->text, "已加入收藏队列（70 条）");
}

// Clearing finished records names their number first and does nothing unless confirmed.
TEST_F(InboxFake, ClearingFinishedRecordsAsksWithTheirCount) {
  AppModel m(platform_);
  Connect(m);
  core_.Answer("jobs/clear_finished", R"({"removed":3})");
  // The answer is an index into the buttons, "清除" and "取消", so 1 declines and 0 confirms.
  platform_.answer = 1;  // "取消"
  bool done = false;
  m.ClearFinishedJobs([&] { done = true; });
  // The callback runs when the user declines too, so a caller waiting on it is not left hanging.
  ASSERT_TRUE(WaitFor([&] { return done; }));
  ASSERT_EQ(platform_.alerts.size(), 1U);
  // The 3 matches the done, duplicate and failed jobs, one each. Jobs that run, wait or need a
  // decision are not part of it.
  EXPECT_EQ(platform_.alerts[0].title, "清除 3 条已结束的记录？");
  EXPECT_EQ(platform_.alerts[0].buttons, (std::vector<std::string>{"清除", "取消"}));
  EXPECT_TRUE(core_.Calls("jobs/clear_finished").empty());

  platform_.answer = 0;
  done = false;
  m.ClearFinishedJobs([&] { done = true; });
  ASSERT_TRUE(WaitFor([&] { return done; }));
  EXPECT_EQ(core_.Calls("jobs/clear_finished").size(), 1U);
  EXPECT_EQ(m.CurrentToast()->text, "已清除 3 条记录");
  m.Shutdown();
}

// ---- the real core ----

TEST(InboxWithCore, ANoteWalksToDoneAndADecisionMovesAJobOn) {
  test::CoreWithNewLibrary core;
  ASSERT_TRUE(core.Ready());
  AppModel& m = core.Model();

  InboxView inbox(m);
  inbox.resize(1100, 760);
  inbox.show();
  std::vector<Term<jobs::State>> states;
  // Notes the state of the first job at each change of the job list and skips repeats, so queued,
  // running, running, done would leave three entries.
  QObject::connect(&m, &AppModel::Changed, &inbox, [&](AppProperty p) {
    if (p != AppProperty::Jobs || m.Jobs().empty()) return;
    if (states.empty() || states.back() != m.Jobs().front().state) states.push_back(m.Jobs().front().state);
  });
  QuickAddBar* bar = inbox.QuickAdd();
  // The text has no link, so the core's refusal would lead to a question. Answering it here sends
  // the text on as a note.
  bar->askNote = [] { return true; };
  bar->SetText(
      QStringLiteral("缓存一致性靠内存屏障。今天读了一篇关于 CPU "
                     "缓存和内存模型的文章，记下要点：写回缓存、存储缓冲区与失效队列。"));
  bar->Submit(false);
  ASSERT_TRUE(WaitFor([&] { return inbox.Selection().has_value(); }));
  // Failed ends the wait as well, so a failure shows at once with the job's error instead of as a
  // timeout.
  ASSERT_TRUE(WaitFor([&] {
    return !m.Jobs().empty() &&
           (m.Jobs().front().state == jobs::State::Done || m.Jobs().front().state == jobs::State::Failed);
  })) << (m.Jobs().empty() ? "" : m.Jobs().front().state.Text());
  const Job& job = m.Jobs().front();
  EXPECT_EQ(job.state, jobs::State::Done) << job.error;
  EXPECT_EQ(*inbox.Selection(), job.id);
  // The model announces a burst of job events once, after the burst: the last state arrives
  // with that announcement, which may come just after the job itself reads done.
  EXPECT_TRUE(WaitFor([&] { return !states.empty() && states.back() == jobs::State::Done; }));
  // At least two entries mean that some state before done was also announced.
  EXPECT_GE(states.size(), 2U) << "the row followed the job's events";
  // The pane follows the model on the inbox's next pass over the events.
  ASSERT_TRUE(WaitFor(
      [&] { return inbox.Detail() != nullptr && inbox.Detail()->Shown().state == jobs::State::Done; }));
  EXPECT_FALSE(job.steps.empty());
  EXPECT_NE(inbox.Detail()->findChild<StepTimeline*>(), nullptr);
  EXPECT_NE(inbox.Detail()->findChild<ResultCard*>(), nullptr);
  Grab(inbox, "inbox_real_core");

  // A link the core cannot fetch stops for a decision; pasting the text by hand moves it on.
  bar->SetText(QStringLiteral("https://no-such-host.invalid/post/1"));
  bar->Submit(false);
  const Job* waiting = nullptr;
  ASSERT_TRUE(WaitFor([&] {
    // The pointer leads into the model's list, which may change between two passes of the wait, so
    // each pass looks for the job again.
    waiting = nullptr;
    for (const Job& j : m.Jobs()) {
      if (j.url.find("no-such-host") != std::string::npos && j.state == jobs::State::NeedsDecision)
        waiting = &j;
    }
    return waiting != nullptr;
  }));
  // The id is copied for the wait after the choice, where the job is looked up afresh in each
  // pass.
  std::string waitingID = waiting->id;
  ASSERT_TRUE(
      WaitFor([&] { return inbox.Detail() != nullptr && inbox.Detail()->DecisionView() != nullptr; }));
  DecisionCard* card = inbox.Detail()->DecisionView();
  Grab(inbox, "inbox_real_decision");
  const auto& options = waiting->decision->options;
  // The option is picked by its need for input and not by its id, so the test does not depend on
  // what the core calls it. A missing flag counts as false.
  auto paste = std::find_if(options.begin(), options.end(),
                            [](const DecisionOption& o) { return o.needsInput.value_or(false); });
  ASSERT_NE(paste, options.end());
  card->SetInputText(
      QStringLiteral("手工贴进来的正文：缓存一致性靠内存屏障，写回缓存与失效队列决定了可见性的顺序。"));
  card->Choose(*paste);
  // A job that is not in the list counts as not finished yet, and failed ends the wait so that the
  // check below can print the error.
  ASSERT_TRUE(WaitFor([&] {
    for (const Job& j : m.Jobs()) {
      if (j.id == waitingID) return j.state == jobs::State::Done || j.state == jobs::State::Failed;
    }
    return false;
  }));
  for (const Job& j : m.Jobs()) {
    if (j.id == waitingID) {
      EXPECT_EQ(j.state, jobs::State::Done) << j.error;
    }
  }
}

}  // namespace
}  // namespace orvane::app
