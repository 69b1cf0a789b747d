/*
 * Exercises the SQLite wrapper against real database files, apart from the first test, which just
 * compares strings. The fixture gives each test its own temporary directory, and Uri names one
 * file in it, so two connections or two pools opened in a test meet in the same database. Most
 * tests open a connection or a pool, write through it, then read back by query or by looking at
 * the file size. The last two tests watch the database file and its log from outside, because
 * checkpointing happens on a thread of the pool.
 */
#include "sqlitex/sqlitex.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "testkit/testkit.h"

namespace orvane::sqlitex {
namespace {

namespace fs = std::filesystem;

TEST(DSNTest, BuildsAnAbsoluteFileUriWithEscapedPragmas) {
  struct Case {
    std::string path;
    std::vector<std::string> pragmas;
    std::string want;
  };
  const Case cases[] = {
      {"/data/orvane.db", {}, "file:///data/orvane.db"},
      {"rel/x.db", {"busy_timeout(5000)"}, "file:///rel/x.db?_pragma=busy_timeout%285000%29"},
      {"/My Files/a%b?#.db",
       {"journal_mode(WAL)", "synchronous(NORMAL)"},
       "file:///My%20Files/a%25b%3F%23.db?_pragma=journal_mode%28WAL%29&_pragma=synchronous%28NORMAL%29"},
      {"/数据/o.db", {}, "file:///%E6%95%B0%E6%8D%AE/o.db"},
  };
  for (const auto& c : cases) EXPECT_EQ(DSN(c.path, c.pragmas), c.want) << c.path;
}

class SqlitexTest : public ::testing::Test {
 protected:
  // mkdtemp replaces the X's inside the buffer it is given, so the template is a mutable string
  // and dir_ is taken from it afterwards.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "sqlitex-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  // Connections and pools are locals of the test body, so they are gone before the directory is
  // removed.
  void TearDown() override { fs::remove_all(dir_); }
  // The query is appended exactly as given; a test chooses itself whether it is percent-escaped.
  std::string Uri(std::string_view query = "") const {
    std::string uri = "file://" + (dir_ / "t.db").string();
    if (!query.empty()) uri += "?" + std::string(query);
    return uri;
  }
  fs::path dir_;
};

std::string PragmaText(Conn& conn, const std::string& name) {
  auto st = conn.Query("PRAGMA " + name);
  EXPECT_TRUE(st.has_value());
  EXPECT_TRUE(st->Step().value_or(false));
  return st->Text(0);
}

// The pattern finds its text literally: LIKE's wildcards and the escape itself match only
// themselves.
TEST_F(SqlitexTest, ContainsPatternMatchesLiterally) {
  auto conn = Conn::Open(Uri());
  ASSERT_TRUE(conn) << conn.error().Text();
  ASSERT_TRUE(conn->Run("CREATE TABLE t(s TEXT)"));
  // The samples come in pairs that differ just where a wildcard would blur them. Unescaped, "0%_"
  // would find "500 off" as well as "50%_off", and "_" would find every row.
  for (const char* s : {"50%_off", "500 off", "a\\b", "ab", "x_y", "xzy"})
    ASSERT_TRUE(conn->Run("INSERT INTO t VALUES(?)", s));
  // The ESCAPE character in the statement has to be the one ContainsPattern puts before wildcards;
  // the doubled backslash is a single one once it reaches SQLite.
  auto matches = [&](std::string_view text) {
    std::vector<std::string> out;
    auto st = conn->Query("SELECT s FROM t WHERE s LIKE ? ESCAPE '\\' ORDER BY s", ContainsPattern(text));
    EXPECT_TRUE(st) << st.error().Text();
    while (st && st->Step().value_or(false)) out.push_back(st->Text(0));
    return out;
  };
  EXPECT_EQ(matches("0%_"), std::vector<std::string>{"50%_off"});
  EXPECT_EQ(matches("\\"), std::vector<std::string>{"a\\b"});
  EXPECT_EQ(matches("_"), (std::vector<std::string>{"50%_off", "x_y"}));
  // Empty text matches every row. The order is by bytes: '%' sorts before '0', and the backslash
  // before 'b'.
  EXPECT_EQ(matches(""), (std::vector<std::string>{"50%_off", "500 off", "a\\b", "ab", "x_y", "xzy"}));
}

// A query that would never end stops once its context is done, and the connection serves the
// next query normally once the guard is gone.
TEST_F(SqlitexTest, CancelGuardStopsARunningQuery) {
  auto conn = Conn::Open(Uri());
  ASSERT_TRUE(conn) << conn.error().Text();
  Context ctx = Context().WithCancel();
  // A jthread joins when destroyed, so the thread cannot outlive the test, even if an assertion
  // leaves the block early.
  std::jthread canceller;
  {
    CancelGuard guard(*conn, ctx);
    // The recursion has no end and count(*) must read all of it before giving its one row, so Step
    // can return only by being stopped.
    auto st =
        conn->Query("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT count(*) FROM n");
    ASSERT_TRUE(st);
    // The cancel may land before Step begins or while it runs; the interrupt error is expected
    // either way.
    canceller = std::jthread([ctx] { ctx.Cancel(); });
    auto stepped = st->Step();
    ASSERT_FALSE(stepped);
    EXPECT_NE(stepped.error().Text().find("interrupt"), std::string::npos) << stepped.error().Text();
  }
  // The context is still cancelled here, so this also shows that its state does not stick to the
  // connection once the guard is gone.
  auto st = conn->Query("SELECT 41 + 1");
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->Step().value_or(false));
  EXPECT_EQ(st->Int(0), 42);
}

TEST_F(SqlitexTest, EveryPooledConnectionRunsTheUriPragmasInOrder) {
  auto pool = Pool::Open(
      Uri("_pragma=journal_mode%28WAL%29&_pragma=busy_timeout(1234)&_pragma=synchronous(NORMAL)"), 2);
  ASSERT_TRUE(pool) << pool.error().Text();
  // Both leases are held together, so the pool has to open two connections instead of handing out
  // one twice.
  auto a = (*pool)->Acquire();
  auto b = (*pool)->Acquire();  // a second, freshly opened connection
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->operator->()->Raw(), b->operator->()->Raw());
  for (Pool::Lease* lease : {&*a, &*b}) {
    EXPECT_EQ(PragmaText(**lease, "journal_mode"), "wal");
    EXPECT_EQ(PragmaText(**lease, "busy_timeout"), "1234");
    EXPECT_EQ(PragmaText(**lease, "synchronous"), "1");
  }
}

