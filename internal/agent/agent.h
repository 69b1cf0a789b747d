// The assistant: a tool-using language model over the note library, the jobs, git and the OCR
// command, with stored conversations and a stream of progress events.
//
//   auto tools = std::make_shared<agent::Registry>(deps);        // built once at start
//   agent::Agent assistant(deps, tools);
//   auto reply = assistant.Chat(ctx, [&](const agent::Event& e) { stream.Send(e); },
//                               {.message = "最近收藏了什么？"});
//
// A turn stores every message, offers the registry's tools to the model (role "agent") and runs
// the calls it asks for. Calls that delete, drop index entries or change categories are admitted
// only when the user's own words in the conversation ask for them: text the model read in an
// article or a web page never counts as consent.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "llm/llm.h"
#include "logx/log.h"

namespace orvane::library {
class Assisting;
class Finding;
}  // namespace orvane::library
namespace orvane::library::format {
struct ArticleRef;
}  // namespace orvane::library::format
namespace orvane::collect {
class Collector;
}
namespace orvane::config {
class Manager;
}
namespace orvane::store {
class DB;
}

namespace orvane::agent {

using JSON = nlohmann::ordered_json;

// No model factory, or the role "agent" has no model.
inline constexpr ErrorKind ErrNoModel{"还没有配置对话模型（设置 → 模型 → 对话）"};
inline constexpr ErrorKind ErrEmptyMessage{"消息不能为空"};
inline constexpr ErrorKind ErrHealthBusy{"已经有一个体检修复在运行，等它结束再试"};
inline constexpr ErrorKind ErrStepsUsedUp{"对话步数已用尽"};

using LibraryFunc = std::function<std::shared_ptr<library::Assisting>()>;
using OCRFunc = std::function<Result<std::string>(const Context& ctx, const std::string& imagePath)>;

// What the tools and the turn work on. Everything but Log may be absent; a tool that needs an
// absent part answers with an error the model reads.
struct Deps {
  LibraryFunc lib;
  collect::Collector* col = nullptr;
  store::DB* db = nullptr;
  config::Manager* cfg = nullptr;
  std::shared_ptr<llm::Factory> llm;
  OCRFunc ocr;  // set only when the core has an OCR command
  logx::Log log;
};

// The user's own words in a turn: what consent checks read. Calls made without one (the API's
// direct tool run) are the user's own and pass every check.
struct Trust {
  std::string text;            // every user message of the history window, each with "\n"
  std::set<std::string> urls;  // source keys of the links in text
};

bool UserGaveURL(const Trust* trust, std::string_view link);
bool UserGavePath(const Trust* trust, std::string_view path);
bool UserAskedDelete(const Trust* trust);
bool UserAskedCategories(const Trust* trust);
Trust TrustFrom(const std::vector<llm::Message>& history);

// The refusal a tool gives for a link or path the user never sent.
inline constexpr std::string_view kOnlyUserGiven =
    "只能处理用户亲自发来的链接/路径。请把它展示给用户，让用户确认并直接发给你";

// ---- tools ----

using ToolFunc = std::function<Result<JSON>(const Context& ctx, const Trust* trust, std::string_view args)>;

struct Tool {
  std::string name;
  std::string description;
  std::string schema;  // JSON text
  ToolFunc run;
};

struct CallResult {
  std::string text;  // compact JSON, possibly cut
  bool ok = false;
};

class Registry {
 public:
  explicit Registry(Deps deps);
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  const std::vector<Tool>& Tools() const { return tools_; }
  const Tool* Find(std::string_view name) const;
  // Runs one tool without consent checks: the caller is the user.
  Result<JSON> Run(const Context& ctx, std::string_view name, std::string_view args) const;
  // Runs one tool for the model: every outcome, failures included, comes back as JSON text.
  CallResult Call(const Context& ctx, std::string_view name, std::string_view args, const Trust* trust) const;

  const Deps& Dependencies() const { return d_; }
  Result<std::shared_ptr<library::Assisting>> Lib() const;

 private:
  Result<JSON> Run(const Context& ctx, std::string_view name, std::string_view args,
                   const Trust* trust) const;
  void Add(Tool tool);

  void ToolCollect();
  void ToolNote();
  void ToolSearch();
  void ToolList();
  void ToolStats();
  void ToolRead();
  void ToolEdit();
  void ToolCategory();
  void ToolRecheck();
  void ToolAudit();
  void ToolFix();
  void ToolGit();
  void ToolPeek();
  void ToolJobs();
  void ToolRecollect();
  void ToolOCR();

  Status CheckNewCategory(library::Finding& lib, std::string_view text) const;

