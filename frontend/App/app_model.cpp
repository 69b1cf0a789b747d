/*
 * Keeps the app's picture of the core: it starts the daemon, loads the core's state over the API,
 * follows its event stream and turns user actions into API calls. Connect leads to RunConnect,
 * which makes the client, runs RefreshAll and then opens the stream; events either patch the held
 * state or ask for a refresh. Most state is written through Set, which signals only a difference,
 * while the job list is edited in place and announced in batches by FlushJobs. Delayed work checks
 * a shared flag when it wakes, so cancelling means lowering or raising that flag. There are no
 * locks: the state belongs to the thread of the model's event loop.
 */
#include "App/app_model.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QTimer>
#include <QUuid>
#include <algorithm>
#include <cmath>
#include <deque>
#include <filesystem>
#include <system_error>
#include <utility>

#include "Core/app_log.h"
#include "Util/qt_text.h"
#include "textutil/url.h"

namespace orvane::app {

namespace {

// A value that is neither bool nor int64_t has to be a string: std::get throws for anything else,
// so a new alternative in ParamValue needs a branch here.
QJsonValue ToJSON(const ParamValue& v) {
  if (const bool* b = std::get_if<bool>(&v)) return QJsonValue(*b);
  if (const int64_t* i = std::get_if<int64_t>(&v)) return QJsonValue(static_cast<qint64>(*i));
  return QJsonValue(Q(std::get<std::string>(v)));
}

QJsonObject ToJSON(const Params& params) {
  QJsonObject o;
  for (const auto& [k, v] : params) o.insert(Q(k), ToJSON(v));
  return o;
}

std::optional<double> Secs(Seconds s) { return s.count(); }

// How long the event stream's lines are taken at a stretch before the window gets its turn.
constexpr int64_t kEventSliceNs = 8'000'000;

// A state for which Known() gives nothing counts as finished here, so TrimJobs may drop such a
// job.
bool Unfinished(const Term<jobs::State>& state) { return state.Known() && !jobs::Terminal(*state.Known()); }

// Calls done once all n parts have called the returned function.
std::function<void()> Join(int n, std::function<void()> done) {
  // Copies of the returned function share this counter, so one function handed to five refreshers
  // still counts down from 5. A part that calls twice brings done too early, and a part that does
  // not call holds it back for good.
  auto left = std::make_shared<int>(n);
  return [left, done = std::move(done)] {
    if (--*left == 0 && done) done();
  };
}

// The query items of a deep link as the platform's URL parser gives them: name, then a value
// only when the item has "=".
struct QueryItem {
  std::string name;
  std::optional<std::string> value;
};

// Decodes %XX only. A "+" stays a plus sign, so a space in a deep link has to be written as %20.
std::string PercentDecode(const std::string& s) {
  return QByteArray::fromPercentEncoding(QByteArray::fromStdString(s)).toStdString();
}

}  // namespace

// One subscription to the core's events, kept while its stream is closed and reopened: OpenStream
// swaps the stream but leaves the backoff and the failure count. Cancelling is final, and
// StartEvents makes a new task instead of reviving an old one.
struct AppModel::EventTask {
  bool cancelled = false;
  // Lines read but not yet taken, and the step that takes them.
  std::deque<QByteArray> pending;
  // Set while a drain step is queued, so lines that arrive meanwhile join pending without queuing
  // a second step.
  bool draining = false;
  std::function<void()> drain;
  // Seconds to wait before the next reopen. Each reopen doubles it up to eventBackoffMax, and each
  // decoded event puts it back to eventBackoffStart.
  double backoff = 1;
  // Stream ends since the last stream that carried an event, that one included; StreamEnded
  // compares it with the limit for cores this app did not start.
  int failures = 0;
  // Set at the first reopen and kept from then on; together with received it marks the first event
  // after a gap.
  bool reopened = false;
  bool received = false;
  // Becomes null when the stream object is destroyed, so Cancel may come late.
  QPointer<LineStream> stream;

  // The flag goes up before the stream is cancelled, so an onEnd set off by this call finds the
  // task cancelled and StreamEnded plans no reopen.
  void Cancel() {
    cancelled = true;
    if (stream) stream->Cancel();
  }
};

AppModel::AppModel(Platform& platform, ModelOptions options, QObject* parent)
    : QObject(parent),
      platform_(platform),
      options_(std::move(options)),
      daemon_(new DaemonController(options_.daemon, this)) {}

AppModel::~AppModel() {
  // The stream's callbacks share the task and may outlive the model's members, so the task is
  // cancelled before those go.
  if (eventTask_) eventTask_->Cancel();
}

// Writes the slot and signals, but only when the value differs. The signal follows the write, so a
// directly connected slot reads the new state. T is deduced from both arguments, which is why
// callers wrap a plain value in std::optional themselves.
template <typename T>
void AppModel::Set(T& slot, T value, AppProperty p) {
  if (slot == value) return;
  slot = std::move(value);
  emit Changed(p);
}

void AppModel::SetConnection(Connection c) { Set(connection_, std::move(c), AppProperty::Connection); }

void AppModel::SetLibrary(std::optional<LibraryInfo> info) {
  // The open article belongs to the library it was opened in: another library closes it.
  std::string before = library_ ? library_->root : std::string();
  std::string after = info ? info->root : std::string();
  // An empty root before means that no library was held, so the first one to load leaves an
  // already chosen article open. Going from "/a" to "/b", or to none, closes it, and observers
  // hear of that while library_ still has the old value.
  if (!before.empty() && before != after) SetOpenArticle(std::nullopt);
  library_ = std::move(info);
  emit Changed(AppProperty::Library);  // library information has no equality: every write tells
}

void AppModel::SetSidebar(SidebarItem item) { Set(sidebar_, std::move(item), AppProperty::Sidebar); }
void AppModel::BumpLibraryRevision() {
  // A raised number differs from the held one, so Set signals even though nothing here knows which
  // part of the library changed.
  Set(libraryRevision_, libraryRevision_ + 1, AppProperty::LibraryRevision);
}
void AppModel::SetOpenArticle(std::optional<std::string> id) {
  Set(openArticle_, std::move(id), AppProperty::OpenArticle);
}
// Sends two signals, one after the other: an observer of Providers that reads the roles at once
// still sees the old ones.
void AppModel::ApplyProviders(ProvidersOut out) {
  Set(providers_, std::move(out.providers), AppProperty::Providers);
  Set(roles_, std::move(out.roles), AppProperty::Roles);
}
void AppModel::SetShowOnboarding(bool show) { Set(showOnboarding_, show, AppProperty::ShowOnboarding); }
void AppModel::ClearToast() { Set(toast_, std::optional<Toast>(), AppProperty::Toast); }

// The model is the timer's context, so fn does not run once the model is destroyed. The time is
// cut to whole milliseconds and a negative one becomes 0, which still means a later turn of the
// event loop and not a direct call.
void AppModel::After(Seconds d, std::function<void()> fn) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d);
  QTimer::singleShot(std::max<int64_t>(0, ms.count()), this, std::move(fn));
}

// Guards the actions a user asks for: without a client it shows the error and runs fail, so the
// caller only has to return and must not answer its callback again. The refreshers test api_
// themselves and stay silent.
bool AppModel::RequireAPI(const std::function<void()>& fail) {
  if (api_) return true;
  Report(CallFailure{false, APIError::Unreachable(kCoreNotReady)});
  if (fail) fail();
  return false;
}

// ---- connection lifecycle ----

void AppModel::Bootstrap() {
  // A second call does nothing, so the exit callback is installed and the first connect begun just
  // once.
  if (started_) return;
  started_ = true;
  // The daemon controller keeps this callback, and the QPointer lets it find the model gone
  // instead of calling into it.
  QPointer<AppModel> self(this);
  daemon_->onUnexpectedExit = [self](const std::string& message) {
    if (self) self->DaemonDied(message);
  };
  if (platform_.NotificationsAvailable()) platform_.RequestNotificationPermission();
  Connect();
}

// Runs one connect at a time. Calls that come during a run are collected and answered together by
// one further run: three such calls cost one more connect, and all three callbacks run at its end.
void AppModel::Connect(Done done) {
  if (connecting_) {
    queuedConnects_.push_back(std::move(done));
    return;
  }
  connecting_ = true;
  RunConnect([this, done = std::move(done)] {
    // Lowered before done runs, so done may itself call Connect and start a run; the waiting
    // callers then queue behind that one.
    connecting_ = false;
    if (done) done();
    if (!queuedConnects_.empty()) {
      // The list is emptied before Connect is called, because callers arriving during the new run
      // append to it again.
      std::vector<Done> waiting = std::move(queuedConnects_);
      queuedConnects_.clear();
      Connect([waiting] {
        for (const Done& d : waiting) {
          if (d) d();
        }
      });
    }
  });
}

