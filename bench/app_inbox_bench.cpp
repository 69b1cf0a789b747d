// Many jobs arriving at once, with each screen of the main window open in turn (the usage screen,
// which draws no jobs but reloads on every recorded use, is the first and the floor).
//
//   app_inbox_bench [--runs N] [JOBS...]  runs every screen for each count, each in a process of
//                                   its own, and prints them side by side (default: 600 and 2000);
//                                   with N runs the screens take turns N times and the medians follow
//   app_inbox_bench SCREEN JOBS      one screen (usage, inbox, library, search, assistant,
//                                   connectors, health) and one count
//
// A scripted core starts with an empty job list; with the screen shown, JOBS "job.created"
// events arrive at once (a batch of links submitted together), then every job is updated twice
// (running with a step, then done or failed, each finished job with its recorded model use), as
// fast as the core can write them. Meanwhile a probe clicks a button of the window every 20 ms.
// Reports:
//   - the longest pause of the UI: the widest gap between two ticks of a 10 ms timer;
//   - the same measured in the main thread's own processor time (the most it spent between two
//     ticks), and its processor time in all: on a loaded machine these show the app's work
//     without the time other programs took;
//   - the click round trip: from a click being posted to the button's answer, p50 and p95;
//   - the resident memory the jobs added, per job;
//   - how long after the last event the app's job list matched the core's (every job there, each
//     in its last state); a run whose list does not match within a minute fails;
//   - the screen's loads of the usage summary (usage only);
//   - the memory still held a minute after the screen was left for another one, against the
//     memory before the storm (MiB), and how long it took to come back within 8 MiB of it.
// Runs without a display (QT_QPA_PLATFORM=offscreen is set when missing).
#include <fmt/format.h>
#include <time.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QMouseEvent>
#include <QProcess>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "App/app_model.h"
#include "Views/main_view.h"
#include "Views/screen_registry.h"
#include "Views/theme.h"
#ifdef ORVANE_HAS_CHARTS
#include "Views/Usage/usage_view.h"
#endif
#include "app_bench.h"
#include "screen_fixtures.h"

using namespace orvane::app;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

json Job(int i, const std::string& state, int round) {
  std::string id = fmt::format("job-{:05d}", i);
  json steps = json::array();
  if (state != "queued") {
    for (const char* step : {"fetch", "extract", "summarize", "classify", "write"}) {
      steps.push_back(
          {{"name", step}, {"state", "ok"}, {"started_at", 1700000000}, {"ms", 120}, {"detail", ""}});
    }
    if (state == "running") steps[static_cast<size_t>(i % 5)]["state"] = "running";
  }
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
            {"title", round == 0 ? "" : fmt::format("第 {} 篇文章：一个不算短的标题，第 {} 轮", i, round)},
            {"steps", steps},
            {"error", state == "failed" ? "抓取失败：连接被拒绝" : ""},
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

// The processor time the calling thread has used, in milliseconds.
double ThreadCPUMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

struct Figures {
  int64_t worstPauseMs = 0;
  double worstBusyMs = 0;
  double cpuMs = 0;
  double clickP50 = 0;
  double clickP95 = 0;
  int clicks = 0;
  int64_t rssBefore = 0;
  int64_t rssAfter = 0;
  int64_t wallMs = 0;
  int64_t matchMs = 0;
  int loads = 0;
  int64_t rssLeft = 0;
  int64_t returnMs = -1;
};

const std::pair<const char*, SidebarItem::Screen> kScreens[] = {
    {"usage", SidebarItem::Screen::Usage},         {"inbox", SidebarItem::Screen::Inbox},
    {"library", SidebarItem::Screen::Library},     {"search", SidebarItem::Screen::Search},
    {"assistant", SidebarItem::Screen::Assistant}, {"connectors", SidebarItem::Screen::Connectors},
    {"health", SidebarItem::Screen::Health},
};

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t at = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
  return v[at];
}

// The usage screen's summary: a month of days, so its chart has something to draw.
void AnswerUsage(test::RouteCore& core) {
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
}

