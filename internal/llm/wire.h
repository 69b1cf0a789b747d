// The two providers' wire formats: request bodies, replies and stream events as JSON. Kept apart
// from the exchanges so tests, fuzzers and benchmarks reach them directly.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "llm/llm.h"

namespace orvane::llm::detail {

// Lenient readers of a decoded object: a missing key or a value of another type gives the zero.
int64_t Int(const nlohmann::json& obj, std::string_view key);
std::string Str(const nlohmann::json& obj, std::string_view key);
const nlohmann::json* Obj(const nlohmann::json& obj, std::string_view key);
const nlohmann::json* Arr(const nlohmann::json& obj, std::string_view key);
// Compact, keys sorted, invalid UTF-8 replaced instead of failing.
std::string Dump(const nlohmann::json& j);

// Tool arguments are stored, written into later requests and read by the tools; a reply whose
// arguments nest deeper than any reader walks safely is refused with ErrTooDeep.
Status CheckToolCalls(const Response& r);

// ---- OpenAI-compatible chat completions ----

struct OpenAIBodyOptions {
  bool useMaxCompletionTokens = false;
  bool dropTemperature = false;
  bool dropResponseFormat = false;
  bool dropStreamOptions = false;
  bool dropReasoning = false;
  bool stream = false;
  bool openRouter = false;
};
Result<std::string> OpenAIBody(const std::string& model, const OpenAIBodyOptions& options,
                               const Request& req);
// The text of a message's "content": a string, or the "text" parts of a list.
std::string ContentText(const nlohmann::json& content);
Result<Response> ParseOpenAIReply(std::string_view body);

// Builds a Response from stream events; passes text pieces to the request's onText.
class OpenAIStream {
 public:
  explicit OpenAIStream(const Request& req);
  Status Event(std::string_view data);
  Response Finish();
  // Grows with every event that carried content (text, reasoning, tool-call pieces, usage, the
  // finish): what keeps a stream alive, unlike comments and empty keep-alive events.
  uint64_t Progress() const { return progress_; }

 private:
  const Request& req_;
  Response out_;
  std::map<int64_t, ToolCall> calls_;
  uint64_t progress_ = 0;
};

// ---- Anthropic Messages ----

Result<std::string> AnthropicBody(const std::string& model, bool stream, const Request& req);
Result<Response> ParseAnthropicReply(std::string_view body);

class AnthropicStream {
 public:
  explicit AnthropicStream(const Request& req);
  Status Event(std::string_view name, std::string_view data);
  Response Finish();
  // Grows with every event that carried content; "ping" events and comments do not count.
  uint64_t Progress() const { return progress_; }

 private:
  uint64_t progress_ = 0;
  struct Block {
    std::string kind;
    std::string id;
    std::string name;
    std::string args;
  };
  const Request& req_;
  Response out_;
  int64_t inTokens_ = 0, outTokens_ = 0, cacheRead_ = 0, cacheCreate_ = 0;
  std::map<int64_t, Block> blocks_;
};

// ---- model lists ----

// The ids of a listing reply ("data"[].id, then "models"[].id or .name): trimmed, one leading
// "models/" removed, unique, sorted, at most 500.
Result<std::vector<std::string>> ParseModelList(std::string_view body);

}  // namespace orvane::llm::detail
