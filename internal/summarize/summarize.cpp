/*
 * Summarizes an article by first extracting a result locally and then laying the model's answers
 * over it. Summarize returns the extraction alone when the mode asks for it, no model is
 * configured or the text is short. Otherwise one session carries up to three asks: summary,
 * fields, then section conclusions. The order counts, since a usable summary becomes the history
 * of the later asks and the sections are asked for only if an earlier answer came. Answers
 * collects the outcomes, and UseAnswers merges them, leaving local values in most gaps and noting
 * failed asks in the warning.
 */
#include "summarize/summarize.h"

#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "summarize/session.h"
#include "textutil/runes.h"
#include "textutil/text.h"

namespace orvane::summarize {

namespace runes = textutil::runes;
using detail::Chars;

namespace detail {

// Words the local tag picker never proposes.
const std::unordered_set<std::string_view>& StopWords() {
  // Entries must be lower case, because PickTags looks up the lowered term. The views point at
  // string literals, which live as long as the program.
  static const std::unordered_set<std::string_view> kWords = {
      "the", "and", "for", "with", "that", "this",  "from", "have", "are",    "not",   "you", "your",
      "was", "but", "can", "will", "http", "https", "www",  "com",  "images", "image", "png", "jpg"};
  return kWords;
}

// Joins the lead and the section bodies, with a newline between them so that the last line of one
// does not run into the first of the next. The length check and the local extraction both work on
// this text.
std::string PlainText(const Doc& doc) {
  std::string out = CleanBody(doc.lead);
  for (const Section& s : doc.sections) {
    out += '\n';
    out += CleanBody(s.body);
  }
  return out;
}

// Takes the first line of at least 20 characters after trimming, which passes over short lines
// such as captions. If none is long enough the whole text is returned untrimmed, so the result may
// span several lines.
std::string FirstParagraph(std::string_view text) {
  for (std::string_view line : Lines(text)) {
    std::string_view t = textutil::TrimSpace(line);
    if (Chars(t) >= 20) return std::string(t);
  }
  return std::string(text);
}

// Counts without overlap, since each search resumes after the previous hit: "aa" occurs twice in
// "aaaa". The needle must not be empty, or the position would never advance; PickTags skips empty
// candidates for that reason.
size_t CountOccurrences(std::string_view text, std::string_view needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + needle.size()))
    ++n;
  return n;
}

