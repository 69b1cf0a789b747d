#include "gitx/backend.h"

#include <re2/re2.h>

#include "textutil/ascii.h"

namespace orvane::gitx {
namespace {

const char kNonInteractiveMark = 0;

const RE2& LazyPattern() {
  static const RE2 kRe("^(?:.*/)?articles/[^/]+/[^/]+/images/");
  return kRe;
}

}  // namespace

Error Classed(const ErrorKind& kind, const Error& cause) {
  return Error(kind, fmt::format("{}（{}）", kind.Text(), cause.Text()));
}

Error RefusedPush(std::string_view reason, const std::vector<std::string>& serverLines) {
  static constexpr std::string_view kRaces[] = {
      "fetch first",          "non-fast-forward",    "stale info",    "cannot lock ref",
      "failed to update ref", "incorrect old value", "failed to lock"};
  std::string lower = textutil::AsciiLower(reason);
  std::string said;
  for (const auto& line : serverLines) {
    if (line.empty()) continue;
    if (!said.empty()) said += "；";
    said += line;
  }
  std::string text = said.empty()     ? std::string(reason)
                     : reason.empty() ? said
                                      : std::string(reason) + "：" + said;
  for (auto race : kRaces) {
    if (lower.find(race) != std::string::npos) return Classed(ErrRejected, Error(text));
  }
  return Classed(ErrPushRefused, Error(text.empty() ? "没有说明原因" : text));
}

Context NonInteractive(const Context& ctx) { return ctx.WithMark(&kNonInteractiveMark); }

bool IsNonInteractive(const Context& ctx) { return ctx.HasMark(&kNonInteractiveMark); }

bool IsLazy(std::string_view path) {
  return RE2::PartialMatch(re2::StringPiece(path.data(), path.size()), LazyPattern());
}

std::string Short(std::string_view id) { return std::string(id.substr(0, 7)); }

std::string MaskCredentials(std::string_view text) {
  static const RE2 kRe(R"(([A-Za-z][A-Za-z0-9+.\-]*://)[^/\s@'"]+@)");
  std::string out(text);
  RE2::GlobalReplace(&out, kRe, "\\1***@");
  return out;
}

}  // namespace orvane::gitx