// The stream lines of a burst: every job created, then running, then finished (one in seven
// failed); numbered from 2 on.
std::vector<std::string> EventLines(int jobs) {
  int seq = 2;
  std::vector<std::string> lines;
  for (int i = 0; i < jobs; ++i)
    lines.push_back(
        json{{"seq", seq++}, {"type", "job.created"}, {"ts", 1}, {"data", Job(i, "queued", 0)}}.dump());
  for (int i = 0; i < jobs; ++i)
    lines.push_back(
        json{{"seq", seq++}, {"type", "job.updated"}, {"ts", 1}, {"data", Job(i, "running", 1)}}.dump());
  for (int i = 0; i < jobs; ++i) {
    const char* state = i % 7 == 0 ? "failed" : "done";
    lines.push_back(
        json{{"seq", seq++}, {"type", "job.updated"}, {"ts", 1}, {"data", Job(i, state, 2)}}.dump());
    if (i % 7 != 0) {
      lines.push_back(
          json{{"seq", seq++}, {"type", "usage.recorded"}, {"ts", 1}, {"data", json::object()}}.dump());
    }
  }
  return lines;
}

// The app's job list is the core's: every job there, each in the state the core gave it last.
bool Matches(const AppModel& model, int jobs) {
  if (model.Jobs().size() != static_cast<size_t>(jobs)) return false;
  for (const orvane::app::Job& j : model.Jobs()) {
    int i = std::atoi(j.id.c_str() + 4);
    orvane::jobs::State want = i % 7 == 0 ? orvane::jobs::State::Failed : orvane::jobs::State::Done;
    if (j.state != want) return false;
  }
  return true;
}

// What the window feels like while the jobs arrive: the pauses of its event loop (the longest
// gap between two ticks of a 10 ms timer, and the most processor time the main thread spent
// between two) and the round trip of a click posted every 20 ms, as the window system would.
class UIProbe {
 public:
  UIProbe(QPushButton& button, Figures& f) : button_(button), f_(f) {
    beat_.setInterval(10);
    QObject::connect(&beat_, &QTimer::timeout, [this] {
      f_.worstPauseMs = std::max<int64_t>(f_.worstPauseMs, tick_.restart());
      double now = ThreadCPUMs();
      f_.worstBusyMs = std::max(f_.worstBusyMs, now - cpuAt_);
      cpuAt_ = now;
    });
    clock_.start();
    QObject::connect(&button_, &QPushButton::clicked, [this] {
      if (postedAt_ >= 0) trips_.push_back(static_cast<double>(clock_.nsecsElapsed()) / 1e6 - postedAt_);
      postedAt_ = -1;
    });
    clicker_.setInterval(20);
    QObject::connect(&clicker_, &QTimer::timeout, [this] { Click(); });
  }
  UIProbe(const UIProbe&) = delete;
  UIProbe& operator=(const UIProbe&) = delete;

  void Start() {
    tick_.start();
    cpuStart_ = ThreadCPUMs();
    cpuAt_ = cpuStart_;
    beat_.start();
    clicker_.start();
  }
  // Stops both and puts the main thread's processor time since Start into the figures.
  void Stop() {
    f_.cpuMs = ThreadCPUMs() - cpuStart_;
    beat_.stop();
    clicker_.stop();
  }
  void Report() {
    f_.clicks = static_cast<int>(trips_.size());
    f_.clickP50 = Percentile(trips_, 0.5);
    f_.clickP95 = Percentile(trips_, 0.95);
  }

 private:
  void Click() {
    if (postedAt_ >= 0) return;  // the last one is still on its way
    QPointF at(button_.width() / 2.0, button_.height() / 2.0);
    QPointF global = button_.mapToGlobal(at);
    postedAt_ = static_cast<double>(clock_.nsecsElapsed()) / 1e6;
    QCoreApplication::postEvent(&button_, new QMouseEvent(QEvent::MouseButtonPress, at, global,
                                                          Qt::LeftButton, Qt::LeftButton, Qt::NoModifier));
    QCoreApplication::postEvent(&button_, new QMouseEvent(QEvent::MouseButtonRelease, at, global,
                                                          Qt::LeftButton, Qt::NoButton, Qt::NoModifier));
  }

  QPushButton& button_;
  Figures& f_;
  QTimer beat_;
  QTimer clicker_;
  QElapsedTimer tick_;
  QElapsedTimer clock_;
  double cpuStart_ = 0;
  double cpuAt_ = 0;
  double postedAt_ = -1;
  std::vector<double> trips_;
};

