// fake-llm: a model provider on 127.0.0.1 for end-to-end scripts (summaries, collector,
// assistant). It speaks the OpenAI-compatible API ("<base>/chat/completions", "<base>/models")
// and the Anthropic Messages API ("<base>/messages", "<base>/v1/models"), plain and streamed.
//
//   fake-llm [--port N] [--script FILE] [--capture FILE] [--text DEFAULT] [--delay-ms N] [--vary]
//
// Once it serves it prints "listening 127.0.0.1:<port>" and a line break on standard output; it
// stops on SIGINT or SIGTERM. Point a provider's base URL at http://127.0.0.1:<port>/v1.
//
// The script is one JSON object: {"replies": [REPLY, ...], "models": REPLY, "default": REPLY}.
// Each chat request takes the next REPLY; once they are used up every chat request is answered
// with "default" when there is one, else with --text (default "OK") in the wire format and mode
// it asked for. "models" answers GET …/models
// (default: the ids "fake-large" and "fake-small"). A REPLY has any of:
//   "status": 429, "headers": {"Retry-After": "2"}      status and extra headers (default 200)
//   "body": "…"                      sent as it is (error bodies, broken JSON, model lists)
//   "events": ["data: {…}\n\n", …]   sent as a raw event stream, each item flushed on its own
//   "text": "…", "deltas": ["Hel", "lo"]   a reply built in the request's own format: plain, or
//                                    streamed as the deltas (the text in one piece without them)
//   "tool_calls": [{"index": 1, "id": "c1", "name": "search", "args": ["{\"q\":", "1}"]}]
//                                    streamed piece by piece, calls interleaved in the given order
//   "finish": "stop", "usage": [prompt, completion], "stream_error": "message after the deltas"
//   "stall_after": 2                 streams go silent after this many events and hold the line;
//                                    a plain answer sends its headers and then goes silent
//   "hang": true                     the request is taken and never answered, not even headers
// --capture FILE appends one JSON line per request: {"method", "target", "headers", "body"}.
// --delay-ms N holds every chat request that long before it is answered, like a real model.
// --vary ends every --text answer with a few words picked by the request, so answers to different
// requests differ as a real model's do.
#include "testkit/fake_llm.h"

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

using json = nlohmann::json;
using orvane::testkit::FakeReply;

namespace {

FakeReply ReadReply(const json& j) {
  FakeReply r;
  r.status = j.value("status", 200);
  if (auto h = j.find("headers"); h != j.end() && h->is_object()) {
    for (auto& [k, v] : h->items())
      r.headers.emplace_back(k, v.is_string() ? v.get<std::string>() : v.dump());
  }
  if (j.contains("body")) r.body = j["body"].get<std::string>();
  if (j.contains("events")) r.events = j["events"].get<std::vector<std::string>>();
  if (j.contains("text")) r.text = j["text"].get<std::string>();
  if (j.contains("deltas")) r.deltas = j["deltas"].get<std::vector<std::string>>();
  if (auto calls = j.find("tool_calls"); calls != j.end()) {
    for (const auto& c : *calls) {
      r.toolCalls.push_back({.index = c.value("index", 0),
                             .id = c.value("id", ""),
                             .name = c.value("name", ""),
                             .argPieces = c.value("args", std::vector<std::string>{})});
    }
  }
  r.finish = j.value("finish", "stop");
  if (auto u = j.find("usage"); u != j.end() && u->is_array() && u->size() == 2) {
    r.usage = {{(*u)[0].get<int64_t>(), (*u)[1].get<int64_t>()}};
  }
  if (j.contains("stream_error")) r.streamError = j["stream_error"].get<std::string>();
  r.stallAfter = j.value("stall_after", -1);
  r.hang = j.value("hang", false);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  uint16_t port = 0;
  std::string script, capture, text = "OK";
  int delayMs = 0;
  bool vary = false;
  for (int i = 1; i < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--vary") {
      vary = true;
      --i;
      continue;
    }
    if (i + 1 == argc) {
      std::cerr << "fake-llm: " << flag << " needs a value\n";
      return 2;
    }
    if (flag == "--port")
      port = static_cast<uint16_t>(std::stoi(argv[i + 1]));
    else if (flag == "--script")
      script = argv[i + 1];
    else if (flag == "--capture")
      capture = argv[i + 1];
    else if (flag == "--text")
      text = argv[i + 1];
    else if (flag == "--delay-ms")
      delayMs = std::stoi(argv[i + 1]);
    else {
      std::cerr << "fake-llm: unknown flag " << flag << "\n";
      return 2;
    }
  }

  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // every thread started from here on inherits it

  auto fake = orvane::testkit::FakeLLM::Start(text, port);
  if (!fake) {
    std::cerr << "fake-llm: " << fake.error().Text() << "\n";
    return 1;
  }
  (*fake)->VaryDefault(vary);
  if (!script.empty()) {
    std::ifstream in(script);
    std::stringstream ss;
    ss << in.rdbuf();
    json doc = json::parse(ss.str(), nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
      std::cerr << "fake-llm: the script is not a JSON object\n";
      return 2;
    }
    try {
      for (const auto& r : doc.value("replies", json::array())) (*fake)->Push(ReadReply(r));
      if (doc.contains("models")) (*fake)->SetModels(ReadReply(doc["models"]));
      if (doc.contains("default")) (*fake)->SetDefault(ReadReply(doc["default"]));
    } catch (const json::exception& e) {
      std::cerr << "fake-llm: script: " << e.what() << "\n";
      return 2;
    }
  }
  std::mutex captureMu;
  (*fake)->OnRequest([&](const orvane::testkit::FakeRequest& r) {
    bool chat = r.target.ends_with("/chat/completions") || r.target.ends_with("/messages");
    if (chat && delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    if (!capture.empty()) {
      json headers = json::object();
      for (const auto& [k, v] : r.headers.Fields()) headers[k] = v;
      json line = {{"method", r.method}, {"target", r.target}, {"headers", headers}, {"body", r.body}};
      std::lock_guard lock(captureMu);
      std::ofstream(capture, std::ios::app)
          << line.dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
    }
  });
  std::cout << "listening 127.0.0.1:" << (*fake)->Port() << std::endl;
  int sig = 0;
  sigwait(&stop, &sig);
  (*fake)->Stop();
  return 0;
}
