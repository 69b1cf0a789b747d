// The summary conversation with the model and the readers of its replies. Internal to the
// package; exposed for its tests and fuzz targets.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "logx/log.h"
#include "summarize/completer.h"

namespace orvane::summarize::detail {

// A reply arrived but holds nothing usable; the step may be asked again.
inline constexpr ErrorKind ErrContent{"content"};
// A reply was cut at its output limit with nothing usable; asking again is pointless.
inline constexpr ErrorKind ErrExhausted{"exhausted"};

inline constexpr std::string_view kSystemText =
    "你是笔记库的摘要助手。只依据用户给出的文章材料作答，不要编造；输出语言与原文一致。";
inline constexpr std::string_view kSummaryPrompt =
    "请用一段话（250-450 字，不要换行）概括这篇文章：先交代全文的核心论点，再依次写出关键内容，内容并列时用 "
    "①②③ "
    "在行内分点。保留具体数字、专有名词和结论，不写空话套话，不要以“本文”“文章”开头。只输出摘要正文，不要标题"
    "、前缀或解释。";
inline constexpr std::string_view kSectionsPrompt =
    "文章摘录里带 [n] 的是章节编号。请为每个带编号的章节写一句关键结论（≤50 "
    "字，含具体信息），每行一章，格式：\nn｜关键结论\n"
    "只输出这些行，不要其它文字。";

struct Fields {
  std::string oneLiner;
  std::vector<std::string> keyPoints;
  std::vector<std::string> tags;
  bool Empty() const { return oneLiner.empty() && keyPoints.empty() && tags.empty(); }
};

std::string Preamble(std::string_view digest);
std::string FieldsTask(const std::vector<std::string>& tagCandidates);
bool Hopeless(const Error* err);
std::string CleanSummary(std::string_view reply, bool truncated);
std::string CutAtSentence(std::string_view text);
orvane::Result<Fields> ParseFields(std::string_view reply);
std::map<int, std::string> ParseSectionLines(std::string_view reply, const std::set<int>& numbered);

}  // namespace orvane::summarize::detail
namespace orvane::extract {
struct Article;
}
namespace orvane::summarize {
struct Doc;
struct Result;
struct SummarizeOptions;
}  // namespace orvane::summarize
namespace orvane::summarize::detail {

// The local extraction and its pieces.
std::string PlainText(const Doc& doc);
std::string FirstParagraph(std::string_view text);
std::vector<std::string> PickTags(std::string_view title, std::string_view text,
                                  const std::vector<std::string>& candidates, int n);
std::vector<std::string> CleanList(const std::vector<std::string>& items, int n, int max);
std::vector<std::string> CleanTags(const std::vector<std::string>& items, int n);
std::string Reason(const Error* err);
Result Extractive(const extract::Article& article, const Doc& doc, const SummarizeOptions& opts);

// Judges one reply: nothing (accepted) or the reason it is unusable.
using Accept = std::function<orvane::Status(std::string_view text, bool truncated)>;

class Session {
 public:
  Session(const Context& ctx, Completer& model, std::string jobID, logx::Log log, std::string preamble)
      : ctx_(ctx),
        model_(model),
        jobID_(std::move(jobID)),
        log_(std::move(log)),
        preamble_(std::move(preamble)) {}

  // One step: up to two attempts; the first attempt's error when both are unusable.
  orvane::Status Ask(std::string_view step, std::string_view prompt, int64_t limit, bool json,
                     const Accept& accept);

  std::vector<Message> history;
  int64_t promptTokens = 0, completionTokens = 0, cachedTokens = 0;
  int calls = 0;

 private:
  Context ctx_;
  Completer& model_;
  std::string jobID_;
  logx::Log log_;
  std::string preamble_;
};

}  // namespace orvane::summarize::detail
