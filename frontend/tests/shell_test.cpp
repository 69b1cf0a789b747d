// The window shell: shared components, sidebar, main view and router, onboarding and the tray's
// window, against a stand-in core the model attaches to. Every screen is grabbed for review.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSettings>
#include <QSplitter>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <nlohmann/json.hpp>

#include "App/app_model.h"
#include "Util/fmt.h"
#include "Views/Inbox/job_display.h"
#include "Views/components.h"
#include "Views/drop_target.h"
#include "Views/main_view.h"
#include "Views/menu_bar.h"
#include "Views/onboarding.h"
#include "Views/root_view.h"
#include "Views/sidebar.h"
#include "Views/theme.h"
#include "route_core.h"
#include "test_util.h"
#include "testkit/testkit.h"

namespace orvane::app {
namespace {

using json = nlohmann::json;
using test::FakePlatform;
using test::JobJSON;
using test::RouteCore;
using test::ScopedEnv;
using test::WaitFor;
using Screen = SidebarItem::Screen;

// Makes the directory first, because saving a pixmap does not create missing folders. The name
// becomes the file name, so two calls with the same name overwrite each other. The result of save
// is not read: the pictures do not decide whether a test passes.
void Grab(QWidget& w, const char* name) {
  QDir().mkpath(QStringLiteral(SCREENS_DIR));
  w.grab().save(QStringLiteral(SCREENS_DIR "/") + QString::fromLatin1(name) + QStringLiteral(".png"));
}

// A finished job's result in the core's wire form. The title also builds the id, so "x" gives
// "a-x"; the category is an id such as "tech", not the name shown to the user.
json ResultJSON(const std::string& title, const std::string& category) {
  return {{"article_id", "a-" + title},
          {"seq", 42},
          {"title", title},
          {"author", ""},
          {"category", category},
          {"directory", "d"},
          {"word_count", 1200},
          {"image_count", 0},
          {"images_failed", 0},
          {"one_liner", ""},
          {"tags", json::array()},
          {"commit", ""},
          {"pushed", false},
          {"warnings", json::array()},
          {"summarizer", "local"},
          {"classifier", "centroid"}};
}

// The two flags are what the tests vary. event_seq is fixed at 1, so events a test pushes after
// connecting are numbered from 2.
json InfoJSON(bool libraryReady, bool llmReady) {
  return {{"version", "0.1.0"},   {"pid", 1},
          {"started_at", 1},      {"data_dir", "/tmp"},
          {"platform", "linux"},  {"library_ready", libraryReady},
          {"library_root", ""},   {"library_error", ""},
          {"indexing", false},    {"llm_ready", llmReady},
          {"agent_ready", false}, {"ocr_available", true},
          {"event_seq", 1}};
}

// The count matters beyond its badge: a category with 0 notes gets no badge text and can be
// deleted from its menu.
json CategoryJSON(const std::string& id, const std::string& name, int count) {
  return {{"id", id}, {"name", name}, {"description", ""}, {"count", count}};
}

// One total feeds both the note count and indexed_docs, so the library looks fully indexed. An
// unconfigured library has an empty root.
json LibraryJSON(bool configured, int total) {
  json j = {{"configured", configured},
            {"root", configured ? "/home/me/Notes/Orvane" : ""},
            {"error", ""},
            {"indexing", false},
            {"version", "1"}};
  // An unconfigured library has no stats key at all, rather than stats full of zeros, so the
  // reader must cope with its absence.
  if (configured) {
    j["stats"] = {{"total", total},
                  {"words", 1},
                  {"with_images", 0},
                  {"last7_days", 0},
                  {"categories", json::array()},
                  {"by_month", json::array()},
                  {"top_authors", json::array()},
                  {"top_tags", json::array()},
                  {"indexed_docs", total}};
  }
  return j;
}

// ---- pure rules ----

TEST(ThemeTest, StateColoursAndExternalLinks) {
  // The last two rows pin the fallback: an empty state and "Done" with a capital both get the
  // secondary colour, so state words match case-sensitively and unknown ones are not an error.
  struct {
    const char* state;
    QColor job;
  } const jobs[] = {{"done", Theme::Green()},          {"duplicate", Theme::Blue()},
                    {"failed", Theme::Red()},          {"needs_decision", Theme::Orange()},
                    {"running", Theme::Accent()},      {"queued", Theme::Accent()},
                    {"cancelled", Theme::Secondary()}, {"interrupted", Theme::Secondary()},
                    {"", Theme::Secondary()},          {"Done", Theme::Secondary()}};
  for (const auto& c : jobs)
    EXPECT_EQ(Theme::JobColor(Term<jobs::State>::FromText(c.state)), c.job) << c.state;
  EXPECT_EQ(Theme::Accent(), QColor::fromRgbF(0.09F, 0.5F, 0.48F));
  auto connectorColor = [](std::string_view state) {
    return Theme::ConnectorColor(Term<ConnectorStatus>::FromText(state));
  };
  // An open circuit shares red with a plain error, while orange is kept for a connector still on
  // its way up.
  EXPECT_EQ(connectorColor("circuit_open"), Theme::Red());
  EXPECT_EQ(connectorColor("error"), Theme::Red());
  EXPECT_EQ(connectorColor("connecting"), Theme::Orange());
  EXPECT_EQ(connectorColor("connected"), Theme::Green());
  EXPECT_EQ(connectorColor("stopped"), Theme::Secondary());
  EXPECT_EQ(connectorColor("paused"), Theme::Secondary());

  // The scheme decides, whatever its case, so "HTTPS" passes. Local files, the app's own orvane
  // scheme and javascript are refused, and so is "example.com", which has no scheme at all.
  struct {
    const char* link;
    bool allowed;
  } const links[] = {{"HTTPS://Example.com/a", true},
                     {"http://example.com", true},
                     {"mailto:me@example.com", true},
                     {"file:///etc/passwd", false},
                     {"orvane://article?id=1", false},
                     {"example.com", false},
                     {"", false},
                     {"javascript:alert(1)", false}};
  for (const auto& c : links) EXPECT_EQ(ExternalLinkAllowed(QString::fromUtf8(c.link)), c.allowed) << c.link;
}

TEST(SidebarRulesTest, BadgesAndTrayLabel) {
  // Waiting decisions hide the active count instead of adding to it: 3 and 5 give 3, not 8. With
  // neither, the badge is 0 but the tray label carries no number at all.
  struct {
    int64_t decisions, active;
    int64_t badge;
    menubar::Label label;
  } const cases[] = {
      {3, 5, 3, {"exclamationmark.bubble.fill", 3}},
      {0, 5, 5, {"arrow.down.circle.fill", 5}},
      {0, 0, 0, {"tray.and.arrow.down", std::nullopt}},
  };
  for (const auto& c : cases) {
    // The seven done jobs are there to be ignored; if finished work leaked into the badge, each
    // row would be off by 7. The active count is passed separately, not taken from this map.
    std::map<jobs::State, int64_t> counts = {{jobs::State::NeedsDecision, c.decisions},
                                             {jobs::State::Done, 7}};
    EXPECT_EQ(sidebar::InboxBadge(counts, c.active), c.badge);
    EXPECT_EQ(menubar::LabelFor(counts, c.active), c.label);
  }
  // Zero becomes empty text, so a row with nothing to count shows no badge instead of a "0".
  EXPECT_EQ(sidebar::BadgeText(0), QString());
  EXPECT_EQ(sidebar::BadgeText(12), QStringLiteral("12"));
  // Both an unknown library and a default one without numbers count as zero, which covers the time
  // before the core has answered.
  EXPECT_EQ(sidebar::LibraryBadge(std::nullopt), 0);
  EXPECT_EQ(sidebar::LibraryBadge(LibraryInfo{}), 0);

  // Eight jobs, two waiting: those two first, then the three newest of the others.
  std::vector<Job> jobs;
  for (int i = 0; i < 8; ++i) {
    Job j;
    j.id = "j" + std::to_string(i);
    // The ids run from j0 to j7, with j3 and j6 waiting. Each group keeps its incoming order, so
    // the result is j3, j6, j0, j1, j2, while j4, j5 and j7 fall off the end.
    j.state = (i == 3 || i == 6) ? jobs::State::NeedsDecision : jobs::State::Done;
    jobs.push_back(j);
  }
  std::vector<std::string> ids;
  for (const Job& j : menubar::Recent(jobs)) ids.push_back(j.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"j3", "j6", "j0", "j1", "j2"}));
}

