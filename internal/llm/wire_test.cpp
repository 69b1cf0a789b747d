/*
 * Pins down the wire layer from both sides: the event-stream reader, endpoint building, request
 * bodies, decoded replies, error classes and model lists. Bodies are parsed back into JSON before
 * checking, so key order and spacing don't matter. Replies and errors are fed in as literal text
 * and compared as whole values. No network is involved; each case calls the functions directly.
 */
#include "llm/wire.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "llm/backend.h"

namespace orvane::llm::detail {
namespace {

using json = nlohmann::json;

// Owns copies of both strings, since the reader hands its callback string views. The defaulted
// comparison lets whole event lists be compared at once.
struct Seen {
  std::string event;
  std::string data;
  bool operator==(const Seen&) const = default;
};

// Feeds the input in chunks of the given size, which must be above zero or the loop would not
// advance. Finish comes last because an event without a closing blank line is still expected.
std::vector<Seen> ReadAll(std::string_view input, size_t piece) {
  std::vector<Seen> seen;
  SSEReader r([&](std::string_view e, std::string_view d) -> Status {
    seen.push_back({std::string(e), std::string(d)});
    return Ok();
  });
  for (size_t i = 0; i < input.size(); i += piece) EXPECT_TRUE(r.Feed(input.substr(i, piece)));
  EXPECT_TRUE(r.Finish());
  return seen;
}

// One input covers a comment, CRLF and LF endings, a padded event name, a missing space after the
// colon, two data lines joined by a newline, and the id and retry fields, which add nothing to the
// events. Extra blank lines yield no empty events.
TEST(SSEReader, EventsWhateverTheSplit) {
  const std::string input =
      ": comment\r\nevent: delta \ndata: one\ndata:two\n\nid: 7\nretry: 10\ndata: {\"x\":1}\n\n\n\ndata: "
      "last";
  const std::vector<Seen> want{{"delta", "one\ntwo"}, {"", "{\"x\":1}"}, {"", "last"}};
  // Size 1 splits every field name and the CRLF pair; size 1000 exceeds the input, so everything
  // arrives in one call.
  for (size_t piece : {1, 2, 3, 7, 1000}) EXPECT_EQ(ReadAll(input, piece), want) << piece;
}

TEST(SSEReader, HandlerErrorAndLongLineEndTheRead) {
  int calls = 0;
  SSEReader r([&](std::string_view, std::string_view) -> Status {
    ++calls;
    return Fail("stop here");
  });
  // Both events are in the same chunk, so a count of 1 shows that the first handler error stops
  // delivery at once. Finish then fails too.
  auto st = r.Feed("data: a\n\ndata: b\n\n");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "stop here");
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(r.Finish());

