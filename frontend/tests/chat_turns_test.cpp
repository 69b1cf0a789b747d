// The assistant's turns: built from stream lines as they arrive and from stored messages, and the
// answer text with its article links and inline Markdown.
#include "Views/Assistant/chat_turns.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Views/Assistant/assistant_text.h"

namespace orvane::app {
namespace {

// The count sits behind a shared pointer so that copies of the returned lambda draw from one
// sequence: id0, id1, id2 and so on. A plain captured int would start again in each copy and could
// hand out the same id twice.
IDMaker Counter() {
  auto n = std::make_shared<int>(0);
  return [n] { return "id" + std::to_string((*n)++); };
}

ChatMessage Msg(std::string role, std::string content, std::string toolCalls = {},
                std::string toolCallID = {}, int64_t tokens = 0) {
  ChatMessage m;
  m.role = std::move(role);
  m.content = std::move(content);
  m.toolCalls = std::move(toolCalls);
  m.toolCallID = std::move(toolCallID);
  m.tokens = tokens;
  return m;
}

// A compact description of a turn's answer: "t0:text", "c<id>:<name>:<state>:<args>:<result>".
std::vector<std::string> Shape(const ChatTurn& t) {
  std::vector<std::string> out;
  for (const ChatSegment& s : t.segments) {
    if (s.kind == ChatSegment::Kind::Text) {
      out.push_back(s.ID() + ":" + s.text);
      continue;
    }
    const char* state = s.run.state == ToolRun::State::Running ? "running"
                        : s.run.state == ToolRun::State::Ok    ? "ok"
                                                               : "failed";
    // The segment's ID already carries its leading letter, so a tool with id "c9" reads "cc9".
    // Empty arguments or an empty result leave nothing between the colons, as in
    // "cc9:read:running::".
    out.push_back(s.ID() + ":" + s.run.name + ":" + state + ":" + s.run.args + ":" + s.run.result);
  }
  return out;
}

TEST(ChatTurns, StreamLinesBuildTheLastTurn) {
  std::vector<ChatTurn> turns;
  IDMaker ids = Counter();
  EXPECT_FALSE(ApplyLine(turns, R"({"type":"text","delta":"x"})", ids).decoded) << "no turn: ignored";
  turns.push_back({.id = "old", .user = "旧的"});
  // This tool of the older turn stays running on purpose: a later step sends a result for c9,
  // which must not reach back past the last turn.
  turns[0].segments.push_back({.kind = ChatSegment::Kind::Tool, .run = {.id = "c9", .name = "read"}});
  turns.push_back({.id = "now", .user = "问题", .streaming = true});

  // The arguments are 308 characters long: 6 before the run of letters, 300 letters and 2 to
  // close. That is long enough to show how the turn shortens them.
  std::string longArgs = R"({"q":")" + std::string(300, 'a') + R"("})";
  struct Step {
    std::string line;
    bool decoded;
    std::optional<std::string> conv;
  } steps[] = {
      {R"({"type":"conversation","conv_id":"C1"})", true, "C1"},
      {R"({"type":"text","delta":"先"})", true, {}},
      {R"({"type":"text","delta":"查一下"})", true, {}},
      {R"({"type":"tool_call","id":"a","name":"search","args":{"query":"rust"}})", true, {}},
      {R"({"type":"tool_call","id":"b","name":"stats","args":{}})", true, {}},
      {R"({"type":"tool_call","name":"peek","args":)" + longArgs + "}", true, {}},
      {R"({"type":"tool_result","id":"a","ok":true,"result":"[1]"})", true, {}},
      {R"({"type":"tool_result","id":"b","ok":false,"result":"坏了"})", true, {}},
      {R"({"type":"tool_result","id":"c9","result":"earlier turn"})", true, {}},  // never searched
      {R"({"type":"tool_result","ok":true})", true, {}},                          // no id
      {"not json", false, {}},
      {R"({"type":"text"})", true, {}},
      {R"({"type":"text","delta":"好了"})", true, {}},
      {R"({"type":"usage","usage":{"prompt_tokens":10,"completion_tokens":2,"cached_tokens":1}})", true, {}},
      {R"({"type":"usage","usage":{"prompt_tokens":5,"completion_tokens":3,"cached_tokens":0}})", true, {}},
      {R"({"type":"usage"})", true, {}},
      {R"({"type":"something_new"})", true, {}},
      {R"({"type":"error"})", true, {}},
      {R"({"type":"done","conv_id":"C1"})", true, "C1"},
  };
  // The steps build on one another in the same vector, so their order matters. Text before the
  // tools joins into one segment, and text after them opens a new one.
  for (const Step& s : steps) {
    LineEffect e = ApplyLine(turns, s.line, ids);
    EXPECT_EQ(e.decoded, s.decoded) << s.line;
    EXPECT_EQ(e.convID, s.conv) << s.line;
  }
  const ChatTurn& t = turns.back();
  // The shortened arguments keep 200 characters, here the 6 opening ones and 194 letters, followed
  // by an ellipsis.
  std::string cut = R"({"q":")" + std::string(200 - 6, 'a') + "…";
  // The call named peek came without an id and took id0 from the counter, so no result matches it
  // and it stays running. An empty argument object is shown as no arguments at all.
  EXPECT_EQ(Shape(t),
            (std::vector<std::string>{"t0:先查一下", R"(ca:search:ok:{"query":"rust"}:[1])",
                                      "cb:stats:failed::坏了", "cid0:peek:running:" + cut + ":", "t1:好了"}));
  // Usage adds up over the lines: 10 + 5 prompt, 2 + 3 completion and 1 + 0 cached tokens. The
  // usage line without numbers changes nothing.
  EXPECT_EQ(t.usage, (TokenUsage{15, 5, 1}));
  // The error line had no message, so the turn carries this general text instead.
  EXPECT_EQ(t.error, "出错了");
  EXPECT_TRUE(t.streaming) << "only the end of the stream finishes a turn";
  EXPECT_EQ(Shape(turns[0]), (std::vector<std::string>{"cc9:read:running::"}));
}

TEST(ChatTurns, AppendTextOpensASegmentOnlyAfterATool) {
  ChatTurn t;
  t.AppendText("");
  t.AppendText("a");
  t.segments.push_back({.kind = ChatSegment::Kind::Tool, .run = {.id = "x"}});
  // An empty delta after a tool still opens a segment, which gives "t1:" with no text and moves
  // nextTextID on to 2.
  t.AppendText("");
  EXPECT_EQ(Shape(t), (std::vector<std::string>{"t0:a", "cx::running::", "t1:"}));
  EXPECT_EQ(t.nextTextID, 2);
}

TEST(ChatTurns, StoredHistory) {
  // Stored arguments are strings that hold JSON, while the stream sends them as objects. The third
  // call's "bare" is not JSON and has to come through unchanged.
  std::string calls =
      R"([{"id":"k1","name":"search","arguments":"{\"query\":\"rust\"}"},)"
      R"({"id":"k2","name":"stats","arguments":"{}"},{"id":"k3","name":"read","arguments":"bare"}])";
  std::vector<ChatMessage> msgs = {
      Msg("tool", "before anything", {}, "k1"),
      Msg("assistant", "我先说", {}, {}, 3),  // no user message yet: a turn without a bubble
      Msg("user", "问题一"),
      Msg("assistant", "", calls, {}, 12),
      Msg("tool", R"({"error":"没有"})", {}, "k1"),
      Msg("tool", R"({ "error":"spaced"})", {}, "k2"),
      Msg("tool", "[]", {}, "k3"),
      Msg("tool", "nobody", {}, "zz"),
      Msg("assistant", "结论", {}, {}, 7),
      Msg("system", "skipped"),
      Msg("user", "问题二"),
      Msg("assistant", "答二", "not an array", {}, 0),
  };
  // Each user message starts a turn, and the early assistant message gets one of its own. The tool
  // message ahead of it has no turn to join and leaves no trace.
  std::vector<ChatTurn> turns = TurnsFrom(msgs, Counter());
  ASSERT_EQ(turns.size(), 3u);
  EXPECT_EQ(turns[0].user, "");
  EXPECT_EQ(Shape(turns[0]), (std::vector<std::string>{"t0:我先说"}));
  EXPECT_EQ(turns[0].usage, (TokenUsage{0, 3, 0}));
  EXPECT_EQ(turns[1].user, "问题一");
  // A stored result has no ok flag, so failure is read from its text: k1 begins with {"error" and
  // fails, while k2 has a space after the brace and counts as ok. The result for the unknown id zz
  // is dropped.
  EXPECT_EQ(Shape(turns[1]), (std::vector<std::string>{
                                 R"(ck1:search:failed:{"query":"rust"}:{"error":"没有"})",
                                 R"(ck2:stats:ok::{ "error":"spaced"})", "ck3:read:ok:bare:[]", "t0:结论"}));
  // Stored messages carry one token number, which counts as completion tokens: 12 + 7 = 19 over
  // the two assistant messages of this turn.
  EXPECT_EQ(turns[1].usage, (TokenUsage{0, 19, 0}));
  EXPECT_EQ(Shape(turns[2]), (std::vector<std::string>{"t0:答二"}));
  // A token count of zero leaves the usage unset rather than set to zeros.
  EXPECT_FALSE(turns[2].usage);
  for (const ChatTurn& t : turns) {
    EXPECT_FALSE(t.streaming);
    EXPECT_FALSE(t.error);
  }
  EXPECT_NE(turns[0].id, turns[1].id);
}