TEST(JobDisplayTest, TitlesStepsAndSubtitles) {
  FakePlatform platform;
  AppModel model(platform);
  // Builds a job from just the keys a case cares about; a missing state means queued and missing
  // texts are empty. The presence of "result", not its value, creates the result, so an empty
  // string gives a result with an empty title. Its other fields are fixed and reappear in the
  // subtitles below.
  auto job = [](json extra) {
    Job j;
    j.state = Term<jobs::State>::FromText(extra.value("state", "queued"));
    j.title = extra.value("title", "");
    j.url = extra.value("url", "");
    j.text = extra.value("text", "");
    if (extra.contains("result")) {
      j.result = JobResult{};
      j.result->title = extra["result"].get<std::string>();
      j.result->category = "tech";
      j.result->categoryName = "技术";
      j.result->wordCount = 1500;
      j.result->seq = 42;
    }
    return j;
  };
  struct {
    json in;
    const char* title;
  } const titles[] = {
      {{{"state", "done"}, {"result", "结果标题"}, {"title", "自己的"}}, "结果标题"},
      {{{"state", "done"}, {"result", ""}, {"title", "自己的"}}, "自己的"},
      {{{"state", "failed"}, {"result", "结果标题"}, {"url", "https://www.example.com/a%20b?q=1#x"}},
       "example.com/a b"},
      {{{"url", "not a link"}}, "not a link"},
      {{{"text", std::string(70, 'x')}}, "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"},
      {{{"text", "👍🏽👍🏽"}}, "👍🏽👍🏽"},
      {json::object(), "新任务"},
  };
  for (const auto& c : titles) EXPECT_EQ(DisplayTitle(job(c.in)), QString::fromUtf8(c.title)) << c.in.dump();

  Job running = job({{"state", "running"}});
  EXPECT_EQ(JobSubtitle(model, running), QStringLiteral("处理中…"));
  // Two steps are running at once on purpose: the later one, Images, is reported rather than
  // Extract.
  running.steps = {{jobs::Step::Fetch, jobs::StepState::Ok, 1, {}},
                   {jobs::Step::Extract, jobs::StepState::Running, 0, {}},
                   {jobs::Step::Images, jobs::StepState::Running, 0, {}}};
  EXPECT_EQ(RunningStep(running)->name, jobs::Step::Images);
  // A step name this build does not know keeps its raw text, so a newer core's steps still show
  // something readable.
  running.steps.back().name = Term<jobs::Step>::FromText("mystery");
  EXPECT_EQ(JobSubtitle(model, running), QStringLiteral("mystery…"));

  Job done = job({{"state", "done"}, {"result", "t"}});
  // Tokens in and out are summed: 1000 + 500 reads as 1.5k.
  done.tokensIn = 1000;
  done.tokensOut = 500;
  EXPECT_EQ(JobSubtitle(model, done),
            QStringLiteral("技术 · ") + Fmt::Words(1500) + QStringLiteral(" · 1.5k tokens"));
  // With no tokens used, the subtitle drops that part entirely and the zero-token pill takes over
  // the message.
  done.tokensIn = done.tokensOut = 0;
  EXPECT_EQ(JobSubtitle(model, done), QStringLiteral("技术 · ") + Fmt::Words(1500));
  EXPECT_TRUE(ZeroTokenPill(done));
  // Done without a result has no category or word count to show, so a fixed phrase stands in for
  // them. The duplicate below shows its number, the seq 42 set in the helper.
  EXPECT_EQ(JobSubtitle(model, job({{"state", "done"}})), QStringLiteral("已收藏"));
  EXPECT_EQ(JobSubtitle(model, job({{"state", "duplicate"}, {"result", "t"}})),
            QStringLiteral("已收藏过 · #42"));
  EXPECT_EQ(JobSubtitle(model, job({{"state", "failed"}})), QStringLiteral("失败"));
  EXPECT_EQ(JobSubtitle(model, job({{"state", "needs_decision"}})), QStringLiteral("需要你决定"));
  // An unknown state falls back to its raw word, just like an unknown step.
  EXPECT_EQ(JobSubtitle(model, job({{"state", "weird"}})), QStringLiteral("weird"));
  EXPECT_EQ(StateSymbol(jobs::State::Interrupted), "exclamationmark.arrow.triangle.2.circlepath");
  // Running has no symbol, so callers must handle an empty name.
  EXPECT_EQ(StateSymbol(jobs::State::Running), "");
}

