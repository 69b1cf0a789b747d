/*
 * Drives the article list, the search and the category sheet against a fake core, which records
 * requests and answers them from a responder given by the test. The model tests start a request
 * with a call such as Refresh or Run, wait until the model is idle, then compare its state and the
 * recorded body. The screen tests attach a whole app model and use real widgets, which share one
 * list model and one search model per app model. Responders capture locals by reference, so these
 * are declared before the core, and changing them changes later answers.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>

#include "Util/workspace.h"
#include "Views/Library/article_list_column.h"
#include "Views/Library/article_row.h"
#include "Views/Library/category_edit_sheet.h"
#include "Views/Library/library_list_model.h"
#include "Views/Library/library_view.h"
#include "Views/Search/search_hit_row.h"
#include "Views/Search/search_model.h"
#include "Views/Search/search_view.h"
#include "screen_fixtures.h"

namespace orvane::app {
namespace {

using namespace std::chrono_literals;
using test::ArticleJSON;
using test::FakeCore;
using test::json;
using test::WaitFor;

// A client of the fake core, as the model would take it from the app model.
struct Client {
  explicit Client(FakeCore& core) : api(std::make_unique<APIClient>(core.Port(), "t")) {}
  // The closure reads connected on each call, so a test can cut the connection under a living
  // model. It captures this, so the Client must outlive the model and must not be moved.
  std::function<APIClient*()> Get() {
    return [this] { return connected ? api.get() : nullptr; };
  }
  std::unique_ptr<APIClient> api;
  bool connected = true;
};

// ---- the list model ----

TEST(LibraryListModelTest, ReloadsPagesAndAsksTheSizeOnScreen) {
  // Read by the responder for each answer: assigning it later makes the library grow or shrink
  // between two requests.
  int64_t total = 900;
  FakeCore core(
      [&](const std::string& /*route*/, const json& body) { return test::ListAnswer(body, total); });
  Client client(core);
  LibraryListModel m(client.Get());

  m.Refresh(std::nullopt);
  // No event has been processed since Refresh returned, so the request is still open and loading
  // must already show.
  EXPECT_TRUE(m.Loading());
  EXPECT_TRUE(m.Items().empty());
  ASSERT_TRUE(WaitFor([&] { return !m.Loading(); }));
  EXPECT_EQ(core.Calls("library/list").at(0).body,
            json::parse(R"({"sort":"collected_desc","offset":0,"limit":60})"));
  EXPECT_EQ(m.Items().size(), 60u);
  EXPECT_EQ(m.Total(), 900);

  // Reloads with an unchanged key ask, from the start, for what is listed, within 60..500.
  struct Case {
    // The least number of rows to reach before the reload. Paging goes in steps of 60, so 130 is
    // passed at 180 and 800 at 840.
    size_t listed;
    int64_t limit;
  } cases[] = {{60, 60}, {130, 130}, {800, 500}};
  for (const Case& c : cases) {
    while (m.Items().size() < c.listed) {
      size_t before = m.Items().size();
      m.LoadMore(std::nullopt);
      ASSERT_TRUE(WaitFor([&] { return !m.Loading(); }));
      // Ends the loop with a failure if a page brings nothing new; otherwise the while would never
      // finish.
      ASSERT_GT(m.Items().size(), before);
    }
    // Pages of 60 overshoot: trim the case to what is listed.
    size_t listed = m.Items().size();
    // The reload asks for as many rows as are listed, within bounds: 60 gives 60, 180 gives 180,
    // and 840 is cut to 500, so the last reload also shortens the list from 840 rows to 500.
    int64_t want = std::clamp<int64_t>(static_cast<int64_t>(listed), 60, 500);
    // The number of calls made so far is the index of the next one, so at(n) below is the reload's
    // own request.
    size_t n = core.Calls("library/list").size();
    m.Refresh(std::nullopt);
    EXPECT_EQ(m.Items().size(), listed) << "an in-place reload keeps the list on screen";
    ASSERT_TRUE(WaitFor([&] { return !m.Loading(); }));
    json body = core.Calls("library/list").at(n).body;
    EXPECT_EQ(body["offset"], 0);
    EXPECT_EQ(body["limit"], want) << c.listed;
    EXPECT_EQ(m.Items().size(), static_cast<size_t>(want));
  }

  // A changed key empties the list first and sends the filters it has.
  m.SetTag(std::string("rust"));
  // An empty author is a filter in its own right and is sent as "author":"". Clearing a filter
  // takes std::nullopt, which leaves the field out of the body.
  m.SetAuthor(std::string(""));
  m.Refresh(std::string("tech"));
  EXPECT_TRUE(m.Items().empty());
  EXPECT_EQ(m.Total(), 0);
  ASSERT_TRUE(WaitFor([&] { return !m.Loading(); }));
  EXPECT_EQ(
      core.Calls("library/list").back().body,
      json::parse(
          R"({"sort":"collected_desc","offset":0,"limit":60,"category":"tech","tag":"rust","author":""})"));

  // Nothing more to load, or a load in flight: no request.
  total = 60;
  // The key is the same as before, so this reloads in place. With 60 rows listed and a total of
  // 60, LoadMore then has nothing left to ask for.
  m.Refresh(std::string("tech"));
  ASSERT_TRUE(WaitFor([&] { return !m.Loading(); }));
  size_t n = core.Calls("library/list").size();
  m.LoadMore(std::string("tech"));
  EXPECT_EQ(core.Calls("library/list").size(), n);
  total = 900;
  // Dropping the tag changes the key, so the next Refresh is a real reload that is still open when
  // LoadMore is called.
  m.SetTag(std::nullopt);
  m.Refresh(std::string("tech"));
  m.LoadMore(std::string("tech"));  // the reload is in flight
  ASSERT_TRUE(WaitFor([&] { return !m.Loading(); }));
  // One more than before: the reload counts, the LoadMore made during it does not.
  EXPECT_EQ(core.Calls("library/list").size(), n + 1);
}

