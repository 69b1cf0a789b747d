#include "testkit/fake_llm.h"

#include <fmt/format.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/mutex.h"

namespace orvane::testkit {
namespace {

using json = nlohmann::json;

std::string Dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string Data(const json& j) { return "data: " + Dump(j) + "\n\n"; }
std::string Named(std::string_view name, const json& j) {
  return fmt::format("event: {}\ndata: {}\n\n", name, Dump(j));
}

std::string ReplyText(const FakeReply& r) {
  if (r.text) return *r.text;
  std::string joined;
  for (const auto& d : r.deltas) joined += d;
  return joined;
}

std::vector<std::string> Pieces(const FakeReply& r) {
  if (!r.deltas.empty()) return r.deltas;
  if (r.text && !r.text->empty()) return {*r.text};
  return {};
}

std::string Args(const FakeToolCall& c) {
  std::string a;
  for (const auto& p : c.argPieces) a += p;
  return a;
}

// Tool-call pieces in rounds: first every call's opening piece, then every call's second, ...
template <typename Fn>
void RoundRobin(const std::vector<FakeToolCall>& calls, Fn&& emit) {
  size_t rounds = 1;
  for (const auto& c : calls) rounds = std::max(rounds, c.argPieces.size());
  for (size_t k = 0; k < rounds; ++k) {
    for (const auto& c : calls) {
      if (k == 0 || k < c.argPieces.size())
        emit(c, k, k < c.argPieces.size() ? c.argPieces[k] : std::string());
    }
  }
}

std::string OpenAIPlain(const FakeReply& r, const std::string& model) {
  json msg = {{"role", "assistant"}, {"content", ReplyText(r)}};
  if (!r.toolCalls.empty()) {
    json calls = json::array();
    for (const auto& c : r.toolCalls) {
      calls.push_back(
          {{"id", c.id}, {"type", "function"}, {"function", {{"name", c.name}, {"arguments", Args(c)}}}});
    }
    msg["tool_calls"] = calls;
  }
  json out = {{"id", "chatcmpl-fake"},
              {"object", "chat.completion"},
              {"model", model},
              {"choices", json::array({{{"index", 0}, {"message", msg}, {"finish_reason", r.finish}}})}};
  if (r.usage) out["usage"] = {{"prompt_tokens", r.usage->first}, {"completion_tokens", r.usage->second}};
  return Dump(out);
}

std::vector<std::string> OpenAIEvents(const FakeReply& r, const std::string& model) {
  std::vector<std::string> ev;
  auto chunk = [&](json delta, json finish = nullptr) {
    return Data(
        {{"id", "chatcmpl-fake"},
         {"object", "chat.completion.chunk"},
         {"model", model},
         {"choices", json::array({{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", finish}}})}});
  };
  for (const auto& p : Pieces(r)) ev.push_back(chunk({{"content", p}}));
  RoundRobin(r.toolCalls, [&](const FakeToolCall& c, size_t k, const std::string& piece) {
    json call = {{"index", c.index}, {"function", {{"arguments", piece}}}};
    if (k == 0) {
      if (!c.id.empty()) call["id"] = c.id;
      call["type"] = "function";
      call["function"]["name"] = c.name;
    }
    ev.push_back(chunk({{"tool_calls", json::array({call})}}));
  });
  if (r.streamError) ev.push_back(Data({{"error", {{"message", *r.streamError}, {"type", "server_error"}}}}));
  ev.push_back(chunk(json::object(), r.finish));
  if (r.usage) {
    ev.push_back(
        Data({{"id", "chatcmpl-fake"},
              {"model", model},
              {"choices", json::array()},
              {"usage", {{"prompt_tokens", r.usage->first}, {"completion_tokens", r.usage->second}}}}));
  }
  ev.push_back("data: [DONE]\n\n");
  return ev;
}

std::string AnthropicPlain(const FakeReply& r, const std::string& model) {
  json content = json::array();
  if (std::string t = ReplyText(r); !t.empty()) content.push_back({{"type", "text"}, {"text", t}});
  for (const auto& c : r.toolCalls) {
    json input = json::parse(Args(c), nullptr, false);
    if (input.is_discarded()) input = json::object();
    content.push_back({{"type", "tool_use"}, {"id", c.id}, {"name", c.name}, {"input", input}});
  }
  json out = {{"id", "msg_fake"}, {"type", "message"},  {"role", "assistant"},
              {"model", model},   {"content", content}, {"stop_reason", r.finish}};
  auto u = r.usage.value_or(std::pair<int64_t, int64_t>{0, 0});
  out["usage"] = {{"input_tokens", u.first}, {"output_tokens", u.second}};
  return Dump(out);
}

std::vector<std::string> AnthropicEvents(const FakeReply& r, const std::string& model) {
  std::vector<std::string> ev;
  auto u = r.usage.value_or(std::pair<int64_t, int64_t>{0, 0});
  ev.push_back(Named("message_start", {{"type", "message_start"},
                                       {"message",
                                        {{"id", "msg_fake"},
                                         {"model", model},
                                         {"usage", {{"input_tokens", u.first}, {"output_tokens", 1}}}}}}));
  auto pieces = Pieces(r);
  if (!pieces.empty()) {
    ev.push_back(Named("content_block_start", {{"type", "content_block_start"},
                                               {"index", 0},
                                               {"content_block", {{"type", "text"}, {"text", ""}}}}));
    for (const auto& p : pieces) {
      ev.push_back(Named(
          "content_block_delta",
          {{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", p}}}}));
    }
  }
  RoundRobin(r.toolCalls, [&](const FakeToolCall& c, size_t k, const std::string& piece) {
    if (k == 0) {
      ev.push_back(
          Named("content_block_start",
                {{"type", "content_block_start"},
                 {"index", c.index},
                 {"content_block",
                  {{"type", "tool_use"}, {"id", c.id}, {"name", c.name}, {"input", json::object()}}}}));
    }
    if (k < c.argPieces.size()) {
      ev.push_back(
          Named("content_block_delta", {{"type", "content_block_delta"},
                                        {"index", c.index},
                                        {"delta", {{"type", "input_json_delta"}, {"partial_json", piece}}}}));
    }
  });
  if (r.streamError) {
    ev.push_back(Named("error", {{"type", "error"},
                                 {"error", {{"type", "overloaded_error"}, {"message", *r.streamError}}}}));
  }
  ev.push_back(Named("message_delta", {{"type", "message_delta"},
                                       {"delta", {{"stop_reason", r.finish}}},
                                       {"usage", {{"output_tokens", u.second}}}}));
  ev.push_back(Named("message_stop", {{"type", "message_stop"}}));
  return ev;
}

// Words picked by body's hash among a few million two-character words, so two requests' words
// are as unrelated as two articles on different topics.
std::string WordsOf(std::string_view body) {
  uint64_t h = std::hash<std::string_view>{}(body);
  std::string out;
  for (int i = 0; i < 12; ++i) {
    for (int c = 0; c < 2; ++c) {
      h = h * 6364136223846793005ULL + 1442695040888963407ULL;
      char32_t rune = 0x4E00 + static_cast<char32_t>((h >> 33) % 3000);
      out += static_cast<char>(0xE0 | (rune >> 12));
      out += static_cast<char>(0x80 | ((rune >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (rune & 0x3F));
    }
  }
  return out;
}

}  // namespace

struct FakeLLM::State {
  std::string defaultText;
  bool vary GUARDED_BY(mu) = false;
  mutable Mutex mu;
  mutable std::condition_variable_any cv;
  std::deque<FakeReply> replies GUARDED_BY(mu);
  std::optional<FakeReply> models GUARDED_BY(mu);
  std::optional<FakeReply> fallback GUARDED_BY(mu);
  std::vector<FakeRequest> requests GUARDED_BY(mu);
  bool stalled GUARDED_BY(mu) = false;
  std::function<void(const FakeRequest&)> hook GUARDED_BY(mu);

  void Serve(httpx::ResponseWriter& w, const httpx::Request& r);
  void Send(httpx::ResponseWriter& w, const httpx::Request& r, FakeReply reply, bool anthropic);
};

void FakeLLM::State::Serve(httpx::ResponseWriter& w, const httpx::Request& r) {
  FakeRequest seen{.method = r.method, .target = r.target, .headers = r.headers, .body = r.body};
  std::function<void(const FakeRequest&)> onRequest;
  {
    MutexLock lock(mu);
    requests.push_back(seen);
    onRequest = hook;
  }
  cv.notify_all();
  if (onRequest) onRequest(seen);
  const std::string& path = r.path;
  if (r.method == "GET" && path.ends_with("/models")) {
    std::optional<FakeReply> answer;
    {
      MutexLock lock(mu);
      answer = models;
    }
    if (!answer)
      answer = FakeReply{.body = R"({"object":"list","data":[{"id":"fake-large"},{"id":"fake-small"}]})"};
    Send(w, r, *answer, false);
    return;
  }
  bool anthropic = path.ends_with("/messages");
  if (r.method != "POST" || !(anthropic || path.ends_with("/chat/completions"))) {
    w.WriteHeader(404);
    (void)w.Write(R"({"error":{"message":"no such route"}})");
    return;
  }
  FakeReply reply;
  {
    MutexLock lock(mu);
    if (!replies.empty()) {
      reply = std::move(replies.front());
      replies.pop_front();
    } else if (fallback) {
      reply = *fallback;
    } else {
      reply.text = vary ? defaultText + WordsOf(r.body) : defaultText;
      reply.usage = {{7, 1}};
    }
  }
  Send(w, r, std::move(reply), anthropic);
}

void FakeLLM::State::Send(httpx::ResponseWriter& w, const httpx::Request& r, FakeReply reply,
                          bool anthropic) {
  for (const auto& [name, value] : reply.headers) w.Header().Set(name, value);
  json req = json::parse(r.body, nullptr, false);
  bool stream = req.is_object() && req.value("stream", false);
  std::string model = req.is_object() && req.contains("model") && req["model"].is_string()
                          ? req["model"].get<std::string>()
                          : "fake-model";
  auto hold = [&] {
    {
      MutexLock lock(mu);
      stalled = true;
    }
    cv.notify_all();
    if (reply.trickle) {
      while (!r.context.Done() && w.Write(*reply.trickle) && w.Flush())
        r.context.SleepFor(reply.trickleEvery);
      return;
    }
    while (!r.context.Done()) r.context.SleepFor(std::chrono::hours(1));
  };
  if (reply.hang) return hold();
  std::vector<std::string> events = reply.events;
  std::optional<std::string> body = reply.body;
  if (!body && events.empty()) {
    if (stream && reply.status >= 200 && reply.status < 300) {
      events = anthropic ? AnthropicEvents(reply, model) : OpenAIEvents(reply, model);
    } else {
      body = anthropic ? AnthropicPlain(reply, model) : OpenAIPlain(reply, model);
    }
  }
  if (body) {
    if (!w.Header().Has("Content-Type")) w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(reply.status);
    if (reply.stallAfter >= 0) {
      (void)w.Flush();
      return hold();
    }
    (void)w.Write(*body);
    return;
  }
  w.Header().Set("Content-Type", "text/event-stream");
  w.Header().Set("Cache-Control", "no-cache");
  w.WriteHeader(reply.status);
  (void)w.Flush();
  for (size_t i = 0; i <= events.size(); ++i) {
    if (reply.stallAfter >= 0 && i == static_cast<size_t>(reply.stallAfter)) return hold();
    if (i == events.size()) break;
    if (!w.Write(events[i]) || !w.Flush()) return;
  }
}

Result<std::unique_ptr<FakeLLM>> FakeLLM::Start(std::string defaultText, uint16_t port) {
  std::unique_ptr<FakeLLM> fake(new FakeLLM());
  fake->state_ = std::make_shared<State>();
  fake->state_->defaultText = std::move(defaultText);
  auto state = fake->state_;
  fake->server_ = TRY(httpx::Server::Listen(
      "127.0.0.1", port, [state](httpx::ResponseWriter& w, const httpx::Request& r) { state->Serve(w, r); }));
  return fake;
}

FakeLLM::~FakeLLM() { Stop(); }

void FakeLLM::Stop() {
  if (server_) server_->Stop(std::chrono::seconds(2));
}

uint16_t FakeLLM::Port() const { return server_->Port(); }

std::string FakeLLM::URL(std::string_view path) const {
  return fmt::format("http://127.0.0.1:{}{}", Port(), path);
}

void FakeLLM::Push(FakeReply reply) {
  MutexLock lock(state_->mu);
  state_->replies.push_back(std::move(reply));
}

void FakeLLM::SetDefault(FakeReply reply) {
  MutexLock lock(state_->mu);
  state_->fallback = std::move(reply);
}

void FakeLLM::VaryDefault(bool vary) {
  MutexLock lock(state_->mu);
  state_->vary = vary;
}

void FakeLLM::OnRequest(std::function<void(const FakeRequest&)> hook) {
  MutexLock lock(state_->mu);
  state_->hook = std::move(hook);
}

void FakeLLM::SetModels(FakeReply reply) {
  MutexLock lock(state_->mu);
  state_->models = std::move(reply);
}

std::vector<FakeRequest> FakeLLM::Requests() const {
  MutexLock lock(state_->mu);
  return state_->requests;
}

bool FakeLLM::WaitRequests(size_t n, std::chrono::milliseconds timeout) const {
  MutexLock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout,
                             [&]() REQUIRES(state_->mu) { return state_->requests.size() >= n; });
}

bool FakeLLM::WaitStalled(std::chrono::milliseconds timeout) const {
  MutexLock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&]() REQUIRES(state_->mu) { return state_->stalled; });
}

}  // namespace orvane::testkit
