// Qt's own file dialog in the app's Chinese. Its widgets take their texts from Qt's translations,
// but its list writes modification times in the system's locale (English on most desktops, and
// whatever LANG says elsewhere) and names folders with a text the Chinese catalogue lacks.
#pragma once

#include <QString>

class QFileDialog;
class QTranslator;

namespace orvane::app::FileDialog {

// The dialog's list shows its times in the app's locale (QLocale(), Chinese once the shell has
// set it). Only Qt's own dialog has the list; a desktop's native one is left as it is.
void Localize(QFileDialog& dialog);

// A translator for the texts of Qt's file lists that its Chinese catalogue leaves out.
QTranslator* MissingTranslations();

}  // namespace orvane::app::FileDialog
