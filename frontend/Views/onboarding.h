// The first-run sheet: attach a note library (one the core found, any folder, or a new one at
// the proposed place) and, optionally, add a model provider. It follows the model's state and
// closes only through its own buttons, which remember that the user has seen it.
#pragma once

#include <QDialog>
#include <string>
#include <vector>

#include "App/app_model.h"

class QVBoxLayout;
class QPushButton;

namespace orvane::app {

// The built-in provider presets, in their fixed order.
const std::vector<std::string>& ProviderPresetNames();

class OnboardingView : public QDialog {
  Q_OBJECT
 public:
  explicit OnboardingView(AppModel& model, QWidget* parent = nullptr);

  // Starts the detection; the sheet does this when first shown.
  void Detect();
  // Closing: "开始使用" and "稍后再说" both remember the sheet was seen, then close it.
  void Finish();
  static void SetDismissed();

  // For tests.
  bool Detecting() const { return detecting_; }
  bool Working() const { return working_; }
  const DetectOut& Found() const { return found_; }
  QStringList VisibleTexts() const;
  QPushButton* Button(const QString& text) const;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void Rebuild();
  QWidget* LibrarySection();
  QWidget* ModelSection();
  void ChooseFolder();
  void RunAction(const std::string& path, bool create);

  AppModel& model_;
  DetectOut found_;
  bool detecting_ = true;
  bool working_ = false;
  bool detectStarted_ = false;
  QVBoxLayout* libraryBox_;
  QVBoxLayout* modelBox_;
  QWidget* footerHint_;
  QPushButton* start_;
  QPushButton* later_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace orvane::app
