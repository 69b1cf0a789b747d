/*
 * Checks how JSON from the core becomes typed values, and what a caller is told when it does not.
 * Decode matches snake_case keys to the fields of a type, keeps keys that are data as they came,
 * and reports a failure as a kind plus a path. Free-form parts become a JSONValue, which has its
 * own display text, equality and hash. The remaining tests cover the error built from an HTTP
 * answer and the splitter that cuts pieces of text into lines. Nothing here starts a process.
 */
#include "Core/decoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Core/api_error.h"
#include "Core/line_splitter.h"
#include "Core/records.h"

namespace orvane::app {
namespace {

// Underscores vanish and the letter after one is raised, except at the start: "_private" gives
// "private". A digit has no upper case, so "last_7_days" gives "last7Days". Raising follows
// Unicode and may lengthen the text, as "ß" becomes "SS".
TEST(Camel, ConvertsSnakeCaseKeys) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"conv_id", "convId"},
      {"tool_call_id", "toolCallId"},
      {"base_url", "baseUrl"},
      {"last_7_days", "last7Days"},
      {"_private", "private"},
      {"trailing_", "trailing"},
      {"two__words", "twoWords"},
      {"_", ""},
      {"__", ""},
      {"keep_Upper", "keepUpper"},
      {"plain", "plain"},
      {"", ""},
      {"a_ß", "aSS"},
      {"x_é", "xÉ"},
  };
  for (const auto& c : cases) EXPECT_EQ(Camel(c.in), c.want) << c.in;
}

TEST(Decoder, LeavesDataKeysAsSentAndConvertsFieldNames) {
  // A state this app does not know is left out of the counts.
  auto list = Decode<JobListOut>(R"({"jobs":[],"counts":{"needs_decision":2,"queued":1,"paused":4}})");
  ASSERT_TRUE(list) << list.error().Describe();
  EXPECT_EQ(list->counts,
            (std::map<jobs::State, int64_t>{{jobs::State::NeedsDecision, 2}, {jobs::State::Queued, 1}}));

  auto providers = Decode<ProvidersOut>(
      R"({"providers":[{"id":"p","name":"P","kind":"openai","base_url":"http://x","models":[],
          "headers":{"X-Api_Key":"v","x_y":"w"},"use_proxy":true,"has_key":false}],
          "roles":{"agent_role":{"provider":"p","model":"m","max_tokens":0,"temperature":1}}})");
  ASSERT_TRUE(providers) << providers.error().Describe();
  // base_url is a field name and is matched to baseURL, whereas header names and role names are
  // map keys. Converting those too would turn "x_y" into "xY" and lose the name the user gave.
  EXPECT_EQ(providers->providers[0].baseURL, "http://x");
  EXPECT_TRUE(providers->providers[0].headers.contains("X-Api_Key"));
  EXPECT_TRUE(providers->providers[0].headers.contains("x_y"));
  EXPECT_TRUE(providers->roles.contains("agent_role"));
  // The JSON holds the integer 1; a floating-point field accepts it.
  EXPECT_EQ(providers->roles.at("agent_role").temperature, 1.0);

  auto event = Decode<AgentEvent>(
      R"({"type":"tool_call","conv_id":"c","args":{"dry_run":true,"nested":{"max_chars":3}}})");
  ASSERT_TRUE(event) << event.error().Describe();
  EXPECT_EQ(event->convID, "c");
  ASSERT_TRUE(event->args && event->args->AsObject());
  EXPECT_TRUE(event->args->AsObject()->contains("dry_run"));
  // Keys inside free-form arguments stay as sent at every depth checked here, so max_chars does
  // not become maxChars.
  EXPECT_TRUE(event->args->AsObject()->at("nested").AsObject()->contains("max_chars"));
}

