// Thin wrappers around desktop services: notifications, the login-time start and QR images.
#pragma once

#include <QImage>
#include <QString>
#include <QStringList>
#include <optional>

#include "base/error.h"

namespace orvane::app::Notifier {

// Notifications need somewhere to show them (the tray's notification service) and the user must
// not have switched them off: the mere presence of ORVANE_NO_NOTIFY does that, any value.
bool Available(bool trayShowsMessages);

}  // namespace orvane::app::Notifier

namespace orvane::app::LaunchAtLogin {

// The argument the autostart entry adds, so a launch can tell it came from the login.
inline constexpr const char* kMarker = "--launched-at-login";

// The autostart entry's path under the user's configuration folder.
QString EntryPath();
// Writes the autostart entry that starts this executable with the marker, or removes it.
Status Set(bool on, const QString& executable);
bool IsRegistered();
bool WasLaunchedAtLogin(const QStringList& args);

// The Exec line's program, quoted so any path starts exactly this file.
QString QuoteExec(const QString& path);

}  // namespace orvane::app::LaunchAtLogin

namespace orvane::app::QRCode {

// Dark modules on white with a four-module quiet zone, error correction level M, scaled by the
// largest whole factor (at least 1) that keeps it within side pixels. None on failure.
std::optional<QImage> Image(const QString& text, double side);

}  // namespace orvane::app::QRCode
