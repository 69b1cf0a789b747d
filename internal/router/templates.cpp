/*
 * Builds the text of chat replies from data the caller has already fetched; it sends nothing and
 * reads no store. Settled jobs go through TmplJob, which picks a layout by state, and TmplBatch
 * hands a batch of one to it, so a single link gets the detailed reply and several links get a
 * line each. The remaining templates cover acknowledgements, repeats, questions and library
 * queries. Parts such as author, tags or snippet appear only when there is something to show, and
 * titles in lists are shortened to keep the lines compact.
 */
#include "router/templates.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <optional>

#include "jobs/jobs.h"
#include "jobs/summary.h"
#include "textutil/text.h"

namespace orvane::router {
namespace {

std::string Cut(std::string_view s, int n) { return textutil::Truncate(s, n); }
std::string Joined(const std::vector<std::string>& parts, std::string_view sep) {
  return fmt::format("{}", fmt::join(parts, sep));
}

// What the summary line says, as the summarizer tells it: a model summary; no model set up (nothing
// failed, the user is told what is missing); a local summary the model failed to improve on (its
// step warned); or a local summary on purpose (a short text, or local extraction chosen).
std::string_view SummaryLabel(const store::Job& job, const store::JobResult& r) {
  // The summarizer decides first; the steps are looked at only when it is neither the model nor
  // none, which includes a value that does not parse.
  const std::optional<jobs::Summarizer> summarizer = jobs::ParseSummarizer(r.summarizer);
  if (summarizer == jobs::Summarizer::LLM) return "模型摘要";
  if (summarizer == jobs::Summarizer::None) return "还没有配置摘要模型";
  // Anything other than Ok counts, a warning included. A job without a Summarize step ends up as a
  // local summary.
  for (const auto& step : job.steps)
    if (step.name == jobs::Step::Summarize && step.state != jobs::StepState::Ok) return "摘要生成失败";
  return "本地摘要";
}

}  // namespace

// 999 stays "999", 1000 becomes "1.0K" and 1234 becomes "1.2K". There is no larger unit, so
// 1500000 reads "1500.0K".
std::string KFmt(int64_t n) {
  if (n < 1000) return std::to_string(n);
  return fmt::format("{:.1f}K", static_cast<double>(n) / 1000.0);
}

// Counts in units of ten thousand, as is usual in Chinese: 9999 stays as it is and 12345 becomes
// "1.2 万".
std::string WanFmt(int64_t n) {
  if (n < 10000) return std::to_string(n);
  return fmt::format("{:.1f} 万", static_cast<double>(n) / 10000.0);
}

std::string TokensText(const store::Job& job) {
  // Shows input before output, so 1500 in and 200 out reads "1.5K / 200 tokens". A job that used
  // none gets the short form instead of "0 / 0".
  if (job.tokensIn + job.tokensOut == 0) return "0 token";
  return fmt::format("{} / {} tokens", KFmt(job.tokensIn), KFmt(job.tokensOut));
}

std::string TmplCollected(const store::Job& job) {
  // Lets the reference below bind to something when the job has no result. It is static so that it
  // outlives the call; TmplJob comes here only with a result.
  static const store::JobResult kEmpty;
  const store::JobResult& r = job.result ? *job.result : kEmpty;
  std::string out = fmt::format("✅ 已收藏 #{}\n《{}》\n", r.seq, r.title);
  std::vector<std::string> info;
  if (!r.author.empty()) info.push_back("作者：" + r.author);
  info.push_back("分类：" + r.category);
  info.push_back(fmt::format("{} 字", r.wordCount));
  // Failed images make the entry appear but are not in the number: none stored and two failed
  // reads "图 0", which tells the user that the article had pictures.
  if (r.imageCount + r.imagesFailed > 0) info.push_back(fmt::format("图 {}", r.imageCount));
  out += Joined(info, " ｜ ") + "\n";
  if (r.classifier == "created") {
    // The ID is added in brackets only when it differs from the display name; if the name is empty
    // or equal to it, the ID alone is shown.
    std::string label = (!r.categoryName.empty() && r.categoryName != r.category)
                            ? "「" + r.categoryName + "」（" + r.category + "）"
                            : "「" + r.category + "」";
    out += "🆕 库里原有的分类放不下这篇，新建了分类" + label + "\n";
  }
  if (!r.oneLiner.empty()) out += "一句话：" + Cut(r.oneLiner, 120) + "\n";
  if (!r.tags.empty()) out += "标签：" + Joined(r.tags, "、") + "\n";
  // At most three warnings are shown, to keep the reply short; further ones are left out without a
  // note.
  for (size_t i = 0; i < r.warnings.size() && i < 3; ++i) out += "⚠️ " + r.warnings[i] + "\n";
  out += fmt::format("🧮 {} · {}", SummaryLabel(job, r), TokensText(job));
  return out;
}

std::string TmplDuplicate(const store::Job& job) {
  if (!job.result) return "📌 这篇已经收藏过了";
  const auto& r = *job.result;
  return fmt::format("📌 已经收藏过了：#{}《{}》\n分类：{} ｜ {} 字", r.seq, r.title, r.category,
                     r.wordCount);
}

std::string TmplDecision(const store::Job& job) {
  std::string out = "❓ " + (job.decision ? job.decision->prompt : std::string()) + "\n";
  if (job.decision)
    for (const auto& opt : job.decision->options) out += fmt::format("{}. {}\n", opt.id, opt.label);
  return out + "回复数字即可";
}

// Expects a settled job: whatever the cases above the last line do not catch is reported as a
// failed collection. The link is added to the unsuccessful outcomes so that the user can see which
// one to send again.
std::string TmplJob(const store::Job& job) {
  std::string url = job.url.empty() ? std::string() : "\n" + job.url;
  if (job.state == jobs::State::Done && job.result) return TmplCollected(job);
  if (job.state == jobs::State::Duplicate) return TmplDuplicate(job);
  if (job.state == jobs::State::Cancelled) return "⏹ 已取消" + url;
  if (job.state == jobs::State::Interrupted)
    return "⏸ 处理中途被打断了（程序重启或退出），请重新发一次" + url;
  return "❌ 收藏失败：" + (job.error.empty() ? std::string("未知原因") : job.error) + url;
}

std::string TmplBatch(const std::vector<store::Job>& jobs) {
  if (jobs.size() == 1) return TmplJob(jobs.front());
  int done = 0, dup = 0, other = 0;
  int64_t tokens = 0;
  std::vector<std::string> lines;
  int n = 0;
  for (const auto& job : jobs) {
    // Counted before any skip, so a line's number is the job's place in the batch even when an
    // earlier job has no line.
    ++n;
    // Added up for each job whatever its outcome, as an unsuccessful job may have used tokens too.
    tokens += job.tokensIn + job.tokensOut;
    if (job.state == jobs::State::Done) {
      ++done;
      // Without a result there is no title to show; the job still counts in the header, which can
      // therefore exceed the number of lines.
      if (!job.result) continue;
      const auto& r = *job.result;
      lines.push_back(fmt::format("{}. ✅ #{}《{}》· {}{}", n, r.seq, Cut(r.title, 40), r.category,
                                  r.classifier == "created" ? "（新分类）" : ""));
    } else if (job.state == jobs::State::Duplicate) {
      ++dup;
      if (!job.result) continue;
      lines.push_back(
          fmt::format("{}. 📌 #{}《{}》（已收藏过）", n, job.result->seq, Cut(job.result->title, 40)));
    } else {
      ++other;
      std::string what(textutil::TrimSpace(job.url));
      // A text note has no link, so its title identifies it instead.
      if (what.empty()) what = textutil::TrimSpace(job.title);
      std::string reason = job.error;
      // The job's own error comes first. Only without one does the state supply the reason, with a
      // request to send it again if the job was interrupted.
      if (reason.empty())
        reason = job.state == jobs::State::Interrupted ? "中途被打断，请重发" : jobs::Text(job.state);
      lines.push_back(fmt::format("{}. ❌ {}（{}）", n, Cut(what, 60), Cut(reason, 50)));
    }
  }
  std::string out =
      fmt::format("📥 本次处理 {} 条：✅ {} ｜ 📌 {} ｜ ❌ {}\n", jobs.size(), done, dup, other);
  out += Joined(lines, "\n");
  if (tokens > 0) out += "\n🧮 共使用 " + KFmt(tokens) + " tokens";
  return out;
}

std::string TmplAck(int links, int stored) {
  // The stored count is not needed here: a single link that is already stored has been answered by
  // TmplAllDuplicates before any acknowledgement.
  if (links == 1) return "⏳ 收到，处理中…";
  std::string out = fmt::format("⏳ 收到 {} 条链接，开始处理…", links);
  if (stored > 0) out += fmt::format("（其中 {} 条已收藏过）", stored);
  return out;
}

std::string TmplAllDuplicates(const std::vector<library::ArticleRef>& articles) {
  // One article gets its category and collection time; several get a numbered list with shortened
  // titles.
  if (articles.size() == 1) {
    const auto& a = articles.front();
    return fmt::format("📌 已经收藏过了：#{}《{}》\n分类：{} ｜ 收藏于 {}", a.seq, a.title, a.category,
                       a.collectedAt);
  }
  std::string out = fmt::format("📌 这 {} 条都已经收藏过了：", articles.size());
  int i = 0;
  for (const auto& a : articles)
    out += fmt::format("\n{}. #{}《{}》· {}", ++i, a.seq, Cut(a.title, 40), a.category);
  return out;
}

std::string TmplRepeat(const store::Job& job) {
  if ((job.state == jobs::State::Done || job.state == jobs::State::Duplicate) && job.result)
    return fmt::format("🔁 这条和刚才发的一样，已经处理过了：#{}《{}》\n要重新收藏的话，请回复「重新收藏」。",
                       job.result->seq, job.result->title);
  // Reached while the job is still queued or running. What is left after this, such as a finished
  // job without a result, gets the plain last line, which promises nothing.
  if (!jobs::Terminal(job.state) && job.state != jobs::State::NeedsDecision)
    return "🔁 这条刚才已经收到了，还在处理中，稍等一下。";
  return "🔁 这条和刚才发的一样。";
}

std::string TmplRecent(const std::vector<library::ArticleRef>& articles) {
  if (articles.empty()) return "库里还没有文章。发链接给我就会开始收藏。";
  std::string out = "🕘 最近收藏";
  for (const auto& a : articles)
    out += fmt::format("\n#{}《{}》· {} · {}", a.seq, Cut(a.title, 40), a.category, a.collectedAt);
  return out;
}

std::string TmplSearch(std::string_view query, const std::vector<library::SearchHit>& hits) {
  if (hits.empty()) return fmt::format("🔍 没有找到和「{}」相关的文章。", query);
  std::string out = fmt::format("🔍 「{}」命中 {} 篇", query, hits.size());
  for (const auto& h : hits) {
    out += fmt::format("\n#{}《{}》· {}", h.article.seq, Cut(h.article.title, 40), h.article.category);
    if (!h.snippet.empty()) out += "\n   " + Cut(h.snippet, 90);
  }
  return out;
}

std::string TmplStats(const library::Stats& s) {
  std::string out = fmt::format("📊 笔记库：{} 篇 ｜ {} 字 ｜ 近 7 天 +{} ｜ 含图 {} 篇", s.total,
                                WanFmt(s.words), s.last7Days, s.withImages);
  // Takes the first ten categories, and below the first eight tags, in the order given; nothing is
  // sorted here, so the caller's order decides which ones appear.
  for (size_t i = 0; i < s.categories.size() && i < 10; ++i)
    out += fmt::format("\n  {}：{}", s.categories[i].id, s.categories[i].count);
  if (!s.topTags.empty()) {
    std::vector<std::string> keys;
    for (size_t i = 0; i < s.topTags.size() && i < 8; ++i) keys.push_back(s.topTags[i].key);
    out += "\n🏷 热门标签：" + Joined(keys, "、");
  }
  return out;
}

std::string TmplCats(const std::vector<library::Category>& cats) {
  std::string out = "🗂 分类";
  for (const auto& c : cats) {
    out += fmt::format("\n{}：{}", c.id, c.count);
    if (!c.description.empty()) out += "（" + Cut(c.description, 24) + "）";
  }
  return out;
}

// Collects the "- " lines below a "## " heading that contains 关键判断, up to max. The next "## "
// heading without those words ends the section, while a "### " heading does not. Lines are trimmed
// first, so indented bullets count as well.
std::vector<std::string> KeyPoints(std::string_view markdown, int max) {
  std::vector<std::string> points;
  bool counting = false;
  size_t pos = 0;
  while (pos <= markdown.size() && static_cast<int>(points.size()) < max) {
    size_t end = markdown.find('\n', pos);
    // A last line without a newline runs to the end of the text; the check at the bottom of the
    // loop then stops after it.
    if (end == std::string_view::npos) end = markdown.size();
    std::string_view line = textutil::TrimSpace(markdown.substr(pos, end - pos));
    pos = end + 1;
    if (line.starts_with("## ")) {
      counting = line.find("关键判断") != std::string_view::npos;
    } else if (counting && line.starts_with("- ")) {
      points.emplace_back(textutil::TrimSpace(line.substr(2)));
    }
    if (end == markdown.size()) break;
  }
  return points;
}

std::string TmplShow(const library::ArticleRef& a, std::string_view summaryMD) {
  std::string out = fmt::format("#{}《{}》\n", a.seq, a.title);
  std::vector<std::string> info;
  if (!a.author.empty()) info.push_back("作者：" + a.author);
  info.push_back("分类：" + a.category);
  info.push_back(fmt::format("{} 字", a.wordCount));
  info.push_back("收藏于 " + a.collectedAt);
  out += Joined(info, " ｜ ") + "\n";
  if (!a.summary.empty()) out += "一句话：" + a.summary + "\n";
  if (!a.tags.empty()) out += "标签：" + Joined(a.tags, "、") + "\n";
  // Four points at most, each shortened below. A summary without the expected heading gives none,
  // and the section is left out.
  auto points = KeyPoints(summaryMD, 4);
  if (!points.empty()) {
    out += "要点：\n";
    for (const auto& p : points) out += "• " + Cut(p, 80) + "\n";
  }
  // Other addresses are not shown. The text then ends in a newline, which the loop below removes.
  if (a.url.starts_with("http")) out += a.url;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string TmplRecheck(const RecheckReport& r, bool online) {
  std::string out;
  if (r.ok) {
    out = fmt::format("✅ #{}《{}》检查通过：文件与图片齐全", r.seq, Cut(r.title, 40));
  } else {
    out = fmt::format("⚠️ #{}《{}》发现 {} 个问题：", r.seq, Cut(r.title, 40), r.issues.size());
    for (const auto& issue : r.issues) out += "\n• " + issue;
  }
  // Depends on the report, not on the flag: if an online check was asked for but the report has
  // none, neither a verdict nor the tip is added.
  if (r.online) {
    const auto& o = *r.online;
    switch (o.verdict) {
      case OnlineCheck::Verdict::Changed:
        out +=
            fmt::format("\n🌐 原文可访问，但内容有变化（相似度 {:.0f}%）。回复「重新收藏」可替换为新版本。",
                        o.similarity * 100);
        break;
      case OnlineCheck::Verdict::Gone:
        out += "\n🌐 原文已被删除或无法访问，本地副本是唯一备份。";
        break;
      case OnlineCheck::Verdict::Same:
        out += fmt::format("\n🌐 原文仍可访问，内容一致（相似度 {:.0f}%）", o.similarity * 100);
        break;
      case OnlineCheck::Verdict::Unchecked:
        out += "\n🌐 没能联网核对原文：" + std::string(textutil::TrimSpace(o.reason));
        break;
    }
  } else if (!online) {
    // The tip is only for a check that was not asked to go online; otherwise it would suggest what
    // the user has just done.
    out += "\n（加上 online 可联网对比原文：/recheck 序号 online）";
  }
  return out;
}

}  // namespace orvane::router