// The detail of a decode failure names the kind and the path in field names.
TEST(Decoder, FailuresNameTheKindAndThePath) {
  // A quoted "2" or a null is the wrong type, while 1.5 or a 20-digit number is a number that does
  // not fit the field and counts as corrupted. For a missing field the text is the container's
  // path, a dot and the field, so at the top level it starts with the dot: ".startedAt". Broken
  // text has no path, which leaves the trailing space.
  struct Case {
    std::string json, want;
  } cases[] = {
      {R"({"pid":1,"port":2,"token":"t","version":"v"})", "缺少字段 .startedAt"},
      {R"({"pid":1,"port":"2","token":"t","version":"v","started_at":0})", "类型不符 port"},
      {R"({"pid":1,"port":null,"token":"t","version":"v","started_at":0})", "类型不符 port"},
      {R"({"pid":1,"port":99999999999999999999,"token":"t","version":"v","started_at":0})", "数据损坏 port"},
      {R"({"pid":1.5,"port":2,"token":"t","version":"v","started_at":0})", "数据损坏 pid"},
      {R"({"pid":1,"port":2,"token":"t","version":"v","started_at":0)", "数据损坏 "},
      {"not json", "数据损坏 "},
      {"[1]", "类型不符 "},
      {"null", "类型不符 "},
  };
  for (const auto& c : cases) {
    auto hs = Decode<Handshake>(c.json);
    ASSERT_FALSE(hs) << c.json;
    EXPECT_EQ(hs.error().Describe(), c.want) << c.json;
  }
  // Array positions are part of the path: the first job has an id but no kind, hence
  // "jobs.0.kind".
  auto nested = Decode<JobListOut>(R"({"jobs":[{"id":"a"}],"counts":{}})");
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().Describe(), "缺少字段 jobs.0.kind");
  // A deeply nested free-form value is refused, not a stack overflow.
  std::string deep = R"({"type":"x","args":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  // The brackets balance and the document is valid JSON, so depth is the only ground for refusing
  // it.
  EXPECT_FALSE(Decode<AgentEvent>(deep));
}

// A bare string is shown without quotes, a bare 3 as "3.0" and a bare null as "<null>", but inside
// an array or object they keep their JSON form. Object keys come out sorted. The limit counts
// visible characters, and the ellipsis comes on top of it: with limit 2, "é👍🏽x" keeps the accented
// letter and the emoji with its skin tone, then adds "…".
TEST(JSONValue, ReadsEveryKindAndCompactsForDisplay) {
  struct Case {
    std::string json;
    size_t limit;
    std::string want;
  } cases[] = {
      {R"({"b":1,"a":[true,null,"x/y"]})", 100, R"({"a":[true,null,"x/y"],"b":1})"},
      {R"("a/b")", 100, "a/b"},
      {"3", 100, "3.0"},
      {"[3]", 100, "[3]"},
      {"0.5", 100, "0.5"},
      {"null", 100, "<null>"},
      {"true", 100, "true"},
      {R"("abcd")", 4, "abcd"},
      {R"("abcde")", 4, "abcd…"},
      {R"("ab")", 0, "…"},
      {R"("é👍🏽x")", 2, "é👍🏽…"},
      {R"({"k":"line\nbreak \"q\""})", 100, R"({"k":"line\nbreak \"q\""})"},
  };
  for (const auto& c : cases) {
    auto v = JSONValue::Parse(c.json);
    ASSERT_TRUE(v) << c.json;
    EXPECT_EQ(v->Compact(c.limit), c.want) << c.json;
  }
  auto one = JSONValue::Parse("1");
  auto yes = JSONValue::Parse("true");
  auto text = JSONValue::Parse(R"("1")");
  // Equality respects the kind: the number 1, true and the string "1" all print alike or convert
  // easily, yet must stay different.
  EXPECT_NE(*one, *yes);
  EXPECT_NE(*one, *text);
  auto zero = JSONValue::Parse("0");
  auto negZero = JSONValue::Parse("-0.0");
  EXPECT_EQ(*zero, *negZero);
  // Zero and negative zero compare equal but differ in their bits, so hashing the raw bits would
  // break the rule that equal values have equal hashes.
  EXPECT_EQ(zero->Hash(), negZero->Hash());
  auto ab = JSONValue::Parse(R"({"a":1,"b":[2]})");
  auto ba = JSONValue::Parse(R"({"b":[2],"a":1})");
  EXPECT_EQ(*ab, *ba);
  EXPECT_EQ(ab->Hash(), ba->Hash());
}

