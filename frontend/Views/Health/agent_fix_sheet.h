// Hands one kind of audit issue, or all of them, to the assistant: explains what it will do,
// opens a health-fix conversation, shows its turns as they stream, takes the user's replies and
// consent, and after every turn checks the library again to say how many issues remain. The
// check's report replaces the health screen's, so the screen is current when the sheet closes.
// The sheet has a chat model of its own that leaves the assistant screen's list alone.
#pragma once

#include <QDialog>
#include <QUrl>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Core/records.h"

class QHBoxLayout;
class QLabel;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QVBoxLayout;

namespace orvane::app {

class AppModel;
class ComposerField;
class ChatModel;
class TurnView;

struct AgentFixTarget {
  std::vector<std::string> kinds;  // empty: every kind
  std::string title;
  int64_t count = 0;
  std::string ID() const;
  // The user's side of the first turn.
  std::string Label() const;
};

// The health screen's report as the sheet sees it: read it, and replace it after a re-check. Both
// keep working (or do nothing) after the screen has gone.
struct AuditBinding {
  std::function<std::optional<AuditReport>()> get;
  std::function<void(const AuditReport&)> set;
};

class AgentFixSheet : public QDialog {
  Q_OBJECT
 public:
  struct Options {
    std::chrono::milliseconds settleDelay{700};
  };
  AgentFixSheet(AppModel& app, AgentFixTarget target, AuditBinding audit, Options options,
                QWidget* parent = nullptr);
  AgentFixSheet(AppModel& app, AgentFixTarget target, AuditBinding audit, QWidget* parent = nullptr)
      : AgentFixSheet(app, std::move(target), std::move(audit), Options{}, parent) {}
  ~AgentFixSheet() override;

  static int64_t RemainingCount(const AuditReport& report, const std::vector<std::string>& kinds);
  // What a click on a link in the transcript does: true when the link was taken (opened in the
  // app or handed to the system), false when it was dropped.
  bool FollowLink(const QUrl& url);

  ChatModel& Chat() const { return *chat_; }
  const AgentFixTarget& Target() const { return target_; }
  bool AgentReady() const;
  bool Rechecking() const { return rechecking_; }
  const std::optional<int64_t>& Remaining() const { return remaining_; }
  // "unavailable", "intro" or "transcript".
  QString Body() const;
  QString ResultLine() const;  // empty when none is shown
  QStringList TranscriptTexts() const;
  ComposerField* Composer() const { return composer_; }
  QPushButton* SendButton() const { return send_; }
  QPushButton* StartButton() const { return start_; }
  QPushButton* CancelButton() const { return cancel_; }
  QPushButton* ConsentButton() const { return consent_; }
  QPushButton* StopButton() const { return stop_; }
  QPushButton* DoneButton() const { return done_; }
  // The intro's points, in order.
  QStringList IntroPoints() const;
  // The first point, for a library that is a git repository or not, and the last one, for a
  // library whose writes are committed or not.
  static QString RepairPoint(bool repository);
  static QString UndoPoint(bool commits);

  void Start();
  void Consent();

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void done(int r) override;

 private:
  QHBoxLayout* BuildHeader();
  QWidget* BuildUnavailablePage();
  QWidget* BuildIntroPage();
  // The intro's points; the first and the last are filled in by ShowGit.
  QVBoxLayout* BuildIntroPoints(QWidget* intro);
  QScrollArea* BuildTranscriptPage();
  QVBoxLayout* BuildFooter();
  QWidget* BuildResultLine();
  QWidget* BuildReplyRow();
  QHBoxLayout* BuildButtons();
  void WireModels();
  void ShowGit(const std::optional<GitStatus>& git);
  void Redraw();
  void RedrawTranscript();
  void StreamingChanged(bool streaming);
  void Settle();
  void Recheck();
  bool CanSend() const;

  AppModel& app_;
  AgentFixTarget target_;
  AuditBinding audit_;
  Options options_;
  ChatModel* chat_;
  std::vector<TurnView*> turnViews_;
  bool rechecking_ = false;
  std::optional<int64_t> remaining_;
  int64_t startRevision_ = 0;
  bool pinned_ = true;

  QStackedWidget* body_;
  QLabel* repairPoint_;
  QLabel* undoPoint_;
  QScrollArea* scroll_;
  QWidget* transcript_;
  QVBoxLayout* turns_;
  QWidget* result_;
  QLabel* resultIcon_;
  QLabel* resultText_;
  QWidget* replyRow_;
  ComposerField* composer_;
  QPushButton* send_;
  QPushButton* cancel_;
  QPushButton* start_;
  QPushButton* consent_;
  QPushButton* stop_;
  QPushButton* done_;
};

}  // namespace orvane::app
