// The app's one model: its copy of the core's state, the connection to the core with its restart
// policy, the event stream, the job list, error reports and toasts, and every app-wide action.
// It lives on the main thread; asynchronous operations take a completion that runs there. A
// property tells observers (the changed signal) only when its new value differs from the held
// one; `library` tells them on every write.
#pragma once

#include <QObject>
#include <QPointer>
#include <QUrl>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "App/platform.h"
#include "App/timings.h"
#include "Core/api_client.h"
#include "Core/daemon_controller.h"
#include "Core/records.h"

namespace orvane::app {

enum class AppProperty {
  Connection,
  Info,
  Library,
  Categories,
  Settings,
  Providers,
  Roles,
  Jobs,
  JobCounts,
  Connectors,
  ConnectorKinds,
  Indexing,
  EventsLive,
  GitPush,
  LibraryRevision,
  UsageRevision,
  Sidebar,
  OpenArticle,
  ShowOnboarding,
  Toast,
};

struct Connection {
  enum class State { Starting, Ready, Failed };
  State state = State::Starting;
  std::string message;  // for Failed
  friend bool operator==(const Connection&, const Connection&) = default;
};

struct SidebarItem {
  enum class Screen { Inbox, Library, Search, Assistant, Connectors, Health, Usage };
  Screen screen = Screen::Inbox;
  std::optional<std::string> category;  // Library only; none means all notes
  friend bool operator==(const SidebarItem&, const SidebarItem&) = default;
};

struct Toast {
  std::string id;  // fresh for every toast, so the same text twice is two toasts
  std::string text;
  bool isError = false;
  friend bool operator==(const Toast&, const Toast&) = default;
};

struct LinkBatch;

struct SubmitOutcome {
  enum class Kind { Submitted, NoURL, Failed };
  Kind kind = Kind::Failed;
  std::vector<Job> jobs;
  // The links that were not handed to the core because a call failed part way, one a line;
  // empty when every link went.
  std::string remainder;
  size_t remaining = 0;
};

struct ModelOptions {
  Timings timings;
  DaemonController::Timings daemon;
  // The monotonic clock of the restart policy.
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };
};

class AppModel : public QObject {
  Q_OBJECT
 public:
  explicit AppModel(Platform& platform, ModelOptions options = {}, QObject* parent = nullptr);
  ~AppModel() override;

  using Done = std::function<void()>;

  // ---- connection lifecycle ----
  void Bootstrap();
  void Connect(Done done = {});
  void RefreshAll(Done done);
  void Reconnect(Done done = {});
  void Shutdown();

  // ---- event stream ----
  void StartEvents();
  void HandleEvent(const QByteArray& line);
  void CoreResponds(std::function<void(bool)> done);
  void ScheduleLibraryRefresh();

  // ---- refreshers: never fail towards the caller ----
  void RefreshInfo(Done done = {});
  void RefreshLibrary(Done done = {});
  void RefreshSettings(Done done = {});
  void RefreshProviders(Done done = {});
  void RefreshConnectors(Done done = {});
  void RefreshJobs(Done done = {});
  void AssetData(const std::string& articleID, const std::string& path,
                 std::function<void(CallResult<QByteArray>)> done);

  bool LibraryReady() const;
  int64_t ActiveJobCount() const;
  std::string CategoryName(const std::string& id, const std::optional<std::string>& fallback) const;
  static std::string AppVersion();
  void LeaveVanishedCategory();

  // ---- job list ----
  void UpsertJob(Job job);
  // A number that changes whenever the job of that id changes (0 for a job not in the list): a
  // view keeps what it made of a job until its revision moves.
  uint64_t JobRevision(const std::string& id) const;

  // ---- reports and toasts ----
  void Report(const CallFailure& failure);
  void Report(const std::string& description);
  void ShowToast(const std::string& text, bool isError);

  // ---- collecting ----
  void Submit(const std::string& text, bool asNote, const std::string& category,
              std::function<void(SubmitOutcome)> done);
  void CollectClipboard(Done done = {});
  void CollectDropped(const std::string& text, Done done = {});
  // A link of the "orvane" scheme, as the system handed it over.
  void HandleDeepLink(const std::string& url, Done done = {});