// Fills up to n tags in two passes: known candidates ranked by score, then, if places remain,
// frequent English terms from the text. Matching ignores case, while the output keeps the spelling
// of the candidate or of the term's first appearance.
std::vector<std::string> PickTags(std::string_view title, std::string_view text,
                                  const std::vector<std::string>& candidates, int n) {
  std::string lowText = runes::Lower(text), lowTitle = runes::Lower(title);
  struct Scored {
    std::string tag;
    std::string lower;
    double score;
  };
  std::vector<Scored> kept;
  for (size_t i = 0; i < candidates.size(); ++i) {
    std::string low = runes::Lower(candidates[i]);
    if (low.empty()) continue;
    size_t count = CountOccurrences(lowText, low);
    // A title hit is enough by itself, even when the body does not contain the candidate.
    bool inTitle = lowTitle.find(low) != std::string::npos;
    // A one- or two-character word turns up by accident; it needs a few hits to count.
    bool take = inTitle || (Chars(low) <= 2 ? count >= 3 : count >= 1);
    if (!take) continue;
    // Hits count logarithmically and earlier candidates weigh more. Three hits give about 2.65 at
    // index 0 and 1.94 at index 9. Adding 3 to the index keeps the divisor above 1; log(1) at
    // index 0 would be zero.
    double score = std::log(static_cast<double>(count) + 1) * (1 + 1 / std::log(static_cast<double>(i) + 3));
    // A candidate found only in the title scores 0 + 3, which still beats three body hits at index
    // 0.
    if (inTitle) score += 3;
    kept.push_back({candidates[i], std::move(low), score});
  }
  // The stable sort leaves equal scores in candidate order.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const Scored& a, const Scored& b) { return a.score > b.score; });
  std::vector<std::string> out;
  std::unordered_set<std::string> taken;
  for (Scored& s : kept) {
    if (static_cast<int>(out.size()) >= n) return out;
    // Candidates that differ only in case share one place, and the best-scored spelling is kept.
    if (!taken.insert(s.lower).second) continue;
    out.push_back(s.tag);
  }
  if (static_cast<int>(out.size()) >= n) return out;

  // Not enough known tags: English terms the text keeps coming back to.
  static const RE2 kTermRe(R"(([A-Za-z][A-Za-z0-9+#.\-]{2,}))");
  struct Term {
    std::string form;
    int count = 0;
    size_t order = 0;
  };
  std::unordered_map<std::string, Term> terms;
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece match;
  while (RE2::FindAndConsume(&input, kTermRe, &match)) {
    std::string_view m(match.data(), match.size());
    while (!m.empty() && (m.front() == '.' || m.front() == '-')) m.remove_prefix(1);
    while (!m.empty() && (m.back() == '.' || m.back() == '-')) m.remove_suffix(1);
    std::string key = runes::Lower(m);
    // Checked after trimming, because a match such as "ab." shrinks to two characters.
    if (key.size() < 3 || StopWords().contains(key)) continue;
    Term& t = terms[key];
    // A new map entry starts at count zero, so this branch runs on the first sighting and fixes
    // the spelling to show.
    if (t.count++ == 0) {
      t.form = std::string(m);
      t.order = terms.size();
    }
  }
  std::vector<std::pair<std::string, Term>> frequent;
  for (auto& [key, t] : terms)
    if (t.count >= 3) frequent.emplace_back(key, t);
  // The hash map has no defined order; breaking ties by key makes the result the same from run to
  // run.
  std::sort(frequent.begin(), frequent.end(), [](const auto& a, const auto& b) {
    if (a.second.count != b.second.count) return a.second.count > b.second.count;
    return a.first < b.first;
  });
  for (const auto& [key, t] : frequent) {
    if (static_cast<int>(out.size()) >= n) break;
    // Skips a term that the first pass already proposed as a candidate.
    if (taken.contains(key)) continue;
    out.push_back(t.form);
  }
  return out;
}

// Strips leading bullets and a list number ("1." "2、" "3)") but keeps a number that is part of the
// point itself ("96.4% of readings", "2024 年收入", "1.5 倍"): the points exist to carry figures.
std::string_view StripListMarker(std::string_view s) {
  static constexpr std::u32string_view kBullets = U"-•·* ";
  // Loops because markers can be stacked: "- 1. Point" loses "- ", then "1.", then the space, and
  // returns "Point". A round that finds no list number ends the loop.
  for (;;) {
    size_t i = 0;
    while (i < s.size()) {
      runes::Rune r = runes::DecodeAt(s, i);
      if (kBullets.find(r.cp) == std::u32string_view::npos) break;
      i += r.len;
    }
    s = s.substr(i);
    size_t digits = 0;
    while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9') ++digits;
    // More than three digits are read as a figure such as a year, and an item that is nothing but
    // digits is kept whole.
    if (digits == 0 || digits > 3 || digits == s.size()) return s;
    std::string_view after = s.substr(digits);
    size_t markLen = 0;
    for (std::string_view mark : {".", "、", ")", "）"})
      if (after.starts_with(mark)) markLen = mark.size();
    if (markLen == 0) return s;
    std::string_view rest = after.substr(markLen);
    // In "1.5 倍" a digit follows the dot, so the text stays. "1. 3 items" has a space there, loses
    // its marker and comes back as "3 items".
    if (!rest.empty() && rest[0] >= '0' && rest[0] <= '9') return s;  // a decimal, not a marker
    s = rest;
  }
}

std::vector<std::string> CleanList(const std::vector<std::string>& items, int n, int max) {
  std::vector<std::string> out;
  for (const std::string& item : items) {
    if (static_cast<int>(out.size()) >= n) break;
    // The inner trim removes whitespace, such as a tab, that would hide the marker; the outer one
    // removes what is left behind it. An item that was only a marker ends up empty and takes no
    // place.
    std::string_view s = textutil::TrimSpace(StripListMarker(textutil::TrimSpace(item)));
    if (s.empty()) continue;
    out.push_back(textutil::Truncate(s, max));
  }
  return out;
}

