// Small text and timing helpers the manager and the adapters share.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "connector/timing.h"
#include "textutil/text.h"

namespace orvane::connector {

// The value under key of an instance's settings or secrets, "" when there is none.
std::string SettingOf(const std::map<std::string, std::string>& values, const std::string& key);
// The words of text joined by single spaces, cut to n code points with "…" when longer.
std::string Preview(std::string_view text, size_t n);
// Byte length of the first n code points, and whether the text is longer than that.
std::pair<size_t, bool> RuneCut(std::string_view text, size_t n);
// 2n lower-case hexadecimal digits from the cryptographic random source.
std::string RandHex(size_t n);
// Drops the leading "@mention"s of a message.
std::string StripMention(std::string_view text);
// Sleeps d on the clock; false when ctx ended first.
bool SleepCtx(Clock& clock, const Context& ctx, Duration d);
// Paces long polls: when the last poll began less than `gap` ago, waits `gap`; false when ctx ended.
bool PollGuard(Clock& clock, const Context& ctx, Clock::TimePoint lastStart,
               Duration gap = std::chrono::seconds(1));
// Whether a failed long poll only ran out of time (the service had nothing to say), so the next
// poll may follow.
bool IsPollTimeout(const Error& error);
// Every http(s)/ws(s) URL with a query keeps only "?…" of it, so tokens in queries never show.
std::string HideURLQueries(std::string_view text);
// The text in double quotes with quotes, backslashes, control characters and broken bytes escaped.
using textutil::Quote;
// Splits a reply into pieces of at most n code points at natural boundaries.
std::vector<std::string> Chunk(std::string_view text, int n);
// Trimmed of Unicode white space at both ends.
using textutil::TrimSpace;
// Whether two user ids name the same user: equal once trimmed and lower-cased; an empty id
// matches nobody.
bool SameUser(std::string_view a, std::string_view b);

}  // namespace orvane::connector
