/*
 * Folds titles and authors into bylines and compares two of them to tell how far a shared title
 * points to one article.
 */
#include "library/format/article.h"

#include "textutil/text.h"

namespace orvane::library::format {

Byline BylineOf(std::string_view title, std::string_view author) {
  return {.title = textutil::Fold(title), .author = textutil::Fold(author)};
}

TitleMatch MatchTitles(const Byline& a, const Byline& b) {
  if (a.title.empty() || a.title != b.title) return TitleMatch::None;
  // Tested before equality, so two missing authors never count as the same one.
  if (a.author.empty() || b.author.empty()) return TitleMatch::AuthorUnknown;
  return a.author == b.author ? TitleMatch::SameAuthor : TitleMatch::OtherAuthor;
}

}  // namespace orvane::library::format
