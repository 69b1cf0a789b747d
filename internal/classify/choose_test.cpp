/*
 * Checks category choice from the inside out: matching an answer to a category, the exact wording
 * of the prompt, reading replies of many shapes, and the full exchange with retries. The tests
 * share one small category list whose entries are picked to collide or to lack fields. Model
 * replies come from a scripted completer that also records the requests, so limits and call order
 * can be checked without a real model.
 */
#include "classify/choose.h"

#include <gtest/gtest.h>

#include "summarize/scripted_completer.h"

namespace orvane::classify {
namespace {

using summarize::test::CaptureHandler;
using summarize::test::ScriptedCompleter;

// The rows are chosen for their edge cases: "ai" is a prefix of "ai-safety", "ai-safety" has no
// name, description, count or tags, and "money_matters" has an underscore that normalising
// changes. Their number also appears in the expected prompt below.
std::vector<CategoryInfo> Categories() {
  return {{"ai", "AI 工程", "模型与工程实践", 12, {"llm", "rag"}},
          {"travel", "旅游", "", 3, {}},
          {"ai-safety", "", "", 0, {}},
          {"money_matters", "理财", "", 1, {}}};
}

// The table covers both passes of Pick: the exact ones on id or name, then containment with its
// position and length rules. An empty expected id means no match.
TEST(Pick, Matching) {
  auto cats = Categories();
  struct Case {
    std::string answer, id;
  };
  std::vector<Case> cases = {
      {"ai", "ai"},
      {"  「AI」。", "ai"},
      {"AI 工程", "ai"},  // by name
      {"旅游", "travel"},
      {"money matters", "money_matters"},  // spaces and underscores both become "-"
      {"Money_Matters", "money_matters"},
      {"我觉得应该放进 travel 分类", "travel"},  // containment
      {"ai-safety or ai", "ai-safety"},          // same start: the longer name wins
      {"选 travel，不是 ai", "travel"},          // the earlier one wins
      {"", ""},
      {"cooking", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Pick(c.answer, cats), c.id) << c.answer;
  // Containment only for answers of at most 60 characters (after normalising).
  EXPECT_EQ(Pick(std::string(57, 'x') + " ai", cats), "ai");  // 60 characters
  // 58 letters, a space and "ai" make 61 characters, one over the limit, so containment is not
  // tried even though "ai" is in there.
  EXPECT_EQ(Pick(std::string(58, 'x') + " ai", cats), "");    // 61
  EXPECT_EQ(Pick("ai", {}), "");
  EXPECT_EQ(NormCat(" 《Tech_News 2》 "), "tech-news-2");
}

// One input is altered step by step through the three prompt endings, so the blocks depend on the
// order they run in.
TEST(ChooseTask, PromptForms) {
  ChooseInput in;
  in.title = "标题";
  // Longer than the 700 characters the prompt allows, so the expected text holds 700 of them and
  // an ellipsis.
  in.summary = std::string(800, 'x');
  in.tags = {"a", "b"};
  in.categories = Categories();
  in.examples = {{"相似文章", "ai"}};
  in.hints = {"ai", "travel"};
  in.allowNew = true;
  in.cap = 20;
  std::string task = detail::ChooseTask(in);
  // A single long match pins the order and spacing of the sections as well as their wording. The
  // category lines show each part being dropped when empty, down to the bare "ai-safety".
  EXPECT_NE(
      task.find(
          "文章标题：标题\n摘要：" + std::string(700, 'x') +
          "…\n标签：a、b\n\n分类列表（括号里是名称和已有篇数）：\n"
          "- ai（AI 工程，12 篇）：模型与工程实践；常见标签 llm、rag\n- travel（旅游，3 篇）\n- ai-safety\n"
          "- money_matters（理财，1 "
          "篇）\n\n库里与这篇最像的几篇文章，括号里是用户给它们定的分类，可以参考用户自己的分类习惯：\n"
          "- 《相似文章》（ai）\n\n本地分类器的倾向（仅供参考，以文章内容为准）：ai、travel\n\n判断规则：\n"),
      std::string::npos)
      << task;
  EXPECT_NE(task.find("不要细到某个产品、某个人或这一篇文章。分类总数有上限（最多 20 个，现有 4 "
                      "个），所以更要克制。\n只输出一个 JSON"),
            std::string::npos);
  EXPECT_TRUE(task.ends_with(
      "选已有分类：{\"category\":\"<id>\"}\n新建分类：{\"new_category\":{\"id\":\"<"
      "小写英文单词，用连字符连接，不超过 3 "
      "个词>\",\"name\":\"<2-6 个字的名称>\",\"description\":\"<一句话说明这个分类收什么>\"}}\n"));

  // The examples and hints are still set, so this also shows that they do not affect which ending
  // is chosen.
  in.allowNew = false;
  EXPECT_TRUE(detail::ChooseTask(in).ends_with(
      "\n\n请从分类列表里选最贴切的一个，只写它的 id（每行开头、括号前的那一段）。\n只输出一个 JSON "
      "对象，不要代码围栏，不要其它文字：{\"category\":\"<id>\"}\n"));
  in.categories.clear();
  in.allowNew = true;
  std::string first = detail::ChooseTask(in);
  EXPECT_NE(first.find("\n库里还没有任何分类。\n"), std::string::npos);
  EXPECT_NE(first.find("请为它建立第一个分类"), std::string::npos);
  // With nothing to pick from, the format for choosing an existing id must not be offered.
  EXPECT_EQ(first.find("category\":\"<id>"), std::string::npos);

  // The name equals the id, so no bracket appears; without a description the tags follow the colon
  // directly, and the sixth tag falls to the limit of five.
  CategoryInfo tagsOnly{"x", "x", "", 0, {"1", "2", "3", "4", "5", "6"}};
  EXPECT_EQ(detail::CatLine(tagsOnly), "x：常见标签 1、2、3、4、5");
}

// Each reply goes through ParseChoice alone, without a model. The cases cover key spelling, value
// shapes, precedence between category and proposal, and the separate error texts.
TEST(ParseChoice, Answers) {
  ChooseInput in;
  in.categories = Categories();
  in.allowNew = true;
  // An empty error means the reply must parse; when it is set, category and proposal are not
  // looked at.
  struct Case {
    std::string name, reply;
    bool allowNew;
    std::string category;
    std::optional<NewCategory> proposal;
    std::string error;
  };
  std::vector<Case> cases = {
      {"plain", R"({"category":"travel"})", true, "travel", {}, ""},
      {"key case and value form", R"({"Category":"AI"})", true, "ai", {}, ""},
      {"prose around the JSON",
       "好的，我的判断是：\n{\"category\": \"旅游\"}\n希望有帮助。",
       true,
       "travel",
       {},
       ""},
      {"near-miss spelling", R"({"category":"Money Matters"})", true, "money_matters", {}, ""},
      {"list value", R"({"category":["travel","ai"]})", true, "travel", {}, ""},
      {"existing wins over proposal", R"({"category":"ai","new_category":{"id":"x"}})", true, "ai", {}, ""},
      {"proposal", R"({"newCategory":{"ID":" cooking ","Name":"烹饪","desc":"做饭"}})", true, "",
       NewCategory{"cooking", "烹饪", "做饭"}, ""},
      {"proposal as a bare string", R"({"NEW_CATEGORY":"烹饪"})", true, "", NewCategory{"", "烹饪", ""}, ""},
      {"proposal without id or name",
       R"({"new_category":{"description":"d"}})",
       true,
       "",
       {},
       "模型返回的 JSON 里没有分类"},
      {"unknown category, new not allowed",
       R"({"category":"cooking","new_category":{"id":"cooking"}})",
       false,
       "",
       {},
       "模型给出的分类不在列表里"},
      {"unknown category", R"({"category":"cooking"})", true, "", {}, "模型给出的分类不在列表里"},
      {"no category key", R"({"answer":"ai"})", true, "", {}, "模型返回的 JSON 里没有分类"},
      {"plain text naming a category", "<think>hmm</think>旅游", true, "travel", {}, ""},
      {"neither JSON nor a name", "I am not sure.", true, "", {}, "模型没有返回合法的 JSON"},
      {"cut JSON salvaged", R"({"category":"travel","reason":"因为)", true, "travel", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // in is shared by all cases, so the flag has to be set for each one.
    in.allowNew = c.allowNew;
    auto got = detail::ParseChoice(c.reply, in);
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->category, c.category);
    EXPECT_EQ(got->proposal, c.proposal);
  }
}

// Each block scripts its own replies and checks what reaches the caller: the error, the totals
// and, where it matters, the requests and log lines.
TEST(Choose, AttemptsAndUsage) {
  ChooseInput in;
  in.categories = Categories();
  in.jobID = "j9";
  auto logs = std::make_shared<CaptureHandler>();
  in.log = logx::Log(logs);
  {
    SCOPED_TRACE("cut twice: the truncation message of the first limit");
    ScriptedCompleter model;
    // Cut inside the key, so no category can be read and the truncation message replaces the parse
    // error.
    model.Push(ScriptedCompleter::Reply("{\"categ", "length", 10, 1200));
    model.Push(ScriptedCompleter::Reply("still thinking", "max_tokens", 10, 2400));
    ChooseResult r = Choose(Context(), model, in);
    ASSERT_FALSE(r.status);
    EXPECT_EQ(
        r.status.error().Text(),
        "输出在 1200 tokens 处被截断，没有拿到可用内容（推理模型会把额度花在思考上，可换成非推理模型）");
    EXPECT_EQ(model.requests[0].maxTokens, 1200);
    // The second request shows the doubled limit, while the error above still quotes 1200, as the
    // first reason is the one returned.
    EXPECT_EQ(model.requests[1].maxTokens, 2400);
    EXPECT_TRUE(model.requests[0].json && model.requests[0].quick && !model.requests[0].cache);
    EXPECT_EQ(model.roles[0], "summary");
    EXPECT_EQ(r.choice.modelCalls, 2);
    // 1200 from the first reply plus 2400 from the second.
    EXPECT_EQ(r.choice.usage.completion, 3600);
    EXPECT_EQ(r.choice.category, "");
  }
  {
    SCOPED_TRACE("unusable, then a failed call: the call's error, usage of the first reply");
    ScriptedCompleter model;
    model.Push(ScriptedCompleter::Reply("{\"category\":\"cooking\"}", "stop", 7, 3));
    model.Push(ScriptedCompleter::Failure("llm api error 500: down"));
    ChooseResult r = Choose(Context(), model, in);
    ASSERT_FALSE(r.status);
    // The error of the failed call takes the place of the earlier "not in the list" reason, which
    // is kept only when both replies arrive.
    EXPECT_EQ(r.status.error().Text(), "llm api error 500: down");
    EXPECT_EQ(r.choice.modelCalls, 1);
    EXPECT_EQ(r.choice.usage.prompt, 7);
  }
  {
    SCOPED_TRACE("second try succeeds");
    // The blocks above logged unusable answers too; a fresh handler makes sure the lines looked up
    // below come from this run. in.log must be set again because it still holds the old one.
    logs = std::make_shared<CaptureHandler>();
    in.log = logx::Log(logs);
    ScriptedCompleter model;
    model.Push(ScriptedCompleter::Reply("no idea"));
    // The JSON sits in a code fence although the prompt forbids one, and it is still read.
    model.Push(ScriptedCompleter::Reply("```json\n{\"category\":\"ai\"}\n```"));
    ChooseResult r = Choose(Context(), model, in);
    ASSERT_TRUE(r.status);
    EXPECT_EQ(r.choice.category, "ai");
    EXPECT_EQ(r.choice.modelCalls, 2);
    EXPECT_EQ(logs->Attr("classify choose ok", "attempt"), "2");
    EXPECT_EQ(logs->Attr("classify choose: answer unusable", "reason"), "模型没有返回合法的 JSON");
  }
}

}  // namespace
}  // namespace orvane::classify
