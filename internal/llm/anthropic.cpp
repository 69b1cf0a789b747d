// The backend for the Anthropic Messages API: content blocks, tool use, the cache marker, plain
// and streamed exchanges, and its attempt rules.
#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/nesting.h"
#include "llm/backend.h"
#include "llm/wire.h"
#include "textutil/text.h"

namespace orvane::llm::detail {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Turns a provider-neutral request into a Messages API body and turns the answer, whole or
// streamed, back into a Response. Complete hands Once to Attempts, which may run it several times;
// each run builds the body anew with AnthropicBody, so a change made to the request between
// attempts takes effect. Once then takes one of two paths: ParseAnthropicReply reads a whole body,
// while AnthropicStream gathers events into shared state until Finish assembles the reply. Both
// paths count usage through ToUsage.
constexpr std::string_view kJSONInstruction = "只输出一个 JSON 对象，不要输出任何其它文字或代码围栏。";

// Holds nothing but the configuration; what a retry changes lives in Complete's own copy of the
// request, so it does not carry over to the next call.
class AnthropicBackend final : public Backend {
 public:
  explicit AnthropicBackend(BackendConfig c) : c_(std::move(c)) {}
  Result<Response> Complete(const Context& ctx, const std::string& model, Request req) override;

 private:
  Result<Response> Once(const Context& ctx, const std::string& model, const Request& req, ExchangeNote& note);
  netguard::Request NewRequest(const Context& ctx, std::string body) const;
  BackendConfig c_;
};

netguard::Request AnthropicBackend::NewRequest(const Context& ctx, std::string body) const {
  netguard::Request r{
      .method = "POST", .url = AnthropicEndpoint(c_.baseURL), .body = std::move(body), .ctx = ctx};
  SetHeader(r.headers, "Content-Type", "application/json");
  SetHeader(r.headers, "anthropic-version", "2023-06-01");
  if (!c_.key.empty()) SetHeader(r.headers, "x-api-key", c_.key);
  // Configured headers go last because SetHeader replaces an earlier one of the same name whatever
  // its case: a configured "X-Api-Key" wins over the key set above.
  for (const auto& [name, value] : c_.headers) SetHeader(r.headers, name, value);
  return r;
}

Result<Response> AnthropicBackend::Once(const Context& ctx, const std::string& model, const Request& req,
                                        ExchangeNote& note) {
  // The presence of onText alone decides between a streamed and a plain exchange.
  const bool stream = static_cast<bool>(req.onText);
  std::string body = TRY(AnthropicBody(model, stream, req));
  if (!stream) {
    auto res = TRY(PlainExchange(c_, ctx, model, NewRequest(ctx, std::move(body)), note));
    return ParseAnthropicReply(res.body);
  }
  AnthropicStream acc(req);
  // A failure here returns before Finish, so a broken stream yields no partial Response, even
  // though onText may already have passed some text on.
  TRY(StreamExchange(
      c_, ctx, model, NewRequest(ctx, std::move(body)),
      [&](std::string_view name, std::string_view data) { return acc.Event(name, data); },
      [&] { return acc.Progress(); }, note));
  Response out = acc.Finish();
  // Streamed arguments are joined from text fragments that were not parsed on the way, while the
  // plain path writes them out of parsed JSON; hence the check on this path.
  TRY(CheckToolCalls(out));
  return out;
}

Result<Response> AnthropicBackend::Complete(const Context& ctx, const std::string& model, Request req) {
  // The provider refused the cache marks: send the request without them.
  auto fix = [&](const Error& last) -> std::optional<std::string> {
    auto api = AsAPIError(last);
    // Also keeps the fix from repeating: once it has cleared req.cache, a second refusal that
    // mentions the cache ends here.
    if (!api || !req.cache) return std::nullopt;
    std::string msg = api->message;
    std::transform(msg.begin(), msg.end(), msg.begin(), [](unsigned char c) { return std::tolower(c); });
    if (msg.find("cache") == std::string::npos) return std::nullopt;
    // The lambda passed to Attempts reads this same req, so the next Once builds its body without
    // the mark.
    req.cache = false;
    return std::string("drop cache_control");
  };
  return Attempts(
      c_, ctx, Retries(ctx), model, req, [&](ExchangeNote& note) { return Once(ctx, model, req, note); },
      fix);
}

// The three input counts are added up, as the API reports cached tokens apart from input_tokens:
// 100 in, 2000 read and 300 created give prompt 2400 and cached 2000.
Usage ToUsage(int64_t in, int64_t out, int64_t cacheRead, int64_t cacheCreate) {
  return {.prompt = in + cacheRead + cacheCreate, .completion = out, .cached = cacheRead};
}

Usage ToUsage(const json* u) {
  if (!u) return {};
  return ToUsage(Int(*u, "input_tokens"), Int(*u, "output_tokens"), Int(*u, "cache_read_input_tokens"),
                 Int(*u, "cache_creation_input_tokens"));
}

}  // namespace

