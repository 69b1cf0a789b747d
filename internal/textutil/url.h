// Links: finding them in free text, cleaning them to one canonical form, and the keys under
// which the library files and finds an article by its link.
//
// None of these report errors: an empty result (or list) means there is no usable link.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvane::textutil {

// Cleaned, distinct links found in free text, in order of first appearance.
std::vector<std::string> ExtractURLs(std::string_view text);

// The canonical form of one link as typed: trimmed, https:// added when no http(s) scheme is
// given, scheme and host lower-cased, default port and non-route fragment dropped, tracking
// parameters removed. Empty when the link cannot be used.
std::string CleanURL(std::string_view link);

// These three read an already cleaned link as it is.
bool IsWeChatArticle(std::string_view link);
// The slug of a "/s/<slug>" article link, else empty.
std::string WeChatSlug(std::string_view link);
// "wx:<__biz>:<mid>:<idx>" for an article link naming all three, else empty.
std::string WeChatKey(std::string_view link);

// The key under which the library files the article of a link; empty when CleanURL is.
std::string SourceKey(std::string_view link);

// SourceKey of a text that names a source: an http(s) link, or a key with a host and a path, a
// WeChat key or a bare article slug. Empty for text that is no link at all, such as the
// placeholder of notes typed by the user, which every such note shares and which therefore
// cannot tell two articles apart.
std::string SourceKeyOfLink(std::string_view link);

// Every key under which an existing article may be filed, for a link or a bare article slug.
std::vector<std::string> KeyVariants(std::string_view linkOrSlug);

}  // namespace orvane::textutil
