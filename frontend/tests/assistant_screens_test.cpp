// The assistant screen: its parts on their own (links, turn view, composer, list) and a whole
// session against the real core with a fake model provider, across a restart of the app.
#include <gtest/gtest.h>

#include <QApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSettings>
#include <QTest>
#include <QToolButton>
#include <deque>
#include <mutex>

#include "Util/fmt.h"
#include "Views/Assistant/assistant_view.h"
#include "Views/composer.h"
#include "base/file.h"
#include "screen_fixtures.h"
#include "testkit/fake_llm.h"

namespace orvane::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::WaitFor;

// Flattens a turn into one string per segment, in order, so a whole turn can be compared with a
// single vector and a mismatch prints readably. A tool segment gives just its name, such as
// "tool:jobs"; its state, arguments and result need checks of their own.
std::vector<std::string> Texts(const ChatTurn& t) {
  std::vector<std::string> out;
  for (const ChatSegment& s : t.segments) {
    out.push_back(s.kind == ChatSegment::Kind::Text ? "text:" + s.text : "tool:" + s.run.name);
  }
  return out;
}

// Table of links and the route expected for them. The id may stand behind other parameters
// ("x=1&id=01HX" gives "01HX"), but an article link with no id, or with an id that has no value,
// is dropped. The app's own scheme has to be lower case, while "HTTPS" still counts as a web link.
TEST(AssistantParts, LinksOfAnAnswerGoToTheReaderTheSystemOrNowhere) {
  struct Case {
    const char* link;
    LinkRoute::Kind kind;
    std::string article;
  } cases[] = {
      {"orvane://article?id=12", LinkRoute::Kind::Article, "12"},
      {"orvane://article?x=1&id=01HX", LinkRoute::Kind::Article, "01HX"},
      {"orvane://article", LinkRoute::Kind::Dropped, ""},
      {"orvane://article?id", LinkRoute::Kind::Dropped, ""},
      {"orvane://collect?id=3", LinkRoute::Kind::Dropped, ""},
      {"ORVANE://article?id=3", LinkRoute::Kind::Dropped, ""},
      {"HTTPS://example.com/a", LinkRoute::Kind::External, ""},
      {"mailto:me@example.com", LinkRoute::Kind::External, ""},
      {"ftp://example.com/f", LinkRoute::Kind::Dropped, ""},
      {"file:///etc/passwd", LinkRoute::Kind::Dropped, ""},
      {"javascript:alert(1)", LinkRoute::Kind::Dropped, ""},
  };
  for (const Case& c : cases) {
    LinkRoute r = RouteLink(QString::fromLatin1(c.link));
    EXPECT_EQ(r.kind, c.kind) << c.link;
    // Compared for dropped and external links too, so those must leave the article id empty.
    EXPECT_EQ(r.articleID, c.article) << c.link;
  }

  // The pane routes an article link to the library screen's reader.
  test::FakePlatform platform;
  AppModel app(platform);
  ChatPane pane(app, AssistantView::Suggestions());
  // Starting from the assistant screen makes the library check below prove a move and not a
  // default.
  app.SetSidebar({SidebarItem::Screen::Assistant, std::nullopt});
  pane.OpenLink(QStringLiteral("orvane://article?id=42"));
  EXPECT_EQ(app.Sidebar(), (SidebarItem{SidebarItem::Screen::Library, std::nullopt}));
  EXPECT_EQ(app.OpenArticle(), "42");
}

