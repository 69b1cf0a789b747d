#include "jobs/jobs.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "jobs/decisions.h"
#include "jobs/summary.h"

namespace orvane::jobs {
namespace {

// Every text of a table joined by spaces, after checking that each one reads back as its value
// and that no two rows share a text.
template <typename E, size_t N, typename Parse>
std::string RoundTrip(const Word<E> (&table)[N], Parse parse) {
  std::string all;
  std::set<std::string_view> seen;
  for (const auto& row : table) {
    EXPECT_EQ(Text(row.value), row.text);
    EXPECT_EQ(parse(row.text), row.value) << row.text;
    EXPECT_TRUE(seen.insert(row.text).second) << "twice: " << row.text;
    all += (all.empty() ? "" : " ") + std::string(row.text);
  }
  return all;
}

// The texts are stored in the database and sent to the app: they must stay as they are.
TEST(Vocabulary, EveryValueRoundTripsThroughTheTextsOnTheWire) {
  EXPECT_EQ(RoundTrip(kStates, ParseState),
            "queued running needs_decision done duplicate failed cancelled interrupted");
  EXPECT_EQ(RoundTrip(kSteps, ParseStep),
            "normalize dedup_url fetch extract dedup_source images verify dedup_content summarize classify "
            "write git");
  EXPECT_EQ(RoundTrip(kStepStates, ParseStepState), "running ok warn fail skip");
  EXPECT_EQ(RoundTrip(kDecisionKinds, ParseDecisionKind), "fetch_blocked no_url_text duplicate_content");
  EXPECT_EQ(RoundTrip(kDecisionActions, ParseDecisionAction),
            "retry provide_text link_only save_note force_new replace skip");
  EXPECT_EQ(ParseDecisionAction("keep"), std::nullopt);  // a newer core's word matches nothing
  EXPECT_EQ(RoundTrip(kSummarizers, ParseSummarizer), "llm extractive none");
  EXPECT_EQ(RoundTrip(kSummaryModes, ParseSummaryMode), "auto llm extractive");
  EXPECT_EQ(ParseSummarizer("auto"), std::nullopt);  // a setting's word, not how a summary was made
}

TEST(Vocabulary, UnknownTextParsesAsNothing) {
  for (std::string_view text : {"", "Done", "done ", " queued", "need_decision", "pending", "ok\n"}) {
    EXPECT_EQ(ParseState(text), std::nullopt) << text;
    EXPECT_EQ(ParseStep(text), std::nullopt) << text;
    EXPECT_EQ(ParseStepState(text), std::nullopt) << text;
  }
  EXPECT_EQ(ParseState(std::string_view("done\0x", 6)), std::nullopt);
  // A word of one table is not a word of another.
  EXPECT_EQ(ParseStepState("done"), std::nullopt);
  EXPECT_EQ(ParseState("ok"), std::nullopt);
}

TEST(Vocabulary, TerminalStatesAreTheSettledOnes) {
  std::string settled;
  for (const auto& row : kStates) {
    if (Terminal(row.value)) settled += (settled.empty() ? "" : " ") + std::string(row.text);
  }
  EXPECT_EQ(settled, "done duplicate failed cancelled interrupted");
}

// nlohmann writes a bare enum as a number; ours go out as their texts and come back only from them.
TEST(Vocabulary, JSONCarriesTheText) {
  using JSON = nlohmann::ordered_json;
  EXPECT_EQ(JSON({{"state", State::NeedsDecision}, {"name", Step::DedupURL}, {"s", StepState::Warn}}).dump(),
            R"({"state":"needs_decision","name":"dedup_url","s":"warn"})");
  EXPECT_EQ(nlohmann::json("interrupted").get<State>(), State::Interrupted);
  EXPECT_EQ(JSON("dedup_content").get<Step>(), Step::DedupContent);
  EXPECT_EQ(JSON("skip").get<StepState>(), StepState::Skip);
  for (const JSON& bad : {JSON("finished"), JSON(3), JSON(nullptr)}) {
    EXPECT_THROW(bad.get<State>(), nlohmann::json::type_error) << bad.dump();
  }
}

}  // namespace
}  // namespace orvane::jobs
