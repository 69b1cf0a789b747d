#include "sqlitex/sqlitex.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>

#include "base/tasks.h"
#include "textutil/ascii.h"
#include "textutil/uri.h"

namespace orvane::sqlitex {
namespace {

using textutil::PercentDecode;

// The values of the "_pragma" parameters of a URI, in order.
std::vector<std::string> UriPragmas(std::string_view uri) {
  std::vector<std::string> pragmas;
  size_t q = uri.find('?');
  if (q == std::string_view::npos) return pragmas;
  std::string_view query = uri.substr(q + 1);
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view param = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    size_t eq = param.find('=');
    if (eq != std::string_view::npos && param.substr(0, eq) == "_pragma") {
      pragmas.push_back(PercentDecode(param.substr(eq + 1)));
    }
  }
  return pragmas;
}

// A pragma as "name", "name(argument)" or "name=argument", with a plain word or number as
// argument; nothing else ever reaches the SQL text.
bool PlainPragma(std::string_view p) {
  auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  size_t i = 0;
  while (i < p.size() && word(p[i])) ++i;
  if (i == 0) return false;
  if (i == p.size()) return true;
  // For "busy_timeout(5000)" the name ends at i = 12 and end is 17, so only the four digits are
  // checked. A space, quote or ";" in the argument fails, and an empty one fails the last test:
  // "name()" has end 5, which is not above i + 1 = 5.
  bool paren = p[i] == '(';
  if (!paren && p[i] != '=') return false;
  size_t end = paren ? p.size() - 1 : p.size();
  if (paren && p.back() != ')') return false;
  for (size_t j = i + 1; j < end; ++j) {
    if (!word(p[j]) && p[j] != '-' && p[j] != '.') return false;
  }
  return end > i + 1;
}

bool Unreserved(unsigned char c) { return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~'; }

std::string Escape(std::string_view s, std::string_view keep) {
  return textutil::uri::PercentEncode(s, [keep](unsigned char c) {
    return Unreserved(c) || keep.find(static_cast<char>(c)) != std::string_view::npos;
  });
}

}  // namespace

std::string DSN(const std::string& path, const std::vector<std::string>& pragmas) {
  std::string uriPath = path.starts_with('/') ? path : "/" + path;
  std::string dsn = "file://" + Escape(uriPath, "$&+,/:;=@");
  for (size_t i = 0; i < pragmas.size(); ++i) {
    dsn += i == 0 ? "?" : "&";
    dsn += "_pragma=" + Escape(pragmas[i], "");
  }
  return dsn;
}

std::string ContainsPattern(std::string_view text) {
  std::string out = "%";
  for (char c : text) {
    // "50%_a" becomes "%50\%\_a%". Empty text gives "%%", which matches any value but NULL.
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out + "%";
}

Error SqliteError(sqlite3* db, int rc) {
  std::string msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  // Connections report extended codes, whose low byte is the primary code: SQLITE_BUSY_SNAPSHOT is
  // 517, and 517 & 0xff is 5, SQLITE_BUSY.
  switch (rc & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return Error(ErrBusy, std::move(msg));
    case SQLITE_CONSTRAINT:
      return Error(ErrConstraint, std::move(msg));
    default:
      return Error(std::move(msg));
  }
}

// ---- Stmt ----

void Stmt::Finalize::operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }

Status Stmt::Check(int rc) const {
  if (rc == SQLITE_OK) return Ok();
  return Fail(SqliteError(db_, rc));
}

Status Stmt::BindInt(int index, int64_t value) {
  return Check(sqlite3_bind_int64(stmt_.get(), index, value));
}
Status Stmt::Bind(int index, double value) { return Check(sqlite3_bind_double(stmt_.get(), index, value)); }
// SQLITE_TRANSIENT makes SQLite copy the bytes before returning, so the caller's buffer need not
// outlive the call. A view whose data pointer is null binds NULL, not empty text.
Status Stmt::Bind(int index, std::string_view text) {
  return Check(
      sqlite3_bind_text64(stmt_.get(), index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}
Status Stmt::Bind(int index, std::nullptr_t) { return Check(sqlite3_bind_null(stmt_.get(), index)); }
Status Stmt::BindBlob(int index, std::string_view bytes) {
  return Check(sqlite3_bind_blob64(stmt_.get(), index, bytes.data(), bytes.size(), SQLITE_TRANSIENT));
}

Result<int> Stmt::ParameterIndex(std::string_view name) const {
  int index = sqlite3_bind_parameter_index(stmt_.get(), std::string(name).c_str());
  if (index == 0) return Fail("no parameter {}", name);
  return index;
}

Result<bool> Stmt::Step() {
  int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return Fail(SqliteError(db_, rc));
}

Status Stmt::Exec() {
  while (TRY(Step())) {
  }
  return Ok();
}

// The result is dropped because sqlite3_reset only repeats the failure of the last step, which
// Step has already returned.
void Stmt::Reset() { sqlite3_reset(stmt_.get()); }
void Stmt::ClearBindings() { sqlite3_clear_bindings(stmt_.get()); }

int Stmt::ColumnCount() const { return sqlite3_column_count(stmt_.get()); }

Type Stmt::ColumnType(int col) const {
  switch (sqlite3_column_type(stmt_.get(), col)) {
    case SQLITE_INTEGER:
      return Type::Integer;
    case SQLITE_FLOAT:
      return Type::Float;
    case SQLITE_TEXT:
      return Type::Text;
    case SQLITE_BLOB:
      return Type::Blob;
    default:
      return Type::Null;
  }
}

int64_t Stmt::Int(int col) const { return sqlite3_column_int64(stmt_.get(), col); }
double Stmt::Float(int col) const { return sqlite3_column_double(stmt_.get(), col); }

std::string Stmt::Text(int col) const {
  // The text must be fetched before its length: this call may convert the value to UTF-8, and
  // sqlite3_column_bytes then counts the converted bytes. Using that length also keeps embedded
  // zero bytes.
  const auto* text = sqlite3_column_text(stmt_.get(), col);
  if (text == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(text), sqlite3_column_bytes(stmt_.get(), col));
}

std::string_view Stmt::BlobView(int col) const {
  const void* data = sqlite3_column_blob(stmt_.get(), col);
  if (data == nullptr) return {};
  return {static_cast<const char*>(data), static_cast<size_t>(sqlite3_column_bytes(stmt_.get(), col))};
}

std::string_view Stmt::TextView(int col) const {
  const auto* text = sqlite3_column_text(stmt_.get(), col);
  if (text == nullptr) return {};
  return {reinterpret_cast<const char*>(text), static_cast<size_t>(sqlite3_column_bytes(stmt_.get(), col))};
}

std::string Stmt::Blob(int col) const {
  const void* data = sqlite3_column_blob(stmt_.get(), col);
  if (data == nullptr) return {};
  return std::string(static_cast<const char*>(data), sqlite3_column_bytes(stmt_.get(), col));
}

// ---- Conn ----

void Conn::Close::operator()(sqlite3* db) const { sqlite3_close_v2(db); }

Result<Conn> Conn::Open(const std::string& uri) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(uri.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI,
                           nullptr);
  Conn conn(raw);  // owns the handle even when the open failed
  if (rc != SQLITE_OK) return Fail(SqliteError(raw, rc));
  sqlite3_extended_result_codes(raw, 1);
  for (const std::string& pragma : UriPragmas(uri)) {
    // Checked before it joins the SQL, since Exec runs whole scripts and a ";" would start another
    // statement.
    if (!PlainPragma(pragma)) return Fail("bad pragma {:?}", pragma);
    TRY_WRAP(conn.Exec("PRAGMA " + pragma), "pragma {}", pragma);
  }
  return conn;
}

Result<Stmt> Conn::Prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // The length is passed, so sql needs no terminating zero. Only the first statement is compiled
  // and the text after it is ignored.
  int rc = sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) return Fail(SqliteError(db_.get(), rc));
  return Stmt(db_.get(), stmt);
}

