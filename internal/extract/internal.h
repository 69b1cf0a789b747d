// The package's own parts, shared between its files and its tests.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "extract/extract.h"
#include "extract/timefmt.h"

namespace orvane::extract {

// The finishing rules every extracted article passes: addresses, key, title, author, body end.
void Finish(Article& a, std::string_view url);

// The trimmed "content" of the first meta element (in document order) whose "name" or
// "property" is exactly key and whose content is not blank; "" when there is none.
std::string MetaContent(const html::Node& doc, std::string_view key);

// Control characters become spaces, white space runs one space, trimmed.
std::string CleanTitle(std::string_view t);
// The text of the first Markdown heading, trimmed; "" when none.
std::string FirstHeading(std::string_view markdown);
// A "作者：name" / "By: name" line among the first text lines of a body; "" when none.
std::string BylineFromMarkdown(std::string_view markdown);
// The body without a first-line heading that repeats the title.
std::string StripLeadingTitle(std::string_view markdown, std::string_view title);
// A byline without "By " and similar prefixes; "" when longer than 60 characters.
std::string CleanByline(std::string_view s);
// The first sentence of a note, cut to 30 characters.
std::string NoteTitle(std::string_view s);

Result<Article> FromJina(std::string_view body, std::string_view url);
Result<Article> FromWeb(const Context& ctx, const fetch::Page& page, std::string_view url);
Result<Article> FromWeChat(const Context& ctx, const fetch::Page& page);

// Detaches navigation, forms, asides, dialogs, footers, frames and the like from under root.
void PruneBoilerplate(html::Node& root);

// The warning for an article that kept fewer than half of the pictures its part of the page showed.
std::string PicturesDroppedWarning(int shown, int kept);

// The warning for a body that kept less than 97% of the page's visible text; "" otherwise.
std::string CoverageWarning(double coverage);

// JavaScript string unescaping, then HTML character references.
std::string DecodeJS(std::string_view s);

// The host of a link lower-cased, without a leading "www."; "" when it does not parse.
std::string HostOf(std::string_view link);

// The first of the texts that is not blank, trimmed; "" when all are.
std::string FirstNonEmpty(std::initializer_list<std::string_view> texts);

// Characters (code points) in s.
size_t CharCount(std::string_view s);

}  // namespace orvane::extract