// Overlong tags are dropped, not cut, since a shortened tag would be a different one. Duplicates
// are compared in lower case and the first spelling stays: "#AI" and "ai" give "AI".
std::vector<std::string> CleanTags(const std::vector<std::string>& items, int n) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const std::string& item : items) {
    if (static_cast<int>(out.size()) >= n) break;
    std::string_view s = textutil::TrimSpace(item);
    if (s.starts_with('#')) s.remove_prefix(1);
    // Trims again for forms like "# AI", where the space follows the hash.
    s = textutil::TrimSpace(s);
    if (s.empty() || Chars(s) > 20) continue;
    if (!seen.insert(runes::Lower(s)).second) continue;
    out.emplace_back(s);
  }
  return out;
}

// Gives the phrase that the warnings embed. Callers pass null when the step recorded no error, and
// a generic text stands in.
std::string Reason(const Error* err) {
  if (!err) return "原因不明";
  // The conversation's own verdicts on a reply are written for the user; a failed call is told in
  // the model client's words, never in a library's or a server's.
  if (err->Is(ErrContent) || err->Is(ErrExhausted))
    return textutil::Truncate(textutil::TrimSpace(err->Text()), 100);
  return llm::Reason(*err);
}

Result Extractive(const extract::Article& article, const Doc& doc, const SummarizeOptions& opts) {
  Result r;
  std::string plain = PlainText(doc);
  std::string d(textutil::TrimSpace(article.description));
  // A description under 12 characters says too little, so the opening sentence of the body
  // replaces it.
  if (Chars(d) < 12) d = FirstSentence(FirstParagraph(plain), 100);
  r.oneLiner = textutil::Truncate(d, 120);
  std::string summary;
  size_t chars = 0;
  for (const std::string& s : textutil::SplitSentences(plain)) {
    std::string_view t = textutil::TrimSpace(s);
    if (t.empty()) continue;
    summary += t;
    chars += Chars(t);
    // Stops after the sentence that reaches 320 characters, so that one may overshoot: 300 plus a
    // sentence of 150 makes 450, which the truncation to 420 then cuts.
    if (chars >= 320) break;
  }
  r.summary = textutil::Truncate(summary, 420);
  if (r.summary.empty()) r.summary = r.oneLiner;
  r.keyPoints = NumericSentences(plain, 6);
  r.tags = PickTags(article.title, plain, opts.tagCandidates, 6);
  for (const SectionRef& ref : TableSections(doc.sections, doc.topLevel)) {
    // Section numbers start at 1 and the vector at 0, hence the subtraction.
    std::string note = FirstSentence(CleanBody(doc.sections[static_cast<size_t>(ref.n - 1)].body), 60);
    if (!note.empty()) r.sectionNotes[ref.n] = std::move(note);
  }
  return r;
}

}  // namespace detail

// Text that names no known mode falls back to Auto.
Mode ParseMode(std::string_view text) { return jobs::ParseSummaryMode(text).value_or(Mode::Auto); }

// Prefers the full summary for a model result and the one-liner for a local one. The other field
// steps in when the preferred one is blank after trimming.
std::string Result::ArticleSummary() const {
  const std::string& a = FromModel() ? summary : oneLiner;
  const std::string& b = FromModel() ? oneLiner : summary;
  std::string_view first = textutil::TrimSpace(a);
  if (!first.empty()) return std::string(first);
  return std::string(textutil::TrimSpace(b));
}

