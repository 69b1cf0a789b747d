// The backend for every service that speaks the OpenAI chat-completions protocol: the request
// body with its compatibility switches, plain and streamed exchanges, and the attempt rules.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>

#include "base/nesting.h"
#include "llm/backend.h"
#include "llm/wire.h"
#include "textutil/text.h"

namespace orvane::llm::detail {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Every field starts false, so the first attempt sends the full request. A field only ever goes
// from false to true, set by fix in Complete, so a later attempt keeps the concessions made before
// it.
struct Switches {
  bool useMaxCompletionTokens = false;
  bool dropTemperature = false;
  bool dropResponseFormat = false;
  bool dropStreamOptions = false;
  bool dropReasoning = false;
};

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char can hold for non-ASCII bytes.
std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Anything but an object yields all zeros, which OpenAIStream::Finish takes as a sign to estimate
// instead.
Usage ToUsage(const json& u) {
  Usage out;
  if (!u.is_object()) return out;
  out.prompt = Int(u, "prompt_tokens");
  out.completion = Int(u, "completion_tokens");
  int64_t cached = 0;
  if (auto d = u.find("prompt_tokens_details"); d != u.end() && d->is_object())
    cached = Int(*d, "cached_tokens");
  // Services report cache hits in one of two places. The nested count wins unless it is missing or
  // 0: with no cached_tokens and prompt_cache_hit_tokens at 600, cached becomes 600.
  out.cached = cached != 0 ? cached : Int(u, "prompt_cache_hit_tokens");
  return out;
}

// Complete hands Once to Attempts as the work of one attempt; Once builds the body and picks Plain
// or Stream. The object keeps only its configuration: switches live in Complete's frame, so what
// one call learns about a provider is not carried to the next.
class OpenAIBackend final : public Backend {
 public:
  explicit OpenAIBackend(BackendConfig c) : c_(std::move(c)) {}

  Result<Response> Complete(const Context& ctx, const std::string& model, Request req) override;

 private:
  Result<Response> Once(const Context& ctx, const std::string& model, const Request& req, const Switches& sw,
                        ExchangeNote& note);
  Result<Response> Plain(const Context& ctx, const std::string& model, std::string body, ExchangeNote& note);
  Result<Response> Stream(const Context& ctx, const std::string& model, const Request& req, std::string body,
                          ExchangeNote& note);
  netguard::Request NewRequest(const Context& ctx, std::string body) const;

