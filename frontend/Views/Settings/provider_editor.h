// The sheet that adds or edits one model provider. Fetching the model list, testing and saving
// each save the provider first, so a new provider exists on the core from the first of them on
// and later saves edit it. A typed key is sent once and never shown again.
#pragma once

#include <QDialog>
#include <QStringList>
#include <functional>
#include <optional>
#include <string>

#include "Core/records.h"
#include "Views/Settings/provider_presets.h"

class QCheckBox;
class QComboBox;
class QFormLayout;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QStackedWidget;

namespace orvane::app {

class AppModel;

class ProviderEditor : public QDialog {
  Q_OBJECT
 public:
  enum class Busy { None, Fetch, Test, Save };

  ProviderEditor(AppModel& app, ProviderEditorItem item, QWidget* parent = nullptr);

  // Names of the models text: split at line feeds and ASCII commas, trimmed, empties dropped.
  static QStringList ParseModels(const QString& text);

  void FetchModels();
  void Test();
  void Done();

  QString Title() const;
  QLineEdit* NameField() const { return name_; }
  QComboBox* KindField() const { return kind_; }
  QLineEdit* BaseURLField() const { return baseURL_; }
  QLineEdit* KeyField() const { return key_; }
  QPushButton* ClearKeyButton() const { return clearKey_; }
  QPushButton* UndoClearButton() const { return undoClear_; }
  QCheckBox* ProxyField() const { return proxy_; }
  QPlainTextEdit* ModelsField() const { return models_; }
  QComboBox* DefaultModelField() const { return defaultModel_; }
  QWidget* DefaultModelRow() const { return defaultRow_; }
  QComboBox* TestModelField() const { return testModel_; }
  QLabel* TestResult() const { return testResult_; }
  QPushButton* SaveButton() const { return save_; }
  QPushButton* TestButton() const { return testButton_; }
  QPushButton* FetchButton() const { return fetch_; }
  Busy BusyWith() const { return busy_; }
  const std::optional<std::string>& ProviderID() const { return providerID_; }
  bool HadKey() const { return hadKey_; }

 private:
  void AddEndpointRows(QFormLayout* form, QWidget* body);
  void AddModelRows(QFormLayout* form, QWidget* body);
  QWidget* BuildTestBox(QWidget* body);
  QHBoxLayout* BuildFooter();
  void WireFields();
  void Load();
  void Persist(std::function<void(std::optional<Provider>)> done);
  void SetBusy(Busy b);
  void Refresh();
  void RefreshModelPickers();
  bool NeedsDefaultModel() const;

  AppModel& app_;
  ProviderEditorItem item_;
  std::optional<std::string> providerID_;
  bool clearKeyOn_ = false;
  bool hadKey_ = false;
  std::optional<ProviderTestOut> testResultValue_;
  Busy busy_ = Busy::None;
  QString testModelValue_;
  QString defaultModelValue_;

  QLabel* title_;
  QLineEdit* name_;
  QComboBox* kind_;
  QLineEdit* baseURL_;
  QStackedWidget* keyStack_;
  QLineEdit* key_;
  QPushButton* clearKey_;
  QPushButton* undoClear_;
  QCheckBox* proxy_;
  QPlainTextEdit* models_;
  QPushButton* fetch_;
  QWidget* defaultRow_;
  QFormLayout* form_;
  QComboBox* defaultModel_;
  QComboBox* testModel_;
  QPushButton* testButton_;
  QLabel* testResult_;
  QLabel* saving_;
  QPushButton* save_;
};

}  // namespace orvane::app