// Every path has to end in done, on failure too: Connect lowers connecting_ there, and without it
// each later Connect would just be queued.
void AppModel::RunConnect(Done done) {
  SetConnection({Connection::State::Starting, {}});
  auto started = options_.now();
  daemon_->Start([this, started, done = std::move(done)](std::expected<Handshake, DaemonError> hs) {
    if (!hs) {
      SetConnection({Connection::State::Failed, hs.error().Description()});
      ScheduleRetry();
      return done();
    }
    if (api_) api_->Retire();
    api_ = new APIClient(hs->port, hs->token,
                         ClientOptions{std::chrono::duration_cast<std::chrono::milliseconds>(
                             options_.timings.watchdogInterval)},
                         this);
    // ApplyEvent only raises lastSeq_. Without this reset, a core that counts from the beginning
    // again would be asked for events since the old, higher number.
    lastSeq_ = 0;
    // Ready means that a client exists. The lists are still loading at this point and the event
    // stream is not open yet.
    SetConnection({Connection::State::Ready, {}});
    connectedAt_ = options_.now();
    RefreshAll([this, started, done] {
      int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(options_.now() - started).count();
      bool ready = info_ && info_->libraryReady;
      AppLog::Log(LogLevel::Info, "connected to core", {{"ms", ms}, {"library_ready", ready}});
      // Opened once all five refreshes have answered, so events land on loaded lists and are not
      // overwritten by a listing asked for before them.
      StartEvents();
      // When the info call failed and no earlier info is held, ready is false as well, so
      // onboarding shows then too unless it was dismissed.
      if (!ready && !platform_.OnboardingDismissed()) SetShowOnboarding(true);
      done();
    });
  });
}

// The five calls run side by side and may answer in any order. A failed one counts as done as
// well, so done means "all answered", not "all fresh". The number given to Join has to match the
// calls below it.
void AppModel::RefreshAll(Done done) {
  auto part = Join(5, std::move(done));
  RefreshInfo(part);
  RefreshLibrary(part);
  RefreshSettings(part);
  RefreshJobs(part);
  RefreshConnectors(part);
}

void AppModel::ScheduleRetry() {
  // The count survives a successful connect. It goes back to 0 in Reconnect, or in DaemonDied
  // after a connection that outlasted longConnection.
  int n = ++retryAttempt_;
  // Attempt n waits retryBase * 2^(n-1), capped at retryMax: with a base of 1 s and a cap of 30 s
  // the waits are 1, 2, 4, 8, 16 and then 30 seconds.
  double delay =
      std::min(options_.timings.retryMax.count(), options_.timings.retryBase.count() * std::pow(2.0, n - 1));
  AppLog::Log(LogLevel::Warn, "core is not running, will retry automatically",
              {{"attempt", n}, {"in_seconds", static_cast<int64_t>(delay)}});
  ScheduleConnect(Seconds(delay));
}

void AppModel::ScheduleConnect(Seconds after) {
  // At most one scheduled connect is live. The timer of an earlier one still fires, but finds its
  // own flag false and does nothing.
  if (retryTask_) *retryTask_ = false;
  auto alive = std::make_shared<bool>(true);
  retryTask_ = alive;
  After(after, [this, alive] {
    if (!*alive) return;
    // The connect runs on its own: cancelling the schedule later does not stop it.
    QTimer::singleShot(0, this, [this] { Connect(); });
  });
}

void AppModel::DaemonDied(const std::string& message) {
  // Cancelled before the client is retired, so a stream end that follows from it does not start a
  // reconnect beside the restart planned below.
  if (eventTask_) eventTask_->Cancel();
  Set(eventsLive_, false, AppProperty::EventsLive);
  if (api_) api_->Retire();
  api_ = nullptr;
  SetConnection({Connection::State::Failed, message});
  auto now = options_.now();
  // Only a connection that lasted clears the backoff; a core that connects and soon exits again
  // keeps climbing the retry delays.
  if (connectedAt_ && now - *connectedAt_ > options_.timings.longConnection) retryAttempt_ = 0;
  // Restarts that have left the window are dropped before counting. With a limit of 3, the first
  // three exits inside the window restart after restartDelay; the fourth finds 3 entries and goes
  // to ScheduleRetry, which adds no entry here.
  std::erase_if(restartTimes_, [&](auto t) { return now - t >= options_.timings.restartWindow; });
  int recent = static_cast<int>(restartTimes_.size());
  if (recent >= options_.timings.restartsBeforeSlow) {
    AppLog::Log(LogLevel::Error, "core keeps exiting, switching to slow automatic retries",
                {{"restarts_in_last_minute", recent}});
    ScheduleRetry();
    return;
  }
  restartTimes_.push_back(now);
  AppLog::Log(LogLevel::Warn, "restarting core automatically",
              {{"attempt_in_last_minute", static_cast<int64_t>(restartTimes_.size())}});
  ScheduleConnect(options_.timings.restartDelay);
}

void AppModel::Reconnect(Done done) {
  AppLog::Log(LogLevel::Info, "reconnect requested");
  // The pending retry and its count go first, so the connect after Stop begins a new series of
  // delays. The stream's task is cancelled before the daemon stops, or the end of the stream would
  // plan a reopen or another reconnect.
  if (retryTask_) *retryTask_ = false;
  retryAttempt_ = 0;
  if (eventTask_) eventTask_->Cancel();
  daemon_->Stop([this, done = std::move(done)] {
    if (api_) api_->Retire();
    api_ = nullptr;
    Connect(done);
  });
}

void AppModel::Shutdown() {
  AppLog::Log(LogLevel::Info, "app terminating");
  // The timer and the stream are silenced before the core is stopped, so neither of them brings up
  // a new connect during shutdown.
  if (retryTask_) *retryTask_ = false;
  if (eventTask_) eventTask_->Cancel();
  daemon_->StopNow();
}

// ---- event stream ----

void AppModel::StartEvents() {
  // The old task is cancelled before it is replaced, so that a single stream feeds the model.
  if (eventTask_) eventTask_->Cancel();
  auto task = std::make_shared<EventTask>();
  eventTask_ = task;
  OpenStream(task, api_);
}

// Uses the client the caller took, not whatever api_ holds by now. If that client is gone, the
// task stops here without a retry, and the next successful connect makes a new one.
void AppModel::OpenStream(const std::shared_ptr<EventTask>& task, QPointer<APIClient> client) {
  if (task->cancelled || !client) return;
  // Sends the highest sequence number applied so far, which tells the core where this model left
  // off.
  LineStream* stream = client->Lines("system/events", QJsonObject{{"since", static_cast<qint64>(lastSeq_)}},
                                     options_.timings.eventStall.count());
  task->stream = stream;
  task->received = false;
  // Applies one line. The task comes as a plain pointer argument and is not captured, because a
  // copy of this lambda lives in task->drain, where a captured shared_ptr would make the task keep
  // itself alive.
  auto take = [this](EventTask* owner, const QByteArray& line) {
    if (owner->cancelled) return;
    // A core that answers with something other than events is not a working core, however
    // steadily it answers: the footer must not call it running.
    auto event = DecodeEvent(std::string_view(line.constData(), static_cast<size_t>(line.size())));
    // received and backoff stay as they are here, so a stream that brought nothing but such lines
    // ends as one that delivered no event and adds to the failures.
    if (!event) {
      Set(eventsLive_, false, AppProperty::EventsLive);
      return;
    }
    // The first event after a reopen. RefreshAll has read its own lists again but does not raise
    // these two counters, so they are raised here, once per reopened stream, in case the gap hid a
    // library or usage event.
    if (owner->reopened && !owner->received) {
      Set(libraryRevision_, libraryRevision_ + 1, AppProperty::LibraryRevision);
      Set(usageRevision_, usageRevision_ + 1, AppProperty::UsageRevision);
    }
    if (!eventsLive_) {
      AppLog::Log(LogLevel::Info, "event stream live", {{"since", lastSeq_}});
      Set(eventsLive_, true, AppProperty::EventsLive);
    }
    ApplyEvent(std::move(*event));
    // Set after the check above, which needs it false for the first event of a reopened stream.
    owner->received = true;
    owner->backoff = options_.timings.eventBackoffStart.count();
  };
  // A burst of events (hundreds of jobs at once) is taken a few milliseconds at a time, so the
  // window keeps answering in between.
  std::weak_ptr<EventTask> weak = task;
  // Holds the task weakly, since the task owns this function and a strong reference would form a
  // cycle. The lock also keeps the task alive for the length of one step.
  task->drain = [this, weak, take] {
    auto t = weak.lock();
    if (!t) return;
    // Lowered at the start, so that a line arriving after this step has emptied the queue can
    // queue the next one.
    t->draining = false;
    QElapsedTimer slice;
    slice.start();
    while (!t->pending.empty() && !t->cancelled) {
      QByteArray line = std::move(t->pending.front());
      t->pending.pop_front();
      take(t.get(), line);
      // The clock is read after a line has been taken, so each step gets at least one line done
      // even when that line alone outlasts the slice.
      if (!t->pending.empty() && slice.nsecsElapsed() >= kEventSliceNs) {
        t->draining = true;
        // The zero timer hands control back to the event loop before the rest is taken. Order
        // holds, because new lines join at the back of pending.
        QTimer::singleShot(0, this, t->drain);
        return;
      }
    }
  };
  // Only stores the line and leaves decoding to the drain step. This callback may hold the task
  // strongly, as the task points back to the stream through a QPointer and so forms no cycle.
  stream->onLine = [this, task](const QByteArray& line) {
    if (task->cancelled) return;
    task->pending.push_back(line);
    if (task->draining) return;
    task->draining = true;
    QTimer::singleShot(0, this, task->drain);
  };
  // Empties the queue in one go, without slices: the reopen sends lastSeq_, and StreamEnded reads
  // received, so both have to cover these lines first.
  stream->onEnd = [this, task, take](const std::optional<APIError>& error) {
    // What the stream delivered comes before its end.
    while (!task->pending.empty() && !task->cancelled) {
      QByteArray line = std::move(task->pending.front());
      task->pending.pop_front();
      take(task.get(), line);
    }
    StreamEnded(task, error);
  };
}