TEST(LibraryListModelTest, StaleAnswersCancellationsAndFailures) {
  int64_t total = 200;
  FakeCore core([&](const std::string&, const json& body) { return test::ListAnswer(body, total); });
  Client client(core);
  LibraryListModel m(client.Get());
  m.Refresh(std::nullopt);
  ASSERT_TRUE(WaitFor([&] { return !m.Loading() && m.Items().size() == 60; }));

  // A page in flight when a reload with a new key starts: the page's answer is dropped, and
  // loading stays on until the reload ends.
  core.Hold("library/list");
  m.LoadMore(std::nullopt);
  m.SetSort("title");
  m.Refresh(std::nullopt);
  // Both held requests must have reached the core before they can be released. Call 0 was the
  // first load, 1 is the page and 2 the reload by title.
  ASSERT_TRUE(WaitFor([&] { return core.Calls("library/list").size() == 3; }));
  // Both answer; the page's answer (offset 60, sort "collected_desc") must not be appended.
  core.Release(core.IndexOf("library/list", 1));
  core.Release(core.IndexOf("library/list", 2));
  ASSERT_TRUE(WaitFor([&] { return !m.Loading(); }));
  EXPECT_EQ(m.Items().size(), 60u);
  EXPECT_EQ(m.Items().front().id, "a0");

  // Two reloads in a row: only the second counts, whatever order the answers come in.
  m.SetSort("words_desc");
  m.Refresh(std::nullopt);
  // The total differs between the two releases so that the answers can be told apart: the newer
  // reload brings 7 rows, the older one 60. A stale answer that got through would show in the row
  // count.
  total = 7;
  m.SetSort("collected_asc");
  m.Refresh(std::nullopt);
  ASSERT_TRUE(WaitFor([&] { return core.Calls("library/list").size() == 5; }));
  // Picks a held call by the sort in its body instead of by its number, since the two are released
  // in reverse order.
  auto sortIs = [](const char* sort) { return [sort](const json& b) { return b["sort"] == sort; }; };
  core.Release(core.IndexWhere("library/list", sortIs("collected_asc")));
  ASSERT_TRUE(WaitFor([&] { return !m.Loading(); }));
  EXPECT_EQ(m.Items().size(), 7u);
  total = 200;
  core.Release(core.IndexWhere("library/list", sortIs("words_desc")));
  // The first reload's answer (60 items) must not replace the second's: send one more request
  // behind it on the same client and wait for that, so the stale answer has surely arrived.
  core.Unhold("library/list");
  LibraryListModel probe(client.Get());
  probe.Refresh(std::nullopt);
  ASSERT_TRUE(WaitFor([&] { return !probe.Loading(); }));
  EXPECT_EQ(m.Items().size(), 7u);
  EXPECT_EQ(m.Total(), 7);

  // A cancelled reload sets no error and ends loading.
  core.Hold("library/list");
  // The key has not changed since the last reload, so the 7 rows stay listed through this
  // cancelled reload and through the refused one below.
  auto handle = m.Refresh(std::nullopt);
  ASSERT_TRUE(handle);
  handle->Cancel();
  // Loading has to end by the cancellation itself, as the core still holds the request.
  ASSERT_TRUE(WaitFor([&] { return !m.Loading(); }));
  EXPECT_FALSE(m.Error());
  core.Unhold("library/list");

  // The core refuses: the error is shown, the items stay; a page's success does not clear it.
  core.SetResponder([](const std::string&, const json&) {
    return FakeCore::Answer{400, R"({"error":{"code":"bad_request","message":"排序不对"}})"};
  });
  m.Refresh(std::nullopt);
  ASSERT_TRUE(WaitFor([&] { return !m.Loading(); }));
  EXPECT_EQ(m.Error(), "排序不对");
  EXPECT_EQ(m.Items().size(), 7u);

  // Not connected.
  client.connected = false;
  // A new sort changes the key, so the list is emptied even though no request can be sent. With no
  // client Refresh fails before it returns, which is why nothing is waited for here.
  m.SetSort("title");
  m.Refresh(std::nullopt);
  EXPECT_FALSE(m.Loading());
  EXPECT_TRUE(m.Items().empty());
  EXPECT_EQ(m.Error(), "无法连接到 Orvane 核心进程（核心尚未就绪）");
}

