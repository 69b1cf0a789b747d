// The error codes of the API and the errors that carry them. An error made here keeps its code
// and status through any wrapping; toAPIError finds it in the chain.
#pragma once

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace orvane::api {

inline constexpr ErrorKind ErrBadRequest{"bad_request"};
inline constexpr ErrorKind ErrUnauthorized{"unauthorized"};
inline constexpr ErrorKind ErrBadHost{"bad_host"};
inline constexpr ErrorKind ErrForbidden{"forbidden"};
inline constexpr ErrorKind ErrNotFound{"not_found"};
inline constexpr ErrorKind ErrMethodNotAllowed{"method_not_allowed"};
inline constexpr ErrorKind ErrDuplicate{"duplicate"};
inline constexpr ErrorKind ErrNoModel{"no_model"};
inline constexpr ErrorKind ErrBusy{"busy"};
inline constexpr ErrorKind ErrNoResolver{"no_resolver"};
inline constexpr ErrorKind ErrAuthFailed{"auth_failed"};
inline constexpr ErrorKind ErrNotALibrary{"not_a_library"};
inline constexpr ErrorKind ErrLibraryNotConfigured{"library_not_configured"};
inline constexpr ErrorKind ErrNoURL{"no_url"};
inline constexpr ErrorKind ErrUnsynced{"unsynced"};
inline constexpr ErrorKind ErrInternal{"internal"};
inline constexpr ErrorKind ErrUpstream{"upstream_error"};
inline constexpr ErrorKind ErrOffline{"offline"};
// A body far longer than its route takes.
inline constexpr ErrorKind ErrTooLarge{"too_large"};
// Every handler of the server is taken.
inline constexpr ErrorKind ErrOverloaded{"overloaded"};
// A library write that stands on disk but could not be committed to git.
inline constexpr ErrorKind ErrNotCommitted{"not_committed"};
// A sync that cannot go on until the user acts: no remote set, uncommitted edits in the way, or
// a remote that refused the push (its reason in the message).
inline constexpr ErrorKind ErrNoRemote{"no_remote"};
inline constexpr ErrorKind ErrUncommitted{"uncommitted"};
inline constexpr ErrorKind ErrPushRefused{"push_refused"};
inline constexpr ErrorKind ErrPushRejected{"push_rejected"};

struct ErrorRule;

// How the errors of the core's components (store, library, git engine) are answered: every
// error-to-HTTP rule lives here. The Server adds these after any rules its caller hands it.
std::vector<ErrorRule> CoreErrors();

// The HTTP status of an API code, or 0 when the kind is not one of them.
int StatusOf(const ErrorKind& code);

// An error answered with this code and message.
inline Error CodedError(const ErrorKind& code, std::string message) {
  return Error(code, std::move(message));
}

template <typename... Args>
Error BadRequest(fmt::format_string<Args...> format, Args&&... args) {
  return CodedError(ErrBadRequest, fmt::format(format, std::forward<Args>(args)...));
}

template <typename... Args>
Error NotFound(fmt::format_string<Args...> format, Args&&... args) {
  return CodedError(ErrNotFound, fmt::format(format, std::forward<Args>(args)...));
}

// A 409 answer; `code` is one of the conflict codes above.
template <typename... Args>
Error Conflict(const ErrorKind& code, fmt::format_string<Args...> format, Args&&... args) {
  return CodedError(code, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace orvane::api
