/*
 * Runs a real library over temporary folders and checks that its cache follows what is on disk.
 * The tests write a catalogue and article files, open the library, and then ask it for rows,
 * links, lists or search hits. A changed catalogue reaches the rows through Refresh or a sync, and
 * article text reaches Search after IndexContent, so the tests call them in that order. Where the
 * public answers are not enough, LibraryTestAccess reaches the cache inside, or a second SQLite
 * connection reads its database file.
 */
#include "library/cache/cache.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <thread>

#include "library/library.h"
#include "library/test_access.h"
#include "library/test_util.h"
#include "library/write_test_util.h"
#include "logx/log.h"
#include "testkit/log_capture.h"
#include "textutil/hash.h"

namespace orvane::library {
namespace {
namespace fs = std::filesystem;

// The identifier a test expects: "a" and the first ten hex digits of the SHA-1 of the article's
// key. The key is the cleaned link, or "dir:" and the folder for an entry without a link.
std::string IDFor(std::string_view key) { return "a" + textutil::SHA1Hex(key).substr(0, 10); }

// A failed opening is recorded but does not stop the test here; the caller then holds a null
// pointer.
std::shared_ptr<Library> MustOpen(const fs::path& root, Options opts = {}) {
  auto lib = Open(root, std::move(opts));
  EXPECT_TRUE(lib) << lib.error().Text();
  return lib.value_or(nullptr);
}

// Records what the library logs, for the messages the cache must leave behind.
using Captured = testkit::LogCapture;

// Every file under the folder with its content, the cache excluded.
std::map<std::string, std::string> Snapshot(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    // Forward slashes on every platform, so that the prefix test below works and the names compare
    // equal.
    auto rel = fs::relative(e.path(), root).generic_string();
    if (rel.starts_with(".orvane/cache")) continue;
    // Folders are entered too, so one that appears or vanishes changes the snapshot even when no
    // file does.
    files[rel] = e.is_regular_file() ? ReadText(e.path()) : "<dir>";
  }
  return files;
}

TEST(CacheTest, EmptyLibraryThenCatalogueFillsTheCache) {
  TempDir tmp;
  auto lib = MustOpen(tmp.Path());
  // The last part is the start of the SHA-1 of empty input, da39a3ee and so on: with no articles
  // there is nothing to hash.
  EXPECT_EQ(lib->Version(), "0:0::da39a3");
  // With no catalogue written, the stored hash is the one empty content has, so there is a value
  // to compare the first real catalogue with.
  EXPECT_EQ(LibraryTestAccess::SearchCache(*lib).MetaGet("index_hash"), textutil::GitBlobID(""));

  WriteCatalogue(tmp.Path(), {{"One", "https://site.example/a", "thoughts", "articles/thoughts/one"}});
  ASSERT_TRUE(LibraryTestAccess::Impl(*lib).Sync());
  auto all = lib->All().value();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].id, IDFor("site.example/a"));
  EXPECT_EQ(all[0].seq, 1);
  EXPECT_TRUE(all[0].tags.empty());
}

TEST(CacheTest, IdentifiersAndPositionsFollowTheCatalogue) {
  TempDir tmp;
  WriteCatalogue(tmp.Path(), {
                                 {"A", "https://site.example/same", "c", "articles/c/a"},
                                 {"B", "http://www.site.example/same/", "c", "articles/c/b"},
                                 {"Dup", "https://other.example/x", "c", "articles/c/a"},
                                 {"NoDir", "https://other.example/y", "c", ""},
                                 {"NoKey", "", "c", "articles/c/nokey"},
                             });
  auto lib = MustOpen(tmp.Path());
  auto all = lib->All().value();
  ASSERT_EQ(all.size(), 3u);
  std::string base = IDFor("site.example/same");
  EXPECT_EQ(all[0].id, base);
  EXPECT_EQ(all[0].title, "A");  // the first entry of a folder wins
  // The second article with the same key gets "-2"; which of them is second depends on their order
  // in the catalogue.
  EXPECT_EQ(all[1].id, base + "-2");
  EXPECT_EQ(all[2].id, IDFor("dir:articles/c/nokey"));
  EXPECT_EQ(all[2].seq, 5);  // skipped entries still advance the numbering

  // Swapping the two articles swaps their identifiers.
  WriteCatalogue(tmp.Path(), {
                                 {"B", "http://www.site.example/same/", "c", "articles/c/b"},
                                 {"A", "https://site.example/same", "c", "articles/c/a"},
                             });
  // Refresh has to answer true here: the entries are the same two, but their order alone changes
  // the identifiers and positions.
  ASSERT_TRUE(lib->Refresh().value());
  EXPECT_EQ(lib->Get(base).value().title, "B");
  EXPECT_EQ(lib->Get(base + "-2").value().title, "A");
  // Well formed but borne by no article, so the answer is the not-found error and not some other
  // failure.
  EXPECT_TRUE(IsError(lib->Get("a0000000000").error(), ErrNotFound));
  EXPECT_EQ(lib->GetBySeq(2).value().title, "A");
  EXPECT_EQ(lib->GetByDirectory("articles/c/b").value().seq, 1);
}

