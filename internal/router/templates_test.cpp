/*
 * Pins the chat texts by comparing whole strings, so a changed space, line break or emoji fails a
 * case. The main table builds a few sample jobs and library records, passes them to the templates
 * while the table is being initialised, and compares all results in one loop at the end. Inputs
 * sit at or just past a length limit or leave optional fields out, which shows where a text is cut
 * and which parts vanish. A separate test covers how bullet points are picked out of a Markdown
 * summary.
 */
#include "router/templates.h"

#include <gtest/gtest.h>

namespace orvane::router {
namespace {

// Both token counts default to zero, so a plain call gives the "0 token" wording; the fixed URL is
// there to show that a finished job's text does not print it.
store::Job DoneJob(store::JobResult r, int64_t in = 0, int64_t out = 0) {
  store::Job j;
  j.state = jobs::State::Done;
  j.url = "https://a.example/x";
  j.result = std::move(r);
  j.tokensIn = in;
  j.tokensOut = out;
  return j;
}

// Repeats a whole UTF-8 unit, so n counts characters and not bytes: Chars(41, "长") is 41
// characters in 123 bytes. A template that cut by bytes would miss the expected text or split a
// character.
std::string Chars(int n, std::string_view unit = "字") {
  std::string s;
  for (int i = 0; i < n; ++i) s += unit;
  return s;
}

TEST(Templates, NumberFormats) {
  // 15360 tells the divisor: 15360 / 1000 = 15.36 gives "15.4K", while 1024 would give "15.0K".
  // 999 and 9999 are the last values printed in full. One non-zero count is enough for the
  // two-part token form.
  struct Case {
    std::string got, want;
  } cases[] = {
      {KFmt(999), "999"},
      {KFmt(1000), "1.0K"},
      {KFmt(15360), "15.4K"},
      {WanFmt(9999), "9999"},
      {WanFmt(12345), "1.2 万"},
      {TokensText(DoneJob({})), "0 token"},
      {TokensText(DoneJob({}, 1500, 0)), "1.5K / 0 tokens"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Templates, Table) {
  // Has no author, images, tags or one-line summary, so the expected texts also prove that an
  // empty field leaves no label or separator behind.
  store::JobResult bare{
      .seq = 7, .title = "标题", .category = "tech", .wordCount = 1200, .summarizer = "extractive"};
  store::JobResult noModel = bare;
  noModel.summarizer = "none";
  store::JobResult full = bare;
  full.author = "张三";
  full.imageCount = 2;
  full.imagesFailed = 1;
  full.classifier = "created";
  full.categoryName = "技术";
  // One character over the limit: the expected text keeps 120 and adds "…".
  full.oneLiner = Chars(121);
  full.tags = {"a", "b"};
  // Five warnings go in and the expected text shows the first three.
  full.warnings = {"w1", "w2", "w3", "w4", "w5"};
  full.summarizer = "llm";

  // Same result as the bare job, including its summarizer; only the Warn state of the Summarize
  // step differs. The "摘要生成失败" wording therefore has to come from the steps.
  store::Job summaryFailed = DoneJob(bare);
  summaryFailed.steps = {{.name = jobs::Step::Summarize, .state = jobs::StepState::Warn}};
  store::Job failedNoText;
  failedNoText.state = jobs::State::Failed;
  // The surrounding spaces must be gone in the batch line, which falls back to the URL because
  // this job has neither a result nor a title.
  failedNoText.url = " https://b.example/y ";
  store::Job dup;
  dup.state = jobs::State::Duplicate;
  dup.result = store::JobResult{.seq = 3, .title = "旧文", .category = "tech", .wordCount = 10};
  store::Job interrupted;
  interrupted.state = jobs::State::Interrupted;
  // 61 characters against a limit of 60 for a batch line without a result, where the job's own
  // title is shown.
  interrupted.title = Chars(61, "题");
  store::Job cancelled;
  cancelled.state = jobs::State::Cancelled;
  cancelled.url = "https://c.example/";
  store::Job decision;
  decision.state = jobs::State::NeedsDecision;
  decision.decision =
      store::Decision{.prompt = "要收藏吗？",
                      .options = {{.id = "1", .label = "收藏成笔记"}, {.id = "2", .label = "不用了"}}};
  store::Job running;
  running.state = jobs::State::Running;
  // A 41-character title is cut to 40, and the "created" classifier adds "（新分类）" to the batch
  // line. The counts 600 + 400 make 1000, shown as "1.0K" for the whole batch.
  store::Job longDone =
      DoneJob({.seq = 9, .title = Chars(41, "长"), .category = "c", .classifier = "created"}, 600, 400);

  // A batch of one must read like the single job's text, without the counting header. In the batch
  // with cuts, the Done job without a result is counted under ✅ but gets no numbered line. The
  // token line appears only where the jobs used tokens. A similarity of 0.734 is shown as 73%, and
  // an online recheck that brought nothing back adds no 🌐 line.
  struct Case {
    const char* name;
    std::string got, want;
  } cases[] = {
      {"collected, summarised locally on purpose", TmplCollected(DoneJob(bare)),
       "✅ 已收藏 #7\n《标题》\n分类：tech ｜ 1200 字\n🧮 本地摘要 · 0 token"},
      {"collected, the model's summary failed", TmplCollected(summaryFailed),
       "✅ 已收藏 #7\n《标题》\n分类：tech ｜ 1200 字\n🧮 摘要生成失败 · 0 token"},
      {"collected without a summary model", TmplCollected(DoneJob(noModel)),
       "✅ 已收藏 #7\n《标题》\n分类：tech ｜ 1200 字\n🧮 还没有配置摘要模型 · 0 token"},
      {"collected, full", TmplCollected(DoneJob(full, 1500, 20)),
       "✅ 已收藏 #7\n《标题》\n作者：张三 ｜ 分类：tech ｜ 1200 字 ｜ 图 2\n"
       "🆕 库里原有的分类放不下这篇，新建了分类「技术」（tech）\n"
       "一句话：" +
           Chars(120) + "…\n标签：a、b\n⚠️ w1\n⚠️ w2\n⚠️ w3\n🧮 模型摘要 · 1.5K / 20 tokens"},
      {"duplicate", TmplJob(dup), "📌 已经收藏过了：#3《旧文》\n分类：tech ｜ 10 字"},
      {"duplicate without result", TmplDuplicate(store::Job{.state = jobs::State::Duplicate}),
       "📌 这篇已经收藏过了"},
      {"cancelled", TmplJob(cancelled), "⏹ 已取消\nhttps://c.example/"},
      {"interrupted", TmplJob(store::Job{.state = jobs::State::Interrupted}),
       "⏸ 处理中途被打断了（程序重启或退出），请重新发一次"},
      {"failed",
       TmplJob(store::Job{.state = jobs::State::Failed, .url = "https://x.example/", .error = "http_404"}),
       "❌ 收藏失败：http_404\nhttps://x.example/"},
      {"done without result", TmplJob(store::Job{.state = jobs::State::Done}), "❌ 收藏失败：未知原因"},
      {"decision", TmplDecision(decision), "❓ 要收藏吗？\n1. 收藏成笔记\n2. 不用了\n回复数字即可"},
      {"batch", TmplBatch({DoneJob(bare), dup, failedNoText}),
       "📥 本次处理 3 条：✅ 1 ｜ 📌 1 ｜ ❌ 1\n1. ✅ #7《标题》· tech\n2. 📌 #3《旧文》（已收藏过）\n"
       "3. ❌ https://b.example/y（failed）"},
      {"batch, cuts and tokens", TmplBatch({longDone, interrupted, store::Job{.state = jobs::State::Done}}),
       "📥 本次处理 3 条：✅ 2 ｜ 📌 0 ｜ ❌ 1\n1. ✅ #9《" + Chars(40, "长") + "…》· c（新分类）\n2. ❌ " +
           Chars(60, "题") + "…（中途被打断，请重发）\n🧮 共使用 1.0K tokens"},
      {"batch of one", TmplBatch({cancelled}), "⏹ 已取消\nhttps://c.example/"},
      {"ack one", TmplAck(1, 1), "⏳ 收到，处理中…"},
      {"ack many", TmplAck(2, 1), "⏳ 收到 2 条链接，开始处理…（其中 1 条已收藏过）"},
      {"ack none stored", TmplAck(10, 0), "⏳ 收到 10 条链接，开始处理…"},
      {"all duplicates, one",
       TmplAllDuplicates({{.seq = 5, .title = "甲", .category = "tech", .collectedAt = "2026-01-02"}}),
       "📌 已经收藏过了：#5《甲》\n分类：tech ｜ 收藏于 2026-01-02"},
      {"all duplicates, two",
       TmplAllDuplicates({{.seq = 5, .title = "甲", .category = "a"},
                          {.seq = 6, .title = Chars(40, "乙"), .category = "b"}}),
       "📌 这 2 条都已经收藏过了：\n1. #5《甲》· a\n2. #6《" + Chars(40, "乙") + "》· b"},
      {"repeat, done", TmplRepeat(DoneJob(bare)),
       "🔁 这条和刚才发的一样，已经处理过了：#7《标题》\n要重新收藏的话，请回复「重新收藏」。"},
      {"repeat, running", TmplRepeat(running), "🔁 这条刚才已经收到了，还在处理中，稍等一下。"},
      {"repeat, failed", TmplRepeat(failedNoText), "🔁 这条和刚才发的一样。"},
      {"recent, none", TmplRecent({}), "库里还没有文章。发链接给我就会开始收藏。"},
      {"recent", TmplRecent({{.seq = 2, .title = Chars(41, "新"), .category = "x", .collectedAt = "t"}}),
       "🕘 最近收藏\n#2《" + Chars(40, "新") + "…》· x · t"},
      {"search, none", TmplSearch("缓存", {}), "🔍 没有找到和「缓存」相关的文章。"},
      {"search",
       TmplSearch("缓存", {{.article = {.seq = 1, .title = "T", .category = "c"}, .snippet = Chars(91, "摘")},
                           {.article = {.seq = 2, .title = "U", .category = "d"}}}),
       "🔍 「缓存」命中 2 篇\n#1《T》· c\n   " + Chars(90, "摘") + "…\n#2《U》· d"},
      {"stats",
       TmplStats({.total = 3,
                  .words = 12345,
                  .withImages = 1,
                  .last7Days = 2,
                  .categories = {{.id = "a", .count = 2}, {.id = "b", .count = 1}},
                  .topTags = {{"x", 2}, {"y", 1}}}),
       "📊 笔记库：3 篇 ｜ 1.2 万 字 ｜ 近 7 天 +2 ｜ 含图 1 篇\n  a：2\n  b：1\n🏷 热门标签：x、y"},
      {"cats", TmplCats({{.id = "a", .description = Chars(25, "述"), .count = 2}, {.id = "b", .count = 0}}),
       "🗂 分类\na：2（" + Chars(24, "述") + "…）\nb：0"},
      {"show without url",
       TmplShow({.seq = 4, .title = "文", .category = "c", .wordCount = 5, .collectedAt = "t"}, ""),
       "#4《文》\n分类：c ｜ 5 字 ｜ 收藏于 t"},
      {"show",
       TmplShow({.seq = 4,
                 .title = "文",
                 .author = "李",
                 .category = "c",
                 .url = "https://d.example/",
                 .wordCount = 5,
                 .collectedAt = "t",
                 .summary = "总结",
                 .tags = {"p"}},
                "## 关键判断与数据\n- " + Chars(81, "点")),
       "#4《文》\n作者：李 ｜ 分类：c ｜ 5 字 ｜ 收藏于 t\n一句话：总结\n标签：p\n要点：\n• " +
           Chars(80, "点") + "…\nhttps://d.example/"},
      {"recheck ok", TmplRecheck({.seq = 1, .title = "T", .ok = true}, false),
       "✅ #1《T》检查通过：文件与图片齐全\n（加上 online 可联网对比原文：/recheck 序号 online）"},
      {"recheck issues, changed",
       TmplRecheck({.seq = 1,
                    .title = "T",
                    .issues = {"缺图", "缺摘要"},
                    .online = OnlineCheck{.verdict = OnlineCheck::Verdict::Changed, .similarity = 0.734}},
                   true),
       "⚠️ #1《T》发现 2 个问题：\n• 缺图\n• 缺摘要\n🌐 原文可访问，但内容有变化（相似度 "
       "73%）。回复「重新收藏」可替换为新版本。"},
      {"recheck gone",
       TmplRecheck(
           {.seq = 1, .title = "T", .ok = true, .online = OnlineCheck{.verdict = OnlineCheck::Verdict::Gone}},
           true),
       "✅ #1《T》检查通过：文件与图片齐全\n🌐 原文已被删除或无法访问，本地副本是唯一备份。"},
      {"recheck same",
       TmplRecheck({.seq = 1,
                    .title = "T",
                    .ok = true,
                    .online = OnlineCheck{.verdict = OnlineCheck::Verdict::Same, .similarity = 1}},
                   true),
       "✅ #1《T》检查通过：文件与图片齐全\n🌐 原文仍可访问，内容一致（相似度 100%）"},
      {"recheck other",
       TmplRecheck({.seq = 1, .title = "T", .ok = true, .online = OnlineCheck{.reason = " blocked "}}, true),
       "✅ #1《T》检查通过：文件与图片齐全\n🌐 没能联网核对原文：blocked"},
      {"recheck online, nothing back", TmplRecheck({.seq = 1, .title = "T", .ok = true}, true),
       "✅ #1《T》检查通过：文件与图片齐全"},
  };
  // EXPECT rather than ASSERT, so one wrong text does not hide the others; the name tells which
  // row failed.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(Templates, KeyPointsOnlyFromTheJudgementSection) {
  // The heading is longer than "关键判断", so it must be matched by its beginning or a part of it.
  // Bullets before it, under another heading or after the next one must not count, and "-   two  "
  // must come back trimmed.
  std::string md =
      "- before any heading\n## 摘要\n- not counted\n## 关键判断与数据\n- one\n-   two  \n- three\n- four\n- "
      "five\n- six\n"
      "## 其他\n- after";
  // A maximum of 4 keeps the first four in document order; a maximum of 10 simply returns the six
  // that exist.
  EXPECT_EQ(KeyPoints(md, 4), (std::vector<std::string>{"one", "two", "three", "four"}));
  EXPECT_EQ(KeyPoints(md, 10), (std::vector<std::string>{"one", "two", "three", "four", "five", "six"}));
  EXPECT_TRUE(KeyPoints("", 4).empty());
}

}  // namespace
}  // namespace orvane::router