// A page is merged by article id. The first answer lists a0 to a59; the second repeats a5 and a59
// and adds one article, so 60 + 3 - 2 gives 61 rows, with the new one at the end. The total is
// taken from the newest answer all the same.
TEST(LibraryListModelTest, APageOfListedArticlesOnlyUpdatesTheTotal) {
  int calls = 0;
  FakeCore core([&](const std::string&, const json& body) {
    ++calls;
    if (calls == 1) return test::ListAnswer(body, 100);
    // The library changed underneath: the next page repeats listed articles, one new.
    json items =
        json::array({ArticleJSON("a5", "五"), ArticleJSON("a59", "五十九"), ArticleJSON("new", "新")});
    return FakeCore::Answer{200, json{{"items", items}, {"total", 101}}.dump()};
  });
  Client client(core);
  LibraryListModel m(client.Get());
  m.Refresh(std::nullopt);
  ASSERT_TRUE(WaitFor([&] { return !m.Loading(); }));
  m.LoadMore(std::nullopt);
  ASSERT_TRUE(WaitFor([&] { return !m.Loading(); }));
  EXPECT_EQ(core.Calls("library/list").back().body["offset"], 60);
  ASSERT_EQ(m.Items().size(), 61u);
  EXPECT_EQ(m.Items().back().id, "new");
  EXPECT_EQ(m.Total(), 101);
}

// ---- the search model ----