  // The second argument limits the line length to 8 here. "data: 1" has 7 characters and passes,
  // while the 9 of "data: 123" fail inside Feed, before any newline has arrived.
  SSEReader small([](std::string_view, std::string_view) { return Ok(); }, 8);
  EXPECT_TRUE(small.Feed("data: 1\n"));
  EXPECT_FALSE(small.Feed("data: 123"));
}

// An empty base selects the provider's public endpoint. Outer spaces and trailing slashes are
// dropped, and a base that already holds the full path is not extended twice. For Anthropic, "/v1"
// is added unless the base already ends in it.
TEST(Endpoints, BaseURLs) {
  EXPECT_EQ(OpenAIEndpoint(""), "https://api.openai.com/v1/chat/completions");
  EXPECT_EQ(OpenAIEndpoint(" http://h/v1// "), "http://h/v1/chat/completions");
  EXPECT_EQ(OpenAIEndpoint("http://h/v1/chat/completions/"), "http://h/v1/chat/completions");
  EXPECT_EQ(AnthropicEndpoint(""), "https://api.anthropic.com/v1/messages");
  EXPECT_EQ(AnthropicEndpoint("http://h/v1"), "http://h/v1/messages");
  EXPECT_EQ(AnthropicEndpoint("http://h/v1/messages/"), "http://h/v1/messages");
  EXPECT_EQ(AnthropicEndpoint("http://h/proxy"), "http://h/proxy/v1/messages");
  EXPECT_TRUE(IsOpenRouter("https://openrouter.ai/api/v1"));
  EXPECT_FALSE(IsOpenRouter("https://api.openai.com/v1"));
}

TEST(OpenAIBody, FieldsAndSwitches) {
  Request req{.system = "sys",
              .messages = {{.role = "user", .content = "hi"},
                           {.role = "assistant", .toolCalls = {{.id = "c1", .name = "f", .arguments = " "}}},
                           {.role = "tool", .content = "42", .toolCallID = "c1"}},
              .maxTokens = 100,
              .temperature = 0.2,
              .json = true,
              .quick = true};
  // The system text becomes message 0, which shifts the request's own messages by one: the
  // assistant turn is at index 2 and the tool result at index 3. The assistant's blank arguments
  // are sent as an empty object.
  json full = json::parse(OpenAIBody("m", {.stream = true, .openRouter = true}, req).value());
  EXPECT_EQ(full["max_tokens"], 100);
  EXPECT_EQ(full["temperature"], 0.2);
  EXPECT_EQ(full["response_format"]["type"], "json_object");
  EXPECT_EQ(full["reasoning"]["effort"], "low");
  EXPECT_EQ(full["stream_options"]["include_usage"], true);
  EXPECT_EQ(full["messages"][0], json({{"role", "system"}, {"content", "sys"}}));
  EXPECT_TRUE(full["messages"][2]["content"].is_null());
  EXPECT_EQ(full["messages"][2]["tool_calls"][0]["function"]["arguments"], "{}");
  EXPECT_EQ(full["messages"][3]["tool_call_id"], "c1");

  // The request, streaming and OpenRouter settings are unchanged, so each missing field is due to
  // its drop switch alone.
  json trimmed = json::parse(OpenAIBody("m",
                                        {.useMaxCompletionTokens = true,
                                         .dropTemperature = true,
                                         .dropResponseFormat = true,
                                         .dropStreamOptions = true,
                                         .dropReasoning = true,
                                         .stream = true,
                                         .openRouter = true},
                                        req)
                                 .value());
  EXPECT_EQ(trimmed["max_completion_tokens"], 100);
  for (auto key : {"max_tokens", "temperature", "response_format", "reasoning", "stream_options"}) {
    // Absence is tested with contains because operator[] on a non-const json object would insert
    // the missing key as null.
    EXPECT_FALSE(trimmed.contains(key)) << key;
  }

  // The request keeps json and quick set from above, so the missing fields below come from the
  // tools and the default options. A limit of 0 sends no limit at all.
  req.maxTokens = 0;
  req.tools = {{.name = "t", .description = "d"}};
  json tools = json::parse(OpenAIBody("m", {}, req).value());
  EXPECT_FALSE(tools.contains("max_tokens"));
  EXPECT_FALSE(tools.contains("response_format"));  // tools and JSON mode do not mix
  EXPECT_FALSE(tools.contains("reasoning"));        // not OpenRouter
  EXPECT_EQ(tools["tools"][0]["function"]["parameters"],
            json({{"type", "object"}, {"properties", json::object()}}));
  // A tool schema that does not parse fails the whole body instead of being replaced by the empty
  // default.
  req.tools[0].parameters = "{broken";
  EXPECT_FALSE(OpenAIBody("m", {}, req));
}

TEST(AnthropicBody, TurnsBlocksAndMarkers) {
  Request req{
      .system = "   ",
      .messages = {{.role = "user", .content = "q"},
                   {.role = "tool", .content = "r1", .toolCallID = "a"},
                   {.role = "tool", .content = "r2", .toolCallID = "b"},
                   {.role = "user", .content = "next"},
                   {.role = "assistant", .content = " "},
                   {.role = "assistant", .toolCalls = {{.id = "x", .name = "f", .arguments = "not json"}}}},
      .json = true,
      .cache = true};
  json b = json::parse(AnthropicBody("m", false, req).value());
  EXPECT_FALSE(b.contains("system"));
  EXPECT_EQ(b["max_tokens"], 4096);
  // Six messages collapse into three turns: neighbours of the same side are merged, with tool
  // results counted as user content. The blank assistant text leaves no block, so only the tool
  // call remains in that turn.
  ASSERT_EQ(b["messages"].size(), 3u);
  const auto& user = b["messages"][0]["content"];
  ASSERT_EQ(user.size(), 4u);
  EXPECT_EQ(user[1]["type"], "tool_result");
  EXPECT_EQ(user[3]["text"], "next");
  const auto& assistant = b["messages"][1]["content"];
  ASSERT_EQ(assistant.size(), 1u);
  // Unlike a broken tool schema, unparsable call arguments are replaced by an empty object.
  EXPECT_EQ(assistant[0]["input"], json::object());
  // The JSON instruction opens a new user turn after the assistant and carries the cache marker.
  const auto& last = b["messages"][2]["content"];
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0]["cache_control"]["type"], "ephemeral");
  EXPECT_EQ(user.back().count("cache_control"), 0u);
}

