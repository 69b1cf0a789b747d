// The sheet that adds a connector of a kind or edits a configured one. Its form is built from the
// field list the core publishes for the kind, so every kind gets a form without an app change.
// Secrets are never shown: the sheet only knows which ones the core stores and lets the user keep,
// replace or clear each.
#pragma once

#include <QDialog>
#include <QJsonObject>
#include <QUuid>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "Core/records.h"

class QLabel;
class QPushButton;
class QLineEdit;
class QVBoxLayout;

namespace orvane::app {

class AppModel;

struct ConnectorEditorItem {
  QUuid id = QUuid::createUuid();  // fresh for every opening
  ConnectorKind kind;
  std::optional<Connector> existing;
};

// What the user has entered in one opening.
struct EditorState {
  std::string name;
  bool enabled = true;
  std::map<std::string, std::string> values;
  std::map<std::string, std::string> secrets;
  std::set<std::string> cleared;
};

namespace editor {

// The opening state: the name after the kind (numbered when some exist) or the stored values.
EditorState Load(const ConnectorEditorItem& item, const std::vector<Connector>& connectors);
// The first reason the form cannot be saved, or none.
std::optional<std::string> Problem(const ConnectorEditorItem& item, const EditorState& state);
// The body of the save request.
QJsonObject SaveBody(const ConnectorEditorItem& item, const EditorState& state);
bool IsSecret(const ConnectorField& f);

}  // namespace editor

class ConnectorEditor : public QDialog {
  Q_OBJECT
 public:
  using OnSaved = std::function<void(const Connector&, bool thenLogin)>;
  ConnectorEditor(AppModel& app, ConnectorEditorItem item, OnSaved onSaved, QWidget* parent = nullptr);

  const EditorState& State() const { return state_; }
  EditorState& MutableState() { return state_; }
  bool Saving() const { return saving_; }
  QLabel* ProblemLabel() const { return problem_; }
  QPushButton* SaveButton() const { return save_; }          // "保存" or "保存并扫码登录"
  QPushButton* SaveOnlyButton() const { return saveOnly_; }  // "仅保存", QR kinds only
  QLineEdit* FieldEdit(const std::string& key) const;
  void Save(bool thenLogin);
  void Rebuild();  // redraws the form from the state

 private:
  void UpdateProblem();
  QWidget* Control(const ConnectorField& f);
  QWidget* SecretControl(const ConnectorField& f);

  AppModel& app_;
  ConnectorEditorItem item_;
  OnSaved onSaved_;
  EditorState state_;
  bool saving_ = false;
  QVBoxLayout* form_ = nullptr;
  QWidget* formBody_ = nullptr;
  QLabel* problem_ = nullptr;
  QWidget* spinner_ = nullptr;
  QPushButton* save_ = nullptr;
  QPushButton* saveOnly_ = nullptr;
  std::map<std::string, QLineEdit*> edits_;
};

}  // namespace orvane::app
