// An assistant answer as the transcript shows it: "#12" becomes a link to article 12 in the app,
// the inline Markdown the model writes (emphasis, code, links) is drawn, and so are its lists and
// fenced code blocks, as the reader draws them; other block syntax (headings, tables) stays
// literal and white space is kept as written. The model's text is outside input: everything else
// in it is escaped, never taken as markup.
#pragma once

#include <string>
#include <string_view>

namespace orvane::app {

// "#" and one to six digits become "[#N](orvane://article?id=N)" unless the "#" directly follows
// a letter, digit, underscore, "#" or "[".
std::string LinkArticleNumbers(std::string_view text);

// The text as HTML for a rich-text label: LinkArticleNumbers, then inline Markdown.
std::string AssistantHTML(std::string_view text);

}  // namespace orvane::app