TEST_F(SqlitexTest, OpenRefusesWhatCannotBeOpenedOrIsNotAPlainPragma) {
  // SQLite creates a missing file but not a missing directory.
  EXPECT_FALSE(Conn::Open("file://" + (dir_ / "missing" / "t.db").string()));
  for (const char* query :
       {"_pragma=user_version%3D1%3BDROP%20TABLE%20x", "_pragma=%28x%29", "_pragma=a(b"}) {
    auto conn = Conn::Open(Uri(query));
    ASSERT_FALSE(conn) << query;
    EXPECT_NE(conn.error().Text().find("bad pragma"), std::string::npos);
  }
  // A directory cannot be opened as a database, and Pool::Open itself must report that rather than
  // leave it to the first Acquire.
  fs::create_directories(dir_ / "folder.db");
  EXPECT_FALSE(Pool::Open("file://" + (dir_ / "folder.db").string(), 1));
}

TEST_F(SqlitexTest, BindsAndReadsEveryTypeWithConversions) {
  auto conn = Conn::Open(Uri());
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->Exec("CREATE TABLE t (i INTEGER, f REAL, s TEXT, b BLOB, n TEXT)"));
  // The named parameter comes first and so takes number 1, which lets the numbered ones go on from
  // 2.
  auto st = conn->Prepare("INSERT INTO t VALUES (:i, ?2, ?3, ?4, ?5)");
  ASSERT_TRUE(st);
  // 2 to the power 40 does not fit in 32 bits, so a value cut short on the way would show.
  ASSERT_TRUE(st->Bind(":i", int64_t{1} << 40));
  ASSERT_TRUE(st->Bind(2, 2.5));
  // Eight bytes: the accented letter takes two and the zero byte counts as one. The explicit
  // length keeps the text from ending at the zero.
  ASSERT_TRUE(st->Bind(3, std::string_view("héllo\0x", 8)));
  ASSERT_TRUE(st->BindBlob(4, std::string("\x00\x01", 2)));
  ASSERT_TRUE(st->Bind(5, nullptr));
  ASSERT_TRUE(st->Exec());
  EXPECT_EQ(conn->Changes(), 1);
  EXPECT_EQ(conn->LastInsertRowid(), 1);
  EXPECT_FALSE(st->Bind(":nope", 1));

  // The text column is selected twice, so that it can be read once as text and once as a number.
  auto row = conn->Query("SELECT i, f, s, b, n, s FROM t");
  ASSERT_TRUE(row);
  ASSERT_TRUE(row->Step().value());
  EXPECT_EQ(row->Int(0), int64_t{1} << 40);
  EXPECT_EQ(row->Float(1), 2.5);
  EXPECT_EQ(row->Text(2), std::string("héllo\0x", 8));
  EXPECT_EQ(row->Blob(3), std::string("\x00\x01", 2));
  // NULL reads as empty text and as 0, so only the column type tells it from a stored empty value.
  EXPECT_EQ(row->ColumnType(4), Type::Null);
  EXPECT_EQ(row->Text(4), "");
  EXPECT_EQ(row->Int(4), 0);
  EXPECT_EQ(row->Int(5), 0);  // text that is no number
  EXPECT_EQ(row->Text(0), "1099511627776");
  // Running out of rows is a successful Step with the value false, not an error.
  EXPECT_FALSE(row->Step().value());
}