// Feeds one view successive states of the same turn through SetTurn, the way a streamed answer
// reaches it, and checks that it updates in place. The local turn is edited first and has no
// effect on these checks until it is handed over again.
TEST(AssistantParts, TurnViewDrawsEachPartOfATurn) {
  ChatTurn t{.id = "t", .user = "", .streaming = true};
  int retried = 0;
  TurnView view(t, [&] { ++retried; });
  view.resize(700, 400);
  view.show();
  EXPECT_TRUE(view.Bubble()->parentWidget()->isHidden()) << "no user text, no bubble";
  // Asks about visibility relative to the view, so the answer doesn't depend on whether the window
  // itself is on screen. A streaming turn with no segments yet is the state that shows the
  // thinking mark.
  EXPECT_TRUE(view.Thinking()->isVisibleTo(&view));

  t.user = "问";
  t.AppendText("第一段 **粗** 见 #12");
  t.segments.push_back(
      {.kind = ChatSegment::Kind::Tool, .run = {.id = "c1", .name = "ocr", .args = R"({"path":"a.png"})"}});
  view.SetTurn(t);
  EXPECT_FALSE(view.Thinking()->isVisibleTo(&view));
  ASSERT_EQ(view.SegmentViews().size(), 2);
  auto* text = qobject_cast<AssistantText*>(view.SegmentViews()[0]);
  ASSERT_TRUE(text);
  // A bare "#12" in the answer becomes a link in the app's own scheme, the form RouteLink resolves
  // to article 12.
  EXPECT_TRUE(text->text().contains(QStringLiteral("<a href=\"orvane://article?id=12\">#12</a>")))
      << text->text().toStdString();
  auto* run = qobject_cast<ToolRunView*>(view.SegmentViews()[1]);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->Label(), QStringLiteral("识别图片文字"));
  EXPECT_EQ(run->StateMark(), QStringLiteral("running"));
  // Opened while the tool still runs, so that the Expanded() check further down shows the open
  // state outliving the next SetTurn.
  run->Toggle();
  EXPECT_TRUE(run->Details()->isVisibleTo(run));

  // The result arrives: the same row (still open) turns red; the result shows 12 of 40 lines.
  std::string result;
  for (int i = 1; i <= 40; ++i) result += "line " + std::to_string(i) + "\n";
  t.segments[1].run.state = ToolRun::State::Failed;
  t.segments[1].run.result = result;
  // Text that comes after a tool segment starts a new segment instead of growing the first one,
  // which is why three segment views are expected below.
  t.AppendText("后来");
  t.streaming = false;
  t.error = "模型出错";
  t.usage = TokenUsage{1234, 56, 0};
  view.SetTurn(t);
  ASSERT_EQ(view.SegmentViews().size(), 3);
  // Compares widget pointers: a new row with equal content would fail here, and it would have lost
  // the user's open state.
  EXPECT_EQ(view.SegmentViews()[1], run) << "the row was kept, not rebuilt";
  EXPECT_TRUE(run->Expanded());
  EXPECT_EQ(run->StateMark(), QStringLiteral("failed"));
  // Twelve shown lines are joined by eleven line breaks, so the count is 11 and there is no
  // trailing break.
  EXPECT_EQ(run->ResultView()->text().count(u'\n'), 11);
  EXPECT_TRUE(view.ErrorLabel()->text().endsWith(QStringLiteral("模型出错")));
  view.RetryButton()->click();
  EXPECT_EQ(retried, 1);
  // The expected number goes through Fmt::Number as well, so the check follows the app's digit
  // grouping instead of fixing one.
  EXPECT_EQ(view.UsageLabel()->text(), Fmt::Number(1234) + QStringLiteral(" 入 · 56 出 tokens"));
  // With a first count of 0 the input part is left out, and the third count, 9, doesn't appear in
  // the text.
  EXPECT_EQ(TurnView::UsageText({0, 56, 9}), QStringLiteral("56 tokens 输出"));
  test::Grab(view, "assistant_turn_view");

  // The first two counts are zero, so there is nothing to show even though the third is 5, and the
  // label has to hide.
  t.usage = TokenUsage{0, 0, 5};
  view.SetTurn(t);
  EXPECT_FALSE(view.UsageLabel()->isVisibleTo(&view));
  // The turn still carries its error here; it is the empty callback that leaves the button out.
  // RetryButton() is then null, so a caller has to check it before use.
  TurnView plain(t, {});
  EXPECT_EQ(plain.RetryButton(), nullptr) << "retry only where the screen gives an action";
}

