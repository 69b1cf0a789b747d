// The app side of one assistant chat: the stored conversations of the app, the turns of the open
// conversation, the composer's draft and the one answer stream that may run. The app's own chat
// model (Of) lives as long as the app model, so an open conversation, a streaming answer and a
// draft outlive the assistant screen; the health screen's hand-over makes a short-lived one that
// leaves the list alone. Everything runs on the main thread and reaches the core through the app
// model's client of the moment.
#pragma once

#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Core/records.h"
#include "Views/Assistant/chat_turns.h"

namespace orvane::app {

class AppModel;
struct APIError;
class LineStream;

class ChatModel : public QObject {
  Q_OBJECT
 public:
  enum class Property { Conversations, CurrentID, Turns, Draft, Streaming, LoadingHistory, Tick };
  struct Options {
    bool refreshesList = false;  // reload the conversation list after every turn
  };
  using Done = std::function<void()>;

  ChatModel(AppModel& app, Options options, QObject* parent = nullptr);
  ~ChatModel() override;
  // The app's one chat model, made on first use with list refresh on.
  static ChatModel& Of(AppModel& app);
  // The step limit of the user's choice in the model settings, read afresh for every message.
  static int MaxSteps();
  static constexpr const char* kMaxStepsKey = "orvane.assistant.maxSteps";

  const std::vector<Conversation>& Conversations() const { return conversations_; }
  const std::optional<std::string>& CurrentID() const { return currentID_; }
  const std::vector<ChatTurn>& Turns() const { return turns_; }
  const std::string& Draft() const { return draft_; }
  bool Streaming() const { return streaming_; }
  bool LoadingHistory() const { return loadingHistory_; }
  int64_t Tick() const { return tick_; }
  bool RefreshesList() const { return options_.refreshesList; }
  // Whether the transcript follows new content; the views set it from the scroll position.
  bool PinnedToBottom() const { return pinnedToBottom_; }
  void SetPinnedToBottom(bool pinned) { pinnedToBottom_ = pinned; }
  void SetDraft(std::string draft);

  // Each takes an optional completion that runs once the work is over (for the tests and the
  // sheets that wait); failures are reported inside.
  void LoadConversations(Done done = {});
  void Open(const std::string& id, Done done = {});
  void Delete(const std::string& id, Done done = {});
  void Rename(const std::string& id, const std::string& title, Done done = {});
  void Send();
  void Send(const std::string& message);
  void StartHealthFix(const std::vector<std::string>& kinds, const std::string& label);
  void Stop();
  void Retry();
  // The screen's "新对话": the running answer stops and the chat empties; the draft stays.
  void NewConversation();

 signals:
  void Changed(orvane::app::ChatModel::Property property);

 private:
  struct Run;
  template <typename T>
  void Set(T& slot, T value, Property p);
  void SetTurns(std::vector<ChatTurn> turns);
  void Tick();
  void Launch(const std::string& user, const QJsonObject& params);
  void HandleLine(const std::shared_ptr<Run>& run, const QByteArray& line);
  void RunEnded(const std::shared_ptr<Run>& run, const std::optional<APIError>& error);
  void FinishTurn();
  void SetError(const std::string& text);

  AppModel& app_;
  Options options_;
  std::vector<Conversation> conversations_;
  std::optional<std::string> currentID_;
  std::vector<ChatTurn> turns_;
  std::string draft_;
  bool streaming_ = false;
  bool loadingHistory_ = false;
  int64_t tick_ = 0;
  bool pinnedToBottom_ = true;
  // The running stream; a stopped run keeps its token so its late end touches no newer turn.
  std::shared_ptr<Run> run_;
};

}  // namespace orvane::app