// Chooses between reopening the stream and restarting the core. When the stream of a core this app
// started has stalled, the core is pinged first: an answer means that just the stream is reopened,
// silence means Reconnect. Every other end goes straight to goOn.
void AppModel::StreamEnded(const std::shared_ptr<EventTask>& task, const std::optional<APIError>& error) {
  Set(eventsLive_, false, AppProperty::EventsLive);
  if (task->cancelled) return;
  auto goOn = [this, task, error] {
    if (task->cancelled) return;
    // A stream that carried events restarts the count at 1 and an empty one adds to it: one good
    // stream followed by two empty ones gives 1, 2, 3.
    task->failures = task->received ? 1 : task->failures + 1;
    AppLog::Log(LogLevel::Warn, "event stream disconnected",
                {{"err", error ? error->message : std::string("closed by the core")},
                 {"received", task->received},
                 {"failures", task->failures},
                 {"retry_in", task->backoff}});
    // A core this app did not start is taken for gone after enough ends in a row without an event.
    // For an owned core the stream is simply reopened, since DaemonDied deals with its exit.
    if (task->failures >= options_.timings.attachedFailuresBeforeReconnect && !daemon_->OwnsProcess()) {
      AppLog::Log(LogLevel::Warn, "attached core is gone, reconnecting", {{"failures", task->failures}});
      task->cancelled = true;
      // Put off to the next turn of the loop, so Reconnect does not run inside a callback of the
      // stream it is about to replace.
      QTimer::singleShot(0, this, [this] { Reconnect(); });
      return;
    }
    After(Seconds(task->backoff), [this, task] {
      if (task->cancelled) return;
      // Doubled after the wait, so the wait just over used the old value: from 1 with a cap of 10,
      // the waits are 1, 2, 4, 8 and 10 seconds as long as no event comes.
      task->backoff = std::min(options_.timings.eventBackoffMax.count(), task->backoff * 2);
      task->reopened = true;
      QPointer<APIClient> client = api_;
      if (!client) return;
      // The lists are read again before the stream opens, as changes made during the gap may not
      // come back as events.
      RefreshAll([this, task, client] {
        if (task->cancelled || !client) return;
        OpenStream(task, client);  // the client read before the refresh
      });
    });
  };
  if (error && error->code == "stalled" && daemon_->OwnsProcess()) {
    std::string stalled = error->message;
    CoreResponds([this, task, stalled, goOn](bool alive) {
      // The ping takes time. If a reconnect or an exit cancelled the task meanwhile, that path has
      // taken over and nothing may be done twice.
      if (task->cancelled) return;
      if (!alive) {
        AppLog::Log(LogLevel::Error, "core is not responding, restarting it", {{"stalled", stalled}});
        task->cancelled = true;
        QTimer::singleShot(0, this, [this] { Reconnect(); });
        return;
      }
      goOn();
    });
    return;
  }
  goOn();
}

void AppModel::CoreResponds(std::function<void(bool)> done) {
  if (!api_) return done(false);
  Ping(1, std::move(done));
}

// Tries twice at most, pingGap apart, and looks at api_ anew each time, so a client dropped during
// the pause gives false. Any successful reply counts as alive, whatever its body says; a cancelled
// call counts as a failed attempt.
void AppModel::Ping(int attempt, std::function<void(bool)> done) {
  if (!api_) return done(false);
  api_->RoundTrip(
      "system/ping", QJsonObject(), Secs(options_.timings.pingTimeout),
      [this, attempt, done = std::move(done)](CallResult<QByteArray>&& r) {
        if (r) return done(true);
        std::string err = r.error().cancelled ? "cancelled" : r.error().error.message;
        AppLog::Log(LogLevel::Warn, "core did not answer ping", {{"attempt", attempt}, {"err", err}});
        if (attempt >= 2) return done(false);
        After(options_.timings.pingGap, [this, done] { Ping(2, done); });
      });
}

// Applies one line outside the stream's path: it leaves eventsLive_, the backoff and the revision
// counters of a reopen alone, and drops a line that does not decode.
void AppModel::HandleEvent(const QByteArray& line) {
  if (auto event = DecodeEvent(std::string_view(line.constData(), static_cast<size_t>(line.size()))))
    ApplyEvent(std::move(*event));
}

// Events that carry the new data patch the held state, while those that only tell of a change
// start a refresh, mostly through a timer so that it begins after this call. Data of an unexpected
// kind is passed over, and an unknown type does no more than move lastSeq_. The event is taken by
// value so that its payload can be moved out.
void AppModel::ApplyEvent(StreamEvent event) {
  const EventEnvelope& env = event.envelope;
  // Does not go back: after 12, a late 9 leaves lastSeq_ at 12, though that event is still applied
  // below.
  if (env.seq) lastSeq_ = std::max(lastSeq_, *env.seq);
  const std::string& type = env.type;
  if (type == "job.created" || type == "job.updated") {
    if (Job* job = std::get_if<Job>(&event.data)) UpsertJob(std::move(*job));
  } else if (type == "job.deleted") {
    if (const auto* gone = std::get_if<JobDeleted>(&event.data)) {
      if (std::erase_if(jobs_, [&](const Job& j) { return j.id == gone->id; }) > 0) {
        ForgetJob(gone->id);
        // The erase did not go through Tally, so the local counts are rebuilt before RecountJobs
        // copies them into jobCounts_.
        RetallyJobs();
        RecountJobs();
        ChangedJobs(false);
      }
      // Runs even when the job was not held here: the local recount covers just the tallied
      // states, and the other counts come with the listing.
      QTimer::singleShot(0, this, [this] { RefreshJobs(); });
    }
  } else if (type == "job.cleared") {
    QTimer::singleShot(0, this, [this] { RefreshJobs(); });
  } else if (type == "library.indexing") {
    if (const auto* p = std::get_if<IndexingProgress>(&event.data)) {
      std::optional<IndexingProgress> progress;
      // Progress is shown only while work is left: 39 of 40 sets it, 40 of 40 clears it without
      // waiting for "library.indexed".
      if (p->done < p->total) progress = *p;
      Set(indexing_, progress, AppProperty::Indexing);
    }
  } else if (type == "library.indexed") {
    Set(indexing_, std::optional<IndexingProgress>(), AppProperty::Indexing);
    ScheduleLibraryRefresh();
  } else if (type == "library.changed" || type == "library.synced" || type == "library.opened") {
    ScheduleLibraryRefresh();
  } else if (type == "settings.changed") {
    AppLog::RefreshPolicy();
    QTimer::singleShot(0, this, [this] { RefreshSettings([this] { RefreshInfo(); }); });
  } else if (type == "usage.recorded") {
    Set(usageRevision_, usageRevision_ + 1, AppProperty::UsageRevision);
  } else if (type == "git.push") {
    if (auto* p = std::get_if<PushState>(&event.data))
      Set(gitPush_, std::optional(std::move(*p)), AppProperty::GitPush);
  } else if (type == "connector.status") {
    if (const auto* p = std::get_if<Connector>(&event.data)) {
      const Connector& ev = *p;
      // The running number lets RefreshConnectors tell whether this status came before or after it
      // asked for a listing.
      connectorStatus_[ev.id] = {++statusEvents_, ev};
      auto it = std::find_if(connectors_.begin(), connectors_.end(),
                             [&](const Connector& c) { return c.id == ev.id; });
      if (it == connectors_.end()) {
        QTimer::singleShot(0, this, [this] { RefreshConnectors(); });
      } else {
        // Changed in a copy, because Set compares with the held list: after an edit in place it
        // would find no difference and send no signal.
        std::vector<Connector> next = connectors_;
        ApplyConnectorStatus(next[static_cast<size_t>(it - connectors_.begin())], ev);
        Set(connectors_, std::move(next), AppProperty::Connectors);
      }
    }
  } else if (type == "connector.paired") {
    QTimer::singleShot(0, this, [this] { RefreshConnectors(); });
  }
}

// The first change arms the timer and later ones are absorbed until it fires. They do not extend
// the wait, so a steady flow of changes still gets a refresh after each libraryDebounce.
void AppModel::ScheduleLibraryRefresh() {
  if (libraryRefreshPending_) return;
  libraryRefreshPending_ = true;
  After(options_.timings.libraryDebounce, [this] {
    // Lowered before the refresh starts, so a change that comes while it runs arms another one.
    libraryRefreshPending_ = false;
    Set(libraryRevision_, libraryRevision_ + 1, AppProperty::LibraryRevision);
    RefreshLibrary([this] { RefreshInfo(); });
  });
}

// ---- refreshers ----