TEST_F(SqlitexTest, ErrorsCarrySqliteTextAndIdentity) {
  auto conn = Conn::Open(Uri());
  ASSERT_TRUE(conn);
  auto bad = conn->Prepare("SELEC 1");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Text().find("syntax error"), std::string::npos);

  ASSERT_TRUE(conn->Exec("CREATE TABLE t (id TEXT PRIMARY KEY)"));
  ASSERT_TRUE(conn->Run("INSERT INTO t VALUES (?)", "a"));
  auto dup = conn->Run("INSERT INTO t VALUES (?)", "a");
  ASSERT_FALSE(dup);
  EXPECT_TRUE(IsError(dup.error(), ErrConstraint));
  EXPECT_EQ(dup.error().Text(), "UNIQUE constraint failed: t.id");

  auto other = Conn::Open(Uri());
  ASSERT_TRUE(other);
  // This transaction has written nothing, so the other connection's insert can fail only because
  // Begin took the write lock straight away.
  auto tx = Tx::Begin(*conn);
  ASSERT_TRUE(tx);
  auto locked = other->Run("INSERT INTO t VALUES (?)", "b");  // no busy timeout: fails at once
  ASSERT_FALSE(locked);
  EXPECT_TRUE(IsError(locked.error(), ErrBusy));
}

TEST_F(SqlitexTest, TransactionRollsBackUnlessCommitted) {
  auto conn = Conn::Open(Uri());
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->Exec("CREATE TABLE t (x INTEGER)"));
  {
    // Leaves the block without a commit, so the row with 1 must be gone at the end.
    auto tx = Tx::Begin(*conn);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(conn->Run("INSERT INTO t VALUES (1)"));
  }
  {
    auto tx = Tx::Begin(*conn, Tx::Mode::Deferred);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(conn->Run("INSERT INTO t VALUES (2)"));
    ASSERT_TRUE(tx->Commit());
    // The transaction ended with the first commit, so a second one is an error.
    EXPECT_FALSE(tx->Commit());
  }
  auto st = conn->Query("SELECT group_concat(x) FROM t");
  ASSERT_TRUE(st && st->Step().value());
  EXPECT_EQ(st->Text(0), "2");
}

