// Arbitrary requests through the API's entry handler, without a socket: whatever the method,
// path, headers and body, the answer is a JSON value or a stream of JSON lines on 200, and the
// error envelope otherwise.
//
// Input: one flag byte (bit 0: send the right token, bit 1: send a loopback Host), then
// "METHOD PATH\n", header lines "Name: value\n", an empty line and the body.
#include <cstddef>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/handle.h"
#include "httpx/server.h"

namespace {

using namespace orvane;

constexpr std::string_view kToken = "f00dfeed";

struct Inner {
  std::string label;
  std::vector<int64_t> numbers;
  template <typename F>
  void Fields(F&& f) {
    f("label", label), f("numbers", numbers);
  }
};

struct FuzzIn {
  std::string text;
  int64_t big = 0;
  int small = 0;
  double ratio = 0;
  bool flag = false;
  std::optional<std::string> maybe;
  std::vector<std::string> list;
  std::map<std::string, std::string> map;
  std::optional<Inner> nested;
  std::vector<Inner> items;
  api::json::Value any;
  template <typename F>
  void Fields(F&& f) {
    f("text", text), f("big", big), f("small", small), f("ratio", ratio), f("flag", flag), f("maybe", maybe),
        f("list", list), f("map", map), f("nested", nested), f("items", items),
        f("any", any, api::json::kOmitEmpty);
  }
};

class NoEvents : public api::EventFeed {
  class Queue : public api::EventQueue {
    Wait Next(const Context&, std::chrono::steady_clock::time_point, api::Event&) override {
      return Wait::Closed;
    }
  };

 public:
  std::unique_ptr<api::EventQueue> Subscribe(int64_t) override { return std::make_unique<Queue>(); }
  int64_t LastSeq() override { return 0; }
};

api::Server& TheServer() {
  static NoEvents events;
  static api::Server* server = [] {
    api::Services services;
    services.events = &events;
    // No remote shutdown: its route starts a detached thread that calls back a moment later,
    // and the leak check that follows an input finds that thread's state, not yet reachable
    // from its stack, now and then. The route's refusal is still served.
    auto* s = new api::Server(services, std::string(kToken), {});
    s->Register("fuzz/echo",
                s->Handle<FuzzIn>([](const Context&, const FuzzIn& in) -> Result<FuzzIn> { return in; }));
    return s;
  }();
  return *server;
}

std::string_view NextLine(std::string_view& rest) {
  auto end = rest.find('\n');
  std::string_view line = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return line;
}

httpx::Request Build(std::string_view input) {
  httpx::Request r;
  uint8_t flags = input.empty() ? 0 : static_cast<uint8_t>(input[0]);
  std::string_view rest = input.empty() ? input : input.substr(1);
  std::string_view first = NextLine(rest);
  auto space = first.find(' ');
  r.method = std::string(first.substr(0, space));
  r.target = space == std::string_view::npos ? "" : std::string(first.substr(space + 1));
  r.path = r.target.substr(0, r.target.find('?'));
  if (flags & 1) r.headers.Add("Authorization", "Bearer " + std::string(kToken));
  if (flags & 2) r.headers.Add("Host", "127.0.0.1:8181");
  while (!rest.empty()) {
    std::string_view line = NextLine(rest);
    if (line.empty()) break;
    auto colon = line.find(':');
    r.headers.Add(line.substr(0, colon), colon == std::string_view::npos ? "" : line.substr(colon + 1));
  }
  r.body = std::string(rest);
  if (flags & 4) r.bodyStatus = httpx::BodyStatus::TooLarge;
  // A stream that got this far ends at once instead of waiting for events.
  r.context.Cancel();
  return r;
}

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  httpx::Request request = Build(std::string_view(reinterpret_cast<const char*>(data), size));
  httpx::ResponseRecorder answer;
  TheServer().Serve(answer, request);

  Check(answer.StatusCode() != 0);
  std::string_view body = answer.Body();
  Check(!body.empty() && body.back() == '\n');
  if (answer.StatusCode() == 200) {
    // One JSON value per line: the whole answer, or each line of a stream.
    for (std::string_view rest = body; !rest.empty();) {
      std::string_view line = NextLine(rest);
      Check(nlohmann::json::accept(line));
    }
    return 0;
  }
  auto envelope = nlohmann::json::parse(body, nullptr, false);
  Check(envelope.is_object() && envelope.size() == 1 && envelope.contains("error"));
  const auto& error = envelope["error"];
  Check(error.is_object() && error.size() == 2 && error["code"].is_string() && error["message"].is_string());
  return 0;
}
