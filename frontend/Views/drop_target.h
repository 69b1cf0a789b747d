// Makes a screen a drop target for web links: links dragged onto it go to the model as one text,
// one link a line; drops holding only files are refused.
#pragma once

#include <QMimeData>
#include <QWidget>
#include <optional>

class QLabel;

namespace orvane::app {

class AppModel;

// The dropped links joined by line feeds in drop order, files left out; none when no link is
// left, so the drop is refused.
std::optional<QString> DroppedLinks(const QMimeData& data);

class DropTarget : public QWidget {
  Q_OBJECT
 public:
  DropTarget(AppModel& model, QWidget* content, QWidget* parent = nullptr);
  bool Targeted() const;

 protected:
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragLeaveEvent(QDragLeaveEvent* event) override;
  void dropEvent(QDropEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  AppModel& model_;
  QLabel* hint_;
};

}  // namespace orvane::app