void AppModel::RefreshInfo(Done done) {
  // The rule for the refreshers: without a client, or after a failed call, the held state stays,
  // the user is told nothing, and done is still called. Join in RefreshAll depends on that last
  // part.
  if (!api_) return done ? done() : void();
  api_->PostOptional<SystemInfo>("system/info", {}, std::nullopt,
                                 [this, done](CallResult<std::optional<SystemInfo>>&& r) {
                                   if (r && *r) Set(info_, *r, AppProperty::Info);
                                   if (done) done();
                                 });
}

void AppModel::RefreshLibrary(Done done) {
  if (!api_) return done ? done() : void();
  // Both calls go to this one client. If the core is replaced between them, the categories of the
  // new core are not mixed with library information from the old one.
  QPointer<APIClient> client = api_;
  client->Post<LibraryInfo>(
      "library/info", {}, std::nullopt, [this, client, done](CallResult<LibraryInfo>&& r) {
        if (!r) return done ? done() : void();
        bool configured = r->configured;
        SetLibrary(std::move(*r));
        // A core without a library has no categories to ask for, so the held ones are cleared here
        // and the second call is skipped.
        if (!configured) {
          Set(categories_, std::vector<Category>(), AppProperty::Categories);
          return done ? done() : void();
        }
        if (!client) return done ? done() : void();
        client->Post<CategoriesOut>("library/categories", {}, std::nullopt,
                                    [this, done](CallResult<CategoriesOut>&& c) {
                                      if (c) {
                                        Set(categories_, std::move(c->categories), AppProperty::Categories);
                                        // Has to follow the write above, since it looks for the
                                        // selected category in categories_.
                                        LeaveVanishedCategory();
                                      }
                                      if (done) done();
                                    });
      });
}

void AppModel::RefreshSettings(Done done) {
  if (!api_) return done ? done() : void();
  api_->Post<CoreSettings>("settings/get", {}, std::nullopt, [this, done](CallResult<CoreSettings>&& r) {
    if (r) Set(settings_, std::optional(std::move(*r)), AppProperty::Settings);
    // Also runs when the settings call failed, so providers stay current and done is passed along
    // the chain.
    RefreshProviders(done);
  });
}

void AppModel::RefreshProviders(Done done) {
  if (!api_) return done ? done() : void();
  api_->Post<ProvidersOut>("providers/list", {}, std::nullopt, [this, done](CallResult<ProvidersOut>&& r) {
    if (r) {
      Set(providers_, std::move(r->providers), AppProperty::Providers);
      Set(roles_, std::move(r->roles), AppProperty::Roles);
    }
    if (done) done();
  });
}

// Lays a status event over a listed connector field by field; the callers have matched the id
// already. A status field added to Connector has to be copied here too, or events will leave it at
// its listed value.
void AppModel::ApplyConnectorStatus(Connector& c, const Connector& ev) {
  // The event carries no settings and no secret names: those stay as listed.
  c.name = ev.name;
  c.enabled = ev.enabled;
  c.state = ev.state;
  c.detail = ev.detail;
  c.since = ev.since;
  c.lastError = ev.lastError;
  c.lastEventAt = ev.lastEventAt;
  c.reconnects = ev.reconnects;
  c.received = ev.received;
  c.owner = ev.owner;
  c.ownerName = ev.ownerName;
  c.pairCode = ev.pairCode;
  c.configured = ev.configured;
}

void AppModel::RefreshConnectors(Done done) {
  if (!api_) return done ? done() : void();
  QPointer<APIClient> client = api_;
  auto list = [this, client, done] {
    if (!client) return done ? done() : void();
    // A status event that comes while the listing is on its way is newer than what the listing
    // may say: it is laid over the listing, so old counts and states never come back.
    uint64_t asked = statusEvents_;
    client->Post<ConnectorsOut>("connectors/list", {}, std::nullopt,
                                [this, done, asked](CallResult<ConnectorsOut>&& r) {
                                  if (r) {
                                    for (Connector& c : r->connectors) {
                                      auto it = connectorStatus_.find(c.id);
                                      // Only statuses numbered after the request win: if asked was
                                      // 7, a status with number 8 is laid over the listing, while
                                      // number 7 was known when the listing was requested and
                                      // gives way to it.
                                      if (it != connectorStatus_.end() && it->second.first > asked)
                                        ApplyConnectorStatus(c, it->second.second);
                                    }
                                    Set(connectors_, std::move(r->connectors), AppProperty::Connectors);
                                  }
                                  if (done) done();
                                });
  };
  // The kinds are fetched while none are held and then kept, across reconnects as well. A failed
  // kinds call still goes on to the listing, and the next refresh asks for the kinds again.
  if (!connectorKinds_.empty()) return list();
  client->Post<KindsOut>("connectors/kinds", {}, std::nullopt, [this, list](CallResult<KindsOut>&& r) {
    if (r) Set(connectorKinds_, std::move(r->kinds), AppProperty::ConnectorKinds);
    list();
  });
}

void AppModel::RefreshJobs(Done done) {
  if (!api_) return done ? done() : void();
  api_->PostOptional<JobListOut>("jobs/list", QJsonObject{{"limit", 200}}, std::nullopt,
                                 [this, done](CallResult<std::optional<JobListOut>>&& r) {
                                   if (r && *r) {
                                     Set(jobs_, std::move((*r)->jobs), AppProperty::Jobs);
                                     // A full listing gives each job a new revision and drops
                                     // those of jobs no longer listed; the local counts are then
                                     // rebuilt from the same list.
                                     RestampJobs();
                                     RetallyJobs();
                                     // The core's counts replace the whole map here, finished
                                     // states included. RecountJobs later overwrites just the
                                     // tallied ones, and the badge is updated by hand because this
                                     // write goes past it.
                                     Set(jobCounts_, std::move((*r)->counts), AppProperty::JobCounts);
                                     UpdateBadge();
                                   }
                                   if (done) done();
                                 });
}

void AppModel::AssetData(const std::string& articleID, const std::string& path,
                         std::function<void(CallResult<QByteArray>)> done) {
  // Failures go to the caller and are not shown as a toast; having no client looks to the caller
  // like any other failed call.
  if (!api_) return done(std::unexpected(CallFailure{false, APIError::Unreachable(kCoreNotReady)}));
  api_->RoundTrip("library/asset", QJsonObject{{"id", Q(articleID)}, {"path", Q(path)}}, std::nullopt,
                  std::move(done));
}

bool AppModel::LibraryReady() const {
  // info_ decides as soon as it is there. library_ stands in only while no system information has
  // been read.
  if (info_) return info_->libraryReady;
  if (library_) return library_->configured;
  return false;
}

// Jobs that wait for a decision are not counted as active; UpdateBadge shows those. A state
// without an entry counts as 0.
int64_t AppModel::ActiveJobCount() const {
  auto count = [&](jobs::State state) {
    auto it = jobCounts_.find(state);
    return it == jobCounts_.end() ? int64_t(0) : it->second;
  };
  return count(jobs::State::Queued) + count(jobs::State::Running);
}

std::string AppModel::CategoryName(const std::string& id, const std::optional<std::string>& fallback) const {
  for (const Category& c : categories_) {
    if (c.id == id) return c.name;
  }
  // An empty fallback is skipped as well, so a category that is no longer listed shows its id
  // instead of a blank name.
  if (fallback && !fallback->empty()) return *fallback;
  return id;
}

std::string AppModel::AppVersion() {
  QString v = QCoreApplication::applicationVersion();
  return v.isEmpty() ? "dev" : v.toStdString();
}

// Moves the sidebar to the whole library when its selected category is not in categories_, so it
// has to run after that list was replaced.
void AppModel::LeaveVanishedCategory() {
  if (sidebar_.screen != SidebarItem::Screen::Library || !sidebar_.category) return;
  // Refers into sidebar_, which SetSidebar overwrites, so it must not be read after that call.
  const std::string& id = *sidebar_.category;
  if (std::none_of(categories_.begin(), categories_.end(), [&](const Category& c) { return c.id == id; })) {
    SetSidebar({SidebarItem::Screen::Library, std::nullopt});
  }
}

// ---- job list ----

void AppModel::UpsertJob(Job job) {
  // The job is changed where it stands: no copy of the list, and observers hear of a burst of
  // events once, when it has been read (FlushJobs).
  std::optional<Term<jobs::State>> previous;
  // Points into jobs_, so it holds only until the next insert or erase; NotifyIfNeeded has to use
  // it before TrimJobs runs.
  const Job* held = nullptr;
  bool added = false;
  // Each job in jobs_ has an entry in revisions_, so an id without one is known to be new and the
  // list need not be searched. Code that adds or removes jobs has to keep the two in step through
  // Stamp and ForgetJob.
  auto it = revisions_.contains(job.id)
                ? std::find_if(jobs_.begin(), jobs_.end(), [&](const Job& j) { return j.id == job.id; })
                : jobs_.end();
  if (it != jobs_.end()) {
    // Copied before the job is overwritten, so NotifyIfNeeded can tell a change of state from a
    // repeat.
    previous = it->state;
    // The same job can arrive both in a reply and as an event; the equal second copy gets no new
    // revision and no signal.
    if (!(*it == job)) {
      // The old state is counted out and the new one in before the move, while both jobs can still
      // be read.
      Tally(it->state, -1);
      Tally(job.state, +1);
      *it = std::move(job);  // the position stays, even when the creation time changed
      Stamp(it->id);
      ChangedJobs(false);
    }
    held = &*it;
  } else {
    // The list runs from newest to oldest, and by falling id where the times are equal. Among
    // creation times 30, 20 and 10, a new job with time 20 and a lower id than the held 20 goes in
    // before 10.
    auto at = std::find_if(jobs_.begin(), jobs_.end(), [&](const Job& j) {
      return j.createdAt < job.createdAt || (j.createdAt == job.createdAt && j.id < job.id);
    });
    Tally(job.state, +1);
    at = jobs_.insert(at, std::move(job));
    Stamp(at->id);
    held = &*at;
    added = true;
    ChangedJobs(false);
  }
  RecountJobs();
  NotifyIfNeeded(previous, *held);
  if (added) TrimJobs();  // after the notice: trimming may move the held job
}