TEST(ChatTurns, StepLimitOnlyFromTheOfferedChoices) {
  // A stored value that is not one of 50, 100 or 200 falls back to 50. It is not rounded to a
  // neighbour, so 150 gives 50 and not 100 or 200.
  for (auto [stored, want] :
       std::vector<std::pair<int64_t, int>>{{0, 50}, {50, 50}, {100, 100}, {200, 200}, {150, 50}, {-1, 50}}) {
    EXPECT_EQ(MaxStepsFrom(stored), want) << stored;
  }
}

TEST(AssistantText, ArticleNumbersBecomeLinks) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"见 #12（#3）", "见 [#12](orvane://article?id=12)（[#3](orvane://article?id=3)）"},
      {"#7", "[#7](orvane://article?id=7)"},
      {"a#12 ##12 [#12](x) _#1", "a#12 ##12 [#12](x) _#1"},
      {"文#5", "文#5"},  // a letter of any script blocks it
      {"#1234567", "[#123456](orvane://article?id=123456)7"},
      {"# 标题 #x", "# 标题 #x"},
  };
  // A letter, an underscore, another # or an opening bracket before the # prevents a link. At most
  // six digits are taken, so #1234567 links 123456 and leaves the 7 as text.
  for (const Case& c : cases) EXPECT_EQ(LinkArticleNumbers(c.in), c.want) << c.in;
}

