/*
 * Checks the three-way merge on small catalogues built in memory as JSON text. A test hands base,
 * ours and theirs to MergeIndexes, looks at the conflict units that come back, and parses the text
 * from Build to see the merged entries and URL index. Where a unit exists, the test decides it
 * through the same IndexMerge and builds again, so decisions must show up without a new merge.
 * Tests that follow typed notes also pass the notes' texts, which FilesOf turns into the per-side
 * changes and the text reader the merge asks for. Cases with two roles are run both ways round, to
 * show that the outcome does not depend on which side is ours.
 */
#include "library/merge/mergeindex.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

namespace orvane::library::merge {
namespace {

using json = nlohmann::ordered_json;

// An entry made here has no url, and the tests using it pass no NoteFiles, so it is matched across
// versions by its folder. The category is fixed, which is why the statistics checks can count
// every entry under "tech".
json Entry(const std::string& dir, const std::string& title, const std::string& collected = "2024-01-01") {
  return {{"title", title}, {"directory", dir}, {"category", "tech"}, {"collected_at", collected}};
}

// Statistics go in empty, so any figures in a merged catalogue must have been counted by the
// merge. Passing {} for urlIndex gives a JSON null rather than an empty object, so such callers
// also cover a catalogue without a usable URL index.
std::string Catalogue(json articles, json urlIndex = json::object(), std::string updated = "2024-01-01") {
  // In nlohmann::json a braced list whose elements are all pairs starting with a string becomes an
  // object. One element of another shape would turn the whole value into an array.
  json top = {{"version", "2.0"},     {"total_count", articles.size()}, {"statistics", json::object()},
              {"articles", articles}, {"updated_at", updated},          {"url_index", urlIndex}};
  return top.dump(2) + "\n";
}

// parse throws on malformed text, so a Build result that is not JSON fails the test here, before
// any field is compared.
json Build(const IndexMerge& m) { return json::parse(m.Build()); }

std::vector<std::string> Dirs(const json& top) {
  std::vector<std::string> out;
  // An entry without a folder shows as "?", so it appears as a mismatch in the compared list
  // instead of being skipped.
  for (const auto& a : top["articles"]) out.push_back(a.value("directory", "?"));
  return out;
}

TEST(MergeIndex, AdditionsOnBothSidesFollowTheBaseByCollectionTime) {
  std::string base = Catalogue(json::array({Entry("a", "A")}), json::object(), "2024-01-01");
  std::string ours =
      Catalogue(json::array({Entry("a", "A"), Entry("late", "Late", "2024-05-01")}), {}, "2024-05-01");
  // The new entry stands before the shared one here, yet the expected result puts "a" first:
  // entries of the base keep their place, and additions come after them whatever their position in
  // their own file.
  std::string theirs =
      Catalogue(json::array({Entry("early", "Early", "2024-03-01"), Entry("a", "A")}), {}, "2024-06-01");
  auto m = MergeIndexes("collection_index.json", base, ours, theirs);
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  EXPECT_TRUE((*m)->units.empty());
  // The first star unwraps the Result and the second the shared pointer. The ASSERT above leaves
  // the test on failure, so neither is reached without a value.
  json out = Build(**m);
  // "early" (2024-03-01, from theirs) precedes "late" (2024-05-01, from ours): additions of both
  // sides are sorted together, not appended side by side.
  EXPECT_EQ(Dirs(out), (std::vector<std::string>{"a", "early", "late"}));
  EXPECT_EQ(out["total_count"], 3);
  EXPECT_EQ(out["statistics"]["tech"], 3);
  // The later of the two sides' dates wins: 2024-05-01 from ours against 2024-06-01 from theirs.
  EXPECT_EQ(out["updated_at"], "2024-06-01");
}

TEST(MergeIndex, FieldsMergeOneByOneAndOnlyRealDisputesBecomeUnits) {
  json base = Entry("a", "Base");
  base["tags"] = json::array({"x"});
  json ours = base, theirs = base;
  // The title is changed on both sides to different values, which makes the one unit. The summary
  // is new only on ours and the tags change only on theirs, so both are taken without a question.
  ours["title"] = "Ours";
  ours["summary"] = "only ours";
  theirs["title"] = "Theirs";
  theirs["tags"] = json::array({"x", "y"});
  auto m = MergeIndexes("c.json", Catalogue(json::array({base})), Catalogue(json::array({ours})),
                        Catalogue(json::array({theirs})));
  ASSERT_TRUE(m.has_value());
  ASSERT_EQ((*m)->units.size(), 1u);
  // This refers to the unit the merge itself holds, so a Decide through it is seen by the next
  // Build.
  auto& unit = *(*m)->units[0];
  EXPECT_EQ(unit.kind, UnitKind::IndexField);
  EXPECT_EQ(unit.title, "Ours");
  EXPECT_EQ(unit.base, "Base");
  EXPECT_EQ(unit.theirs, "Theirs");

  json out = Build(**m);
  EXPECT_EQ(out["articles"][0]["title"], "Ours");  // ours until decided
  EXPECT_EQ(out["articles"][0]["summary"], "only ours");
  EXPECT_EQ(out["articles"][0]["tags"], json::array({"x", "y"}));

  ASSERT_TRUE(unit.Decide("theirs", "", Decider::User, "").has_value());
  EXPECT_EQ(Build(**m)["articles"][0]["title"], "Theirs");
  // A decided unit can be decided again, and the last decision counts. For a string field the
  // merged content is the value itself, without JSON quotes.
  ASSERT_TRUE(unit.Decide("merged", "Ours and theirs", Decider::Agent, "").has_value());
  EXPECT_EQ(Build(**m)["articles"][0]["title"], "Ours and theirs");
}

TEST(MergeIndex, MergedContentOfANonStringFieldMustBeJSON) {
  json base = Entry("a", "A"), ours = base, theirs = base;
  // The three versions get 1, 2 and 3. The copies were taken before this line, so each side needs
  // its own value for the field to be in dispute.
  base["word_count"] = 1;
  ours["word_count"] = 2;
  theirs["word_count"] = 3;
  auto m = MergeIndexes("c.json", Catalogue(json::array({base})), Catalogue(json::array({ours})),
                        Catalogue(json::array({theirs})));
  ASSERT_TRUE(m.has_value());
  ASSERT_EQ((*m)->units.size(), 1u);
  auto& unit = *(*m)->units[0];
  // The error text names the unit by its id, so the test has to set one before it can check the
  // message.
  unit.id = "c1";
  auto bad = unit.Decide("merged", "two", Decider::Agent, "");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Text().starts_with("冲突 c1：字段 word_count 的合并结果不是合法的 JSON："))
      << bad.error().Text();
  // A refused decision must leave the unit open, so that the valid one below starts from an
  // undecided unit.
  EXPECT_FALSE(unit.decided);
  ASSERT_TRUE(unit.Decide("merged", "5", Decider::Agent, "").has_value());
  // Compared with the number 5: the content "5" was read as JSON, and a string "5" would not be
  // equal.
  EXPECT_EQ(Build(**m)["articles"][0]["word_count"], 5);
}

TEST(MergeIndex, ADeletionAgainstAnEditIsAskedAndEitherAnswerHolds) {
  json urls = {{"example.com/a", "a"}, {"example.com/b", "b"}};
  std::string base = Catalogue(json::array({Entry("a", "A"), Entry("b", "B")}), urls);
  std::string ours = Catalogue(json::array({Entry("a", "A edited"), Entry("b", "B")}), urls);
  // The outer braces make the object and the inner pair its single member. With one pair of braces
  // this would be an array of two strings.
  std::string theirs = Catalogue(json::array({Entry("b", "B")}), json{{"example.com/b", "b"}});
  for (std::string choice : {"ours", "theirs"}) {
    // Each answer gets a merge of its own, so the second round does not start from a unit already
    // decided in the first.
    auto m = MergeIndexes("c.json", base, ours, theirs);
    ASSERT_TRUE(m.has_value());
    EXPECT_TRUE((*m)->notes.empty());
    // Entry "b" is the same in all three versions and raises nothing. The link that theirs dropped
    // along with "a" raises no second question either.
    ASSERT_EQ((*m)->units.size(), 1u);
    auto& unit = *(*m)->units[0];
    EXPECT_EQ(unit.kind, UnitKind::IndexEntry);
    EXPECT_EQ(unit.title, "A edited");
    EXPECT_EQ(unit.reason, "云端删除了这篇文章，本地修改了它");
    EXPECT_EQ(unit.theirs, "（已删除）");
    unit.id = "c1";
    // Keeping or deleting an entry has no middle way, so merged content is refused for this kind
    // of unit. The unit still accepts a valid choice afterwards.
    EXPECT_FALSE(unit.Decide("merged", "x", Decider::Agent, "").has_value());
    ASSERT_TRUE(unit.Decide(choice, "", Decider::User, "").has_value());
    json out = Build(**m);
    if (choice == "ours") {
      EXPECT_EQ(Dirs(out), (std::vector<std::string>{"a", "b"}));
      EXPECT_EQ(out["articles"][0]["title"], "A edited");
      // Only theirs touched this link, by removing it, so a merge of the URL index on its own
      // would drop it. It has to follow the decision about the article instead.
      EXPECT_EQ(out["url_index"], urls) << "the article that stays keeps its link";
    } else {
      EXPECT_EQ(Dirs(out), (std::vector<std::string>{"b"}));
      EXPECT_EQ(out["url_index"], (json{{"example.com/b", "b"}}));
    }
  }
}

// Articles are matched by their link, so a move is an edit of one entry, never a second copy.
TEST(MergeIndex, MovesAreEditsOfOneEntryAndTwoMovesAreOneQuestion) {
  // The folder is derived from the category, so passing another category changes both fields
  // together, as a move does. The url stays the same and ties the versions to one entry.
  auto entry = [](const std::string& cat, const std::string& title, const std::string& author = "") {
    json e = {{"title", title},   {"url", "https://example.com/a"},        {"category", cat},
              {"author", author}, {"directory", "articles/" + cat + "/a"}, {"collected_at", "2024-01-01"}};
    return e;
  };
  auto urls = [](const std::string& cat) {
    return json{{"https://example.com/a", "articles/" + cat + "/a"}};
  };
  std::string base = Catalogue(json::array({entry("tech", "A")}), urls("tech"));

  // A move on one side and a retitle on the other: one entry, moved and retitled.
  auto moved = MergeIndexes("c.json", base, Catalogue(json::array({entry("life", "A")}), urls("life")),
                            Catalogue(json::array({entry("tech", "A2", "Ann")}), urls("tech")));
  ASSERT_TRUE(moved.has_value());
  EXPECT_TRUE((*moved)->units.empty());
  json out = Build(**moved);
  ASSERT_EQ(out["articles"].size(), 1u);
  // Ours changed the category and folder, theirs the title and author. No field was changed by
  // both, so the result combines the two without a question.
  EXPECT_EQ(out["articles"][0]["directory"], "articles/life/a");
  EXPECT_EQ(out["articles"][0]["category"], "life");
  EXPECT_EQ(out["articles"][0]["title"], "A2");
  EXPECT_EQ(out["articles"][0]["author"], "Ann");
  EXPECT_EQ(out["url_index"], urls("life"));

  // Two different moves: one "category" question whose answer moves the whole entry.
  for (std::string choice : {"ours", "theirs"}) {
    auto m = MergeIndexes("c.json", base, Catalogue(json::array({entry("life", "A")}), urls("life")),
                          Catalogue(json::array({entry("news", "A")}), urls("news")));
    ASSERT_TRUE(m.has_value());
    // Category and directory both differ between the sides, but the folder must not become a
    // question of its own: separate answers could leave an article filed under one category and
    // stored under another.
    ASSERT_EQ((*m)->units.size(), 1u);
    auto& unit = *(*m)->units[0];
    EXPECT_EQ(unit.reason, "索引里这篇文章的「category」字段，两边改成了不同的值");
    EXPECT_EQ(unit.ours, "life");
    EXPECT_EQ(unit.theirs, "news");
    unit.id = "c1";
    ASSERT_TRUE(unit.Decide(choice, "", Decider::User, "").has_value());
    json top = Build(**m);
    std::string cat = choice == "ours" ? "life" : "news";
    ASSERT_EQ(top["articles"].size(), 1u);
    EXPECT_EQ(top["articles"][0]["category"], cat);
    // The folder and the URL index have no unit here, so these two checks show that they follow
    // the answer given for the category.
    EXPECT_EQ(top["articles"][0]["directory"], "articles/" + cat + "/a");
    EXPECT_EQ(top["url_index"], urls(cat));
  }
}

TEST(MergeIndex, IdentityRules) {
  // A catalogue listing a folder twice contributes only its first entry; entries without a folder
  // match only identical entries.
  json noDirA = {{"title", "loose"}}, noDirB = {{"title", "loose "}};
  // With an empty base, whatever the sides hold counts as an addition.
  std::string base = Catalogue(json::array());
  std::string ours = Catalogue(json::array({Entry("a", "First"), Entry("a", "Second"), noDirA}));
  std::string theirs = Catalogue(json::array({noDirB}));
  auto m = MergeIndexes("c.json", base, ours, theirs);
  ASSERT_TRUE(m.has_value());
  json out = Build(**m);
  std::vector<std::string> titles;
  // "loose " is expected before "loose", although as plain strings the shorter one would sort
  // first. The key of an entry without a folder is therefore not its bare title.
  for (const auto& a : out["articles"]) titles.push_back(a["title"]);
  // New entries without a collection time come first, then by their key.
  EXPECT_EQ(titles, (std::vector<std::string>{"loose ", "loose", "First"}));
}

// Typed notes all carry one placeholder link: each is followed by its text, whichever note
// comes first in a catalogue, so a change to one note never lands on another.
json Note(const std::string& cat, const std::string& name, const std::string& title,
          const std::string& summary = "") {
  // Category and name form the folder, so a caller moves a note by changing cat and renames it by
  // changing name, while title and summary can stay as they were.
  return {{"title", title},
          {"url", "未知（正文输入）"},
          {"category", cat},
          {"directory", "articles/" + cat + "/" + name},
          {"collected_at", "2024-01-01"},
          {"summary", summary}};
}

// The notes' texts in the three versions (folder → article.md), as a merge over git sees them:
// the blob of a text stands for the text.
struct Texts {
  std::map<std::string, std::string> base, ours, theirs;
};
// Ids are made from the text itself, so equal texts have equal ids, as with git blobs. A note
// moved from life to news with text T thus gives two changes on that side: {"h:T", ""} for the old
// folder and {"", "h:T"} for the new one. The matching ids are what reveals the move. A folder
// whose text is unchanged gets no change at all.
NoteFiles FilesOf(const Texts& t) {
  auto changes = [](const std::map<std::string, std::string>& base,
                    const std::map<std::string, std::string>& side) {
    std::map<std::string, NoteFiles::Change> out;
    for (const auto& [dir, text] : base) {
      auto it = side.find(dir);
      if (it == side.end()) {
        out[dir] = {"h:" + text, ""};
      } else if (it->second != text) {
        out[dir] = {"h:" + text, "h:" + it->second};
      }
    }
    // The first loop visits only folders of the base, so folders new on this side need a pass of
    // their own.
    for (const auto& [dir, text] : side) {
      if (!base.contains(dir)) out[dir] = {"", "h:" + text};
    }
    return out;
  };
  NoteFiles files{.ours = changes(t.base, t.ours), .theirs = changes(t.base, t.theirs)};
  // The texts are captured by value, so the function can still be called after the Texts given to
  // FilesOf is gone.
  files.text = [t](int version, const std::string& dir) -> Result<std::string> {
    const auto& texts = version == 0 ? t.base : version == 1 ? t.ours : t.theirs;
    auto it = texts.find(dir);
    // A folder without a text reads as empty text, not as an error.
    return it == texts.end() ? std::string() : it->second;
  };
  return files;
}

TEST(MergeIndex, TypedNotesAreKnownByTheirText) {
  const json first = Note("thoughts", "会议记录", "会议记录"), second = Note("thoughts", "今天", "今天");
  const std::string base = Catalogue(json::array({first, second}));
  const std::map<std::string, std::string> texts = {{"articles/thoughts/会议记录", "会议记录\n一\n"},
                                                    {"articles/thoughts/今天", "今天\n二\n"}};
  struct Case {
    std::string name;
    json second;  // the second note on the side that did not delete the first; null: deleted
    std::vector<std::string> dirs;
  };
  // Only the entry changes here. The note's text and folder stay, so no file change is reported
  // for it.
  json retitled = second;
  retitled["title"] = "今天的事";
  const Case cases[] = {
      {"moved", Note("life", "今天", "今天"), {"articles/life/今天"}},
      {"retitled", retitled, {"articles/thoughts/今天"}},
      {"deleted", nullptr, {}},
  };
  for (const auto& c : cases) {
    for (bool oursDeletes : {true, false}) {
      SCOPED_TRACE(c.name + (oursDeletes ? ", ours deletes the first" : ", theirs deletes the first"));
      std::string deleting = Catalogue(json::array({second}));
      std::string other =
          Catalogue(c.second.is_null() ? json::array({first}) : json::array({first, c.second}));
      // The deleting side keeps the second note's text in its base folder, so its one file change
      // is the first note's disappearance.
      std::map<std::string, std::string> deletingTexts = {{"articles/thoughts/今天", "今天\n二\n"}},
                                         otherTexts = {{"articles/thoughts/会议记录", "会议记录\n一\n"}};
      // In the moved case the same text now sits under life, so its id equals the one that left
      // thoughts and the note can be followed.
      if (!c.second.is_null()) otherTexts[c.second["directory"]] = "今天\n二\n";
      // The roles are swapped in two places, the catalogue arguments and the texts given to
      // FilesOf, which are ordered base, ours, theirs. Swapping just one would pair a catalogue
      // with the other side's files.
      auto m =
          oursDeletes
              ? MergeIndexes("c.json", base, deleting, other, FilesOf({texts, deletingTexts, otherTexts}))
              : MergeIndexes("c.json", base, other, deleting, FilesOf({texts, otherTexts, deletingTexts}));
      ASSERT_TRUE(m.has_value()) << m.error().Text();
      // One side deleted the first note, which the other left alone, and the second note was
      // changed or deleted on one side at most. A question here would mean that the notes had been
      // mixed up.
      EXPECT_TRUE((*m)->units.empty()) << "nothing here needs a question";
      json out = Build(**m);
      EXPECT_EQ(Dirs(out), c.dirs);
      if (c.name == "retitled") {
        EXPECT_EQ(out["articles"][0]["title"], "今天的事");
      }
    }
  }
}

// Notes whose folders share a name (all begin with one line): one side moves or renames a note
// while the other side does something else to it or around it. The note is followed by its text:
// what the other side did meets the move, a note typed anew in the folder it left is another
// note, and only a deletion against a change is asked.
TEST(MergeIndex, NotesAreFollowedByTheirText) {
  const std::string kept = "articles/tech/会议记录", note = "articles/life/会议记录";
  // The line counts matter. The edited version below changes the third line and keeps two of
  // three, enough to be the same note. The newly typed note shares only the first line, so it
  // counts as another one.
  const std::string keptText = "会议记录\n周一\n", noteText = "会议记录\n周二\n第三行\n";
  const json keptEntry = Note("tech", "会议记录", "会议记录", "周一"),
             noteEntry = Note("life", "会议记录", "会议记录", "周二");
  const std::string base = Catalogue(json::array({keptEntry, noteEntry}));
  // Entries and texts must name the same folders, since the merge reads a note's text by the
  // folder its entry gives.
  struct Side {
    json entries;
    std::map<std::string, std::string> texts;
  };
  // With the default summary a moved note differs from the base only in category and folder, so a
  // changed summary in the result must come from the other side.
  auto moved = [](const std::string& cat, const std::string& name, const std::string& summary = "周二") {
    return Note(cat, name, "会议记录", summary);
  };
  // Changes the summary alone; title, category and folder stay those of the base.
  json retitled = noteEntry;
  retitled["summary"] = "周二的会";
  struct Case {
    std::string name;
    Side first, other;  // what the first side did, and the other
    size_t questions;
    std::map<std::string, std::string>
        result;  // folder → summary, every question answered for the first side
  };
  // Two cases turn on what counts as the same note. In "deleted and typed anew in its folder,
  // moved there", the text in the old folder is too different, so the first side deleted the note
  // that the other moved: one question, and answering for the first side leaves just the new note
  // there. In "edited in its folder, moved there", two of three lines survive, so the edit and the
  // move meet in one entry and nothing is asked.
  const Case cases[] = {
      {"moved, deleted there",
       {json::array({keptEntry, moved("news", "会议记录")}),
        {{kept, keptText}, {"articles/news/会议记录", noteText}}},
       {json::array({keptEntry}), {{kept, keptText}}},
       1,
       {{kept, "周一"}, {"articles/news/会议记录", "周二"}}},
      {"moved, changed there",
       {json::array({keptEntry, moved("news", "会议记录")}),
        {{kept, keptText}, {"articles/news/会议记录", noteText}}},
       {json::array({keptEntry, retitled}), {{kept, keptText}, {note, noteText}}},
       0,
       {{kept, "周一"}, {"articles/news/会议记录", "周二的会"}}},
      {"moved onto a taken name, a new note typed where it was",
       {json::array({keptEntry, moved("tech", "会议记录-2"), Note("life", "会议记录", "会议记录", "新")}),
        {{kept, keptText}, {"articles/tech/会议记录-2", noteText}, {note, "会议记录\n新的一条\n"}}},
       {json::array({keptEntry, retitled}), {{kept, keptText}, {note, noteText}}},
       0,
       {{kept, "周一"}, {"articles/tech/会议记录-2", "周二的会"}, {note, "新"}}},
      {"moved apart on both sides",
       {json::array({keptEntry, moved("tech", "会议记录-2")}),
        {{kept, keptText}, {"articles/tech/会议记录-2", noteText}}},
       {json::array({keptEntry, moved("news", "会议记录")}),
        {{kept, keptText}, {"articles/news/会议记录", noteText}}},
       1,
       {{kept, "周一"}, {"articles/tech/会议记录-2", "周二"}}},
      {"deleted and typed anew in its folder, moved there",
       {json::array({keptEntry, Note("life", "会议记录", "会议记录", "新")}),
        {{kept, keptText}, {note, "会议记录\n新的一条\n"}}},
       {json::array({keptEntry, moved("news", "会议记录")}),
        {{kept, keptText}, {"articles/news/会议记录", noteText}}},
       1,
       {{kept, "周一"}, {note, "新"}}},
      {"edited in its folder, moved there",
       {json::array({keptEntry, retitled}), {{kept, keptText}, {note, "会议记录\n周二\n第三行改了\n"}}},
       {json::array({keptEntry, moved("news", "会议记录")}),
        {{kept, keptText}, {"articles/news/会议记录", noteText}}},
       0,
       {{kept, "周一"}, {"articles/news/会议记录", "周二的会"}}},
      {"moved and edited, changed there",
       {json::array({keptEntry, moved("news", "会议记录")}),
        {{kept, keptText}, {"articles/news/会议记录", "会议记录\n周二\n第三行改了\n"}}},
       {json::array({keptEntry, retitled}), {{kept, keptText}, {note, noteText}}},
       0,
       {{kept, "周一"}, {"articles/news/会议记录", "周二的会"}}},
  };
  const std::map<std::string, std::string> baseTexts = {{kept, keptText}, {note, noteText}};
  for (const auto& c : cases) {
    for (bool oursFirst : {true, false}) {
      SCOPED_TRACE(c.name + (oursFirst ? ", ours first" : ", theirs first"));
      const Side& o = oursFirst ? c.first : c.other;
      const Side& t = oursFirst ? c.other : c.first;
      auto m = MergeIndexes("c.json", base, Catalogue(o.entries), Catalogue(t.entries),
                            FilesOf({baseTexts, o.texts, t.texts}));
      ASSERT_TRUE(m.has_value()) << m.error().Text();
      ASSERT_EQ((*m)->units.size(), c.questions);
      for (const auto& u : (*m)->units) {
        // The answer goes to whichever role the first side has in this round, so both rounds must
        // give the same result.
        ASSERT_TRUE(u->Decide(oursFirst ? Choice::Ours : Choice::Theirs, "", Decider::User, ""));
      }
      std::map<std::string, std::string> result;
      const json out = Build(**m);
      for (const auto& a : out["articles"]) {
        // emplace reports false when the folder is already present, so two merged entries sharing
        // a folder fail here instead of one hiding the other.
        EXPECT_TRUE(result.emplace(a["directory"], a["summary"]).second) << "twice: " << a.dump();
      }
      EXPECT_EQ(result, c.result);
    }
  }
}

TEST(MergeIndex, NotesAddedApartWithOneFolderAreTwoArticles) {
  const std::string base = Catalogue(json::array());
  const json mine = Note("thoughts", "会议记录", "会议记录", "周一的会"),
             yours = Note("thoughts", "会议记录", "会议记录", "周二的会");
  // Different notes: the remote's keeps the folder, ours moves on to the next free one.
  auto two = MergeIndexes("c.json", base, Catalogue(json::array({mine})), Catalogue(json::array({yours})));
  ASSERT_TRUE(two.has_value());
  EXPECT_TRUE((*two)->units.empty());
  json out = Build(**two);
  ASSERT_EQ(out["articles"].size(), 2u);
  std::map<std::string, std::string> summaryOf;
  for (const auto& a : out["articles"]) summaryOf[a["directory"]] = a["summary"];
  EXPECT_EQ(summaryOf, (std::map<std::string, std::string>{{"articles/thoughts/会议记录", "周二的会"},
                                                           {"articles/thoughts/会议记录-2", "周一的会"}}));
  // Anyone moving files after the merge needs this map, because our note's entry now names a
  // folder other than the one our side had.
  EXPECT_EQ(
      (*two)->movedAside,
      (std::map<std::string, std::string>{{"articles/thoughts/会议记录", "articles/thoughts/会议记录-2"}}));

  // The same note made on both sides stays one.
  auto one = MergeIndexes("c.json", base, Catalogue(json::array({mine})), Catalogue(json::array({mine})));
  ASSERT_TRUE(one.has_value());
  EXPECT_TRUE((*one)->units.empty());
  EXPECT_EQ(Dirs(Build(**one)), (std::vector<std::string>{"articles/thoughts/会议记录"}));

  // A name already numbered counts on, and a folder any version names is never taken.
  const json numbered = Note("thoughts", "会议记录-2", "会议记录", "x");
  // Both sides add a different note as 会议记录-2, so ours has to give way. Counting on from 2, it
  // finds -3 held by the old note and lands on -4.
  auto on = MergeIndexes("c.json", Catalogue(json::array({Note("thoughts", "会议记录-3", "旧")})),
                         Catalogue(json::array({Note("thoughts", "会议记录-3", "旧"), numbered})),
                         Catalogue(json::array({Note("thoughts", "会议记录-3", "旧"),
                                                Note("thoughts", "会议记录-2", "会议记录", "y")})));
  ASSERT_TRUE(on.has_value());
  EXPECT_EQ(Dirs(Build(**on)),
            (std::vector<std::string>{"articles/thoughts/会议记录-3", "articles/thoughts/会议记录-2",
                                      "articles/thoughts/会议记录-4"}));
}

TEST(MergeIndex, TopLevelAndURLIndexDisputesHaveFixedWinners) {
  json baseTop = json::parse(Catalogue(json::array({Entry("a", "A"), Entry("b", "B")})));
  baseTop["extra"] = "m";
  json ours = baseTop, theirs = baseTop;
  ours["extra"] = "k";
  theirs["extra"] = "z";
  // The base's URL index is empty, so both sides add the link "u" with different folders. Both
  // articles exist in the merged catalogue, so either folder would be a valid target and a rule
  // has to choose.
  ours["url_index"] = {{"u", "b"}};
  theirs["url_index"] = {{"u", "a"}};
  // Only theirs ends with a line end, which is enough for the merged text to end with one.
  auto m = MergeIndexes("c.json", baseTop.dump(2), ours.dump(2), theirs.dump(2) + "\n");
  ASSERT_TRUE(m.has_value());
  EXPECT_TRUE((*m)->units.empty());
  std::string text = (*m)->Build();
  EXPECT_TRUE(text.ends_with("}\n"));  // one side ended with a line end
  json out = json::parse(text);
  EXPECT_EQ(out["extra"], "z");           // greater canonical text
  EXPECT_EQ(out["url_index"]["u"], "a");  // the article that comes first
}

TEST(MergeIndex, UnreadableVersionsAreNamed) {
  // Each row has one bad version and leaves the other two empty, so the message must name exactly
  // that one. "[]" is valid JSON but not an object, and is refused like broken text.
  struct Case {
    std::string base, ours, theirs, prefix;
  } cases[] = {{"{", "", "", "共同祖先的索引无法解析："},
               {"", "[]", "", "本地的索引无法解析："},
               {"", "", "nope", "云端的索引无法解析："}};
  for (const auto& c : cases) {
    auto m = MergeIndexes("c.json", c.base, c.ours, c.theirs);
    ASSERT_FALSE(m.has_value());
    EXPECT_TRUE(m.error().Text().starts_with(c.prefix)) << m.error().Text();
  }
  // Empty bytes stand for a missing version and are no error, even for two versions at once. The
  // entry in theirs then counts as an addition.
  auto empty = MergeIndexes("c.json", "", "", Catalogue(json::array({Entry("a", "A")})));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(Dirs(Build(**empty)), (std::vector<std::string>{"a"}));
}

}  // namespace
}  // namespace orvane::library::merge
