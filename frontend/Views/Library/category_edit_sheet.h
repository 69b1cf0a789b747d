// The sheet that edits one category's display name and description. The folder name (the id)
// is shown, never edited. An unchanged form closes without a request; a failed save keeps the
// sheet open with the user's texts (the app model has shown the error).
#pragma once

#include <QDialog>

#include "Core/records.h"

class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QLabel;

namespace orvane::app {

class AppModel;

class CategoryEditSheet : public QDialog {
  Q_OBJECT
 public:
  CategoryEditSheet(AppModel& app, Category category, QWidget* parent = nullptr);

  QLineEdit* NameField() const { return name_; }
  QPlainTextEdit* DescriptionField() const { return description_; }
  QPushButton* SaveButton() const { return save_; }
  QPushButton* CancelButton() const { return cancel_; }
  QLabel* Info() const { return info_; }
  bool Saving() const { return saving_; }
  void Save();

 private:
  void SetSaving(bool saving);
  AppModel& app_;
  Category category_;
  QLineEdit* name_;
  QPlainTextEdit* description_;
  QLabel* info_;
  QPushButton* cancel_;
  QPushButton* save_;
  bool saving_ = false;
};

}  // namespace orvane::app