// Runs the whole assistant view on an app that was never bootstrapped. Requests therefore fail at
// once and the checks need no waiting. ChatModel::Of(app) yields the model the view works on, so
// typing shows up in the draft and a draft set on the model can be sent with the view's button.
TEST(AssistantParts, ComposerChipsAndATurnWithoutCore) {
  test::FakePlatform platform;
  AppModel app(platform);  // never connected: no client
  AssistantView view(app);
  view.resize(1100, 700);
  view.show();
  ChatPane* pane = view.Pane();
  ChatModel& chat = ChatModel::Of(app);
  EXPECT_FALSE(pane->Placeholder()->isVisible()) << "no word from the core yet: the chat is offered";
  EXPECT_TRUE(pane->Welcome()->isVisible());
  EXPECT_TRUE(view.List()->EmptyState()->isVisible());

  // Blank drafts send nothing; a chip fills the field and sends nothing.
  QTest::keyClicks(pane->Composer(), QStringLiteral("  "));
  // Shift+Return adds a line break where plain Return asks to send. The draft becomes two spaces
  // and a break, still blank, so the plain Return below leaves it untouched and makes no turn.
  QTest::keyClick(pane->Composer(), Qt::Key_Return, Qt::ShiftModifier);
  EXPECT_EQ(chat.Draft(), "  \n");
  EXPECT_FALSE(pane->SendButton()->isEnabled());
  QTest::keyClick(pane->Composer(), Qt::Key_Return);
  EXPECT_TRUE(chat.Turns().empty());
  EXPECT_EQ(chat.Draft(), "  \n");
  // Picks the chip by position, so reordering the suggestions changes the text expected here.
  pane->Chips()[2]->click();
  EXPECT_EQ(chat.Draft(), "体检一下笔记库，有什么问题？");
  EXPECT_EQ(pane->Composer()->toPlainText(), QStringLiteral("体检一下笔记库，有什么问题？"));
  EXPECT_TRUE(chat.Turns().empty());

  // Sending without a core fails on the turn itself; retry replaces that turn.
  chat.SetDraft(" 你好 \n");
  pane->SendButton()->click();
  EXPECT_EQ(chat.Draft(), "");
  ASSERT_EQ(chat.Turns().size(), 1u);
  // The draft " 你好 \n" is trimmed at both ends before it becomes the user text of the turn.
  EXPECT_EQ(chat.Turns()[0].user, "你好");
  EXPECT_EQ(chat.Turns()[0].error, "无法连接到 Orvane 核心进程（核心尚未就绪）");
  EXPECT_FALSE(chat.Streaming());
  // Copied, since Retry puts another turn in this one's place. A new id with the count still at 1
  // tells a replacement from a turn reused or added.
  std::string first = chat.Turns()[0].id;
  pane->TurnViews()[0]->RetryButton()->click();
  ASSERT_EQ(chat.Turns().size(), 1u);
  EXPECT_NE(chat.Turns()[0].id, first);
  EXPECT_FALSE(pane->Welcome()->isVisible());

  // Opening and renaming without a core report it; a blank title asks nothing.
  chat.Rename("x", " \n ");
  // Also shows that the failed sends above kept their error on the turn and raised no toast.
  EXPECT_FALSE(app.CurrentToast());
  chat.Open("c1");
  ASSERT_TRUE(app.CurrentToast());
  EXPECT_EQ(app.CurrentToast()->text, "无法连接到 Orvane 核心进程（核心尚未就绪）");
  // The conversation becomes current before its history is there, and a failed load doesn't undo
  // that; it just ends the loading state.
  EXPECT_EQ(chat.CurrentID(), "c1");
  EXPECT_FALSE(chat.LoadingHistory());

  // "新对话" empties the chat and keeps the draft.
  chat.SetDraft("留着");
  view.NewButton()->click();
  EXPECT_TRUE(chat.Turns().empty());
  EXPECT_FALSE(chat.CurrentID());
  EXPECT_EQ(chat.Draft(), "留着");
  EXPECT_TRUE(pane->Welcome()->isVisible());
}

// One fixed value for the fixture's lifetime, so the core gets the same key on both sides of a
// restart.
constexpr const char* kMasterKey = "AAUIAtANDqtOTPzRFC1OWrPPAwXKESOQNOeeKrhjHt1=";

// Runs the app against a real core inside a temporary home. StartApp and StopApp may be called
// again in the middle of a test: home, environment and platform outlive the AppModel, so a second
// start finds what the first one stored.
class AssistantWithCore : public ::testing::Test {
 protected:
  AssistantWithCore()
      : envHome_("ORVANE_HOME", home_.Path().string()),
        envXdg_("XDG_CONFIG_HOME", (home_.Path() / "config").string()),
        envKey_("ORVANE_MASTER_KEY", std::string(kMasterKey)),
        envDaemon_("ORVANE_DAEMON", std::string(ORVANED_PATH)) {
    AppLog::Start(home_.Path(), "test");
    // Has to come before any QSettings object that should use it, since setPath leaves existing
    // ones alone. Like the environment above, it is in place before StartApp.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope,
                       QString::fromStdString((home_.Path() / "config").string()));
    // Starts with no stored settings, so a step limit written by another test can't change the
    // requests of this one.
    QSettings().clear();
    StartApp();
  }
  ~AssistantWithCore() override { StopApp(); }

  void StartApp() {
    app_ = std::make_unique<AppModel>(platform_);
    app_->Bootstrap();
  }
  // Does nothing without an app, so the destructor can call it even when a test ended between
  // StopApp and StartApp. Views built on the app must be gone before this runs, as they hold a
  // reference to it.
  void StopApp() {
    if (!app_) return;
    app_->Shutdown();
    app_.reset();
  }
  // A ready connection alone is not enough: the test goes on to dereference Info(), and the event
  // stream has to be live as well.
  bool Connected() {
    return WaitFor([&] {
      return app_->CurrentConnection().state == Connection::State::Ready && app_->EventsLive() &&
             app_->Info();
    });
  }
  // Turns the asynchronous RoundTrip into a blocking call by waiting until the callback has filled
  // the local result. On a timeout or an error answer it records a test failure and returns an
  // empty object, so the caller carries on and reads empty values.
  QJsonObject Call(const char* route, const QJsonObject& body) {
    std::optional<CallResult<QByteArray>> got;
    app_->API()->RoundTrip(QString::fromLatin1(route), body, std::nullopt,
                           [&](CallResult<QByteArray> r) { got = std::move(r); });
    EXPECT_TRUE(WaitFor([&] { return got.has_value(); }));
    EXPECT_TRUE(got && *got) << route << ": " << (got && !*got ? got->error().error.message : "");
    return got && *got ? QJsonDocument::fromJson(**got).object() : QJsonObject();
  }
  // The fake provider as the assistant's model.
  void UseModel(const testkit::FakeLLM& fake) {
    // Saving comes first because the role below refers to the provider by the id in this answer.
    QJsonObject p = Call("providers/save", {{"name", "Fake"},
                                            {"kind", "openai"},
                                            {"base_url", QString::fromStdString(fake.URL("/v1"))},
                                            {"api_key", "sk-test"},
                                            {"models", QJsonArray{"fake-large"}}});
    Call("providers/set_role",
         {{"role", "agent"}, {"provider", p.value("id").toString()}, {"model", "fake-large"}});
    // Readiness is read from the cached info, so that has to be fetched again after the role is
    // set.
    app_->RefreshInfo();
  }
  // Joins the log files whose names start with "core". A missing log directory gives an empty
  // string through the error code instead of an exception, and an unreadable file adds nothing, so
  // this can be polled while the core is still writing.
  std::string CoreLog() {
    std::string all;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(home_.Path() / "logs", ec)) {
      if (e.path().filename().string().starts_with("core")) all += ReadFile(e.path()).value_or("");
    }
    return all;
  }

  // Declaration order matters: the environment values are built from the home path, so home_ comes
  // first. app_ comes last and is destroyed first, while the platform it was built with still
  // exists.
  testkit::TempDir home_;
  test::ScopedEnv envHome_, envXdg_, envKey_, envDaemon_;
  test::FakePlatform platform_;
  std::unique_ptr<AppModel> app_;
};

