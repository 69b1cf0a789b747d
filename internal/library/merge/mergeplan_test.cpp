/*
 * Exercises the plan's building blocks in memory, without a repository backend. The hunk tests
 * follow the real order of calls: split and merge three texts, create units, decide them, then run
 * Finish or Validate. Others set unit fields by hand to check the commit message and the rollback
 * of failed decisions. The last two pin the JSON and text forms of the conflict records.
 */
#include "library/merge/mergeplan.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace orvane::library::merge {
namespace {

TEST(MergePlan, TextTestAndValidation) {
  EXPECT_TRUE(IsText(""));
  EXPECT_TRUE(IsText("中文\n"));
  // The explicit length keeps the NUL and the byte after it; built from the bare literal, the
  // string would end at "a".
  EXPECT_FALSE(IsText(std::string("a\0b", 3)));
  EXPECT_FALSE(IsText("\xff\xfe"));
  EXPECT_FALSE(IsText("\xe4\xb8"));  // cut inside a character

  struct Case {
    const char* path;
    const char* content;
    const char* error;  // empty: valid
  } cases[] = {
      {"a/b.JSON", "{\"a\": 1}", ""},
      {"a/b.json", "{\"a\": ", "不是合法的 JSON"},
      {"meta.toml", "title = \"x\"\n", ""},
      {"meta.toml", "title = \n", "不是合法的 TOML："},
      {"notes.md", "{", ""},
  };
  for (const auto& c : cases) {
    auto st = ValidateText(c.path, c.content);
    EXPECT_EQ(st.has_value(), std::string(c.error).empty()) << c.path;
    if (!st) {
      // Compared as a prefix because the TOML message goes on with the parser's own description.
      EXPECT_TRUE(st.error().Text().starts_with(c.error)) << st.error().Text();
    }
  }
}

TEST(MergePlan, ClipNeverSplitsACharacter) {
  EXPECT_EQ(Clip("abc", 3), "abc");
  // 中 takes three bytes, so the text has 5 and the limit of 3 falls inside the character; the cut
  // moves back to 2.
  EXPECT_EQ(Clip("ab中", 3), "ab\n…（已截断）");
  EXPECT_EQ(Clip("abcd", 3), "abc\n…（已截断）");
}

TEST(MergePlan, DecideChecksTheChoiceAndKeepsThePreviousDecisionOnFailure) {
  PlanUnit u;
  u.id = "c4";
  u.kind = UnitKind::File;
  u.apply = [](Choice, const std::string&) { return Ok(); };
  // A first success gives the unit a state that the two failing calls below could damage. It also
  // shows that the note is trimmed.
  ASSERT_TRUE(u.Decide("theirs", "", Decider::User, "  keep theirs \n").has_value());
  EXPECT_EQ(u.note, "keep theirs");

  // Fails while the word is parsed, whereas "merged" below parses and is refused because of the
  // unit's kind.
  auto bad = u.Decide("both", "", Decider::Agent, "");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "冲突 c4：无效的选择 \"both\"");
  auto merged = u.Decide("merged", "x", Decider::Agent, "");
  ASSERT_FALSE(merged.has_value());
  EXPECT_EQ(merged.error().Text(), "冲突 c4：这类冲突只能选择保留本地或采用云端");
  EXPECT_TRUE(u.decided);
  EXPECT_EQ(u.choice, Choice::Theirs);
  EXPECT_EQ(u.by, Decider::User);
}

TEST(MergePlan, MessageListsNotesAndDecisionsWithinLimits) {
  MergePlan plan;
  // 13 notes and 21 units each exceed their limit by one, so both remainder lines must say 1.
  for (int i = 1; i <= 13; ++i) plan.autoNotes.push_back("note " + std::to_string(i));
  for (int i = 1; i <= 21; ++i) {
    auto u = std::make_shared<PlanUnit>();
    u->path = "p" + std::to_string(i);
    u->kind = i == 1 ? UnitKind::IndexField : UnitKind::Hunk;
    u->title = "Title";
    u->decided = true;
    u->choice = i == 1 ? Choice::Ours : Choice::Merged;
    u->by = Decider::User;
    // The line break in the note of unit 2 has to come out as a space.
    u->note = i == 2 ? "two\nlines" : "";
    plan.units.push_back(u);
  }
  std::string msg = plan.Message("0123456789abcdef");
  EXPECT_TRUE(msg.starts_with("merge: 同步云端更新（0123456）\n\n自动合并：\n- note 1\n")) << msg;
  // Spans the end of the notes and the start of the decisions, which fixes the blank line between
  // them, the heading used when no agent took part, and the title form for a catalogue unit beside
  // the path form for a hunk.
  EXPECT_NE(msg.find("- note 12\n- …另有 1 项\n\n已解决冲突（21 处）：\n- 索引《Title》：保留本地\n"
                     "- p2：合并两边（two lines）\n"),
            std::string::npos)
      << msg;
  EXPECT_TRUE(msg.ends_with("- p20：合并两边\n- …另有 1 处")) << msg;
}

