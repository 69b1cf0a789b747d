// Asking the model which category an article belongs to, or what new category it needs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "logx/log.h"
#include "summarize/completer.h"

namespace orvane::classify {

using summarize::Completer;

// A category as the model is shown it.
struct CategoryInfo {
  std::string id;
  std::string name;
  std::string description;
  int count = 0;
  std::vector<std::string> tags;  // most frequent first
};

struct Example {
  std::string title;
  std::string category;
};

// A category the model proposes; trimmed, not yet made safe as a folder name.
struct NewCategory {
  std::string id;
  std::string name;
  std::string description;
  bool operator==(const NewCategory&) const = default;
};

struct ChooseInput {
  std::string title;
  std::string summary;
  std::vector<std::string> tags;
  std::vector<CategoryInfo> categories;  // what the model may choose from, in the order shown
  std::vector<std::string> hints;        // the local classifier's best category ids
  std::vector<Example> examples;
  bool allowNew = false;
  int cap = 0;  // the category limit quoted to the model; <= 0: not quoted
  std::string jobID;
  std::optional<logx::Log> log;
};

struct Choice {
  std::string category;                 // an existing category's id
  std::optional<NewCategory> proposal;  // or a new one
  summarize::Usage usage;               // over every reply received
  int modelCalls = 0;
};

// Up to two model calls. On error the choice still carries the usage and call count.
struct ChooseResult {
  Choice choice;
  orvane::Status status;
};
ChooseResult Choose(const Context& ctx, Completer& model, const ChooseInput& in);

// The id of the category the answer names, or "".
std::string Pick(std::string_view answer, const std::vector<CategoryInfo>& categories);
// The form every comparison of Pick uses.
std::string NormCat(std::string_view text);

namespace detail {
std::string ChooseTask(const ChooseInput& in);
std::string CatLine(const CategoryInfo& c);
orvane::Result<Choice> ParseChoice(std::string_view reply, const ChooseInput& in);
}  // namespace detail

}  // namespace orvane::classify
