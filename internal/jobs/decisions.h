// The words a job's pending decision is described with: what kind of question it asks and what
// each of its options does. The collector, the chat router and the app branch on the enums; the
// texts are what the job store keeps and the API sends, so they never change. A record keeps the
// word as it came, so a word this build does not know (one a newer core has added) still shows
// as sent: it parses to nullopt and matches no branch.
//
//   store::DecisionOption{.label = "跳过", .action = Spelled(DecisionAction::Skip)};
//   switch (ParseDecisionAction(option.action).value_or(...)) ...
//
// Header only and standard library only, so the app uses it as the core does.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/words.h"

namespace orvane::jobs {

using orvane::Word;

// What a job waiting for the user asks.
enum class DecisionKind {
  FetchBlocked,      // no page could be captured: try again, paste the text, keep the link, skip
  NoURLText,         // a text without a link: keep it as a note?
  DuplicateContent,  // the content looks like a stored article: keep both, replace, skip
};

// What choosing an option does.
enum class DecisionAction { Retry, ProvideText, LinkOnly, SaveNote, ForceNew, Replace, Skip };

inline constexpr Word<DecisionKind> kDecisionKinds[] = {
    {DecisionKind::FetchBlocked, "fetch_blocked"},
    {DecisionKind::NoURLText, "no_url_text"},
    {DecisionKind::DuplicateContent, "duplicate_content"},
};

inline constexpr Word<DecisionAction> kDecisionActions[] = {
    {DecisionAction::Retry, "retry"},        {DecisionAction::ProvideText, "provide_text"},
    {DecisionAction::LinkOnly, "link_only"}, {DecisionAction::SaveNote, "save_note"},
    {DecisionAction::ForceNew, "force_new"}, {DecisionAction::Replace, "replace"},
    {DecisionAction::Skip, "skip"},
};

static_assert(WordsInOrder(kDecisionKinds) &&
              std::size(kDecisionKinds) == static_cast<size_t>(DecisionKind::DuplicateContent) + 1);
static_assert(WordsInOrder(kDecisionActions) &&
              std::size(kDecisionActions) == static_cast<size_t>(DecisionAction::Skip) + 1);

constexpr std::string_view Text(DecisionKind value) { return TextOf(kDecisionKinds, value); }
constexpr std::string_view Text(DecisionAction value) { return TextOf(kDecisionActions, value); }

// The word as a record holds it.
inline std::string Spelled(DecisionKind value) { return std::string(Text(value)); }
inline std::string Spelled(DecisionAction value) { return std::string(Text(value)); }

// The value a word names; nullopt for any other word (the caller decides what that means).
constexpr std::optional<DecisionKind> ParseDecisionKind(std::string_view text) {
  return ParseWord(kDecisionKinds, text);
}
constexpr std::optional<DecisionAction> ParseDecisionAction(std::string_view text) {
  return ParseWord(kDecisionActions, text);
}

}  // namespace orvane::jobs
