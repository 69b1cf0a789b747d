#include "Views/Assistant/chat_turns.h"

#include <algorithm>

namespace orvane::app {
namespace {

constexpr size_t kArgsLimit = 200;

// The start of a stored tool result that reports a failure: an object whose first key is "error".
constexpr std::string_view kErrorStart = R"({"error")";

ChatTurn NewTurn(const IDMaker& newID, std::string user) {
  ChatTurn t;
  t.id = newID();
  t.user = std::move(user);
  return t;
}

ChatSegment ToolSegment(ToolRun run) {
  ChatSegment s;
  s.kind = ChatSegment::Kind::Tool;
  s.run = std::move(run);
  return s;
}

TokenUsage Sum(const std::optional<TokenUsage>& had, const TokenUsage& add) {
  if (!had) return add;
  return {had->promptTokens + add.promptTokens, had->completionTokens + add.completionTokens,
          had->cachedTokens + add.cachedTokens};
}

}  // namespace

std::string ChatSegment::ID() const {
  return kind == Kind::Text ? "t" + std::to_string(textID) : "c" + run.id;
}

void ChatTurn::AppendText(std::string_view text) {
  if (!segments.empty() && segments.back().kind == ChatSegment::Kind::Text) {
    segments.back().text.append(text);
    return;
  }
  ChatSegment s;
  s.textID = nextTextID++;
  s.text = std::string(text);
  segments.push_back(std::move(s));
}

ToolRun* ChatTurn::FindRun(std::string_view id) {
  for (ChatSegment& s : segments) {
    if (s.kind == ChatSegment::Kind::Tool && s.run.id == id) return &s.run;
  }
  return nullptr;
}

std::string ArgsText(const JSONValue& args) {
  std::string shown = args.Compact(kArgsLimit);
  return shown == "{}" ? std::string() : shown;
}

std::vector<ChatTurn> TurnsFrom(const std::vector<ChatMessage>& messages, const IDMaker& newID) {
  std::vector<ChatTurn> turns;
  for (const ChatMessage& m : messages) {
    if (m.role == "user") {
      turns.push_back(NewTurn(newID, m.content));
    } else if (m.role == "assistant") {
      if (turns.empty()) turns.push_back(NewTurn(newID, {}));
      ChatTurn& t = turns.back();
      if (!m.content.empty()) t.AppendText(m.content);
      if (!m.toolCalls.empty()) {
        for (const StoredToolCall& c : ParseStoredToolCalls(m.toolCalls)) {
          ToolRun run{.id = c.id, .name = c.name};
          // Arguments that are not JSON are shown as they were stored, uncut.
          auto parsed = JSONValue::Parse(c.arguments);
          run.args = parsed ? ArgsText(*parsed) : c.arguments;
          t.segments.push_back(ToolSegment(std::move(run)));
        }
      }
      if (m.tokens > 0) {
        // Only completion counts are stored per message; an exchange sums its rounds.
        TokenUsage u{t.usage ? t.usage->promptTokens : 0,
                     (t.usage ? t.usage->completionTokens : 0) + m.tokens, 0};
        t.usage = u;
      }
    } else if (m.role == "tool" && !turns.empty()) {
      if (ToolRun* run = turns.back().FindRun(m.toolCallID)) {
        run->state = m.content.starts_with(kErrorStart) ? ToolRun::State::Failed : ToolRun::State::Ok;
        run->result = m.content;
      }
    }
  }
  return turns;
}

LineEffect ApplyLine(std::vector<ChatTurn>& turns, std::string_view line, const IDMaker& newID) {
  LineEffect effect;
  if (turns.empty()) return effect;
  auto decoded = Decode<AgentEvent>(line);
  if (!decoded) return effect;
  effect.decoded = true;
  const AgentEvent& e = *decoded;
  ChatTurn& t = turns.back();
  if (e.type == "conversation" || e.type == "done") {
    effect.convID = e.convID;
  } else if (e.type == "text") {
    t.AppendText(e.delta.value_or(std::string()));
  } else if (e.type == "tool_call") {
    ToolRun run{.id = e.id ? *e.id : newID(), .name = e.name.value_or(std::string())};
    if (e.args) run.args = ArgsText(*e.args);
    t.segments.push_back(ToolSegment(std::move(run)));
  } else if (e.type == "tool_result") {
    if (e.id) {
      if (ToolRun* run = t.FindRun(*e.id)) {
        run->state = e.ok.value_or(true) ? ToolRun::State::Ok : ToolRun::State::Failed;
        run->result = e.result.value_or(std::string());
      }
    }
  } else if (e.type == "usage") {
    if (e.usage) t.usage = Sum(t.usage, *e.usage);
  } else if (e.type == "error") {
    t.error = e.message.value_or("出错了");
  }
  return effect;
}

int MaxStepsFrom(int64_t stored) {
  return stored == 50 || stored == 100 || stored == 200 ? static_cast<int>(stored) : 50;
}

}  // namespace orvane::app
