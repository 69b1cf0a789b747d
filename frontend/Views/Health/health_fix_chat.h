// The hand-over sheet's own conversation with the assistant: it opens a health-fix conversation
// in the core, reads the answer stream of every turn into text and tool-run segments, and sends
// the user's replies into the same conversation. It keeps no list of conversations, so the
// assistant screen's list is never touched by a hand-over.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QPointer>

#include "Core/records.h"

namespace orvane::app {

class AppModel;
class LineStream;

struct FixToolRun {
  enum class State { Running, Ok, Failed };
  std::string id;
  std::string name;
  std::string args;  // compact, at most 200 characters
  State state = State::Running;
  std::string result;
};

struct FixSegment {
  std::string text;               // a text segment when run is none
  std::optional<FixToolRun> run;  // a tool run
};

struct FixTurn {
  std::string user;
  std::vector<FixSegment> segments;
  std::optional<TokenUsage> usage;
  std::optional<std::string> error;
  bool streaming = false;
};

class HealthFixChat : public QObject {
  Q_OBJECT
 public:
  explicit HealthFixChat(AppModel& app, QObject* parent = nullptr);
  ~HealthFixChat() override;

  // Opens the conversation; only while idle and before any turn.
  void StartHealthFix(const std::vector<std::string>& kinds, const std::string& label);
  // The trimmed draft as the next message; the draft empties. Nothing while a turn streams.
  void Send();
  // A message as given; nothing while a turn streams.
  void Send(const std::string& message);
  // Ends the running turn where it stands; what arrived so far stays.
  void Stop();

  const std::vector<FixTurn>& turns() const { return turns_; }
  const std::optional<std::string>& convId() const { return convId_; }
  bool streaming() const { return streaming_; }
  int64_t tick() const { return tick_; }
  const std::string& draft() const { return draft_; }
  void SetDraft(std::string draft) { draft_ = std::move(draft); }

  // The assistant's step limit from the user's settings: 50, 100 or 200, anything else 50.
  static int MaxSteps();

 signals:
  void streamingChanged(bool streaming);
  void ticked();

 private:
  void Launch(const std::string& user, const QJsonObject& params);
  void Handle(const QByteArray& line);
  void FinishTurn();
  void Tick();

  AppModel& app_;
  std::vector<FixTurn> turns_;
  std::optional<std::string> convId_;
  std::string draft_;
  bool streaming_ = false;
  int64_t tick_ = 0;
  QPointer<LineStream> stream_;
  int64_t generation_ = 0;  // ties a stream's end to the turn that opened it
};

}  // namespace orvane::app