TEST(ComponentsTest, DotPulsesChipsAndKeyColumn) {
  // The panel lives on the stack and the layouts hand it every widget added below, so they are
  // deleted with it.
  QWidget panel;
  auto* col = new QVBoxLayout(&panel);
  auto* dot = new StateDot(Theme::Orange(), true);
  auto* row = new QHBoxLayout;
  row->addWidget(dot);
  row->addWidget(new Pill(QStringLiteral("已完成"), Theme::Green(), "checkmark.circle.fill"));
  row->addWidget(new Pill(QStringLiteral("0 token"), Theme::Green()));
  row->addWidget(new TagChip(QStringLiteral("机器学习")));
  int clicks = 0;
  auto* action = new TagChip(QStringLiteral("可点"), [&clicks] { ++clicks; });
  row->addWidget(action);
  row->addStretch();
  col->addLayout(row);
  col->addWidget(new SectionTitle(QStringLiteral("结果"), "checkmark.circle.fill"));
  auto* shortKey = new KeyValue(QStringLiteral("来源"), QStringLiteral("https://example.com"), true);
  // Much longer than the other key, to put the shared column of values under strain.
  auto* longKey = new KeyValue(QStringLiteral("一个很长很长很长的键名"), QStringLiteral("值"));
  col->addWidget(shortKey);
  col->addWidget(longKey);
  auto* card = new Card(14);
  // The tags must appear literally. No check covers this; it is there to be seen in the picture.
  card->Body()->addWidget(PlainLabel(QStringLiteral("<b>不是粗体</b>")));
  col->addWidget(card);
  col->addWidget(new RelativeTime(0));
  panel.resize(460, 260);
  panel.show();

  // Waits because the dot has only just been shown. The later checks do not wait: SetPulsing has
  // to take effect before it returns.
  EXPECT_TRUE(WaitFor([&] { return dot->Breathing(); }));
  EXPECT_EQ(dot->size(), QSize(8, 8));
  dot->SetPulsing(false);
  EXPECT_FALSE(dot->Breathing());
  // Stopping must restore full opacity, or a dot stopped in mid-breath would stay faded.
  EXPECT_EQ(dot->Opacity(), 1.0);
  dot->SetPulsing(true);
  EXPECT_TRUE(dot->Breathing());
  // Values of consecutive rows line up however long the key is.
  EXPECT_EQ(shortKey->Value()->x(), longKey->Value()->x());
  action->click();
  EXPECT_EQ(clicks, 1);
  // Time 0 means no time is known, and gives empty text rather than a date in 1970.
  EXPECT_EQ(panel.findChildren<RelativeTime*>().front()->text(), QString());
  Grab(panel, "components");
}