// Gives 0 for an id that is not held. A held job's number rises with each change, so an observer
// can compare numbers instead of whole jobs.
uint64_t AppModel::JobRevision(const std::string& id) const {
  auto it = revisions_.find(id);
  return it == revisions_.end() ? 0 : it->second;
}

void AppModel::Stamp(const std::string& id) { revisions_.insert_or_assign(id, ++lastRevision_); }

void AppModel::ForgetJob(const std::string& id) { revisions_.erase(id); }

// Clears first, so ids that left the list lose their entry; UpsertJob would otherwise search for
// them in vain.
void AppModel::RestampJobs() {
  revisions_.clear();
  revisions_.reserve(jobs_.size());
  for (const Job& j : jobs_) Stamp(j.id);
}

// Brings the list back to 300 by dropping the oldest finished jobs. Unfinished ones are kept, even
// if the list then stays longer than the bound.
void AppModel::TrimJobs() {
  constexpr size_t kBound = 300;
  if (jobs_.size() <= kBound) return;
  size_t excess = jobs_.size() - kBound;
  // One pass from the oldest end: the finished jobs to drop are marked, then removed together.
  std::vector<bool> drop(jobs_.size(), false);
  // With 302 jobs the excess is 2: if index 301 is still running it is skipped, and 300 and 299
  // are marked. The test comes before the decrement, so index 0 is reached and the unsigned i does
  // not wrap inside the body.
  for (size_t i = jobs_.size(); i-- > 0 && excess > 0;) {
    if (Unfinished(jobs_[i].state)) continue;
    drop[i] = true;
    --excess;
  }
  size_t i = 0;
  bool any = false;
  std::erase_if(jobs_, [&](const Job& j) {
    // The marks are matched by position, which relies on the predicate running once per job from
    // front to back.
    bool gone = drop[i++];
    if (gone) {
      Tally(j.state, -1);
      ForgetJob(j.id);
      any = true;
    }
    return gone;
  });
  if (any) ChangedJobs(false);
}

// States outside kTallied are ignored, so callers may pass any state, finished ones included.
void AppModel::Tally(const Term<jobs::State>& state, int64_t delta) {
  for (size_t i = 0; i < kTallied.size(); ++i) {
    if (state == kTallied[i]) localCounts_[i] += delta;
  }
}

void AppModel::RetallyJobs() {
  localCounts_ = {};
  for (const Job& j : jobs_) Tally(j.state, +1);
}

// Notes whether the list or the counts changed and queues one flush for both. A hundred job events
// taken in one turn of the loop thus lead to one Jobs signal and at most one JobCounts signal.
void AppModel::ChangedJobs(bool counts) {
  (counts ? countsPending_ : jobsPending_) = true;
  if (flushQueued_) return;
  flushQueued_ = true;
  QTimer::singleShot(0, this, [this] { FlushJobs(); });
}

void AppModel::FlushJobs() {
  flushQueued_ = false;
  // Both flags and flushQueued_ are lowered before the signals go out, so a slot that changes a
  // job again queues a new flush and its change is not lost.
  bool jobsChanged = std::exchange(jobsPending_, false);
  bool countsChanged = std::exchange(countsPending_, false);
  if (jobsChanged) emit Changed(AppProperty::Jobs);
  if (countsChanged) emit Changed(AppProperty::JobCounts);
}

void AppModel::RecountJobs() {
  // The three unfinished states take the local list's counts; the others keep the last refresh's.
  for (size_t i = 0; i < kTallied.size(); ++i) {
    // A state that is not in the map yet is added and told even when its count is 0; an entry that
    // already agrees is passed over.
    auto [slot, added] = jobCounts_.try_emplace(kTallied[i], localCounts_[i]);
    if (!added && slot->second == localCounts_[i]) continue;
    slot->second = localCounts_[i];
    ChangedJobs(true);
  }
  UpdateBadge();
}

void AppModel::UpdateBadge() {
  auto it = jobCounts_.find(jobs::State::NeedsDecision);
  int64_t n = it == jobCounts_.end() ? 0 : it->second;
  // A count of 0 gives no badge at all, not a badge that reads 0.
  std::optional<int64_t> badge = n >= 1 ? std::optional<int64_t>(n) : std::nullopt;
  // Every job event passes here: the platform hears only of a different badge.
  if (badgeSet_ && badgeShown_ == badge) return;
  badgeSet_ = true;
  badgeShown_ = badge;
  platform_.SetBadge(badge);
}

void AppModel::NotifyIfNeeded(const std::optional<Term<jobs::State>>& previous, const Job& job) {
  // previous is empty for a job that was just added, so a job first seen as Done still gets its
  // notice, while a held job whose state did not change gets none.
  if (previous && *previous == job.state) return;
  // SubmitBody marks what is submitted from this app with "ui", so notices are left to jobs that
  // came in another way.
  if (job.source == "ui") return;
  if (platform_.AppIsActive()) return;
  std::string title;
  std::string body;
  if (job.state == jobs::State::Done) {
    title = "已收藏";
    body = job.result ? job.result->title : job.title;
    if (body.empty()) body = job.url;
  } else if (job.state == jobs::State::NeedsDecision) {
    title = "收藏需要你决定";
    body = job.decision ? job.decision->prompt : job.title;
  } else if (job.state == jobs::State::Failed) {
    title = "收藏失败";
    body = job.error.empty() ? job.url : job.error;
  } else {
    return;
  }
  platform_.Notify(title, body, job.id);
}

// ---- reports and toasts ----

void AppModel::Report(const CallFailure& failure) {
  // A cancelled call is no error to show, so callers may pass their failures on without checking
  // for it.
  if (failure.cancelled) return;
  const APIError& e = failure.error;
  // Leads to the screen where a library can be set up, in place of an error toast.
  if (e.code == "library_not_configured") {
    SetShowOnboarding(true);
    return;
  }
  AppLog::Log(LogLevel::Info, "error shown to user",
              {{"code", e.code}, {"status", e.status}, {"message", e.message}});
  ShowToast(e.message, true);
}

void AppModel::Report(const std::string& description) {
  AppLog::Log(LogLevel::Info, "error shown to user", {{"message", description}});
  ShowToast(description, true);
}

void AppModel::ShowToast(const std::string& text, bool isError) {
  Toast t{QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString(), text, isError};
  // Each toast has its own id, so the timer below clears the toast it was started for and not a
  // later one.
  std::string id = t.id;
  Set(toast_, std::optional(std::move(t)), AppProperty::Toast);
  // The earlier toast's timer is switched off, otherwise it would run out under the new toast; the
  // id check in the callback guards the same thing a second time.
  if (toastTask_) *toastTask_ = false;
  auto alive = std::make_shared<bool>(true);
  toastTask_ = alive;
  After(isError ? options_.timings.toastError : options_.timings.toastInfo, [this, alive, id] {
    if (!*alive) return;
    if (toast_ && toast_->id == id) ClearToast();
  });
}

// ---- collecting ----

// One long list of links on its way to the core in calls of kLinksPerText.
struct LinkBatch {
  std::vector<std::string> links;
  // Index of the first link the core has not answered for. It moves only after a successful call,
  // so after a failure the links from here to the end are exactly those to give back.
  size_t next = 0;
  std::string category;
  std::vector<Job> jobs;
  std::vector<RejectedURL> rejected;
};

namespace {
// The core takes at most this many links from one text; a longer list goes in several calls.
constexpr size_t kLinksPerText = 30;

std::string JoinLines(std::vector<std::string>::const_iterator from,
                      std::vector<std::string>::const_iterator to) {
  std::string out;
  for (auto it = from; it != to; ++it) out += (out.empty() ? "" : "\n") + *it;
  return out;
}

// A "jobs/submit_text" request from the app's own window.
QJsonObject SubmitBody(const std::string& text, bool asNote, const std::string& category) {
  QJsonObject body{{"text", Q(text)}, {"as_note", asNote}, {"source", "ui"}};
  // Without a chosen category the key is left out of the request instead of being sent empty.
  if (!category.empty()) body.insert("category", Q(category));
  return body;
}

// What the user is told of the links the core did not take: how many, and why the first not.
std::string RejectedToast(const std::vector<RejectedURL>& rejected) {
  // front() needs at least one entry, so callers check for an empty list first.
  return "有 " + std::to_string(rejected.size()) + " 个链接没有加入：" + rejected.front().error;
}
}  // namespace

