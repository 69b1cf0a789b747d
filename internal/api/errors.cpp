/*
 * Turns an error chain into the status, code and message of an API answer. ToAPIError first looks
 * for a link that already carries an API code, then tries the rules in app_.errors in order, and
 * falls back to a 500. CoreErrors builds the rules for the components below the API, and both
 * paths take the status of an API code from the one table here.
 */
#include "api/errors.h"

#include <array>
#include <utility>

#include "api/server.h"
#include "core/core.h"
#include "gitx/backend.h"
#include "library/library.h"
#include "store/store.h"

namespace orvane::api {
namespace {

// Kinds are matched by address, not by text; the inline constants in errors.h have one address
// across the whole program, which makes that work. The size is spelled out, so adding a row
// without raising it does not compile.
constexpr std::array<std::pair<const ErrorKind*, int>, 25> kStatuses{{
    {&ErrBadRequest, 400},
    {&ErrUnauthorized, 401},
    {&ErrBadHost, 403},
    {&ErrForbidden, 403},
    {&ErrNotFound, 404},
    {&ErrMethodNotAllowed, 405},
    {&ErrDuplicate, 409},
    {&ErrNoModel, 409},
    {&ErrBusy, 409},
    {&ErrNoResolver, 409},
    {&ErrAuthFailed, 409},
    {&ErrNotALibrary, 409},
    {&ErrLibraryNotConfigured, 409},
    {&ErrNoURL, 409},
    {&ErrUnsynced, 409},
    {&ErrNoRemote, 409},
    {&ErrUncommitted, 409},
    {&ErrPushRefused, 409},
    {&ErrPushRejected, 409},
    {&ErrTooLarge, 413},
    {&ErrInternal, 500},
    {&ErrNotCommitted, 500},
    {&ErrUpstream, 502},
    {&ErrOffline, 503},
    {&ErrOverloaded, 503},
}};

constexpr std::string_view kNotFoundMessage = "不存在或已被删除";

// Own drops the text of any wrapping around the matched link, Whole keeps it, and NotFound
// replaces both with one fixed sentence.
std::string RuleMessage(const ErrorRule& rule, const Error& whole, const Error& link) {
  switch (rule.message) {
    case ErrorRule::Message::Own:
      return link.Message();
    case ErrorRule::Message::NotFound:
      return std::string(kNotFoundMessage);
    case ErrorRule::Message::Whole:
      break;
  }
  return whole.Text();
}

// The first link of the chain that satisfies `pred`.
template <typename Pred>
std::optional<Error> FindLink(const Error& err, Pred pred) {
  // Starts at the error itself and goes inwards, so the outermost match wins. HasCause is asked
  // before the loop steps to Cause.
  for (Error link = err;; link = link.Cause()) {
    if (pred(link)) return link;
    if (!link.HasCause()) return std::nullopt;
  }
}

}  // namespace

std::vector<ErrorRule> CoreErrors() {
  using M = ErrorRule::Message;
  // The code has to be listed in kStatuses, or the rule would answer with status 0. `match` keeps
  // only a pointer, so the kind must outlive the rule. Example: library::ErrDuplicate with
  // ErrDuplicate gives 409, "duplicate" and the text of the whole chain.
  auto rule = [](const ErrorKind& match, const ErrorKind& code, M message) {
    return ErrorRule{
        .match = &match, .status = StatusOf(code), .code = std::string(code.Text()), .message = message};
  };
  return {
      rule(library::ErrCategory, ErrBadRequest, M::Own),
      rule(library::ErrBadName, ErrBadRequest, M::Own),
      rule(library::ErrQueryTooLong, ErrBadRequest, M::Own),
      rule(library::ErrUnknownFixKind, ErrBadRequest, M::Own),
      rule(core::ErrPhoneOnly, ErrBadRequest, M::Own),
      rule(library::ErrNotFound, ErrNotFound, M::NotFound),
      rule(library::ErrNoSuchRef, ErrNotFound, M::Own),
      rule(store::ErrNotFound, ErrNotFound, M::NotFound),
      rule(library::ErrDuplicate, ErrDuplicate, M::Whole),
      rule(core::ErrBusy, ErrBusy, M::Whole),
      rule(library::ErrNoResolver, ErrNoResolver, M::Whole),
      rule(gitx::ErrAuth, ErrAuthFailed, M::Whole),
      rule(core::ErrNotLibrary, ErrNotALibrary, M::Whole),
      rule(library::ErrOffline, ErrOffline, M::Whole),
      rule(gitx::ErrNoRemote, ErrNoRemote, M::Whole),
      rule(library::ErrUncommitted, ErrUncommitted, M::Whole),
      rule(gitx::ErrPushRefused, ErrPushRefused, M::Whole),
      rule(gitx::ErrRejected, ErrPushRejected, M::Whole),
      rule(library::ErrCommitFailed, ErrNotCommitted, M::Own),
  };
}

int StatusOf(const ErrorKind& code) {
  for (const auto& [kind, status] : kStatuses) {
    if (kind == &code) return status;
  }
  return 0;
}

APIError Server::ToAPIError(const Error& err) const {
  // A coded link beats every rule, and its own message is used without the wrapping: a NotFound
  // wrapped twice still answers 404 with the text it was made with.
  auto coded = FindLink(err, [](const Error& link) { return link.Kind() && StatusOf(*link.Kind()) != 0; });
  if (coded) return {StatusOf(*coded->Kind()), std::string(coded->Kind()->Text()), coded->Message()};
  // The order of the rules counts before the depth in the chain: an earlier rule that matches an
  // inner link beats a later one that matches an outer link.
  for (const auto& rule : app_.errors) {
    // A null match would compare equal to a link that has no kind, and so catch unrelated errors.
    if (!rule.match) continue;
    auto link = FindLink(err, [&](const Error& l) { return l.Kind() == rule.match; });
    if (link) return {rule.status, rule.code, RuleMessage(rule, err, *link)};
  }
  return {500, std::string(ErrInternal.Text()), err.Text()};
}

}  // namespace orvane::api
