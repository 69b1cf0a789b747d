// The words a summary is described with: how one was made (a job's result, an article's detail,
// the answer to making it again) and how summaries are to be made (the "summary_mode" setting).
// The core and the app branch on the enums; the texts are what the job store keeps, summary
// settings hold and the API sends, so they never change. A record keeps the word as it came, so
// a word this build does not know still shows as sent: it parses to nullopt and matches no
// branch.
//
//   result.summarizer = Spelled(Summarizer::LLM);                 // "llm"
//   switch (ParseSummarizer(result.summarizer).value_or(...)) ...
//
// Header only and standard library only, so the app uses it as the core does.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/words.h"

namespace orvane::jobs {

using orvane::Word;

// How an article's summary was made: by the model, by local extraction, or not at all (no model
// was set up, so there is none).
enum class Summarizer { LLM, Extractive, None };

// How summaries are to be made: with the model when one is set up, always with the model, or by
// local extraction only.
enum class SummaryMode { Auto, LLM, Extractive };

inline constexpr Word<Summarizer> kSummarizers[] = {
    {Summarizer::LLM, "llm"},
    {Summarizer::Extractive, "extractive"},
    {Summarizer::None, "none"},
};

inline constexpr Word<SummaryMode> kSummaryModes[] = {
    {SummaryMode::Auto, "auto"},
    {SummaryMode::LLM, "llm"},
    {SummaryMode::Extractive, "extractive"},
};

static_assert(WordsInOrder(kSummarizers) &&
              std::size(kSummarizers) == static_cast<size_t>(Summarizer::None) + 1);
static_assert(WordsInOrder(kSummaryModes) &&
              std::size(kSummaryModes) == static_cast<size_t>(SummaryMode::Extractive) + 1);

constexpr std::string_view Text(Summarizer value) { return TextOf(kSummarizers, value); }
constexpr std::string_view Text(SummaryMode value) { return TextOf(kSummaryModes, value); }

// The word as a record holds it.
inline std::string Spelled(Summarizer value) { return std::string(Text(value)); }

// The value a word names; nullopt for any other word (the caller decides what that means).
constexpr std::optional<Summarizer> ParseSummarizer(std::string_view text) {
  return ParseWord(kSummarizers, text);
}
constexpr std::optional<SummaryMode> ParseSummaryMode(std::string_view text) {
  return ParseWord(kSummaryModes, text);
}

}  // namespace orvane::jobs
