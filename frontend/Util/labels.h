// Chinese labels for the short English values the core sends. A value outside a table comes back
// unchanged so the screen still shows something readable to a developer.
#pragma once

#include <string>
#include <string_view>

#include "Core/term.h"

namespace orvane::app::Labels {

std::string Step(const Term<jobs::Step>& value);
std::string JobState(const Term<jobs::State>& value);
std::string Source(std::string_view value);  // the empty value gives "—"
std::string Classifier(std::string_view value);
std::string ConnectorState(const Term<ConnectorStatus>& value);
std::string Role(std::string_view value);
std::string AuditKind(std::string_view value);
std::string FixKind(std::string_view value);
std::string Tool(std::string_view value);  // an assistant tool's name

}  // namespace orvane::app::Labels
