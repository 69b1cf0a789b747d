// The assistant screen: the app's conversations in a list beside the chat pane, where an answer
// arrives as text and tool runs, article links in it open the reader, a running answer can be
// stopped and a failed one retried. The screen keeps no conversation state: it draws the app's one
// chat model, so an open conversation, a running answer and a draft survive leaving the screen.
// The turn view and the bottom tracker are shared with the health screen's hand-over sheet.
#pragma once

#include <QDialog>
#include <QFrame>
#include <QLabel>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Views/Assistant/chat_model.h"

class QLineEdit;
class QListWidget;
class QPushButton;
class QScrollArea;
class QStackedLayout;
class QToolButton;
class QVBoxLayout;

namespace orvane::app {

class AppModel;
class ComposerField;

// A small spinning indicator drawn with a glyph that turns every tenth of a second.
class Spinner : public QLabel {
  Q_OBJECT
 public:
  explicit Spinner(int size, QWidget* parent = nullptr);

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  int frame_ = 0;
  int timer_ = 0;
  void timerEvent(QTimerEvent* event) override;
};

// One text piece of an answer: inline Markdown with in-app article links, selectable, wrapping.
class AssistantText : public QLabel {
  Q_OBJECT
 public:
  explicit AssistantText(const std::string& text, QWidget* parent = nullptr);
  void SetText(const std::string& text);
  static QString Render(const std::string& text);

 private:
  std::string text_;
};

// One tool call: state mark, label, arguments and a chevron; a click shows arguments and result.
class ToolRunView : public QFrame {
  Q_OBJECT
 public:
  explicit ToolRunView(const ToolRun& run, QWidget* parent = nullptr);
  void SetRun(const ToolRun& run);
  void Toggle();
  bool Expanded() const { return expanded_; }
  const ToolRun& Run() const { return run_; }
  // As drawn, for tests and screenshots.
  QString StateMark() const;  // "running", "ok" or "failed"
  QString Label() const;
  QString ArgsLine() const;
  QLabel* ResultView() const { return result_; }
  QLabel* ArgsView() const { return args_; }
  QWidget* Details() const { return details_; }

 private:
  void Update();
  ToolRun run_;
  bool expanded_ = false;
  QPushButton* header_;
  QStackedLayout* marks_;
  Spinner* spinner_;
  QLabel* mark_;
  QLabel* label_;
  QLabel* argsLine_;
  QLabel* chevron_;
  QWidget* details_;
  QLabel* argsCaption_;
  QLabel* args_;
  QLabel* resultCaption_;
  QLabel* result_;
};

// One exchange: the user's bubble, then the assistant's avatar and answer.
class TurnView : public QWidget {
  Q_OBJECT
 public:
  TurnView(const ChatTurn& turn, std::function<void()> onRetry, QWidget* parent = nullptr);
  void SetTurn(const ChatTurn& turn);
  const ChatTurn& Turn() const { return turn_; }
  // The link handler of the surrounding screen, for every text piece.
  void SetLinkHandler(std::function<void(const QString&)> handler) { onLink_ = std::move(handler); }
  static QString UsageText(const TokenUsage& usage);

  QLabel* Bubble() const { return bubble_; }
  QWidget* Thinking() const { return thinking_; }
  QLabel* ErrorLabel() const { return error_; }
  QPushButton* RetryButton() const { return retry_; }
  QLabel* UsageLabel() const { return usage_; }
  QList<QWidget*> SegmentViews() const;

 private:
  void Update();
  ChatTurn turn_;
  std::function<void()> onRetry_;
  std::function<void(const QString&)> onLink_;
  QWidget* bubbleRow_;
  QLabel* bubble_;
  QVBoxLayout* answer_;
  std::vector<std::pair<std::string, QWidget*>> segments_;  // segment id and its view
  QWidget* thinking_;
  QWidget* errorRow_;
  QLabel* error_;
  QPushButton* retry_ = nullptr;
  QLabel* usage_;
};

// Tells the chat model whether the transcript is scrolled to within 120 points of its end, and
// keeps the end in view while it is.
class TrackBottom : public QObject {
  Q_OBJECT
 public:
  TrackBottom(QScrollArea* area, ChatModel& chat);
  void ScrollToEnd();

 private:
  QScrollArea* area_;
  QPointer<ChatModel> chat_;
};

// Where a link of an answer goes: the article reader, the system, or nowhere.
struct LinkRoute {
  enum class Kind { Article, External, Dropped };
  Kind kind = Kind::Dropped;
  std::string articleID;
};
LinkRoute RouteLink(const QString& link);

class ConversationList : public QWidget {
  Q_OBJECT
 public:
  explicit ConversationList(AppModel& app, QWidget* parent = nullptr);
  QListWidget* List() const { return list_; }
  QWidget* EmptyState() const { return empty_; }
  QDialog* RenameDialog() const { return renameDialog_; }
  QLineEdit* RenameField() const { return renameField_; }
  const std::optional<Conversation>& Renaming() const { return renaming_; }
  // The row menu's entries and the alert's buttons.
  void StartRename(const Conversation& c);
  void ConfirmRename();
  void CancelRename();
  void Remove(const Conversation& c);
  QStringList RowTitles() const;
  QStringList RowTimes() const;

 private:
  void Rebuild();
  void FollowSelection();
  void ContextMenu(const QPoint& at);
  AppModel& app_;
  ChatModel& chat_;
  QStackedLayout* stack_;
  QWidget* empty_;
  QListWidget* list_;
  QDialog* renameDialog_;
  QLineEdit* renameField_;
  std::optional<Conversation> renaming_;
  bool following_ = false;
};

class ChatPane : public QWidget {
  Q_OBJECT
 public:
  ChatPane(AppModel& app, QStringList suggestions, QWidget* parent = nullptr);
  QWidget* Placeholder() const { return placeholder_; }
  QWidget* Chat() const { return chatArea_; }
  QWidget* Welcome() const { return welcome_; }
  QList<QPushButton*> Chips() const { return chips_; }
  ComposerField* Composer() const { return composer_; }
  QToolButton* SendButton() const { return send_; }
  QToolButton* StopButton() const { return stop_; }
  QScrollArea* Transcript() const { return scroll_; }
  QList<TurnView*> TurnViews() const;
  // The link handler of every answer in the pane.
  void OpenLink(const QString& link);

 private:
  void Update();
  void SyncTurns();
  void SyncDraft();
  void UpdateButtons();
  QWidget* MakeWelcome(const QStringList& suggestions);
  QWidget* MakePlaceholder();
  QWidget* MakeComposer();

  AppModel& app_;
  ChatModel& chat_;
  QStackedLayout* stack_;
  QWidget* placeholder_;
  QWidget* chatArea_;
  QScrollArea* scroll_;
  QVBoxLayout* column_;
  QWidget* welcome_;
  QList<QPushButton*> chips_;
  std::vector<TurnView*> turnViews_;
  QWidget* bottom_;
  ComposerField* composer_;
  QToolButton* send_;
  QToolButton* stop_;
  TrackBottom* track_;
  bool syncingDraft_ = false;
};

class AssistantView : public QWidget {
  Q_OBJECT
 public:
  static const QStringList& Suggestions();
  explicit AssistantView(AppModel& app, QWidget* parent = nullptr);
  ConversationList* List() const { return list_; }
  ChatPane* Pane() const { return pane_; }
  QPushButton* NewButton() const { return new_; }
  void NewConversation();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  AppModel& app_;
  ConversationList* list_;
  ChatPane* pane_;
  QPushButton* new_;
};

}  // namespace orvane::app