  // ---- library, job and category actions ----
  void OpenLibrary(const std::string& path, std::function<void(bool)> done);
  void CreateLibrary(const std::string& path, std::function<void(bool)> done);
  void DetectLibraries(std::function<void(std::optional<DetectOut>)> done);
  std::optional<std::string> PickFolder(const std::string& message, const std::string& prompt);
  void CancelJob(const std::string& id, Done done = {});
  void RetryJob(const std::string& id, Done done = {});
  void Decide(const Job& job, const DecisionOption& option, const std::string& input, Done done = {});
  void DeleteJob(const std::string& id, Done done = {});
  void ClearFinishedJobs(Done done = {});
  void Peek(const std::string& url, std::function<void(std::optional<LinkPreview>)> done);
  void SetCategory(const std::string& id, const std::string& name, const std::string& description,
                   std::function<void(bool)> done);
  void MergeCategory(const Category& from, const Category& into, Done done = {});
  void DeleteCategory(const Category& category, Done done = {});

  // ---- settings, provider and connector actions ----
  struct SettingsChange {
    std::optional<GitSettings> git;
    std::optional<CollectSettings> collect;
    std::optional<NetworkSettings> network;
    std::optional<RouterSettings> router;
    std::optional<LogSettings> log;
  };
  void UpdateSettings(const SettingsChange& change, std::function<void(bool)> done);
  void DeleteProvider(const std::string& id, Done done = {});
  void FetchModels(const std::string& providerID,
                   std::function<void(std::optional<std::vector<std::string>>)> done);
  void TestProvider(const std::string& id, const std::string& model,
                    std::function<void(std::optional<ProviderTestOut>)> done);
  void DeleteConnector(const std::string& id, Done done = {});
  void RestartConnector(const std::string& id, Done done = {});
  void ResetOwner(const std::string& id, Done done = {});
  void TestConnector(const std::string& id, std::function<void(std::optional<TestOut>)> done);
  void ConnectorLogs(const std::string& id, std::function<void(std::vector<ConnectorLog>)> done);
  void LoginStart(const std::string& id, std::function<void(std::optional<LoginSession>)> done);
  // The returned handle cancels the poll without any report.
  std::shared_ptr<CallHandle> LoginPoll(const std::string& sessionID,
                                        std::function<void(std::optional<LoginStatus>)> done);

  // ---- observed state ----
  const Connection& CurrentConnection() const { return connection_; }
  DaemonController& Daemon() { return *daemon_; }
  APIClient* API() const { return api_; }
  const std::optional<SystemInfo>& Info() const { return info_; }
  const std::optional<LibraryInfo>& Library() const { return library_; }
  const std::vector<Category>& Categories() const { return categories_; }
  const std::optional<CoreSettings>& Settings() const { return settings_; }
  const std::vector<Provider>& Providers() const { return providers_; }
  const std::map<std::string, RoleConfig>& Roles() const { return roles_; }
  const std::vector<Job>& Jobs() const { return jobs_; }
  const std::map<jobs::State, int64_t>& JobCounts() const { return jobCounts_; }
  const std::vector<Connector>& Connectors() const { return connectors_; }
  const std::vector<ConnectorKind>& ConnectorKinds() const { return connectorKinds_; }
  const std::optional<IndexingProgress>& Indexing() const { return indexing_; }
  bool EventsLive() const { return eventsLive_; }
  const std::optional<PushState>& GitPush() const { return gitPush_; }
  int64_t LibraryRevision() const { return libraryRevision_; }
  int64_t UsageRevision() const { return usageRevision_; }
  const SidebarItem& Sidebar() const { return sidebar_; }
  const std::optional<std::string>& OpenArticle() const { return openArticle_; }
  bool ShowOnboarding() const { return showOnboarding_; }
  const std::optional<Toast>& CurrentToast() const { return toast_; }
  int64_t LastSeq() const { return lastSeq_; }
  int RetryAttempt() const { return retryAttempt_; }

  void SetSidebar(SidebarItem item);
  void SetOpenArticle(std::optional<std::string> id);
  // An answer that carries the providers and the role assignments replaces both, in that order.
  void ApplyProviders(ProvidersOut out);
  void SetShowOnboarding(bool show);
  // A change made outside the event stream: every view keyed on the library reloads.
  void BumpLibraryRevision();
  void ClearToast();  // the toast host dismissed it

 signals:
  void Changed(orvane::app::AppProperty property);

