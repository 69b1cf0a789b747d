// Chinese labels for the short English values the core sends. A value outside a table comes back
// unchanged so the screen still shows something readable to a developer.
#pragma once

#include <string>
#include <string_view>

namespace orvane::app::Labels {

std::string Step(std::string_view value);
std::string JobState(std::string_view value);
std::string Source(std::string_view value);  // the empty value gives "—"
std::string Classifier(std::string_view value);
std::string ConnectorState(std::string_view value);
std::string Role(std::string_view value);
std::string AuditKind(std::string_view value);
std::string FixKind(std::string_view value);
std::string Tool(std::string_view value);  // an assistant tool's name

}  // namespace orvane::app::Labels