// One long session in which the steps build on each other: conversation ids, the fake provider's
// queued replies and the stored history carry over from step to step, so moving or dropping one
// changes what the later ones see.
TEST_F(AssistantWithCore, StreamedTurnsStopListAndHistoryAcrossARestart) {
  // This text is the reply when no pushed one is left; the "还在吗" turn below relies on it.
  auto fake = testkit::FakeLLM::Start("好的");
  ASSERT_TRUE(fake);
  ASSERT_TRUE(Connected());
  QSettings().setValue(QLatin1String(ChatModel::kMaxStepsKey), 100);

  auto view = std::make_unique<AssistantView>(*app_);
  view->resize(1180, 760);
  view->show();
  ChatPane* pane = view->Pane();
  ChatModel* chat = &ChatModel::Of(*app_);
  ASSERT_TRUE(WaitFor([&] { return app_->Info() && !app_->Info()->agentReady; }));
  EXPECT_TRUE(pane->Placeholder()->isVisible()) << "no assistant model: only the way to the settings";
  test::Grab(*view, "assistant_no_model");
  UseModel(**fake);
  ASSERT_TRUE(WaitFor([&] { return app_->Info()->agentReady; }));
  EXPECT_TRUE(pane->Chat()->isVisible());

  // Turn 1: a tool call with its result, then the answer in pieces. Every change is recorded as
  // the pane shows it at that moment.
  (*fake)->Push(
      {.toolCalls =
           {{.index = 0, .id = "call_1", .name = "jobs", .argPieces = {R"({"action":)", R"("list"})"}}},
       .finish = "tool_calls",
       .usage = {{30, 5}}});
  (*fake)->Push({.deltas = {"最近", "没有任务，", "可以看看 #1"}, .usage = {{40, 6}}});
  std::vector<std::vector<std::string>> seen;
  // Reads the pane's widgets, not the model. Qt calls directly connected slots in the order they
  // were connected, so connections the view made while it was built run before this one. The check
  // for empty turns protects the back() below.
  QMetaObject::Connection rec = QObject::connect(chat, &ChatModel::Changed, [&](ChatModel::Property p) {
    if (p != ChatModel::Property::Turns || chat->Turns().empty()) return;
    std::vector<std::string> shown;
    for (QWidget* w : pane->TurnViews().back()->SegmentViews()) {
      if (auto* t = qobject_cast<AssistantText*>(w)) shown.push_back("text:" + t->text().toStdString());
      if (auto* r = qobject_cast<ToolRunView*>(w)) shown.push_back("tool:" + r->StateMark().toStdString());
    }
    seen.push_back(shown);
  });
  pane->Composer()->setPlainText(QStringLiteral("看看任务"));
  QTest::keyClick(pane->Composer(), Qt::Key_Return);
  EXPECT_TRUE(chat->Streaming());
  EXPECT_TRUE(pane->StopButton()->isVisible());
  EXPECT_FALSE(pane->SendButton()->isVisible());
  ASSERT_TRUE(WaitFor([&] { return !chat->Streaming(); }));
  // Ends the recording with turn 1, so later turns add no snapshots, and the lambda isn't called
  // once the view it reads from is gone.
  QObject::disconnect(rec);
  ASSERT_EQ(chat->Turns().size(), 1u);
  // A reference into the model's own list, used just until the next turn is sent, since adding a
  // turn may move the elements.
  const ChatTurn& t1 = chat->Turns()[0];
  EXPECT_FALSE(t1.error) << *t1.error;
  ASSERT_TRUE(chat->CurrentID());
  std::string firstConv = *chat->CurrentID();
  ASSERT_EQ(t1.segments.size(), 2u);
  EXPECT_EQ(t1.segments[0].run.name, "jobs");
  // The two argument pieces of the scripted call are joined into one JSON text before the tool
  // runs.
  EXPECT_EQ(t1.segments[0].run.args, R"({"action":"list"})");
  EXPECT_EQ(t1.segments[0].run.state, ToolRun::State::Ok);
  EXPECT_NE(t1.segments[0].run.result.find("\"jobs\""), std::string::npos) << t1.segments[0].run.result;
  EXPECT_EQ(t1.segments[1].text, "最近没有任务，可以看看 #1");
  ASSERT_TRUE(t1.usage);
  // The turn took two model requests, one for the tool call and one for the answer, and their
  // output counts are added: 5 + 6 = 11.
  EXPECT_EQ(t1.usage->completionTokens, 11);
  // As it arrived: the running row first, then its result in place, then the text piece by piece.
  auto firstIndex = [&](auto pred) {
    for (size_t i = 0; i < seen.size(); ++i) {
      if (pred(seen[i])) return static_cast<int>(i);
    }
    return -1;
  };
  int running = firstIndex([](const auto& s) { return s == std::vector<std::string>{"tool:running"}; });
  int done = firstIndex([](const auto& s) { return s == std::vector<std::string>{"tool:ok"}; });
  // Matches a snapshot with the first delta but not the second, which exists only if the pane drew
  // the pieces one at a time.
  int piece = firstIndex([](const auto& s) {
    return s.size() == 2 && s[1].find("最近") != std::string::npos &&
           s[1].find("没有任务") == std::string::npos;
  });
  int whole = firstIndex(
      [](const auto& s) { return s.size() == 2 && s[1].find("orvane://article?id=1") != std::string::npos; });
  // A state that was never seen has index -1 and breaks the chain: if "tool:ok" is missing, done
  // is -1 and running < done fails. The four indexes are printed to show which one it was.
  EXPECT_TRUE(running >= 0 && running < done && done < piece && piece < whole)
      << running << " " << done << " " << piece << " " << whole;
  TurnView* tv = pane->TurnViews()[0];
  EXPECT_EQ(qobject_cast<ToolRunView*>(tv->SegmentViews()[0])->Label(), QStringLiteral("查看任务"));
  EXPECT_TRUE(tv->UsageLabel()->isVisible());
  EXPECT_TRUE(pane->SendButton()->isVisible());
  // The first request precedes any tool result, so its last message is the user's own.
  auto sent = nlohmann::json::parse((*fake)->Requests()[0].body);
  EXPECT_EQ(sent["messages"].back()["content"], "看看任务");

  // Turn 2 goes silent after its first piece: the piece is on screen while the turn runs, and
  // stopping it ends the turn in the core.
  (*fake)->Push({.deltas = {"正在翻找", "不会到达"}, .stallAfter = 1});
  chat->SetDraft("再找找");
  pane->SendButton()->click();
  ASSERT_TRUE(WaitFor([&] {
    const ChatTurn& t = chat->Turns().back();
    return !t.segments.empty() && t.segments[0].text == "正在翻找";
  }));
  EXPECT_TRUE(chat->Streaming());
  auto* partial = qobject_cast<AssistantText*>(pane->TurnViews()[1]->SegmentViews()[0]);
  ASSERT_TRUE(partial);
  EXPECT_TRUE(partial->text().contains(QStringLiteral("正在翻找")));
  EXPECT_FALSE(pane->TurnViews()[1]->Thinking()->isVisible());
  pane->StopButton()->click();
  // Checked without waiting: the click ends the turn in the model at once and leaves no error. The
  // core's side ends later, which is why its log is polled below.
  EXPECT_FALSE(chat->Streaming());
  EXPECT_FALSE(chat->Turns().back().error);
  EXPECT_FALSE(chat->Turns().back().streaming);
  ASSERT_TRUE(WaitFor([&] { return CoreLog().find("msg=\"chat stopped\"") != std::string::npos; }))
      << CoreLog();

  // The stopped turn left the conversation free: the next message in it is answered.
  chat->Send("还在吗");
  ASSERT_TRUE(WaitFor([&] { return !chat->Streaming(); }));
  EXPECT_EQ(Texts(chat->Turns().back()), std::vector<std::string>{"text:好的"});
  EXPECT_EQ(chat->CurrentID(), firstConv);

  // A second conversation, then rename the first and delete the second from the list.
  view->NewConversation();
  EXPECT_TRUE(pane->Welcome()->isVisible());
  chat->Send("第二个对话");
  // Waits for both, because the end of the stream and the refreshed conversation list are separate
  // events.
  ASSERT_TRUE(WaitFor([&] { return !chat->Streaming() && chat->Conversations().size() == 2; }));
  std::string secondConv = *chat->CurrentID();
  ConversationList* list = view->List();
  EXPECT_EQ(list->List()->count(), 2);
  // The row keeps its conversation id under Qt::UserRole, which ties the selected row to the
  // model's current conversation.
  EXPECT_EQ(list->List()->currentItem()->data(Qt::UserRole).toString().toStdString(), secondConv);
  EXPECT_EQ(list->RowTimes()[0], QStringLiteral("刚刚"));
  Conversation first, second;
  // Sorts the two conversations by id, not by list position. The conditional yields the variable
  // to assign to, and the sorting works because there are exactly two.
  for (const Conversation& c : chat->Conversations()) (c.id == firstConv ? first : second) = c;
  list->StartRename(first);
  EXPECT_TRUE(list->RenameDialog()->isVisible());
  EXPECT_EQ(list->RenameField()->text().toStdString(), first.title);
  list->RenameField()->setText(QStringLiteral("  任务巡检 "));
  list->ConfirmRename();
  // QStringList::contains compares whole entries, so this also proves that the blanks around the
  // typed title were cut off.
  ASSERT_TRUE(WaitFor([&] { return list->RowTitles().contains(QStringLiteral("任务巡检")); }))
      << list->RowTitles().join(",").toStdString();
  list->Remove(second);
  ASSERT_TRUE(WaitFor([&] { return chat->Conversations().size() == 1; }));
  EXPECT_TRUE(chat->Turns().empty()) << "the open conversation was deleted";
  EXPECT_FALSE(chat->CurrentID());
  // Matters for the next step too: QListWidget signals a current row when it changes, and with
  // none selected, choosing row 0 is a change.
  EXPECT_EQ(list->List()->currentItem(), nullptr);
  EXPECT_EQ(list->RowTitles(), QStringList{QStringLiteral("任务巡检")});

  // Selecting the row shows the stored history.
  list->List()->setCurrentRow(0);
  ASSERT_TRUE(WaitFor([&] { return !chat->LoadingHistory() && !chat->Turns().empty(); }));
  // A copy, because the model's own list goes away with the app and this one is compared after the
  // restart.
  std::vector<ChatTurn> before = chat->Turns();
  // Three turns were sent, one of them stopped. How the stopped one is stored is left open, so
  // just the first and last turns are looked at by content.
  ASSERT_GE(before.size(), 2u);
  EXPECT_EQ(before[0].user, "看看任务");
  EXPECT_EQ(Texts(before[0]), (std::vector<std::string>{"tool:jobs", "text:最近没有任务，可以看看 #1"}));
  EXPECT_EQ(before[0].segments[0].run.state, ToolRun::State::Ok);
  EXPECT_EQ(before.back().user, "还在吗");

  // The app quits (its core with it) and starts again: the same history comes back.
  view.reset();
  // The view was destroyed first because it refers to the app. From here the old chat, list and
  // pane pointers are stale: chat and list are fetched again after the restart, and the pane is
  // reached through the new view.
  StopApp();
  StartApp();
  ASSERT_TRUE(Connected());
  view = std::make_unique<AssistantView>(*app_);
  view->resize(1180, 760);
  view->show();
  chat = &ChatModel::Of(*app_);
  list = view->List();
  ASSERT_TRUE(WaitFor([&] { return list->List()->count() == 1; }));
  EXPECT_EQ(list->RowTitles(), QStringList{QStringLiteral("任务巡检")});
  list->List()->setCurrentRow(0);
  ASSERT_TRUE(WaitFor([&] { return !chat->LoadingHistory() && !chat->Turns().empty(); }));
  ASSERT_EQ(chat->Turns().size(), before.size());
  for (size_t i = 0; i < before.size(); ++i) {
    EXPECT_EQ(chat->Turns()[i].user, before[i].user);
    EXPECT_EQ(chat->Turns()[i].segments, before[i].segments);
    EXPECT_EQ(chat->Turns()[i].usage, before[i].usage);
  }
  qobject_cast<ToolRunView*>(view->Pane()->TurnViews()[0]->SegmentViews()[0])->Toggle();
  chat->SetDraft("帮我找几篇讲 Agent 记忆的文章");
  test::Grab(*view, "assistant_view");
}

}  // namespace
}  // namespace orvane::app

