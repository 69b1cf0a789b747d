// The inbox under a storm of job events.
//
//   app_inbox_bench [EVENTS [JOBS]]         runs both screens below, each in a process of its own,
//                                          and prints them side by side (defaults: 2000 events,
//                                          300 jobs listed)
//   app_inbox_bench inbox|usage EVENTS JOBS  one screen: the inbox, or the usage screen as the floor
//                                          (a screen that does not draw jobs at all)
//
// A scripted core lists JOBS jobs, the screen is shown, then EVENTS "job.updated" lines arrive as
// fast as the core can write them, cycling through the jobs with new steps, states and tokens.
// Reports the resident memory before and after, the main thread's CPU time from the first event to
// the last one handled, and the longest the event loop went without serving a 10 ms timer (the
// UI's worst pause). Runs without a display (QT_QPA_PLATFORM=offscreen is set when missing).
#include <fmt/format.h>
#include <time.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTimer>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "App/app_model.h"
#include "Views/Inbox/inbox_view.h"
#ifdef ORVANE_HAS_CHARTS
#include "Views/Usage/usage_view.h"
#endif
#include "app_bench.h"
#include "screen_fixtures.h"

using namespace orvane::app;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

double ThreadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

json Job(int i, const std::string& state, int round) {
  std::string id = fmt::format("job-{:04d}", i);
  json steps = json::array();
  for (const char* step : {"fetch", "extract", "summarize", "classify", "write"}) {
    steps.push_back(
        {{"name", step}, {"state", "done"}, {"started_at", 1700000000}, {"ms", 120}, {"detail", ""}});
  }
  if (state == "running") steps[static_cast<size_t>(round % 5)]["state"] = "running";
  json j = {{"id", id},
            {"kind", "collect"},
            {"state", state},
            {"source", "ui"},
            {"batch_id", "b"},
            {"url", fmt::format("https://www.example.com/posts/{}/a-fairly-long-path-for-a-title", i)},
            {"text", ""},
            {"options", json::object()},
            {"connector_id", ""},
            {"chat_id", ""},
            {"user_id", ""},
            {"message_id", ""},
            {"reply_ref", ""},
            {"title", fmt::format("第 {} 篇文章，第 {} 轮", i, round)},
            {"steps", steps},
            {"error", ""},
            {"tokens_in", 100 * round},
            {"tokens_out", 10 * round},
            {"notified", false},
            {"created_at", 1700000000 + i},
            {"started_at", 0},
            {"finished_at", 0}};
  if (state == "done") {
    j["result"] = {{"article_id", "a" + id},
                   {"seq", i},
                   {"title", fmt::format("完成的文章 {}", i)},
                   {"author", ""},
                   {"category", "tech"},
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
  return j;
}

int RunScreen(const std::string& screen, int events, int jobs) {
  orvane::testkit::TempDir home;
  test::ScopedEnv envHome("ORVANE_HOME", home.Path().string());
  AppLog::Start(home.Path(), "bench");
  test::RouteCore core;
  core.WriteHandshake(home.Path());
  test::AnswerComingUp(core);
  json list = json::array();
  for (int i = jobs - 1; i >= 0; --i)
    list.push_back(Job(i, i % 3 == 0 ? "running" : i % 3 == 1 ? "queued" : "done", 0));
  core.Answer("jobs/list", json{{"jobs", list}, {"counts", json::object()}}.dump());
  json bucket = json::array();
  for (int d = 0; d < 30; ++d) {
    bucket.push_back({{"key", fmt::format("2026-11-{:02d}", d + 1)},
                      {"calls", d},
                      {"promptTokens", 100 * d},
                      {"completionTokens", 10 * d}});
  }
  core.Answer(
      "usage/summary",
      json{{"totals",
            {{"calls", 1}, {"promptTokens", 1}, {"completionTokens", 1}, {"cachedTokens", 0}, {"failed", 0}}},
           {"byDay", bucket},
           {"byRole", json::array()},
           {"byModel", json::array()},
           {"jobs",
            {{"collected", 1},
             {"tokensIn", 1},
             {"tokensOut", 1},
             {"avgPerJob", 1},
             {"zeroTokenJobs", 0},
             {"duplicateJobs", 0}}}}
          .dump());

  test::FakePlatform platform;
  platform.dismissed = true;
  AppModel model(platform);
  model.Bootstrap();
  if (!test::WaitFor([&] { return model.EventsLive() && model.Jobs().size() == static_cast<size_t>(jobs); },
                     60s)) {
    fmt::print(stderr, "the app model did not attach\n");
    return 1;
  }
  std::unique_ptr<QWidget> view;
  if (screen == "inbox") {
    view = std::make_unique<InboxView>(model);
#ifdef ORVANE_HAS_CHARTS
  } else if (screen == "usage") {
    view = std::make_unique<UsageView>(model);
#endif
  } else {
    fmt::print(stderr, "unknown screen {}\n", screen);
    return 2;
  }
  view->resize(1240, 800);
  view->show();
  // Settle: the screen's first load and paint.
  QElapsedTimer settle;
  settle.start();
  while (settle.elapsed() < 1500) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);

  // The UI's pauses: the longest gap between two ticks of a 10 ms timer.
  QElapsedTimer tick;
  tick.start();
  int64_t worstGap = 0;
  QTimer beat;
  beat.setInterval(10);
  QObject::connect(&beat, &QTimer::timeout, [&] { worstGap = std::max<int64_t>(worstGap, tick.restart()); });

  int64_t rssBefore = bench::RssKiB();
  double cpuBefore = ThreadCpuMs();
  QElapsedTimer wall;
  wall.start();
  beat.start();
  tick.restart();
  std::string last;
  for (int e = 0; e < events; ++e) {
    int i = e % jobs;
    int round = e / jobs + 1;
    const char* states[] = {"running", "running", "done", "needs_decision", "failed"};
    std::string state = e == events - 1 ? "done" : states[(i + round) % 5];
    json job = Job(i, state, round);
    if (e == events - 1) job["title"] = last = "last event";
    core.Push(json{{"seq", e + 2}, {"type", "job.updated"}, {"ts", 1}, {"data", job}}.dump());
  }
  std::string lastID = fmt::format("job-{:04d}", (events - 1) % jobs);
  bool done = test::WaitFor(
      [&] {
        for (const orvane::app::Job& j : model.Jobs()) {
          if (j.id == lastID) return j.title == last;
        }
        return false;
      },
      600s);
  QCoreApplication::processEvents();
  double cpu = ThreadCpuMs() - cpuBefore;
  int64_t wallMs = wall.elapsed();
  beat.stop();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  int64_t rssAfter = bench::RssKiB();
  if (!done) {
    fmt::print(stderr, "the events were not all handled\n");
    return 1;
  }
  fmt::print("{} {} {} {} {} {:.1f} {} {}\n", screen, events, jobs, rssBefore, rssAfter, cpu, wallMs,
             worstGap);
  model.Shutdown();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "inbox" || mode == "usage") {
    return RunScreen(mode, argc > 2 ? std::atoi(argv[2]) : 2000, argc > 3 ? std::atoi(argv[3]) : 300);
  }
  int events = argc > 1 ? std::atoi(argv[1]) : 2000;
  int jobs = argc > 2 ? std::atoi(argv[2]) : 300;
  fmt::print("{} job events, {} jobs listed\n", events, jobs);
  fmt::print("{:<8} {:>12} {:>12} {:>12} {:>16} {:>10} {:>14}\n", "screen", "rss before", "rss after",
             "growth", "main thread ms", "wall ms", "worst pause ms");
  for (const char* screen : {"usage", "inbox"}) {
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(),
                {QString::fromLatin1(screen), QString::number(events), QString::number(jobs)});
    if (!child.waitForFinished(900000) || child.exitCode() != 0) {
      fmt::print("{:<8} failed\n", screen);
      continue;
    }
    std::string out = child.readAllStandardOutput().trimmed().toStdString();
    char name[16] = {};
    int ev = 0, jb = 0;
    long long before = 0, after = 0, wallMs = 0, gap = 0;
    double cpu = 0;
    if (std::sscanf(out.c_str(), "%15s %d %d %lld %lld %lf %lld %lld", name, &ev, &jb, &before, &after, &cpu,
                    &wallMs, &gap) != 8) {
      fmt::print("{:<8} unreadable: {}\n", screen, out);
      continue;
    }
    fmt::print("{:<8} {:>9} KiB {:>9} KiB {:>9} KiB {:>16.1f} {:>10} {:>14}\n", screen, before, after,
               after - before, cpu, wallMs, gap);
  }
  return 0;
}
