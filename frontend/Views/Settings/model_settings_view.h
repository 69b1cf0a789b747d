// The models tab: the configured providers (add from a preset, edit, delete), the provider and
// model of each role with its output and temperature limits, and the assistant's step limit.
// It shows the app model's providers and roles; every change goes to the core, whose answer
// replaces both.
#pragma once

#include <QDialog>
#include <QWidget>
#include <functional>
#include <optional>
#include <string>

#include "Core/records.h"

class QButtonGroup;
class QComboBox;
class QLineEdit;
class QSlider;
class QToolButton;
class QVBoxLayout;

namespace orvane::app {

class AppModel;
struct ProviderEditorItem;

// Sends one role assignment; the answer replaces the providers and roles. Failures are reported.
void SetRole(AppModel& app, const std::string& role, const std::string& provider, const std::string& model,
             int64_t maxTokens, double temperature, std::function<void()> done = {});

// The per-user step limit of the assistant: 50, 100 or 200 (anything else stored marks nothing).
int AssistantMaxSteps();

class RoleAdvanced : public QDialog {
  Q_OBJECT
 public:
  RoleAdvanced(AppModel& app, std::string role, RoleConfig config, QWidget* parent = nullptr);
  QLineEdit* TokensField() const { return tokens_; }
  QSlider* TemperatureField() const { return temperature_; }
  void Save();

 private:
  AppModel& app_;
  std::string role_;
  RoleConfig config_;
  QLineEdit* tokens_;
  QSlider* temperature_;
};

class ModelSettingsView : public QWidget {
  Q_OBJECT
 public:
  explicit ModelSettingsView(AppModel& app, QWidget* parent = nullptr);

  // The role picker's entries: (label, value) with value provider id, U+001F, model.
  QList<std::pair<QString, QString>> RoleOptions(const std::string& role) const;
  QComboBox* RolePicker(const std::string& role) const;
  QToolButton* AdvancedButton(const std::string& role) const;
  QToolButton* AddButton() const { return add_; }
  // Opens the editor the way the add menu and the rows do; the hook lets tests see it.
  void OpenEditor(ProviderEditorItem item);
  std::function<void(QDialog&)> onEditorOpened;  // runs before the editor is shown (tests)

  static constexpr char16_t kSep = u'\x1f';

 private:
  void Rebuild();
  void PickRole(const std::string& role, const QString& value);

  AppModel& app_;
  QVBoxLayout* providers_;
  QToolButton* add_;
  QComboBox* pickers_[3];
  QToolButton* advanced_[3];
  QButtonGroup* steps_;
};

}  // namespace orvane::app