TEST(SearchModelTest, RunsTrimmedQueriesKeepsSelectionAndHandlesFailures) {
  // The responder returns whatever hits and indexing hold when it answers, so each step sets them
  // before calling Run.
  json hits = json::array();
  bool indexing = true;
  FakeCore core([&](const std::string&, const json&) {
    return FakeCore::Answer{200, json{{"hits", hits}, {"indexing", indexing}}.dump()};
  });
  auto hit = [](const std::string& id) {
    return json{{"article", ArticleJSON(id, "标题 " + id)},
                {"score", 1.5},
                {"snippet", "…"},
                {"heading", ""},
                {"matches", 1}};
  };
  Client client(core);
  SearchModel m(client.Get());

  // Trimming applies to what is sent and to SearchedQuery; Query keeps the text just as it was
  // typed.
  m.SetQuery(QStringLiteral("  rust \n"));
  hits = {hit("x"), hit("y")};
  m.Run();
  EXPECT_TRUE(m.Searching());
  ASSERT_TRUE(WaitFor([&] { return !m.Searching(); }));
  EXPECT_EQ(core.Calls("library/search").at(0).body, json::parse(R"({"query":"rust","limit":50})"));
  EXPECT_EQ(m.SearchedQuery(), QStringLiteral("rust"));
  EXPECT_EQ(m.Query(), QStringLiteral("  rust \n"));
  EXPECT_EQ(m.Hits().size(), 2u);
  EXPECT_TRUE(m.Indexing());

  m.SetSelected(std::string("y"));
  // Unlike the query, the category is passed on untrimmed: the body below still has the leading
  // space.
  m.SetCategory(" tech");
  hits = {hit("z"), hit("y")};
  indexing = false;
  m.Run();
  ASSERT_TRUE(WaitFor([&] { return !m.Searching(); }));
  EXPECT_EQ(core.Calls("library/search").at(1).body,
            json::parse(R"({"query":"rust","limit":50,"category":" tech"})"));
  EXPECT_EQ(m.Selected(), "y") << "still among the hits";
  EXPECT_FALSE(m.Indexing());
  // The selection is checked against each new set of hits by id: y survived {z, y} and is dropped
  // now that only z is left.
  hits = {hit("z")};
  m.Run();
  ASSERT_TRUE(WaitFor([&] { return !m.Searching(); }));
  EXPECT_EQ(m.Selected(), std::nullopt);

  // Failure: the hits stay in the model, the error is the core's message.
  core.SetResponder([](const std::string&, const json&) {
    return FakeCore::Answer{500, R"({"error":{"code":"internal","message":"索引坏了"}})"};
  });
  // Selected again so that the steps below can show that neither a failure nor a blank query drops
  // the selection.
  m.SetSelected(std::string("z"));
  m.Run();
  ASSERT_TRUE(WaitFor([&] { return !m.Searching(); }));
  EXPECT_EQ(m.Error(), "索引坏了");
  EXPECT_EQ(m.Hits().size(), 1u);

  // An empty (blank) query sends nothing and clears results and error, not selection or indexing.
  size_t sent = core.Calls("library/search").size();
  // U+3000, the ideographic space, counts as blank too, so nothing remains after trimming. The
  // results are cleared within Run, without waiting.
  m.SetQuery(QStringLiteral(" \t\n\u3000"));
  m.Run();
  EXPECT_EQ(core.Calls("library/search").size(), sent);
  EXPECT_TRUE(m.Hits().empty());
  EXPECT_TRUE(m.SearchedQuery().isEmpty());
  EXPECT_FALSE(m.Error());
  EXPECT_EQ(m.Selected(), "z");

  // Cancelled: no error, not searching.
  core.Hold("library/search");
  m.SetQuery(QStringLiteral("go"));
  auto handle = m.Run();
  ASSERT_TRUE(handle);
  handle->Cancel();
  ASSERT_TRUE(WaitFor([&] { return !m.Searching(); }));
  EXPECT_FALSE(m.Error());

  // As in the list model, a missing client is reported before Run returns, so the error can be
  // read at once.
  client.connected = false;
  m.Run();
  EXPECT_FALSE(m.Searching());
  EXPECT_EQ(m.Error(), "无法连接到 Orvane 核心进程（核心尚未就绪）");
}

