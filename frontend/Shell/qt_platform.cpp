/*
 * Carries out the model's requests to the desktop with Qt Widgets: clipboard, dialogs, tray
 * messages, activation state and a stored setting. The two dialogs block in a nested event loop
 * until the user answers. Notifications and the count go through the tray icon handed in with
 * SetTray, so without one they do nothing.
 */
#include "Shell/qt_platform.h"

#include <QApplication>
#include <QClipboard>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QSystemTrayIcon>

#include "Util/desktop_services.h"
#include "Util/file_dialog.h"

namespace orvane::app {

// Only a null string becomes nullopt; an empty but non-null text comes back as "".
std::optional<std::string> QtPlatform::ClipboardText() {
  QString text = QGuiApplication::clipboard()->text();
  if (text.isNull()) return std::nullopt;
  return text.toStdString();
}

// Returns the index into alert.buttons of the button pressed, or -1 when none of them was, as with
// an empty list, where Qt supplies its own button.
int QtPlatform::Confirm(const Alert& alert) {
  QMessageBox box(alert.style == AlertStyle::Warning ? QMessageBox::Warning : QMessageBox::Information,
                  QString::fromStdString(alert.title), QString::fromStdString(alert.text));
  // Titles and texts can carry names from the library: never interpreted as markup.
  box.setTextFormat(Qt::PlainText);
  std::vector<QAbstractButton*> buttons;
  for (size_t i = 0; i < alert.buttons.size(); ++i) {
    QMessageBox::ButtonRole role = i == 0 ? QMessageBox::AcceptRole : QMessageBox::RejectRole;
    // The destructive role overrides the positional one: two buttons with destructiveButton 0 get
    // Destructive and Reject.
    if (static_cast<int>(i) == alert.destructiveButton) role = QMessageBox::DestructiveRole;
    buttons.push_back(box.addButton(QString::fromStdString(alert.buttons[i]), role));
  }
  if (!buttons.empty()) box.setDefaultButton(static_cast<QPushButton*>(buttons.front()));
  box.exec();
  // Matched by pointer, since Qt may lay buttons out by role in another order than they were
  // added.
  for (size_t i = 0; i < buttons.size(); ++i) {
    if (box.clickedButton() == buttons[i]) return static_cast<int>(i);
  }
  return -1;
}

std::optional<std::string> QtPlatform::PickFolder(const std::string& message, const std::string& prompt) {
  QFileDialog dialog(nullptr, QString::fromStdString(message));
  dialog.setFileMode(QFileDialog::Directory);
  dialog.setOption(QFileDialog::ShowDirsOnly);
  dialog.setLabelText(QFileDialog::Accept, QString::fromStdString(prompt));
  FileDialog::Localize(dialog);
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
  return dialog.selectedFiles().front().toStdString();
}

bool QtPlatform::NotificationsAvailable() {
  // Asked afresh on each call, as a tray can come or go while the app runs.
  return Notifier::Available(tray_ != nullptr && QSystemTrayIcon::isSystemTrayAvailable() &&
                             QSystemTrayIcon::supportsMessages());
}

void QtPlatform::Notify(const std::string& title, const std::string& body, const std::string& /*id*/) {
  if (!NotificationsAvailable()) return;
  tray_->showMessage(QString::fromStdString(title), QString::fromStdString(body),
                     QSystemTrayIcon::Information);
}

void QtPlatform::SetBadge(std::optional<int64_t> count) {
  // The desktop has no icon badge here; the count goes to the tray icon's tooltip instead.
  if (tray_ == nullptr) return;
  // A count of 3 gives "Orvane（3）" and 0 still shows "（0）"; only nullopt restores the plain name.
  tray_->setToolTip(count ? QStringLiteral("Orvane（%1）").arg(*count) : QStringLiteral("Orvane"));
}

bool QtPlatform::AppIsActive() { return QGuiApplication::applicationState() == Qt::ApplicationActive; }

bool QtPlatform::OnboardingDismissed() {
  // QSettings() finds its store by the organization and application names, which must be set
  // before this call.
  return QSettings().value(QStringLiteral("onboarding.dismissed"), false).toBool();
}

void QtPlatform::OpenMainWindow() {
  if (openMainWindow_) openMainWindow_();
}

}  // namespace orvane::app