// Identifiers pass between folders when the catalogue changes under the library; full-text rows
// are filed by identifier, so they must follow: every article is found by its own words only.
TEST(CacheTest, SearchFollowsIdentifiersThatPassToAnotherFolder) {
  TempDir tmp;
  // The two texts share words except for one each, and those two are the words searched for, so a
  // hit tells whose text was filed under the identifier.
  WriteText(tmp.Path() / "articles/c/a/article.md", "alpaca pasture notes");
  WriteText(tmp.Path() / "articles/c/b/article.md", "bobsleigh track notes");
  const TestEntry a{"A", "https://site.example/same", "c", "articles/c/a"};
  const TestEntry b{"B", "http://www.site.example/same/", "c", "articles/c/b"};
  WriteCatalogue(tmp.Path(), {a, b});
  auto lib = MustOpen(tmp.Path());
  const Context ctx;
  auto titles = [&](std::string_view query) {
    std::vector<std::string> out;
    // Kept in a variable so that it outlives the loop; before C++23, looping over value() of a
    // temporary would read a destroyed result.
    auto hits = lib->Search(query, "", 10);
    for (const auto& hit : hits.value()) out.push_back(hit.article.title);
    return out;
  };
  using V = std::vector<std::string>;
  struct Step {
    const char* what;
    std::vector<TestEntry> rows;
    V alpaca, bobsleigh;
  } steps[] = {
      {"first open", {a, b}, {"A"}, {"B"}},
      {"swapped: the identifiers swap", {b, a}, {"A"}, {"B"}},
      {"swapped back", {a, b}, {"A"}, {"B"}},
      {"the first removed: the second takes its identifier", {b}, {}, {"B"}},
  };
  // The steps build on each other and change nothing but the catalogue: both article files stay
  // where they are. The last step therefore expects no hit for "alpaca" although its text is still
  // on disk.
  for (const auto& step : steps) {
    WriteCatalogue(tmp.Path(), step.rows);
    // This asks whether Refresh succeeded, not whether it found a change: the first step writes
    // the same catalogue again.
    ASSERT_TRUE(lib->Refresh()) << step.what;
    ASSERT_TRUE(lib->IndexContent(ctx)) << step.what;
    EXPECT_EQ(titles("alpaca"), step.alpaca) << step.what;
    EXPECT_EQ(titles("bobsleigh"), step.bobsleigh) << step.what;
  }
  // A search answers with articles, so rows left under an identifier no article has could go
  // unnoticed there. The table itself is asked through a connection of the test's own.
  auto conn = sqlitex::Conn::Open("file:" + (tmp.Path() / ".orvane/cache/index.db").string()).value();
  auto orphans =
      conn.Query("SELECT COUNT(*) FROM chunk_text WHERE article_id NOT IN (SELECT id FROM articles)").value();
  ASSERT_TRUE(orphans.Step().value());
  EXPECT_EQ(orphans.Int(0), 0) << "full-text rows of identifiers no article has";
}

TEST(CacheTest, MetadataFillsWhatTheCatalogueLacks) {
  TempDir tmp;
  WriteCatalogue(tmp.Path(), {
                                 {"Meta", "https://site.example/m", "c", "articles/c/meta", "", 0},
                                 {"Broken", "https://site.example/b", "c", "articles/c/broken", "", 7},
                             });
  // The values come in loose forms on purpose: an unquoted TOML date, a number in quotes, and tags
  // as one string parted by a full-width comma.
  WriteText(
      tmp.Path() / "articles/c/meta/metadata.toml",
      "source = \"Site\"\ndate = 2024-02-03\nword_count = \"900\"\ntags = \"AI，<b>&\"\nhas_images = false\n"
      "original_url = \"https://mirror.example/orig\"\n");
  // Not valid TOML, since the value is missing. The article must stay in the library with what the
  // catalogue says, here its word count of 7.
  WriteText(tmp.Path() / "articles/c/broken/metadata.toml", "title = ");
  fs::create_directories(tmp.Path() / "articles/c/broken/images");
  auto lib = MustOpen(tmp.Path());

  auto meta = lib->GetByDirectory("articles/c/meta").value();
  EXPECT_EQ(meta.source, "Site");
  EXPECT_EQ(meta.published, "2024-02-03");
  EXPECT_EQ(meta.wordCount, 900);
  // The string is split at the full-width comma, and the markup characters are kept as they are,
  // not escaped.
  EXPECT_EQ(meta.tags, (std::vector<std::string>{"AI", "<b>&"}));
  EXPECT_FALSE(meta.hasImages);
  // The link in original_url finds the article as well as the one in the catalogue does.
  EXPECT_EQ(lib->LookupURL("https://mirror.example/orig").value().id, meta.id);

  auto broken = lib->GetByDirectory("articles/c/broken").value();
  EXPECT_EQ(broken.source, "");
  EXPECT_EQ(broken.wordCount, 7);
  EXPECT_TRUE(broken.hasImages);  // an (even empty) images folder counts
}

TEST(CacheTest, LinkKeysBelongToTheEarliestArticle) {
  TempDir tmp;
  // Of the three extra links one points to an article's folder, one has a number where a folder
  // belongs and one names a folder no article has.
  nlohmann::ordered_json urlIndex = {{"https://site.example/alias", "articles/c/two"},
                                     {"https://site.example/ignored", 5},
                                     {"https://site.example/nowhere", "articles/c/missing"}};
  WriteCatalogue(tmp.Path(),
                 {
                     {"One", "https://site.example/", "c", "articles/c/one"},
                     {"Two", "https://site.example/two", "c", "articles/c/two"},
                     {"Three", "https://site.example/two?utm_source=x", "c", "articles/c/three"},
                 },
                 urlIndex);
  auto lib = MustOpen(tmp.Path());
  // Three's link loses its utm_source parameter in cleaning and ends up with Two's key; the
  // earlier entry keeps it.
  EXPECT_EQ(lib->LookupURL("https://site.example/two").value().title, "Two");
  EXPECT_EQ(lib->LookupKey("site.example/alias").value().title, "Two");
  // The two unusable entries of the link index give no key, and they do not make opening fail.
  EXPECT_FALSE(lib->LookupKey("site.example/ignored"));
  EXPECT_FALSE(lib->LookupKey("site.example/nowhere"));
  // A host alone is never a key, but the cleaned link still finds the article.
  EXPECT_FALSE(lib->LookupKey("site.example"));
  EXPECT_EQ(lib->LookupURL("https://site.example/").value().title, "One");
  EXPECT_FALSE(lib->LookupURL("https://elsewhere.example/x"));
}

