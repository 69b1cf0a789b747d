/*
 * Pins down how model replies are cleaned and parsed and how a conversation step retries. The text
 * tests run tables of literal replies through one or two functions and attach the case name or
 * input to a failure. The Session test works differently: one scripted model and one session serve
 * three steps in a row, so recorded requests, history and counters carry over and the order of its
 * blocks matters. Replies must be queued before the Ask that consumes them.
 */
#include "summarize/session.h"

#include <gtest/gtest.h>

#include "summarize/doc.h"
#include "summarize/scripted_completer.h"

namespace orvane::summarize {
namespace {

using detail::Chars;
using test::ScriptedCompleter;

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(Reply, StripThink) {
  struct Case {
    std::string in, out;
  };
  // A closing tag without an opener drops the text up to the last closer, so "a</think>b</think>c"
  // leaves "c". An opener at the start that is never closed leaves nothing, while one after some
  // answer text stays. A tag with a space before its ">" is not recognized.
  std::vector<Case> cases = {
      {"<think>hmm</think>\n\nanswer", "answer"},
      {"<THINKING>x</Thinking> answer", "answer"},
      {"<think>a</thinking>b", "b"},
      {"reasoning...</think>answer", "answer"},
      {"a</think>b</think>c", "c"},
      {"<think>never closed", ""},
      {"answer <think>more", "answer <think>more"},
      {"<think >x</think >y", "<think >x</think >y"},
  };
  for (const Case& c : cases) EXPECT_EQ(StripThink(c.in), c.out) << c.in;
}

TEST(Reply, ExtractAndSalvage) {
  struct Case {
    std::string in, extract, salvage;
  };
  // Extraction needs a complete object and gives "" for a cut one. Salvage closes what is open and
  // drops a key without a value, an unfinished string or a partial literal: "{\"a\":1,\"b\":\"cut"
  // becomes {"a":1}. A bare number at the cut is kept, as in {"n":12}. Two objects in a row
  // extract the first but salvage to nothing.
  std::vector<Case> cases = {
      {"Sure: {\"a\":1} hope it helps", "{\"a\":1}", "{\"a\":1}"},
      {"```json\n{\"a\":\"}\\\"\"}\n```", "{\"a\":\"}\\\"\"}", "{\"a\":\"}\\\"\"}"},
      {"{\"a\":{\"b\":2}}", "{\"a\":{\"b\":2}}", "{\"a\":{\"b\":2}}"},
      {"[{\"a\":1}]", "{\"a\":1}", "{\"a\":1}"},
      {"{\"a\":1,\"b\":\"cut", "", "{\"a\":1}"},
      {"{\"a\":[1,2,3", "", "{\"a\":[1,2,3]}"},
      {"{\"a\":1,\"b\":", "", "{\"a\":1}"},
      {"{\"a\":1,\"b\"", "", "{\"a\":1}"},
      {"{", "", "{}"},
      {"{\"n\":12", "", "{\"n\":12}"},
      {"{\"a\":1} {\"b\":2}", "{\"a\":1}", ""},
      {"no braces", "", ""},
      {"{\"a\":tru", "", "{}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ExtractJSON(c.in), c.extract) << c.in;
    EXPECT_EQ(SalvageJSON(c.in), c.salvage) << c.in;
  }
  // Even empty text is estimated at one token, and five ASCII letters cost less than four Chinese
  // characters.
  EXPECT_EQ(EstimateTokens(""), 1);
  EXPECT_EQ(EstimateTokens("abcde"), 2);
  EXPECT_EQ(EstimateTokens("四个汉字"), 3);
}

TEST(CleanSummary, Forms) {
  std::string body = "核心观点是这样的。";
  struct Case {
    std::string name, reply;
    bool truncated;
    std::string out;
  };
  std::string sentence = Repeat("很", 99) + "。";  // 100 characters
  // 11 sentences of 100 characters plus 400 without a stop make 1500. The expected cut falls at
  // 1100, the last sentence end, although the reply is not marked as truncated.
  std::string long1500 = Repeat(sentence, 11) + Repeat("长", 400);
  // For truncated replies the share kept decides. Cutting at the stop keeps 6 of 12 characters in
  // "half kept", which is enough; in "mid-sentence" it would keep 2 of 15, so the whole text stays
  // and gains "…". The raw-byte literal is split in pieces because a hex escape would otherwise
  // swallow the a, b, c and d after it.
  std::vector<Case> cases = {
      {"label line", "摘要：\n" + body, false, body},
      {"label prefix", "摘要：" + body, false, body},
      {"fenced", "```\n## " + body + "\n```", false, body},
      {"bullets and bold joined", "- **第一**点。\n* 第二点。", false, "第一点。 第二点。"},
      {"reasoning removed", "<think>x</think>Summary: fine.", false, "fine."},
      {"long reply cut at a sentence", long1500, false, Repeat(sentence, 11)},
      {"truncated, half kept", "前一句完整。后一句没写完", true, "前一句完整。"},
      {"truncated mid-sentence", "短。后面这一句很长很长没有写完", true, "短。后面这一句很长很长没有写完…"},
      {"truncated, cut back", Repeat("完整的句子。", 5) + "半", true, Repeat("完整的句子。", 5)},
      {"empty", "摘要：", false, ""},
      {"an HTML page is no summary", "<html>nope</html>", false, ""},
      {"an error page is no summary", "<!doctype html><html><body><h1>502 Bad Gateway</h1></body></html>",
       false, ""},
      {"raw bytes are no summary",
       std::string("\x01\x02"
                   "ab\x03\x04\x05\x06\x07\x08"
                   "cd\x0e\x0f",
                   14),
       false, ""},
      {"no letters at all", "1234 …… 5678", false, ""},
      {"a tag named in prose stays", "文章讲了 <div> 和 <span> 两种标签的区别与用法。", false,
       "文章讲了 <div> 和 <span> 两种标签的区别与用法。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detail::CleanSummary(c.reply, c.truncated), c.out);
  }
  // The only stop sits at 2 of 12 characters, too early to cut at, so the text comes back whole
  // and without an ellipsis.
  EXPECT_EQ(detail::CutAtSentence("短。" + Repeat("长", 10)), "短。" + Repeat("长", 10));
}

TEST(ParseFields, TolerantForms) {
  struct Case {
    std::string name, reply;
    std::string oneLiner;
    std::vector<std::string> points, tags;
    std::string error;  // "" for success
  };
  // Keys match in snake, camel or mixed case. Blank and non-string list entries are dropped, as is
  // a tag cut in mid-string. A tag string is split at commas but not trimmed, hence " b";
  // CleanTags does the trimming later.
  std::vector<Case> cases = {
      {"fenced",
       "```json\n{\"one_liner\":\"一句\",\"key_points\":[\"a\",\" \",3],\"tags\":[\"x\"]}\n```",
       "一句",
       {"a"},
       {"x"},
       ""},
      {"prose around", "好的：{\"oneLiner\":\" 一句 \"} 以上。", "一句", {}, {}, ""},
      {"cut mid-tags",
       "{\"one_liner\":\"一句\",\"key_points\":[\"p1\",\"p2\"],\"tags\":[\"AI\",\"模",
       "一句",
       {"p1", "p2"},
       {"AI"},
       ""},
      {"tags as one string", "{\"tags\":\"a, b；c\"}", "", {}, {"a", " b", "c"}, ""},
      {"points as lines", "{\"Key_Points\":\"first\\n\\nsecond\\r\\n\"}", "", {"first", "second"}, {}, ""},
      {"one-liner as list", "{\"one_liner\":[\" x \", \"y\"]}", "x", {}, {}, ""},
      {"other keys only", "{\"title\":\"t\"}", "", {}, {}, "模型返回的 JSON 里没有有用的字段"},
      {"no JSON", "I cannot help", "", {}, {}, "模型没有返回合法的 JSON"},
      {"bad JSON", "{\"a\" 1}", "", {}, {}, "模型返回的 JSON 解析失败"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = detail::ParseFields(c.reply);
    if (!c.error.empty()) {
      ASSERT_FALSE(f);
      // The user reads this reason: the parser's own message stays out of it.
      EXPECT_EQ(f.error().Message(), c.error);
      // The kind matters as much as the text: ErrContent is what marks a reply as worth asking for
      // again.
      EXPECT_TRUE(f.error().Is(detail::ErrContent));
      continue;
    }
    ASSERT_TRUE(f) << f.error().Text();
    EXPECT_EQ(f->oneLiner, c.oneLiner);
    EXPECT_EQ(f->keyPoints, c.points);
    EXPECT_EQ(f->tags, c.tags);
  }
}

TEST(ParseSectionLines, Forms) {
  std::set<int> numbered = {1, 2, 3, 12};
  std::string reply =
      "<think>plan</think>\n"
      "[3] 方括号\n"
      "３｜全角数字写的第三节\n"  // a second line for 3: ignored
      "［1］全角括号\n"
      "- **2.** 加粗在项目符号后\n"
      "12｜第十二节\n"
      "4｜没有编号的章节\n"
      "【2】第二行被忽略\n"
      "1 \n";
  // The first usable line for a number wins, so "[3]" beats the full-width 3 below it. Section 4
  // is dropped because it is not in the set, and the closing "1 " has no note to give.
  auto notes = detail::ParseSectionLines(reply, numbered);
  std::map<int, std::string> want = {
      {1, "全角括号"}, {2, "加粗在项目符号后"}, {3, "方括号"}, {12, "第十二节"}};
  EXPECT_EQ(notes, want);

  struct Case {
    std::string line;
    std::string note;  // "" when the line gives nothing
  };
  // A number needs a separator or brackets, so "3结论" gives nothing. A one-character note is also
  // rejected.
  std::vector<Case> cases = {
      {"3｜结论", "结论"},
      {"【3】结论", "结论"},
      {"(3) 结论", "结论"},
      {"3. 结论", "结论"},
      {"3：结论", "结论"},
      {"3、结论", "结论"},
      {"3 — 结论", "结论"},
      {"> 3: 结论", "结论"},
      {"３｜全角数字", "全角数字"},
      {"（３）全角数字", "全角数字"},
      {"3｜x", ""},
      {"5｜不在编号里", ""},
      {"3结论", ""},
      {"1234｜太长的数字", ""},
  };
  for (const Case& c : cases) {
    auto got = detail::ParseSectionLines(c.line, {3});
    if (c.note.empty()) {
      EXPECT_TRUE(got.empty()) << c.line;
    } else {
      // Indexing a missing key inserts an empty string, so a line that failed to parse shows up
      // here as a mismatch.
      EXPECT_EQ(got[3], c.note) << c.line;
    }
  }
  auto longNote = detail::ParseSectionLines("3｜" + Repeat("长", 150), {3});
  EXPECT_EQ(longNote[3], Repeat("长", 100) + "…");
}

TEST(Session, AttemptsLimitsAndErrors) {
  // Declared before the session, which keeps a reference to it and must not outlive it.
  ScriptedCompleter model;
  detail::Session s(Context(), model, "job1", logx::Log(), "PRE\n");
  auto nonEmpty = [](std::string_view text, bool) -> orvane::Status {
    if (text.empty()) return std::unexpected(Error(detail::ErrContent, "模型返回了空内容"));
    return {};
  };

  // Cut at the limit with nothing usable, twice: the exhaustion text with the first limit.
  model.Push(ScriptedCompleter::Reply("", "length"));
  model.Push(ScriptedCompleter::Reply("", "stop"));
  auto st = s.Ask("summary", "ASK", 4000, false, nonEmpty);
  ASSERT_FALSE(st);
  // The second reply ended normally but was empty; the step still reports the first attempt's
  // error and its limit of 4000.
  EXPECT_TRUE(st.error().Is(detail::ErrExhausted));
  EXPECT_NE(st.error().Message().find("4000"), std::string::npos);
  EXPECT_TRUE(detail::Hopeless(&st.error()));
  ASSERT_EQ(model.requests.size(), 2u);
  EXPECT_EQ(model.requests[0].maxTokens, 4000);
  // The retry after a reply cut at its limit gets twice the room.
  EXPECT_EQ(model.requests[1].maxTokens, 8000);
  EXPECT_EQ(model.requests[0].messages.back().content, "PRE\nASK");
  EXPECT_EQ(model.requests[0].system, detail::kSystemText);
  EXPECT_TRUE(model.requests[0].cache && model.requests[0].quick);
  EXPECT_EQ(model.requests[0].jobID, "job1");
  EXPECT_EQ(model.roles[0], "summary");
  EXPECT_EQ(s.calls, 2);
  // Tokens of unusable replies count too: the total covers both attempts.
  EXPECT_EQ(s.promptTokens, 200);

  // A failed call ends the step at once, even on the second attempt, and is hopeless.
  model.Push(ScriptedCompleter::Reply(""));
  model.Push(ScriptedCompleter::Failure("llm api error 503: busy"));
  // Two messages of history plus the new prompt give the three messages expected below.
  s.history = {{"user", "u"}, {"assistant", "a"}};
  st = s.Ask("fields", "F", 2000, true, nonEmpty);
  ASSERT_FALSE(st);
  // The failed call replaces the content error of the first attempt, unlike two unusable replies,
  // where the first error stands.
  EXPECT_EQ(st.error().Text(), "llm api error 503: busy");
  EXPECT_TRUE(detail::Hopeless(&st.error()));
  EXPECT_EQ(model.requests.back().messages.size(), 3u);
  EXPECT_EQ(model.requests.back().messages.back().content, "F");  // no preamble once there is history
  EXPECT_TRUE(model.requests.back().json);

  // An unusable reply then a good one.
  model.Push(ScriptedCompleter::Reply(""));
  model.Push(ScriptedCompleter::Reply("ok"));
  EXPECT_TRUE(s.Ask("sections", "S", 1000, false, nonEmpty));
  Error content(detail::ErrContent, "x");
  EXPECT_FALSE(detail::Hopeless(&content));
  EXPECT_FALSE(detail::Hopeless(nullptr));
}

TEST(FieldsTask, Candidates) {
  // The positions agree when the label occurs no more than once, so an empty candidate list must
  // not add a line of its own.
  EXPECT_EQ(detail::FieldsTask({}).find("备选标签"),
            detail::FieldsTask({}).rfind("备选标签"));  // only in the rules
  std::vector<std::string> many;
  for (int i = 0; i < 45; ++i) many.push_back("t" + std::to_string(i));
  std::string task = detail::FieldsTask(many);
  // Of 45 candidates the first 40 are listed in their given order, and the list closes the prompt.
  EXPECT_TRUE(task.ends_with(
      "\n备选标签：t0、t1、t2、t3、t4、t5、t6、t7、t8、t9、t10、t11、t12、t13、t14、t15、t16、t17、t18、t19、"
      "t20、"
      "t21、t22、t23、t24、t25、t26、t27、t28、t29、t30、t31、t32、t33、t34、t35、t36、t37、t38、t39\n"));
}

}  // namespace
}  // namespace orvane::summarize