TEST(Replies, PlainDecoding) {
  auto oa = ParseOpenAIReply(
      R"({"model":"m","choices":[{"message":{"content":[{"type":"text","text":"a"},{"type":"image"},{"text":"b"}],
      "tool_calls":[{"id":"c","function":{"name":"f","arguments":"{}"}}]},"finish_reason":"length"}],
      "usage":{"prompt_tokens":5,"completion_tokens":2,"prompt_tokens_details":{"cached_tokens":0},"prompt_cache_hit_tokens":3}})");
  ASSERT_TRUE(oa);
  EXPECT_EQ(oa->text, "ab");
  EXPECT_TRUE(oa->Truncated());
  // The zero in the details does not hide the other cache counter, so the cached count is 3.
  EXPECT_EQ(oa->usage, (Usage{5, 2, 3}));
  EXPECT_EQ(oa->toolCalls, (std::vector<ToolCall>{{"c", "f", "{}"}}));
  EXPECT_EQ(ParseOpenAIReply(R"({"choices":[]})").error().Text(), "empty response (no choices)");
  EXPECT_TRUE(ParseOpenAIReply("<html>").error().Text().starts_with("decode response: "));

  auto an =
      ParseAnthropicReply(R"({"model":"c","stop_reason":"end_turn","content":[{"type":"text","text":"x"},
      {"type":"tool_use","id":"t","name":"n","input":{"k":1}},{"type":"tool_use","id":"u","name":"n"}],
      "usage":{"input_tokens":10,"output_tokens":5,"cache_read_input_tokens":100,"cache_creation_input_tokens":20}})");
  ASSERT_TRUE(an);
  // Input is the sum 10 + 100 + 20 = 130, as cache reads and cache writes are reported apart from
  // it; the 100 read is also kept as the cached count.
  EXPECT_EQ(an->usage, (Usage{130, 5, 100}));
  EXPECT_EQ(an->toolCalls, (std::vector<ToolCall>{{"t", "n", R"({"k":1})"}, {"u", "n", "{}"}}));
}

TEST(APIErrors, BodiesAndClasses) {
  auto from = [](int status, std::string body) {
    return AsAPIError(APIErrorFrom({.status = status, .body = std::move(body)})).value();
  };
  EXPECT_EQ(from(400, R"({"error":{"message":"bad temperature"}})").message, "bad temperature");
  EXPECT_EQ(from(401, R"({"message":"no key"})").message, "no key");
  // The body is not JSON, so its trimmed text becomes the message, cut from 1013 characters to
  // 500.
  auto html = from(502, "  <html>" + std::string(1000, 'x') + "</html> ");
  EXPECT_EQ(html.status, 502);
  EXPECT_EQ(html.message.size(), 500u);
  EXPECT_EQ(APIErrorFrom({.status = 429, .body = "slow"}).Text(), "llm api error 429: slow");

  // A long key is hidden wherever it appears; a short placeholder only where it is a word of its own.
  struct {
    std::string message, key, masked;
  } masks[] = {
      {"Incorrect API key provided: sk-abcdef123456.", "sk-abcdef123456", "Incorrect API key provided: ***."},
      {"keysk-abcdef123456glued", "sk-abcdef123456", "key***glued"},
      {"Model not found: EMPTY", "EMPTY", "Model not found: ***"},
      {"The request body is EMPTYISH or empty", "EMPTY", "The request body is EMPTYISH or empty"},
      {"invalid x-api-key header", "x", "invalid x-api-key header"},
      {"key x rejected", "x", "key *** rejected"},
      {"kinda broken: token k invalid", "k", "kinda broken: token *** invalid"},
      {"nothing to hide", "", "nothing to hide"},
  };
  // A hyphen counts as part of a word, which keeps "x-api-key" whole for the key "x". An empty key
  // masks nothing.
  for (const auto& m : masks) EXPECT_EQ(MaskKey(m.message, m.key), m.masked) << m.message;

  // Wrapped provider errors keep their class.
  Error wrapped = Wrap(MakeAPIError(429, "You EXCEEDED your current quota"), "call");
  EXPECT_TRUE(QuotaExhausted(wrapped));
  EXPECT_FALSE(Retryable(wrapped));
  EXPECT_TRUE(Retryable(MakeAPIError(503, "x")));
  EXPECT_FALSE(Retryable(MakeAPIError(404, "x")));
  EXPECT_FALSE(Retryable(Error(ErrUnreachable, "connection refused")));
  EXPECT_TRUE(Retryable(Error(ErrConnectionLost, "connection reset by peer")));
  EXPECT_FALSE(Retryable(Error(ErrTimeout, "timeout awaiting response headers")));
}

TEST(ModelList, IDs) {
  // Trimming comes before the prefix is removed, so " models/m1 " becomes "m1". The empty id is
  // dropped and the repeated "m2" kept once.
  auto ids = ParseModelList(
      R"({"data":[{"id":" models/m1 "},{"id":"m2"}],"models":[{"id":"m2"},{"name":"models/m3"},{"id":""}]})");
  EXPECT_EQ(ids.value(), (std::vector<std::string>{"m1", "m2", "m3"}));
  std::string many = R"({"data":[)";
  // Ids run downwards from m599, padded so that text order equals number order. Ending at m499
  // proves the cap is applied after sorting; cutting first would have kept m100 to m599.
  for (int i = 0; i < 600; ++i) many += (i ? "," : "") + fmt::format(R"({{"id":"m{:03}"}})", 599 - i);
  auto capped = ParseModelList(many + "]}").value();
  ASSERT_EQ(capped.size(), 500u);
  EXPECT_EQ(capped.front(), "m000");
  EXPECT_EQ(capped.back(), "m499");
  EXPECT_FALSE(ParseModelList("[1,2]"));
}

}  // namespace
}  // namespace orvane::llm::detail