// Writes rewrite only the rows they changed; whatever they did, the cache must hold what a full
// rebuild from the folder writes: the same rows, link keys and search results.
// Off until a fault it finds is mended: on a busy machine, after the writes that follow a reopen,
// a row's file stamp and the full-text statistics can differ from a full rebuild's, so a write's
// own row update does not yet always equal the full comparison.
// Every row of the cache's articles and link keys as text, sorted; with stamps, the content
// stamps of the full-text index too.
std::vector<std::string> CacheRows(const fs::path& root, bool stamps = true) {
  std::vector<std::string> rows;
  // A connection apart from the library's, reading the database file as the last write left it.
  auto conn = sqlitex::Conn::Open("file:" + (root / ".orvane/cache/index.db").string()).value();
  // The leading a, k or c keeps articles, keys and claims apart once they are sorted into one
  // list. In SQL, joining with a NULL gives NULL, so a column that may be NULL would lose the text
  // of its whole row.
  auto st = conn.Query(fmt::format(
                           "SELECT 'a|' || id || '|' || seq || '|' || title || '|' || author || '|' || "
                           "category || '|' || directory || '|' || url || '|' || source || '|' || source_key "
                           "|| '|' || word_count || '|' || collected_at || '|' || published || '|' || "
                           "has_images || '|' || summary || '|' || tags || '|' || {} FROM articles "
                           "UNION ALL SELECT 'k|' || key || '|' || article_id FROM url_keys "
                           "UNION ALL SELECT 'c|' || key || '|' || article_id FROM url_key_claims",
                           stamps ? "stamp" : "''"))
                .value();
  while (st.Step().value()) rows.push_back(st.Text(0));
  // UNION ALL promises no order, so without sorting two equal caches could compare as different.
  std::sort(rows.begin(), rows.end());
  return rows;
}

TEST(CacheTest, WritesLeaveTheRowsOfAFullRebuild) {
  TempDir tmp;
  auto log = std::make_shared<Captured>();
  // Both openings share one log, so the count at the end covers the whole test. Git is switched
  // off, which keeps the test to the folder and its cache.
  auto open = [&] {
    return MustOpen(tmp.Path(), {.log = logx::Log(log), .git = [] {
                                   config::GitConfig g;
                                   g.enabled = false;
                                   return g;
                                 }});
  };
  auto lib = open();
  const Context ctx;
  auto dump = [&] { return CacheRows(tmp.Path()); };
  auto searches = [&] {
    std::vector<std::string> out;
    for (const char* q : {"正文内容", "Gamma", "Alpha", "一句话"}) {
      auto hits = lib->Search(q, "", 10).value();
      for (const auto& hit : hits) {
        // The score is part of the line: it follows from the full-text statistics, so a difference
        // there shows even when the same articles are found in the same order.
        out.push_back(fmt::format("{}|{}|{}|{}", q, hit.article.id, hit.article.seq, hit.score));
      }
    }
    return out;
  };
  // The cache as the writes left it, then as a full rebuild writes it.
  auto expectFullRebuildAgrees = [&](std::string_view when) {
    // What the writes left must be read before the forced sync, which replaces it; the same
    // questions are asked again afterwards.
    auto rows = dump();
    auto hits = searches();
    ASSERT_TRUE(LibraryTestAccess::SearchCache(*lib).SyncWith(true));
    EXPECT_EQ(rows, dump()) << when;
    EXPECT_EQ(hits, searches()) << when;
  };

  std::vector<std::string> ids;
  for (const char* title : {"Alpha", "Beta", "Gamma", "Delta", "Epsilon", "Zeta"}) {
    // Titles that sort before "E" go to category one and the rest to two, so Alpha, Beta and Delta
    // start in one and Gamma, Epsilon and Zeta in two.
    NewArticle a = MakeArticle(title, fmt::format("https://e.com/{}", title), title[0] < 'E' ? "one" : "two");
    auto added = lib->Add(ctx, a);
    ASSERT_TRUE(added) << added.error().Text();
    ids.push_back(added->id);
  }
  ASSERT_TRUE(lib->Update(ctx, ids[1], {.title = "Beta renamed", .tags = std::vector<std::string>{"z"}}));
  ASSERT_TRUE(lib->Update(ctx, ids[2], {.category = "two"}));  // the folder moves, its entry stays in place
  ASSERT_TRUE(lib->RewriteSummary(ctx, ids[3], "new summary", "新的摘要", {"t"}));
  ASSERT_TRUE(lib->AddURLAlias(ctx, ids[4], "https://mirror.example/epsilon"));
  ASSERT_TRUE(lib->Delete(ctx, ids[1]));  // the later entries move up
  expectFullRebuildAgrees("after adds, updates, a move, an alias and a deletion");

  // Reopened, the rows in memory come from the cache itself.
  lib->Close();
  lib = open();
  // Alpha claims the link Zeta already has and is deleted straight after. Zeta's key and the list
  // of claims must then be what a rebuild without Alpha writes.
  ASSERT_TRUE(lib->AddURLAlias(ctx, ids[0], "https://e.com/Zeta"));  // a key another article owns
  ASSERT_TRUE(lib->Delete(ctx, ids[0]));
  ASSERT_TRUE(lib->Add(ctx, MakeArticle("Eta", "https://e.com/Eta", "one")));
  // One call that touches many articles: each one in category two changes its category.
  ASSERT_TRUE(lib->MergeCategory(ctx, "two", "three"));
  ASSERT_TRUE(lib->Update(ctx, ids[5], {.author = "someone"}));
  expectFullRebuildAgrees("after a reopen, a shared key, a merge of categories");

  // The test makes 16 writing calls, 11 before the reopening and 5 after it; at most three full
  // comparisons may be logged among them.
  EXPECT_LE(log->Count("library cache full sync after write"), 3)
      << "most writes rewrite only their own rows";
}

