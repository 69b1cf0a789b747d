// Text folding, search tokens, truncation and sentence splitting. Characters are Unicode code
// points; a byte that is not valid UTF-8 counts as one character.
#pragma once

#include <algorithm>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::textutil {

// A loose comparison key: NFKC, then only letters and decimal digits, lower-cased.
std::string Fold(std::string_view text);

// Search tokens in text order: lower-cased word runs of two or more letters or digits, and
// overlapping pairs of Han characters (a lone Han character stands for itself).
std::vector<std::string> Tokens(std::string_view text);

// The tokens of Tokens joined by single spaces, as the full-text index stores them.
std::string FTSText(std::string_view text);

// text cut to n characters, trailing white space removed and "…" appended when it was cut.
// n <= 0 leaves the text alone.
std::string Truncate(std::string_view text, int n);

// text cut to exactly n characters, nothing appended. n <= 0 leaves the text alone.
std::string TruncateRaw(std::string_view text, int n);

// The word count of Chinese text as the library and the collector report it: the characters from
// U+4E00 to U+9FFF.
int CountCJK(std::string_view text);

// The number of characters in text as the user counts them: code points, each byte that starts no
// valid sequence one.
size_t Chars(std::string_view text);

// Every run of white space becomes one space; the ends are trimmed.
std::string Squash(std::string_view text);

// Trimmed, non-empty sentences in order. Line feeds, "!", ";", "?", "。", "！", "；", "？" end a
// sentence, and "." does when the text ends or a space or line feed follows it.
std::vector<std::string> SplitSentences(std::string_view text);

// Whether text is exactly one of the listed words (tag names, setting values).
inline bool OneOf(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), text) != words.end();
}

// Trimming. Each function is named by what it takes off both ends of the text; ASCII white
// space alone (for words of ASCII formats) is TrimAscii in ascii.h.
//
// Unicode white space (the White_Space property): ASCII white space, U+0085, the no-break space
// U+00A0, the full-width space U+3000, the other space separators, line and paragraph separators.
std::string_view TrimSpace(std::string_view text);
// Blanks: tab and the space separators (U+0020, U+00A0, U+3000, …); line breaks stay.
std::string_view TrimBlank(std::string_view text);
// Plain spaces, U+0020, only.
std::string_view TrimPlainSpaces(std::string_view text);
// Spaces and tabs (U+0020, U+0009) only, as header fields pad their values; line breaks stay.
std::string_view TrimSpacesAndTabs(std::string_view text);

// Replaces every occurrence of from in text by to, left to right, never rescanning what it put in.
// An empty from changes nothing.
void ReplaceAll(std::string& text, std::string_view from, std::string_view to);

// Quoting, one function per format.
//
// For messages and errors: text in double quotes, with backslash escapes for quotes, backslashes,
// control characters (\n, \t, \a, \x1b …, the C1 controls as \u0085 …) and every byte that starts
// no valid UTF-8 sequence (\xff), so a message shows what it quotes wherever it goes; every other
// character stays as it is.
std::string Quote(std::string_view text);
// A TOML basic string: control characters escaped (\b \t \n \f \r, else \u001B), broken UTF-8
// replaced by U+FFFD, so the file always parses.
std::string QuoteTOML(std::string_view text);
// A TOML key: bare when it is only ASCII letters, digits, "_" and "-", else quoted as above.
std::string TOMLKey(std::string_view key);

// JSON text with <, > and & written as \u003c, \u003e and \u0026, and the line and paragraph
// separators U+2028 and U+2029 as \u2028 and \u2029, so it can stand inside an HTML page or a
// script. Outside strings these characters never occur in JSON, so only texts change.
std::string EscapeJSONForHTML(std::string_view json);

}  // namespace orvane::textutil