TEST(SearchModelTest, TermsAndHighlights) {
  // Any run of white space separates terms, U+3000 included. Terms are neither folded nor made
  // unique: "beta" and "Beta" both stay.
  EXPECT_EQ(SearchModel::SplitTerms(QStringLiteral("alpha  beta\u3000gamma Beta")),
            (QStringList{"alpha", "beta", "gamma", "Beta"}));
  EXPECT_EQ(SearchModel::SplitTerms(QStringLiteral(" \n")), QStringList());
  EXPECT_EQ(SearchModel::SplitTerms(QStringLiteral("a\nb\tc")), (QStringList{"a", "b", "c"}));

  using Ranges = QList<std::pair<qsizetype, qsizetype>>;
  // Within one term the search resumes behind a match: "aa" in "aaa" matches at 0, and the single
  // letter left from 2 is too short. Different terms are searched independently, so "ab" and "bc"
  // give overlapping ranges in "abc". Full-width letters are not folded to ASCII, so "ab" is first
  // found at 3, after two such letters and the space.
  struct Case {
    const char* name;
    QString text;
    QStringList terms;
    Ranges want;
  } cases[] = {
      {"case ignored", QStringLiteral("Rust and RUST and rUsT"), {"rust"}, {{0, 4}, {9, 4}, {18, 4}}},
      {"diacritics ignored", QStringLiteral("Café cafe"), {"cafe"}, {{0, 4}, {5, 4}}},
      {"resumes after a match", QStringLiteral("aaa"), {"aa"}, {{0, 2}}},
      {"different terms overlap", QStringLiteral("abc"), {"ab", "bc"}, {{0, 2}, {1, 2}}},
      {"no terms", QStringLiteral("abc"), {}, {}},
      {"empty terms", QStringLiteral("abc"), {"", ""}, {}},
      {"full width is different", QStringLiteral("ＡＢ AB"), {"ab"}, {{3, 2}}},
      {"chinese", QStringLiteral("分布式系统与系统设计"), {"系统"}, {{3, 2}, {6, 2}}},
  };
  for (const Case& c : cases) EXPECT_EQ(HighlightRanges(c.text, c.terms), c.want) << c.name;
}

// ---- the screens against an attached app model ----

FakeCore::Answer Screens(const std::string& route, const json& body, int64_t total, bool indexing) {
  // The common routes are answered first, then the two library routes from the test's own values.
  // A route that neither knows gets a 404 with an empty body.
  if (auto a = test::BasicAnswer(route)) return *a;
  if (route == "library/list") return test::ListAnswer(body, total);
  if (route == "library/search") {
    json hit = {{"article", ArticleJSON("s1", "Rust 异步编程入门：从 Future 到 async/await")},
                {"score", 3.2},
                {"snippet", "用 rust 写异步代码时，Future 是核心抽象……RUST 的 async 语法糖"},
                {"heading", "基础概念"},
                {"matches", 4}};
    return {200, json{{"hits", json::array({hit})}, {"indexing", indexing}}.dump()};
  }
  return {404, ""};
}