namespace orvane::app {
namespace {

using test::FakeCore;
using test::json;

// Builds a chat answer body with one JSON event per line; the last event ends in a line break as
// well.
std::string Lines(const std::vector<json>& events) {
  std::string out;
  for (const json& e : events) out += e.dump() + "\n";
  return out;
}

// A stored message with neutral values in the fields these tests don't use. conv_id is "C" for
// every conversation, so the tests tell conversations apart by the content text.
json Message(int64_t id, const std::string& role, const std::string& content) {
  return {{"id", id},           {"conv_id", "C"}, {"role", role}, {"content", content}, {"tool_calls", ""},
          {"tool_call_id", ""}, {"name", ""},     {"tokens", 0},  {"created_at", 1}};
}

// The chat model's requests and its answers' edge cases, against a stand-in core.
TEST(AssistantFakeCore, RequestsErrorsOrderOfAnswersAndFollowingTheEnd) {
  // Guards the scripted answers, which both queue() and the core's handler touch, so the handler
  // may run on another thread. Both are declared before the core that captures them and thus
  // outlive it.
  std::mutex mu;
  std::deque<FakeCore::Answer> chats;
  FakeCore core([&](const std::string& route, const json& body) -> FakeCore::Answer {
    // Answered ahead of BasicAnswer so that this version, with the assistant marked ready, is the
    // one used.
    if (route == "system/info") {
      json info = test::SystemInfoJSON(true);
      info["agent_ready"] = true;
      return {200, info.dump()};
    }
    if (auto a = test::BasicAnswer(route)) return *a;
    if (route == "agent/conversations") return {200, R"({"conversations":[]})"};
    if (route == "agent/messages") {
      std::string id = body.value("conv_id", "");
      json msgs = json::array();
      // "long" gets 30 question and answer pairs, any other id one. Message ids stay unique and
      // ascending: pair 3 gets 6 and 7.
      for (int i = 0; i < (id == "long" ? 30 : 1); ++i) {
        msgs.push_back(Message(2 * i, "user", id + " 问 " + std::to_string(i)));
        // Twenty line breaks make the answer tall, so 30 turns overflow the 600 pixel pane by far
        // and there is something to scroll.
        msgs.push_back(Message(2 * i + 1, "assistant", std::string(20, '\n') + "答"));
      }
      json conv = {{"id", id},      {"title", ""},     {"origin", "app"}, {"connector_id", ""},
                   {"chat_id", ""}, {"created_at", 1}, {"updated_at", 2}};
      return {200, json{{"conversation", conv}, {"messages", msgs}}.dump()};
    }
    if (route == "agent/chat") {
      std::lock_guard lock(mu);
      // With nothing queued the chat still succeeds with "默认"; the last turn of the test uses
      // this.
      if (chats.empty()) return {200, Lines({{{"type", "text"}, {"delta", "默认"}}, {{"type", "done"}}})};
      FakeCore::Answer a = chats.front();
      chats.pop_front();
      return a;
    }
    return {404, ""};
  });
  auto queue = [&](FakeCore::Answer a) {
    std::lock_guard lock(mu);
    chats.push_back(std::move(a));
  };
  test::AttachedModel app(core);
  QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope,
                     QString::fromStdString((app.Home() / "config").string()));
  ASSERT_TRUE(app.Ready());
  ChatModel& chat = ChatModel::Of(*app);
  ChatPane pane(*app, AssistantView::Suggestions());
  pane.resize(900, 600);
  pane.show();

