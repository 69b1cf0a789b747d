/*
 * Drives the agent routes of a complete server against a scripted model. SetUp builds the parts in
 * dependency order: fake model, library copy, core, API server, listening socket. Plain calls go
 * through Post straight into the server object, while chats go through OpenChat over the socket,
 * so that lines can be read while a turn is still running and the connection can be dropped
 * midway. Replies pushed to the fake model are scripted before the chat that uses them. The
 * captured log and the database show what a turn left behind after its stream ended.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>

#include "api/handle.h"
#include "api/server.h"
#include "api/test_util.h"
#include "core/core.h"
#include "library/library.h"
#include "secret/secret.h"
#include "store/store.h"
#include "testkit/fake_llm.h"
#include "testkit/testkit.h"

namespace orvane::api {
namespace {

namespace fs = std::filesystem;
using JSON = json::Value;
using testkit::FakeReply;

// The server is built with this token, and both Post and OpenChat send it as the bearer token, so
// a refusal seen in a test comes from the route and not from authentication.
constexpr std::string_view kToken = "89abcdef0123456789abcdef0123456789abcdef0123456789abcdef01234567";

struct Reply {
  int status = 0;
  JSON body;
  std::string raw;
  // Code and Message read the "error" object of a refused request. A chat that fails after its
  // stream has opened reports a line instead, so such a test compares raw.
  std::string Code() const { return body["error"].value("code", ""); }
  std::string Message() const { return body["error"].value("message", ""); }
};

// A real core with a copy of the fixture library, the API over a real socket, and the fake model
// provider behind the role "agent" once a test asks for it.
class AgentRoutesTest : public ::testing::Test {
 protected:
  // The master key goes into the environment before the core opens, and the library files are in
  // place before SetLibraryRoot is pointed at them. ASSERT leaves SetUp at the first failure, so
  // later members may still be null when TearDown runs.
  void SetUp() override {
    ::setenv("ORVANE_MASTER_KEY", secret::EncodeBase64(std::string(32, 'k')).c_str(), 1);
    fake_ = testkit::FakeLLM::Start().value();
    // The tests work on a copy because some change the library: one deletes an article, which must
    // not touch the fixture in the source tree.
    fs::copy(fs::path(ORVANE_SOURCE_DIR) / "internal/library/testdata/tavrin-library", root_,
             fs::copy_options::recursive);
    auto app =
        core::App::Open((dir_ / "data").string(), "0.1.0", {.log = logx::Log(log_), .connectors = false});
    ASSERT_TRUE(app) << app.error().Text();
    app_ = std::move(*app);
    ASSERT_TRUE(app_->SetLibraryRoot(root_.string(), false));
    // The server gets a plain pointer to the core, so app_ has to outlive server_; TearDown and
    // the member order both keep to that.
    server_ = std::make_unique<Server>(Services{.log = logx::Log(log_), .core = app_.get()},
                                       std::string(kToken), nullptr);
    // Port 0 lets the system choose a free port, which OpenChat later asks for through
    // http_->Port(). Fixed ports could collide between parallel test runs.
    auto http = httpx::Server::Listen("127.0.0.1", 0, server_->Handler());
    ASSERT_TRUE(http) << http.error().Text();
    http_ = std::move(*http);
  }
  // Taken down from the outside in: the listener goes before the server whose handler it calls,
  // and the server before the core it points to.
  void TearDown() override {
    http_.reset();
    server_.reset();
    if (app_) app_->Close();
  }

  // Tests call this themselves rather than SetUp, so that the state without a model can be tested
  // too. The role "agent" names provider "p" and model "m", which must match the provider entry
  // added just before.
  void UseModel() {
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

  // Skips the socket: the request is handed to Serve and the recorder collects the answer. A body
  // that is not one JSON value, such as several stream lines, parses to a discarded value instead
  // of throwing, and raw still holds the text.
  Reply Post(std::string_view route, const JSON& body) {
    httpx::Request r;
    r.method = "POST";
    r.path = r.target = "/v1/" + std::string(route);
    r.body = body.dump();
    r.headers.Set("Host", "127.0.0.1:8181");
    r.headers.Set("Authorization", "Bearer " + std::string(kToken));
    httpx::ResponseRecorder rec;
    server_->Serve(rec, r);
    return {rec.StatusCode(), JSON::parse(rec.Body(), nullptr, false), rec.Body()};
  }

  // Opens a chat stream and reads its head.
  testkit::HTTPConn OpenChat(const JSON& body) {
    // The checks here are EXPECT because ASSERT works only in functions returning void, and this
    // one hands back the connection. The first line of the stream is left for the caller to read.
    auto conn = testkit::HTTPConn::Dial(http_->Port());
    EXPECT_TRUE(conn);
    httpx::Headers h;
    h.Set("Authorization", "Bearer " + std::string(kToken));
    EXPECT_TRUE(conn->Send("POST", "/v1/agent/chat", h, body.dump()));
    auto head = conn->ReadHead();
    EXPECT_TRUE(head) << head.error().Text();
    if (head) {
      EXPECT_EQ(head->status, 200);
      EXPECT_EQ(head->headers.Get("Content-Type"), "application/x-ndjson; charset=utf-8");
    }
    return std::move(*conn);
  }
  // Failures and the end of the stream come back as text starting with "<". Stream lines are JSON
  // objects starting with "{", so the two cannot be confused.
  static std::string Line(testkit::HTTPConn& conn) {
    auto line = conn.ReadLine();
    if (!line) return "<error: " + line.error().Text() + ">";
    return line->value_or("<end>");
  }
  static std::vector<std::string> Rest(testkit::HTTPConn& conn) {
    std::vector<std::string> lines;
    // Stops at either "<end>" or "<error: ...>" without keeping it. A broken stream therefore
    // shows up as missing lines, which is why callers check the count or the last type.
    for (std::string l = Line(conn); !l.starts_with("<"); l = Line(conn)) lines.push_back(l);
    return lines;
  }
  static std::string Type(const std::string& line) {
    return JSON::parse(line, nullptr, false).value("type", "?");
  }

  // Members are destroyed in reverse order, so the listener, server and core are gone before the
  // temporary directory that holds their data. root_ is computed from dir_ and must stay below it.
  testkit::ProxyEnv noProxy_;
  testkit::TempDir dir_;
  fs::path root_ = dir_ / "lib";
  std::shared_ptr<LogCapture> log_ = std::make_shared<LogCapture>();
  std::unique_ptr<testkit::FakeLLM> fake_;
  std::unique_ptr<core::App> app_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<httpx::Server> http_;
};

TEST_F(AgentRoutesTest, RefusedBeforeTheStreamOpens) {
  struct Case {
    JSON body;
    bool model;
    int status;
    std::string code, message;
  };
  // Without a model first: the checks of the request come before the model's.
  std::vector<Case> cases{
      {{{"message", "  \n "}}, false, 400, "bad_request", "消息不能为空"},
      {{{"message", "hi"}}, false, 409, "no_model", "还没有配置对话模型（设置 → 模型 → 对话）"},
      {{{"message", "hi"}, {"mode", "other"}}, true, 400, "bad_request", "不支持的 mode：other"},
      {{{"mode", "health_fix"}, {"conv_id", "x"}},
       true,
       400,
       "bad_request",
       "体检修复会话里继续对话不需要 mode，直接带 conv_id 发消息"},
      {{{"message", "hi"}, {"conv_id", "nosuch"}}, true, 404, "not_found", "不存在或已被删除"},
      {{{"message", 5}}, true, 400, "bad_request", ""},
  };
  // Rows that need no model stand first, because once UseModel has run there is no way back. The
  // exchange makes it run at the first row asking for one and not again.
  bool model = false;
  for (const auto& c : cases) {
    if (c.model && !std::exchange(model, true)) UseModel();
    Reply r = Post("agent/chat", c.body);
    EXPECT_EQ(r.status, c.status) << c.body.dump() << r.raw;
    EXPECT_EQ(r.Code(), c.code) << c.body.dump();
    // An empty expected message means the wording is not checked, as for the row where the message
    // is the number 5.
    if (!c.message.empty()) {
      EXPECT_EQ(r.Message(), c.message) << c.body.dump();
    }
  }
  // None of the refused requests may have cost a model call.
  EXPECT_TRUE(fake_->Requests().empty());
}

TEST_F(AgentRoutesTest, TurnAsLines) {
  EXPECT_EQ(Post("system/info", JSON::object()).body["agent_ready"], false);
  UseModel();
  EXPECT_EQ(Post("system/info", JSON::object()).body["agent_ready"], true);
  // The article's number is looked up, not written down, because the tool call below has to name
  // it and the expected line repeats it.
  int64_t seq = app_->Library()->GetByDirectory("articles/旅游/京都三日")->seq;
  // The turn takes two model calls: the first asks for the read tool, the second gives the answer
  // in two deltas. Their usage is added up, so the stream must report 10 + 20 = 30 prompt and 1 +
  // 2 = 3 completion tokens.
  fake_->Push(
      {.toolCalls =
           {{.index = 0, .id = "c1", .name = "read", .argPieces = {fmt::format(R"({{"ref":"{}"}})", seq)}}},
       .finish = "tool_calls",
       .usage = {{10, 1}}});
  fake_->Push({.deltas = {"<b>", "&好"}, .usage = {{20, 2}}});
  auto conn = OpenChat({{"message", "京都那篇"}});
  auto lines = Rest(conn);
  ASSERT_EQ(lines.size(), 7u);
  std::vector<std::string> types;
  for (const auto& l : lines) types.push_back(Type(l));
  EXPECT_EQ(types, (std::vector<std::string>{"conversation", "tool_call", "tool_result", "text", "text",
                                             "usage", "done"}));
  std::string conv = JSON::parse(lines[0])["conv_id"];
  EXPECT_EQ(lines[1],
            fmt::format(R"({{"type":"tool_call","id":"c1","name":"read","args":{{"ref":"{}"}}}})", seq));
  // Compared as exact text, so "<" must go out as it is and not as an escape sequence.
  EXPECT_EQ(lines[3], R"({"type":"text","delta":"<b>"})");
  EXPECT_EQ(lines[5],
            R"({"type":"usage","usage":{"prompt_tokens":30,"completion_tokens":3,"cached_tokens":0}})");
  EXPECT_EQ(lines[6], R"({"type":"done","conv_id":")" + conv + R"(","text":"<b>&好"})");

  Reply msgs = Post("agent/messages", {{"conv_id", conv}});
  ASSERT_EQ(msgs.status, 200) << msgs.raw;
  // Four messages for one turn with a tool round, where a plain turn stores two, as the next test
  // shows.
  EXPECT_EQ(msgs.body["messages"].size(), 4u);
  EXPECT_EQ(msgs.body["conversation"]["origin"], "app");
}

TEST_F(AgentRoutesTest, TwoChatsOnOneConversationTakeTurns) {
  UseModel();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  bool first = true;
  // The first model call blocks until the promise is kept; later calls pass at once. Without this
  // hold the first turn could finish before the second was even sent, and the test would prove
  // nothing.
  fake_->OnRequest([&, released](const testkit::FakeRequest&) {
    if (std::exchange(first, false)) released.wait();
  });
  fake_->Push({.text = "一"});
  fake_->Push({.text = "二"});
  // The conversation is created beforehand because both chats name it, and an unknown conv_id is
  // refused with not_found.
  store::Conversation conv{.id = "shared", .title = "t"};
  ASSERT_TRUE(app_->DB()->CreateConversation(conv));

  auto a = OpenChat({{"conv_id", "shared"}, {"message", "第一"}});
  EXPECT_EQ(Type(Line(a)), "conversation");
  // Waiting until the model has been called makes sure the first turn is under way before the
  // second chat opens.
  ASSERT_TRUE(fake_->WaitRequests(1));
  auto b = OpenChat({{"conv_id", "shared"}, {"message", "第二"}});
  EXPECT_EQ(Type(Line(b)), "conversation");
  // The second turn waits for the first: its model call cannot have been made yet.
  EXPECT_EQ(fake_->Requests().size(), 1u);
  release.set_value();
  auto restA = Rest(a);
  ASSERT_FALSE(restA.empty());
  EXPECT_EQ(Type(restA.back()), "done");
  auto restB = Rest(b);
  ASSERT_FALSE(restB.empty());
  EXPECT_EQ(Type(restB.back()), "done");
  // The stored order is the real proof: question and answer of the first turn stand together
  // before those of the second, with no interleaving.
  auto stored = app_->DB()->ListMessages("shared", 0).value();
  std::vector<std::string> contents;
  for (const auto& m : stored) contents.push_back(m.content);
  EXPECT_EQ(contents, (std::vector<std::string>{"第一", "一", "第二", "二"}));
}

TEST_F(AgentRoutesTest, ClientHangUpStopsTheTurn) {
  UseModel();
  fake_->Push({.deltas = {"开始", "后面永远不来"}, .stallAfter = 2});
  auto conn = OpenChat({{"message", "写长一点"}});
  EXPECT_EQ(Type(Line(conn)), "conversation");
  EXPECT_EQ(Type(Line(conn)), "text");
  // The hang-up comes only once the model has stalled, so the turn cannot have ended by itself and
  // the closed connection is what stops it.
  ASSERT_TRUE(fake_->WaitStalled());
  conn.Close();
  // The stop happens on the server's side some time after Close, so the test waits for the log
  // entry before checking that the turn was not also logged as failed or timed out.
  auto stopped = log_->Await("chat stopped");
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(log_->All("chat failed").empty());
  EXPECT_TRUE(log_->All("chat timed out").empty());
}

TEST_F(AgentRoutesTest, HealthFixOpensItsOwnConversation) {
  UseModel();
  // The fixture has no duplicate titles, so there is nothing to fix. The answer is still status
  // 200, with the reason as an error line, and the next check shows that no empty conversation
  // stays behind.
  Reply none = Post("agent/chat", {{"mode", "health_fix"}, {"kinds", {"duplicate_title"}}});
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.raw, "{\"type\":\"error\",\"message\":\"体检没有发现需要处理的问题\"}\n");
  EXPECT_TRUE(app_->DB()->ListConversations("health", 0)->empty());

  fake_->Push({.text = "看过了"});
  auto conn = OpenChat({{"mode", "health_fix"}, {"message", "先修能自动修的"}});
  auto lines = Rest(conn);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(Type(lines.back()), "done");
  auto convs = app_->DB()->ListConversations("health", 0).value();
  ASSERT_EQ(convs.size(), 1u);
  EXPECT_TRUE(convs[0].title.starts_with("体检修复 ")) << convs[0].title;
  // The title carries the current time, so only its length is compared with a sample. That works
  // because month, day, hour and minute are padded to two digits.
  EXPECT_EQ(convs[0].title.size(), std::string("体检修复 12-31 09:05").size());
  // The last message sent to the model is the opening written by the server: the findings first,
  // the user's own words at the end.
  auto body = JSON::parse(fake_->Requests().back().body);
  std::string opening = body["messages"].back()["content"];
  EXPECT_TRUE(opening.starts_with("体检结果：共 3 篇文章，")) << opening;
  EXPECT_TRUE(opening.ends_with("用户补充：先修能自动修的")) << opening;
}

TEST_F(AgentRoutesTest, ToolsListedAndRunDirectly) {
  Reply tools = Post("agent/tools", JSON::object());
  ASSERT_EQ(tools.status, 200) << tools.raw;
  ASSERT_EQ(tools.body["tools"].size(), 15u);
  EXPECT_EQ(tools.body["tools"][0]["name"], "collect");
  EXPECT_EQ(tools.body["tools"][0]["schema"]["required"], JSON::array({"urls"}));
  EXPECT_EQ(tools.body["tools"][14]["name"], "recollect");

  // Tool names are matched by exact case: "Read" is unknown although "read" exists.
  Reply unknown = Post("agent/call_tool", {{"name", "Read"}, {"args", {{"ref", "1"}}}});
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.Message(), "没有这个工具：Read");

  // A known tool that fails answers with ok false and an error text, unlike an unknown tool, which
  // gets an error status.
  Reply failed = Post("agent/call_tool", {{"name", "read"}, {"args", {{"ref", "999999"}}}});
  EXPECT_EQ(failed.raw, "{\"ok\":false,\"result\":null,\"error\":\"找不到文章：999999\"}\n");

  // The user's own call needs no consent words.
  Reply deleted =
      Post("agent/call_tool",
           {{"name", "edit"}, {"args", {{"ref", "articles/thoughts/On-Caching"}, {"delete", true}}}});
  ASSERT_EQ(deleted.status, 200) << deleted.raw;
  EXPECT_EQ(deleted.body["ok"], true) << deleted.raw;
  EXPECT_EQ(deleted.body["result"]["note"], "已移入回收站（.orvane/trash）");
  EXPECT_FALSE(app_->Library()->GetByDirectory("articles/thoughts/On-Caching"));

  Reply stats = Post("agent/call_tool", {{"name", "stats"}});
  // The fixture holds three articles; after the deletion above the count must be two, so the order
  // of these calls matters.
  EXPECT_EQ(stats.body["result"]["total"], 2) << stats.raw;
}

}  // namespace
}  // namespace orvane::api
