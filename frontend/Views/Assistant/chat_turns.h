// What the assistant screen shows of a conversation: one turn per exchange (the user's message
// and the answer to it), the answer as text pieces and tool runs in arrival order. Turns are
// built live from the lines of the chat stream and again from a conversation's stored messages.
// Plain values without Qt, so the fuzz build takes them as they are.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Core/records.h"

namespace orvane::app {

struct ToolRun {
  enum class State { Running, Ok, Failed };
  std::string id;
  std::string name;
  std::string args;  // one line, at most 200 characters and "…"; empty when there are none
  State state = State::Running;
  std::string result;
  friend bool operator==(const ToolRun&, const ToolRun&) = default;
};

struct ChatSegment {
  enum class Kind { Text, Tool };
  Kind kind = Kind::Text;
  int64_t textID = 0;  // Text
  std::string text;    // Text
  ToolRun run;         // Tool
  // "t0", "t1"… for text, "c" and the call id for a tool run: the identity a view keys on.
  std::string ID() const;
  friend bool operator==(const ChatSegment&, const ChatSegment&) = default;
};

struct ChatTurn {
  std::string id;    // made on this side, never sent to the core
  std::string user;  // empty: no user message (no bubble)
  std::vector<ChatSegment> segments;
  std::optional<TokenUsage> usage;
  std::optional<std::string> error;
  bool streaming = false;
  int64_t nextTextID = 0;

  // Text extends a trailing text segment; after a tool run (or at the start) it opens a new one,
  // even when empty.
  void AppendText(std::string_view text);
  ToolRun* FindRun(std::string_view id);
  friend bool operator==(const ChatTurn&, const ChatTurn&) = default;
};

using IDMaker = std::function<std::string()>;

// The arguments of a call as the tool row shows them: compact JSON cut to 200 characters, and
// nothing for an empty object.
std::string ArgsText(const JSONValue& args);

// The turns of a conversation from its stored messages, oldest first.
std::vector<ChatTurn> TurnsFrom(const std::vector<ChatMessage>& messages, const IDMaker& newID);

// What one line of the chat stream did.
struct LineEffect {
  bool decoded = false;               // false: the line was ignored and nothing changed
  std::optional<std::string> convID;  // the conversation the core announced
};
// Applies one line of the chat stream to the last turn; nothing happens without a turn.
LineEffect ApplyLine(std::vector<ChatTurn>& turns, std::string_view line, const IDMaker& newID);

// The step limit sent with every message: the stored choice when it is 50, 100 or 200, else 50.
int MaxStepsFrom(int64_t stored);

}  // namespace orvane::app