// Writes one after another, each followed by the cache's rows of a copy of the folder opened
// afresh (a full rebuild): the rows a write brings in step from what the catalogue says it changed
// are the same, and most writes look at no more entries than they changed.
TEST(CacheTest, RowsFollowingTheCataloguesOwnChangesAreThoseOfAFullRebuild) {
  TempDir tmp, copies;
  auto log = std::make_shared<Captured>();
  auto noGit = [] {
    config::GitConfig g;
    g.enabled = false;
    return g;
  };
  auto lib = MustOpen(tmp.Path(), {.log = logx::Log(log), .git = noGit});
  const Context ctx;
  const std::vector<std::string> categories = {"one", "two", "three"};
  std::vector<std::string> ids;
  int made = 0;
  // The ASSERT in this lambda leaves the lambda and not the test. Article numbers pick the
  // category by remainder, so article 1 goes to "two", article 2 to "three" and article 3 to
  // "one".
  auto add = [&] {
    ++made;
    auto added =
        lib->Add(ctx, MakeArticle(fmt::format("Article {}", made), fmt::format("https://e.com/{}", made),
                                  categories[static_cast<size_t>(made) % categories.size()]));
    ASSERT_TRUE(added) << added.error().Text();
    ids.push_back(added->id);
  };
  for (int i = 0; i < 8; ++i) add();

  // A fixed seed repeats the same run each time with one standard library; another may turn the
  // same random numbers into other picks, as the distribution is not fixed by the standard.
  std::mt19937 rng(20261217);
  // n must be above 0, since n - 1 would wrap round to the largest size_t. ids keeps to that: the
  // deletions below stop at three articles.
  auto any = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  const std::vector<std::string> kinds = {"title",   "tags",  "author", "move",
                                          "summary", "alias", "add",    "delete"};
  int steps = 0;
  for (int step = 0; step < 48; ++step) {
    const std::string kind = kinds[any(kinds.size())];
    const std::string id = ids[any(ids.size())];
    // Names the step, the kind and the article in each failure inside this pass, without which a
    // random sequence is hard to follow.
    SCOPED_TRACE(fmt::format("step {}: {} of {}", step, kind, id));
    if (kind == "add") {
      add();
    } else if (kind == "delete") {
      // Nothing was written, so the step is neither counted nor compared.
      if (ids.size() < 4) continue;
      ASSERT_TRUE(lib->Delete(ctx, id));
      ids.erase(std::find(ids.begin(), ids.end(), id));
    } else if (kind == "alias") {
      ASSERT_TRUE(lib->AddURLAlias(ctx, id, fmt::format("https://mirror.example/{}", step)));
    } else if (kind == "summary") {
      ASSERT_TRUE(lib->RewriteSummary(ctx, id, "summary text", fmt::format("摘要 {}", step), {"s"}));
    } else {
      // One field is set per patch and the others stay unset, so a difference in the rows can be
      // traced to a single kind of change. A move may pick the category the article is already in.
      ArticlePatch patch;
      if (kind == "title") patch.title = fmt::format("Title {}", step);
      if (kind == "tags") patch.tags = std::vector<std::string>{fmt::format("t{}", step)};
      if (kind == "author") patch.author = fmt::format("Author {}", step);
      if (kind == "move") patch.category = categories[any(categories.size())];
      auto updated = lib->Update(ctx, id, patch);
      ASSERT_TRUE(updated) << updated.error().Text();
    }
    ++steps;
    // The step number makes each copy's folder new, so no copy meets the files of an earlier one.
    const fs::path copy = copies.Path() / std::to_string(step);
    fs::copy(tmp.Path(), copy, fs::copy_options::recursive);
    // Without its cache the copy has to build every row from the catalogue and the files, which
    // makes it the reference.
    fs::remove_all(copy / ".orvane" / "cache");
    MustOpen(copy, {.git = noGit})->Close();
    // Stamps are left out because the copy's files are new files, whose stamps need not match the
    // originals'.
    ASSERT_EQ(CacheRows(tmp.Path(), false), CacheRows(copy, false));
  }
  int looked = 0;
  for (const auto& line : log->Lines()) {
    // These lines are the writes whose sync did not walk the whole catalogue. At least half as
    // many are asked for as steps that wrote; the others may still need the walk.
    if (line.starts_with("library cache synced after write") &&
        line.find(" walked=false") != std::string::npos)
      ++looked;
  }
  EXPECT_GE(looked, steps / 2) << log->Text();
}

TEST(CacheTest, RefreshSeesOnlyContentChanges) {
  TempDir tmp;
  WriteCatalogue(tmp.Path(), {{"One", "https://site.example/a", "c", "articles/c/one"}});
  std::vector<std::string> events;
  // Name and data are joined into one string, so an event is compared whole, as in
  // library.synced{"count":2} below.
  auto lib = MustOpen(tmp.Path(), {.onEvent = [&](std::string_view name, const nlohmann::json& data) {
                        events.push_back(std::string(name) + data.dump());
                      }});
  std::string same = ReadText(tmp.Path() / "collection_index.json");
  WriteText(tmp.Path() / "collection_index.json", same);  // new time, same bytes
  // Drops what opening the library announced, so that whatever is left comes from the Refresh that
  // follows.
  events.clear();
  // A new file time alone is no change: the bytes are the same, so Refresh answers false and
  // announces nothing.
  EXPECT_FALSE(lib->Refresh().value());
  EXPECT_TRUE(events.empty());

  WriteCatalogue(tmp.Path(), {{"One", "https://site.example/a", "c", "articles/c/one"},
                              {"Two", "https://site.example/b", "c", "articles/c/two"}});
  EXPECT_TRUE(lib->Refresh().value());
  // Exactly one event for the whole comparison, with the number of articles there are now and not
  // the number added.
  EXPECT_EQ(events, std::vector<std::string>{R"(library.synced{"count":2})"});
  EXPECT_EQ(lib->Version().substr(0, 4), "2:2:");
}