 private:
  struct EventTask;
  template <typename T>
  void Set(T& slot, T value, AppProperty p);
  void SetConnection(Connection c);
  void SetLibrary(std::optional<LibraryInfo> info);
  void DaemonDied(const std::string& message);
  void ScheduleRetry();
  void ScheduleConnect(Seconds after);
  void RunConnect(Done done);
  void OpenStream(const std::shared_ptr<EventTask>& task, QPointer<APIClient> client);
  void StreamEnded(const std::shared_ptr<EventTask>& task, const std::optional<APIError>& error);
  void Ping(int attempt, std::function<void(bool)> done);
  void ApplyEvent(StreamEvent event);
  void TrimJobs();
  void Stamp(const std::string& id);
  void ForgetJob(const std::string& id);
  void RestampJobs();
  void RecountJobs();
  void UpdateBadge();
  void NotifyIfNeeded(const std::optional<Term<jobs::State>>& previous, const Job& job);
  // The local list's counts of the unfinished states, kept as jobs come, change and go.
  void Tally(const Term<jobs::State>& state, int64_t delta);
  void RetallyJobs();
  // Marks the job list (or its counts) changed; observers hear of it once the burst of events
  // that changed it has been read.
  void ChangedJobs(bool counts);
  void FlushJobs();
  void ApplyLibraryRoot(const std::string& path, bool init,
                        std::function<void(std::optional<CallFailure>)> done);
  // Runs fn with the client, or reports "unreachable (core not ready)" and runs fail.
  bool RequireAPI(const std::function<void()>& fail);
  void ClearSettledJobs(Done done);
  static void ApplyConnectorStatus(Connector& c, const Connector& ev);
  void SubmitLinks(std::shared_ptr<LinkBatch> batch, std::function<void(SubmitOutcome)> done);
  void FinishLinks(LinkBatch& batch, const std::string& failure,
                   const std::function<void(SubmitOutcome)>& done);
  void After(Seconds d, std::function<void()> fn);

  Platform& platform_;
  ModelOptions options_;

  Connection connection_;
  DaemonController* daemon_;
  QPointer<APIClient> api_;
  std::optional<SystemInfo> info_;
  std::optional<LibraryInfo> library_;
  std::vector<Category> categories_;
  std::optional<CoreSettings> settings_;
  std::vector<Provider> providers_;
  std::map<std::string, RoleConfig> roles_;
  std::vector<Job> jobs_;
  std::unordered_map<std::string, uint64_t> revisions_;  // every listed job's, by id
  uint64_t lastRevision_ = 0;
  std::map<jobs::State, int64_t> jobCounts_;
  static constexpr std::array<jobs::State, 3> kTallied = {jobs::State::Queued, jobs::State::Running,
                                                          jobs::State::NeedsDecision};
  std::array<int64_t, 3> localCounts_{};
  bool jobsPending_ = false;
  bool countsPending_ = false;
  bool flushQueued_ = false;
  bool badgeSet_ = false;
  std::optional<int64_t> badgeShown_;
  std::vector<Connector> connectors_;
  std::vector<ConnectorKind> connectorKinds_;
  std::optional<IndexingProgress> indexing_;
  bool eventsLive_ = false;
  std::optional<PushState> gitPush_;
  int64_t libraryRevision_ = 0;
  int64_t usageRevision_ = 0;
  // The last status event of each connector, numbered in the order they came.
  std::map<std::string, std::pair<uint64_t, Connector>> connectorStatus_;
  uint64_t statusEvents_ = 0;
  SidebarItem sidebar_;
  std::optional<std::string> openArticle_;
  bool showOnboarding_ = false;
  std::optional<Toast> toast_;

  bool started_ = false;
  std::shared_ptr<EventTask> eventTask_;
  int64_t lastSeq_ = 0;
  std::shared_ptr<bool> toastTask_;
  bool libraryRefreshPending_ = false;
  std::vector<std::chrono::steady_clock::time_point> restartTimes_;
  std::shared_ptr<bool> retryTask_;
  int retryAttempt_ = 0;
  std::optional<std::chrono::steady_clock::time_point> connectedAt_;
  // Overlapping connects run one after the other: a connect asked for while one runs waits for it.
  bool connecting_ = false;
  std::vector<Done> queuedConnects_;
};

}  // namespace orvane::app