// ---- against a stand-in core ----

class ShellTest : public ::testing::Test {
 protected:
  // Gives each test its own home and config directory, then fills in the core's default answers. A
  // test that needs others calls Answer again for the same route before the model asks.
  ShellTest()
      : envHome_("ORVANE_HOME", home_.Path().string()),
        envXdg_("XDG_CONFIG_HOME", (home_.Path() / "config").string()) {
    // The log goes to the temporary home, where Connect reads it back to explain a failed
    // connection.
    AppLog::Start(home_.Path(), "test");
    // The names come before any QSettings is made, since a default-constructed one takes its file
    // from them.
    QCoreApplication::setOrganizationName(QStringLiteral("OrvaneTest"));
    QCoreApplication::setApplicationName(QStringLiteral("OrvaneTest"));
    // Sends user settings to the temporary directory. It affects only QSettings objects made
    // afterwards, so it must come before the clear below and before any model exists.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope,
                       QString::fromStdString((home_.Path() / "config").string()));
    QSettings().clear();
    // The model finds the core through this file in ORVANE_HOME, so it has to exist before
    // Bootstrap.
    core_.WriteHandshake(home_.Path());
    core_.Answer("system/info", InfoJSON(true, false).dump());
    core_.Answer("library/info", LibraryJSON(true, 1234).dump());
    core_.Answer(
        "library/categories",
        json{{"categories", {CategoryJSON("tech", "技术", 12), CategoryJSON("empty", "空的", 0)}}}.dump());
    core_.Answer("settings/get", "{}");
    core_.Answer("providers/list", R"({"providers":[],"roles":{}})");
    core_.Answer("connectors/list", R"({"connectors":[]})");
    core_.Answer("connectors/kinds", R"({"kinds":[]})");
    // One decision against two active jobs, so a badge that mixed them up would show 2 or 3
    // instead of 1. The counts sent with the list must be kept in step with it.
    json jobs =
        json::array({JobJSON("d1", "needs_decision"), JobJSON("r1", "running"), JobJSON("q1", "queued"),
                     JobJSON("ok", "done", {{"result", ResultJSON("一篇文章", "tech")}})});
    core_.Answer(
        "jobs/list",
        json{{"jobs", jobs}, {"counts", {{"needs_decision", 1}, {"running", 1}, {"queued", 1}, {"done", 1}}}}
            .dump());
    // The candidates differ in is_git so that both forms of the description appear during
    // onboarding.
    core_.Answer(
        "library/detect",
        json{{"candidates",
              {{{"path", "/home/me/Notes"}, {"articles", 12}, {"is_git", true}, {"origin", "icloud"}},
               {{"path", "/home/me/Old"}, {"articles", 3}, {"is_git", false}, {"origin", "home"}}}},
             {"default_root", "/home/me/Documents/Orvane"}}
            .dump());
  }

  // Brings a model up to the fixture's full state. Bootstrap only starts the work, so the first
  // wait covers the connection and the event stream; without the latter, an event pushed straight
  // away could be missed.
  void Connect(AppModel& m) {
    m.Bootstrap();
    ASSERT_TRUE(WaitFor([&] {
      return m.CurrentConnection().state == Connection::State::Ready && m.EventsLive();
    })) << test::AppLogText(home_.Path());
    // Being connected does not mean the lists have arrived. The 2 and 4 are the fixture's
    // categories and jobs, so changing those lists means changing these numbers, and a test with
    // other lists cannot use Connect.
    ASSERT_TRUE(WaitFor([&] { return m.Categories().size() == 2 && m.Jobs().size() == 4 && m.Info(); }));
  }

  // Declared first because members are initialised in declaration order and both environment
  // variables are built from its path. It is also destroyed last, after the core and platform.
  testkit::TempDir home_;
  ScopedEnv envHome_, envXdg_;
  RouteCore core_;
  FakePlatform platform_;
};

