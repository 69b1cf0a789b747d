// The library and search screens at scale.
//
//   app_screens_bench scroll [N]   scrolls the all-notes list of N articles (default 20000) from
//                                  top to bottom a viewport at a time against a scripted core,
//                                  paging as it goes; reports frame times, frames over 16.7 ms,
//                                  the memory the list took and what taking in a page cost at
//                                  the start and at the end of the list.
//   app_screens_bench search [N]   generates a library of N articles (default 50000), attaches the
//                                  real core to it and types queries into the search screen;
//                                  reports the time from the last keystroke to the hits on screen,
//                                  with the 0.3 s wait and with Return.
//
// Runs without a display (QT_QPA_PLATFORM=offscreen is set when missing).
#include <fmt/format.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QInputMethodEvent>
#include <QLineEdit>
#include <QListView>
#include <QScrollBar>
#include <QTest>
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "Views/Library/article_list_column.h"
#include "Views/Library/library_list_model.h"
#include "Views/Library/library_view.h"
#include "Views/Search/search_model.h"
#include "Views/Search/search_view.h"
#include "Views/theme.h"
#include "app_bench.h"
#include "generated_library.h"
#include "screen_fixtures.h"

using namespace orvane::app;
using namespace std::chrono_literals;

namespace {

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

int Scroll(int64_t n) {
  test::FakeCore core([n](const std::string& route, const test::json& body) {
    if (auto a = test::BasicAnswer(route)) return *a;
    if (route == "library/list") return test::ListAnswer(body, n);
    return test::FakeCore::Answer{404, ""};
  });
  test::AttachedModel app(core);
  if (!app.Ready()) return fmt::print(stderr, "the app model did not attach\n"), 1;
  LibraryListModel& list = LibraryListModel::Of(*app);
  // The cost of taking in one page on the UI thread: from the list model telling of its longer
  // list until the view has laid the rows out again. Timed between a handler connected before
  // the screen's own and one connected after it.
  QElapsedTimer pageTimer;
  std::vector<double> pageCosts;
  QObject::connect(&list, &LibraryListModel::Changed, [&](LibraryListModel::Property p) {
    if (p == LibraryListModel::Property::Items) pageTimer.start();
  });
  LibraryView view(*app, std::nullopt);
  QListView* lv = view.Column()->List();
  QObject::connect(&list, &LibraryListModel::Changed, [&](LibraryListModel::Property p) {
    if (p != LibraryListModel::Property::Items || !pageTimer.isValid() || lv->model()->rowCount() == 0)
      return;
    lv->visualRect(lv->model()->index(lv->model()->rowCount() - 1, 0));  // runs the pending layout
    pageCosts.push_back(static_cast<double>(pageTimer.nsecsElapsed()) / 1e6);
  });
  view.resize(1100, 800);
  view.show();
  if (!test::WaitFor([&] { return list.Items().size() == 60 && !list.Loading(); })) return 1;
  int64_t rssBefore = bench::RssKiB();
  QScrollBar* bar = lv->verticalScrollBar();
  std::vector<double> frames;
  QElapsedTimer total;
  total.start();
  int pageWaits = 0;
  while (true) {
    QElapsedTimer t;
    t.start();
    bar->setValue(bar->value() + lv->viewport()->height());
    lv->viewport()->repaint();
    frames.push_back(static_cast<double>(t.nsecsElapsed()) / 1e6);
    QCoreApplication::processEvents();
    bool atEnd = bar->value() >= bar->maximum();
    if (atEnd && static_cast<int64_t>(list.Items().size()) >= n) break;
    if (atEnd) {
      // At the bottom before the next page came: wait for it, as a user would see a spinner.
      ++pageWaits;
      if (!test::WaitFor([&] { return !list.Loading() && bar->value() < bar->maximum(); }, 30s)) {
        return fmt::print(stderr, "stuck at {} of {}\n", list.Items().size(), n), 1;
      }
    }
  }
  int64_t rssAfter = bench::RssKiB();
  // The first and the last tenth of the pages: equal costs mean paging does not grow with the list.
  size_t tenth = std::max<size_t>(1, pageCosts.size() / 10);
  std::vector<double> firstPages(
      pageCosts.begin(), pageCosts.begin() + static_cast<ptrdiff_t>(std::min(tenth, pageCosts.size())));
  std::vector<double> lastPages(pageCosts.end() - static_cast<ptrdiff_t>(std::min(tenth, pageCosts.size())),
                                pageCosts.end());
  size_t dropped =
      static_cast<size_t>(std::count_if(frames.begin(), frames.end(), [](double ms) { return ms > 16.7; }));
  fmt::print(
      "scroll {} articles: {} frames in {:.1f} s, frame p50 {:.2f} ms, p99 {:.2f} ms, max {:.2f} ms, "
      "{} over 16.7 ms; {} waits for a page; list memory {:.1f} MiB ({:.2f} KiB per article)\n",
      n, frames.size(), static_cast<double>(total.elapsed()) / 1000, Percentile(frames, 0.5),
      Percentile(frames, 0.99), Percentile(frames, 1.0), dropped, pageWaits,
      static_cast<double>(rssAfter - rssBefore) / 1024,
      static_cast<double>(rssAfter - rssBefore) / static_cast<double>(n));
  fmt::print(
      "taking in a page: p50 {:.2f} ms, max {:.2f} ms over the first tenth of the pages; p50 {:.2f} ms, "
      "max {:.2f} ms over the last tenth ({} pages)\n",
      Percentile(firstPages, 0.5), Percentile(firstPages, 1.0), Percentile(lastPages, 0.5),
      Percentile(lastPages, 1.0), pageCosts.size());
  return 0;
}

int Search(int64_t n) {
  orvane::testkit::TempDir home;
  test::ScopedEnv envHome("ORVANE_HOME", home.Path().string());
  test::ScopedEnv envXdg("XDG_CONFIG_HOME", (home.Path() / "config").string());
  test::ScopedEnv envKey("ORVANE_MASTER_KEY", std::string("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="));
  test::ScopedEnv envDaemon("ORVANE_DAEMON", std::string(ORVANED_PATH));
  QElapsedTimer gen;
  gen.start();
  test::GenerateLibrary(home.Path() / "notes", static_cast<size_t>(n));
  fmt::print("generated {} articles in {:.1f} s\n", n, static_cast<double>(gen.elapsed()) / 1000);
  AppLog::Start(home.Path(), "bench");
  test::FakePlatform platform;
  AppModel app(platform);
  QElapsedTimer boot;
  boot.start();
  app.Bootstrap();
  if (!test::WaitFor(
          [&] { return app.CurrentConnection().state == Connection::State::Ready && app.EventsLive(); }, 60s))
    return 1;
  fmt::print("core ready after {:.1f} s\n", static_cast<double>(boot.elapsed()) / 1000);
  std::optional<bool> opened;
  QElapsedTimer open;
  open.start();
  app.OpenLibrary((home.Path() / "notes").string(), [&](bool ok) { opened = ok; });
  if (!test::WaitFor([&] { return opened && *opened && app.LibraryReady(); }, 600s)) return 1;
  fmt::print("library open after {:.1f} s\n", static_cast<double>(open.elapsed()) / 1000);
  SearchModel& sm = SearchModel::Of(app);
  SearchView view(app);
  view.resize(1100, 800);
  view.show();
  // Let the first index build end so the figures are of searching, not of indexing.
  QElapsedTimer idx;
  idx.start();
  while (idx.elapsed() < 600000) {
    view.Field()->clear();
    sm.SetQuery(QStringLiteral("rust"));
    sm.Run();
    test::WaitFor([&] { return !sm.Searching(); }, 60s);
    if (!sm.Indexing() && !sm.Hits().empty()) break;
    test::WaitFor([] { return false; }, 500ms);
  }
  fmt::print("index ready after {:.1f} s\n", static_cast<double>(idx.elapsed()) / 1000);
  const QString queries[] = {QStringLiteral("rust"), QStringLiteral("分布式 索引"), QStringLiteral("缓存"),
                             QStringLiteral("笔记 rust"), QStringLiteral("第 4242 篇")};
  std::vector<double> debounced, immediate;
  for (int round = 0; round < 3; ++round) {
    for (const QString& q : queries) {
      for (bool withReturn : {false, true}) {
        sm.SetQuery(QString());
        test::WaitFor([&] { return sm.SearchedQuery().isEmpty() && !sm.Searching(); });
        QInputMethodEvent typed;
        typed.setCommitString(q);
        QElapsedTimer t;
        QApplication::sendEvent(view.Field(), &typed);
        t.start();
        if (withReturn) QTest::keyClick(view.Field(), Qt::Key_Return);
        if (!test::WaitFor([&] { return sm.SearchedQuery() == q && !sm.Searching(); }, 60s)) return 1;
        (withReturn ? immediate : debounced).push_back(static_cast<double>(t.nsecsElapsed()) / 1e6);
      }
    }
  }
  fmt::print(
      "search {} articles: keystroke to hits p50 {:.1f} ms, p90 {:.1f} ms with the 300 ms wait; "
      "p50 {:.1f} ms, p90 {:.1f} ms with Return\n",
      n, Percentile(debounced, 0.5), Percentile(debounced, 0.9), Percentile(immediate, 0.5),
      Percentile(immediate, 0.9));
  QElapsedTimer down;
  down.start();
  app.Shutdown();
  fmt::print("core shut down in {:.1f} s\n", static_cast<double>(down.elapsed()) / 1000);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as soon as it is known
  QApplication qapp(argc, argv);
  Theme::InstallStyle();
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "scroll") return Scroll(argc > 2 ? std::strtoll(argv[2], nullptr, 10) : 20000);
  if (cmd == "search") return Search(argc > 2 ? std::strtoll(argv[2], nullptr, 10) : 50000);
  fmt::print(stderr, "usage: app_screens_bench scroll [N] | search [N]\n");
  return 2;
}