void AppModel::Submit(const std::string& text, bool asNote, const std::string& category,
                      std::function<void(SubmitOutcome)> done) {
  // Capturing by reference works because RequireAPI runs the function before it returns, or not at
  // all.
  if (!RequireAPI([&] { done({SubmitOutcome::Kind::Failed, {}}); })) return;
  if (!asNote) {
    std::vector<std::string> links = textutil::ExtractURLs(text);
    // Thirty links still go in one call with the text as it was written. Thirty-one become a batch
    // of 30 and 1, in which just the links are sent, one per line. Notes are not split.
    if (links.size() > kLinksPerText) {
      auto batch = std::make_shared<LinkBatch>(LinkBatch{.links = std::move(links), .category = category});
      return SubmitLinks(batch, std::move(done));
    }
  }
  QJsonObject body = SubmitBody(text, asNote, category);
  api_->Post<SubmitTextOut>("jobs/submit_text", body, std::nullopt,
                            [this, done](CallResult<SubmitTextOut>&& r) {
                              if (!r) {
                                // Finding no link is an outcome and not an error to report: the
                                // caller decides what to say, as HandleDeepLink does with a toast
                                // of its own.
                                if (!r.error().cancelled && r.error().error.code == "no_url")
                                  return done({SubmitOutcome::Kind::NoURL, {}});
                                Report(r.error());
                                return done({SubmitOutcome::Kind::Failed, {}});
                              }
                              // The jobs enter the list from the reply, without waiting for their
                              // events. UpsertJob takes copies, as the same jobs are handed to
                              // done below.
                              for (const Job& j : r->jobs) UpsertJob(j);
                              if (!r->rejected.empty()) ShowToast(RejectedToast(r->rejected), true);
                              done({SubmitOutcome::Kind::Submitted, r->jobs});
                            });
}

void AppModel::SubmitLinks(std::shared_ptr<LinkBatch> batch, std::function<void(SubmitOutcome)> done) {
  // One call after the other, so the jobs queue in the order the links were pasted.
  auto from = batch->links.cbegin() + static_cast<std::ptrdiff_t>(batch->next);
  // The last call takes what is left: for 70 links next goes 0, 30, 60, 70, and the calls carry
  // 30, 30 and 10.
  auto to = batch->links.cbegin() +
            static_cast<std::ptrdiff_t>(std::min(batch->links.size(), batch->next + kLinksPerText));
  QJsonObject body = SubmitBody(JoinLines(from, to), false, batch->category);
  // The core may have gone between two calls, so the client is checked each time and the links
  // still open are handed back.
  if (!api_) return FinishLinks(*batch, "核心尚未就绪", done);
  api_->Post<SubmitTextOut>(
      "jobs/submit_text", body, std::nullopt, [this, batch, done](CallResult<SubmitTextOut>&& r) {
        if (!r) {
          if (r.error().cancelled) return FinishLinks(*batch, "已取消", done);
          return FinishLinks(*batch, r.error().error.message, done);
        }
        batch->next = std::min(batch->links.size(), batch->next + kLinksPerText);
        for (const Job& j : r->jobs) UpsertJob(j);
        batch->jobs.insert(batch->jobs.end(), r->jobs.begin(), r->jobs.end());
        batch->rejected.insert(batch->rejected.end(), r->rejected.begin(), r->rejected.end());
        if (batch->next < batch->links.size()) return SubmitLinks(batch, done);
        FinishLinks(*batch, {}, done);
      });
}

void AppModel::FinishLinks(LinkBatch& batch, const std::string& failure,
                           const std::function<void(SubmitOutcome)>& done) {
  // Failed means that nothing was queued. If the first 30 links went in and the next call failed,
  // the kind is Submitted with remaining above 0, which Queued tells apart. Initialisers in braces
  // run from left to right, so jobs is tested before it is moved out.
  SubmitOutcome out{
      batch.jobs.empty() && !failure.empty() ? SubmitOutcome::Kind::Failed : SubmitOutcome::Kind::Submitted,
      std::move(batch.jobs)};
  out.remaining = batch.links.size() - batch.next;
  // The unsent links, one per line, in a form that can be submitted again: when 70 links fail on
  // the third call, this holds the last 10.
  out.remainder =
      JoinLines(batch.links.cbegin() + static_cast<std::ptrdiff_t>(batch.next), batch.links.cend());
  // The failure toast goes before the one for rejected links, since only one toast is held at a
  // time.
  if (!failure.empty()) {
    ShowToast("共 " + std::to_string(batch.links.size()) + " 个链接，还有 " + std::to_string(out.remaining) +
                  " 个没有加入：" + failure,
              true);
  } else if (!batch.rejected.empty()) {
    ShowToast(RejectedToast(batch.rejected), true);
  }
  done(std::move(out));
}

namespace {
std::string QueueToast(size_t n) { return "已加入收藏队列（" + std::to_string(n) + " 条）"; }

// After a call failed part way the failure's toast stays: it says what was not queued.
bool Queued(const SubmitOutcome& out) {
  return out.kind == SubmitOutcome::Kind::Submitted && out.remaining == 0;
}
}  // namespace

void AppModel::CollectClipboard(Done done) {
  std::optional<std::string> text = platform_.ClipboardText();
  // Looked at before Submit, so text without a link gets its answer without a call, even while the
  // core is not ready.
  if (!text || textutil::ExtractURLs(*text).empty()) {
    ShowToast("剪贴板里没有链接", true);
    if (done) done();
    return;
  }
  Submit(*text, false, "", [this, done](SubmitOutcome out) {
    if (Queued(out)) ShowToast(QueueToast(out.jobs.size()), false);
    if (done) done();
  });
}

void AppModel::CollectDropped(const std::string& text, Done done) {
  if (textutil::ExtractURLs(text).empty()) {
    ShowToast("拖进来的内容里没有网页链接", true);
    if (done) done();
    return;
  }
  Submit(text, false, "", [this, done](SubmitOutcome out) {
    if (Queued(out)) ShowToast(QueueToast(out.jobs.size()), false);
    if (done) done();
  });
}

void AppModel::HandleDeepLink(const std::string& raw, Done done) {
  // Holds done by reference, so it may be used only before this method returns; the callback given
  // to Submit captures a copy for that reason.
  auto finish = [&done] {
    if (done) done();
  };
  // The scheme and the host are compared exactly as written.
  size_t colon = raw.find(':');
  if (colon == std::string::npos || raw.substr(0, colon) != "orvane") return finish();
  std::string rest = raw.substr(colon + 1);
  std::string host;
  // Without "//" the host stays empty, so "orvane:collect" matches no action. In "//collect?url=x"
  // the "?" is at 9, and 9 - 2 gives the 7 characters of the host.
  if (rest.rfind("//", 0) == 0) {
    size_t end = rest.find_first_of("/?#", 2);
    host = rest.substr(2, end == std::string::npos ? std::string::npos : end - 2);
  }
  std::vector<QueryItem> items;
  size_t q = rest.find('?');
  if (q != std::string::npos) {
    std::string query = rest.substr(q + 1);
    // A fragment is not part of the query; without a "#", find gives npos and the whole text
    // stays.
    query = query.substr(0, query.find('#'));
    size_t start = 0;
    while (start <= query.size()) {
      size_t amp = query.find('&', start);
      std::string item = query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
      if (!item.empty()) {
        // Items are split before they are decoded, so a %26 or %3D inside a value stays part of
        // it. Only the first "=" divides: "text=a=b" gives the value "a=b".
        size_t eq = item.find('=');
        if (eq == std::string::npos) {
          items.push_back({PercentDecode(item), std::nullopt});
        } else {
          items.push_back({PercentDecode(item.substr(0, eq)), PercentDecode(item.substr(eq + 1))});
        }
      }
      if (amp == std::string::npos) break;
      start = amp + 1;
    }
  }
  // When a name occurs twice, the first one counts.
  auto first = [&](const std::string& name) -> const QueryItem* {
    for (const QueryItem& i : items) {
      if (i.name == name) return &i;
    }
    return nullptr;
  };
  if (host == "collect") {
    std::optional<std::string> value;
    // url goes before text. A bare "url" without "=" has no value and lets text take over, while
    // "url=" has an empty one, which ends the request below without trying text.
    if (const QueryItem* u = first("url"); u && u->value) value = u->value;
    if (!value) {
      if (const QueryItem* t = first("text"); t && t->value) value = t->value;
    }
    if (!value || value->empty()) return finish();
    SetSidebar({SidebarItem::Screen::Inbox, std::nullopt});
    const QueryItem* note = first("note");
    // Only the exact value "1" asks for a note; "note" alone or "note=true" does not.
    bool asNote = note && note->value && *note->value == "1";
    Submit(*value, asNote, "", [this, done](SubmitOutcome out) {
      if (out.kind == SubmitOutcome::Kind::NoURL) ShowToast("没有找到链接", true);
      if (Queued(out)) ShowToast(QueueToast(out.jobs.size()), false);
      if (done) done();
    });
    return;
  }
  if (host == "article") {
    if (const QueryItem* id = first("id"); id && id->value) {
      SetSidebar({SidebarItem::Screen::Library, std::nullopt});
      Set(openArticle_, std::optional(*id->value), AppProperty::OpenArticle);
    }
  }
  finish();
}

