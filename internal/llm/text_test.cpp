/*
 * Compares the reply-cleaning functions and the token estimate with exact expected results. Each
 * table walks the branches of one function: tag pairing, fence edges, brace balance and the places
 * where a cut can fall. ExtractJSON and SalvageJSON strip reasoning and fences before they look
 * for a brace, so the first two tables also cover their opening steps.
 */
#include <gtest/gtest.h>

#include "llm/backend.h"
#include "llm/llm.h"

namespace orvane::llm {
namespace {

struct Case {
  std::string name;
  std::string in;
  std::string want;
};

// Complete blocks are removed first, and leftover tags decide the rest. An unpaired opening tag
// empties the reply only when nothing but space stands before it.
TEST(StripThink, Blocks) {
  const Case cases[] = {
      {"block then answer", "<think>hmm\nmaybe</think>\n\nThe answer", "The answer"},
      {"capital tags", "<THINK>x</THINK> ok", "ok"},
      {"mixed tag forms pair", "<think>x</thinking>ok", "ok"},
      {"began inside a block", "reasoning here</think> answer", "answer"},
      {"two closing tags keep the tail", "a</think>b</thinking> c", "c"},
      {"unclosed at the start", "<think>still thinking", ""},
      {"answer then unclosed tag kept", "answer <think>more", "answer <think>more"},
      {"blank inside brackets is no tag", "<think >x</think > y", "<think >x</think > y"},
      {"several blocks", "<think>a</think>one<thinking>b</thinking> two", "one two"},
  };
  for (const auto& c : cases) EXPECT_EQ(StripThink(c.in), c.want) << c.name;
}

TEST(Unfence, Fences) {
  const Case cases[] = {
      {"json fence", "Here:\n```json\n{\"a\":1}\n```\nbye", "{\"a\":1}"},
      {"same line", "```{\"a\":1}```", "{\"a\":1}"},
      {"no fence", "  plain  ", "plain"},
      {"unclosed", "```json\n{\"a\":1}\nmore", "{\"a\":1}\nmore"},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::Unfence(c.in), c.want) << c.name;
}

// The scan starts at the first brace, so an array yields its first object alone. Reasoning must go
// before that scan, or "{no}" would be the result.
TEST(ExtractJSON, FirstBalancedObject) {
  const Case cases[] = {
      {"chatter around", "Sure! {\"a\": 1} hope it helps", "{\"a\": 1}"},
      {"brace in string", R"({"a": "}", "b": "\"}"} tail)", R"({"a": "}", "b": "\"}"})"},
      {"nested", R"(x {"a": {"b": {"c": 1}}} y)", R"({"a": {"b": {"c": 1}}})"},
      {"unbalanced", R"({"a": {"b": 1})", ""},
      {"array of objects", R"([{"a":1},{"b":2}])", R"({"a":1})"},
      {"after reasoning and fence", "<think>{no}</think>```json\n{\"x\":true}\n```", "{\"x\":true}"},
      {"nothing", "no json here", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ExtractJSON(c.in), c.want) << c.name;
}

// Two objects give "" because the text up to the last cut holds both, which is not one valid JSON
// value. Half a literal leaves the cut just after the opening brace, hence "{}".
TEST(SalvageJSON, CutReplies) {
  const Case cases[] = {
      {"cut inside string", R"({"a": "full", "b": "hal)", R"({"a": "full"})"},
      {"cut in nested numbers", R"({"a": [1, 2, 3)", R"({"a": [1, 2, 3]})"},
      {"cut after key", R"({"a": 1, "b")", R"({"a": 1})"},
      {"cut after colon", R"({"a": 1, "b":)", R"({"a": 1})"},
      {"cut after brace", "{", "{}"},
      {"number at the end", R"({"a": 12)", R"({"a": 12})"},
      {"complete then chatter", R"({"a": 1} thanks)", R"({"a": 1})"},
      {"two objects", R"({"a": 1} {"b": 2})", ""},
      {"no brace", "nothing", ""},
      {"trailing comma dropped", R"({"a": [1, 2,)", R"({"a": [1, 2]})"},
      {"half a literal", R"({"a": tr)", "{}"},
      {"nested object closed", R"({"a": {"b": "c", "d)", R"({"a": {"b": "c"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(SalvageJSON(c.in), c.want) << c.name;
}

TEST(EstimateTokens, Counts) {
  EXPECT_EQ(EstimateTokens(""), 1);
  EXPECT_EQ(EstimateTokens("abcd"), 2);
  EXPECT_EQ(EstimateTokens("abcde"), 2);
  // Four wide characters: 4 / 1.5 is cut to 2, and the constant 1 makes 3.
  EXPECT_EQ(EstimateTokens("中文测试"), 3);
  // An invalid byte reads as U+FFFD, a wide character.
  EXPECT_EQ(EstimateTokens("\xff\xff\xff"), 3);
}

}  // namespace
}  // namespace orvane::llm