  // The first message of a new conversation names none; the announced one is used after it.
  QSettings().setValue(QLatin1String(ChatModel::kMaxStepsKey), 150);
  queue({200, Lines({{{"type", "conversation"}, {"conv_id", "C"}},
                     {{"type", "text"}, {"delta", "嗨"}},
                     {{"type", "done"}, {"conv_id", "C"}}})});
  chat.Send("你好");
  ASSERT_TRUE(WaitFor([&] { return !chat.Streaming(); }));
  // A stored limit of 150 goes out as 50, while 200 further down is sent unchanged, so an
  // unsupported value is replaced and not passed on. Comparing the whole body also proves that no
  // conv_id was sent.
  EXPECT_EQ(core.Calls("agent/chat")[0].body, (json{{"message", "你好"}, {"max_steps", 50}}));
  EXPECT_EQ(chat.CurrentID(), "C");
  QSettings().setValue(QLatin1String(ChatModel::kMaxStepsKey), 200);
  queue({400, R"({"error":{"code":"no_model","message":"没有可用的模型"}})"});
  chat.Send("再来");
  ASSERT_TRUE(WaitFor([&] { return !chat.Streaming(); }));
  EXPECT_EQ(core.Calls("agent/chat")[1].body,
            (json{{"message", "再来"}, {"max_steps", 200}, {"conv_id", "C"}}));
  // The no_model code gets the app's own text that points to the settings; the internal error
  // below keeps the message the core sent.
  EXPECT_EQ(chat.Turns().back().error,
            "还没有配置助手模型。请到「设置 → 模型」里添加模型，并指定给「助手」。");
  queue({500, R"({"error":{"code":"internal","message":"内部错误"}})"});
  chat.Retry();
  ASSERT_TRUE(WaitFor([&] { return !chat.Streaming(); }));
  ASSERT_EQ(chat.Turns().size(), 2u);
  EXPECT_EQ(chat.Turns().back().user, "再来");
  EXPECT_EQ(chat.Turns().back().error, "内部错误");
  // A stream cut off without "done" ends like a normal end.
  queue({200, Lines({{{"type", "text"}, {"delta", "半"}}})});
  chat.Retry();
  ASSERT_TRUE(WaitFor([&] { return !chat.Streaming(); }));
  EXPECT_FALSE(chat.Turns().back().error);
  EXPECT_EQ(Texts(chat.Turns().back()), std::vector<std::string>{"text:半"});

