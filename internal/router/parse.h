// How the router reads chat text: commands, answers to a decision question, links and the
// message fingerprint. Pure functions of their input.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/store.h"
#include "textutil/text.h"

namespace orvane::router {

struct Command {
  std::string name;  // canonical: "help", "recent", "search", ... or the typed word
  std::string args;
  bool operator==(const Command&) const = default;
};

// The command a message asks for, or nothing when it is no command.
std::optional<Command> ParseCommand(std::string_view text);

// The option of the decision that a reply chooses (by number or keyword), or nothing.
std::optional<store::DecisionOption> MatchOption(const store::Decision& decision, std::string_view reply);

// True when the reply (normalised for the cancel test) is one of the skip words.
bool IsCancelWord(std::string_view reply);

// The given links, then those found in the text, cleaned, without empties and repeats.
std::vector<std::string> UniqueURLs(const std::vector<std::string>& links, std::string_view text);

// The text without the links it contains and without the given links, trimmed.
std::string StripURLs(std::string_view text, const std::vector<std::string>& links);

// The first 16 hex digits of the SHA-1 of the squashed text.
std::string HashOf(std::string_view text);

// A whole decimal integer with an optional sign, or nothing.
std::optional<int64_t> ParseInt(std::string_view text);

// The white-space separated words of the text.
std::vector<std::string_view> Fields(std::string_view text);

using textutil::Chars;

}  // namespace orvane::router