// ---- library, job and category actions ----

void AppModel::ApplyLibraryRoot(const std::string& path, bool init,
                                std::function<void(std::optional<CallFailure>)> done) {
  // Failures are handed back unreported, because OpenLibrary turns one of them into a question for
  // the user.
  if (!api_) return done(CallFailure{false, APIError::Unreachable(kCoreNotReady)});
  api_->Post<LibraryInfo>("library/set_root", QJsonObject{{"root", Q(path)}, {"init", init}}, std::nullopt,
                          [this, done](CallResult<LibraryInfo>&& r) {
                            if (!r) return done(r.error());
                            SetLibrary(std::move(*r));
                            // The steps run one after the other, so the revision is raised and
                            // done called once the information and categories of the new root have
                            // been asked for and answered.
                            RefreshInfo([this, done] {
                              RefreshLibrary([this, done] {
                                Set(libraryRevision_, libraryRevision_ + 1, AppProperty::LibraryRevision);
                                done(std::nullopt);
                              });
                            });
                          });
}

void AppModel::OpenLibrary(const std::string& path, std::function<void(bool)> done) {
  ApplyLibraryRoot(path, false, [this, path, done](std::optional<CallFailure> failure) {
    if (!failure) return done(true);
    // The first try is made with init false, so setting up a new library is requested only after
    // the user has agreed. Any other failure is reported and ends the attempt.
    if (failure->cancelled || failure->error.code != "not_a_library") {
      Report(*failure);
      return done(false);
    }
    Platform::Alert alert{Platform::AlertStyle::Informational,
                          "这个目录还不是笔记库",
                          failure->error.message + "\n\n要在这里初始化一个新的笔记库吗？已有文件不会被改动。",
                          {"初始化", "取消"},
                          -1};
    // 0 is the index of the first button, the one that initialises; any other answer leaves things
    // as they are.
    if (platform_.Confirm(alert) != 0) return done(false);
    ApplyLibraryRoot(path, true, [this, done](std::optional<CallFailure> again) {
      if (!again) return done(true);
      Report(*again);
      done(false);
    });
  });
}

void AppModel::CreateLibrary(const std::string& path, std::function<void(bool)> done) {
  std::error_code ec;
  // Creates missing parent folders too and gives no error for a folder that is already there, so
  // an existing folder goes on to be initialised.
  std::filesystem::create_directories(path, ec);
  if (ec) {
    Report(ec.message());
    return done(false);
  }
  ApplyLibraryRoot(path, true, [this, done](std::optional<CallFailure> failure) {
    if (!failure) return done(true);
    Report(*failure);
    done(false);
  });
}

void AppModel::DetectLibraries(std::function<void(std::optional<DetectOut>)> done) {
  if (!RequireAPI([&] { done(std::nullopt); })) return;
  api_->PostOptional<DetectOut>("library/detect", {}, std::nullopt,
                                [this, done](CallResult<std::optional<DetectOut>>&& r) {
                                  if (!r) {
                                    Report(r.error());
                                    return done(std::nullopt);
                                  }
                                  done(std::move(*r));
                                });
}

std::optional<std::string> AppModel::PickFolder(const std::string& message, const std::string& prompt) {
  return platform_.PickFolder(message, prompt);
}

void AppModel::CancelJob(const std::string& id, Done done) {
  if (!RequireAPI(done)) return;
  api_->RoundTrip("jobs/cancel", QJsonObject{{"id", Q(id)}}, std::nullopt,
                  [this, done](CallResult<QByteArray>&& r) {
                    // The job list is not touched here; the new state arrives with the core's
                    // events or the next refresh.
                    if (!r) Report(r.error());
                    if (done) done();
                  });
}

void AppModel::RetryJob(const std::string& id, Done done) {
  if (!RequireAPI(done)) return;
  api_->Post<JobOut>("jobs/retry", QJsonObject{{"id", Q(id)}}, std::nullopt,
                     [this, done](CallResult<JobOut>&& r) {
                       if (r) {
                         UpsertJob(r->job);
                       } else {
                         Report(r.error());
                       }
                       if (done) done();
                     });
}

void AppModel::Decide(const Job& job, const DecisionOption& option, const std::string& input, Done done) {
  if (!RequireAPI(done)) return;
  api_->Post<JobOut>("jobs/decide",
                     QJsonObject{{"id", Q(job.id)}, {"option_id", Q(option.id)}, {"input", Q(input)}},
                     std::nullopt, [this, done](CallResult<JobOut>&& r) {
                       if (r) {
                         UpsertJob(r->job);
                       } else {
                         Report(r.error());
                       }
                       if (done) done();
                     });
}

void AppModel::DeleteJob(const std::string& id, Done done) {
  if (!RequireAPI(done)) return;
  api_->RoundTrip("jobs/delete", QJsonObject{{"id", Q(id)}}, std::nullopt,
                  [this, id, done](CallResult<QByteArray>&& r) {
                    if (!r) {
                      Report(r.error());
                      if (done) done();
                      return;
                    }
                    // The "job.deleted" event may have removed the job already. Then nothing is
                    // erased and only the refresh below is left to do.
                    if (std::erase_if(jobs_, [&](const Job& j) { return j.id == id; }) > 0) {
                      ForgetJob(id);
                      RetallyJobs();
                      RecountJobs();
                      emit Changed(AppProperty::Jobs);
                    }
                    RefreshJobs(done);
                  });
}

void AppModel::ClearFinishedJobs(Done done) {
  if (!RequireAPI(done)) return;
  // The records go for good, so the user is told how many first, from counts read just now.
  RefreshJobs([this, done] {
    int64_t settled = 0;
    for (const auto& [state, n] : jobCounts_)
      if (jobs::Terminal(state)) settled += n;
    if (settled <= 0) {
      ShowToast("没有可清除的记录", false);
      if (done) done();
      return;
    }
    Platform::Alert ask{.style = Platform::AlertStyle::Warning,
                        .title = "清除 " + std::to_string(settled) + " 条已结束的记录？",
                        .text =
                            "已完成、重复、失败和取消的收藏记录会从收件箱里删除，不能恢复。"
                            "笔记库里的文章和用量统计不受影响。",
                        .buttons = {"清除", "取消"},
                        .destructiveButton = 0};
    // The client is checked again because the core can go away while the question is open, and
    // ClearSettledJobs uses api_ without a check of its own.
    if (platform_.Confirm(ask) != 0 || !api_) {
      if (done) done();
      return;
    }
    ClearSettledJobs(done);
  });
}

// Needs a live api_, which the caller has to check directly before.
void AppModel::ClearSettledJobs(Done done) {
  api_->Post<RemovedOut>("jobs/clear_finished", {}, std::nullopt, [this, done](CallResult<RemovedOut>&& r) {
    if (!r) {
      Report(r.error());
      if (done) done();
      return;
    }
    // Copied out, as the reply is not kept until the refresh has answered. The toast gives the
    // core's number, which may differ from the one in the question.
    int64_t removed = r->removed;
    RefreshJobs([this, removed, done] {
      ShowToast(removed <= 0 ? "没有可清除的记录" : "已清除 " + std::to_string(removed) + " 条记录", false);
      if (done) done();
    });
  });
}

void AppModel::Peek(const std::string& url, std::function<void(std::optional<LinkPreview>)> done) {
  if (!RequireAPI([&] { done(std::nullopt); })) return;
  api_->PostOptional<LinkPreview>("jobs/peek", QJsonObject{{"url", Q(url)}},
                                  Secs(options_.timings.peekTimeout),
                                  [this, done](CallResult<std::optional<LinkPreview>>&& r) {
                                    if (!r) {
                                      Report(r.error());
                                      return done(std::nullopt);
                                    }
                                    done(std::move(*r));
                                  });
}

void AppModel::SetCategory(const std::string& id, const std::string& name, const std::string& description,
                           std::function<void(bool)> done) {
  if (!RequireAPI([&] { done(false); })) return;
  api_->Post<CategoriesOut>("library/set_category",
                            QJsonObject{{"id", Q(id)}, {"name", Q(name)}, {"description", Q(description)}},
                            std::nullopt, [this, done](CallResult<CategoriesOut>&& r) {
                              if (!r) {
                                Report(r.error());
                                return done(false);
                              }
                              // The reply carries the whole category list, so it replaces the held
                              // one and no single entry is patched.
                              Set(categories_, std::move(r->categories), AppProperty::Categories);
                              done(true);
                            });
}

void AppModel::MergeCategory(const Category& from, const Category& into, Done done) {
  Platform::Alert alert{Platform::AlertStyle::Informational,
                        "把「" + from.name + "」并入「" + into.name + "」？",
                        "「" + from.name + "」里的 " + std::to_string(from.count) + " 篇文章会移到「" +
                            into.name + "」，「" + from.name +
                            "」这个分类随之消失。文章所在的文件夹会被移动，并提交一次 git。",
                        {"并入", "取消"},
                        -1};
  if (platform_.Confirm(alert) != 0) {
    if (done) done();
    return;
  }
  if (!RequireAPI(done)) return;
  // into is a reference of the caller's and may be gone when the reply comes, so the name is
  // copied for the toast.
  std::string intoName = into.name;
  api_->Post<MergeCategoryOut>(
      "library/merge_category", QJsonObject{{"from", Q(from.id)}, {"to", Q(into.id)}},
      Secs(options_.timings.mergeTimeout), [this, intoName, done](CallResult<MergeCategoryOut>&& r) {
        if (!r) {
          Report(r.error());
        } else {
          Set(categories_, std::move(r->categories), AppProperty::Categories);
          // The articles have changed category, so the revision is raised; after that the sidebar
          // leaves the merged category if it was selected.
          Set(libraryRevision_, libraryRevision_ + 1, AppProperty::LibraryRevision);
          LeaveVanishedCategory();
          ShowToast("已并入「" + intoName + "」（" + std::to_string(r->moved) + " 篇）", false);
        }
        if (done) done();
      });
}

