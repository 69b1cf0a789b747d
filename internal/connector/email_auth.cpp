/*
 * Reads the Authentication-Results header of a mail and decides whether its From address may be
 * believed. SenderVerified cuts the header at semicolons, strips comments from each result and
 * splits it into words. A DMARC pass or fail settles the matter; otherwise a DKIM or SPF pass
 * counts if Aligned matches its domain with the From domain.
 */
#include "connector/email_auth.h"

#include <vector>

#include "connector/util.h"
#include "textutil/runes.h"

namespace orvane::connector {
namespace {

using textutil::runes::Lower;

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
  };
  while (i < s.size()) {
    while (i < s.size() && space(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !space(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// Equal domains match, and so does a subdomain in either direction. The character before the
// shared ending has to be a dot: "mail.example.com" matches "example.com", "badexample.com" does
// not.
bool Aligned(std::string_view d, std::string_view f) {
  if (d == f) return true;
  auto sub = [](std::string_view a, std::string_view b) {
    return a.size() > b.size() + 1 && a.ends_with(b) && a[a.size() - b.size() - 1] == '.';
  };
  return sub(d, f) || sub(f, d);
}

}  // namespace

// A closing parenthesis without an opening one is dropped, and an unclosed one swallows the rest
// of the text.
std::string StripComments(std::string_view text) {
  std::string out;
  int depth = 0;
  for (char c : text) {
    // Parentheses are ASCII, so a byte walk is a walk over code points for them.
    if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (depth > 0) --depth;
    } else if (depth == 0) {
      out += c;
    }
  }
  return out;
}

std::string AddrDomain(std::string_view text) {
  std::string_view t = TrimSpace(text);
  auto junk = [](char c) { return c == '<' || c == '>' || c == '"'; };
  while (!t.empty() && junk(t.front())) t.remove_prefix(1);
  while (!t.empty() && junk(t.back())) t.remove_suffix(1);
  if (size_t at = t.rfind('@'); at != std::string_view::npos) t = t.substr(at + 1);
  std::string d = Lower(t);
  if (!d.empty() && d.back() == '.') d.pop_back();
  return d;
}

bool SenderVerified(const std::optional<std::string>& authResults, std::string_view from) {
  if (!authResults) return true;
  std::string f = AddrDomain(from);
  if (f.empty()) return false;
  bool aligned = false;
  std::string dmarc;
  std::string_view rest = *authResults;
  bool first = true;
  while (true) {
    size_t semi = rest.find(';');
    std::string_view piece = rest.substr(0, semi);
    // The first piece names the server that did the checks and holds no result.
    if (!first) {
      std::string cleaned = StripComments(piece);
      auto tokens = Fields(cleaned);
      if (!tokens.empty()) {
        std::string head = Lower(tokens[0]);
        size_t eq = head.find('=');
        if (eq != std::string::npos) {
          std::string method = head.substr(0, eq), result = head.substr(eq + 1);
          if (method == "dmarc") {
            dmarc = result;
          } else if ((method == "dkim" || method == "spf") && result == "pass") {
            for (size_t k = 1; k < tokens.size(); ++k) {
              std::string prop = Lower(tokens[k]);
              size_t peq = prop.find('=');
              if (peq == std::string::npos) continue;
              std::string name = prop.substr(0, peq);
              bool identity =
                  method == "dkim" ? (name == "header.d" || name == "header.i") : name == "smtp.mailfrom";
              if (!identity) continue;
              std::string d = AddrDomain(prop.substr(peq + 1));
              if (!d.empty() && Aligned(d, f)) aligned = true;
            }
          }
        }
      }
    }
    first = false;
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  // Checked before aligned, so that a DMARC fail overrules a DKIM pass. Another DMARC result, such
  // as "none", leaves the decision to aligned.
  if (dmarc == "fail") return false;
  if (dmarc == "pass") return true;
  return aligned;
}

}  // namespace orvane::connector