TEST(AssistantText, InlineMarkdownOnlyAndEverythingElseEscaped) {
  // Strips the outer span, the last 7 characters being its closing tag. This fits answers without
  // blocks, since a list or fence ends the span early; those are checked by fragments below.
  auto body = [](std::string_view s) {
    std::string html = AssistantHTML(s);
    std::string head = "<span style=\"white-space:pre-wrap\">";
    EXPECT_TRUE(html.starts_with(head));
    return html.substr(head.size(), html.size() - head.size() - 7);
  };
  struct Case {
    std::string in, want;
  } cases[] = {
      {"**粗** 与 `a<b>` 和 *斜*", "<b>粗</b> 与 <code>a&lt;b&gt;</code> 和 <i>斜</i>"},
      {"# 标题\n| a | b |", "# 标题<br>| a | b |"},
      {"见 #12", "见 <a href=\"orvane://article?id=12\">#12</a>"},
      {"[站点](https://e.com/?a=1&b=\"2\")", "<a href=\"https://e.com/?a=1&amp;b=&quot;2&quot;\">站点</a>"},
      {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"snake_case_name 和 2 * 3 * 4", "snake_case_name 和 2 * 3 * 4"},
      {"**未闭合 与 `未闭合", "**未闭合 与 `未闭合"},
      {"~~删~~ \\*字面\\*", "<s>删</s> *字面*"},
      {"[a](javascript:x \"t\")", "[a](javascript:x &quot;t&quot;)"},
      {"  两个空格\n\n空行", "  两个空格<br><br>空行"},
  };
  // Markers with no partner, stars with spaces around them and a javascript link stay as literal
  // text, still escaped.
  for (const Case& c : cases) EXPECT_EQ(body(c.in), c.want) << c.in;

  // Lists and fenced code are drawn as blocks, their contents escaped; a star run is no item.
  struct Block {
    std::string in;
    std::vector<std::string> has;
  } blocks[] = {
      {"要点：\n- 第一 **重**\n  - 里面\n2. 第二\n结尾",
       {"要点：</span><div", "•</span> 第一 <b>重</b></div>", "margin-left:22px", "◦</span> 里面",
        "2.</span> 第二</div><span style=\"white-space:pre-wrap\">结尾</span>"}},
      {"```cpp\nint a<b>;\n  x\n```\n后文",
       {">cpp</span><pre", "int a&lt;b&gt;;\n  x</pre>", "</table><span"}},
      {"~~~\n未闭合 <i>", {">代码</span>", "未闭合 &lt;i&gt;</pre>"}},
  };
  // A block closes the text span before it and opens a new one for the text after it. A fence
  // without an end runs to the end of the answer.
  for (const Block& b : blocks) {
    std::string html = AssistantHTML(b.in);
    for (const std::string& part : b.has)
      EXPECT_NE(html.find(part), std::string::npos) << b.in << "\n" << html;
  }
  EXPECT_EQ(body("**粗**\n***"), "<b>粗</b><br>***");
  // Deep nesting and long runs of openers stay bounded.
  std::string deep(5000, '[');
  // None of the 5000 brackets closes, so the whole text has to come back unchanged.
  EXPECT_EQ(body(deep), deep);
  std::string stars;
  for (int i = 0; i < 3000; ++i) stars += "*a ";
  EXPECT_EQ(body(stars), stars);
}

}  // namespace
}  // namespace orvane::app
