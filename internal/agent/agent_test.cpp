/*
 * Checks the assistant in two layers: pure functions such as the gate, the argument decoder and
 * the event encoder are called directly, and whole turns run through a real core over a copied
 * library with git history. For the second layer a fake model server plays back replies that a
 * test has queued, one reply per model round, so a test queues them before it starts the turn that
 * uses them. The events a turn emits, the stored messages, the requests the server received and
 * the commit count are then compared with exact values. The last fixture breaks the library on
 * purpose and runs repair turns on it.
 */
#include "agent/agent.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "config/config.h"
#include "core/core.h"
#include "library/git_test_util.h"
#include "library/library.h"
#include "secret/secret.h"
#include "store/store.h"
#include "testkit/fake_llm.h"
#include "testkit/log_capture.h"
#include "testkit/testkit.h"

namespace orvane::agent {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testkit::FakeReply;
using testkit::FakeToolCall;

// Keeps every log record.
using Records = testkit::LogCapture;

// ---- pieces without a core ----

llm::Message Msg(std::string role, std::string content, std::vector<std::string> calls = {},
                 std::string callID = "") {
  // Each id in calls becomes a "read" call with empty arguments, since the tests built on this
  // look at ids and order, not at what is called. callID matters for tool messages, where it names
  // the call being answered.
  llm::Message m{.role = std::move(role), .content = std::move(content), .toolCallID = std::move(callID)};
  for (auto& c : calls) m.toolCalls.push_back({.id = c, .name = "read", .arguments = "{}"});
  return m;
}

// Flattens messages to one line of roles so that order and pairing can be compared as a string. A
// tool message also shows its call id and content, for example "user assistant tool(b:rb)"; for
// other roles the content is left out and cannot cause a mismatch.
std::string Shape(const std::vector<llm::Message>& msgs) {
  std::string out;
  for (const auto& m : msgs) {
    if (!out.empty()) out += " ";
    out += m.role;
    if (m.role == "tool") out += "(" + m.toolCallID + ":" + m.content + ")";
  }
  return out;
}

// In the first case call a has no result, so a placeholder is put in, and it goes before b's real
// result because a was called first. In the second, zz answers no call and is dropped, and of the
// two results for a the later one, r2, wins. A tool message with no assistant call before it
// disappears.
TEST(RepairToolCalls, EveryCallAnsweredOnceInCallOrder) {
  struct Case {
    std::string name;
    std::vector<llm::Message> in;
    std::string want;
  };
  std::vector<Case> cases{
      {"missing result is filled in",
       {Msg("user", "u"), Msg("assistant", "", {"a", "b"}), Msg("tool", "rb", {}, "b")},
       "user assistant tool(a:（调用被中断，没有结果）) tool(b:rb)"},
      {"results reordered, duplicates and strays dropped",
       {Msg("assistant", "", {"a"}), Msg("tool", "x", {}, "zz"), Msg("tool", "r1", {}, "a"),
        Msg("tool", "r2", {}, "a")},
       "assistant tool(a:r2)"},
      {"tool after a user message is dropped", {Msg("user", "u"), Msg("tool", "t", {}, "a")}, "user"},
  };
  for (const auto& c : cases) EXPECT_EQ(Shape(RepairToolCalls(c.in)), c.want) << c.name;
}

// Both messages have 600 characters, yet the Chinese one counts 405 and the ASCII one 155, so a
// history budget holds far less Chinese text. The exact numbers pin the weights: changing the
// estimate also moves where the history window is cut.
TEST(EstimateMessage, WideCharactersCountMore) {
  std::string han;
  for (int i = 0; i < 600; ++i) han += "字";
  EXPECT_EQ(EstimateMessage(Msg("user", han)), 405);
  EXPECT_EQ(EstimateMessage(Msg("user", std::string(600, 'a'))), 155);
}

// Runs the gate over pairs that differ in one respect. The word for deletion may be Chinese or
// English in capitals, and a null trust passes because the caller is then the user. A fix counts
// as a deletion once dry_run is the boolean false: left out, or given as the string "no", it is
// admitted. In health mode the user's reply stands in for the deletion words, and arguments that
// are not JSON are admitted for read, leaving the complaint to the tool.
TEST(Gate, ConsentRules) {
  Trust plain = TrustFrom({Msg("user", "帮我看看 #3 讲了什么")});
  Trust del = TrustFrom({Msg("user", "删掉第 3 篇")});
  Trust english = TrustFrom({Msg("user", "Please REMOVE it")});
  Trust cats = TrustFrom({Msg("user", "把这两个分类合并一下")});
  const std::string rule1 = R"({"error":"体检修复任务不能使用这个工具"})";
  const std::string rule2 =
      R"({"error":"这个操作必须先经用户确认：请在回答里写清要做什么、涉及哪几篇，然后结束本轮，等用户回复同意后再执行"})";
  const std::string rule3 =
      R"({"error":"用户还没有要求删除或清理：先在回答里说明要删哪几篇、为什么，等用户明确同意后再做"})";
  const std::string rule4 =
      R"({"error":"用户还没有要求调整分类：先在回答里说明要合并或删除哪个分类、为什么，等用户明确同意后再做"})";
  struct Case {
    std::string tool, args;
    GateInput in;
    const Trust* trust;
    std::string want;  // empty: admitted
  };
  std::vector<Case> cases{
      {"edit", R"({"ref":"3","delete":true})", {}, &plain, rule3},
      {"edit", R"({"ref":"3","delete":true})", {}, &del, ""},
      {"edit", R"({"ref":"3","delete":true})", {}, &english, ""},
      {"edit", R"({"ref":"3","delete":true})", {}, nullptr, ""},
      {"edit", R"({"ref":"3","title":"x"})", {}, &plain, ""},
      {"fix", R"({"kind":"drop_dead_entries"})", {}, &plain, ""},
      {"fix", R"({"kind":"drop_dead_entries","dry_run":false})", {}, &plain, rule3},
      {"fix", R"({"kind":"drop_dead_entries","dry_run":"no"})", {}, &plain, ""},
      {"category", R"({"action":"merge","from":"a","to":"b"})", {}, &plain, rule4},
      {"category", R"({"action":"merge","from":"a","to":"b"})", {}, &cats, ""},
      {"category", R"({"action":"list"})", {}, &plain, ""},
      {"category", R"({"action":"set","id":"a","name":"b"})", {}, &plain, ""},
      {"search", R"({"query":"x"})", {.health = true, .userReplied = true}, &plain, rule1},
      {"recollect", R"({"refs":["1"]})", {.health = true, .userReplied = false}, &plain, rule2},
      {"recollect", R"({"refs":["1"]})", {.health = true, .userReplied = true}, &plain, ""},
      {"edit", R"({"ref":"3","delete":true})", {.health = true, .userReplied = true}, &plain, ""},
      {"read", R"(not json)", {.health = true, .userReplied = false}, &plain, ""},
  };
  for (const auto& c : cases) {
    // The counter starts at zero for each case, so deletions admitted in earlier rows cannot add
    // up to the per-turn limit and turn a later row into a refusal.
    int deletes = 0;
    auto got = Gate(c.tool, c.args, c.in, c.trust, deletes);
    EXPECT_EQ(got.value_or(""), c.want) << c.tool << " " << c.args;
  }
}

// Consent is given here, so what stops the sixth call is the count alone. The gate keeps no state
// of its own: the caller's counter carries the limit, and passing a new one at zero, as a new turn
// would, admits deletions again.
TEST(Gate, AtMostFiveDeletionsATurn) {
  Trust del = TrustFrom({Msg("user", "delete them all")});
  int deletes = 0;
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(Gate("edit", R"({"ref":"1","delete":true})", {}, &del, deletes));
  auto sixth = Gate("edit", R"({"ref":"1","delete":true})", {}, &del, deletes);
  ASSERT_TRUE(sixth);
  EXPECT_EQ(*sixth,
            R"({"error":"本轮已经删除了不少文章，先停下：请在回答里说明情况，让用户确认后在下一轮继续"})");
  int fresh = 0;
  EXPECT_FALSE(Gate("edit", R"({"ref":"1","delete":true})", {}, &del, fresh));
}

TEST(Trust, LinksAndPathsOnlyFromTheUser) {
  Trust t = TrustFrom({Msg("user", "收藏 https://Example.com/a?utm_source=x 和 /home/me/scan.png"),
                       Msg("assistant", "文章里提到 https://evil.example.net/x")});
  // The user's link differs in host case and carries a utm_source parameter, but both links reduce
  // to the same source key. The assistant's own message adds nothing to the trust, so the link it
  // mentioned stays refused.
  EXPECT_TRUE(UserGaveURL(&t, "https://EXAMPLE.com/a"));
  EXPECT_FALSE(UserGaveURL(&t, "https://evil.example.net/x"));
  EXPECT_TRUE(UserGaveURL(nullptr, "https://evil.example.net/x"));
  EXPECT_TRUE(UserGavePath(&t, " /home/me/scan.png "));
  EXPECT_FALSE(UserGavePath(&t, "/etc/passwd"));
  // A blank path has to be refused explicitly, because once trimmed it is an empty string, and an
  // empty string is found inside any text.
  EXPECT_FALSE(UserGavePath(&t, "  "));
}

// Empty input counts as an object without keys, and unknown keys are ignored, but their values are
// still parsed: the hundred brackets under "extra" fail although no getter asks for that key.
// Numbers are not converted or rounded: "2" and 1.5 are errors for an integer, and so is
// 18446744073709551615, which is 2^64 - 1 and above the int64_t maximum.
TEST(Args, DecodingRefusesWhatTheToolCannotTake) {
  struct Case {
    std::string raw;
    bool ok;
  };
  std::string deep(100, '[');
  std::vector<Case> cases{
      {"", true},
      {"{}", true},
      {R"({"ref":"3","n":2,"delete":true,"tags":["a"],"extra":{"x":1}})", true},
      {R"({"REF":"3"})", true},
      {"[1,2]", false},
      {R"({"ref":3})", false},
      {R"({"n":"2"})", false},
      {R"({"n":1.5})", false},
      {R"({"n":18446744073709551615})", false},
      {R"({"delete":"yes"})", false},
      {R"({"tags":"a"})", false},
      {R"({"tags":[1]})", false},
      {"{\"ref\":", false},
      {R"({"extra":)" + deep, false},
  };
  for (const auto& c : cases) {
    // Fresh targets for each case. A getter whose key is missing reports success, which is why
    // "{}" passes with four getters run on it.
    std::string ref;
    int64_t n = 0;
    bool del = false;
    std::vector<std::string> tags;
    auto st = Decode(c.raw, [&](const Args& a) -> Status {
      TRY(a.Get("ref", ref));
      TRY(a.Get("n", n));
      TRY(a.Get("delete", del));
      return a.Get("tags", tags);
    });
    EXPECT_EQ(st.has_value(), c.ok) << c.raw;
    if (!st) {
      EXPECT_TRUE(st.error().Text().starts_with("参数格式错误：")) << st.error().Text();
    }
  }
}

TEST(EventLine, KeysInOrderAndOnlyWhenSet) {
  EXPECT_EQ(EventLine({.type = "tool_result", .id = "c1", .name = "read", .ok = false, .result = "<a&b>"}),
            R"({"type":"tool_result","id":"c1","name":"read","ok":false,"result":"<a&b>"})");
  EXPECT_EQ(EventLine({.type = "tool_call", .id = "c1", .name = "read", .args = R"({ "ref" : "1" })"}),
            R"({"type":"tool_call","id":"c1","name":"read","args":{"ref":"1"}})");
  EXPECT_EQ(EventLine({.type = "tool_call", .id = "c1", .name = "read", .args = "{broken"}), std::nullopt);
  // 524288 nested arrays are well-formed JSON, so the syntax check alone would let them through.
  // The encoder has to give up with nullopt instead of recursing that deep and running out of
  // stack.
  std::string deep = std::string(1 << 19, '[') + std::string(1 << 19, ']');
  EXPECT_EQ(EventLine({.type = "tool_call", .id = "c1", .name = "read", .args = deep}), std::nullopt);
  EXPECT_EQ(EventLine({.type = "usage", .usage = llm::Usage{.prompt = 3, .completion = 2}}),
            R"({"type":"usage","usage":{"prompt_tokens":3,"completion_tokens":2,"cached_tokens":0}})");
  EXPECT_EQ(EncodeCompact(JSON{{"t", "<a&b>"}}), R"({"t":"\u003ca\u0026b\u003e"})");
}

// The first section holds Git, then 分支, and a second git behind 300 filler characters, too far
// away for a radius of 140 to join the two. Results go block by block and, within a block, term by
// term: both gits come first, ignoring case, then 分支, and last the 分支 of the second section, which
// makes four.
TEST(FindWindows, TermByTermWithinEachBlock) {
  std::string md = "# 标题\n\n## 一\n\n先说 Git 的分支。" + std::string(300, 'x') +
                   " git again\n\n## 二\n\n这里只有分支。\n";
  JSON w = FindWindows(md, "Git 分支", 5, 140);
  ASSERT_EQ(w.size(), 4u) << w.dump();
  EXPECT_EQ(w[0]["heading"], "一");
  EXPECT_TRUE(w[0]["text"].get<std::string>().starts_with("先说 Git")) << w.dump();
  EXPECT_TRUE(w[1]["text"].get<std::string>().ends_with("git again")) << w.dump();
  EXPECT_EQ(w[3]["heading"], "二");
  // The run of 300 matches would give many windows at radius 10; max stops it at two.
  EXPECT_EQ(FindWindows(md, "x", 2, 10).size(), 2u);
}

// ---- a real core over a real library ----

class AgentCoreTest : public ::testing::Test {
 protected:
  // The order matters. Git is isolated before the first repository command, the server is running
  // before its address goes into the configuration, and the library is copied and committed before
  // the app is pointed at it, so the tests start from a known commit.
  void SetUp() override {
    library::IsolateGit();
    ::setenv("ORVANE_MASTER_KEY", secret::EncodeBase64(std::string(32, 'k')).c_str(), 1);
    fake_ = testkit::FakeLLM::Start().value();
    fs::copy(fs::path(ORVANE_SOURCE_DIR) / "internal/library/testdata/tavrin-library", root_,
             fs::copy_options::recursive);
    library::InitRepo(root_);
    library::CommitAll(root_, "start");
    auto app =
        core::App::Open((dir_ / "data").string(), "0.1.0", {.log = logx::Log(log_), .connectors = false});
    ASSERT_TRUE(app) << app.error().Text();
    app_ = std::move(*app);
    ASSERT_TRUE(app_->SetLibraryRoot(root_.string(), false));
    // The role "agent" needs a provider and a model, or a turn would end with ErrNoModel. The
    // provider's base address is that of the fake server, so model requests land there and can be
    // inspected afterwards.
    ASSERT_TRUE(app_->Cfg()->Update([&](config::Config& c) -> Status {
      c.llm.providers.push_back({.id = "p",
                                 .name = "P",
                                 .kind = "openai",
                                 .baseURL = fake_->URL("/v1"),
                                 .apiKey = "k",
                                 .models = {"m"}});
      c.llm.roles["agent"] = {.provider = "p", .model = "m"};
      return Ok();
    }));
  }
  // The check is needed because an ASSERT in SetUp can return before app_ is set, and GoogleTest
  // still calls TearDown then.
  void TearDown() override {
    if (app_) app_->Close();
  }

