/*
 * Exercises the library, job, provider and usage routes end to end, with requests handed to a
 * server in the same process and no socket in between. A test goes through Post or Asset into
 * Send, which builds an authorised request, lets the server record its answer and returns that as
 * a Reply. The fixture's core works on a temporary folder, and most tests first attach a copy of
 * the fixture library, since without one the library routes answer 409. Collecting and indexing
 * run in the background, so tests that depend on them poll up to a deadline before they check
 * results.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "api/handle.h"
#include "api/server.h"
#include "api/test_util.h"
#include "base/file.h"
#include "core/core.h"
#include "gitx/backend.h"
#include "library/format/metadata.h"
#include "library/library.h"
#include "library/test_util.h"
#include "secret/secret.h"
#include "testkit/fake_llm.h"
#include "testkit/testkit.h"

namespace orvane::api {
namespace {

namespace fs = std::filesystem;
using JSON = json::Value;

// SetUp gives this to the server and Send puts it in the Authorization header, so the two must
// stay the same value.
constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// What a request came back with. An image answer does not parse as JSON, so tests on file contents
// read `raw` and leave `body` alone. Code and Message look up "error" in a const body, which
// cannot add a missing key, so they are meant for error answers.
struct Reply {
  int status = 0;
  JSON body;
  std::string raw;
  httpx::Headers headers;
  std::string Code() const { return body["error"].value("code", ""); }
  std::string Message() const { return body["error"].value("message", ""); }
};

// The library's errors the daemon answers with codes of their own.
std::vector<ErrorRule> LibraryErrors() {
  using M = ErrorRule::Message;
  return {
      {.match = &library::ErrCategory, .status = 400, .code = "bad_request", .message = M::Own},
      {.match = &library::ErrNotFound, .status = 404, .code = "not_found", .message = M::NotFound},
      {.match = &library::ErrDuplicate, .status = 409, .code = "duplicate"},
      {.match = &library::ErrOffline, .status = 503, .code = "offline"},
      {.match = &library::ErrNoResolver, .status = 409, .code = "no_resolver"},
      {.match = &gitx::ErrAuth, .status = 409, .code = "auth_failed"},
  };
}

// A real core on a temporary data folder with a copy of the fixture library, and the API over it.
class LibraryRoutesTest : public ::testing::Test {
 protected:
  // Opens the core before the server, which works on it. The master key goes into the environment
  // first, so that it is in place by the time the core opens.
  void SetUp() override {
    ::setenv("ORVANE_MASTER_KEY", secret::EncodeBase64(std::string(32, 'k')).c_str(), 1);
    auto app = core::App::Open((dir_.Path() / "data").string(), "0.1.0",
                               {.log = logx::Log(log_), .connectors = false});
    // A fatal assertion leaves SetUp here with app_ still null, which is why TearDown tests the
    // pointer before it closes the core.
    ASSERT_TRUE(app) << app.error().Text();
    app_ = std::move(*app);
    // The server gets a plain pointer to the core and does not own it, so app_ has to outlive
    // server_.
    Services services{.log = logx::Log(log_), .errors = LibraryErrors(), .core = app_.get()};
    server_ = std::make_unique<Server>(services, std::string(kToken), nullptr);
  }

  // The server goes first because its routes refer to the core. A test may have closed the core
  // already, as the re-index test does, so Close can run a second time here.
  void TearDown() override {
    server_.reset();
    if (app_) app_->Close();
  }

  // Copies the fixture library and attaches it through the API.
  void AttachFixture() {
    // The tests edit, delete and commit, so they work on a copy and the fixture in the source tree
    // stays as it was.
    fs::copy(fs::path(ORVANE_SOURCE_DIR) / "internal/library/testdata/tavrin-library", root_,
             fs::copy_options::recursive);
    Reply r = Post("library/set_root", JSON{{"root", root_.string()}});
    ASSERT_EQ(r.status, 200) << r.raw;
  }

  // Takes the body as text, so a caller decides its exact bytes. The route is given without the
  // "/v1/" prefix, and the extra headers are set after the standard ones.
  Reply Send(std::string_view route, std::string body,
             std::vector<std::pair<std::string, std::string>> headers = {}) {
    httpx::Request r;
    r.method = "POST";
    r.path = r.target = "/v1/" + std::string(route);
    r.body = std::move(body);
    r.headers.Set("Host", "127.0.0.1:8181");
    r.headers.Set("Authorization", "Bearer " + std::string(kToken));
    for (const auto& [name, value] : headers) r.headers.Set(name, value);
    httpx::ResponseRecorder rec;
    server_->Serve(rec, r);
    // Parsing with exceptions turned off gives a discarded value for a body that is not JSON, such
    // as the bytes of an image, where it would otherwise throw.
    return {rec.StatusCode(), JSON::parse(rec.Body(), nullptr, false), rec.Body(), rec.Header()};
  }
  Reply Post(std::string_view route, const JSON& body = JSON::object()) { return Send(route, body.dump()); }

  // The job once it is neither queued nor running, or as it was at the deadline.
  JSON SettledJob(const std::string& id) {
    // Asks for the job every 10 ms. If the answer holds no job, the lookup gives null, whose state
    // is neither "queued" nor "running", so the loop ends at once and the caller's check of the
    // state fails without waiting for the deadline.
    JSON job;
    for (auto deadline = std::chrono::steady_clock::now() + testkit::kPatience;
         std::chrono::steady_clock::now() < deadline;) {
      job = Post("jobs/get", JSON{{"id", id}}).body["job"];
      if (job["state"] != "queued" && job["state"] != "running") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return job;
  }

  // Keeps the order of the items, so a comparison with a list of titles also checks their order.
  std::vector<std::string> Titles(const JSON& items) {
    std::vector<std::string> titles;
    for (const auto& item : items) titles.push_back(item["title"]);
    return titles;
  }

  // Declared first, so it is destroyed last: the folder is still there while the server and the
  // core are taken down. root_ is built from it and needs it initialised before.
  testkit::TempDir dir_;
  // Does not exist until a test creates it, and lies beside the core's "data" folder, not inside
  // it.
  fs::path root_ = dir_.Path() / "notes";
  std::shared_ptr<LogCapture> log_ = std::make_shared<LogCapture>();
  std::unique_ptr<core::App> app_;
  std::unique_ptr<Server> server_;
};

// The folder of the article that Asset asks for as "1"; the image tests put their own files into
// its images folder.
const std::string kAgentArticle = "articles/agent-engineering/Agent记忆设计";

// ---- without a library ----

TEST_F(LibraryRoutesTest, WithoutALibraryOnlyDetectAndInfoAnswer) {
  Reply info = Post("library/info");
  ASSERT_EQ(info.status, 200) << info.raw;
  // Compares the whole object, so a field added to the answer, or "stats" turning up without a
  // library, fails here. The extra parentheses keep the commas inside the braces from splitting
  // the macro's arguments.
  EXPECT_EQ(info.body, (JSON{{"configured", false},
                             {"root", ""},
                             {"error", ""},
                             {"indexing", false},
                             {"version", ""},
                             {"mobile", false},
                             {"needs_clone", false}}));
  Reply detect = Post("library/detect");
  EXPECT_EQ(detect.status, 200);
  EXPECT_TRUE(detect.body["candidates"].is_array());
  EXPECT_FALSE(detect.body["default_root"].get<std::string>().empty());

  // One body serves all these routes, though git_status takes no fields. The unused "id" and
  // "path" must not be refused before the check for a library, or the status would not be 409.
  for (std::string route :
       {"library/categories", "library/list", "library/get", "library/asset", "library/audit",
        "library/git_status", "library/git_log", "library/fetch_assets"}) {
    Reply r = Post(route, JSON{{"id", "1"}, {"path", "images/a.png"}});
    EXPECT_EQ(r.status, 409) << route;
    EXPECT_EQ(r.Code(), "library_not_configured") << route;
    EXPECT_EQ(r.Message(), "还没有设置笔记库，请先选择笔记库目录") << route;
  }
}

TEST_F(LibraryRoutesTest, SetRootRefusalsKeepOrLoseTheirCodes) {
  // A folder with someone's file in it and no library must be refused with a code of its own,
  // while a blank path is a plain bad request.
  fs::create_directories(dir_.Path() / "busy-folder");
  std::ofstream(dir_.Path() / "busy-folder" / "notes.txt") << "mine";
  Reply notLibrary = Post("library/set_root", JSON{{"root", (dir_.Path() / "busy-folder").string()}});
  EXPECT_EQ(notLibrary.status, 409);
  EXPECT_EQ(notLibrary.Code(), "not_a_library");

  Reply blank = Post("library/set_root", JSON{{"root", "  "}});
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(blank.Code(), "bad_request");
  // Neither refusal may leave a library half attached.
  EXPECT_EQ(Post("library/info").body["configured"], false);
}

// ---- browsing ----

TEST_F(LibraryRoutesTest, InfoListStatsAndTagsOfTheFixture) {
  AttachFixture();
  Reply info = Post("library/info");
  EXPECT_EQ(info.body["configured"], true);
  // The answer gives the path with links resolved. A temporary folder can itself lie behind a
  // link, so the expected value is resolved the same way.
  EXPECT_EQ(info.body["root"], fs::canonical(root_).string());
  EXPECT_FALSE(info.body["version"].get<std::string>().empty());
  EXPECT_EQ(info.body["stats"]["total"], 3);
  EXPECT_FALSE(info.body.contains("clone"));

  struct Case {
    JSON in;
    size_t items;
  };
  // Three articles are too few to show a default or a cap: limits 0 and 1000 both give 3. What
  // counts here is that such values, and a negative offset, are accepted.
  for (const Case& c : std::vector<Case>{{{{"limit", 0}}, 3},
                                         {{{"limit", 1000}}, 3},
                                         {{{"limit", 2}}, 2},
                                         {{{"limit", 2}, {"offset", -5}}, 2},
                                         {{{"category", "thoughts"}}, 1}}) {
    Reply r = Post("library/list", c.in);
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.body["items"].size(), c.items) << c.in.dump();
  }
  // An offset of -5 must start at the first item, so both requests have to agree on it.
  EXPECT_EQ(Post("library/list", JSON{{"offset", -5}}).body["items"][0],
            Post("library/list").body["items"][0]);
  EXPECT_EQ(Post("library/list").body["total"], 3);
  EXPECT_FALSE(Post("library/list").body.contains("partial")) << "a complete list says nothing of it";

  Reply stats = Post("library/stats");
  EXPECT_EQ(stats.body["total"], 3);
  EXPECT_EQ(Post("library/categories").body["categories"].size(), 3);
  // 0 and 501 lie outside the range of useful limits and still answer 200; the test with 600
  // articles shows which number of tags they give.
  for (int limit : {0, 1, 501}) {
    Reply tags = Post("library/tags", JSON{{"limit", limit}});
    ASSERT_EQ(tags.status, 200);
    EXPECT_TRUE(tags.body["tags"].is_array());
    if (limit == 1) {
      EXPECT_LE(tags.body["tags"].size(), 1u);
    }
  }
}

// A library large enough that every page and list cap shows: 600 articles, each with a tag of
// its own, 60 of them holding the word "zebra".
TEST_F(LibraryRoutesTest, ListTagsAndSearchCapTheirLimits) {
  // Above the 500 that a list or tag request can return, so a full page comes from the cap and not
  // from running out of articles.
  constexpr int kArticles = 600;
  std::vector<library::TestEntry> entries;
  for (int i = 0; i < kArticles; ++i) {
    std::string dir = "articles/c/a" + std::to_string(i);
    entries.push_back({"title " + std::to_string(i), "https://l.example/" + std::to_string(i), "c", dir});
    library::format::Meta meta;
    meta.title = entries.back().title;
    meta.category = "c";
    meta.directory = dir;
    meta.tags = {"tag" + std::to_string(i)};
    fs::create_directories(root_ / dir);
    ASSERT_TRUE(WriteFileAtomic(root_ / dir / "metadata.toml", meta.Marshal(), 0644));
    // Articles 0 to 59 get a body and the rest have metadata alone. Sixty matches exceed the
    // search cap of 50, so 50 hits prove the cap.
    if (i < 60) {
      ASSERT_TRUE(WriteFileAtomic(root_ / dir / "article.md", "# title\n\nzebra crossing\n", 0644));
    }
  }
  // The catalogue and the folders it names must be on disk before set_root, which attaches what it
  // finds there.
  library::WriteCatalogue(root_, entries);
  Reply attached = Post("library/set_root", JSON{{"root", root_.string()}});
  ASSERT_EQ(attached.status, 200) << attached.raw;

  struct Case {
    std::string route;
    JSON in;
    std::string list;
    size_t items;
  };
  // The two routes treat a limit that is too large differently. For 501, the list is cut to its
  // maximum of 500, while the tags fall back to their default of 100. A limit of 0 means the
  // default in both: 50 articles or 100 tags.
  for (const Case& c : std::vector<Case>{
           {"library/list", {{"limit", 0}}, "items", 50},
           {"library/list", {{"limit", 501}}, "items", 500},
           {"library/list", {{"limit", 7}}, "items", 7},
           {"library/tags", {{"limit", 0}}, "tags", 100},
           {"library/tags", {{"limit", 501}}, "tags", 100},
           {"library/tags", {{"limit", 500}}, "tags", 500},
           {"library/tags", {{"limit", 1}}, "tags", 1},
       }) {
    Reply r = Post(c.route, c.in);
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.body[c.list].size(), c.items) << c.route << " " << c.in.dump();
  }
  // The total counts the whole library, 600, although this request returns a single page of 50.
  EXPECT_EQ(Post("library/list").body["total"], kArticles);

  auto l = app_->Library();
  // Runs a pass and leaves once no indexing is reported, or else tries again after 10 ms. If the
  // deadline passes first, the test goes on and the hit counts below fail.
  for (auto deadline = std::chrono::steady_clock::now() + testkit::kPatience;
       std::chrono::steady_clock::now() < deadline;) {
    ASSERT_TRUE(l->IndexContent(Context()));
    if (!l->Indexing()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The search engine gives at most 50 hits; a larger ask gets that many, not fewer.
  for (auto [limit, hits] :
       std::vector<std::pair<int, size_t>>{{0, 30}, {5, 5}, {50, 50}, {100, 50}, {1000, 50}}) {
    // A limit of 0 gives the default of 30, and 5 is taken as it is. Both 100 and 1000 end at 50.
    Reply r = Post("library/search", JSON{{"query", "zebra"}, {"limit", limit}});
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.body["hits"].size(), hits) << "limit " << limit;
  }
}

TEST_F(LibraryRoutesTest, SearchNeedsAQueryAndReportsIndexing) {
  AttachFixture();
  Reply blank = Post("library/search", JSON{{"query", "  "}});
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(blank.Message(), "请输入检索词");
  // A long query is refused in words the user can act on; a body far past anything a query
  // needs is refused before it is parsed.
  Reply huge = Post("library/search", JSON{{"query", std::string(4096, 'x')}});
  // 4096 characters break the limit of 256 but still fit the body size, so the request is parsed
  // and gets a readable message. The 1,048,576 characters below do not fit and end in 413.
  EXPECT_EQ(huge.status, 400) << huge.raw;
  EXPECT_EQ(huge.Message(), "检索词太长：最多 256 个字符");
  Reply tooLarge = Post("library/search", JSON{{"query", std::string(1 << 20, 'x')}});
  EXPECT_EQ(tooLarge.status, 413) << tooLarge.raw;
  EXPECT_EQ(tooLarge.Code(), "too_large");
  // 33 words are one more than allowed. With their spaces they take 10 × 3 + 23 × 4 = 122
  // characters, well under 256, so the length rule cannot answer in place of the word rule.
  std::string words;
  for (int i = 0; i < 33; ++i) words += "w" + std::to_string(i) + " ";
  Reply many = Post("library/search", JSON{{"query", words}});
  EXPECT_EQ(many.status, 400) << many.raw;
  EXPECT_EQ(many.Message(), "检索词太多：最多 32 个词");
  // The core's own indexing pass may be running; one of ours that runs to its end is complete.
  auto l = app_->Library();
  for (auto deadline = std::chrono::steady_clock::now() + testkit::kPatience;
       std::chrono::steady_clock::now() < deadline;) {
    ASSERT_TRUE(l->IndexContent(Context()));
    if (!l->Indexing()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Reply r = Post("library/search", JSON{{"query", "cache"}, {"limit", 500}});
  ASSERT_EQ(r.status, 200) << r.raw;
  ASSERT_FALSE(r.body["hits"].empty());
  EXPECT_EQ(r.body["hits"][0]["article"]["title"], "On Caching and Concurrency");
  // These two hold only because the loop above waited for indexing to end; a search during a pass
  // could report otherwise.
  EXPECT_EQ(r.body["indexing"], false);
  EXPECT_EQ(r.body["partial"], false);
}

// The name is given with blanks around it in one request and bare in the other, and both must find
// the folder. Its single article is the whole answer even though five were asked for.
TEST_F(LibraryRoutesTest, ReadingRoutesTakeCategoriesByName) {
  AttachFixture();
  // "随想" is the display name of the folder "thoughts".
  Reply pick = Post("library/pick", JSON{{"strategy", "any"}, {"category", " 随想 "}, {"count", 5}});
  ASSERT_EQ(pick.status, 200) << pick.raw;
  EXPECT_EQ(Titles(pick.body["items"]), std::vector<std::string>{"On Caching and Concurrency"});
  Reply plan = Post("library/plan", JSON{{"budget", 600}, {"category", "随想"}, {"seed", 7}});
  ASSERT_EQ(plan.status, 200) << plan.raw;
  EXPECT_EQ(Titles(plan.body["picks"]), std::vector<std::string>{"On Caching and Concurrency"});
}

// ---- one article ----

TEST_F(LibraryRoutesTest, GetResolvesReferencesAndParsesBlocks) {
  AttachFixture();
  // The id is read from the list and not written into the test. The other references are the
  // number, the number with "#" and blanks, and the article's folder; all four must lead to the
  // same article.
  std::string id = Post("library/list", JSON{{"category", "thoughts"}}).body["items"][0]["id"];
  for (std::string reference : std::vector<std::string>{"2", " #2 ", id, "articles/thoughts/On-Caching"}) {
    Reply r = Post("library/get", JSON{{"id", reference}});
    ASSERT_EQ(r.status, 200) << reference << r.raw;
    EXPECT_EQ(r.body["ref"]["title"], "On Caching and Concurrency") << reference;
  }
  Reply r = Post("library/get", JSON{{"id", "2"}});
  EXPECT_EQ(r.body["blocks"][0]["type"], "heading");
  EXPECT_EQ(r.body["toc"][0]["title"], "On Caching and Concurrency");
  EXPECT_EQ(r.body["base_dir"], fs::canonical(root_ / "articles/thoughts/On-Caching").string());
  // The Markdown source is sent when "raw" asks for it; the default answer carries the parsed
  // blocks instead.
  EXPECT_FALSE(r.body.contains("markdown"));
  EXPECT_FALSE(r.body.contains("summary_md"));
  Reply raw = Post("library/get", JSON{{"id", "2"}, {"raw", true}});
  EXPECT_TRUE(raw.body["markdown"].get<std::string>().starts_with("# On Caching and Concurrency\n"));

  struct Case {
    std::string reference;
    std::string message;
  };
  // An empty reference, or one that is empty once blanks and "#" are gone, gets a message of its
  // own but the same 404. A reference that matches nothing is repeated in the message, and
  // "../etc" is treated as just that.
  for (const Case& c : std::vector<Case>{{"", "缺少文章引用（序号或 id）"},
                                         {" # ", "缺少文章引用（序号或 id）"},
                                         {"99", "找不到文章：99"},
                                         {"../etc", "找不到文章：../etc"}}) {
    Reply missing = Post("library/get", JSON{{"id", c.reference}});
    EXPECT_EQ(missing.status, 404) << c.reference;
    EXPECT_EQ(missing.Message(), c.message) << c.reference;
  }
}

TEST_F(LibraryRoutesTest, SummaryModeFollowsTheMethodLine) {
  AttachFixture();
  fs::path summary = root_ / "articles/thoughts/On-Caching/summary.md";
  struct Case {
    std::string text;
    std::string mode;
    bool blocks;
  };
  // The mode comes from the method line: a model's summary is "llm", while a local extract and a
  // failed attempt both count as "extractive". Text without that line is "none" but still shown as
  // blocks, and a file of blank lines gives no blocks.
  for (const Case& c : std::vector<Case>{{"# 摘要\n\n摘要方式：模型归纳\n", "llm", true},
                                         {"摘要方式：本地抽取\n", "extractive", true},
                                         {"摘要方式：生成失败\n", "extractive", true},
                                         {"just words\n", "none", true},
                                         {" \n\n", "none", false}}) {
    // The stream is a temporary, so the file is written and closed at the end of this statement,
    // before the request reads it. The same article is asked for in each round, so an answer kept
    // from the last round would fail.
    std::ofstream(summary, std::ios::trunc) << c.text;
    Reply r = Post("library/get", JSON{{"id", "2"}});
    EXPECT_EQ(r.body["summary_mode"], c.mode) << c.text;
    EXPECT_EQ(!r.body["summary_blocks"].empty(), c.blocks) << c.text;
  }
}

// ---- images ----

class LibraryAssetTest : public LibraryRoutesTest {
 protected:
  // The base SetUp has to run first, as AttachFixture posts to the server it creates.
  void SetUp() override {
    LibraryRoutesTest::SetUp();
    AttachFixture();
    images_ = root_ / kAgentArticle / "images";
  }
  Reply Asset(std::string path, std::vector<std::pair<std::string, std::string>> headers = {}) {
    // Dumping to JSON escapes control characters, so a path with a NUL or a line break arrives
    // intact and is refused by the route, not by the JSON parser.
    return Send("library/asset", JSON{{"id", "1"}, {"path", path}}.dump(), std::move(headers));
  }
  fs::path images_;
};

TEST_F(LibraryAssetTest, ServesImagesWithTheirTypes) {
  std::string png = ReadFile(images_ / "diagram.png").value();
  // The upper-case name shows that the extension is lowered before the lookup. The ".bin" file
  // below has no known extension, so its type comes from its first bytes, "GIF89a".
  fs::copy_file(images_ / "diagram.png", images_ / "LOUD.PNG");
  std::ofstream(images_ / "note.bin") << "GIF89a....";
  struct Case {
    std::string path;
    std::string type;
  };
  for (const Case& c : std::vector<Case>{{"images/diagram.png", "image/png"},
                                         {"images//./diagram.png", "image/png"},
                                         {"images/LOUD.PNG", "image/png"},
                                         {"images/note.bin", "image/gif"}}) {
    Reply r = Asset(c.path);
    ASSERT_EQ(r.status, 200) << c.path << r.raw;
    EXPECT_EQ(r.headers.Get("Content-Type"), c.type) << c.path;
    EXPECT_EQ(r.headers.Get("Cache-Control"), "private, max-age=3600");
  }
  EXPECT_EQ(Asset("images/diagram.png").raw, png);

  // With two bytes, byte 1 would also be the last one, and both ranges below would test the same
  // thing.
  ASSERT_GE(png.size(), 3u);
  // Both ends of a range are included, so "1-1" is one byte. "-1" counts from the end: for a file
  // of 100 bytes it starts at 99 and has length 1.
  for (std::string range : {"bytes=1-1", "bytes=-1"}) {
    size_t first = range == "bytes=1-1" ? 1 : png.size() - 1;
    Reply part = Asset("images/diagram.png", {{"Range", range}});
    EXPECT_EQ(part.status, 206) << range;
    EXPECT_EQ(part.raw, png.substr(first, 1)) << range;
    EXPECT_EQ(part.headers.Get("Content-Range"), fmt::format("bytes {}-{}/{}", first, first, png.size()))
        << range;
  }
  // The first byte past the end is already out of reach: a start equal to the size leaves nothing
  // to send.
  EXPECT_EQ(Asset("images/diagram.png", {{"Range", fmt::format("bytes={}-", png.size())}}).status, 416);
  std::string modified(Asset("images/diagram.png").headers.Get("Last-Modified"));
  // Sends the server's own date back. Dates carry whole seconds and equal ones count as current,
  // so the file is not sent again.
  EXPECT_EQ(Asset("images/diagram.png", {{"If-Modified-Since", modified}}).status, 304);
}

TEST_F(LibraryAssetTest, RefusesPathsOutsideTheImagesFolder) {
  // Sets up a real subfolder, a linked folder that leads out of the article, and a link from
  // images/ to the article's own text.
  fs::create_directories(images_ / "sub");
  fs::create_directories(dir_.Path() / "outside");
  std::ofstream(dir_.Path() / "outside" / "secret.png") << "secret";
  fs::create_directory_symlink(dir_.Path() / "outside", images_ / "away");
  fs::create_symlink(root_ / kAgentArticle / "article.md", images_ / "body.png");
  struct Case {
    // One case holds a NUL and needs its length spelled out: 18 characters of a real image's path,
    // the NUL and 2 more make 21. Built as a plain C string, it would stop at 18 and name an image
    // that can be served.
    std::string path;
    int status;
    std::string message;
  };
  // The path is cleaned before it is judged: "images/../article.md" becomes "article.md" and
  // "images/sub/.." becomes "images", and neither begins with "images/". A leading "/" or ".."
  // survives cleaning and fails the same way. "images/sub" passes but is a folder, hence 404,
  // while "away" passes by name and is caught once its link is resolved.
  for (const Case& c : std::vector<Case>{
           {"images/../article.md", 400, "只能读取文章目录下 images/ 里的文件"},
           {"images", 400, "只能读取文章目录下 images/ 里的文件"},
           {"images/", 400, "只能读取文章目录下 images/ 里的文件"},
           {"images/sub/..", 400, "只能读取文章目录下 images/ 里的文件"},
           {"/images/diagram.png", 400, "只能读取文章目录下 images/ 里的文件"},
           {"../../thoughts/On-Caching/images/x.png", 400, "只能读取文章目录下 images/ 里的文件"},
           {"images/sub", 404, "图片不存在"},
           {"images/missing.png", 404, "图片不存在"},
           {"images/away/secret.png", 403, "路径越界"},
           {std::string("images/diagram.png\0.x", 21), 400, "路径不能包含控制字符"},
           {"images/dia\ngram.png", 400, "路径不能包含控制字符"},
       }) {
    Reply r = Asset(c.path);
    EXPECT_EQ(r.status, c.status) << c.path << r.raw;
    EXPECT_EQ(r.Message(), c.message) << c.path;
  }
  // A link that stays inside the article serves what it points to.
  EXPECT_EQ(Asset("images/body.png").status, 200);
}

// ---- edits ----

TEST_F(LibraryRoutesTest, CategoryEditsCheckTheirIDs) {
  AttachFixture();
  // The blanks around the id must be dropped, so that the existing category is renamed and no
  // second one appears.
  Reply set =
      Post("library/set_category", JSON{{"id", "  thoughts "}, {"name", "想法"}, {"description", "d"}});
  ASSERT_EQ(set.status, 200) << set.raw;
  bool renamed = false;
  // The comparison binds tighter than |=, so one matching category is enough to set the flag.
  for (const auto& c : set.body["categories"]) renamed |= c["id"] == "thoughts" && c["name"] == "想法";
  EXPECT_TRUE(renamed) << set.raw;

  struct Case {
    std::string route;
    JSON in;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {"library/set_category", {{"id", " "}}, "缺少分类 id"},
           {"library/delete_category", {{"id", ""}}, "缺少分类 id"},
           {"library/merge_category", {{"from", "thoughts"}, {"to", " "}}, "需要 from 和 to 两个分类"},
           {"library/merge_category", {{"from", "thoughts"}, {"to", "thoughts"}}, "源分类和目标分类是同一个"},
       }) {
    Reply r = Post(c.route, c.in);
    EXPECT_EQ(r.status, 400) << c.route << r.raw;
    EXPECT_EQ(r.Message(), c.message) << c.route;
  }
  // The category still holds its article, which the renaming above did not move; it has to be
  // merged away first.
  Reply notEmpty = Post("library/delete_category", JSON{{"id", "thoughts"}});
  EXPECT_EQ(notEmpty.status, 400) << notEmpty.raw;

  Reply merged = Post("library/merge_category", JSON{{"from", "thoughts"}, {"to", "旅游"}});
  ASSERT_EQ(merged.status, 200) << merged.raw;
  EXPECT_EQ(merged.body["moved"], 1);
  // The article that was already there plus the one moved make 2.
  EXPECT_EQ(Post("library/list", JSON{{"category", "旅游"}}).body["total"], 2);
}

TEST_F(LibraryRoutesTest, UpdateAndDeleteWorkOnTheResolvedArticle) {
  AttachFixture();
  Reply updated = Post("library/update", JSON{{"id", "#3"}, {"title", "京都"}, {"tags", {"旅行", "日本"}}});
  ASSERT_EQ(updated.status, 200) << updated.raw;
  EXPECT_EQ(updated.body["article"]["title"], "京都");
  // The request names no author, and the answer still carries the field as an empty string.
  EXPECT_EQ(updated.body["article"]["author"], "");
  EXPECT_EQ(updated.body["article"]["tags"], (JSON{"旅行", "日本"}));

  // The change of title left the article's number alone, so "3" still finds it.
  Reply deleted = Post("library/delete", JSON{{"id", "3"}});
  ASSERT_EQ(deleted.status, 200) << deleted.raw;
  EXPECT_EQ(deleted.body, (JSON{{"ok", true}}));
  EXPECT_EQ(Post("library/get", JSON{{"id", "京都"}}).status, 404);
  EXPECT_EQ(Post("library/stats").body["total"], 2);
}

TEST_F(LibraryRoutesTest, AuditFixAndReindex) {
  AttachFixture();
  Reply audit = Post("library/audit");
  ASSERT_EQ(audit.status, 200) << audit.raw;
  EXPECT_EQ(audit.body["articles"], 3);
  EXPECT_TRUE(audit.body["counts"].is_object());

  // A missing kind is refused just like an unknown one; it does not stand for a default fix.
  for (const JSON& body : {JSON{{"kind", "everything"}}, JSON::object()}) {
    Reply refused = Post("library/fix", body);
    EXPECT_EQ(refused.status, 400) << body;
    EXPECT_EQ(refused.Code(), "bad_request");
    EXPECT_TRUE(refused.Message().starts_with("unknown fix kind")) << refused.raw;
  }

  EXPECT_EQ(Post("library/reindex").body, (JSON{{"ok", true}}));
  // Closing the library waits for the re-index, which must still find it usable.
  app_->Close();
}

// ---- git ----

TEST_F(LibraryRoutesTest, GitRoutes) {
  AttachFixture();
  Reply before = Post("library/git_status");
  ASSERT_EQ(before.status, 200) << before.raw;
  EXPECT_EQ(before.body["is_repo"], false);

  // The route answers with the status read after the commit, so no second request is needed to see
  // the new state.
  Reply init = Post("library/git_init");
  ASSERT_EQ(init.status, 200) << init.raw;
  EXPECT_EQ(init.body["is_repo"], true);
  Reply log = Post("library/git_log", JSON{{"limit", 500}});
  ASSERT_EQ(log.status, 200) << log.raw;
  EXPECT_TRUE(log.body["commits"].is_array());

  // A write commits; the history gives the full id and its short form.
  ASSERT_EQ(Post("library/update", JSON{{"id", "#3"}, {"title", "京都"}}).status, 200);
  log = Post("library/git_log", JSON{{"limit", 1}});
  ASSERT_EQ(log.body["commits"].size(), 1u) << log.raw;
  std::string hash = log.body["commits"][0]["hash"];
  // A full SHA-1 id has 40 hexadecimal digits, and the short form is its first 7.
  EXPECT_EQ(hash.size(), 40u);
  EXPECT_EQ(log.body["commits"][0]["short"], hash.substr(0, 7));

  // "Agent" differs from a valid strategy in case alone and must still be refused.
  for (std::string strategy : {"Agent", "mine"}) {
    Reply r = Post("library/git_resolve", JSON{{"strategy", strategy}});
    EXPECT_EQ(r.status, 400) << strategy;
    EXPECT_EQ(r.Message(), "strategy 只能是 agent / ours / theirs");
  }
  // Having nothing to fetch is a success with a count of 0. The unknown article below fails
  // earlier, when its reference is resolved.
  Reply fetched = Post("library/fetch_assets", JSON{{"id", "1"}});
  ASSERT_EQ(fetched.status, 200) << fetched.raw;
  EXPECT_EQ(fetched.body, (JSON{{"fetched", 0}}));
  EXPECT_EQ(Post("library/fetch_assets", JSON{{"id", "9"}}).status, 404);
}

}  // namespace
}  // namespace orvane::api

namespace orvane::api {
namespace {

// ---- collecting through the job routes ----

TEST_F(LibraryRoutesTest, JobRoutesCollectANoteAndRefuseWhatTheyMust) {
  // Must come before AttachFixture, as it checks that a note is refused when there is no library
  // to hold it.
  Reply noLib = Post("jobs/submit", JSON{{"text", "x"}, {"as_note", true}});
  EXPECT_EQ(noLib.status, 409);
  EXPECT_EQ(noLib.Code(), "library_not_configured");
  AttachFixture();

  struct Case {
    std::string route;
    JSON body;
    int status;
    // An empty message means that it is not compared, as for the cancel case. Deciding on an
    // unknown job gives 400 while cancelling one gives 404.
    std::string code, message;
  } cases[] = {
      {"jobs/submit", JSON::object(), 400, "bad_request", "需要提供链接或正文"},
      {"jobs/submit_text", JSON{{"text", "  "}}, 400, "bad_request", "内容不能为空"},
      {"jobs/submit_text", JSON{{"text", "没有链接的一段话"}}, 409, "no_url",
       "没有找到链接。要把这段文字存成笔记吗？"},
      {"jobs/decide", JSON{{"id", "nope"}, {"option_id", "1"}}, 400, "bad_request", "not found"},
      {"jobs/cancel", JSON{{"id", "nope"}}, 404, "not_found", ""},
  };
  for (const auto& c : cases) {
    Reply r = Post(c.route, c.body);
    EXPECT_EQ(r.status, c.status) << c.route << " " << r.raw;
    EXPECT_EQ(r.Code(), c.code) << c.route;
    if (!c.message.empty()) {
      EXPECT_EQ(r.Message(), c.message) << c.route;
    }
  }

  Reply note = Post(
      "jobs/submit_text",
      JSON{{"text", "今天记下一条笔记：缓存一致性靠内存屏障。"}, {"as_note", true}, {"source", "bogus"}});
  ASSERT_EQ(note.status, 200) << note.raw;
  ASSERT_EQ(note.body["jobs"].size(), 1u);
  // A source the core does not know, here "bogus", is replaced by "ui" and does not fail the
  // request.
  EXPECT_EQ(note.body["jobs"][0]["source"], "ui");
  EXPECT_EQ(note.body["rejected"], JSON::array());
  std::string id = note.body["jobs"][0]["id"];
  // The submit answer comes back before the note is collected, and the article's id is read from
  // the finished job's result.
  JSON job = SettledJob(id);
  ASSERT_EQ(job["state"], "done") << job.dump();
  Reply got = Post("library/get", JSON{{"id", job["result"]["article_id"]}});
  EXPECT_EQ(got.status, 200) << got.raw;

  Reply cls = Post("library/classifier");
  ASSERT_EQ(cls.status, 200) << cls.raw;
  EXPECT_TRUE(cls.body["report"].contains("docs"));
  Reply resum = Post("library/resummarize", JSON{{"id", job["result"]["article_id"]}});
  EXPECT_EQ(resum.Message(), "还没有配置摘要模型，请到设置里指定负责「摘要」的模型") << resum.raw;

  // Links in a text: one job per distinct link, at most 30, one batch; the text is not stored.
  std::string text = "见 http://127.0.0.1/p0 与 http://127.0.0.1/p0";
  // p0 appears twice and p1 to p30 once, which makes 32 links and 31 distinct ones. Thirty jobs
  // therefore show that the cap applies. The links also win over "as_note", which would have made
  // a single note.
  for (int i = 1; i <= 30; ++i) text += " http://127.0.0.1/p" + std::to_string(i);
  Reply batch = Post("jobs/submit_text", JSON{{"text", text}, {"as_note", true}});
  ASSERT_EQ(batch.status, 200) << batch.raw;
  ASSERT_EQ(batch.body["jobs"].size(), 30u);
  for (const auto& j : batch.body["jobs"]) {
    EXPECT_EQ(j["batch_id"], batch.body["batch_id"]);
    EXPECT_EQ(j["text"], "");
  }
}

// With a summary model chosen, a collected note is summarised by the model client through the
// collector: the reply lands in the article and the call is metered under its role.
TEST_F(LibraryRoutesTest, CollectedNoteIsSummarisedByTheConfiguredModel) {
  testkit::ProxyEnv noProxy;
  auto fake = testkit::FakeLLM::Start().value();
  AttachFixture();
  ASSERT_EQ(Post("providers/save",
                 JSON{{"name", "Local"}, {"base_url", fake->URL("/v1")}, {"models", {"fake-large"}}})
                .status,
            200);
  // The provider saved as "Local" is chosen here as "local".
  ASSERT_EQ(
      Post("providers/set_role", JSON{{"role", "summary"}, {"provider", "local"}, {"model", "fake-large"}})
          .status,
      200);
  // Both replies are queued before the note is submitted, because its job runs in the background
  // and may call the model at any time after that. The first is prose, the second an object with
  // the one-line summary, key points and tags.
  fake->Push({.text = "内存屏障让多核缓存保持一致，是并发编程的基础。"});
  fake->Push({.text = R"({"oneliner":"内存屏障与缓存一致性","keypoints":["屏障约束重排"],"tags":["并发"]})"});

  std::string text = "今天记下一条笔记：缓存一致性靠内存屏障。";
  for (int i = 0; i < 20; ++i) text += "多核处理器各有缓存，写入何时被别的核看到，取决于屏障与协议。";
  Reply note = Post("jobs/submit_text", JSON{{"text", text}, {"as_note", true}});
  ASSERT_EQ(note.status, 200) << note.raw;
  std::string id = note.body["jobs"][0]["id"];
  JSON job = SettledJob(id);
  ASSERT_EQ(job["state"], "done") << job.dump();
  EXPECT_GE(fake->Requests().size(), 2u);
  Reply got = Post("library/get", JSON{{"id", job["result"]["article_id"]}});
  ASSERT_EQ(got.status, 200) << got.raw;
  // Searches the raw answer, so the test does not depend on which field holds the summary.
  EXPECT_NE(got.raw.find("内存屏障让多核缓存保持一致"), std::string::npos) << got.raw;
  Reply usage = Post("usage/summary", JSON{{"days", 1}});
  // Stops here if nothing was metered, as the next line reads the first entry.
  ASSERT_FALSE(usage.body["by_role"].empty()) << usage.raw;
  EXPECT_EQ(usage.body["by_role"][0]["key"], "summary");
}

TEST_F(LibraryRoutesTest, PeekAndRecheckAnswerInTheirWireForm) {
  AttachFixture();
  Reply bad = Post("jobs/peek", JSON{{"url", "not a link at all"}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.Code(), "bad_request");
  EXPECT_EQ(bad.Message(), "链接无法识别");

  // A link that is well formed but cannot be reached is a result, not a failed request: the status
  // is 200 and the verdict says "error". Fields with nothing to tell are left out.
  Reply refused = Post("jobs/peek", JSON{{"url", "http://127.0.0.1:1/a"}});
  ASSERT_EQ(refused.status, 200) << refused.raw;
  EXPECT_EQ(refused.body["verdict"], "error") << refused.raw;
  EXPECT_FALSE(refused.body.contains("title"));
  EXPECT_FALSE(refused.body.contains("in_library"));

  Reply checked = Post("library/recheck", JSON{{"id", "#1"}});
  ASSERT_EQ(checked.status, 200) << checked.raw;
  EXPECT_EQ(checked.body["seq"], 1);
  EXPECT_TRUE(checked.body["issues"].is_array()) << checked.raw;
  // Ties "ok" to the list of issues whichever way the check turns out, so the test does not rely
  // on the fixture article being free of issues.
  EXPECT_EQ(checked.body["ok"], checked.body["issues"].empty());
  EXPECT_FALSE(checked.body.contains("online"));
  EXPECT_EQ(Post("library/recheck", JSON{{"id", "#99999"}}).status, 404);
}

}  // namespace
}  // namespace orvane::api
