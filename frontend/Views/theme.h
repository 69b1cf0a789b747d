// The app's one look: its accent colour, the colours of job and connector states, and small
// symbols drawn from glyphs of the system fonts (the desktop has no symbol catalogue of its own).
#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QString>
#include <QStringList>
#include <string_view>

#include "Core/term.h"

class QFontMetrics;
class QWidget;

namespace orvane::app::Theme {

const QColor& Accent();
QColor Green();
QColor Blue();
QColor Red();
QColor Orange();
// The dimmed foreground of the current palette.
QColor Secondary();
QColor Tertiary();

QColor JobColor(const Term<jobs::State>& state);
QColor ConnectorColor(const Term<ConnectorStatus>& state);

// The glyph standing for a symbol name; unknown names give a bullet.
QString Glyph(std::string_view symbol);
// Every glyph Glyph() gives, the bullet included.
QStringList AllGlyphs();
QPixmap SymbolPixmap(std::string_view symbol, int size, const QColor& color);

// Tints a widget's palette with the accent colour (highlights, links, default buttons).
void Tint(QWidget* widget);

// The least room a framed push button keeps on each side of its label.
int ButtonSideRoom(const QFontMetrics& metrics);
// Makes the application's style keep that room: the platform styles size a button to its label
// plus a few pixels, so a long Chinese label runs into the border. Call once, after the
// application object exists and before the first window.
void InstallStyle();

}  // namespace orvane::app::Theme
