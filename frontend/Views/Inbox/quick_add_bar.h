// The inbox's input: links or a note's text go to the core as one batch, with an optional
// category; a single link can be previewed first; links and text can be dropped in.
#pragma once

#include <QWidget>
#include <functional>
#include <string>
#include <vector>

#include "Core/records.h"

class QLabel;
class QMimeData;
class QPushButton;
class QToolButton;

namespace orvane::app {

class AppModel;
class ComposerField;
class LinkPreviewSheet;

// "识别到 n 个链接" and its forms.
QString LinkHint(int n);
// The text with one more piece on a line of its own.
QString AppendPiece(const QString& text, const QString& piece);

class QuickAddBar : public QWidget {
  Q_OBJECT
 public:
  using OnSubmitted = std::function<void(const std::vector<Job>&)>;
  QuickAddBar(AppModel& model, OnSubmitted onSubmitted, QWidget* parent = nullptr);

  void Submit(bool asNote);
  void Peek();
  // Takes what a drop carries: links as their text, else plain text; false when nothing fits.
  bool HandleDrop(const QMimeData& data);

  // For tests.
  ComposerField* Field() const { return field_; }
  QString Text() const;
  void SetText(const QString& text);
  bool Busy() const { return busy_; }
  bool Previewing() const { return previewing_; }
  QString Hint() const;
  bool PreviewVisible() const;
  QPushButton* SubmitButton() const { return submit_; }
  QString CategoryLabel() const;
  void ChooseCategory(const std::string& id);
  const std::string& Category() const { return category_; }
  LinkPreviewSheet* Preview() const { return sheet_; }
  // The no-link question, answered by the tests in place of the user: true is "存成笔记".
  std::function<bool()> askNote;

 protected:
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragLeaveEvent(QDragLeaveEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  void Follow();
  void FillCategories();
  void SetTargeted(bool on);
  AppModel& model_;
  OnSubmitted onSubmitted_;
  ComposerField* field_;
  QToolButton* categoryButton_;
  QPushButton* preview_;
  QLabel* hint_;
  QPushButton* submit_;
  LinkPreviewSheet* sheet_ = nullptr;
  std::string category_;
  bool busy_ = false;
  bool previewing_ = false;
};

}  // namespace orvane::app
