// Edits one stored article's title, author, category, tags and summary; only what changed goes
// to the core, in one call.
#pragma once

#include <QDialog>
#include <QJsonObject>
#include <optional>

#include "Core/records.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace orvane::app {

class AppModel;

namespace edit {
inline constexpr const char* kNewCategory = "__new__";
// The typed tags as a list: split at , ， 、 ; ； and line feeds, trimmed, empties dropped.
std::vector<std::string> TagList(const QString& text);
}  // namespace edit

class ArticleEditSheet : public QDialog {
  Q_OBJECT
 public:
  ArticleEditSheet(AppModel& model, Article article, QWidget* parent = nullptr);

  // The body of the update: "id" and every field that changed.
  QJsonObject Changes() const;
  void Save();

  // For tests.
  QLineEdit* TitleField() const { return title_; }
  QLineEdit* AuthorField() const { return author_; }
  QComboBox* CategoryPicker() const { return category_; }
  QLineEdit* NewCategoryField() const { return newCategory_; }
  QLineEdit* TagsField() const { return tags_; }
  QPlainTextEdit* SummaryField() const { return summary_; }
  QLabel* SummaryNote() const { return summaryNote_; }
  QPushButton* SaveButton() const { return save_; }
  bool MoveNoteVisible() const;
  bool Saving() const { return saving_; }

 private:
  void Follow();
  std::string ChosenCategory() const;
  AppModel& model_;
  Article article_;
  QLineEdit* title_;
  QLineEdit* author_;
  QComboBox* category_;
  QLineEdit* newCategory_;
  QLabel* newCategoryLabel_;
  QLineEdit* tags_;
  QPlainTextEdit* summary_;
  QLabel* summaryNote_;
  QLabel* moveNote_;
  QPushButton* save_;
  bool saving_ = false;
};

}  // namespace orvane::app