Status Conn::Exec(const std::string& sql) {
  int rc = sqlite3_exec(db_.get(), sql.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return Fail(SqliteError(db_.get(), rc));
  return Ok();
}

// Counts the latest INSERT, UPDATE or DELETE; other statements leave the number as it was, so Run
// returns an older count for a CREATE TABLE.
int64_t Conn::Changes() const { return sqlite3_changes64(db_.get()); }
int64_t Conn::LastInsertRowid() const { return sqlite3_last_insert_rowid(db_.get()); }

// ---- CancelGuard ----

namespace {
// Virtual machine steps between two looks at the context: a few microseconds of work.
constexpr int kCancelCheckSteps = 10000;
}  // namespace

// SQLite keeps the address of ctx_, which is why the guard can't be copied or moved. A connection
// has one progress handler, so a second guard on it replaces the first, and whichever ends first
// removes the handler.
CancelGuard::CancelGuard(Conn& conn, const Context& ctx) : db_(conn.Raw()), ctx_(ctx) {
  sqlite3_progress_handler(
      db_, kCancelCheckSteps, [](void* c) -> int { return static_cast<const Context*>(c)->Done() ? 1 : 0; },
      &ctx_);
}

CancelGuard::~CancelGuard() { sqlite3_progress_handler(db_, 0, nullptr, nullptr); }

// ---- Tx ----

Result<Tx> Tx::Begin(Conn& conn, Mode mode) {
  TRY(conn.Exec(mode == Mode::Immediate ? "BEGIN IMMEDIATE" : "BEGIN"));
  return Tx(&conn);
}

// A moved-from Tx holds null, so only its new owner rolls back.
Tx::~Tx() {
  if (conn_ != nullptr) (void)conn_->Exec("ROLLBACK");
}

Status Tx::Commit() {
  if (conn_ == nullptr) return Fail("transaction already finished");
  // After a failure conn_ stays set, so a commit that met ErrBusy can be tried again while the Tx
  // lives.
  auto st = conn_->Exec("COMMIT");
  if (st) conn_ = nullptr;  // a failed commit is rolled back by the destructor
  return st;
}

// ---- Pool ----

Pool::Lease::~Lease() {
  if (pool_ != nullptr) pool_->Release(std::move(conn_));
}

Result<std::unique_ptr<Pool>> Pool::Open(std::string uri, int maxOpen, int checkpointPages) {
  // A limit below 1 would leave Acquire waiting forever, so it becomes 1; a negative page count
  // becomes 0, which turns the thread off.
  std::unique_ptr<Pool> pool(
      new Pool(std::move(uri), maxOpen < 1 ? 1 : maxOpen, std::max(checkpointPages, 0)));
  auto first = TRY(pool->OpenConn());
  {
    MutexLock lock(pool->mu_);  // nobody else has the pool yet; taken so its fields are only touched under it
    pool->idle_.push_back(std::move(first));
    pool->open_ = 1;
  }
  if (pool->checkpointPages_ > 0) {
    pool->checkpointer_ =
        StartThread("db checkpoint", [p = pool.get()](const std::stop_token& stop) { p->Checkpoints(stop); });
  }
  return pool;
}

Result<std::unique_ptr<Conn>> Pool::OpenConn() {
  auto conn = std::make_unique<Conn>(TRY(Conn::Open(uri_)));
  if (checkpointPages_ > 0) {
    sqlite3_wal_autocheckpoint(conn->Raw(), 0);
    sqlite3_wal_hook(conn->Raw(), &Pool::LogGrew, this);
  }
  return conn;
}

int Pool::LogGrew(void* pool, sqlite3* db, const char* name, int pages) {
  auto* self = static_cast<Pool*>(pool);
  // With checkpointPages_ at 1000, a log of 1000 to 1999 pages wakes the thread, and from 2000 the
  // committing thread copies it here. The product is taken in 64 bits so it can't overflow.
  if (int64_t{pages} >= int64_t{kCheckpointBehind} * self->checkpointPages_) {
    // Commits that follow each other closely leave the thread's checkpoint no moment in which the
    // log could start over: the commit then copies it itself, as SQLite would have at the mark,
    // after the thread's copy under way (one of them would find the other busy and copy nothing).
    MutexLock copying(self->copyMu_);
    (void)sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  } else if (pages >= self->checkpointPages_) {
    {
      MutexLock lock(self->checkpointMu_);
      self->wanted_ = true;
    }
    self->checkpointWanted_.notify_one();
  }
  return SQLITE_OK;
}

void Pool::Checkpoints(const std::stop_token& stop) {
  std::unique_ptr<Conn> own;
  for (;;) {
    {
      MutexLock lock(checkpointMu_);
      checkpointWanted_.wait(lock, stop, [&]() REQUIRES(checkpointMu_) { return wanted_; });
      if (stop.stop_requested()) return;
      // Cleared before the copy, so a commit during it can ask for another pass. Being a flag, it
      // merges several requests into one.
      wanted_ = false;
    }
    // Not one of the pool's: a checkpoint never waits for a lease, nor keeps one from a caller.
    if (!own) {
      auto opened = Conn::Open(uri_);
      if (!opened) continue;  // tried again after the next commit that asks
      own = std::make_unique<Conn>(std::move(*opened));
    }
    // Passive: copies the pages no reader still needs, and waits for no one.
    MutexLock copying(copyMu_);
    (void)sqlite3_wal_checkpoint_v2(own->Raw(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  }
}

Result<Pool::Lease> Pool::Acquire() {
  MutexLock lock(mu_);
  freed_.wait(lock, [&]() REQUIRES(mu_) { return closed_ || !idle_.empty() || open_ < maxOpen_; });
  if (closed_) return Fail("database is closed");
  if (!idle_.empty()) {
    auto conn = std::move(idle_.back());
    idle_.pop_back();
    return Lease(this, std::move(conn));
  }
  // The slot is claimed before unlocking, so callers opening at the same time can't exceed
  // maxOpen_, while the slow open holds up nobody else. If it fails, Release(nullptr) gives the
  // slot back and wakes a waiter.
  ++open_;
  lock.Unlock();
  auto conn = OpenConn();
  if (!conn) {
    Release(nullptr);
    return Fail(conn.error());
  }
  return Lease(this, std::move(*conn));
}

void Pool::Release(std::unique_ptr<Conn> conn) {
  // Declared outside the locked block so that the connection closes after mu_ is released; closing
  // may write to disk.
  std::unique_ptr<Conn> closing;
  {
    MutexLock lock(mu_);
    if (conn == nullptr || closed_) {
      --open_;
      closing = std::move(conn);
    } else {
      idle_.push_back(std::move(conn));
    }
  }
  freed_.notify_one();
}

void Pool::Close() {
  // Before the connections: the last of them to close copies what the log still holds.
  if (checkpointer_.joinable()) {
    checkpointer_.request_stop();
    checkpointer_.join();
  }
  std::vector<std::unique_ptr<Conn>> closing;
  {
    MutexLock lock(mu_);
    closed_ = true;
    // open_ keeps counting the leases still out: 4 open with 3 idle leaves 1, which Release takes
    // to 0. A second Close finds nothing idle and changes nothing.
    open_ -= static_cast<int>(idle_.size());
    closing.swap(idle_);
  }
  freed_.notify_all();
}

}  // namespace orvane::sqlitex
