// The model client's own costs. Event-stream parsing: a recorded-style 10 MB stream of
// chat-completion chunks (and of Messages events) read in 16 KiB pieces, as the transport hands
// them over; bytes and events per second. Call latency: one plain call through the factory to
// the fake provider on loopback (bench/llm-vs-curl.sh puts curl's figure beside it).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "llm/backend.h"
#include "llm/llm.h"
#include "llm/wire.h"
#include "secret/secret.h"
#include "testkit/fake_llm.h"
#include "testkit/testkit.h"

using namespace orvane;
using json = nlohmann::json;

namespace {

// 10 << 20 is 10,485,760 bytes and acts as a floor: the builders below stop after the first whole
// event that reaches it, so no event is cut short.
constexpr size_t kStreamBytes = 10 << 20;
constexpr std::string_view kPiece = "模型逐字返回的一段中文回答，夹着 English words 和标点。";

std::pair<std::string, int64_t> OpenAIStreamText() {
  std::string out;
  int64_t events = 0;
  while (out.size() < kStreamBytes) {
    json chunk = {
        {"id", "chatcmpl-1"},
        {"object", "chat.completion.chunk"},
        {"model", "gpt-x"},
        {"choices",
         json::array({{{"index", 0}, {"delta", {{"content", kPiece}}}, {"finish_reason", nullptr}}})}};
    out += "data: " + chunk.dump() + "\n\n";
    ++events;
  }
  out += "data: [DONE]\n\n";
  // The closing [DONE] line counts as an event too, so the items rate covers everything the reader
  // hands over.
  return {out, events + 1};
}

// Holds nothing but text deltas, each with its own event name line, and so needs no extra count at
// the end.
std::pair<std::string, int64_t> AnthropicStreamText() {
  std::string out;
  int64_t events = 0;
  while (out.size() < kStreamBytes) {
    json ev = {
        {"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", kPiece}}}};
    out += "event: content_block_delta\ndata: " + ev.dump() + "\n\n";
    ++events;
  }
  return {out, events};
}

template <bool KAnthropic>
void BmStreamParse(benchmark::State& state) {
  // Each instantiation has its own static, built on the first call and kept, so generating the
  // text stays out of the timed loop.
  static const auto kRecorded = KAnthropic ? AnthropicStreamText() : OpenAIStreamText();
  const auto& [stream, events] = kRecorded;
  for (auto _ : state) {
    // Request, parsers and reader are rebuilt for each pass so that no state carries over from the
    // previous one. Both parsers are built either way, but KAnthropic decides which one receives
    // the events.
    llm::Request req;
    size_t seen = 0;
    req.onText = [&](std::string_view p) { seen += p.size(); };
    llm::detail::OpenAIStream oa(req);
    llm::detail::AnthropicStream an(req);
    llm::detail::SSEReader reader([&](std::string_view name, std::string_view data) {
      return KAnthropic ? an.Event(name, data) : oa.Event(data);
    });
    // Pieces are cut by byte count alone, so a boundary can fall inside an event or a multi-byte
    // character. substr shortens the last piece to what is left.
    for (size_t i = 0; i < stream.size(); i += 16 << 10)
      (void)reader.Feed(std::string_view(stream).substr(i, 16 << 10));
    (void)reader.Finish();
    benchmark::DoNotOptimize(KAnthropic ? an.Finish() : oa.Finish());
    // Using the total gives the onText callback a visible effect, so its work can't be optimised
    // away.
    benchmark::DoNotOptimize(seen);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(stream.size()));
  state.SetItemsProcessed(state.iterations() * events);
}
BENCHMARK(BmStreamParse<false>)->Name("sse_parse/openai_10MB")->Unit(benchmark::kMillisecond);
BENCHMARK(BmStreamParse<true>)->Name("sse_parse/anthropic_10MB")->Unit(benchmark::kMillisecond);

void BmCallLatency(benchmark::State& state) {
  testkit::ProxyEnv noProxy;
  testkit::TempDir dir;
  auto fake = testkit::FakeLLM::Start().value();
  auto cfg = config::Manager::Load(dir / "config.toml", secret::NewBox(std::string(32, 'k'))).value();
  (void)cfg->Update([&](config::Config& c) -> Status {
    c.llm.providers.push_back(
        {.id = "p", .kind = "openai", .baseURL = fake->URL("/v1"), .apiKey = "sk-bench"});
    // The role ties the setup together: Complete below asks for "default", which names provider
    // "p", whose base URL points at the fake server. Renaming one side alone breaks the lookup.
    c.llm.roles["default"] = {.provider = "p", .model = "fake-large"};
    return Ok();
  });
  llm::Factory factory(*cfg, nullptr);
  llm::Request req{.messages = {{.role = "user", .content = "ping"}}, .maxTokens = 32};
  for (auto _ : state) {
    auto r = factory.Complete(Context(), "default", req);
    if (!r) state.SkipWithError(r.error().Text().c_str());
  }
}
BENCHMARK(BmCallLatency)->Name("call_latency/plain_loopback")->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