TEST_F(ShellTest, SidebarRowsBadgesMenusAndFooter) {
  AppModel m(platform_);
  platform_.dismissed = true;
  Connect(m);
  SidebarView sidebar(m);
  sidebar.resize(224, 600);
  sidebar.show();
  // Group headings and rows come in one list from top to bottom. The categories sit between "all
  // notes" and the tools heading, in the order the core sent them.
  EXPECT_EQ(sidebar.Labels(), (QStringList{"收件箱", "笔记库", "全部笔记", "技术", "空的", "工具", "搜索",
                                           "助手", "系统", "连接器", "健康", "用量"}));
  EXPECT_EQ(sidebar.Badge({Screen::Inbox, {}}), QStringLiteral("1"));  // the decision, not the two active
  EXPECT_EQ(sidebar.Badge({Screen::Library, {}}), QStringLiteral("1234"));
  EXPECT_EQ(sidebar.Badge({Screen::Library, "tech"}), QStringLiteral("12"));
  EXPECT_EQ(sidebar.Badge({Screen::Library, "empty"}), QString());

  // Selecting a row writes the model; a click on no row keeps the selection.
  QTreeWidget* list = sidebar.List();
  list->setCurrentItem(list->findItems(QStringLiteral("技术"), Qt::MatchExactly).front());
  EXPECT_EQ(m.Sidebar(), (SidebarItem{Screen::Library, "tech"}));
  list->clearSelection();
  EXPECT_EQ(m.Sidebar(), (SidebarItem{Screen::Library, "tech"}));
  EXPECT_EQ(list->selectedItems().size(), 1);
  // The other direction: a change in the model moves the selection in the list.
  m.SetSidebar({Screen::Usage, {}});
  EXPECT_EQ(list->selectedItems().front()->text(0), QStringLiteral("用量"));

  // Menus: the merge list leaves the category out and is off for an empty one, which may go.
  auto actions = [](QMenu* menu) {
    // Separators are written as "-" so their position is checked along with the texts.
    QStringList out;
    for (QAction* a : menu->actions()) out << (a->isSeparator() ? QStringLiteral("-") : a->text());
    return out;
  };
  Category tech = m.Categories()[0], empty = m.Categories()[1];
  QMenu* full = sidebar.CategoryMenu(tech, &sidebar);
  EXPECT_EQ(actions(full), (QStringList{"编辑名称与说明…", "并入其他分类"}));
  EXPECT_TRUE(full->actions()[1]->isEnabled());
  EXPECT_EQ(actions(full->actions()[1]->menu()), QStringList{"空的（0）"});
  QMenu* none = sidebar.CategoryMenu(empty, &sidebar);
  EXPECT_EQ(actions(none), (QStringList{"编辑名称与说明…", "并入其他分类", "-", "删除空分类"}));
  EXPECT_FALSE(none->actions()[1]->isEnabled());

  SidebarFooter* footer = sidebar.Footer();
  EXPECT_EQ(footer->StatusText(), QStringLiteral("核心运行中"));
  EXPECT_FALSE(footer->Dot()->Pulsing());
  EXPECT_TRUE(footer->WarningVisible());
  EXPECT_EQ(footer->VersionText(), QStringLiteral("0.1.0"));
  EXPECT_FALSE(footer->IndexVisible());
  // A total of 0 gives no percentage to work out; the second event gives 40 of 200, which is 20
  // percent.
  core_.Push(R"({"seq":2,"type":"library.indexing","data":{"done":0,"total":0}})");
  core_.Push(R"({"seq":3,"type":"library.indexing","data":{"done":40,"total":200}})");
  ASSERT_TRUE(WaitFor([&] { return footer->IndexVisible(); }));
  EXPECT_EQ(footer->IndexText(), QStringLiteral("正在建立索引 40/200"));
  EXPECT_EQ(footer->IndexPercent(), 20);
  Grab(sidebar, "sidebar");
  // Ending the connection under a live sidebar must turn the footer to reconnecting, with a
  // pulsing dot.
  m.Shutdown();
  EXPECT_TRUE(WaitFor([&] { return footer->StatusText() == QStringLiteral("正在重连核心…"); }));
  EXPECT_TRUE(footer->Dot()->Pulsing());
}