TEST(LibraryScreensTest, LibraryViewPagesAsItScrollsAndShowsTheReader) {
  std::atomic<int64_t> total = 20000;
  FakeCore core([&](const std::string& r, const json& b) { return Screens(r, b, total, false); });
  test::AttachedModel app(core);
  ASSERT_TRUE(app.Ready());
  // The views below all work on this one list, so what one view loads or filters is what the next
  // one finds.
  LibraryListModel& list = LibraryListModel::Of(*app);
  EXPECT_EQ(&list, &LibraryListModel::Of(*app)) << "one list per app model";

  LibraryView view(*app, std::nullopt);
  view.resize(1100, 700);
  view.show();
  ASSERT_TRUE(WaitFor([&] { return list.Items().size() >= 60 && !list.Loading(); }));
  EXPECT_EQ(view.windowTitle(), QStringLiteral("全部笔记"));
  ArticleListColumn* col = view.Column();
  EXPECT_EQ(col->Title(), QStringLiteral("全部笔记"));
  // Formatted here with the same QLocale call as the expected text needs, so the digit grouping
  // agrees whatever locale the tests run in.
  EXPECT_EQ(col->Subtitle(), QLocale().toString(20000) + QStringLiteral(" 篇"));
  EXPECT_EQ(view.RightState(), QStringLiteral("empty"));
  EXPECT_EQ(col->Rows()->Facts(list.Items()[0]),
            (QStringList{"技术", "作者", "2024-05-06", QLocale().toString(1234) + QStringLiteral(" 字")}));
  test::Grab(view, "library_view");

  // Scrolling to the end asks for the next page.
  col->List()->scrollToBottom();
  // The scroll alone has to cause the request: the test never calls LoadMore. With 60 rows listed
  // the page starts at offset 60 and brings the list to 120.
  ASSERT_TRUE(WaitFor([&] { return list.Items().size() >= 120 && !list.Loading(); }));
  EXPECT_EQ(core.Calls("library/list").back().body["offset"], 60);
  // End scrolls on to the end of what is listed, asking for the next page, and opens nothing.
  QTest::keyClick(col->List(), Qt::Key_End);
  ASSERT_TRUE(WaitFor([&] { return list.Items().size() >= 180 && !list.Loading(); }));
  EXPECT_EQ(app->OpenArticle(), std::nullopt);

  // Selecting a row opens the reader; a category's screen keeps it while its list loads.
  col->List()->setCurrentIndex(col->List()->model()->index(2, 0));
  EXPECT_EQ(app->OpenArticle(), "a2");
  EXPECT_EQ(view.RightState(), QStringLiteral("reader"));
  // This view stays alive but hidden while the next one works on the same list. The library change
  // further down must still cause one request, not one for each view.
  view.hide();

  LibraryView tech(*app, std::string("tech"));
  tech.resize(1100, 700);
  tech.show();
  // Checked before any waiting: showing the view changes the key, and that empties the shared list
  // at once.
  EXPECT_TRUE(list.Items().empty()) << "another category starts from an empty list";
  ASSERT_TRUE(WaitFor([&] { return !list.Loading() && !list.Items().empty(); }));
  EXPECT_EQ(core.Calls("library/list").back().body["category"], "tech");
  EXPECT_EQ(tech.windowTitle(), QStringLiteral("技术"));
  EXPECT_EQ(tech.Column()->Subtitle(), QLocale().toString(20000) + QStringLiteral(" 篇 · 编程与工具"));
  // The open article belongs to the app model, so a2 chosen in the first view is still open in
  // this one.
  EXPECT_EQ(tech.RightState(), QStringLiteral("reader"));

  // A library change reloads in place: one request for what is listed.
  size_t n = core.Calls("library/list").size();
  // The event alone triggers the reload. The key is unchanged and 60 rows are listed, hence offset
  // 0 and limit 60.
  core.Push(R"({"seq":2,"type":"library.changed","ts":2})");
  ASSERT_TRUE(WaitFor([&] { return core.Calls("library/list").size() == n + 1 && !list.Loading(); }));
  EXPECT_EQ(core.Calls("library/list").back().body["offset"], 0);
  EXPECT_EQ(core.Calls("library/list").back().body["limit"], 60);

  // Filters from the reader: chips, and the list reloads narrowed.
  list.SetTag(std::string("rust"));
  list.SetAuthor(std::string("某人"));
  auto narrowed = [](const json& b) { return b.contains("author") && b.contains("tag"); };
  // Waits for a request that carries both filters instead of counting requests, so it holds
  // however many reloads the two setters cause.
  ASSERT_TRUE(WaitFor([&] { return !list.Loading() && core.Any("library/list", narrowed); }));
  ASSERT_EQ(tech.Column()->Chips().size(), 2);
  EXPECT_EQ(qobject_cast<QPushButton*>(tech.Column()->Chips()[0])->text(), QStringLiteral("标签：rust  ✕"));
  test::Grab(tech, "library_view_filtered");
  // The tag's chip comes first and the author's second. Clicking a chip removes its own filter and
  // leaves the other.
  QTest::mouseClick(tech.Column()->Chips()[1], Qt::LeftButton);
  EXPECT_EQ(list.Author(), std::nullopt);
  EXPECT_EQ(list.Tag(), "rust");
  size_t narrowedAt = core.IndexWhere("library/list", narrowed);
  // Looks at the last call, because an earlier one with the tag but without the author could also
  // come from the moment between the two setters.
  ASSERT_TRUE(WaitFor([&] {
    auto calls = core.Calls("library/list");
    return !list.Loading() && !calls.back().body.contains("author") && calls.back().body.contains("tag");
  }));
  EXPECT_NE(narrowedAt, static_cast<size_t>(-1));

  // An unknown category id is its own title; an empty answer shows "没有文章".
  total = 0;
  // With no category of that id there is neither a name nor a description to show, so the title is
  // the id and the subtitle holds just the count.
  LibraryView unknown(*app, std::string("zzz"));
  unknown.show();
  ASSERT_TRUE(WaitFor([&] { return unknown.Column()->BodyState() == QStringLiteral("empty"); }));
  EXPECT_EQ(unknown.windowTitle(), QStringLiteral("zzz"));
  EXPECT_EQ(unknown.Column()->Subtitle(), QStringLiteral("0 篇"));
}