TEST(MergePlan, AMergedHunkKeepsItsLineEnd) {
  MergePlan plan;
  auto merge = std::make_shared<LineMerge>();
  merge->base = "a\nb\nc\n";
  merge->ours = "a\nB1\nc\n";
  merge->theirs = "a\nB2\nc\n";
  merge->parts = Merge3(SplitLines(merge->base), SplitLines(merge->ours), SplitLines(merge->theirs));
  HunkUnits(plan, "x/notes.md", merge, "100644");
  ASSERT_EQ(plan.units.size(), 1u);
  EXPECT_EQ(plan.units[0]->title, "x/notes.md");
  // The content has no newline, but the sides it replaces do, so the joined text must gain one
  // before "c".
  ASSERT_TRUE(plan.units[0]->Decide("merged", "B", Decider::Agent, "").has_value());
  auto ops = plan.Finish();
  ASSERT_TRUE(ops.has_value());
  ASSERT_EQ(ops->size(), 1u);
  EXPECT_EQ((*ops)[0].content, "a\nB\nc\n");
}

// What the user and the assistant are shown of a conflict: each side and the text both started
// from, which is what tells an edit from a revert.
TEST(MergePlan, AUnitShowsTheBaseAndBothSides) {
  MergePlan plan;
  auto merge = std::make_shared<LineMerge>();
  merge->base = "one\ntwo\nthree\nfour\n";
  merge->ours = "one\ntwo\nOURS\nfour\n";
  merge->theirs = "one\ntwo\nTHEIRS\nfour\n";
  merge->parts = Merge3(SplitLines(merge->base), SplitLines(merge->ours), SplitLines(merge->theirs));
  HunkUnits(plan, "x/notes.md", merge, "100644");
  // Adds a unit but no builder; the texts are short enough to be shown unclipped.
  NewFileUnit(plan, "x/cover.bin", "两边都修改了", "old bytes", "our bytes", "their bytes");
  ASSERT_EQ(plan.units.size(), 2u);
  const PlanUnit& hunk = *plan.units[0];
  EXPECT_EQ(hunk.kind, UnitKind::Hunk);
  EXPECT_EQ(hunk.base, "three\n");
  EXPECT_EQ(hunk.ours, "OURS\n");
  EXPECT_EQ(hunk.theirs, "THEIRS\n");
  // The stable part before the hunk has two lines, fewer than the three allowed, so all of it is
  // shown.
  EXPECT_EQ(hunk.before, "one\ntwo\n");
  EXPECT_EQ(hunk.after, "four\n");
  const PlanUnit& file = *plan.units[1];
  EXPECT_EQ(file.kind, UnitKind::File);
  EXPECT_EQ(file.base, "old bytes");
  EXPECT_EQ(file.ours, "our bytes");
  EXPECT_EQ(file.theirs, "their bytes");
}

TEST(MergePlan, AMergedHunkThatBreaksJSONReopensTheFile) {
  MergePlan plan;
  auto merge = std::make_shared<LineMerge>();
  merge->base = "{\n\"a\": 1\n}\n";
  merge->ours = "{\n\"a\": 2\n}\n";
  merge->theirs = "{\n\"a\": 3\n}\n";
  merge->parts = Merge3(SplitLines(merge->base), SplitLines(merge->ours), SplitLines(merge->theirs));
  HunkUnits(plan, "data.json", merge, "100644");
  // Decide succeeds because it merely stores the text. The missing value shows up when Validate
  // joins the file and parses it.
  ASSERT_TRUE(plan.units[0]->Decide("merged", "\"a\": ", Decider::Agent, "").has_value());
  auto problems = plan.Validate();
  ASSERT_EQ(problems.size(), 1u);
  // The message is the path followed by the validation error, which is how the joining function
  // words it.
  EXPECT_EQ(problems.begin()->second, "data.json 合并后不是合法的 JSON");
}

TEST(ConflictRecords, JSONLeavesEmptyContextOut) {
  ConflictUnit u{.id = "c1", .kind = UnitKind::File};
  nlohmann::json ju = u;
  EXPECT_FALSE(ju.contains("before"));
  EXPECT_FALSE(ju.contains("hint"));
  EXPECT_EQ(nlohmann::json::parse(R"({"id":"c1","choice":"ours","reason":"r"})").get<Decision>().choice,
            "ours");
}

// The resolver, the app and the conflict records read these texts; they never change.
TEST(ConflictRecords, KindsAndChoicesKeepTheirTexts) {
  // ToText and ParseChoice are checked against the same literals, so a choice written out can be
  // read back.
  struct {
    UnitKind kind;
    std::string_view text;
  } kinds[] = {{UnitKind::File, "file"},
               {UnitKind::Hunk, "hunk"},
               {UnitKind::IndexField, "index_field"},
               {UnitKind::IndexEntry, "index_entry"}};
  for (const auto& k : kinds) {
    EXPECT_EQ(ToText(k.kind), k.text);
    EXPECT_EQ(nlohmann::json(ConflictInfo{.id = "c1", .kind = k.kind})["kind"], k.text);
  }
  struct {
    Choice choice;
    std::string_view text;
  } choices[] = {{Choice::Ours, "ours"}, {Choice::Theirs, "theirs"}, {Choice::Merged, "merged"}};
  for (const auto& c : choices) {
    EXPECT_EQ(ToText(c.choice), c.text);
    EXPECT_EQ(ParseChoice(c.text), c.choice);
  }
  // Parsing is case-sensitive, and an empty text names no choice.
  EXPECT_EQ(ParseChoice("Ours"), std::nullopt);
  EXPECT_EQ(ParseChoice(""), std::nullopt);
}

}  // namespace
}  // namespace orvane::library::merge