// Keeps the event loop turning for ms milliseconds.
void Spin(int64_t ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

// All jobs at once, then each one running and then finished; written out before the clock
// starts, so the figures hold the app's work only. False when the app did not take every event
// or its list does not match the core's within a minute.
bool Storm(test::RouteCore& core, AppModel& model, int jobs, UIProbe& probe, Figures& f) {
  std::vector<std::string> lines = EventLines(jobs);
  const int lastSeq = static_cast<int>(lines.size()) + 1;
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  f.rssBefore = bench::RssKiB();
  QElapsedTimer wall;
  wall.start();
  probe.Start();
  for (std::string& line : lines) core.Push(std::move(line));
  lines.clear();
  lines.shrink_to_fit();
  bool done = test::WaitFor([&] { return model.LastSeq() == lastSeq; }, 600s);
  QElapsedTimer sinceLast;
  sinceLast.start();
  bool matched = done && test::WaitFor([&] { return Matches(model, jobs); }, 60s);
  f.matchMs = sinceLast.elapsed();
  Spin(500);  // a little longer, so what the screen does after the last event counts too
  f.wallMs = wall.elapsed();
  probe.Stop();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  f.rssAfter = bench::RssKiB();
  if (!done || !matched) {
    fmt::print(stderr, "the events were not all handled (last seq {}, {} jobs, list {})\n", model.LastSeq(),
               model.Jobs().size(), matched ? "matches" : "differs");
    return false;
  }
  return true;
}

// Leaving the screen for another: how much of the memory the storm took is still held, and how
// long it took to come back within 8 MiB of where it was before (at most a minute).
void LeaveScreen(AppModel& model, SidebarItem::Screen screen, Figures& f) {
  model.SetSidebar(
      {screen == SidebarItem::Screen::Search ? SidebarItem::Screen::Library : SidebarItem::Screen::Search,
       std::nullopt});
  QElapsedTimer left;
  left.start();
  constexpr int64_t kNearKiB = 8 * 1024;
  f.rssLeft = f.rssAfter;
  while (left.elapsed() < 60000) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    f.rssLeft = bench::RssKiB();
    if (f.rssLeft <= f.rssBefore + kNearKiB) {
      f.returnMs = left.elapsed();
      break;
    }
  }
}

int RunScreen(const std::string& screen, int jobs) {
  auto it = std::find_if(std::begin(kScreens), std::end(kScreens),
                         [&](const auto& s) { return screen == s.first; });
  if (it == std::end(kScreens)) {
    fmt::print(stderr, "unknown screen {}\n", screen);
    return 2;
  }
  orvane::testkit::TempDir home;
  test::ScopedEnv envHome("ORVANE_HOME", home.Path().string());
  AppLog::Start(home.Path(), "bench");
  test::RouteCore core;
  core.WriteHandshake(home.Path());
  test::AnswerComingUp(core);
  core.Answer("jobs/list", json{{"jobs", json::array()}, {"counts", json::object()}}.dump());
  AnswerUsage(core);

  test::FakePlatform platform;
  platform.dismissed = true;
  AppModel model(platform);
  model.Bootstrap();
  if (!test::WaitFor([&] { return model.EventsLive(); }, 60s)) {
    fmt::print(stderr, "the app model did not attach\n");
    return 1;
  }
  RegisterScreens();
  model.SetSidebar({it->second, std::nullopt});
  QWidget window;
  auto* col = new QVBoxLayout(&window);
  auto* button = new QPushButton(QStringLiteral("探测"), &window);
  col->addWidget(button);
  auto* detail = new DetailView(model, &window);
  col->addWidget(detail, 1);
  window.resize(1240, 800);
  window.show();
  Spin(1500);  // the screen's first load and paint

  Figures f;
  UIProbe probe(*button, f);
  if (!Storm(core, model, jobs, probe, f)) return 1;
#ifdef ORVANE_HAS_CHARTS
  if (auto* usage = qobject_cast<UsageView*>(detail->Current())) f.loads = usage->Loads();
#endif
  LeaveScreen(model, it->second, f);
  probe.Report();
  fmt::print("{} {} {} {:.2f} {:.2f} {} {} {} {} {:.1f} {:.1f} {} {} {} {}\n", screen, jobs, f.worstPauseMs,
             f.clickP50, f.clickP95, f.clicks, f.rssBefore, f.rssAfter, f.wallMs, f.worstBusyMs, f.cpuMs,
             f.matchMs, f.loads, f.rssLeft, f.returnMs);
  model.Shutdown();
  return 0;
}

// One child run's figures as printed by RunScreen.
struct Run {
  long long pause = 0;
  double p50 = 0;
  double p95 = 0;
  int clicks = 0;
  double kibPerJob = 0;
  long long wallMs = 0;
  double busy = 0;
  double cpu = 0;
  long long matchMs = 0;
  int loads = 0;
  double leftMiB = 0;
  long long returnMs = -1;
};