  // While an answer runs a send keeps the draft; a health fix needs an empty chat.
  core.Hold("agent/chat");
  chat.Send("慢的");
  // Fifth chat call: "你好", "再来", its two retries and this one. Waiting for it makes sure the
  // request has reached the core before the draft is tried.
  ASSERT_TRUE(WaitFor([&] { return core.Calls("agent/chat").size() == 5; }));
  chat.SetDraft("等一下");
  chat.Send();
  EXPECT_EQ(chat.Draft(), "等一下");
  EXPECT_EQ(chat.Turns().size(), 3u);
  chat.Stop();
  EXPECT_FALSE(chat.Streaming());
  // Refused because the chat has turns, even though nothing is streaming any more.
  chat.StartHealthFix({"stray_file"}, "修复孤立文件");
  EXPECT_EQ(chat.Turns().size(), 3u);
  core.Unhold("agent/chat");

  // Switching to B while A loads: A's answer is dropped.
  core.Hold("agent/messages");
  chat.Open("A");
  chat.Open("B");
  ASSERT_TRUE(WaitFor([&] { return core.Calls("agent/messages").size() == 2; }));
  // Answers in reverse order, B first and A late. If the last arrival won, the first turn would
  // read "A 问 0".
  core.Release(core.IndexWhere("agent/messages", [](const json& b) { return b["conv_id"] == "B"; }));
  ASSERT_TRUE(WaitFor([&] { return !chat.Turns().empty() && chat.Turns()[0].user == "B 问 0"; }));
  core.Release(core.IndexWhere("agent/messages", [](const json& b) { return b["conv_id"] == "A"; }));
  ASSERT_TRUE(WaitFor([&] { return !chat.LoadingHistory(); }));
  EXPECT_EQ(chat.Turns()[0].user, "B 问 0");
  EXPECT_EQ(chat.CurrentID(), "B");
  size_t loads = core.Calls("agent/messages").size();
  chat.Open("B");
  EXPECT_EQ(core.Calls("agent/messages").size(), loads)
      << "the open conversation with turns is not fetched again";
  core.Unhold("agent/messages");