// After the library's own write the periodic comparison takes the catalogue for what the write
// left, without reading it again; another writer's catalogue is still read, whether it replaced
// the file (even at the same size and time) or rewrote it in place.
TEST(CacheTest, OwnWritesAreNotReadAgainOtherWritersAre) {
  TempDir tmp;
  const fs::path file = tmp.Path() / "collection_index.json";
  WriteCatalogue(tmp.Path(), {{"One", "https://site.example/a", "c", "articles/c/one"}});
  auto lib = MustOpen(tmp.Path());
  cache::Cache& cache = LibraryTestAccess::SearchCache(*lib);
  // The first entry's title as another writer changes it.
  std::string first = "\"One\"";
  // Replaces the title last written and remembers the new one, so the second writer looks for
  // "Uno", left by the first, and not for "One". The quotes belong to the search text, which keeps
  // it from matching inside a longer title. The old title must be in the text, or replace throws.
  auto retitled = [&](std::string text, std::string title) {
    text.replace(text.find(first), first.size(), title);
    first = std::move(title);
    return text;
  };
  const std::vector<std::pair<std::string_view, std::function<void(const std::string&)>>> others = {
      {"replaced at the same size",
       [&](const std::string& text) {
         // "Uno" is as long as "One", so the size cannot give the change away; the rename then
         // puts another file in the catalogue's place.
         WriteText(tmp.Path() / "other.json", retitled(text, "\"Uno\""));
         fs::rename(tmp.Path() / "other.json", file);
       }},
      {"rewritten in place",
       [&](const std::string& text) {
         // The text was read before the call, so emptying the file loses nothing. The stream is a
         // temporary and closes at the end of the statement, so the next Refresh finds the file
         // complete.
         std::ofstream(file, std::ios::trunc | std::ios::binary) << retitled(text, "\"Eins\"");
       }},
  };
  int n = 0;
  for (const auto& [what, write] : others) {
    SCOPED_TRACE(what);
    auto added = lib->Add(Context(), {.title = fmt::format("Own {}", n),
                                      .url = fmt::format("https://site.example/own/{}", n),
                                      .category = "c",
                                      .markdown = "# Own\n\nbody\n"});
    ASSERT_TRUE(added) << added.error().Text();
    ++n;
    // Read after Add and before Refresh, so that only reads made by the comparison itself can
    // raise it.
    uint64_t reads = cache.CatalogueReads();
    EXPECT_FALSE(lib->Refresh().value());
    EXPECT_EQ(cache.CatalogueReads(), reads) << "the write's own catalogue was read again";

    // From here the catalogue is no longer what the library's own write left, and Refresh must
    // read it and report a change.
    write(ReadText(file));
    EXPECT_TRUE(lib->Refresh().value());
    auto all = lib->All().value();
    // The first entry and one article per pass: 2 after the first pass, 3 after the second. The
    // library's own articles must survive the other writer's change.
    ASSERT_EQ(all.size(), static_cast<size_t>(n + 1));
    EXPECT_EQ("\"" + all.front().title + "\"", first);
  }
}

// Opened with a catalogue past the size to sync later, the library answers at once and counts as indexing
// until its first Refresh has brought the cache in step and a pass has indexed it; a write meanwhile lands
// whichever goes first.
TEST(CacheTest, OpenedToSyncLaterCatchesUpAtTheFirstRefresh) {
  TempDir tmp;
  WriteCatalogue(tmp.Path(), {{"One", "https://site.example/a", "thoughts", "articles/thoughts/one"},
                              {"Two", "https://site.example/b", "thoughts", "articles/thoughts/two"}});
  // With the limit at 0 even this small catalogue counts as too large to compare on opening, so
  // the list starts out empty.
  auto lib = MustOpen(tmp.Path(), {.syncLaterAbove = 0});
  EXPECT_TRUE(lib->Indexing());
  EXPECT_TRUE(lib->All().value().empty());

  // Runs alongside the pass and the Refresh below with no order between them; whichever is first,
  // the end result has to be the same.
  std::thread write([&] {
    auto added = lib->Add(Context(), {.title = "Three",
                                      .url = "https://site.example/c",
                                      .category = "thoughts",
                                      .markdown = "# Three\n\nbody\n"});
    EXPECT_TRUE(added) << added.error().Text();
  });
  // Comes before any Refresh on purpose: a pass over a cache not yet in step must not count as
  // having indexed the library.
  ASSERT_TRUE(lib->IndexContent(Context()));
  EXPECT_TRUE(lib->Indexing()) << "a pass before the first comparison leaves it indexing";
  ASSERT_TRUE(lib->Refresh());
  // Joined before the last checks: otherwise the third article might not be there yet when the
  // articles are counted.
  write.join();
  // The rows are in step now, but their text has not been indexed since, so the library still says
  // it is indexing.
  EXPECT_TRUE(lib->Indexing());
  ASSERT_TRUE(lib->IndexContent(Context()));
  EXPECT_FALSE(lib->Indexing());
  EXPECT_EQ(lib->All().value().size(), 3u);
}

