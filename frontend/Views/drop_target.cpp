/*
 * Wraps a screen's content in a widget that accepts dragged links and lays a hint over it during
 * the drag. Entering shows the hint, and leaving or dropping hides it. Only the drop filters the
 * URLs and passes the remaining ones to the model.
 */
#include "Views/drop_target.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QLabel>
#include <QVBoxLayout>

#include "App/app_model.h"

namespace orvane::app {

std::optional<QString> DroppedLinks(const QMimeData& data) {
  QStringList links;
  for (const QUrl& url : data.urls()) {
    if (url.isLocalFile() || !url.isValid()) continue;
    // Full encoding turns a line feed inside a URL into %0A, so the joining line feeds are the
    // only ones in the result. Two web links and a file give two lines.
    links << url.toString(QUrl::FullyEncoded);
  }
  if (links.isEmpty()) return std::nullopt;
  return links.join(u'\n');
}

DropTarget::DropTarget(AppModel& model, QWidget* content, QWidget* parent) : QWidget(parent), model_(model) {
  setAcceptDrops(true);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(content);
  hint_ = new QLabel(QStringLiteral("松开以收藏这个链接"), this);
  hint_->setObjectName(QStringLiteral("dropHint"));
  hint_->setAlignment(Qt::AlignCenter);
  hint_->setStyleSheet(QStringLiteral(
      "#dropHint { border: 2.5px dashed palette(highlight); border-radius: 14px; color: palette(highlight);"
      " font-weight: 600; background: rgba(255,255,255,200); }"));
  // The hint must not swallow the drop meant for the screen under it.
  hint_->setAttribute(Qt::WA_TransparentForMouseEvents);
  hint_->hide();
}

bool DropTarget::Targeted() const { return hint_->isVisible(); }

void DropTarget::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // The hint is not in the layout, so it is placed by hand: a 400 × 300 widget gives it 388 × 288
  // at (6, 6).
  hint_->setGeometry(rect().adjusted(6, 6, -6, -6));
}

void DropTarget::dragEnterEvent(QDragEnterEvent* event) {
  // Anything carrying links shows the hint, files too; the drop itself decides.
  if (!event->mimeData()->hasUrls()) return;
  event->acceptProposedAction();
  hint_->show();
  hint_->raise();
}

void DropTarget::dragLeaveEvent(QDragLeaveEvent* event) {
  hint_->hide();
  QWidget::dragLeaveEvent(event);
}

void DropTarget::dropEvent(QDropEvent* event) {
  // A drop is not followed by a leave event, so the hint must be hidden here too, before the drop
  // may be refused.
  hint_->hide();
  std::optional<QString> links = DroppedLinks(*event->mimeData());
  if (!links) {
    event->ignore();
    return;
  }
  event->acceptProposedAction();
  model_.CollectDropped(links->toStdString());
}

}  // namespace orvane::app
