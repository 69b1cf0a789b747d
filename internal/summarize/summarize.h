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
#include "jobs/summary.h"
#include "logx/log.h"
#include "summarize/completer.h"
#include "summarize/doc.h"

namespace orvane::summarize {

// How a summary is to be made (the collect setting "summary_mode").
using Mode = jobs::SummaryMode;
// The setting's mode; any word but "llm" and "extractive" (the default "auto" included) is Auto.
Mode ParseMode(std::string_view text);

// Texts with fewer plain-text characters than this are summarised locally: a model call would
// add little to them.
inline constexpr size_t kShortChars = 300;

struct SummarizeOptions {
  Mode mode = Mode::Auto;                  // only Extractive changes anything: it forces local extraction
  int inputChars = 0;                      // digest budget in characters; <= 0: 30000
  std::vector<std::string> tagCandidates;  // known tags, best first
  std::string jobID;
  std::optional<logx::Log> log;  // the process default when absent
};

// Why a summary is the local extraction rather than the model's.
enum class LocalReason {
  None,         // the model's summary (Mode::LLM)
  Chosen,       // the mode asks for local extraction only
  NoModel,      // no model is set up for the summary role
  Short,        // the text is too short to be worth a model call
  ModelFailed,  // the model was asked and gave nothing usable; Warning says why
};

struct Result {
  std::string oneLiner;
  std::string summary;
  std::vector<std::string> keyPoints;
  std::vector<std::string> tags;
  std::map<int, std::string> sectionNotes;       // by section number
  LocalReason local = LocalReason::ModelFailed;  // None for the model's summary
  int64_t promptTokens = 0;
  int64_t completionTokens = 0;
  int64_t cachedTokens = 0;
  int calls = 0;
  std::string warning;
  int64_t inputTokensEst = 0;

  // Whether the summary is the model's (else it is the local extraction).
  bool FromModel() const { return local == LocalReason::None; }
  // How the summary was made: LLM or Extractive.
  jobs::Summarizer Made() const { return FromModel() ? jobs::Summarizer::LLM : jobs::Summarizer::Extractive; }
  // The summary text stored with the article.
  std::string ArticleSummary() const;
};

// Whether the text is too short to be sent to the model (fewer than kShortChars characters of
// plain text): it is summarised locally.
bool ShortForModel(const Doc& doc);

// Never fails: every model problem ends in the local result and a warning. model may be null.
Result Summarize(const Context& ctx, Completer* model, const extract::Article& article, const Doc& doc,
                 const SummarizeOptions& opts);

struct RenderInfo {
  int words = 0;  // CJK ideographs of the article text
  int savedImages = 0;
  int linkedImages = 0;
  std::string collectedAt;  // display text; "" not shown
};

// The whole content of summary.md.
std::string RenderSummaryMD(const extract::Article& article, const Doc& doc, const Result& result,
                            const RenderInfo& info);

}  // namespace orvane::summarize