// A library opened without its cache and with its first comparison left for later (a large one,
// with the index loop not yet at it) still finds every article of its catalogue: a lookup that
// misses runs the comparison or waits for it, and a list answered before it says it is partial.
TEST(CacheTest, ArticlesAreFoundBeforeTheFirstRefresh) {
  TempDir tmp;
  WriteCatalogue(tmp.Path(), {{"One", "https://site.example/a/1", "thoughts", "articles/thoughts/one"},
                              {"Two", "https://site.example/b/2", "thoughts", "articles/thoughts/two"}});
  for (std::string_view dir : {"articles/thoughts/one", "articles/thoughts/two"})
    WriteText(tmp.Path() / dir / "article.md", "# Title\n\nbody\n");
  // Learned from an ordinary opening, whose library is gone by the end of the block, before its
  // cache is deleted.
  std::string id;
  {
    auto lib = MustOpen(tmp.Path());
    id = lib->GetByDirectory("articles/thoughts/two").value().id;
  }
  auto reopen = [&] {
    // Deletes the cache so that the rows cannot be answered from an earlier opening; with the
    // limit at 0 the comparison is left for later.
    fs::remove_all(tmp.Path() / ".orvane/cache");
    return MustOpen(tmp.Path(), {.syncLaterAbove = 0});
  };

  // Gives the error's text when nothing is found, so a failed check prints the reason beside the
  // folder it expected.
  auto dirOf = [](const Result<ArticleRef>& found) {
    return found ? found->directory : found.error().Text();
  };
  // The several ways to reach one article, an update among them. They all name the second entry
  // and must come back with its folder.
  const std::vector<std::pair<std::string_view, std::function<std::string(Library&)>>> lookups = {
      {"id", [&](Library& l) { return dirOf(l.Get(id)); }},
      {"seq", [&](Library& l) { return dirOf(l.GetBySeq(2)); }},
      {"folder", [&](Library& l) { return dirOf(l.GetByDirectory("articles/thoughts/two")); }},
      {"link",
       [&](Library& l) { return l.LookupURL("https://site.example/b/2").value_or(ArticleRef{}).directory; }},
      {"reference", [&](Library& l) { return dirOf(ResolveRef(l, id)); }},
      {"update",
       [&](Library& l) { return dirOf(l.Update(Context(), id, {.title = std::string("Two, retitled")})); }},
  };
  for (const auto& [what, lookup] : lookups) {
    SCOPED_TRACE(what);
    // A fresh library for each lookup: the first one that misses runs the comparison, and the ones
    // after it would find the rows already there. It ends with the pass, before the next one
    // deletes the cache.
    auto lib = reopen();
    EXPECT_EQ(lookup(*lib), "articles/thoughts/two");
    EXPECT_TRUE(lib->Indexing()) << "the full-text pass has not run";
  }

  auto lib = reopen();
  // A list does not wait: it answers from the rows there are and marks the answer as partial.
  auto early = lib->List({.limit = 10}).value();
  EXPECT_TRUE(early.partial);
  // This miss matters for the next lines: looking for the identifier brings the comparison about,
  // after which the list is complete with both articles.
  EXPECT_FALSE(lib->Get("a0000000000").has_value()) << "a missing article stays missing";
  auto later = lib->List({.limit = 10}).value();
  EXPECT_FALSE(later.partial);
  EXPECT_EQ(later.total, 2);
}

TEST(CacheTest, MetadataIsReusedWhileItsFileIsUnchanged) {
  TempDir tmp;
  WriteCatalogue(tmp.Path(), {{"One", "https://site.example/a", "c", "articles/c/one"}});
  fs::path meta = tmp.Path() / "articles/c/one/metadata.toml";
  WriteText(meta, "source = \"AAAA\"\n");
  auto lib = MustOpen(tmp.Path());
  // Taken before the rewrite and put back after it. "AAAA" and "BBBB" are equally long, so neither
  // size nor time shows that the file changed.
  auto mtime = fs::last_write_time(meta);
  WriteText(meta, "source = \"BBBB\"\n");
  fs::last_write_time(meta, mtime);
  ASSERT_TRUE(LibraryTestAccess::SearchCache(*lib).SyncWith(true));
  // Even the forced sync keeps the old value: it goes over the rows again but does not read a
  // metadata file that looks unchanged.
  EXPECT_EQ(lib->All().value()[0].source, "AAAA");

  // One character longer, so the size differs whatever time the file gets.
  WriteText(meta, "source = \"CCCCC\"\n");
  ASSERT_TRUE(LibraryTestAccess::SearchCache(*lib).SyncWith(true));
  EXPECT_EQ(lib->All().value()[0].source, "CCCCC");
}

TEST(CacheTest, BrokenCachesAreRebuiltWithoutTouchingTheFolder) {
  for (std::string kind : {"garbage", "old-schema"}) {
    TempDir tmp;
    WriteCatalogue(tmp.Path(), {{"One", "https://site.example/a", "c", "articles/c/one"}});
    WriteText(tmp.Path() / "articles/c/one/article.md", "# One\n\nbody text");
    { ASSERT_TRUE(Open(tmp.Path())); }
    // Taken after a first opening, so that files the library creates outside the cache are already
    // in it and do not count as changes.
    auto before = Snapshot(tmp.Path());

    fs::path db = tmp.Path() / ".orvane/cache/index.db";
    if (kind == "garbage") {
      // The -wal and -shm files belong to the database about to be replaced; with them gone,
      // SQLite finds nothing but the 8192 bytes of x.
      fs::remove(db.string() + "-wal");
      fs::remove(db.string() + "-shm");
      WriteText(db, std::string(8192, 'x'));
    } else {
      // This library is gone by the end of the block, so the next opening meets the changed schema
      // entry in a database nobody holds open.
      auto lib = MustOpen(tmp.Path());
      LibraryTestAccess::SearchCache(*lib).MetaSet("schema", "3");
    }
    auto log = std::make_shared<Captured>();
    auto lib = MustOpen(tmp.Path(), {.log = logx::Log(log)});
    // The message belongs to a file that cannot be used as a database; a readable cache with
    // another schema is dealt with without it.
    EXPECT_EQ(log->Has("library cache unusable, rebuilding"), kind == "garbage");
    EXPECT_EQ(lib->All().value().size(), 1u) << kind;
    // The rebuild brings back the rows, and the text is indexed by this pass, so the search below
    // would find nothing without it.
    ASSERT_TRUE(lib->IndexContent(Context()));
    EXPECT_EQ(lib->Search("body", "", 10).value().size(), 1u) << kind;
    lib->Close();
    // A rebuild may write inside the cache folder alone; the rest, files and folders alike, must
    // be as it was.
    EXPECT_EQ(Snapshot(tmp.Path()), before) << kind;
  }
}

