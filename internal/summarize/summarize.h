// Article summaries: a local extraction that is always made, and a short conversation with the
// model of the "summary" role laid over it wherever the model's answers are usable; rendered
// into the summary.md of the article's folder.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "extract/extract.h"
#include "logx/log.h"
#include "summarize/completer.h"
#include "summarize/doc.h"

namespace orvane::summarize {

struct SummarizeOptions {
  std::string Mode;  // "auto", "llm" or "extractive"; only "extractive" forces local extraction
  int InputChars = 0;  // digest budget in characters; <= 0: 30000
  std::vector<std::string> TagCandidates;  // known tags, best first
  std::string JobID;
  std::optional<logx::Log> Log;  // the process default when absent
};

struct Result {
  std::string OneLiner;
  std::string Summary;
  std::vector<std::string> KeyPoints;
  std::vector<std::string> Tags;
  std::map<int, std::string> SectionNotes;  // by section number
  std::string Mode;  // "llm" or "extractive"
  int64_t PromptTokens = 0;
  int64_t CompletionTokens = 0;
  int64_t CachedTokens = 0;
  int Calls = 0;
  std::string Warning;
  int InputTokensEst = 0;

  // The summary text stored with the article.
  std::string ArticleSummary() const;
};

// Never fails: every model problem ends in the local result and a warning. model may be null.
Result Summarize(const Context& ctx, Completer* model, const extract::Article& article, const Doc& doc,
                 const SummarizeOptions& opts);

struct RenderInfo {
  int Words = 0;
  int SavedImages = 0;
  int LinkedImages = 0;
  std::string CollectedAt;  // display text; "" not shown
};

// The whole content of summary.md.
std::string RenderSummaryMD(const extract::Article& article, const Doc& doc, const Result& result,
                            const RenderInfo& info);

}  // namespace orvane::summarize
