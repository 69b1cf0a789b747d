// Helpers of the sync runs that tests and the git entry points share.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace orvane::library {

// The local head moved while a run was planning; the attempt is repeated.
inline constexpr ErrorKind errStaleHead{"stale head"};

// True when the error says the remote could not be reached (as opposed to refused).
bool isOffline(const Error& err);
// Local edits an integration would overwrite: names the first three paths.
Error dirtyError(const std::vector<std::string>& paths);

}  // namespace orvane::library
