// A model provider on 127.0.0.1 for tests: it speaks the OpenAI-compatible chat completions
// ("…/chat/completions", "…/models") and the Anthropic Messages API ("…/messages",
// "…/v1/models"), plain and streamed, and answers chat requests from a script, one reply per
// request in order. When the script is used up it answers every chat request with the default
// text, in the wire format and mode (plain or streamed) the request asked for. Every request is
// captured with its headers and body.
//
//   auto fake = TRY(testkit::FakeLLM::Start());
//   fake->Push({.status = 429, .headers = {{"Retry-After", "2"}}, .body =
//   R"({"error":{"message":"slow"}})"}); fake->Push({.deltas = {"Hel", "lo"}, .usage = {{12, 3}}});
//   ... point a provider's base URL at fake->URL() ...
//   fake->Requests()[0].body
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "httpx/server.h"
#include "testkit/patience.h"

namespace orvane::testkit {

struct FakeToolCall {
  int index = 0;
  std::string id;
  std::string name;
  std::vector<std::string> argPieces;  // streamed one piece per event
};

struct FakeReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  // A raw answer: when body is set it is sent as it is; when events is set each item is written
  // and flushed as it is (so an item is usually "data: …\n\n"), as a text/event-stream.
  std::optional<std::string> body;
  std::vector<std::string> events;
  // Or built in the request's own format and mode: the reply text (streamed as the deltas, or in
  // one piece when there are none), tool calls, a finish reason and token counts.
  std::optional<std::string> text;
  std::vector<std::string> deltas;
  std::vector<FakeToolCall> toolCalls;  // streamed in the order given, which may skip around
  std::string finish = "stop";
  std::optional<std::pair<int64_t, int64_t>> usage;  // prompt, completion
  std::optional<std::string> streamError;            // an error event after the deltas
  // Streamed answers: after this many events the server goes silent and holds the connection
  // until the client leaves; a plain answer sends its headers and then goes silent. Negative: never.
  int stallAfter = -1;
  // Where the answer goes silent (stallAfter), it sends this instead, again and again every
  // trickleEvery until the client leaves: a comment that keeps the line busy, or content that
  // never ends.
  std::optional<std::string> trickle;
  std::chrono::milliseconds trickleEvery{20};
  // The server takes the request and never answers, not even with headers, until the client leaves.
  bool hang = false;
};

struct FakeRequest {
  std::string method;
  std::string target;
  httpx::Headers headers;
  std::string body;
};

class FakeLLM {
 public:
  static Result<std::unique_ptr<FakeLLM>> Start(std::string defaultText = "OK", uint16_t port = 0);
  ~FakeLLM();

  uint16_t Port() const;
  // "http://127.0.0.1:<port>" followed by path.
  std::string URL(std::string_view path = "") const;

  // Queues the reply for the next chat request.
  void Push(FakeReply reply);
  // The reply to every chat request once the queue is empty (the default text otherwise).
  void SetDefault(FakeReply reply);
  // Ends every default-text answer with a few words picked by the request's body, so answers to
  // different requests differ the way a real model's do (the same request, the same words).
  void VaryDefault(bool vary);
  // The answer to model-list requests; by default the ids "fake-large" and "fake-small".
  void SetModels(FakeReply reply);
  // Called with each request as it arrives, on the serving thread.
  void OnRequest(std::function<void(const FakeRequest&)> hook);
  // Every request so far, oldest first.
  std::vector<FakeRequest> Requests() const;
  // Waits until at least n requests came; false after the timeout.
  bool WaitRequests(size_t n, std::chrono::milliseconds timeout = kPatience) const;
  // Waits until a streamed answer has gone silent; false after the timeout.
  bool WaitStalled(std::chrono::milliseconds timeout = kPatience) const;
  void Stop();

  struct State;

 private:
  FakeLLM() = default;
  std::shared_ptr<State> state_;
  std::unique_ptr<httpx::Server> server_;
};

}  // namespace orvane::testkit
