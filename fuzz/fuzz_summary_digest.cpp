// Any bytes as an article's Markdown: structure, plain text, digest, local extraction and
// summary.md never crash, and the digest stays near its budget whatever the article holds.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/utf8.h"
#include "summarize/doc.h"
#include "summarize/session.h"
#include "summarize/summarize.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvane::summarize;
  if (size < 1) return 0;
  // The first byte picks a budget, the rest is the article.
  const int budget = 260 + data[0] * 8;
  const std::string_view markdown(reinterpret_cast<const char*>(data + 1), size - 1);

  Doc doc = ParseDoc(markdown);
  for (const Section& s : doc.sections)
    if (s.level < 1 || s.level > 6 || s.level < doc.topLevel) __builtin_trap();
  if (doc.sections.empty() != (doc.topLevel == 0)) __builtin_trap();

  Digest digest = BuildDigest("title", doc, budget);
  for (const SectionRef& r : digest.refs)
    if (r.n < 1 || static_cast<size_t>(r.n) > doc.sections.size()) __builtin_trap();
  // Every part keeps at most max(its share, 260) characters plus two ellipsis lines and up to
  // 35 % of its quota in data sentences; heads are whole.
  size_t parts = doc.sections.size() + 1, heads = 0;
  for (const Section& s : doc.sections) heads += orvane::utf8::Count(s.title) + 8;
  if (orvane::utf8::Count(digest.text) >
      2 * static_cast<size_t>(budget) + parts * (2 * 260 + 10) + heads + 20)
    __builtin_trap();

  orvane::extract::Article article;
  article.title = "t";
  Result local = detail::Extractive(article, doc, {});
  if (orvane::utf8::Count(local.summary) > 421 || orvane::utf8::Count(local.oneLiner) > 121) __builtin_trap();
  (void)RenderSummaryMD(article, doc, local, {});
  return 0;
}
