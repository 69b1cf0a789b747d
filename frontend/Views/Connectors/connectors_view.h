// The connectors screen: the chat connectors the core has configured, one card each, and the
// catalog of kinds the core offers (domestic services first, then the rest), from which the user
// adds a connector. The screen owns no data: it draws the app model's lists and opens the sheets.
#pragma once

#include <QFrame>
#include <QPointer>
#include <QWidget>
#include <chrono>
#include <functional>
#include <optional>

#include "Core/records.h"
#include "Views/Connectors/connector_editor.h"
#include "Views/Connectors/connector_sheets.h"

class QGridLayout;
class QLabel;
class QVBoxLayout;

namespace orvane::app {

class AppModel;
class ConnectorCard;
class ConnectorEditor;
struct ConnectorEditorItem;

// One kind in the catalog: icon, name, how many are added, description, traits and "添加".
class ConnectorKindCard : public QFrame {
  Q_OBJECT
 public:
  ConnectorKindCard(const ConnectorKind& kind, int64_t added, std::function<void()> onAdd,
                    QWidget* parent = nullptr);
  const std::string& KindID() const { return kind_; }
  QStringList Texts() const;
  void Add() { onAdd_(); }

 private:
  std::string kind_;
  std::function<void()> onAdd_;
};

class ConnectorsView : public QWidget {
  Q_OBJECT
 public:
  struct Options {
    std::chrono::milliseconds loginDelay{400};  // from a save with login to the QR sheet
    QRLoginSheet::Options login;
  };
  explicit ConnectorsView(AppModel& app, QWidget* parent = nullptr)
      : ConnectorsView(app, Options{}, parent) {}
  ConnectorsView(AppModel& app, Options options, QWidget* parent = nullptr);

  static std::vector<ConnectorKind> CnKinds(const std::vector<ConnectorKind>& kinds);
  static std::vector<ConnectorKind> GlobalKinds(const std::vector<ConnectorKind>& kinds);

  // The parts as drawn, for tests and the window.
  QList<ConnectorCard*> Cards() const;
  QList<ConnectorKindCard*> KindCards() const;
  QStringList SectionTitles() const;  // section titles and catalog headers, top to bottom
  QWidget* Column() const { return column_; }
  ConnectorEditor* Editor() const { return editor_; }
  ConnectorLogsSheet* LogsSheet() const { return logs_; }
  QRLoginSheet* LoginSheet() const { return login_; }

  void Refresh();
  void Edit(const Connector& c);
  void OpenEditor(ConnectorEditorItem item);
  void OpenLogs(const Connector& c);
  void OpenLogin(const Connector& c);

 protected:
  void showEvent(QShowEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void Rebuild();
  QWidget* Catalog(const QString& title, const std::vector<ConnectorKind>& kinds, const QString& header);
  int GridColumns() const;

  AppModel& app_;
  Options options_;
  QWidget* column_ = nullptr;
  QVBoxLayout* stack_ = nullptr;
  int lastColumns_ = 0;
  QPointer<ConnectorEditor> editor_;
  QPointer<ConnectorLogsSheet> logs_;
  QPointer<QRLoginSheet> login_;
};

}  // namespace orvane::app