namespace {

// The model's answers to the three asks of a summary, and how each went.
struct Answers {
  std::string summary;
  std::optional<Error> summaryErr;
  detail::Fields fields;
  orvane::Status fieldsStatus;
  std::map<int, std::string> notes;  // by section number
  // Tells "not asked" from "asked without result", so that UseAnswers warns only about the latter.
  bool sectionsRan = false;
  orvane::Status sectionsStatus;
};

// Asks for the summary text; a usable one opens the history the later asks go on from.
void AskSummary(detail::Session& s, const std::string& preamble, Answers& a) {
  // The callback stores the cleaned text while judging it, so a second attempt overwrites the
  // first.
  orvane::Status st = s.Ask("summary", detail::kSummaryPrompt, 4000, false,
                            [&](std::string_view text, bool truncated) -> orvane::Status {
                              a.summary = detail::CleanSummary(text, truncated);
                              if (a.summary.empty())
                                return std::unexpected(Error(detail::ErrContent, "模型返回了空内容"));
                              return {};
                            });
  if (!st) a.summaryErr = st.error();
  if (!a.summaryErr) {
    // The preamble is written into the user message because the session adds it only while the
    // history is empty. After a failed summary the history stays empty, and the next ask brings
    // the preamble itself.
    s.history = {{"user", preamble + std::string(detail::kSummaryPrompt)}, {"assistant", a.summary}};
  } else {
    // Keeps the rule the later steps rely on: a summary error goes with an empty summary.
    a.summary.clear();
  }
}

// Asks for the one-liner, the key points and the tags.
void AskFields(detail::Session& s, const std::vector<std::string>& tagCandidates, Answers& a) {
  a.fieldsStatus = s.Ask("fields", detail::FieldsTask(tagCandidates), 2000, true,
                         [&](std::string_view text, bool) -> orvane::Status {
                           orvane::Result<detail::Fields> f = detail::ParseFields(text);
                           if (!f) return std::unexpected(f.error());
                           // Assigned only after a successful parse, so Empty() on the fields also
                           // means that the ask gave nothing.
                           a.fields = std::move(*f);
                           return {};
                         });
}

// Asks for a conclusion per numbered section of the digest, once the summary or the fields came.
void AskSections(detail::Session& s, const Digest& digest, Answers& a) {
  std::set<int> numbered;
  for (const SectionRef& ref : digest.refs) numbered.insert(ref.n);
  if (digest.refs.empty() || (a.summary.empty() && a.fields.Empty())) return;
  a.sectionsRan = true;
  // Room grows with the sections: 5 of them allow 1100 tokens, and the cap of 6000 is reached at
  // 54.
  int limit = std::min(100 * static_cast<int>(digest.refs.size()) + 600, 6000);
  a.sectionsStatus = s.Ask("sections", detail::kSectionsPrompt, limit, false,
                           [&](std::string_view text, bool) -> orvane::Status {
                             std::map<int, std::string> got = detail::ParseSectionLines(text, numbered);
                             if (got.empty())
                               return std::unexpected(Error(detail::ErrContent, "没有解析到章节结论"));
                             a.notes = std::move(got);
                             return {};
                           });
}

// Puts the model's answers over the local extraction; what the model left out stays local, and
// each gap is told in the warning.
void UseAnswers(Result& r, const Answers& a) {
  using detail::Reason;
  r.local = LocalReason::None;
  // Replaces the local summary even with an empty one; the warning below then says that the
  // one-liner stands in, and ArticleSummary falls back to it.
  r.summary = a.summary;
  std::vector<std::string> warnings;
  if (a.summary.empty())
    warnings.push_back("摘要正文没有生成（" + Reason(a.summaryErr ? &*a.summaryErr : nullptr) +
                       "），先用一句话代替");
  if (!a.fields.oneLiner.empty())
    r.oneLiner = textutil::Truncate(a.fields.oneLiner, 160);
  else if (!a.summary.empty())
    r.oneLiner = detail::FirstSentence(a.summary, 100);
  if (!a.fields.Empty()) {
    // Cleaning can empty a list that came back filled, so the local points are replaced only if
    // something is left.
    if (auto points = detail::CleanList(a.fields.keyPoints, 8, 140); !points.empty())
      r.keyPoints = std::move(points);
    if (auto tags = detail::CleanTags(a.fields.tags, 8); !tags.empty()) r.tags = std::move(tags);
  } else {
    warnings.push_back("一句话、要点和标签没有取到（" +
                       Reason(a.fieldsStatus ? nullptr : &a.fieldsStatus.error()) + "），已用本地抽取");
  }
  // Merges by number, so sections the model skipped keep their local first sentence.
  for (const auto& [n, note] : a.notes) r.sectionNotes[n] = note;
  if (a.sectionsRan && a.notes.empty())
    warnings.push_back("章节结论没有取到（" + Reason(a.sectionsStatus ? nullptr : &a.sectionsStatus.error()) +
                       "），已用各章第一句代替");
  for (size_t i = 0; i < warnings.size(); ++i) {
    if (i) r.warning += "；";
    r.warning += warnings[i];
  }
}

}  // namespace