// Values are read by recursion: a document nested beyond the shared bound is refused as broken
// instead of overflowing the stack, wherever it arrives.
TEST(Decoder, RefusesDeeplyNestedDocuments) {
  const std::string deep = std::string(50000, '[') + std::string(50000, ']');
  auto value = JSONValue::Parse(deep);
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().kind, DecodeErrorKind::Corrupted);
  EXPECT_FALSE(Decode<AgentEvent>(R"({"type":"tool","args":)" + deep + "}"));
  // This parser has no error to return, so a refused document shows up as an empty list.
  EXPECT_TRUE(ParseStoredToolCalls(deep).empty());
  // A depth of 100 is still accepted, which keeps the bound from being set too low for ordinary
  // data.
  EXPECT_TRUE(JSONValue::Parse(std::string(100, '[') + std::string(100, ']')));
}

TEST(APIError, TextsAndTheEnvelope) {
  EXPECT_EQ(APIError::Unreachable("").message, "无法连接到 Orvane 核心进程");
  EXPECT_EQ(APIError::Unreachable(kCoreNotReady).message, "无法连接到 Orvane 核心进程（核心尚未就绪）");
  EXPECT_EQ(APIError::Stalled(47).message, "核心已经 47 秒没有任何响应");
  EXPECT_EQ(APIError::Decode("system/info", "缺少字段 .pid").message,
            "核心返回的数据无法解析（system/info）：缺少字段 .pid");

  // If the envelope has an error object, a missing, null or empty code becomes "error" and such a
  // message becomes the status text. If error is not an object, or a field has the wrong type, the
  // whole envelope is dropped: code 7 also discards the valid message "m" and yields "http_400".
  struct Case {
    int status;
    std::string body, code, message;
  } cases[] = {
      {404, R"({"error":{"code":"not_found","message":"没有这篇文章"}})", "not_found", "没有这篇文章"},
      {500, "", "http_500", "请求失败（500）"},
      {400, R"({"error":{"message":"坏请求"}})", "error", "坏请求"},
      {400, R"({"error":{}})", "error", "请求失败（400）"},
      {400, R"({"error":null})", "http_400", "请求失败（400）"},
      {400, "{}", "http_400", "请求失败（400）"},
      {400, R"({"error":{"code":7,"message":"m"}})", "http_400", "请求失败（400）"},
      {400, R"({"error":"text"})", "http_400", "请求失败（400）"},
      {401, R"({"error":{"code":null,"message":null}})", "error", "请求失败（401）"},
      {500, R"({"error":{"code":"","message":""}})", "error", "请求失败（500）"},
      {502, "<html>bad gateway</html>", "http_502", "请求失败（502）"},
  };
  for (const auto& c : cases) {
    APIError e = APIError::FromAnswer(c.status, c.body);
    EXPECT_EQ(e.status, c.status) << c.body;
    EXPECT_EQ(e.code, c.code) << c.body;
    EXPECT_EQ(e.message, c.message) << c.body;
  }
  // An error answer cut at 65537 bytes no longer parses: the status fallback.
  std::string big = R"({"error":{"code":"x","message":")" + std::string(100000, 'a') + "\"}}";
  EXPECT_EQ(APIError::FromAnswer(500, std::string_view(big).substr(0, 65537)).code, "http_500");
}

TEST(LineSplitter, CutsAtEveryBreakAcrossPieces) {
  struct Case {
    std::vector<std::string> pieces;
    std::vector<std::string> want;
  } cases[] = {
      {{"a\nb\n"}, {"a", "b"}},       {{"a\r\nb\r\n"}, {"a", "b"}},
      {{"a\r", "\nb\n"}, {"a", "b"}}, {{"a\rb\r"}, {"a", "b"}},
      {{"\n\n\r\n", "\n"}, {}},       {{"par", "tial", "\nnext"}, {"partial", "next"}},
      {{"x\n\ny"}, {"x", "y"}},
  };
  for (const auto& c : cases) {
    LineSplitter s;
    std::vector<std::string> got;
    // The line arrives as a view, so it is copied into a string before the call returns.
    auto sink = [&](std::string_view line) { got.emplace_back(line); };
    for (const auto& p : c.pieces) s.Feed(p, sink);
    // Finish hands over a last line that has no break. Without it "next" and "y" would be missing,
    // while blank lines produce no call at all.
    s.Finish(sink);
    EXPECT_EQ(got, c.want) << c.pieces[0];
  }
}

}  // namespace
}  // namespace orvane::app
