// Chat commands: the latest articles, search, statistics, categories, one article, its recheck,
// undoing the chat's last collection, and the core's status.
#include <fmt/format.h>

#include "jobs/jobs.h"
#include "router/parse.h"
#include "router/router.h"
#include "textutil/text.h"

namespace orvane::router {
namespace {

constexpr int kRecentDefault = 5;
constexpr int kRecentMax = 20;
constexpr int kSearchHits = 5;
// How many finished jobs Undo asks for, from all chats together, before it picks out those of its
// own chat.
constexpr int64_t kUndoLookback = 30;

constexpr std::string_view kHelp =
    "📮 Orvane 收藏助手\n"
    "• 发文章链接（可一次发多条）→ 自动抓取、转 Markdown、下载图片、分类、摘要、入库\n"
    "• 发一段文字 → 存成笔记\n"
    "• /recent [n] 最近收藏\u3000/search 关键词\u3000/cats 分类\u3000/stats 统计\n"
    "• /show 序号 查看\u3000/recheck 序号 复查原文\u3000/undo 撤销上一条\u3000/status 运行状态\n"
    "• 抓不到时我会给出选项，回复数字即可\n"
    "• 也可以直接用自然语言问我（需要配置对话模型）";

constexpr std::string_view kNoLibrary = "还没有设置笔记库，请先在 Orvane 应用里选择笔记库目录。";

std::string Warn(const Error& err) { return "⚠️ " + err.Text(); }

}  // namespace

std::string_view HelpText() { return kHelp; }

// Runs one command and sends one reply on each path. help and status come first because they work
// without a library; the others share the library pointer fetched at the start.
void Router::Command(const Context& ctx, store::ChatState& st, const std::string& name,
                     const std::string& args, const Inbound& msg) {
  auto lib = Lib();
  if (name == "help") {
    Reply(ctx, kHelp, msg);
    return;
  }
  if (name == "status") {
    auto text = StatusText(ctx, lib);
    Reply(ctx, text ? *text : Warn(text.error()), msg);
    return;
  }
  static const std::set<std::string, std::less<>> kLibraryCommands{"recent", "search",  "stats", "cats",
                                                                   "show",   "recheck", "undo"};
  // Checked before the library, so an unknown name gets the hint to /help even when no library is
  // set.
  if (!kLibraryCommands.contains(name)) {
    Reply(ctx, "不认识这个命令。发 /help 看看能做什么。", msg);
    return;
  }
  if (!lib) {
    Reply(ctx, kNoLibrary, msg);
    return;
  }
  if (name == "recent") {
    auto n = ParseInt(textutil::TrimSpace(args));
    // Missing, unreadable or non-positive counts give 5, and 50 gives 20. The minimum is taken in
    // 64 bits before the cast, so a huge number cannot wrap around.
    int count = (!n || *n < 1) ? kRecentDefault : static_cast<int>(std::min<int64_t>(*n, kRecentMax));
    auto items = lib->Recent(count);
    Reply(ctx, items ? TmplRecent(*items) : Warn(items.error()), msg);
  } else if (name == "search") {
    if (args.empty()) {
      Reply(ctx, "用法：/search 关键词", msg);
      return;
    }
    auto hits = lib->Search(ctx, args, kSearchHits);
    Reply(ctx, hits ? TmplSearch(args, *hits) : Warn(hits.error()), msg);
  } else if (name == "stats") {
    auto stats = lib->Stats();
    Reply(ctx, stats ? TmplStats(*stats) : Warn(stats.error()), msg);
  } else if (name == "cats") {
    auto cats = lib->Categories();
    Reply(ctx, cats ? TmplCats(*cats) : Warn(cats.error()), msg);
  } else if (name == "show") {
    auto article = Resolve(*lib, args);
    if (!article) {
      Reply(ctx, Warn(article.error()), msg);
      return;
    }
    // A summary that cannot be read is not an error: the article is shown with an empty one.
    auto summary = lib->SummaryMD(article->id);
    NameArticle(st, article->id);
    Reply(ctx, TmplShow(*article, summary ? *summary : std::string()), msg);
  } else if (name == "recheck") {
    auto words = Fields(args);
    if (words.empty()) {
      Reply(ctx, "用法：/recheck 序号 [online]", msg);
      return;
    }
    // Only the first word is the reference: "#2 online" resolves #2 and then also compares with
    // the source page.
    auto article = Resolve(*lib, words.front());
    if (!article) {
      Reply(ctx, Warn(article.error()), msg);
      return;
    }
    bool online = words.size() > 1 && (words[1] == "online" || words[1] == "在线");
    // Without a collector the command still answers, with an error in place of a report.
    auto report =
        d_.col ? d_.col->Recheck(ctx, article->id, online) : Result<RecheckReport>(Fail("收藏功能暂不可用"));
    // The answer names this article (and may offer the re-collect words for it).
    if (report) {
      st.lastReplyKind = "recheck";
      NameArticle(st, article->id);
    }
    Reply(ctx, report ? TmplRecheck(*report, online) : Warn(report.error()), msg);
  } else if (name == "undo") {
    Undo(ctx, *lib, msg);
  }
}

// Accepts a sequence number, with or without "#", or an article id. Trimming before and after the
// "#" lets " # 983 " resolve to 983.
Result<library::ArticleRef> Router::Resolve(Library& lib, std::string_view ref) {
  std::string_view r = textutil::TrimSpace(ref);
  if (r.starts_with("#")) r.remove_prefix(1);
  r = textutil::TrimSpace(r);
  if (r.empty()) return Fail("请给出文章序号，例如 /show 983");
  // Whatever reads as a number is looked up by number only; a miss is reported and not tried as an
  // id.
  if (auto seq = ParseInt(r)) {
    auto a = lib.GetBySeq(*seq);
    if (!a) return Fail("没有 #{} 这篇文章", *seq);
    return a;
  }
  auto a = lib.Get(r);
  if (!a) return Fail("找不到文章：{}", r);
  return a;
}

// Undoes the first listed job of this chat that still has something to undo, so it relies on the
// list coming newest first. Undone jobs stay in the list and are passed over because their article
// or replaced version is no longer found; repeated calls thus step back through the chat's
// collections.
void Router::Undo(const Context& ctx, Library& lib, const Inbound& msg) {
  auto jobs = d_.db->ListJobs({jobs::State::Done}, kUndoLookback, 0, "", "");
  if (!jobs) {
    Reply(ctx, Warn(jobs.error()), msg);
    return;
  }
  for (const auto& job : *jobs) {
    // Both ids must match, since two connectors may use the same chat id.
    if (job.connectorID != msg.connectorID || job.chatID != msg.chatID) continue;
    if (!job.result || job.result->articleID.empty()) continue;
    auto article = lib.Get(job.result->articleID);
    if (!article) continue;
    if (!job.result->replaced.empty()) {
      // A re-collect: undone, the version it replaced comes back in its place, number and links.
      auto restored = lib.RestoreReplaced(ctx, article->id, job.result->replaced);
      if (!restored && IsError(restored.error(), library::ErrNotFound)) continue;  // undone before
      // Any other failure ends the command. Going on to the next job would undo an older
      // collection the user did not mean.
      if (!restored) {
        Reply(ctx, "⚠️ 撤销失败：" + restored.error().Text(), msg);
        return;
      }
      Reply(ctx,
            fmt::format("↩️ 已撤销重新收藏：#{}《{}》换回了旧版本《{}》（新版本在 .orvane/trash，可找回）",
                        restored->seq, article->title, restored->title),
            msg);
      return;
    }
    // A first-time collection has no earlier version to bring back, so the article itself is
    // removed.
    if (Status st = lib.Delete(ctx, article->id); !st) {
      Reply(ctx, "⚠️ 撤销失败：" + st.error().Text(), msg);
      return;
    }
    Reply(ctx,
          fmt::format("↩️ 已撤销 #{}《{}》（文件在 .orvane/trash，可找回）", article->seq, article->title),
          msg);
    return;
  }
  Reply(ctx, "没有可以撤销的收藏。", msg);
}

// Only a failure to count the jobs makes the whole status fail. Trouble with the library's
// statistics just drops that line, and without a library its figures and the git line give way to
// a short note.
Result<std::string> Router::StatusText(const Context& ctx, const std::shared_ptr<Library>& lib) {
  auto counts = TRY(d_.db->CountJobsByState());
  // A state with no entry in the map counts as 0.
  auto count = [&](jobs::State state) {
    auto it = counts.find(state);
    return it == counts.end() ? int64_t{0} : it->second;
  };
  std::string out = "🩺 运行状态";
  out +=
      fmt::format("\n任务：排队 {} ｜ 运行 {} ｜ 待决策 {} ｜ 失败 {}", count(jobs::State::Queued),
                  count(jobs::State::Running), count(jobs::State::NeedsDecision), count(jobs::State::Failed));
  if (lib) {
    if (auto stats = lib->Stats())
      out += fmt::format("\n笔记库：{} 篇（{}）", stats->total, textutil::Truncate(lib->Root(), 40));
    // Three cases are told apart: git switched off, a working repository, and git enabled while
    // the library is not yet a repository.
    GitInfo git = lib->Git(ctx);
    if (!git.enabled)
      out += "\ngit：未启用";
    else if (git.isRepo)
      out += fmt::format("\ngit：{} ｜ 领先 {} 落后 {} ｜ 未提交 {} ｜ 推送 {}", git.branch, git.ahead,
                         git.behind, git.dirty, git.push);
    else
      out += "\ngit：库还不是 git 仓库";
  } else {
    out += "\n笔记库：未设置";
  }
  out += AssistantReady() ? "\n对话模型：已配置" : "\n对话模型：未配置（链接/笔记/命令不受影响）";
  return out;
}

}  // namespace orvane::router
