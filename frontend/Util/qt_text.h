// The one conversion every screen makes: the core's UTF-8 texts into Qt's strings.
#pragma once

#include <QString>
#include <string>

namespace orvane::app {

inline QString Q(const std::string& s) { return QString::fromStdString(s); }

}  // namespace orvane::app