TEST(LibraryScreensTest, ArticleRowMenu) {
  FakeCore core([&](const std::string& r, const json& b) { return Screens(r, b, 0, false); });
  test::AttachedModel app(core);
  // The folder entry opens a path below the library's root, /data/notes here, so the library must
  // be known before the menu is filled.
  ASSERT_TRUE(app.Ready() && WaitFor([&] { return app->Library().has_value(); }));
  std::vector<QUrl> opened;
  // The opener is static and this one refers to a local vector, so it has to be replaced before
  // the test ends.
  Workspace::SetOpener([&](const QUrl& u) { opened.push_back(u); });
  ArticleRow row(*app, nullptr);
  Article a;
  // The upper-case scheme must be accepted like "https".
  a.url = "HTTPS://Example.com/x";
  a.directory = "articles/tech/2024-01-02-x";
  QMenu menu;
  row.FillMenu(menu, a);
  ASSERT_EQ(menu.actions().size(), 3);
  EXPECT_EQ(menu.actions()[0]->text(), QStringLiteral("打开原文"));
  menu.actions()[0]->trigger();
  // Entry 0 opens the page, 1 copies the address and 2 opens the article's folder.
  menu.actions()[2]->trigger();
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[1], QUrl::fromLocalFile(QStringLiteral("/data/notes/articles/tech/2024-01-02-x")));

  a.url = "ftp://example.com/f";
  QMenu ftp;
  row.FillMenu(ftp, a);
  ftp.actions()[0]->trigger();  // not opened
  // The scheme limits opening, not copying: the ftp address still reaches the clipboard.
  ftp.actions()[1]->trigger();
  EXPECT_EQ(opened.size(), 2u);
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("ftp://example.com/f"));
  // Without an address the entries that need one are left out, and a single entry remains.
  a.url.clear();
  QMenu none;
  row.FillMenu(none, a);
  EXPECT_EQ(none.actions().size(), 1);
  Workspace::SetOpener([](const QUrl&) {});
}

TEST(LibraryScreensTest, SearchViewDebouncesAndHighlights) {
  std::atomic<bool> indexing = true;
  FakeCore core([&](const std::string& r, const json& b) { return Screens(r, b, 0, indexing); });
  test::AttachedModel app(core);
  ASSERT_TRUE(app.Ready());
  SearchView view(*app);
  view.resize(1100, 700);
  view.show();
  EXPECT_EQ(view.ResultState(), QStringLiteral("intro"));
  EXPECT_EQ(view.CategoryButton()->text(), QStringLiteral("全部分类"));

  // Three key presses arrive faster than the search's waiting time, so the one request already
  // carries the whole "rus".
  QTest::keyClicks(view.Field(), QStringLiteral("rus"));
  ASSERT_TRUE(WaitFor([&] { return view.ResultState() == QStringLiteral("hits"); }));
  auto calls = core.Calls("library/search");
  ASSERT_EQ(calls.size(), 1u) << "three keystrokes within the wait make one search";
  EXPECT_EQ(calls[0].body["query"], "rus");
  EXPECT_TRUE(view.IndexingBanner()->isVisible());
  EXPECT_EQ(view.SectionHeader()->text(), QStringLiteral("1 条结果"));
  view.Hits()->setCurrentIndex(view.Hits()->model()->index(0, 0));
  EXPECT_EQ(view.ReaderState(), QStringLiteral("reader"));
  SearchHitRow row(*app, nullptr);
  const SearchHit& hit = SearchModel::Of(*app).Hits()[0];
  // The section heading and the number of matches follow the article's usual facts, here "§ 基础概念"
  // and "4 处".
  EXPECT_EQ(row.Facts(hit), (QStringList{"技术", "作者", "2024-05-06", "§ 基础概念", "4 处"}));
  test::Grab(view, "search_view");

  // Choosing a category searches again after the wait; the label follows.
  indexing = false;
  view.CategoryButton()->menu()->actions()[2]->trigger();  // section, 全部分类, 技术
  EXPECT_EQ(view.CategoryButton()->text(), QStringLiteral("技术"));
  ASSERT_TRUE(WaitFor([&] { return core.Calls("library/search").size() == 2 && !view.Busy(); }));
  EXPECT_EQ(core.Calls("library/search")[1].body["category"], "tech");
  ASSERT_TRUE(WaitFor([&] { return !view.IndexingBanner()->isVisible(); }));

  // Clearing empties the results at once, without a request.
  QTest::mouseClick(view.ClearButton(), Qt::LeftButton);
  // No waiting: the button resets the results itself instead of going through the delayed search.
  EXPECT_EQ(view.ResultState(), QStringLiteral("intro"));
  EXPECT_EQ(core.Calls("library/search").size(), 2u);
  EXPECT_EQ(view.ReaderState(), QStringLiteral("reader")) << "the selection stays";
}

