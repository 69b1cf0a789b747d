/*
 * Passes links and file paths to one replaceable opener, the desktop's own until SetOpener swaps
 * it, and puts texts on the clipboard.
 */
#include "Util/workspace.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QGuiApplication>

namespace orvane::app::Workspace {

namespace {
Opener& CurrentOpener() {
  static Opener opener = [](const QUrl& url) { QDesktopServices::openUrl(url); };
  return opener;
}
}  // namespace

void SetOpener(Opener opener) { CurrentOpener() = std::move(opener); }

void OpenExternally(const QString& text) {
  QUrl url(text, QUrl::StrictMode);
  if (!url.isValid() || url.scheme().isEmpty()) return;
  QString scheme = url.scheme().toLower();
  // Other schemes, such as file, are dropped without a word to the caller.
  if (scheme != QLatin1String("http") && scheme != QLatin1String("https") &&
      scheme != QLatin1String("mailto"))
    return;
  CurrentOpener()(url);
}

// Goes straight to the opener, because OpenExternally would drop the file URL built here.
void Reveal(const QString& path) { CurrentOpener()(QUrl::fromLocalFile(path)); }

void CopyText(const QString& text) {
  QClipboard* cb = QGuiApplication::clipboard();
  cb->clear();
  cb->setText(text);
}

}  // namespace orvane::app::Workspace
