/*
 * Reduces Markdown to its visible text with regular-expression passes whose order matters, and
 * estimates how alike two articles are. Similarity builds a sketch of each text with SketchOf,
 * which strips, folds, caps and hashes it, then compares the two hash lists.
 */
#include "textutil/markdown_text.h"

#include <re2/re2.h>

#include "textutil/hash.h"
#include "textutil/text.h"

namespace orvane::textutil {

std::string PlainText(std::string_view markdown) {
  static const RE2 kImage(R"(!\[([^\]]*)\]\([^)]*\))");
  static const RE2 kLink(R"(\[([^\]]+)\]\([^)]*\))");
  static const RE2 kLineMarker(R"((?m)^\s{0,3}(?:#{1,6}\s+|>\s?|[-+*]\s+|\d+[.)]\s+))");
  static const RE2 kMarks(R"([*`~]+)");
  static const RE2 kOpenUnderscore(R"((^|[^\p{L}\p{N}_])_+)");
  static const RE2 kCloseUnderscore(R"(_+([^\p{L}\p{N}_]|$))");
  std::string text(markdown);
  // Images go before links: the link pattern also matches inside "![alt](src)" and would leave its
  // "!" behind.
  RE2::GlobalReplace(&text, kImage, R"(\1)");
  RE2::GlobalReplace(&text, kLink, R"(\1)");
  RE2::GlobalReplace(&text, kLineMarker, "");
  RE2::GlobalReplace(&text, kMarks, "");
  RE2::GlobalReplace(&text, kOpenUnderscore, R"(\1)");
  RE2::GlobalReplace(&text, kCloseUnderscore, R"(\1)");
  return text;
}

std::vector<uint64_t> SketchOf(std::string_view markdown) {
  std::string text = textutil::TruncateRaw(textutil::Fold(PlainText(markdown)), 200'000);
  std::vector<uint64_t> hashes = textutil::Shingles(text, 5);
  if (hashes.size() > kSketchSize) hashes.resize(kSketchSize);
  return hashes;
}

double Similarity(std::string_view a, std::string_view b) {
  auto sa = SketchOf(a);
  auto sb = SketchOf(b);
  // Without hashes there is nothing to compare, so two empty texts score 0, not 1.
  if (sa.empty() || sb.empty()) return 0;
  return textutil::SketchJaccard(sa, sb, static_cast<int>(kSketchSize));
}

}  // namespace orvane::textutil