TEST(LibraryScreensTest, CategorySheetSavesTrimmedTextsOnlyWhenChanged) {
  std::atomic<bool> refuse = false;
  FakeCore core([&](const std::string& r, const json& b) {
    if (r == "library/set_category") {
      if (refuse) return FakeCore::Answer{400, R"({"error":{"code":"bad_request","message":"名称太长"}})"};
      // Echoes the name and description it was sent, so the app's categories at the end of the
      // test show what the sheet really submitted.
      return FakeCore::Answer{
          200,
          json{{"categories",
                {{{"id", "tech"}, {"name", b["name"]}, {"description", b["description"]}, {"count", 3}}}}}
              .dump()};
    }
    return Screens(r, b, 0, false);
  });
  test::AttachedModel app(core);
  ASSERT_TRUE(app.Ready());
  Category tech{"tech", "技术", "编程与工具", 3};

  {
    CategoryEditSheet sheet(*app, tech);
    sheet.show();
    EXPECT_EQ(
        sheet.Info()->text(),
        QStringLiteral("说明会告诉模型这个分类收什么，写得越具体，自动分类越准。文件夹名「tech」不会变。"));
    // Trimmed, this equals the present name, so Save has nothing to send and accepts the dialog
    // before it returns.
    sheet.NameField()->setText(QStringLiteral("  技术 \n"));
    sheet.Save();
    EXPECT_EQ(sheet.result(), QDialog::Accepted);
    EXPECT_TRUE(core.Calls("library/set_category").empty()) << "blank ends count as no change";
  }
  {
    refuse = true;
    CategoryEditSheet sheet(*app, tech);
    sheet.show();
    // Trimming works on the ends of the text: the line break between the two parts must reach the
    // core.
    sheet.DescriptionField()->setPlainText(QStringLiteral("  写代码\n和工具  \n"));
    sheet.Save();
    // The button is off while a save is under way, so a click cannot start a second one; after the
    // failure it must come back.
    EXPECT_FALSE(sheet.SaveButton()->isEnabled());
    ASSERT_TRUE(WaitFor([&] { return !sheet.Saving(); }));
    EXPECT_TRUE(sheet.isVisible()) << "a failed save keeps the sheet";
    EXPECT_TRUE(sheet.SaveButton()->isEnabled());
    EXPECT_EQ(app->CurrentToast()->text, "名称太长");
    refuse = false;
    // The same sheet is saved again without retyping, so the description must have survived the
    // failure.
    sheet.Save();
    ASSERT_TRUE(WaitFor([&] { return !sheet.isVisible(); }));
    // Both texts are sent even though just the description was edited.
    EXPECT_EQ(core.Calls("library/set_category").back().body,
              json::parse(R"({"id":"tech","name":"技术","description":"写代码\n和工具"})"));
    EXPECT_EQ(app->CurrentToast()->text, "已保存");
    EXPECT_FALSE(app->CurrentToast()->isError);
    EXPECT_EQ(app->Categories().at(0).description, "写代码\n和工具");
  }
}

}  // namespace
}  // namespace orvane::app
