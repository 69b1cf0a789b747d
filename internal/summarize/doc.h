// An article's Markdown as the summaries see it: a lead, a flat list of heading sections, plain
// prompt text, and the digest — a structured excerpt that fits an input budget — with the
// section numbers that the model's answers and the structure table of summary.md share.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "textutil/text.h"

namespace orvane::summarize {

struct Section {
  int level = 0;      // 1-6, the number of "#"
  std::string title;  // inline Markdown removed
  std::string body;   // raw lines up to the next heading, each ending in "\n"
};

struct Doc {
  std::string lead;  // raw lines before the first heading (or the body of a leading title)
  std::vector<Section> sections;
  int topLevel = 0;  // smallest level among sections; 0 without sections
};

// One row of the structure table; n is the 1-based position in Doc::sections, the number the
// model sees in square brackets and answers with.
struct SectionRef {
  int n = 0;
  int level = 0;
  std::string title;
};

struct Digest {
  std::string text;
  std::vector<SectionRef> refs;
};

Doc ParseDoc(std::string_view markdown);
// A lead or section body as plain prompt text: code shortened, images, rules and markup gone.
std::string CleanBody(std::string_view text);
// Title, lead and numbered sections, shortened to about budget characters (<= 0: 30000).
Digest BuildDigest(std::string_view title, const Doc& doc, int budget);

namespace detail {
std::string CleanInline(std::string_view line);
std::vector<std::string> SplitCells(std::string_view row);
std::vector<std::string> NumericSentences(std::string_view text, int n);
double DigitRatio(std::string_view text);
std::string FirstSentence(std::string_view text, int max);
std::vector<SectionRef> TableSections(const std::vector<Section>& sections, int top);
std::string Shrink(std::string_view body, int quota);
using textutil::Chars;
// The pieces between "\n" characters, an empty last piece included.
std::vector<std::string_view> Lines(std::string_view text);
}  // namespace detail

}  // namespace orvane::summarize
