// The two sheets a connector card opens besides the editor: the message log (newest first, up to
// 200 rows) and the QR-code login, which follows the core's login until the phone confirms.
#pragma once

#include <QColor>
#include <QDialog>
#include <chrono>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "Core/records.h"

class QLabel;
class QPushButton;
class QStackedWidget;
class QTreeWidget;

namespace orvane::app {

class AppModel;
class CallHandle;

class ConnectorLogsSheet : public QDialog {
  Q_OBJECT
 public:
  ConnectorLogsSheet(AppModel& app, Connector connector, QWidget* parent = nullptr);
  void Load();
  bool Loading() const { return loading_; }
  const std::vector<ConnectorLog>& Logs() const { return logs_; }
  // Which body is shown: "loading", "empty" or "list".
  QString Body() const;
  QTreeWidget* List() const { return list_; }
  static QString DirectionText(const std::string& direction);

 private:
  void Show();
  AppModel& app_;
  Connector connector_;
  std::vector<ConnectorLog> logs_;
  bool loading_ = true;
  QStackedWidget* body_ = nullptr;
  QTreeWidget* list_ = nullptr;
};

class QRLoginSheet : public QDialog {
  Q_OBJECT
 public:
  enum class Phase { Starting, Waiting, Scanned, Done, Expired, Failed };
  struct Options {
    std::chrono::milliseconds pollGap{400};
    std::chrono::milliseconds closeAfterDone{1200};
  };
  QRLoginSheet(AppModel& app, Connector connector, Options options, QWidget* parent = nullptr);
  ~QRLoginSheet() override;

  Phase CurrentPhase() const { return phase_; }
  const QString& FailMessage() const { return failMessage_; }
  const std::optional<LoginSession>& Session() const { return session_; }
  QString StatusText() const;
  QString OverlayText() const;
  // The overlay's symbol name (empty without an overlay) and its colour.
  std::pair<std::string_view, QColor> OverlaySymbol() const;
  bool ShowsCode() const;  // the QR image is shown (else a spinner)
  QPushButton* RetryButton() const { return retry_; }
  QLabel* OverlayGlyph() const { return overlayGlyph_; }
  QPushButton* CloseButton() const { return close_; }
  void Restart();  // "重新获取二维码" / "重试"

 private:
  void Run();
  void Poll(std::shared_ptr<int> token);
  void SetPhase(Phase p, QString message = {});
  void Redraw();

  AppModel& app_;
  Connector connector_;
  Options options_;
  std::optional<LoginSession> session_;
  Phase phase_ = Phase::Starting;
  QString failMessage_;
  int attempt_ = 0;
  // The running task's token; a restart or close replaces it so late answers are dropped.
  std::shared_ptr<int> task_;
  std::shared_ptr<CallHandle> poll_;
  QLabel* qr_ = nullptr;
  QWidget* overlayBox_ = nullptr;
  QLabel* overlayGlyph_ = nullptr;
  QLabel* overlay_ = nullptr;
  QLabel* status_ = nullptr;
  QPushButton* retry_ = nullptr;
  QPushButton* close_ = nullptr;
};

}  // namespace orvane::app
