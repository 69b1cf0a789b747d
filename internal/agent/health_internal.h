// The instruction text of a health-fix turn.
#pragma once

#include <string_view>

namespace orvane::agent {

std::string_view HealthInstructions();

}  // namespace orvane::agent
