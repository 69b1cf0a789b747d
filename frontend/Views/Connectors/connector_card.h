// One configured chat connector on the connectors screen: its live state, last error, owner or
// pairing code and traffic counters, and the actions that supervise it.
#pragma once

#include <QColor>
#include <QFrame>
#include <functional>
#include <optional>

#include "Core/records.h"

class QCheckBox;
class QHBoxLayout;
class QLabel;
class QMenu;
class QPushButton;
class QVBoxLayout;

namespace orvane::app {

class AppModel;

// The colour of a connector's state dot.
QColor ConnectorStateColor(const Term<ConnectorStatus>& state);

class ConnectorCard : public QFrame {
  Q_OBJECT
 public:
  struct Actions {
    std::function<void()> onEdit, onLogs, onLogin;
  };
  ConnectorCard(AppModel& app, Connector connector, std::optional<ConnectorKind> kind, Actions actions,
                QWidget* parent = nullptr);

  const Connector& Record() const { return connector_; }
  bool Testing() const { return testing_; }
  QCheckBox* EnableSwitch() const { return enable_; }
  QPushButton* TestButton() const { return test_; }
  QPushButton* LoginButton() const { return login_; }  // null for kinds without QR login
  QMenu* Menu() const { return menu_; }
  // Every text the card shows, in reading order, for tests and accessibility.
  QStringList Texts() const;
  void FlipEnabled(bool on);
  void Test();
  void ResetOwner();
  void Remove();

 private:
  bool QRKind() const { return kind_ && kind_->qrLogin; }
  bool Ownerless() const { return kind_ && kind_->noOwner; }
  QHBoxLayout* BuildHeader();
  QHBoxLayout* BuildFacts();
  QWidget* PairCode();
  void AddNotices(QVBoxLayout* v);
  QHBoxLayout* BuildActions();

  AppModel& app_;
  Connector connector_;
  std::optional<ConnectorKind> kind_;
  Actions actions_;
  bool testing_ = false;
  QCheckBox* enable_ = nullptr;
  QPushButton* test_ = nullptr;
  QPushButton* login_ = nullptr;
  QMenu* menu_ = nullptr;
};

}  // namespace orvane::app