TEST(CacheTest, BrokenCatalogueLeavesTheCacheAsItWas) {
  TempDir tmp;
  WriteCatalogue(tmp.Path(), {{"One", "https://site.example/a", "c", "articles/c/one"}});
  auto lib = MustOpen(tmp.Path());
  // Cut off in the middle of an array, as a half-written file might be.
  WriteText(tmp.Path() / "collection_index.json", "[1, 2");
  auto st = lib->Refresh();
  ASSERT_FALSE(st);
  // The rest of the message is the JSON parser's own wording, so only its beginning is compared.
  EXPECT_TRUE(st.error().Text().starts_with("parse collection_index.json: ")) << st.error().Text();
  // The failed comparison leaves the earlier rows in place, so readers still get the article.
  EXPECT_EQ(lib->All().value().size(), 1u);

  // Valid JSON this time, but an array: it passes the parser and fails on its shape, with a
  // message of its own.
  WriteText(tmp.Path() / "collection_index.json", "[]");
  EXPECT_EQ(lib->Refresh().error().Text(), "collection_index.json: top level must be an object");
}

TEST(CacheTest, FoldersLeadingOutOfTheLibraryAreRefused) {
  TempDir tmp, outside;
  WriteText(outside.Path() / "secret/metadata.toml", "source = \"outside\"\n");
  WriteText(outside.Path() / "secret/article.md", "outside words");
  fs::create_directories(tmp.Path() / "articles");
  // By its text, a path through this link stays inside the library; it leads outside once the link
  // is followed.
  fs::create_directory_symlink(outside.Path(), tmp.Path() / "articles" / "linked");
  // One entry climbs out with "..", one is an absolute path and one goes through the link. Fine is
  // the control: refusing the others must not cost the library an ordinary entry.
  WriteCatalogue(
      tmp.Path(),
      {
          {"Up", "https://site.example/up", "c", "../" + outside.Path().filename().string() + "/secret"},
          {"Abs", "https://site.example/abs", "c", (outside.Path() / "secret").string()},
          {"Link", "https://site.example/link", "linked", "articles/linked/secret"},
          {"Fine", "https://site.example/fine", "c", "articles/c/fine"},
      });
  auto log = std::make_shared<Captured>();
  auto lib = MustOpen(tmp.Path(), {.log = logx::Log(log)});
  auto all = lib->All().value();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].title, "Fine");
  EXPECT_TRUE(log->Has("article folder refused"));
  // Checked after a full pass, so an empty result means the text outside was not indexed, and not
  // that indexing had yet to run.
  ASSERT_TRUE(lib->IndexContent(Context()));
  EXPECT_TRUE(lib->Search("outside", "", 10).value().empty());
  // The category name file is not read through the link either.
  WriteText(outside.Path() / ".category.toml", "name = \"X\"\n");
  auto cats = lib->Categories().value();
  for (const auto& c : cats) EXPECT_NE(c.name, "X");
}

