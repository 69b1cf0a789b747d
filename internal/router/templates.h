// The router's chat answers: pure functions from jobs and library records to the plain Chinese
// texts every chat service shows as typed (no Markdown).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "library/library.h"
#include "store/store.h"

namespace orvane::router {

// The collector's comparison of one stored article with its web page. The router does not know the
// collector's states: what it cannot answer on is Unchecked, with the reason to show.
struct OnlineCheck {
  enum class Verdict { Same, Changed, Gone, Unchecked };
  Verdict verdict = Verdict::Unchecked;
  double similarity = 0;
  std::string reason;  // why it could not be checked (Unchecked only)
};
struct RecheckReport {
  int64_t seq = 0;
  std::string title;
  bool ok = false;
  std::vector<std::string> issues;
  std::optional<OnlineCheck> online;
};

// "999", "1.0K", "15.4K".
std::string KFmt(int64_t n);
// "9999", "1.2 万".
std::string WanFmt(int64_t n);
// "0 token" or "1.5K / 0 tokens".
std::string TokensText(const store::Job& job);

std::string TmplCollected(const store::Job& job);
std::string TmplDuplicate(const store::Job& job);
std::string TmplDecision(const store::Job& job);
std::string TmplJob(const store::Job& job);
std::string TmplBatch(const std::vector<store::Job>& jobs);
std::string TmplAck(int links, int stored);
std::string TmplAllDuplicates(const std::vector<library::ArticleRef>& articles);
std::string TmplRepeat(const store::Job& job);
std::string TmplRecent(const std::vector<library::ArticleRef>& articles);
std::string TmplSearch(std::string_view query, const std::vector<library::SearchHit>& hits);
std::string TmplStats(const library::Stats& stats);
std::string TmplCats(const std::vector<library::Category>& cats);
std::string TmplShow(const library::ArticleRef& article, std::string_view summaryMD);
std::string TmplRecheck(const RecheckReport& report, bool online);

// The items of the summary's "关键判断" section, at most max.
std::vector<std::string> KeyPoints(std::string_view markdown, int max);

}  // namespace orvane::router