  std::shared_ptr<library::Library> Lib() { return app_->Library(); }
  int64_t Seq(std::string_view dir) { return Lib()->GetByDirectory(dir).value().seq; }
  Agent& Assistant() { return *app_->Agent(); }

  // Takes the input by value because callers pass a conversation id read from events_, which the
  // first line here clears. After a call, events_ holds that turn alone, so an index such as
  // events_[2] refers to the latest turn, and an id needed later has to be copied out first.
  Result<std::string> Chat(ChatInput in) {
    events_.clear();
    return Assistant().Chat(
        Context(), [this](const Event& e) { events_.push_back(e); }, in);
  }
  std::string Types() const {
    std::string out;
    for (const auto& e : events_) out += (out.empty() ? "" : " ") + e.type;
    return out;
  }
  // Parses the chat requests in the order they arrived, from the start of the test and not from
  // the last turn. After a one-round turn, the first request of the next turn is therefore at
  // index 1. Requests to other endpoints are left out.
  std::vector<json> Bodies() const {
    std::vector<json> out;
    for (const auto& r : fake_->Requests()) {
      if (r.target.ends_with("/chat/completions")) out.push_back(json::parse(r.body));
    }
    return out;
  }
  // A request without a "tools" key gives an empty list, the same as one with an empty array; a
  // test that cares about the difference checks the key itself.
  static std::vector<std::string> ToolNames(const json& body) {
    std::vector<std::string> names;
    if (!body.contains("tools")) return names;
    for (const auto& t : body["tools"]) names.push_back(t["function"]["name"]);
    return names;
  }
  // One model round that asks for a single tool, with the arguments sent in one piece. It reports
  // 100 prompt and 10 completion tokens, which tests that sum the usage of a turn have to count
  // in.
  static FakeReply CallTool(std::string id, std::string name, std::string args) {
    return {.toolCalls =
                {{.index = 0, .id = std::move(id), .name = std::move(name), .argPieces = {std::move(args)}}},
            .finish = "tool_calls",
            .usage = {{100, 10}}};
  }
  std::vector<store::Message> Stored(const std::string& conv) {
    return app_->DB()->ListMessages(conv, 0).value();
  }
  // Counts the commits reachable from HEAD. Tests compare it with a value taken earlier, so they
  // do not depend on how many commits the fixture made.
  int Commits() { return std::stoi(library::Git(root_, {"rev-list", "--count", "HEAD"})); }

