// The desktop's workspace: opening links in the browser, showing folders in the file manager,
// and the clipboard. Everything goes through one opener, which tests replace to see what would
// have been opened.
#pragma once

#include <QString>
#include <QUrl>
#include <functional>

namespace orvane::app::Workspace {

// Opens http, https and mailto links (scheme compared in lower case); anything else, or a text
// that is no URL, is ignored without a word.
void OpenExternally(const QString& text);
// Shows a local folder (or the folder holding a file) in the file manager; nothing is checked.
void Reveal(const QString& path);
// Replaces the clipboard's content with the text, exactly as given.
void CopyText(const QString& text);

// The function every open goes through; the default hands the URL to the desktop.
using Opener = std::function<void(const QUrl&)>;
void SetOpener(Opener opener);

}  // namespace orvane::app::Workspace