  BackendConfig c_;
};

// An empty key sends no Authorization header at all, which suits servers that need none. The
// configured headers are applied last, after the two set here.
netguard::Request OpenAIBackend::NewRequest(const Context& ctx, std::string body) const {
  netguard::Request r{
      .method = "POST", .url = OpenAIEndpoint(c_.baseURL), .body = std::move(body), .ctx = ctx};
  SetHeader(r.headers, "Content-Type", "application/json");
  if (!c_.key.empty()) SetHeader(r.headers, "Authorization", "Bearer " + c_.key);
  for (const auto& [name, value] : c_.headers) SetHeader(r.headers, name, value);
  return r;
}

// The body is built anew for each attempt, since sw may have changed since the last one. A body
// that can't be built, such as one with a broken tool schema, fails here before any exchange
// starts.
Result<Response> OpenAIBackend::Once(const Context& ctx, const std::string& model, const Request& req,
                                     const Switches& sw, ExchangeNote& note) {
  bool stream = static_cast<bool>(req.onText);
  std::string body = TRY(OpenAIBody(model,
                                    {.useMaxCompletionTokens = sw.useMaxCompletionTokens,
                                     .dropTemperature = sw.dropTemperature,
                                     .dropResponseFormat = sw.dropResponseFormat,
                                     .dropStreamOptions = sw.dropStreamOptions,
                                     .dropReasoning = sw.dropReasoning,
                                     .stream = stream,
                                     .openRouter = IsOpenRouter(c_.baseURL)},
                                    req));
  return stream ? Stream(ctx, model, req, std::move(body), note) : Plain(ctx, model, std::move(body), note);
}

Result<Response> OpenAIBackend::Plain(const Context& ctx, const std::string& model, std::string body,
                                      ExchangeNote& note) {
  auto res = TRY(PlainExchange(c_, ctx, model, NewRequest(ctx, std::move(body)), note));
  Response out = TRY(ParseOpenAIReply(res.body));
  // Tool arguments arrive as JSON text inside a JSON string, so the nesting check on the whole
  // body doesn't see how deep they go. They need this check of their own.
  TRY(CheckToolCalls(out));
  return out;
}

Result<Response> OpenAIBackend::Stream(const Context& ctx, const std::string& model, const Request& req,
                                       std::string body, ExchangeNote& note) {
  OpenAIStream acc(req);
  // The event name is ignored because Event tells chunks apart by their fields. Both lambdas refer
  // to acc on this frame, so they are valid only while StreamExchange runs.
  TRY(StreamExchange(
      c_, ctx, model, NewRequest(ctx, std::move(body)),
      [&](std::string_view, std::string_view data) { return acc.Event(data); },
      [&] { return acc.Progress(); }, note));
  // Reached only when the exchange succeeded; on failure TRY returns first and the text gathered
  // so far is not returned.
  Response out = acc.Finish();
  TRY(CheckToolCalls(out));
  return out;
}

// sw is shared by reference between the two lambdas given to Attempts: fix flips a switch, and the
// next Once builds its body from the changed set.
Result<Response> OpenAIBackend::Complete(const Context& ctx, const std::string& model, Request req) {
  Switches sw;
  const bool openRouter = IsOpenRouter(c_.baseURL);
  // The provider refused a field of the request: drop or rename it, one field at a time.
  auto fix = [&](const Error& last) -> std::optional<std::string> {
    auto api = AsAPIError(last);
    if (!api) return std::nullopt;
    std::string msg = Lower(api->message);
    auto has = [&](std::string_view word) { return msg.find(word) != std::string::npos; };
    struct Fix {
      bool when;
      bool* sw;
      std::string_view name;
    };
    // The first row that matches and is still off wins, so one call of fix changes one field. If a
    // message names both max_completion_tokens and temperature, the first call renames the limit
    // and a second call with the same message drops the temperature. As each switch turns on once,
    // fix can offer at most five changes per Complete.
    Fix fixes[] = {
        {has("max_completion_tokens"), &sw.useMaxCompletionTokens, "max_completion_tokens"},
        {has("temperature"), &sw.dropTemperature, "drop temperature"},
        {has("response_format") || has("json_object") || has("json mode"), &sw.dropResponseFormat,
         "drop response_format"},
        {has("stream_options"), &sw.dropStreamOptions, "drop stream_options"},
        {has("reasoning"), &sw.dropReasoning, "drop reasoning"},
    };
    for (auto& f : fixes) {
      if (f.when && !*f.sw) {
        *f.sw = true;
        return std::string(f.name);
      }
    }
    // A quick request to OpenRouter carries a reasoning field the caller never asked for by name.
    // When the error points to no switch still off, that field is given up once before fix reports
    // nothing left to try.
    if (req.quick && openRouter && !sw.dropReasoning) {
      sw.dropReasoning = true;
      return std::string("drop reasoning");
    }
    return std::nullopt;
  };
  return Attempts(
      c_, ctx, Retries(ctx), model, req, [&](ExchangeNote& note) { return Once(ctx, model, req, sw, note); },
      fix);
}

}  // namespace

// Accepts a base or a full endpoint: a path of "/v1//" becomes "/v1/chat/completions", and one
// already ending in "/chat/completions" is kept. Blank text, or nothing but slashes, falls back to
// kOpenAIBase.
std::string OpenAIEndpoint(std::string_view baseURL) {
  std::string base(textutil::TrimSpace(baseURL));
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.empty()) base = kOpenAIBase;
  if (base.ends_with("/chat/completions")) return base;
  return base + "/chat/completions";
}

// Looks for the host name anywhere in the text, in any letter case; a blank base gives false.
bool IsOpenRouter(std::string_view baseURL) {
  return Lower(baseURL).find("openrouter.ai") != std::string::npos;
}

std::unique_ptr<Backend> NewOpenAIBackend(BackendConfig config) {
  return std::make_unique<OpenAIBackend>(std::move(config));
}

// ---- the wire format, kept apart from the exchanges so fuzzers and tests reach it ----

int64_t Int(const json& obj, std::string_view key) {
  // A missing key, null, string or boolean counts as 0, so callers can't tell absent from zero.
  // Floats lose their fraction: 12.9 gives 12.
  auto it = obj.find(key);
  if (it == obj.end()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_unsigned()) return static_cast<int64_t>(it->get<uint64_t>());
  if (it->is_number_float()) {
    // A peer's float may lie outside int64_t (or be NaN); converting it then is undefined.
    double v = it->get<double>();
    // Written as a negated range so that NaN, which fails every comparison, also lands on 0. The
    // bound sits just below 2^63, about 9.22e18.
    if (!(v > -9.2e18 && v < 9.2e18)) return 0;
    return static_cast<int64_t>(v);
  }
  return 0;
}