bool ShortForModel(const Doc& doc) { return detail::Chars(detail::PlainText(doc)) < kShortChars; }

Result Summarize(const Context& ctx, Completer* model, const extract::Article& article, const Doc& doc,
                 const SummarizeOptions& opts) {
  using namespace detail;
  logx::Log log = opts.log ? *opts.log : logx::Default();
  auto start = std::chrono::steady_clock::now();
  // Runs before the early returns, so each path has a complete local result to hand back.
  Result r = Extractive(article, doc, opts);
  // The null test must come before Configured. When the mode is extractive the reason is Chosen,
  // even if no model exists either.
  if (opts.mode == Mode::Extractive || model == nullptr || !model->Configured("summary")) {
    r.local = opts.mode == Mode::Extractive ? LocalReason::Chosen : LocalReason::NoModel;
    log.Info("summarize local only", {{"job", opts.jobID},
                                      {"reason", "no model for the summary role or mode is extractive"},
                                      {"mode", jobs::Text(opts.mode)}});
    return r;
  }
  if (ShortForModel(doc)) {
    size_t plainChars = Chars(PlainText(doc));
    r.local = LocalReason::Short;
    log.Info("summarize local only",
             {{"job", opts.jobID}, {"reason", "article is short"}, {"chars", plainChars}});
    return r;
  }
  Digest digest = BuildDigest(article.title, doc, opts.inputChars);
  std::string preamble = Preamble(digest.text);
  Session s(ctx, *model, opts.jobID, log, preamble);
  // Covers the first ask only; the later ones are not in the estimate.
  r.inputTokensEst = EstimateTokens(kSystemText) + EstimateTokens(preamble + std::string(kSummaryPrompt));
  log.Info("summarize start", {{"job", opts.jobID},
                               {"digest_chars", Chars(digest.text)},
                               {"sections", digest.refs.size()},
                               {"input_tokens_est", r.inputTokensEst},
                               {"input_chars_limit", opts.inputChars}});
  // The counters live in the session. This must run before done(), which logs the copies held in
  // the result.
  auto copyCounts = [&] {
    r.promptTokens = s.promptTokens;
    r.completionTokens = s.completionTokens;
    r.cachedTokens = s.cachedTokens;
    r.calls = s.calls;
  };
  auto done = [&] {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                  .count();
    log.Info("summarize done", {{"job", opts.jobID},
                                {"mode", jobs::Text(r.Made())},
                                {"calls", r.calls},
                                {"prompt_tokens", r.promptTokens},
                                {"completion_tokens", r.completionTokens},
                                {"ms", ms},
                                {"warning", r.warning}});
  };

  Answers a;
  AskSummary(s, preamble, a);
  // A failed call or an exhausted limit would meet the later asks as well, so they are skipped. A
  // merely unusable reply goes on, since the fields may still succeed.
  if (a.summaryErr && Hopeless(&*a.summaryErr)) {
    copyCounts();
    r.warning = "模型摘要失败，已改用本地抽取：" + Reason(&*a.summaryErr);
    done();
    return r;
  }
  AskFields(s, opts.tagCandidates, a);
  AskSections(s, digest, a);
  copyCounts();

  // Neither ask gave anything, so the sections were not asked for either and the extraction stands
  // as it is.
  if (a.summary.empty() && a.fields.Empty()) {
    r.warning = "模型摘要失败，已改用本地抽取：" + Reason(a.summaryErr ? &*a.summaryErr : nullptr);
    done();
    return r;
  }
  UseAnswers(r, a);
  done();
  return r;
}

}  // namespace orvane::summarize