void AppModel::DeleteCategory(const Category& category, Done done) {
  // Only a category whose count is 0 goes any further. For others, done is called without a
  // question or a message.
  if (category.count != 0) {
    if (done) done();
    return;
  }
  Platform::Alert alert{Platform::AlertStyle::Warning,
                        "删除空分类「" + category.name + "」？",
                        "这个分类里没有文章，删除后不会影响任何笔记。",
                        {"删除", "取消"},
                        0};
  if (platform_.Confirm(alert) != 0) {
    if (done) done();
    return;
  }
  if (!RequireAPI(done)) return;
  api_->Post<CategoriesOut>("library/delete_category", QJsonObject{{"id", Q(category.id)}}, std::nullopt,
                            [this, done](CallResult<CategoriesOut>&& r) {
                              if (!r) {
                                Report(r.error());
                              } else {
                                Set(categories_, std::move(r->categories), AppProperty::Categories);
                                LeaveVanishedCategory();
                              }
                              if (done) done();
                            });
}

// ---- settings, provider and connector actions ----

void AppModel::UpdateSettings(const SettingsChange& change, std::function<void(bool)> done) {
  // Holds only the groups that are set in change, so a caller that edits one group does not send
  // the others along.
  QJsonObject body;
  if (change.git) body.insert("git", ToJSON(change.git->ToParams()));
  if (change.collect) body.insert("collect", ToJSON(change.collect->ToParams()));
  if (change.network) body.insert("network", QJsonObject{{"proxy", Q(change.network->proxy)}});
  if (change.router) {
    body.insert("router",
                QJsonObject{{"repeat_window_hours", static_cast<qint64>(change.router->repeatWindowHours)}});
  }
  if (change.log) {
    body.insert("log", QJsonObject{{"level", Q(change.log->level)},
                                   {"retain_days", static_cast<qint64>(change.log->retainDays)},
                                   {"error_retain_days", static_cast<qint64>(change.log->errorRetainDays)}});
  }
  if (!RequireAPI([&] { done(false); })) return;
  // change is a reference and may be gone by the time of the reply, so only the fact that log
  // settings were sent is kept.
  bool logSent = change.log.has_value();
  api_->PostOptional<CoreSettings>("settings/update", body, std::nullopt,
                                   [this, logSent, done](CallResult<std::optional<CoreSettings>>&& r) {
                                     if (!r) {
                                       Report(r.error());
                                       return done(false);
                                     }
                                     Set(settings_, std::move(*r), AppProperty::Settings);
                                     // Waits for the successful reply, so the policy is refreshed
                                     // after the core has taken the new log settings.
                                     if (logSent) AppLog::RefreshPolicy();
                                     done(true);
                                   });
}

void AppModel::DeleteProvider(const std::string& id, Done done) {
  if (!RequireAPI(done)) return;
  api_->Post<ProvidersOut>("providers/delete", QJsonObject{{"id", Q(id)}}, std::nullopt,
                           [this, done](CallResult<ProvidersOut>&& r) {
                             if (!r) {
                               Report(r.error());
                               if (done) done();
                               return;
                             }
                             Set(providers_, std::move(r->providers), AppProperty::Providers);
                             Set(roles_, std::move(r->roles), AppProperty::Roles);
                             RefreshInfo(done);
                           });
}

void AppModel::FetchModels(const std::string& providerID,
                           std::function<void(std::optional<std::vector<std::string>>)> done) {
  if (!RequireAPI([&] { done(std::nullopt); })) return;
  api_->Post<ModelsOut>("providers/fetch_models", QJsonObject{{"id", Q(providerID)}},
                        Secs(options_.timings.fetchModelsTimeout), [this, done](CallResult<ModelsOut>&& r) {
                          if (!r) {
                            Report(r.error());
                            return done(std::nullopt);
                          }
                          done(std::move(r->models));
                        });
}

void AppModel::TestProvider(const std::string& id, const std::string& model,
                            std::function<void(std::optional<ProviderTestOut>)> done) {
  if (!RequireAPI([&] { done(std::nullopt); })) return;
  api_->Post<ProviderTestOut>("providers/test", QJsonObject{{"id", Q(id)}, {"model", Q(model)}},
                              Secs(options_.timings.testProviderTimeout),
                              [this, done](CallResult<ProviderTestOut>&& r) {
                                if (!r) {
                                  Report(r.error());
                                  return done(std::nullopt);
                                }
                                done(std::move(*r));
                              });
}

void AppModel::DeleteConnector(const std::string& id, Done done) {
  if (!RequireAPI(done)) return;
  api_->RoundTrip("connectors/delete", QJsonObject{{"id", Q(id)}}, std::nullopt,
                  [this, id, done](CallResult<QByteArray>&& r) {
                    if (!r) {
                      Report(r.error());
                    } else {
                      // Removed from a copy and written through Set, which has to see the
                      // difference to send its signal.
                      std::vector<Connector> next = connectors_;
                      std::erase_if(next, [&](const Connector& c) { return c.id == id; });
                      Set(connectors_, std::move(next), AppProperty::Connectors);
                    }
                    if (done) done();
                  });
}

void AppModel::RestartConnector(const std::string& id, Done done) {
  if (!RequireAPI(done)) return;
  api_->RoundTrip("connectors/restart", QJsonObject{{"id", Q(id)}}, std::nullopt,
                  [this, done](CallResult<QByteArray>&& r) {
                    if (!r) Report(r.error());
                    if (done) done();
                  });
}

void AppModel::ResetOwner(const std::string& id, Done done) {
  if (!RequireAPI(done)) return;
  api_->RoundTrip("connectors/reset_owner", QJsonObject{{"id", Q(id)}}, std::nullopt,
                  [this, done](CallResult<QByteArray>&& r) {
                    if (!r) {
                      Report(r.error());
                      if (done) done();
                      return;
                    }
                    // The reply itself is not read; the owner fields come with the new listing,
                    // and done waits for it.
                    RefreshConnectors(done);
                  });
}

void AppModel::TestConnector(const std::string& id, std::function<void(std::optional<TestOut>)> done) {
  if (!RequireAPI([&] { done(std::nullopt); })) return;
  api_->Post<TestOut>("connectors/test", QJsonObject{{"id", Q(id)}},
                      Secs(options_.timings.testConnectorTimeout), [this, done](CallResult<TestOut>&& r) {
                        if (!r) {
                          Report(r.error());
                          return done(std::nullopt);
                        }
                        done(std::move(*r));
                      });
}

void AppModel::ConnectorLogs(const std::string& id, std::function<void(std::vector<ConnectorLog>)> done) {
  if (!RequireAPI([&] { done({}); })) return;
  api_->Post<ConnectorLogsOut>("connectors/logs", QJsonObject{{"id", Q(id)}, {"limit", 200}}, std::nullopt,
                               [this, done](CallResult<ConnectorLogsOut>&& r) {
                                 if (!r) {
                                   Report(r.error());
                                   // A failure gives an empty list, the same as a connector
                                   // without entries; only the toast tells them apart.
                                   return done({});
                                 }
                                 done(std::move(r->logs));
                               });
}

void AppModel::LoginStart(const std::string& id, std::function<void(std::optional<LoginSession>)> done) {
  if (!RequireAPI([&] { done(std::nullopt); })) return;
  api_->Post<LoginStartOut>("connectors/login_start", QJsonObject{{"id", Q(id)}},
                            Secs(options_.timings.loginStartTimeout),
                            [this, done](CallResult<LoginStartOut>&& r) {
                              if (!r) {
                                Report(r.error());
                                return done(std::nullopt);
                              }
                              done(std::move(r->session));
                            });
}

// Asks once; repeating the poll is up to the caller. The returned handle stands for the running
// call, and is null when there was no client, in which case done has already been called.
std::shared_ptr<CallHandle> AppModel::LoginPoll(const std::string& sessionID,
                                                std::function<void(std::optional<LoginStatus>)> done) {
  if (!RequireAPI([&] { done(std::nullopt); })) return nullptr;
  return api_->Post<LoginPollOut>("connectors/login_poll", QJsonObject{{"session_id", Q(sessionID)}},
                                  Secs(options_.timings.loginPollTimeout),
                                  [this, done](CallResult<LoginPollOut>&& r) {
                                    if (!r) {
                                      // A cancelled poll gives done an empty status like a failed
                                      // one, but shows nothing to the user.
                                      if (!r.error().cancelled) Report(r.error());
                                      return done(std::nullopt);
                                    }
                                    done(std::move(r->status));
                                  });
}

}  // namespace orvane::app
