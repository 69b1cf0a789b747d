// Small pieces the settings, usage and log screens share: a titled section with a footer, a
// capsule label, a card, a statistic tile, and the modal question (replaceable for tests).
#pragma once

#include <QColor>
#include <QString>
#include <functional>

#include "App/platform.h"

class QGroupBox;
class QLabel;
class QVBoxLayout;
class QWidget;

namespace orvane::app {
class AppModel;
}

namespace orvane::app::settings {

struct SectionParts {
  QGroupBox* box;
  QVBoxLayout* layout;
  QLabel* footer;  // null without footer
};
// A titled group; its footer (when given) sits below the rows in the secondary colour.
SectionParts Section(const QString& title, const QString& footer, QWidget* parent);
// Text (and nothing else) in a capsule filled with the colour at low opacity.
QWidget* Pill(const QString& text, const QColor& color, QWidget* parent);
// A card: padding, rounded rectangle, thin border.
QWidget* Card(int padding, QWidget* parent, QVBoxLayout** content);
// A statistic tile: title, large value, optional caption.
QWidget* StatTile(const QString& title, const QString& value, const QString& caption, const QColor& color,
                  QWidget* parent);
// A labelled row of plain text: label left, value right.
QWidget* ValueRow(const QString& label, const QString& value, QWidget* parent, QLabel** valueLabel = nullptr);

// Asks a modal question; the index of the answer, -1 when closed. Tests replace the asker.
using Asker = std::function<int(const Platform::Alert&)>;
void SetAsker(Asker asker);
int Confirm(AppModel& app, const Platform::Alert& alert);

}  // namespace orvane::app::settings
