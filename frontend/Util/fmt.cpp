#include "Util/fmt.h"

#include <fmt/format.h>

#include <QDateTime>
#include <QLocale>
#include <QRegularExpression>
#include <cmath>

namespace orvane::app {
namespace {

// The quotients are printed with a full stop whatever the user's locale: the screens put them
// next to fixed Chinese units, and fmt, unlike printf, never consults the C locale.
QString Fixed(const char* format, double value) {
  return QString::fromStdString(fmt::format(fmt::runtime(format), value));
}

QString LocalTime(int64_t unixSeconds, const QString& pattern) {
  static const QLocale kChinese(QLocale::Chinese, QLocale::China);
  return kChinese.toString(QDateTime::fromSecsSinceEpoch(unixSeconds), pattern);
}

}  // namespace

namespace Fmt {

QString Relative(int64_t unixSeconds, int64_t now) {
  if (unixSeconds < 1) return {};
  double x = static_cast<double>(now) - static_cast<double>(unixSeconds);
  if (x < 45) return QStringLiteral("刚刚");
  if (x < 3600)
    return QString::number(static_cast<int64_t>(std::floor(x / 60)) + 1) + QStringLiteral(" 分钟前");
  if (x < 86400)
    return QString::number(static_cast<int64_t>(std::floor(x / 3600))) + QStringLiteral(" 小时前");
  if (x < 604800)
    return QString::number(static_cast<int64_t>(std::floor(x / 86400))) + QStringLiteral(" 天前");
  return LocalTime(unixSeconds, QStringLiteral("yyyy-MM-dd"));
}

QString Clock(int64_t unixSeconds) {
  if (unixSeconds < 1) return {};
  return LocalTime(unixSeconds, QStringLiteral("MM-dd HH:mm:ss"));
}

QString Number(int64_t n) {
  QString s = QLocale().toString(static_cast<qlonglong>(n));
  return s.isEmpty() ? QString::number(n) : s;
}

QString Compact(int64_t n) {
  double d = static_cast<double>(n);
  if (n < 1000) return QString::number(n);
  if (n < 10000) return Fixed("{:.1f}k", d / 1000);
  if (n < 1000000) return Fixed("{:.0f}k", d / 1000);
  return Fixed("{:.1f}M", d / 1000000);
}

QString Words(int64_t n) {
  double d = static_cast<double>(n);
  if (n < 10000) return Number(n) + QStringLiteral(" 字");
  if (n < 100000) return Fixed("{:.1f} 万字", d / 10000);
  return Fixed("{:.0f} 万字", d / 10000);
}

QString SpacedWords(int64_t n) { return Number(n) + QStringLiteral(" 词"); }

int64_t CountSpacedWords(const QString& text) {
  int64_t words = 0;
  bool inWord = false;
  for (QChar c : text) {
    const QChar::Script script = c.script();
    const bool cjk = script == QChar::Script_Han || script == QChar::Script_Hiragana ||
                     script == QChar::Script_Katakana || script == QChar::Script_Hangul;
    // Apostrophes and hyphens inside a word ("don't", "well-known") keep it one word.
    const bool joiner = inWord && (c == u'\'' || c == u'-' || c == QChar(0x2019));
    const bool part = (c.isLetterOrNumber() || c.isMark()) && !cjk;
    if (part && !inWord) ++words;
    inWord = part || joiner;
  }
  return words;
}

QString Duration(int64_t ms) {
  if (ms < 1) return {};
  if (ms <= 999) return QString::number(ms) + QStringLiteral(" ms");
  return Fixed("{:.1f} s", static_cast<double>(ms) / 1000);
}

QString Host(const QString& link) {
  QUrl url(link, QUrl::StrictMode);
  if (!url.isValid()) return {};
  QString host = url.host();
  if (host.isEmpty()) return {};
  // The parser lower-cases hosts, so "www." is looked for in the host as written.
  qsizetype start = link.indexOf(QStringLiteral("://"));
  if (start < 0) return host;
  QStringView authority = QStringView(link).mid(start + 3);
  for (qsizetype i = 0; i < authority.size(); ++i) {
    QChar c = authority[i];
    if (c == u'/' || c == u'?' || c == u'#') {
      authority = authority.left(i);
      break;
    }
  }
  qsizetype at = authority.lastIndexOf(u'@');
  if (at >= 0) authority = authority.mid(at + 1);
  if (authority.startsWith(QStringLiteral("www."))) host.remove(0, 4);
  return host;
}

}  // namespace Fmt

namespace Links {

QList<QUrl> URLs(const QString& text) {
  // A link runs from its scheme to the first blank, quote, angle bracket or full-width
  // punctuation; sentence punctuation right at its end belongs to the sentence.
  static const QRegularExpression kLink(
      QStringLiteral("[A-Za-z][A-Za-z0-9+.-]*://[^\\s<>\"'`，。；：！？、（）《》【】「」]+"));
  static const QRegularExpression kTrailing(QStringLiteral("[.,;:!?)\\]}]+$"));
  QList<QUrl> out;
  for (auto it = kLink.globalMatch(text); it.hasNext();) {
    QString raw = it.next().captured(0);
    raw.remove(kTrailing);
    QUrl url(raw, QUrl::TolerantMode);
    if (!url.isValid() || url.scheme().isEmpty()) continue;
    QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) continue;
    out.push_back(url);
  }
  return out;
}

}  // namespace Links
}  // namespace orvane::app
