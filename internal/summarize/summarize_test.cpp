#include "summarize/summarize.h"

#include <gtest/gtest.h>

#include <memory>

#include "summarize/scripted_completer.h"
#include "summarize/session.h"

namespace orvane::summarize {
namespace {

using test::CaptureHandler;
using test::ScriptedCompleter;

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// An article with three chapters whose plain text is well above the local-only threshold.
struct Fixture {
  extract::Article article;
  Doc doc;
  std::shared_ptr<CaptureHandler> logs = std::make_shared<CaptureHandler>();
  SummarizeOptions opts;
  ScriptedCompleter model;

  Fixture() {
    article.title = "城市更新的三种做法";
    std::string md = "导语介绍了城市更新在过去 10 年里的变化，以及这篇文章要讨论的三个问题。\n";
    for (int i = 1; i <= 3; ++i)
      md += "## 第" + std::to_string(i) + "章\n这一章的第一句话说明了要点。" +
            Repeat("这里是较长的正文内容，", 12) + "\n";
    doc = ParseDoc(md);
    opts.jobID = "j1";
    opts.log = logx::Log(logs);
  }
  Result Run() { return Summarize(Context(), &model, article, doc, opts); }
};

constexpr std::string_view kFields =
    R"({"one_liner":"模型的一句话","key_points":["1. 第一条","• 第二条"],"tags":["#AI","ai","城市"]})";

TEST(Summarize, TheSettingsWordsNameTheMode) {
  EXPECT_EQ(ParseMode("llm"), Mode::LLM);
  EXPECT_EQ(ParseMode("extractive"), Mode::Extractive);
  for (std::string_view other : {"auto", "", "LLM", "none", " llm"})
    EXPECT_EQ(ParseMode(other), Mode::Auto) << other;
}

TEST(Summarize, LocalOnlyPaths) {
  Fixture f;
  f.opts.mode = Mode::Extractive;
  Result r = f.Run();
  EXPECT_FALSE(r.FromModel());
  EXPECT_EQ(r.calls, 0);
  EXPECT_EQ(r.warning, "");
  EXPECT_TRUE(f.model.requests.empty());
  EXPECT_EQ(f.logs->Attr("summarize local only", "mode"), "extractive");

  Fixture unconfigured;
  unconfigured.model.configured = false;
  EXPECT_FALSE(unconfigured.Run().FromModel());
  EXPECT_TRUE(unconfigured.model.requests.empty());

  // 299 characters of plain text stay local, 300 go to the model.
  for (int chars : {299, 300}) {
    Fixture s;
    s.doc = ParseDoc(Repeat("字", chars));
    s.model.Push(ScriptedCompleter::Reply("模型摘要。"));
    s.model.Push(ScriptedCompleter::Reply(std::string(kFields)));
    s.Run();
    EXPECT_EQ(s.model.requests.empty(), chars == 299) << chars;
  }
}

TEST(Summarize, FullConversation) {
  Fixture f;
  f.opts.tagCandidates = {"城市", "交通"};
  f.model.Push(ScriptedCompleter::Reply("摘要：模型写的摘要。第二句。"));
  f.model.Push(ScriptedCompleter::Reply(std::string(kFields)));
  f.model.Push(ScriptedCompleter::Reply("1｜第一章结论\n3｜第三章结论"));
  Result r = f.Run();
  EXPECT_TRUE(r.FromModel());
  EXPECT_EQ(r.summary, "模型写的摘要。第二句。");
  EXPECT_EQ(r.oneLiner, "模型的一句话");
  EXPECT_EQ(r.keyPoints, (std::vector<std::string>{"第一条", "第二条"}));
  EXPECT_EQ(r.tags, (std::vector<std::string>{"AI", "城市"}));
  EXPECT_EQ(r.sectionNotes.at(1), "第一章结论");
  EXPECT_EQ(r.sectionNotes.at(2), "这一章的第一句话说明了要点。");  // the local note stays
  EXPECT_EQ(r.sectionNotes.at(3), "第三章结论");
  EXPECT_EQ(r.warning, "");
  EXPECT_EQ(r.calls, 3);
  EXPECT_EQ(r.promptTokens, 300);
  EXPECT_EQ(r.completionTokens, 150);
  EXPECT_GT(r.inputTokensEst, 0);
  EXPECT_EQ(r.ArticleSummary(), "模型写的摘要。第二句。");

  // The fields and sections steps carry the summary exchange as history.
  ASSERT_EQ(f.model.requests.size(), 3u);
  const Request& fields = f.model.requests[1];
  ASSERT_EQ(fields.messages.size(), 3u);
  EXPECT_EQ(fields.messages[1].role, "assistant");
  EXPECT_EQ(fields.messages[1].content, "模型写的摘要。第二句。");
  EXPECT_TRUE(fields.json);
  EXPECT_EQ(fields.maxTokens, 2000);
  EXPECT_NE(fields.messages[2].content.find("备选标签：城市、交通"), std::string::npos);
  EXPECT_EQ(f.model.requests[2].maxTokens, 900);  // 3 numbered sections
  EXPECT_EQ(f.model.requests[2].messages.size(), 3u);
  EXPECT_EQ(f.logs->Attr("summarize done", "mode"), "llm");
  EXPECT_EQ(f.logs->Attr("summarize start", "sections"), "3");
}

TEST(Summarize, FallbacksAndWarnings) {
  {
    // A failed call is told in a few Chinese words whatever the provider or a library said.
    SCOPED_TRACE("failed call on the first step");
    struct {
      Error err;
      std::string reason;
    } calls[] = {
        {llm::MakeAPIError(500, Repeat("x", 200)), "模型服务出错（HTTP 500）"},
        {Error(llm::ErrBadReply, "decode response: [json.exception.parse_error.101] parse error"),
         "模型服务的回复无法解析"},
        {Error(llm::ErrTimeout, "timeout awaiting response headers"), "模型服务没有及时回应"},
    };
    for (const auto& c : calls) {
      Fixture f;
      f.model.Push(std::unexpected(c.err));
      Result r = f.Run();
      EXPECT_FALSE(r.FromModel());
      EXPECT_EQ(r.calls, 0);
      EXPECT_EQ(r.warning, "模型摘要失败，已改用本地抽取：" + c.reason);
      EXPECT_EQ(f.model.requests.size(), 1u);
    }
  }
  {
    SCOPED_TRACE("summary but fields unusable twice");
    Fixture f;
    f.model.Push(ScriptedCompleter::Reply("模型写的摘要第一句很长。第二句。"));
    f.model.Push(ScriptedCompleter::Reply("not json"));
    f.model.Push(ScriptedCompleter::Reply("{\"x\":1}"));
    f.model.Push(ScriptedCompleter::Reply("2｜第二章结论"));
    Result local = detail::Extractive(f.article, f.doc, f.opts);
    Result r = f.Run();
    EXPECT_TRUE(r.FromModel());
    EXPECT_EQ(r.oneLiner, "模型写的摘要第一句很长。");
    EXPECT_EQ(r.keyPoints, local.keyPoints);
    EXPECT_EQ(r.tags, local.tags);
    EXPECT_EQ(r.warning, "一句话、要点和标签没有取到（模型没有返回合法的 JSON），已用本地抽取");
  }
  {
    SCOPED_TRACE("empty summary twice, fields arrive, sections fail");
    Fixture f;
    f.model.Push(ScriptedCompleter::Reply(""));
    f.model.Push(ScriptedCompleter::Reply("摘要："));
    f.model.Push(ScriptedCompleter::Reply(std::string(kFields)));
    f.model.Push(ScriptedCompleter::Reply("nothing"));
    f.model.Push(ScriptedCompleter::Reply("9｜不在编号里"));
    Result r = f.Run();
    EXPECT_TRUE(r.FromModel());
    EXPECT_EQ(r.summary, "");
    EXPECT_EQ(r.ArticleSummary(), "模型的一句话");
    EXPECT_EQ(r.warning,
              "摘要正文没有生成（模型返回了空内容），先用一句话代替；章节结论没有取到（没有解析到章节结论），"
              "已用各章第一句代替");
    EXPECT_EQ(f.model.requests[2].messages.size(), 1u);  // no history without a summary
    EXPECT_EQ(r.calls, 5);
  }
  {
    SCOPED_TRACE("nothing usable at all");
    Fixture f;
    f.model.Push(ScriptedCompleter::Reply(""));
    f.model.Push(ScriptedCompleter::Reply(""));
    f.model.Push(ScriptedCompleter::Reply("no"));
    f.model.Push(ScriptedCompleter::Reply("no"));
    Result r = f.Run();
    EXPECT_FALSE(r.FromModel());
    EXPECT_EQ(r.calls, 4);
    EXPECT_EQ(r.warning, "模型摘要失败，已改用本地抽取：模型返回了空内容");
    EXPECT_EQ(f.model.requests.size(), 4u);  // the sections step never runs
  }
  {
    SCOPED_TRACE("summary cut at the limit with nothing usable is hopeless");
    Fixture f;
    f.model.Push(ScriptedCompleter::Reply("", "length"));
    f.model.Push(ScriptedCompleter::Reply("", "max_tokens"));
    Result r = f.Run();
    EXPECT_FALSE(r.FromModel());
    EXPECT_EQ(r.calls, 2);
    EXPECT_NE(r.warning.find("输出在 4000 tokens 处被截断"), std::string::npos);
  }
}

TEST(Summarize, TwoMegabyteArticleStaysWithinLimits) {
  std::string md = "# 长文\n\n导语有 2026 年的数字。\n\n";
  for (int c = 1; md.size() < 2'000'000; ++c) {
    md += "## 第 " + std::to_string(c) + " 章\n\n本章投入增长了 " + std::to_string(c % 50) + "%，覆盖 " +
          std::to_string(c) + " 个社区。" + Repeat("没有数字的铺陈文字。", 20) + "\n\n";
    for (int s = 1; s <= 3; ++s)
      md += "### 小节 " + std::to_string(s) + "\n\n```\n" + Repeat("code line\n", 12) +
            "```\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n";
  }
  Fixture f;
  f.doc = ParseDoc(md);
  f.opts.tagCandidates = {"社区", "投入"};
  f.model.Push(ScriptedCompleter::Reply("模型摘要。"));
  f.model.Push(ScriptedCompleter::Reply(std::string(kFields)));
  f.model.Push(ScriptedCompleter::Reply("2｜结论"));
  Result r = f.Run();
  EXPECT_TRUE(r.FromModel());
  // What the model is shown stays near the 30000-character budget: at most 40 numbered chapters
  // may each keep their 260-character floor beyond it.
  ASSERT_FALSE(f.model.requests.empty());
  EXPECT_LT(detail::Chars(f.model.requests[0].messages[0].content), 30000u + 40u * 320u);
  EXPECT_EQ(f.model.requests[2].maxTokens, 4600);  // 40 numbered chapters

  Result local = detail::Extractive(f.article, f.doc, f.opts);
  EXPECT_LE(detail::Chars(local.oneLiner), 121u);
  EXPECT_LE(detail::Chars(local.summary), 421u);
  EXPECT_EQ(local.keyPoints.size(), 6u);
  EXPECT_LE(local.tags.size(), 6u);
  EXPECT_EQ(local.sectionNotes.size(), 40u);
  for (const auto& [n, note] : local.sectionNotes) EXPECT_LE(detail::Chars(note), 61u);
  std::string out = RenderSummaryMD(f.article, f.doc, r, {});
  EXPECT_LT(out.size(), 20000u);
}

TEST(Extractive, OneLinerSummaryAndNotes) {
  extract::Article a;
  a.description = "十一个字的描述不够长";  // fewer than 12 characters: ignored
  std::string sentence100 = Repeat("甲", 99) + "。", sentence150 = Repeat("乙", 149) + "。",
              sentence80 = Repeat("丙", 79) + "。";
  Doc doc = ParseDoc(sentence100 + sentence150 + sentence80 + "再多一句。\n");
  Result r = detail::Extractive(a, doc, {});
  EXPECT_EQ(r.oneLiner, sentence100);
  EXPECT_EQ(r.summary, sentence100 + sentence150 + sentence80);
  EXPECT_EQ(detail::Chars(r.summary), 330u);
  // The one-liner comes from the first line of 20 characters or more, its first sentence cut to 100.
  Doc shortFirst = ParseDoc("短行\n" + Repeat("戊", 129) + "。后文。\n");
  EXPECT_EQ(detail::Extractive(a, shortFirst, {}).oneLiner, Repeat("戊", 100) + "…");

  Doc one = ParseDoc(Repeat("丁", 500) + "\n");
  Result cut = detail::Extractive(a, one, {});
  EXPECT_EQ(cut.summary, Repeat("丁", 420) + "…");

  a.description = "  这是一段足够长的页面描述文字。 ";
  EXPECT_EQ(detail::Extractive(a, one, {}).oneLiner, "这是一段足够长的页面描述文字。");
  EXPECT_EQ(detail::Extractive(a, ParseDoc(""), {}).summary, "这是一段足够长的页面描述文字。");
}

TEST(PickTags, ScoringAndEnglishTerms) {
  // A two-character candidate needs three hits unless the title has it.
  EXPECT_EQ(detail::PickTags("标题", "AI 与 AI", {"AI"}, 6), std::vector<std::string>{});
  EXPECT_EQ(detail::PickTags("AI 标题", "正文", {"AI"}, 6), std::vector<std::string>{"AI"});
  EXPECT_EQ(detail::PickTags("", "ai ai ai", {"AI"}, 6), std::vector<std::string>{"AI"});
  // Title hits score 3 more; duplicates by case are taken once.
  EXPECT_EQ(detail::PickTags("交通", "城市 城市 城市 交通", {"城市", "交通", "城市"}, 6),
            (std::vector<std::string>{"交通", "城市"}));
  // English terms fill the free places: written as first seen, counted without case, stop words never.
  std::string text =
      "Zephyr runs. zephyr again. Zephyr, Zephyr and Zephyr. zephyr! https https https png png png "
      "Kelp kelp kelp. ab ab ab. .NET-";
  EXPECT_EQ(detail::PickTags("", text, {"kelp"}, 6), (std::vector<std::string>{"kelp", "Zephyr"}));
  EXPECT_EQ(detail::PickTags("", text, {}, 1), (std::vector<std::string>{"Zephyr"}));
}

TEST(CleanLists, PointsAndTags) {
  // List numbers and bullets go; figures the point opens with stay.
  EXPECT_EQ(detail::CleanList({"1. 第一", "• 第二", "- 3、第三", "4）第四", "2024 年收入",
                               "96.4% of readings", "1.5 倍", "  ", "- ", "7.", Repeat("长", 300)},
                              12, 140),
            (std::vector<std::string>{"第一", "第二", "第三", "第四", "2024 年收入", "96.4% of readings",
                                      "1.5 倍", Repeat("长", 140) + "…"}));
  std::vector<std::string> nine(9, "x");
  EXPECT_EQ(detail::CleanList(nine, 8, 140).size(), 8u);
  EXPECT_EQ(detail::CleanTags({"#AI", "ai", "Ai", " # 城市 ", Repeat("a", 21), Repeat("b", 20)}, 8),
            (std::vector<std::string>{"AI", "城市", Repeat("b", 20)}));
  EXPECT_EQ(detail::Reason(nullptr), "原因不明");
}

TEST(RenderSummaryMD, Blocks) {
  extract::Article a;
  a.title = "T | x";
  a.url = "https://example.com/a";
  a.source = "某某网";
  a.author = "张三";
  Doc doc = ParseDoc("## A|B\nx\n### s1\ny\n### s2\nz\n## C\nw\n");
  Result r;
  r.local = LocalReason::None;
  r.oneLiner = "一句\n话";
  r.keyPoints = {"点\n一"};
  r.sectionNotes = {{1, "结论\n换行"}};
  r.calls = 3;
  r.promptTokens = 1200;
  r.completionTokens = 300;
  std::string md = RenderSummaryMD(
      a, doc, r, {.words = 1234, .savedImages = 3, .linkedImages = 2, .collectedAt = "2026-12-01"});
  EXPECT_EQ(md,
            "# T | x\n\n"
            "## 一句话\n一句 话\n\n"
            "## 结构（2 章，含 2 个小节）\n| 章 | 主题 | 关键结论 |\n| --- | --- | --- |\n"
            "| 01 | A\\|B | 结论 换行 |\n| 01 小节 | s1 | — |\n| 01 小节 | s2 | — |\n| 02 | C | — |\n\n"
            "## 关键判断与数据\n- 点 一\n\n"
            "## 成文说明\n- 来源：某某网（作者：张三）\n- 原文：https://example.com/a\n- 收藏：2026-12-01\n"
            "- 篇幅：约 1234 字；图片 3 张已保存到本地，另有 2 张保留原链接\n"
            "- 摘要方式：模型归纳（3 次调用，输入 1200 / 输出 300 tokens），章节标题与统计由程序生成\n");

  struct Case {
    std::string name;
    std::string source, author, url, published, collected;
    int saved, linked;
    std::string provenance;
  };
  std::vector<Case> cases = {
      {"author inside source, publication only", "张三的博客", "张三", "ftp://x", "2026-01-02", "", 0, 0,
       "- 来源：张三的博客\n- 发布：2026-01-02\n- 篇幅：约 0 字；无配图\n"},
      {"author without source, both dates", "", "李四", "", "2026-01-02", "2026-02-03", 0, 2,
       "- 来源：（作者：李四）\n- 发布：2026-01-02；收藏：2026-02-03\n- 篇幅：约 0 字；图片 0 "
       "张已保存到本地，另有 2 张保留原链接\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    extract::Article b;
    b.title = "t";
    b.source = c.source;
    b.author = c.author;
    b.url = c.url;
    b.published = c.published;
    Result e;
    std::string out = RenderSummaryMD(
        b, ParseDoc("no headings"), e,
        {.words = 0, .savedImages = c.saved, .linkedImages = c.linked, .collectedAt = c.collected});
    EXPECT_EQ(out, "# t\n\n## 一句话\n\n\n## 成文说明\n" + c.provenance +
                       "- 摘要方式：生成失败，可在 Orvane 里点「重新生成摘要」重试\n");
  }
  // A sub-section before the first chapter carries chapter 00.
  Doc early = ParseDoc("intro\n### pre\nx\n## one\ny\n");
  Result e;
  std::string md2 = RenderSummaryMD(a, early, e, {});
  EXPECT_NE(md2.find("| 00 小节 | pre | — |\n| 01 | one | — |"), std::string::npos);
}

}  // namespace
}  // namespace orvane::summarize
