#include "gitx/backend.h"

#include <re2/re2.h>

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

Context NonInteractive(const Context& ctx) { return ctx.WithMark(&kNonInteractiveMark); }

bool IsNonInteractive(const Context& ctx) { return ctx.HasMark(&kNonInteractiveMark); }

bool IsLazy(std::string_view path) {
  return RE2::PartialMatch(re2::StringPiece(path.data(), path.size()), LazyPattern());
}

std::string QuotePath(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\x{:02x}", c);
        else out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string Short(std::string_view id) { return std::string(id.substr(0, 7)); }

std::string MaskCredentials(std::string_view text) {
  static const RE2 kRe(R"(([A-Za-z][A-Za-z0-9+.\-]*://)[^/\s@'"]+@)");
  std::string out(text);
  RE2::GlobalReplace(&out, kRe, "\\1***@");
  return out;
}

}  // namespace orvane::gitx
