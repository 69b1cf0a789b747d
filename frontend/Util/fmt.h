// Short Chinese texts for the core's numbers, and the web links in free text. The screens join
// these outputs with their own words, so every form here is fixed.
#pragma once

#include <QList>
#include <QString>
#include <QUrl>
#include <cstdint>

namespace orvane::app::Fmt {

// "刚刚", "n 分钟前", "n 小时前", "n 天前", then the date; empty below 1.
QString Relative(int64_t unixSeconds, int64_t now);
// "MM-dd HH:mm:ss" in local time; empty below 1.
QString Clock(int64_t unixSeconds);
// Grouped the way the user's locale groups digits.
QString Number(int64_t n);
QString Compact(int64_t n);
QString Words(int64_t n);
// The length of a text in a spaced script, where the stored count of CJK characters says 0:
// "1,234 词".
QString SpacedWords(int64_t n);
// Words of spaced scripts in a text: runs of letters and digits outside the CJK scripts.
int64_t CountSpacedWords(const QString& text);
QString Duration(int64_t ms);
// The link's host without a leading "www.", empty when the text is no link with a host.
QString Host(const QString& link);

}  // namespace orvane::app::Fmt

namespace orvane::app::Links {

// The http and https links in the text, in text order, repeats kept.
QList<QUrl> URLs(const QString& text);

}  // namespace orvane::app::Links