  // A long conversation opens at its end; a reader who scrolled up is not pulled down by the
  // answer, and one back at the end is followed again.
  chat.Open("long");
  QScrollBar* bar = pane.Transcript()->verticalScrollBar();
  // The range above 1000 makes sure that the position 100 used below is well away from the end.
  ASSERT_TRUE(WaitFor([&] {
    return chat.Turns().size() == 30 && bar->maximum() > 1000 && bar->value() == bar->maximum();
  })) << chat.Turns().size()
      << " " << bar->maximum() << " " << bar->value() << " " << chat.PinnedToBottom();
  // Holding the answer leaves time to scroll up between the send and the text coming in.
  core.Hold("agent/chat");
  size_t chatCalls = core.Calls("agent/chat").size();
  queue({200,
         Lines({{{"type", "text"}, {"delta", std::string(30, '\n') + "长长的回答"}}, {{"type", "done"}}})});
  chat.Send("继续");
  ASSERT_TRUE(WaitFor(
      [&] { return core.Calls("agent/chat").size() == chatCalls + 1 && bar->value() == bar->maximum(); }));
  bar->setValue(100);
  EXPECT_FALSE(chat.PinnedToBottom());
  // Call numbers start at zero, so the earlier count is the number of the call just held.
  core.Release(core.IndexOf("agent/chat", chatCalls));
  ASSERT_TRUE(WaitFor([&] { return !chat.Streaming(); }));
  // Lets queued layout and scroll events run first; otherwise a late jump to the end would slip
  // past the next check.
  QCoreApplication::processEvents();
  EXPECT_EQ(bar->value(), 100);
  bar->setValue(bar->maximum());
  EXPECT_TRUE(chat.PinnedToBottom());
  core.Unhold("agent/chat");
  chat.Send("再长一点");
  ASSERT_TRUE(WaitFor([&] {
    return !chat.Streaming() && Texts(chat.Turns().back()) == std::vector<std::string>{"text:默认"};
  }));
  // Waited for separately, since the scroll range can grow after the text is already in the model.
  ASSERT_TRUE(WaitFor([&] { return bar->value() == bar->maximum(); }));
}

}  // namespace
}  // namespace orvane::app