// Accepts a bare host, a base ending in /v1 or the full endpoint: "host/" gives
// "host/v1/messages", and so does "host/v1/". Trailing slashes must go first, or the suffix tests
// would miss.
std::string AnthropicEndpoint(std::string_view baseURL) {
  std::string base(textutil::TrimSpace(baseURL));
  while (!base.empty() && base.back() == '/') base.pop_back();
  // Reached for a base of nothing but spaces or slashes too.
  if (base.empty()) base = kAnthropicBase;
  if (base.ends_with("/messages")) return base;
  if (base.ends_with("/v1")) return base + "/messages";
  return base + "/v1/messages";
}

std::unique_ptr<Backend> NewAnthropicBackend(BackendConfig config) {
  return std::make_unique<AnthropicBackend>(std::move(config));
}

Result<std::string> AnthropicBody(const std::string& model, bool stream, const Request& req) {
  json messages = json::array();
  // Puts a block into the last message when that is a user one, else opens a new one, so user
  // turns never follow each other. Two tool results and then a user text become one message of
  // three blocks. Pushing relies on content being an array, which it is in each message built
  // here.
  auto userSide = [&](json block) {
    if (!messages.empty() && messages.back()["role"] == "user") {
      messages.back()["content"].push_back(std::move(block));
    } else {
      messages.push_back({{"role", "user"}, {"content", json::array({std::move(block)})}});
    }
  };
  for (const auto& m : req.messages) {
    if (m.role == "tool") {
      userSide({{"type", "tool_result"}, {"tool_use_id", m.toolCallID}, {"content", m.content}});
    } else if (m.role == "assistant") {
      json blocks = json::array();
      if (!textutil::TrimSpace(m.content).empty()) blocks.push_back({{"type", "text"}, {"text", m.content}});
      for (const auto& tc : m.toolCalls) {
        std::string_view args = textutil::TrimSpace(tc.arguments);
        // Arguments stored from an earlier reply are written out again here; ones nested too deeply
        // to write safely go as an empty input, like ones that do not parse.
        json input =
            args.empty() || !CheckJSONNesting(args) ? json::object() : json::parse(args, nullptr, false);
        if (input.is_discarded()) input = json::object();
        blocks.push_back(
            {{"type", "tool_use"}, {"id", tc.id}, {"name", tc.name}, {"input", std::move(input)}});
      }
      // An assistant turn with neither text nor tool calls is left out; the user blocks around it
      // then merge into one message.
      if (!blocks.empty()) messages.push_back({{"role", "assistant"}, {"content", std::move(blocks)}});
    } else {
      userSide({{"type", "text"}, {"text", m.content}});
    }
  }
  // Must come before the cache mark, which belongs on the very last block.
  if (req.json) userSide({{"type", "text"}, {"text", kJSONInstruction}});
  if (req.cache && !messages.empty()) {
    auto& content = messages.back()["content"];
    if (!content.empty()) content.back()["cache_control"] = {{"type", "ephemeral"}};
  }

  json body = {
      {"model", model}, {"max_tokens", req.maxTokens < 1 ? 4096 : req.maxTokens}, {"messages", messages}};
  if (!textutil::TrimSpace(req.system).empty()) body["system"] = req.system;
  if (req.temperature) body["temperature"] = *req.temperature;
  if (!req.tools.empty()) {
    json tools = json::array();
    for (const auto& t : req.tools) {
      json schema = {{"type", "object"}, {"properties", json::object()}};
      if (!t.parameters.empty()) {
        // Unlike bad arguments in the history, a bad schema fails the call, before anything is
        // sent.
        schema = json::parse(t.parameters, nullptr, false);
        if (schema.is_discarded()) return Fail("encode tool {}: parameters are not valid JSON", t.name);
      }
      tools.push_back(
          {{"name", t.name}, {"description", t.description}, {"input_schema", std::move(schema)}});
    }
    body["tools"] = std::move(tools);
  }
  if (stream) body["stream"] = true;
  return Dump(body);
}