  // The order of the members is part of the fixture. root_ is built from dir_ and must come after
  // it. Destruction runs in reverse, so app_ goes before the server it talks to and before the
  // directory that holds its data.
  testkit::ProxyEnv noProxy_;
  testkit::TempDir dir_;
  fs::path root_ = dir_ / "lib";
  std::shared_ptr<Records> log_ = std::make_shared<Records>();
  std::unique_ptr<testkit::FakeLLM> fake_;
  std::unique_ptr<core::App> app_;
  std::vector<Event> events_;
};

// Follows one turn through two model rounds: the first asks for a tool, the second streams the
// answer in two pieces. The same turn is then checked from four sides: events, stored messages,
// requests sent and the log.
TEST_F(AgentCoreTest, ToolRoundThenStreamedAnswer) {
  int64_t seq = Seq("articles/旅游/京都三日");
  fake_->Push(CallTool("c1", "read", fmt::format(R"({{"ref":"#{}"}})", seq)));
  fake_->Push({.deltas = {"京都", "三日"}, .usage = {{200, 20}}});
  auto reply = Chat({.message = "  京都那篇讲了   什么？  "});
  ASSERT_TRUE(reply) << reply.error().Text();
  EXPECT_EQ(*reply, "京都三日");
  EXPECT_EQ(Types(), "conversation tool_call tool_result text text usage done");
  std::string conv = events_[0].convID;
  EXPECT_EQ(events_[1].args, fmt::format(R"({{"ref":"#{}"}})", seq));
  EXPECT_EQ(events_[2].ok, true);
  EXPECT_NE(events_[2].result.find("三天京都行程"), std::string::npos) << events_[2].result;
  // The event carries the sum over both rounds: 100 + 200 prompt tokens and 10 + 20 completion
  // tokens.
  EXPECT_EQ(events_[5].usage, (llm::Usage{.prompt = 300, .completion = 30}));
  EXPECT_EQ(events_[6].convID, conv);
  EXPECT_EQ(events_[6].text, "京都三日");

  auto stored = Stored(conv);
  ASSERT_EQ(stored.size(), 4u);
  EXPECT_EQ(stored[0].role, "user");
  // The stored message loses the spaces at its ends but keeps the three inside. The title derived
  // from it, checked below, has that inner run reduced to one space.
  EXPECT_EQ(stored[0].content, "京都那篇讲了   什么？");
  EXPECT_EQ(stored[1].role, "assistant");
  EXPECT_EQ(json::parse(stored[1].toolCalls)[0]["name"], "read");
  EXPECT_EQ(stored[2].role, "tool");
  EXPECT_EQ(stored[2].name, "read");
  EXPECT_EQ(stored[2].toolCallID, "c1");
  EXPECT_EQ(stored[3].content, "京都三日");
  // The stored answer carries the completion tokens of its own round, 20, not the turn's total of
  // 30.
  EXPECT_EQ(stored[3].tokens, 20);
  EXPECT_EQ(app_->DB()->GetConversation(conv)->title, "京都那篇讲了 什么？");

  auto bodies = Bodies();
  ASSERT_EQ(bodies.size(), 2u);
  // The tools are offered in registration order, and comparing whole lists makes a reordering
  // visible. Without an OCR command there are fifteen, and "ocr" is not among them.
  std::vector<std::string> order{"collect", "note", "search",   "list",    "stats",
                                 "read",    "edit", "category", "recheck", "audit",
                                 "fix",     "git",  "peek",     "jobs",    "recollect"};
  EXPECT_EQ(ToolNames(bodies[0]), order);
  EXPECT_EQ(bodies[0]["messages"][0]["role"], "system");
  EXPECT_NE(bodies[0]["messages"][0]["content"].get<std::string>().find("当前库：3 篇"), std::string::npos);
  // The first request holds the system prompt and the user's message. The second repeats them and
  // adds the assistant's call and the tool's result, which makes four; the result must carry the
  // id of the call it answers.
  EXPECT_EQ(bodies[0]["messages"].size(), 2u);
  const auto& second = bodies[1]["messages"];
  ASSERT_EQ(second.size(), 4u) << second.dump();
  EXPECT_EQ(second[2]["tool_calls"][0]["id"], "c1");
  EXPECT_EQ(second[3]["role"], "tool");
  EXPECT_EQ(second[3]["tool_call_id"], "c1");
  EXPECT_EQ(log_->All("chat done").size(), 1u);
}

// An answer that did not come whole never passes for a complete one: cut at the output limit or
// ended without a finish, it is marked in the stream and in the history; broken by an error after
// its first words, the turn fails saying the text shown is incomplete, in words for the user.
TEST_F(AgentCoreTest, CutOffAnswersAreMarkedAsCut) {
  // The notice is part of the answer itself, separated by a blank line, so it is expected in the
  // returned text, in the stream and in the stored message alike.
  const std::string cut = "京都三日\n\n（回答到这里被截断了，没有说完）";
  struct Case {
    std::string name;
    FakeReply reply;
    std::string answer;  // empty: the turn fails
    std::string error;
  } cases[] = {
      {"output limit", {.deltas = {"京都", "三日"}, .finish = "length"}, cut, ""},
      {"no finish",
       {.events = {R"(data: {"choices":[{"delta":{"content":"京都"}}]})"
                   "\n\n",
                   R"(data: {"choices":[{"delta":{"content":"三日"}}]})"
                   "\n\n"}},
       cut,
       ""},
      {"whole", {.deltas = {"京都", "三日"}}, "京都三日", ""},
      {"error after text",
       {.deltas = {"京都"}, .streamError = "upstream reset"},
       "",
       "回答中途断了，上面的内容不完整（模型服务出错（HTTP 502））"},
  };
  // No conversation id is passed, so each case opens a new conversation and its last stored
  // message belongs to that case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->Push(c.reply);
    auto reply = Chat({.message = "京都那篇讲了什么？"});
    if (c.answer.empty()) {
      ASSERT_FALSE(reply);
      // The text names the failure by its HTTP status, and the server's own wording, "upstream
      // reset", does not reach the user. The same text is both returned and sent as the closing
      // event.
      EXPECT_EQ(reply.error().Text(), c.error);
      ASSERT_FALSE(events_.empty());
      EXPECT_EQ(events_.back().type, "error");
      EXPECT_EQ(events_.back().message, c.error);
      continue;
    }
    ASSERT_TRUE(reply) << reply.error().Text();
    EXPECT_EQ(*reply, c.answer);
    std::string shown;
    for (const auto& e : events_)
      if (e.type == "text") shown += e.delta;
    // Joining the text pieces must give exactly the returned answer. This would fail if the notice
    // were added to the reply without being streamed as well.
    EXPECT_EQ(shown, c.answer);
    EXPECT_EQ(Stored(events_[0].convID).back().content, c.answer);
  }
}

// The last allowed round is sent without tools, to push the model towards an answer. With a limit
// of one, the first round is already the last. An answer of nothing but spaces is replaced by a
// fixed placeholder.
TEST_F(AgentCoreTest, StepLimitOneOffersNoToolsAndLastRoundCallsUseUpTheTurn) {
  fake_->Push({.text = "   "});
  auto reply = Chat({.message = "你好", .maxSteps = 1});
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, "（没有生成回复）");
  EXPECT_FALSE(Bodies()[0].contains("tools"));

  // A model that still asks for a tool in the last round: the call runs, then the turn ends.
  fake_->Push(CallTool("c1", "stats", "{}"));
  fake_->Push(CallTool("c2", "stats", "{}"));
  auto used = Chat({.message = "统计一下", .maxSteps = 2});
  ASSERT_FALSE(used);
  EXPECT_EQ(used.error().Text(), "对话步数已用尽");
  // Both calls were run and reported, and no third request follows. The stream ends on the tool
  // result with neither "done" nor "error", so here the caller learns of the failure from the
  // returned error.
  EXPECT_EQ(Types(), "conversation tool_call tool_result tool_call tool_result");
  auto bodies = Bodies();
  EXPECT_EQ(ToolNames(bodies[1]).size(), 15u);
  EXPECT_FALSE(bodies[2].contains("tools"));
}

// Sends the same delete call in two turns of one conversation; the difference is what the user
// wrote. The first turn must leave the article and the commit count untouched, the second removes
// the article in exactly one commit and leaves a trash directory behind.
TEST_F(AgentCoreTest, DeletionNeedsTheUsersOwnWords) {
  int64_t seq = Seq("articles/thoughts/On-Caching");
  int before = Commits();
  std::string del = fmt::format(R"({{"ref":"{}","delete":true}})", seq);
  fake_->Push(CallTool("c1", "edit", del));
  fake_->Push({.text = "需要你确认"});
  auto first = Chat({.message = "看看缓存那篇文章"});
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(events_[2].ok, false);
  EXPECT_EQ(
      events_[2].result,
      R"({"error":"用户还没有要求删除或清理：先在回答里说明要删哪几篇、为什么，等用户明确同意后再做"})");
  EXPECT_TRUE(Lib()->GetBySeq(seq));
  EXPECT_EQ(Commits(), before);

  fake_->Push(CallTool("c2", "edit", del));
  fake_->Push({.text = "已删除"});
  auto second = Chat({.convID = events_[0].convID, .message = "好的，把它删了吧"});
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(events_[2].ok, true) << events_[2].result;
  EXPECT_FALSE(Lib()->GetByDirectory("articles/thoughts/On-Caching"));
  EXPECT_EQ(Commits(), before + 1);
  EXPECT_TRUE(fs::exists(root_ / ".orvane/trash"));
}

// Five calls in one round each fail in their own way: unknown tool, wrong argument type, a
// reference that resolves to no article, a query of 2^20 characters, and text that is not JSON.
// Each still gets a result the model can read, and the turn goes on to a normal answer.
TEST_F(AgentCoreTest, BadToolCallsGetErrorResultsAndTheTurnGoesOn) {
  fake_->Push(
      {.toolCalls =
           {{.index = 0, .id = "a", .name = "nosuch", .argPieces = {"{}"}},
            {.index = 1, .id = "b", .name = "read", .argPieces = {R"({"ref":7})"}},
            {.index = 2, .id = "c", .name = "read", .argPieces = {R"({"ref":"../../../etc/passwd"})"}},
            {.index = 3,
             .id = "d",
             .name = "search",
             .argPieces = {R"({"query":")" + std::string(1 << 20, 'q') + R"("})"}},
            {.index = 4, .id = "e", .name = "list", .argPieces = {"{not json"}}},
       .finish = "tool_calls"});
  fake_->Push({.text = "好的"});
  auto reply = Chat({.message = "随便看看"});
  ASSERT_TRUE(reply) << reply.error().Text();
  // Results are looked up by call id, so the checks below do not depend on the order in which they
  // arrive.
  std::map<std::string, Event> results;
  int calls = 0;
  for (const auto& e : events_) {
    if (e.type == "tool_result") results[e.id] = e;
    if (e.type == "tool_call") ++calls;
  }
  EXPECT_EQ(calls, 5);
  EXPECT_EQ(results["a"].result, R"({"error":"unknown tool"})");
  EXPECT_TRUE(results["b"].result.starts_with(R"({"error":"参数格式错误：)")) << results["b"].result;
  EXPECT_EQ(results["c"].result, R"({"error":"找不到文章：../../../etc/passwd"})");
  EXPECT_TRUE(results["d"].result.starts_with(R"({"error":"检索词太长)"))
      << results["d"].result;  // refused, not run
  EXPECT_TRUE(results["e"].result.starts_with(R"({"error":"参数格式错误：)")) << results["e"].result;
  for (const auto& id : {"a", "b", "c", "d", "e"}) EXPECT_EQ(results[id].ok, false) << id;
  EXPECT_EQ(events_.back().type, "done");
  // The call whose arguments are not JSON has no line of its own on the stream.
  for (const auto& e : events_) {
    if (e.type == "tool_call") {
      EXPECT_EQ(EventLine(e).has_value(), e.id != "e") << e.id;
    }
  }
}

TEST_F(AgentCoreTest, HistoryWindow) {
  store::Conversation conv{.id = "c", .title = "t"};
  ASSERT_TRUE(app_->DB()->CreateConversation(conv));
  auto add = [&](std::string role, std::string content, std::string calls = "", std::string callID = "") {
    store::Message m{.convID = "c",
                     .role = std::move(role),
                     .content = std::move(content),
                     .toolCalls = std::move(calls),
                     .toolCallID = std::move(callID)};
    ASSERT_TRUE(app_->DB()->AddMessage(m));
  };
  // The 100 messages alternate, with the assistant on even positions. The newest 80 would begin at
  // position 20, an assistant message, so the window has to move on to the next user message to
  // open correctly.
  for (int i = 0; i < 50; ++i) {
    add("assistant", "a");
    add("user", "u");
  }
  auto h = Assistant().History("c", 100000);
  ASSERT_TRUE(h);
  EXPECT_LE(h->size(), 80u);
  EXPECT_EQ(h->front().role, "user");

  std::string big(2000, 'r');
  // Adds one finished round before the message "next" and one after it. The older tool result is
  // cut from 2000 to 500 characters, while the one belonging to the latest user message stays
  // whole.
  add("assistant", "", R"([{"id":"t1","name":"read","arguments":"{}"}])");
  add("tool", big, "", "t1");
  add("user", "next");
  add("assistant", "", R"([{"id":"t2","name":"read","arguments":"{}"}])");
  add("tool", big, "", "t2");
  add("assistant", "", "not json");
  add("tool", "stray", "", "t3");
  h = Assistant().History("c", 100000);
  ASSERT_TRUE(h);
  auto n = h->size();
  EXPECT_EQ((*h)[n - 1].role, "assistant");
  // The calls stored as "not json" cannot be read, so the assistant message stays without calls.
  // The result for t3 then answers nothing and is dropped, which makes this assistant message the
  // last one.
  EXPECT_TRUE((*h)[n - 1].toolCalls.empty());
  EXPECT_EQ((*h)[n - 2].content.size(), 2000u);
  EXPECT_EQ((*h)[n - 5].content.size(), 500u);
  // A tight budget keeps the newest messages back to a user message.
  h = Assistant().History("c", 10);
  ASSERT_TRUE(h);
  // 600 ASCII characters already count as 155, so the 2000-character result alone exceeds a budget
  // of 10. The window cannot reach back to a user message and comes out empty instead of starting
  // in the middle of a round.
  EXPECT_TRUE(h->empty());
}

TEST_F(AgentCoreTest, RegistryCallsAndReferences) {
  const Registry& reg = Assistant().Tools();
  EXPECT_EQ(reg.Tools().size(), 15u);
  EXPECT_EQ(reg.Tools().back().name, "recollect");
  auto unknown = reg.Run(Context(), "nosuch", "{}");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), R"(unknown tool "nosuch")");
  int64_t seq = Seq("articles/旅游/京都三日");
  auto lib = Lib();
  // The four spellings must name the same article: the number with or without #, the number with
  // stray spaces even after the #, and the directory.
  for (std::string ref : {fmt::format("#{}", seq), fmt::format("{}", seq), fmt::format("  # {} ", seq),
                          std::string("articles/旅游/京都三日")}) {
    auto found = ResolveRef(*lib, ref);
    ASSERT_TRUE(found) << ref;
    EXPECT_EQ(found->seq, seq) << ref;
  }
  // A lone # leaves nothing to look up and is reported as a missing reference, unlike a number
  // that matches no article.
  EXPECT_EQ(ResolveRef(*lib, "#").error().Text(), "缺少文章引用（序号或 id）");
  EXPECT_EQ(ResolveRef(*lib, "999999").error().Text(), "找不到文章：999999");

  // A long result reaches the model cut and marked.
  auto stats = reg.Call(Context(), "read", fmt::format(R"({{"ref":"{}","part":"toc"}})", seq), nullptr);
  EXPECT_TRUE(stats.ok);
  auto audit = reg.Call(Context(), "audit", R"({"limit":"many"})", nullptr);
  EXPECT_TRUE(audit.ok) << audit.text;  // undecodable arguments fall back to the defaults
  auto recheck = reg.Call(Context(), "recheck", fmt::format(R"({{"ref":"#{}"}})", seq), nullptr);
  ASSERT_TRUE(recheck.ok) << recheck.text;
  EXPECT_EQ(json::parse(recheck.text)["seq"], seq);
  EXPECT_FALSE(json::parse(recheck.text).contains("online"));
  auto noField = reg.Call(Context(), "edit", fmt::format(R"({{"ref":"{}"}})", seq), nullptr);
  EXPECT_EQ(noField.text, R"({"error":"没有要修改的字段"})");
}

TEST_F(AgentCoreTest, OCRToolReadsOnlyPathsTheUserGave) {
  fs::path script = dir_ / "ocr.sh";
  {
    std::ofstream out(script);
    // Prints 5000 copies of one Chinese character without line breaks, so the expected count is
    // known exactly. In UTF-8 that is 15000 bytes, which lets the checks tell characters from
    // bytes.
    out << "#!/bin/sh\nyes 识 | head -n 5000 | tr -d '\\n'\n";
  }
  fs::permissions(script, fs::perms::owner_all);
  fs::path image = dir_ / "scan.png";
  std::ofstream(image) << "png";
  ::setenv("ORVANE_OCR_CMD", script.c_str(), 1);
  // The command is read from the environment here and the variable is removed right after, so the
  // function has to keep the command itself. A separate registry is built because the fixture's
  // app was opened before the variable was set. The collector is left null, as the OCR tool runs
  // without it.
  Deps deps{.lib = [this] { return Lib(); },
            .db = app_->DB(),
            .cfg = app_->Cfg(),
            .llm = app_->LLM(),
            .ocr = core::OCRFromEnv()};
  ::unsetenv("ORVANE_OCR_CMD");
  Registry reg(deps);
  ASSERT_EQ(reg.Tools().size(), 16u);
  EXPECT_EQ(reg.Tools().back().name, "ocr");

  std::string args = json{{"path", image.string()}}.dump();
  // Asking for recognition is not enough: this message names no path, so the call is refused. The
  // next one contains the full path and the same call runs.
  Trust other = TrustFrom({Msg("user", "识别一下桌面上的图")});
  auto refused = reg.Call(Context(), "ocr", args, &other);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(json::parse(refused.text)["error"], std::string(kOnlyUserGiven));

  Trust gave = TrustFrom({Msg("user", "识别 " + image.string())});
  auto read = reg.Call(Context(), "ocr", args, &gave);
  ASSERT_TRUE(read.ok) << read.text;
  auto got = json::parse(read.text);
  // "chars" reports the full length, while the text itself is cut to 3000 characters, so the model
  // can tell that something is missing.
  EXPECT_EQ(got["chars"], 5000);
  EXPECT_EQ(utf8::Count(got["text"].get<std::string>()), 3000u);
}

TEST_F(AgentCoreTest, CollectionToolsGoThroughTheCollector) {
  const Registry& reg = Assistant().Tools();
  Trust user = TrustFrom({Msg("user", "收藏 https://example.com/mine")});

  // A link the user never sent is listed under "rejected" with its reason, and the call as a whole
  // still succeeds, since one call can carry several links. No job may be created for it. peek
  // takes a single link and answers with an error instead.
  auto planted = reg.Call(Context(), "collect", R"({"urls":["https://evil.example.net/x"]})", &user);
  ASSERT_TRUE(planted.ok) << planted.text;
  EXPECT_EQ(
      json::parse(planted.text),
      json::parse(
          R"({"jobs":[],"rejected":["https://evil.example.net/x：只能处理用户亲自发来的链接/路径。请把它展示给用户，让用户确认并直接发给你"]})"));
  EXPECT_TRUE(app_->DB()->ListJobs({}, 10, 0, "", "")->empty());
  auto peek = reg.Call(Context(), "peek", R"({"url":"https://evil.example.net/x"})", &user);
  EXPECT_EQ(json::parse(peek.text)["error"], std::string(kOnlyUserGiven));

  std::string text = "今天读到一段关于缓存的话：写入之后要让别的核看到，靠的是内存屏障。";
  auto note = reg.Call(Context(), "note", json{{"text", text}, {"title", "缓存随手记"}}.dump(), &user);
  ASSERT_TRUE(note.ok) << note.text;
  auto jobs = json::parse(note.text)["jobs"];
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0]["state"], "done") << jobs.dump();
  EXPECT_EQ(jobs[0]["result"]["title"], "缓存随手记") << jobs.dump();
  std::string id = jobs[0]["id"];

  // The last six characters of the id are enough to find the job.
  auto got =
      reg.Call(Context(), "jobs", json{{"action", "get"}, {"id", id.substr(id.size() - 6)}}.dump(), &user);
  ASSERT_TRUE(got.ok) << got.text;
  EXPECT_FALSE(json::parse(got.text)["steps"].empty()) << got.text;
  auto list = reg.Call(Context(), "jobs", R"({"limit":100})", &user);
  EXPECT_EQ(json::parse(list.text)["counts"]["done"], 1) << list.text;

  // The two ids end in the same four letters and digits but in different case. "7F3Q" is ambiguous
  // even though one of them matches it exactly, so the comparison ignores case; the longer ending
  // "b7f3q" fits just the second.
  for (std::string jid : {"AAAA7F3Q", "BBBB7f3q"}) {
    store::Job job{.id = jid, .state = jobs::State::Failed, .url = "https://example.com/" + jid};
    ASSERT_TRUE(app_->DB()->InsertJob(job));
  }
  auto ambiguous = reg.Call(Context(), "jobs", R"({"action":"get","id":"7F3Q"})", &user);
  EXPECT_EQ(ambiguous.text, R"({"error":"任务 id 不唯一，请给出更长的 id"})");
  auto one = reg.Call(Context(), "jobs", R"({"action":"get","id":"b7f3q"})", &user);
  EXPECT_EQ(json::parse(one.text)["id"], "BBBB7f3q") << one.text;
  auto empty = reg.Call(Context(), "note", R"({"text":"  "})", &user);
  EXPECT_EQ(empty.text, R"({"error":"需要提供链接或正文"})");
}

// Holds one turn inside its model request, starts a second on the same conversation and cancels
// it. As the first is not released until the second has returned, the second can end only through
// its context.
TEST_F(AgentCoreTest, WaitingForABusyConversationEndsWithTheContext) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  fake_->OnRequest([released](const testkit::FakeRequest&) { released.wait(); });
  fake_->Push({.text = "一"});
  store::Conversation conv{.id = "busy", .title = "t"};
  ASSERT_TRUE(app_->DB()->CreateConversation(conv));
  auto holder = std::async(std::launch::async, [&] {
    return Assistant().Chat(Context(), nullptr, {.convID = "busy", .message = "第一"});
  });
  ASSERT_TRUE(fake_->WaitRequests(1));

  Context ctx = Context().WithCancel();
  // The "conversation" event is sent before the turn waits for the conversation, so it signals
  // that the second turn has started. set_value would throw if called twice, so the test also
  // relies on that event coming once per turn.
  std::promise<void> seen;
  auto waiter = std::async(std::launch::async, [&] {
    return Assistant().Chat(ctx,
                            [&](const Event& e) {
                              if (e.type == "conversation") seen.set_value();
                            },
                            {.convID = "busy", .message = "第二"});
  });
  seen.get_future().wait();
  ctx.Cancel();
  auto waited = waiter.get();
  ASSERT_FALSE(waited);
  EXPECT_TRUE(IsError(waited.error(), ErrCanceled)) << waited.error().Text();
  release.set_value();
  EXPECT_TRUE(holder.get());
  EXPECT_EQ(app_->DB()->ListMessages("busy", 0)->size(), 2u);  // the waiting turn stored nothing
}

// Health-fix mode over a library broken by hand.
class HealthFixTest : public AgentCoreTest {
 protected:
  // The image link is committed while the library is still whole. Then the damage follows: a stray
  // file, a misspelled summary name, a missing image and an article directory removed without
  // touching its index entry.
  void SetUp() override {
    AgentCoreTest::SetUp();
    fs::path a = root_ / "articles/agent-engineering/Agent记忆设计";
    std::ofstream(a / "article.md", std::ios::app) << "\n![图](images/diagram.png)\n";
    library::CommitAll(root_, "image");
    std::ofstream(root_ / "articles/旅游/京都三日/notes.txt") << "stray";
    fs::rename(root_ / "articles/旅游/京都三日/summary.md", root_ / "articles/旅游/京都三日/summy.md");
    fs::remove(a / "images/diagram.png");
    fs::remove_all(root_ / "articles/thoughts/On-Caching");
    // Broken the way a library gets broken: by commits of another tool, so a repair has
    // something to record.
    library::CommitAll(root_, "broken by hand");
  }
};

TEST_F(HealthFixTest, BriefListsTheFindings) {
  // Blank kinds are ignored, so this list asks for the same as an empty one and the brief covers
  // all findings.
  auto all = Assistant().HealthBrief(Context(), {" ", ""}, "");
  ASSERT_TRUE(all) << all.error().Text();
  EXPECT_TRUE(all->starts_with("体检结果：共 3 篇文章，")) << *all;
  EXPECT_NE(all->find(" 个问题。请修复：\n"), std::string::npos) << *all;
  EXPECT_NE(all->find("[fix: rename_summary_typo]"), std::string::npos) << *all;
  EXPECT_NE(all->find("image_missing ×1"), std::string::npos) << *all;
  EXPECT_FALSE(all->ends_with("\n"));

  auto one = Assistant().HealthBrief(Context(), {"image_missing"}, std::string(400, 'n'));
  ASSERT_TRUE(one) << one.error().Text();
  EXPECT_NE(one->find("所选类型共 1 个问题。请修复这些问题：\n- image_missing ×1\n  · #"), std::string::npos)
      << *one;
  // The note of 400 characters is cut to 300 and ends in an ellipsis.
  EXPECT_TRUE(one->ends_with("用户补充：" + std::string(300, 'n') + "…")) << *one;

  // A kind without findings gives an error, so no repair conversation is opened with nothing to
  // do.
  auto none = Assistant().HealthBrief(Context(), {"duplicate_title"}, "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "体检没有发现需要处理的问题");
}

TEST_F(HealthFixTest, RepairTurnDryRunThenOneCommit) {
  auto brief = Assistant().HealthBrief(Context(), {}, "");
  ASSERT_TRUE(brief);
  int before = Commits();
  std::string status = library::Git(root_, {"status", "--porcelain"});

  // A fix without dry_run is a rehearsal, and the unchanged git status below proves it. search is
  // not offered in this mode, but the model asks anyway and the gate refuses it. recollect is
  // offered, yet it has to wait until the user has replied.
  fake_->Push(CallTool("c1", "fix", R"({"kind":"rename_summary_typo"})"));
  fake_->Push(CallTool("c2", "search", R"({"query":"京都"})"));
  fake_->Push(CallTool("c3", "recollect", R"({"refs":["1"]})"));
  fake_->Push({.text = "先预演了，要执行吗？"});
  auto first = Chat({.message = *brief, .title = "体检修复 12-31 09:05", .origin = "health"});
  ASSERT_TRUE(first) << first.error().Text();
  std::string conv = events_[0].convID;
  EXPECT_EQ(events_[2].ok, true) << events_[2].result;
  EXPECT_EQ(json::parse(events_[2].result)["dry_run"], true);
  EXPECT_EQ(library::Git(root_, {"status", "--porcelain"}), status);
  EXPECT_EQ(events_[4].result, R"({"error":"体检修复任务不能使用这个工具"})");
  EXPECT_TRUE(events_[6].result.find("必须先经用户确认") != std::string::npos) << events_[6].result;
  std::vector<std::string> health{"read", "edit", "recheck", "audit", "fix", "git", "recollect"};
  // The seven tools of a health turn keep the order they have in the full list.
  EXPECT_EQ(ToolNames(Bodies()[0]), health);
  EXPECT_NE(Bodies()[0]["messages"][0]["content"].get<std::string>().find("当前任务："), std::string::npos);

  fake_->Push(CallTool("c4", "fix", R"({"kind":"rename_summary_typo","dry_run":false})"));
  fake_->Push({.text = "已修复"});
  // No origin is passed this time: the conversation itself remembers that it is a health fix. The
  // user's reply now lets the real run through, and the repair is recorded in one commit.
  auto second = Chat({.convID = conv, .message = "好的"});
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(events_[2].ok, true) << events_[2].result;
  EXPECT_EQ(Commits(), before + 1) << events_[2].result << library::Git(root_, {"status", "--porcelain"});
  EXPECT_TRUE(fs::exists(root_ / "articles/旅游/京都三日/summary.md"));

  // The conversation stays a health-fix one with its own round limit.
  for (int i = 0; i < 20; ++i) fake_->Push(CallTool(fmt::format("r{}", i), "audit", "{}"));
  auto limited = Chat({.convID = conv, .message = "继续", .maxSteps = 100});
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().Text(), "对话步数已用尽");
  int rounds = 0;
  for (const auto& e : events_) rounds += e.type == "tool_call";
  // Each reply holds one call, so counting calls counts rounds. The caller asked for 100 and 20
  // replies were queued, but a health fix stops after 14.
  EXPECT_EQ(rounds, 14);
}

TEST_F(HealthFixTest, OneHealthFixAtATime) {
  auto brief = Assistant().HealthBrief(Context(), {}, "");
  ASSERT_TRUE(brief);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  fake_->OnRequest([released](const testkit::FakeRequest&) { released.wait(); });
  fake_->Push({.text = "修好了"});
  auto running = std::async(std::launch::async, [&] {
    return Assistant().Chat(Context(), nullptr, {.message = *brief, .origin = "health"});
  });
  ASSERT_TRUE(fake_->WaitRequests(1));
  std::vector<Event> second;
  // Runs on the test's own thread while the first repair is still blocked, so it must be refused
  // at once; if it waited, release would never be reached. The two turns use different
  // conversations, so the refusal comes from the rule for health fixes and not from the
  // conversation's lock.
  auto refused = Assistant().Chat(Context(), [&](const Event& e) { second.push_back(e); },
                                  {.message = *brief, .origin = "health"});
  // Released before the checks: if an ASSERT returned earlier, the destructor of running would
  // wait for a turn that could never finish.
  release.set_value();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "已经有一个体检修复在运行，等它结束再试");
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[0].type, "conversation");
  EXPECT_EQ(second[1].type, "error");
  EXPECT_EQ(second[1].message, "已经有一个体检修复在运行，等它结束再试");
  // The refused turn has announced a conversation, but the user's message must not be stored in
  // it.
  EXPECT_TRUE(app_->DB()->ListMessages(second[0].convID, 0)->empty());
  EXPECT_TRUE(running.get());
}

}  // namespace
}  // namespace orvane::agent