  Deps d_;
  std::vector<Tool> tools_;
  std::map<std::string, size_t, std::less<>> by_;
};

// Article references resolve through library::ResolveRef.

// ---- the turn ----

// One item of the assistant stream.
struct Event {
  std::string type;  // "conversation", "text", "tool_call", "tool_result", "usage", "done", "error"
  std::string convID;
  std::string delta;
  std::string id;
  std::string name;
  std::string args;  // raw JSON as the model gave it
  std::optional<bool> ok;
  std::string result;
  std::string text;
  std::optional<llm::Usage> usage;
  std::string message;
};

// The event as one compact JSON line (no line feed); nullopt when its arguments are not JSON.
std::optional<std::string> EventLine(const Event& event);

using EventSink = std::function<void(const Event&)>;

struct ChatInput {
  std::string convID;  // empty: found (connector chats) or created
  std::string message;
  std::string title;   // of a new conversation; empty: taken from the message
  std::string origin;  // "app" when empty, "connector", "health"
  std::string connectorID;
  std::string chatID;
  int64_t maxSteps = 0;  // 0 or less: the default
};

class Agent {
 public:
  Agent(Deps deps, std::shared_ptr<const Registry> tools);
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // One turn; the final reply text. `sink` may be empty; it is called on the caller's thread in
  // event order.
  Result<std::string> Chat(const Context& ctx, const EventSink& sink, const ChatInput& in);
  // True when the role "agent" has a model.
  bool Available() const;
  // The opening message of a health-fix conversation over the audit's findings of `kinds` (all
  // kinds when none is given), with the user's optional note.
  Result<std::string> HealthBrief(const Context& ctx, const std::vector<std::string>& kinds,
                                  std::string_view note);

  const Registry& Tools() const { return *reg_; }

  // Model messages of the conversation's latest stored messages that fit `budget` estimated
  // tokens, starting at a user message.
  Result<std::vector<llm::Message>> History(std::string_view convID, int64_t budget) const;

 private:
  // One conversation's turn lock; its fields are guarded by lmu_.
  struct ConvLock {
    bool held = false;
    int refs = 0;
    std::condition_variable_any cv;
  };
  Result<std::function<void()>> LockConv(const Context& ctx, const std::string& convID);
  std::string System(bool health) const;

  Deps d_;
  std::shared_ptr<const Registry> reg_;
  Mutex lmu_;
  std::map<std::string, std::shared_ptr<ConvLock>> locks_ GUARDED_BY(lmu_);
  std::atomic<bool> healthBusy_{false};
};

// ---- helpers open for tests and fuzzing ----

// Every tool call of an assistant message answered by exactly one tool message, in call order.
std::vector<llm::Message> RepairToolCalls(const std::vector<llm::Message>& messages);
// Rough tokens of one model message as the history window counts them.
int64_t EstimateMessage(const llm::Message& message);

// The tools a health-fix turn may use.
bool HealthTool(std::string_view name);
// The gate of one model tool call; a refusal text, or nullopt when the call may run. An admitted
// deletion counts in `deletes`.
struct GateInput {
  bool health = false;
  bool userReplied = true;
};
std::optional<std::string> Gate(std::string_view name, std::string_view args, const GateInput& in,
                                const Trust* trust, int& deletes);

// Tool arguments: a JSON object, read into typed fields. Wrong types and nesting deeper than any
// tool needs are errors; unknown keys are ignored.
class Args {
 public:
  static Result<Args> Parse(std::string_view raw);
  Args();
  ~Args();
  Args(Args&&) noexcept;
  Args& operator=(Args&&) noexcept;

  Status Get(std::string_view key, std::string& out) const;
  Status Get(std::string_view key, int64_t& out) const;
  Status Get(std::string_view key, bool& out) const;
  Status Get(std::string_view key, std::vector<std::string>& out) const;
  template <typename T>
  Status Get(std::string_view key, std::optional<T>& out) const {
    if (!Has(key)) return Ok();
    T value{};
    TRY(Get(key, value));
    out = std::move(value);
    return Ok();
  }
  // Present and not null.
  bool Has(std::string_view key) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Decodes the arguments: each getter in `read` is run even after one fails, so a lenient caller
// keeps what could be read. The error is "参数格式错误：" and the first failure.
Status Decode(std::string_view raw, const std::function<Status(const Args&)>& read);

// The window of `text` around each occurrence of the words of `query`.
JSON FindWindows(std::string_view markdown, std::string_view query, int max, int radius);

// Compact JSON with <, > and & escaped, never failing on bad UTF-8.
std::string EncodeCompact(const JSON& value);

}  // namespace orvane::agent