Result<Response> ParseAnthropicReply(std::string_view body) {
  if (Status st = CheckJSONNesting(body); !st) return Fail(Wrap(st.error(), "decode response"));
  json doc;
  try {
    doc = json::parse(body);
  } catch (const json::exception& e) {
    return Fail(Error(ErrBadReply, fmt::format("decode response: {}", e.what())));
  }
  if (!doc.is_object()) return Fail(Error(ErrBadReply, "decode response: reply is not an object"));
  Response out;
  out.model = Str(doc, "model");
  out.finishReason = Str(doc, "stop_reason");
  out.usage = ToUsage(Obj(doc, "usage"));
  if (const json* content = Arr(doc, "content")) {
    for (const auto& block : *content) {
      if (!block.is_object()) continue;
      std::string type = Str(block, "type");
      if (type == "text") {
        out.text += Str(block, "text");
      } else if (type == "tool_use") {
        std::string args;
        // Arguments travel as JSON text in a Response, so the parsed input is written out again; a
        // missing or null one becomes "{}".
        if (auto in = block.find("input"); in != block.end() && !in->is_null()) args = Dump(*in);
        out.toolCalls.push_back(
            {.id = Str(block, "id"), .name = Str(block, "name"), .arguments = args.empty() ? "{}" : args});
      }
    }
  }
  return out;
}

AnthropicStream::AnthropicStream(const Request& req) : req_(req) {}

Status AnthropicStream::Event(std::string_view name, std::string_view data) {
  if (Status st = CheckJSONNesting(data); !st) return Fail(Wrap(st.error(), "decode response"));
  json ev = json::parse(data, nullptr, false);
  // Data that is not a JSON object is skipped without ending the stream.
  if (ev.is_discarded() || !ev.is_object()) return Ok();
  std::string kind = Str(ev, "type");
  // The type inside the data takes precedence; the event name of the stream is the fallback.
  if (kind.empty()) kind = std::string(name);
  // The events that carry part of the reply; "ping" and anything unknown only keep the line busy.
  static constexpr std::string_view kReplyEvents[] = {"message_start",       "content_block_start",
                                                      "content_block_delta", "content_block_stop",
                                                      "message_delta",       "message_stop"};
  if (std::find(std::begin(kReplyEvents), std::end(kReplyEvents), kind) != std::end(kReplyEvents))
    ++progress_;
  if (kind == "message_start") {
    if (const json* msg = Obj(ev, "message")) {
      out_.model = Str(*msg, "model");
      if (const json* u = Obj(*msg, "usage")) {
        inTokens_ = Int(*u, "input_tokens");
        outTokens_ = Int(*u, "output_tokens");
        cacheRead_ = Int(*u, "cache_read_input_tokens");
        cacheCreate_ = Int(*u, "cache_creation_input_tokens");
      }
    }
  } else if (kind == "content_block_start") {
    Block b;
    if (const json* cb = Obj(ev, "content_block"))
      b = {.kind = Str(*cb, "type"), .id = Str(*cb, "id"), .name = Str(*cb, "name")};
    // Keyed by the event's index, so that later argument fragments find their block.
    blocks_[Int(ev, "index")] = std::move(b);
  } else if (kind == "content_block_delta") {
    if (const json* d = Obj(ev, "delta")) {
      std::string type = Str(*d, "type");
      if (type == "text_delta") {
        std::string piece = Str(*d, "text");
        out_.text += piece;
        if (req_.onText) req_.onText(piece);
      } else if (type == "input_json_delta") {
        // Fragments are not valid JSON by themselves: {"a" and then :1} join to {"a":1}. One whose
        // index was never started is dropped.
        if (auto it = blocks_.find(Int(ev, "index")); it != blocks_.end())
          it->second.args += Str(*d, "partial_json");
      }
    }
  } else if (kind == "message_delta") {
    if (const json* d = Obj(ev, "delta")) {
      if (std::string stop = Str(*d, "stop_reason"); !stop.empty()) out_.finishReason = stop;
    }
    if (const json* u = Obj(ev, "usage")) {
      // The count is a running total, so it replaces the one from message_start: 1 and then 57
      // gives 57, not 58. A missing or zero count leaves the earlier one.
      if (int64_t n = Int(*u, "output_tokens"); n > 0) outTokens_ = n;
    }
  } else if (kind == "error") {
    std::string msg;
    if (const json* e = Obj(ev, "error")) msg = Str(*e, "message");
    // The error arrives inside an answer that began as a success, so it is given a 5xx status,
    // which the retry policy tries again unless text already reached the caller.
    return Fail(MakeAPIError(502, msg));
  }
  return Ok();
}

// Moves the gathered reply out, so it is to be called once, after the last event.
Response AnthropicStream::Finish() {
  Response out = std::move(out_);
  out.usage = ToUsage(inTokens_, outTokens_, cacheRead_, cacheCreate_);
  for (auto& [index, b] : blocks_) {
    // Text blocks need nothing here, as their pieces were added to out_.text on arrival.
    if (b.kind != "tool_use") continue;
    // A tool called without arguments may stream no fragments at all; "{}" matches what the plain
    // path gives.
    std::string args = textutil::TrimSpace(b.args).empty() ? std::string("{}") : std::move(b.args);
    out.toolCalls.push_back({.id = b.id, .name = b.name, .arguments = std::move(args)});
  }
  return out;
}

}  // namespace orvane::llm::detail