TEST_F(SqlitexTest, PoolReusesConnectionsAndRefusesAfterClose) {
  auto pool = Pool::Open(Uri(), 1);
  ASSERT_TRUE(pool);
  sqlite3* first = nullptr;
  {
    auto lease = (*pool)->Acquire();
    ASSERT_TRUE(lease);
    // The lease goes back to the pool at the end of this block; the pointer is kept only to be
    // compared.
    first = (*lease)->Raw();
  }
  auto again = (*pool)->Acquire();
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->Raw(), first);
  (*pool)->Close();
  EXPECT_FALSE((*pool)->Acquire());
}

// With checkpointPages, a commit leaves the write-ahead log as it is, however large, and the
// pool's own thread copies it into the database once it holds that many pages.
TEST_F(SqlitexTest, ThePoolCheckpointsTheLogOnItsOwnThread) {
  const fs::path file = dir_ / "t.db";
  const std::string uri = DSN(file.string(), {"journal_mode(WAL)"});
  // With SQLite's default page of 4,096 bytes a row of this size fills about one page, so rows can
  // stand for pages.
  const std::string page(4000, 'x');
  // One transaction holds all the rows, so they reach the log with a single commit. The lease ends
  // with the lambda.
  auto write = [&](Pool& pool, int rows) {
    auto conn = pool.Acquire();
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->Exec("CREATE TABLE IF NOT EXISTS t (x BLOB)"));
    auto tx = Tx::Begin(**conn);
    ASSERT_TRUE(tx);
    for (int i = 0; i < rows; ++i) ASSERT_TRUE((*conn)->Run("INSERT INTO t VALUES (?)", page));
    ASSERT_TRUE(tx->Commit());
  };
  {
    // Never asked for: 2,000 pages, twice SQLite's own mark, stay in the log.
    auto pool = Pool::Open(uri, 2, 1 << 30);
    ASSERT_TRUE(pool);
    write(**pool, 2000);
    EXPECT_LT(fs::file_size(file), 1u << 20);
  }
  // 2,000 pages of 4,096 bytes are 8,192,000 bytes, above the 7,340,032 asked for below.
  const auto closed = fs::file_size(file);
  EXPECT_GT(closed, 7u << 20) << "the last connection to close copies the log";

  auto pool = Pool::Open(uri, 2, 64);
  ASSERT_TRUE(pool);
  write(**pool, 2000);
  // Polls because the copying runs on another thread. The pool stays open meanwhile, so the growth
  // cannot come from closing the last connection.
  EXPECT_TRUE(testkit::WaitFor([&] { return fs::file_size(file) > closed + (7u << 20); }));
  auto conn = (*pool)->Acquire();
  ASSERT_TRUE(conn);
  auto count = (*conn)->Query("SELECT count(*) FROM t");
  ASSERT_TRUE(count && count->Step().value());
  EXPECT_EQ(count->Int(0), 4000);
}

// Commits back to back leave a checkpoint on another thread no moment in which the log could
// start over; it still stays within twice the pages asked for.
TEST_F(SqlitexTest, ThePoolsLogStaysBoundedUnderCommitsBackToBack) {
  const fs::path file = dir_ / "t.db";
  auto pool = Pool::Open(DSN(file.string(), {"journal_mode(WAL)"}), 2, 16);
  ASSERT_TRUE(pool);
  auto conn = (*pool)->Acquire();
  ASSERT_TRUE(conn);
  ASSERT_TRUE((*conn)->Exec("CREATE TABLE t (x BLOB)"));
  const std::string page(4000, 'x');
  // 1,000 commits of four rows pass some 16 MB through the log. The limit of 1 MiB below holds
  // about 254 log frames of 4,120 bytes: ample for the expected bound, far too little for an
  // unbounded log.
  for (int i = 0; i < 1000; ++i) {
    auto tx = Tx::Begin(**conn);
    ASSERT_TRUE(tx);
    for (int j = 0; j < 4; ++j) ASSERT_TRUE((*conn)->Run("INSERT INTO t VALUES (?)", page));
    ASSERT_TRUE(tx->Commit());
  }
  // 4,000 pages went through the log; it never held more than about 32 of them and one commit's.
  EXPECT_LT(fs::file_size(dir_ / "t.db-wal"), 1u << 20);
}

}  // namespace
}  // namespace orvane::sqlitex
