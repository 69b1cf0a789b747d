// Turning a fetched page into an article: title, author, source, publish time, description,
// and the body as Markdown with numbered image placeholders.
//
//   auto article = extract::Extract(page, link);
//   if (!article && IsError(article.error(), extract::ErrNoContent)) ...  // no article text
//   std::string md = article->Document();
//
// Three kinds of page: Markdown from the reader service, WeChat public-account articles, and
// any other web page, whose article the readable-content search finds. Extraction never
// fails on bad markup; the only error is ErrNoContent.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "htmlmd/htmlmd.h"

namespace orvane::fetch {
class Page;
}
namespace orvane::html {
class Node;
}

namespace orvane::extract {

// No article body was found.
inline constexpr ErrorKind ErrNoContent{"no_content"};

struct Article {
  std::string kind;         // "jina", "wechat", "web" or "text"
  std::string url;          // canonical address of the article
  std::string originalURL;  // the address the user gave, cleaned
  std::string sourceKey;    // de-duplication key of the source
  std::string title;
  std::string author;     // "" when unknown
  std::string account;    // publishing account or site name
  std::string source;     // where the article comes from, for the user
  std::string published;  // "YYYY-MM-DD", "YYYY-MM-DD HH:MM", or as a WeChat page wrote it
  std::string description;
  std::string markdown;               // the body; after extraction trimmed and ending in one "\n"
  std::vector<htmlmd::Image> images;  // the images the placeholders in Markdown refer to
  htmlmd::Stats stats;
  std::vector<std::string> warnings;  // notes for the user, in the order added

  // The article as one Markdown document: "# " title, a blank line, then the body.
  std::string Document() const;
};

// The article of a fetched page; url is the link as the user gave it. The generic extractor
// may detach boilerplate from the page's parsed document, so one page must not be extracted
// by two callers at once.
// Once the context ends, parsing and extraction stop soon and the result is the context's error.
Result<Article> Extract(const Context& ctx, const fetch::Page& page, std::string_view url);
inline Result<Article> Extract(const fetch::Page& page, std::string_view url) {
  return Extract(Context(), page, url);
}

// A note made from pasted text; title may be "". Never fails.
Article FromText(std::string_view text, std::string_view title);

}  // namespace orvane::extract