TEST_F(ShellTest, MainViewRoutesScreensAndDropsLinks) {
  AppModel m(platform_);
  platform_.dismissed = true;
  Connect(m);
  int made = 0, retargeted = 0;
  // An entry has two parts: one builds the screen, the other points an existing one at a new item.
  // Returning true from the second keeps the widget. The entry must be in place before the library
  // is first selected.
  DetailView::Registry()[Screen::Library] = {
      [&made](AppModel&, const SidebarItem& item) {
        ++made;
        auto* w = new QLabel(QString::fromStdString(item.category.value_or("all")));
        w->setObjectName(QStringLiteral("library"));
        return w;
      },
      [&retargeted](QWidget* w, const SidebarItem& item) {
        ++retargeted;
        static_cast<QLabel*>(w)->setText(QString::fromStdString(item.category.value_or("all")));
        return true;
      }};
  // Declared after the model it refers to, so it is destroyed first. The views in the other tests
  // follow the same order.
  MainView main(m);
  main.resize(1240, 800);
  main.show();
  EXPECT_EQ(main.Split()->sizes().front(), 224);
  EXPECT_EQ(main.Sidebar()->minimumWidth(), 190);
  EXPECT_EQ(main.Sidebar()->maximumWidth(), 290);
  QWidget* inbox = main.Detail()->Current();
  // Nothing is registered for the inbox here, so the detail area falls back to a placeholder.
  EXPECT_EQ(inbox->objectName(), QStringLiteral("placeholder"));
  m.SetSidebar({Screen::Library, {}});
  EXPECT_EQ(made, 1);
  // Same screen, other category: the existing widget is retargeted, so made stays at 1 and only
  // its text changes.
  m.SetSidebar({Screen::Library, "tech"});
  EXPECT_EQ(made, 1);
  EXPECT_EQ(retargeted, 1);
  EXPECT_EQ(static_cast<QLabel*>(main.Detail()->Current())->text(), QStringLiteral("tech"));
  m.SetSidebar({Screen::Inbox, {}});
  m.SetSidebar({Screen::Library, {}});
  EXPECT_EQ(made, 2);  // a fresh screen after another entry
  // The registry outlives this test, and its entry holds references to the local counters, so it
  // has to go before they do.
  DetailView::Registry().erase(Screen::Library);
  m.SetSidebar({Screen::Inbox, {}});

  // A drop of a link and a file: only the link is collected.
  core_.Answer(
      "jobs/submit_text",
      json{{"jobs", {JobJSON("new", "queued")}}, {"batch_id", "b"}, {"rejected", json::array()}}.dump());
  QMimeData data;
  data.setUrls(
      {QUrl(QStringLiteral("https://example.com/a")), QUrl::fromLocalFile(QStringLiteral("/etc/hosts"))});
  // Sent straight to the drop target, so no real drag is needed. The enter event turns the hint
  // on, the picture is taken while it shows, and the drop turns it off again.
  QDragEnterEvent enter(QPoint(300, 300), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(main.Drop(), &enter);
  EXPECT_TRUE(main.Drop()->Targeted());
  Grab(main, "main_drop_hint");
  QDropEvent drop(QPointF(300, 300), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(main.Drop(), &drop);
  EXPECT_FALSE(main.Drop()->Targeted());
  // The drop returns before the request reaches the core, so the call is waited for before its
  // body is read.
  ASSERT_TRUE(WaitFor([&] { return core_.Calls("jobs/submit_text").size() == 1; }));
  json sent = json::parse(core_.Calls("jobs/submit_text").front());
  EXPECT_EQ(sent["text"], "https://example.com/a");
  Grab(main, "main_window");
  m.Shutdown();
}

TEST_F(ShellTest, OnboardingFollowsTheLibraryAndRemembersItsClose) {
  // Replaces the fixture's ready library before the model exists. Connect is not used below, as it
  // would wait for two categories that never come.
  core_.Answer("system/info", InfoJSON(false, false).dump());
  core_.Answer("library/info", LibraryJSON(false, 0).dump());
  core_.Answer("library/categories", R"({"categories":[]})");
  AppModel m(platform_);
  RootView root(m, new MainView(m));
  root.resize(1240, 800);
  root.show();
  m.Bootstrap();
  // The sheet appears first and looks for libraries afterwards; both must be done before its texts
  // are read.
  ASSERT_TRUE(WaitFor([&] { return root.Onboarding() != nullptr && !root.Onboarding()->Detecting(); }));
  OnboardingView* sheet = root.Onboarding();
  EXPECT_EQ(sheet->size(), QSize(620, 640));
  QStringList texts = sheet->VisibleTexts();
  for (const char* want : {"找到了这些笔记库：", "12 篇文章 · Git 仓库", "3 篇文章", "稍后再说", "新建笔记库",
                           "选择目录…", "没有笔记库也可以先看看，之后随时能在设置里选择。"}) {
    EXPECT_TRUE(texts.contains(QString::fromUtf8(want))) << want << " in " << texts.join(u'|').toStdString();
  }
  // The start button belongs to the connected state, so it must not be offered while no library is
  // chosen.
  EXPECT_FALSE(texts.contains(QStringLiteral("开始使用")));
  Grab(*sheet, "onboarding_found");

  // Using a candidate: the buttons wait while it runs, then the connected card shows.
  core_.Answer("library/set_root", LibraryJSON(true, 1234).dump());
  core_.Answer("library/info", LibraryJSON(true, 1234).dump());
  core_.Answer("system/info", InfoJSON(true, true).dump());
  sheet->Button(QStringLiteral("使用这个"))->click();
  // Checked without waiting: the sheet must mark itself busy within the click, or a second choice
  // could be made while the first is running.
  EXPECT_TRUE(sheet->Working());
  EXPECT_FALSE(sheet->Button(QStringLiteral("选择目录…"))->isEnabled());
  ASSERT_TRUE(WaitFor([&] { return !sheet->Working() && m.LibraryReady(); }));
  // A separate wait, since the model's status may reach the sheet later than the library's.
  ASSERT_TRUE(WaitFor([&] { return sheet->VisibleTexts().contains(QStringLiteral("已配置模型")); }));
  texts = sheet->VisibleTexts();
  EXPECT_TRUE(texts.contains(QStringLiteral("已连接笔记库")));
  EXPECT_TRUE(texts.contains(Fmt::Number(1234) + QStringLiteral(" 篇文章")));
  EXPECT_TRUE(texts.contains(QStringLiteral("开始使用")));
  EXPECT_FALSE(texts.contains(QStringLiteral("稍后再说")));
  // Both candidates offer this button; the first one found belongs to the first candidate, so its
  // path is what gets sent.
  EXPECT_EQ(json::parse(core_.Calls("library/set_root").front())["root"], "/home/me/Notes");
  Grab(*sheet, "onboarding_connected");

  sheet->Button(QStringLiteral("开始使用"))->click();
  // The choice is stored at once, while the sheet itself goes away a little later. After the wait
  // below, the sheet pointer is no longer valid.
  EXPECT_TRUE(QSettings().value(QStringLiteral("onboarding.dismissed")).toBool());
  EXPECT_TRUE(WaitFor([&] { return !m.ShowOnboarding() && root.Onboarding() == nullptr; }));
  m.Shutdown();
}

TEST_F(ShellTest, OnboardingWithoutCandidatesOrCore) {
  AppModel m(platform_);  // never connected: detection fails with the model's toast
  OnboardingView sheet(m);
  sheet.show();
  ASSERT_TRUE(WaitFor([&] { return !sheet.Detecting(); }));
  QStringList texts = sheet.VisibleTexts();
  EXPECT_TRUE(
      texts.contains(QStringLiteral("没有在常见位置找到笔记库。可以选择一个已有的目录，或者新建一个。")));
  // Detection failed, so there is no default place to suggest, and creating a new library is not
  // offered.
  EXPECT_FALSE(texts.contains(QStringLiteral("新建笔记库")));
  EXPECT_TRUE(texts.contains(QStringLiteral("+ 添加模型供应商")));
  ASSERT_TRUE(m.CurrentToast());
  EXPECT_NE(m.CurrentToast()->text.find("核心尚未就绪"), std::string::npos);
  Grab(sheet, "onboarding_empty");
}

TEST_F(ShellTest, TrayWindowSubmitsLinksAndOpensJobs) {
  AppModel m(platform_);
  platform_.dismissed = true;
  int opened = 0;
  MenuBarView view(m, [&opened] { ++opened; });
  // Shown before connecting, both to see the starting header and because isVisible is false for
  // any child of a hidden window.
  view.show();
  EXPECT_EQ(view.HeaderText(), QStringLiteral("正在启动…"));
  EXPECT_FALSE(view.Field()->isVisible());
  Connect(m);
  EXPECT_EQ(view.HeaderText(), QStringLiteral("核心运行中"));
  EXPECT_TRUE(view.Field()->isVisible());
  EXPECT_EQ(view.RecentTitles().front(), QStringLiteral("example.com/posts/d1"));  // the decision first
  // All four fixture jobs fit: one waiting and three others, just within what the recent list
  // holds.
  EXPECT_EQ(view.RecentTitles().size(), 4);

  // Spaces alone do not count as input.
  view.Field()->setText(QStringLiteral("   "));
  EXPECT_FALSE(view.CollectButton()->isEnabled());
  core_.Answer("jobs/submit_text", json{{"jobs", {JobJSON("n1", "queued"), JobJSON("n2", "queued")}},
                                        {"batch_id", "b"},
                                        {"rejected", json::array()}}
                                       .dump());
  // Two links travel in a single call, and the message reports 2, matching the two jobs in the
  // answer.
  view.Field()->setText(QStringLiteral("https://a.example/1 https://b.example/2"));
  view.Submit(view.Field()->text(), true);
  // Busy has to be set before Submit returns; that is what makes the repeated call below do
  // nothing.
  EXPECT_TRUE(view.Busy());
  view.Submit(view.Field()->text(), true);  // a second Return while busy does nothing
  ASSERT_TRUE(WaitFor([&] { return !view.Busy(); }));
  EXPECT_EQ(core_.Calls("jobs/submit_text").size(), 1U);
  EXPECT_EQ(view.Message(), QStringLiteral("已加入收藏队列（2 条）"));
  EXPECT_EQ(view.Field()->text(), QString());

  // On refusal the core's own message opens the text, followed by a hint to use the main window.
  // Unlike after a success, the field keeps its text so the user can correct it.
  core_.Answer("jobs/submit_text", R"({"error":{"code":"no_url","message":"没有找到链接"}})", 400);
  view.Field()->setText(QStringLiteral("只是一句话"));
  view.Submit(view.Field()->text(), true);
  ASSERT_TRUE(WaitFor([&] { return !view.Busy(); }));
  EXPECT_EQ(view.Message(), QStringLiteral("没有找到链接。想记成笔记的话，请在主窗口里添加。"));
  EXPECT_EQ(view.Field()->text(), QStringLiteral("只是一句话"));

  QGuiApplication::clipboard()->setText(QStringLiteral("没有链接"));
  view.CollectClipboard();
  // Read without waiting, so the clipboard must be judged before CollectClipboard returns.
  EXPECT_EQ(view.Message(), QStringLiteral("剪贴板里没有链接"));

  // A duplicate opens the article it repeats, "older", not its own id, and selects all notes so
  // that no category filter is in the way.
  Job dup;
  dup.state = jobs::State::Duplicate;
  dup.result = JobResult{};
  dup.result->articleID = "mine";
  dup.result->duplicateOf = "older";
  view.Open(dup);
  EXPECT_EQ(m.Sidebar(), (SidebarItem{Screen::Library, std::nullopt}));
  EXPECT_EQ(m.OpenArticle(), std::optional<std::string>("older"));
  // With no article to open, the job leads to the inbox. The callback has then run twice, once for
  // each Open.
  Job failed;
  failed.state = jobs::State::Failed;
  view.Open(failed);
  EXPECT_EQ(m.Sidebar().screen, Screen::Inbox);
  EXPECT_EQ(opened, 2);
  Grab(view, "menu_bar");
  m.Shutdown();
}

}  // namespace
}  // namespace orvane::app
