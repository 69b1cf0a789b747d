// Tool-call arguments as the model writes them: decoded into every kind of field, read by the
// consent gate, written as a stream line, and used as a keyword search. Nothing may crash, and
// every line or result that comes out must be valid JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "agent/agent.h"

namespace agent = orvane::agent;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);

  std::string text;
  int64_t number = 0;
  bool flag = false;
  std::vector<std::string> list;
  std::optional<bool> present;
  auto st = agent::Decode(raw, [&](const agent::Args& a) -> orvane::Status {
    (void)a.Get("ref", text);
    (void)a.Get("limit", number);
    (void)a.Get("delete", flag);
    (void)a.Get("urls", list);
    return a.Get("dry_run", present);
  });
  if (!st && !st.error().Text().starts_with("参数格式错误：")) std::abort();

  agent::Trust trust = agent::TrustFrom({{.role = "user", .content = std::string(raw)}});
  for (std::string_view tool : {"edit", "fix", "category", "recollect", "search"}) {
    int deletes = 0;
    for (bool health : {false, true}) {
      auto refusal = agent::Gate(tool, raw, {.health = health, .userReplied = !health}, &trust, deletes);
      if (refusal && !nlohmann::json::accept(*refusal)) std::abort();
    }
  }
  (void)agent::UserGaveURL(&trust, raw);

  auto line = agent::EventLine({.type = "tool_call", .id = "c", .name = "read", .args = std::string(raw)});
  if (line && !nlohmann::json::accept(*line)) std::abort();
  agent::JSON value = {{"text", std::string(raw)}};
  if (!nlohmann::json::accept(agent::EncodeCompact(value))) std::abort();

  auto windows = agent::FindWindows("# T\n\nlead text here\n\n## A\n\nsome body with words\n", raw, 5, 140);
  if (windows.size() > 5) std::abort();
  return 0;
}