std::optional<Run> RunChild(const char* screen, int jobs) {
  QProcess child;
  child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  child.start(QCoreApplication::applicationFilePath(), {QString::fromLatin1(screen), QString::number(jobs)});
  if (!child.waitForFinished(900000) || child.exitCode() != 0) {
    fmt::print("{:<6} {:>6} failed\n", screen, jobs);
    return std::nullopt;
  }
  std::string out = child.readAllStandardOutput().trimmed().toStdString();
  char name[16] = {};
  int n = 0;
  long long before = 0, after = 0, left = 0;
  Run r;
  if (std::sscanf(out.c_str(), "%15s %d %lld %lf %lf %d %lld %lld %lld %lf %lf %lld %d %lld %lld", name, &n,
                  &r.pause, &r.p50, &r.p95, &r.clicks, &before, &after, &r.wallMs, &r.busy, &r.cpu,
                  &r.matchMs, &r.loads, &left, &r.returnMs) != 15 ||
      n <= 0) {
    fmt::print("{:<6} unreadable: {}\n", screen, out);
    return std::nullopt;
  }
  r.kibPerJob = static_cast<double>(after - before) / n;
  r.leftMiB = static_cast<double>(left - before) / 1024;
  return r;
}

void PrintRun(const std::string& label, int jobs, const Run& r, double floorP95) {
  std::string ratio = floorP95 > 0 ? fmt::format(" ({:.2f}x)", r.p95 / floorP95) : std::string();
  fmt::print(
      "{:<17} {:>6} {:>9} {:>8.1f} {:>8.2f} {:>14} {:>7} {:>12.1f} {:>8} {:>8.0f} {:>9} {:>6} {:>8.1f} "
      "{:>9}\n",
      label, jobs, r.pause, r.busy, r.p50, fmt::format("{:.2f}{}", r.p95, ratio), r.clicks, r.kibPerJob,
      r.wallMs, r.cpu, r.matchMs, r.loads, r.leftMiB, r.returnMs);
}

// The middle value of each figure over the runs.
Run Median(std::vector<Run> runs) {
  auto mid = [&](auto field) {
    std::vector<double> v;
    for (const Run& r : runs) v.push_back(static_cast<double>(r.*field));
    return Percentile(v, 0.5);
  };
  Run m;
  m.pause = static_cast<long long>(mid(&Run::pause));
  m.p50 = mid(&Run::p50);
  m.p95 = mid(&Run::p95);
  m.clicks = static_cast<int>(mid(&Run::clicks));
  m.kibPerJob = mid(&Run::kibPerJob);
  m.wallMs = static_cast<long long>(mid(&Run::wallMs));
  m.busy = mid(&Run::busy);
  m.cpu = mid(&Run::cpu);
  m.matchMs = static_cast<long long>(mid(&Run::matchMs));
  m.loads = static_cast<int>(mid(&Run::loads));
  m.leftMiB = mid(&Run::leftMiB);
  m.returnMs = static_cast<long long>(mid(&Run::returnMs));
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  Theme::InstallStyle();
  std::string mode = argc > 1 ? argv[1] : "";
  for (const auto& [name, screen] : kScreens) {
    if (mode == name) return RunScreen(mode, argc > 2 ? std::atoi(argv[2]) : 600);
  }
  int runs = 1;
  std::vector<int> counts;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else {
      counts.push_back(std::atoi(argv[i]));
    }
  }
  if (counts.empty()) counts = {600, 2000};
  fmt::print("{:<17} {:>6} {:>9} {:>8} {:>8} {:>14} {:>7} {:>12} {:>8} {:>8} {:>9} {:>6} {:>8} {:>9}\n",
             "screen", "jobs", "pause ms", "busy ms", "p50 ms", "click p95 ms", "clicks", "KiB per job",
             "wall ms", "cpu ms", "match ms", "loads", "left MiB", "back ms");
  for (int jobs : counts) {
    // The screens take turns, so a change in the machine's load falls on all alike; the usage
    // screen's click p95 is the floor the others are set against.
    std::map<std::string, std::vector<Run>> all;
    for (int run = 0; run < runs; ++run) {
      double floor = 0;
      for (const auto& [name, screen] : kScreens) {
        auto r = RunChild(name, jobs);
        if (!r) continue;
        all[name].push_back(*r);
        if (std::string(name) == "usage") floor = r->p95;
        PrintRun(name, jobs, *r, std::string(name) == "usage" ? 0 : floor);
      }
    }
    if (runs > 1) {
      double floor = all.count("usage") ? Median(all["usage"]).p95 : 0;
      for (const auto& [name, screen] : kScreens) {
        if (all[name].empty()) continue;
        PrintRun(std::string(name) + " median", jobs, Median(all[name]),
                 std::string(name) == "usage" ? 0 : floor);
      }
    }
  }
  return 0;
}