std::string Str(const json& obj, std::string_view key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The pointer leads into obj, so it is valid only as long as obj lives unchanged. A null value
// counts as absent.
const json* Obj(const json& obj, std::string_view key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_object() ? &*it : nullptr;
}

const json* Arr(const json& obj, std::string_view key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_array() ? &*it : nullptr;
}

// With the replace handler, invalid UTF-8 in a prompt, such as a character cut in half, is sent as
// a replacement character; the default handler would throw.
std::string Dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

Status CheckToolCalls(const Response& r) {
  for (const auto& tc : r.toolCalls) {
    if (Status st = CheckJSONNesting(tc.arguments); !st)
      return Fail(Wrap(st.error(), "decode response: tool input"));
  }
  return Ok();
}

Result<std::string> OpenAIBody(const std::string& model, const OpenAIBodyOptions& o, const Request& req) {
  json messages = json::array();
  if (!req.system.empty()) messages.push_back({{"role", "system"}, {"content", req.system}});
  for (const auto& m : req.messages) {
    if (m.role == "tool") {
      messages.push_back({{"role", "tool"}, {"tool_call_id", m.toolCallID}, {"content", m.content}});
    } else if (m.role == "assistant") {
      json msg = {{"role", "assistant"}, {"content", m.content}};
      if (!m.toolCalls.empty()) {
        json calls = json::array();
        for (const auto& tc : m.toolCalls) {
          // The arguments field must hold JSON text, and an empty string is not JSON. A call made
          // without arguments is therefore replayed as "{}".
          std::string args = textutil::TrimSpace(tc.arguments).empty() ? std::string("{}") : tc.arguments;
          calls.push_back(
              {{"id", tc.id}, {"type", "function"}, {"function", {{"name", tc.name}, {"arguments", args}}}});
        }
        msg["tool_calls"] = std::move(calls);
        // An assistant turn that only called tools carries a null content rather than an empty
        // string.
        if (m.content.empty()) msg["content"] = nullptr;
      }
      messages.push_back(std::move(msg));
    } else {
      messages.push_back({{"role", m.role}, {"content", m.content}});
    }
  }
  json body = {{"model", model}, {"messages", std::move(messages)}};
  // The limit goes out under exactly one of the two names; zero or less sends none.
  if (req.maxTokens > 0)
    body[o.useMaxCompletionTokens ? "max_completion_tokens" : "max_tokens"] = req.maxTokens;
  if (req.temperature && !o.dropTemperature) body["temperature"] = *req.temperature;
  if (!req.tools.empty()) {
    json tools = json::array();
    for (const auto& t : req.tools) {
      // A tool without a schema is declared as taking an object with no properties.
      json params = {{"type", "object"}, {"properties", json::object()}};
      if (!t.parameters.empty()) {
        // Parsing without exceptions gives a discarded value for bad text. One bad schema fails
        // the whole body, naming the tool, instead of sending the request without it.
        params = json::parse(t.parameters, nullptr, false);
        if (params.is_discarded()) return Fail("encode tool {}: parameters are not valid JSON", t.name);
      }
      tools.push_back(
          {{"type", "function"},
           {"function", {{"name", t.name}, {"description", t.description}, {"parameters", params}}}});
    }
    body["tools"] = std::move(tools);
  }
  // JSON mode is not requested when tools are offered, so such a reply may wrap its object in
  // other text.
  if (req.json && !o.dropResponseFormat && req.tools.empty())
    body["response_format"] = {{"type", "json_object"}};
  if (req.quick && !o.dropReasoning && o.openRouter) body["reasoning"] = {{"effort", "low"}};
  if (o.stream) {
    body["stream"] = true;
    // Asks for token counts in the stream; without them Finish falls back to an estimate.
    if (!o.dropStreamOptions) body["stream_options"] = {{"include_usage", true}};
  }
  return Dump(body);
}

// Content is either a string or a list of parts. Text parts are joined without a separator and
// others skipped, so "a", an image and "b" give "ab"; null gives empty text.
std::string ContentText(const json& content) {
  if (content.is_string()) return content.get<std::string>();
  std::string out;
  if (content.is_array()) {
    for (const auto& part : content) {
      if (part.is_object()) {
        if (auto t = part.find("text"); t != part.end() && t->is_string()) out += t->get<std::string>();
      }
    }
  }
  return out;
}

// Depth is checked on the raw text before a tree is built from it. Fields of the wrong type read
// as empty or zero, while a reply that is not JSON, not an object or has no choices fails with
// ErrBadReply.
Result<Response> ParseOpenAIReply(std::string_view body) {
  if (Status st = CheckJSONNesting(body); !st) return Fail(Wrap(st.error(), "decode response"));
  json doc;
  try {
    doc = json::parse(body);
  } catch (const json::exception& e) {
    return Fail(Error(ErrBadReply, fmt::format("decode response: {}", e.what())));
  }
  if (!doc.is_object()) return Fail(Error(ErrBadReply, "decode response: reply is not an object"));
  const json* choices = Arr(doc, "choices");
  if (!choices || choices->empty()) return Fail(Error(ErrBadReply, "empty response (no choices)"));
  Response out;
  out.model = Str(doc, "model");
  if (const json* u = Obj(doc, "usage")) out.usage = ToUsage(*u);
  const json& first = (*choices)[0];
  // Only the first choice is read. If it is not an object, the response still carries the model
  // and usage.
  if (!first.is_object()) return out;
  out.finishReason = Str(first, "finish_reason");
  if (const json* msg = Obj(first, "message")) {
    if (auto c = msg->find("content"); c != msg->end()) out.text = ContentText(*c);
    if (const json* calls = Arr(*msg, "tool_calls")) {
      for (const auto& call : *calls) {
        if (!call.is_object()) continue;
        ToolCall tc{.id = Str(call, "id")};
        if (const json* fn = Obj(call, "function")) {
          tc.name = Str(*fn, "name");
          tc.arguments = Str(*fn, "arguments");
        }
        out.toolCalls.push_back(std::move(tc));
      }
    }
  }
  return out;
}

OpenAIStream::OpenAIStream(const Request& req) : req_(req) {}

Status OpenAIStream::Event(std::string_view data) {
  // The end marker is not JSON, so it is recognised before any parsing.
  if (textutil::TrimSpace(data) == "[DONE]") return Ok();
  if (Status st = CheckJSONNesting(data); !st) return Fail(Wrap(st.error(), "decode response"));
  json chunk = json::parse(data, nullptr, false);
  // A chunk that can't be parsed is skipped and the stream goes on, unlike in ParseOpenAIReply,
  // where it fails the call.
  if (chunk.is_discarded() || !chunk.is_object()) return Ok();
  if (const json* e = Obj(chunk, "error")) {
    // The HTTP status was already sent when the stream began, so an error inside it has none of
    // its own; 502 files it with the server-side failures.
    if (std::string msg = Str(*e, "message"); !msg.empty()) return Fail(MakeAPIError(502, msg));
  }
  if (std::string model = Str(chunk, "model"); !model.empty()) out_.model = model;
  // Counts replace earlier ones instead of adding up, so the last usage object wins. Chunks with a
  // null usage leave it untouched.
  if (const json* u = Obj(chunk, "usage")) {
    out_.usage = ToUsage(*u);
    ++progress_;
  }
  if (const json* choices = Arr(chunk, "choices")) {
    for (const auto& choice : *choices) {
      if (!choice.is_object()) continue;
      if (const json* delta = Obj(choice, "delta")) {
        if (std::string piece = Str(*delta, "content"); !piece.empty()) {
          out_.text += piece;
          ++progress_;
          if (req_.onText) req_.onText(piece);
        }
        // A reasoning model's thoughts are not kept, but they are the model getting on.
        if (!Str(*delta, "reasoning_content").empty() || !Str(*delta, "reasoning").empty()) ++progress_;
        if (const json* calls = Arr(*delta, "tool_calls")) {
          for (const auto& call : *calls) {
            if (!call.is_object()) continue;
            // A call arrives in fragments tied together by index, a missing index counting as 0.
            // An id and name followed by the argument pieces {"q": and "x"} end up as one call
            // with {"q":"x"}.
            auto& a = calls_[Int(call, "index")];
            std::string id = Str(call, "id");
            if (!id.empty()) a.id = id;
            std::string name, args;
            if (const json* fn = Obj(call, "function")) {
              name = Str(*fn, "name");
              args = Str(*fn, "arguments");
            }
            // Id and name are replaced when present, while arguments are appended, because only
            // the arguments are split across chunks.
            if (!name.empty()) a.name = name;
            a.arguments += args;
            if (!id.empty() || !name.empty() || !args.empty()) ++progress_;
          }
        }
      }
      if (std::string finish = Str(choice, "finish_reason"); !finish.empty()) {
        out_.finishReason = finish;
        ++progress_;
      }
    }
  }
  return Ok();
}

// Moves the gathered reply out, so it may be called once, after the last Event.
Response OpenAIStream::Finish() {
  Response out = std::move(out_);
  for (auto& [index, a] : calls_) {
    // A tool message answers a call by its id, so a call that came without one gets a name from
    // its index, such as "call_0".
    if (a.id.empty()) a.id = fmt::format("call_{}", index);
    out.toolCalls.push_back(std::move(a));
  }
  // Estimates only when both counts are zero; a report of 0 prompt and 5 completion tokens is kept
  // as it is.
  if (out.usage.prompt == 0 && out.usage.completion == 0) {
    out.usage = {.prompt = EstimateRequest(req_), .completion = EstimateTokens(out.text), .cached = 0};
  }
  return out;
}

}  // namespace orvane::llm::detail