TEST(QueryTest, ListFiltersSortsAndPages) {
  TempDir tmp;
  std::vector<TestEntry> entries;
  for (int i = 1; i <= 6; ++i) {
    // T1 to T6 get 10 to 60 words; odd numbers go to category odd, and Ann wrote the first two.
    // Only T1 and T2 have metadata files with tags and a date.
    TestEntry e{fmt::format("T{}", i), fmt::format("https://site.example/{}", i), i % 2 ? "odd" : "even",
                fmt::format("articles/x/{}", i)};
    e.words = i * 10;
    e.author = i <= 2 ? "Ann" : "Bob";
    entries.push_back(e);
  }
  WriteCatalogue(tmp.Path(), entries);
  WriteText(tmp.Path() / "articles/x/1/metadata.toml",
            "tags = [\"a_b\", \"AI\"]\npublish_time = \"2024-05-01\"\n");
  WriteText(tmp.Path() / "articles/x/2/metadata.toml",
            "tags = [\"axb\", \"ai-safety\"]\ndate = \"2024-06-01\"\n");
  auto lib = MustOpen(tmp.Path());

  auto titles = [&](const ListQuery& q) {
    std::vector<std::string> out;
    auto page = lib->List(q).value();
    for (auto& a : page.items) out.push_back(a.title);
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(titles({}), (V{"T6", "T5", "T4", "T3", "T2", "T1"}));
  EXPECT_EQ(titles({.category = "odd", .sort = "seq_asc"}), (V{"T1", "T3", "T5"}));
  EXPECT_EQ(titles({.author = "Ann", .sort = "words_desc"}), (V{"T2", "T1"}));
  // The underscore must be taken literally: as a LIKE wildcard it would match T2's "axb" as well.
  EXPECT_EQ(titles({.tag = "a_b"}), (V{"T1"}));
  // Upper and lower case are alike here, but the whole tag has to match, so T2's "ai-safety" stays
  // out.
  EXPECT_EQ(titles({.tag = "ai"}), (V{"T1"}));
  // T2 is from June and T1 from May; the undated ones come after them, newest first, so T6 fills
  // the third place.
  EXPECT_EQ(titles({.sort = "published_desc", .limit = 3}), (V{"T2", "T1", "T6"}));
  // The identifier is trimmed and the empty entry ignored. Without T6 the list is T5 to T1; the
  // offset skips T5 and the limit leaves T4 and T3.
  EXPECT_EQ(titles({.exclude = {" " + lib->GetBySeq(6).value().id + " ", ""}, .offset = 1, .limit = 2}),
            (V{"T4", "T3"}));
  auto page = lib->List({.category = "even", .limit = 1}).value();
  // The total counts each match, here T2, T4 and T6, and is not cut by the limit.
  EXPECT_EQ(page.total, 3);
  EXPECT_EQ(page.items.size(), 1u);
}

TEST(QueryTest, LimitsAndLongExclusionLists) {
  TempDir tmp;
  std::vector<TestEntry> entries;
  for (int i = 1; i <= 120; ++i) {
    entries.push_back({fmt::format("T{}", i), fmt::format("https://site.example/{}", i), "c",
                       fmt::format("articles/c/{}", i)});
  }
  WriteCatalogue(tmp.Path(), entries);
  auto lib = MustOpen(tmp.Path());
  // Both 0 and 5000 give the default page of 100, so a limit out of range is replaced and not cut
  // to the nearest allowed value; 1000 is accepted and returns all 120.
  EXPECT_EQ(lib->List({.limit = 0}).value().items.size(), 100u);
  EXPECT_EQ(lib->List({.limit = 5000}).value().items.size(), 100u);
  EXPECT_EQ(lib->List({.limit = 1000}).value().items.size(), 120u);

  // The first 3000 exclusions are filler that matches nothing, which puts the real one just past
  // the end of what is used. Article 120 therefore still heads the list.
  std::vector<std::string> exclude(3000, "nothing");
  exclude.push_back(lib->GetBySeq(120).value().id);  // the 3,001st is not used
  EXPECT_EQ(lib->List({.exclude = exclude, .limit = 1}).value().items[0].seq, 120);
}

TEST(QueryTest, CategoriesStatsAndTags) {
  TempDir tmp;
  WriteCatalogue(
      tmp.Path(),
      {
          {"A", "https://s.example/a", "thoughts", "articles/thoughts/a", "未知", 10, "2024-01-05"},
          {"B", "https://s.example/b", "thoughts", "articles/thoughts/b", "Unknown", 20, "2024-02-01"},
          {"C", "https://s.example/c", "my-notes", "articles/my-notes/c", "unknown", 5, "x"},
          {"D", "https://s.example/d", "", "articles/d", "", 1, "2024-02-09"},
      });
  // A folder without articles is still listed as a category, with a count of 0; the one starting
  // with a dot is not.
  fs::create_directories(tmp.Path() / "articles/empty-cat");
  fs::create_directories(tmp.Path() / "articles/.hidden");
  // Only a description, so the name falls back to the folder's own, and the spaces around the text
  // are trimmed. The name for empty-cat comes from the library's configuration instead.
  WriteText(tmp.Path() / "articles/my-notes/.category.toml", "description = \"  mine  \"\n");
  WriteText(tmp.Path() / ".orvane/config.toml", "[categories.empty-cat]\nname = \"Empty\"\n");
  WriteText(tmp.Path() / "articles/thoughts/a/metadata.toml", "tags = [\" AI \", \"ai\"]\n");
  WriteText(tmp.Path() / "articles/thoughts/b/metadata.toml", "tags = \"AI\"\n");
  auto lib = MustOpen(tmp.Path());

  auto cats = lib->Categories().value();
  // Article D has no category and adds none to this list, though the statistics below still count
  // it.
  ASSERT_EQ(cats.size(), 3u);
  EXPECT_EQ(cats[0].id, "thoughts");
  EXPECT_EQ(cats[0].name, "思考与随笔");
  EXPECT_EQ(cats[0].count, 2);
  EXPECT_EQ(cats[1].id, "my-notes");
  EXPECT_EQ(cats[1].name, "my-notes");
  EXPECT_EQ(cats[1].description, "mine");
  EXPECT_EQ(cats[2].id, "empty-cat");
  EXPECT_EQ(cats[2].name, "Empty");
  EXPECT_EQ(cats[2].count, 0);

  auto s = lib->GetStats().value();
  EXPECT_EQ(s.total, 4);
  // 10 + 20 + 5 + 1, with D's single word included.
  EXPECT_EQ(s.words, 36);
  // B and D fall in February and A in January; C's date "x" names no month and is left out. The
  // newest month comes first.
  ASSERT_EQ(s.byMonth.size(), 2u);
  EXPECT_EQ(s.byMonth[0].key, "2024-02");
  EXPECT_EQ(s.byMonth[0].count, 2);
  // The authors 未知, Unknown, unknown and an empty one leave a single bucket, under one spelling.
  ASSERT_EQ(s.topAuthors.size(), 1u);
  EXPECT_EQ(s.topAuthors[0].key, "Unknown");

  // A limit of 0 means no limit. " AI " is trimmed and counted with the "AI" of the second
  // article, which gives 2; "ai" stays a tag of its own, as case counts here.
  auto tags = lib->TagVocabulary(0);
  ASSERT_EQ(tags.size(), 2u);
  EXPECT_EQ(tags[0].key, "AI");
  EXPECT_EQ(tags[0].count, 2);
  EXPECT_EQ(tags[1].key, "ai");
  EXPECT_EQ(lib->TagVocabulary(1).size(), 1u);
}

}  // namespace
}  // namespace orvane::library
