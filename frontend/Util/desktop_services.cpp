/*
 * Decides whether notifications may be shown, keeps the login-time start as an autostart entry on
 * disk, and draws QR codes. Nothing is remembered in memory: whether the login start is on is
 * answered by the entry file's existence alone. Set writes the marker into the entry's Exec line,
 * and a later launch finds it again among its arguments.
 */
#include "Util/desktop_services.h"

#include <qrencode.h>

#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QStandardPaths>
#include <cmath>

namespace orvane::app {

bool Notifier::Available(bool trayShowsMessages) {
  return trayShowsMessages && !qEnvironmentVariableIsSet("ORVANE_NO_NOTIFY");
}

QString LaunchAtLogin::EntryPath() {
  return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
         QStringLiteral("/autostart/orvane.desktop");
}

// The order of the two passes matters: /opt/a$b first becomes "/opt/a\$b", then "/opt/a\\$b". A
// backslash in the path ends up as four.
QString LaunchAtLogin::QuoteExec(const QString& path) {
  // Inside double quotes the entry format reserves these four characters; a literal percent
  // sign is doubled anywhere on the line.
  QString out = QStringLiteral("\"");
  for (QChar c : path) {
    if (c == u'"' || c == u'`' || c == u'$' || c == u'\\') out += u'\\';
    if (c == u'%') out += u'%';
    out += c;
  }
  out += u'"';
  // The line is read as an escaped string first, so every backslash is written twice more.
  out.replace(QStringLiteral("\\"), QStringLiteral("\\\\"));
  return out;
}

Status LaunchAtLogin::Set(bool on, const QString& executable) {
  QString path = EntryPath();
  if (!on) {
    // Switching off when no entry exists counts as success.
    if (QFile::exists(path) && !QFile::remove(path)) return Fail("remove {}: failed", path.toStdString());
    return {};
  }
  // A line break would end the Exec line early and make the rest of the path a line of its own.
  if (executable.contains(u'\n') || executable.contains(u'\r')) {
    return Fail("launch at login: the program path holds a line break");
  }
  if (!QDir().mkpath(QFileInfo(path).absolutePath()))
    return Fail("create {}: failed", QFileInfo(path).absolutePath().toStdString());
  // QSaveFile replaces the old entry only on commit, which also reports any earlier write error.
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly))
    return Fail("write {}: {}", path.toStdString(), file.errorString().toStdString());
  // One arg call fills both places, so a %2 inside the path is not taken for the marker's place.
  QString entry = QStringLiteral(
                      "[Desktop Entry]\nType=Application\nName=Orvane\nExec=%1 %2\nTerminal=false\n"
                      "X-GNOME-Autostart-enabled=true\n")
                      .arg(QuoteExec(executable), QString::fromLatin1(kMarker));
  file.write(entry.toUtf8());
  if (!file.commit()) return Fail("write {}: {}", path.toStdString(), file.errorString().toStdString());
  return {};
}

bool LaunchAtLogin::IsRegistered() { return QFile::exists(EntryPath()); }

bool LaunchAtLogin::WasLaunchedAtLogin(const QStringList& args) {
  return args.mid(1).contains(QString::fromLatin1(kMarker));
}

std::optional<QImage> QRCode::Image(const QString& text, double side) {
  QByteArray data = text.toUtf8();
  QRcode* code = QRcode_encodeData(static_cast<int>(data.size()),
                                   reinterpret_cast<const unsigned char*>(data.constData()), 0, QR_ECLEVEL_M);
  if (code == nullptr) return std::nullopt;
  constexpr int kQuiet = 4;
  int modules = code->width;
  int w = modules + 2 * kQuiet;
  // With 21 modules w is 29, so a side of 200 gives factor 6 and a 174-pixel image; a side of 20
  // still gives factor 1 and 29 pixels.
  int factor = std::max(1, static_cast<int>(std::floor(side / w)));
  QImage image(w * factor, w * factor, QImage::Format_RGB32);
  if (image.isNull()) {
    QRcode_free(code);
    return std::nullopt;
  }
  image.fill(Qt::white);
  for (int y = 0; y < modules; ++y) {
    for (int x = 0; x < modules; ++x) {
      // The lowest bit of each data byte holds the module's colour, 1 for dark.
      if ((code->data[y * modules + x] & 1) == 0) continue;
      for (int dy = 0; dy < factor; ++dy) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine((y + kQuiet) * factor + dy));
        for (int dx = 0; dx < factor; ++dx) line[(x + kQuiet) * factor + dx] = qRgb(0, 0, 0);
      }
    }
  }
  QRcode_free(code);
  return image;
}

}  // namespace orvane::app
