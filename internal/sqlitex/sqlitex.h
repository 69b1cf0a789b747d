// A thin RAII layer over SQLite: connections, statements, transactions and a small pool.
//
//   auto pool = TRY(sqlitex::Pool::Open(uri, 4));
//   auto conn = TRY(pool->Acquire());                       // back to the pool at scope end
//   TRY(conn->Run("UPDATE jobs SET state=? WHERE id=?", "running", id));
//   auto st = TRY(conn->Query("SELECT id, created_at FROM jobs WHERE state=?", "queued"));
//   while (TRY(st.Step())) Use(st.Text(0), st.Int(1));
//
// A connection address is an SQLite "file:" URI. Its "_pragma" query parameters are run as
// "PRAGMA <value>", in the order given, on every connection before its first statement; the
// other parameters are SQLite's own.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"

struct sqlite3;
struct sqlite3_stmt;

namespace orvane::sqlitex {

// Identities of the failures callers act on; the message stays SQLite's own text.
inline constexpr ErrorKind ErrBusy{"database is locked"};
inline constexpr ErrorKind ErrConstraint{"constraint failed"};

enum class Type { Integer, Float, Text, Blob, Null };

// The connection address of a database file: an absolute "file:" URI (a relative path is taken
// from the file-system root) carrying pragmas such as "journal_mode(WAL)", which Conn and Pool
// run in order on every connection they open.
std::string DSN(const std::string& path, const std::vector<std::string>& pragmas);

// A LIKE pattern that matches text literally anywhere: "%" + text + "%", with "%", "_" and "\"
// escaped by a backslash, for "column LIKE ? ESCAPE '\'".
std::string ContainsPattern(std::string_view text);

class Stmt {
 public:
  Stmt(Stmt&&) noexcept = default;
  Stmt& operator=(Stmt&&) noexcept = default;

  // Parameters are numbered from 1, as in SQL.
  template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
  Status Bind(int index, T value) {
    return BindInt(index, static_cast<int64_t>(value));
  }
  Status Bind(int index, bool value) { return BindInt(index, value ? 1 : 0); }
  Status Bind(int index, double value);
  Status Bind(int index, std::string_view text);
  Status Bind(int index, const char* text) { return Bind(index, std::string_view(text)); }
  Status Bind(int index, const std::string& text) { return Bind(index, std::string_view(text)); }
  Status Bind(int index, std::nullptr_t);
  Status BindBlob(int index, std::string_view bytes);
  // Binds ":name", "@name" or "$name" (the prefix is part of the name).
  template <typename T>
  Status Bind(std::string_view name, const T& value) {
    return Bind(TRY(ParameterIndex(name)), value);
  }
  // Binds the values to parameters 1, 2, … in order.
  template <typename... Args>
  Status BindAll(const Args&... args) {
    int index = 0;
    Status st = Ok();
    ((st = st ? Bind(++index, args) : st), ...);
    return st;
  }

  // True when a row is ready to read, false when the statement has finished.
  Result<bool> Step();
  // Runs the statement to its end, ignoring any rows.
  Status Exec();
  // Makes the statement ready to run again; bindings are kept until ClearBindings.
  void Reset();
  void ClearBindings();

  // Columns of the current row, numbered from 0. A value of another type is converted by
  // SQLite's rules (NULL reads as 0 or the empty text), so reading never fails.
  int ColumnCount() const;
  Type ColumnType(int col) const;
  int64_t Int(int col) const;
  double Float(int col) const;
  std::string Text(int col) const;
  // The text in place, without a copy: valid until the next Step or Reset.
  std::string_view TextView(int col) const;
  std::string Blob(int col) const;
  // The bytes in place, without a copy: valid until the next Step or Reset.
  std::string_view BlobView(int col) const;

 private:
  friend class Conn;
  struct Finalize {
    void operator()(sqlite3_stmt* s) const;
  };
  Stmt(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Status BindInt(int index, int64_t value);
  Result<int> ParameterIndex(std::string_view name) const;
  Status Check(int rc) const;

  sqlite3* db_;
  std::unique_ptr<sqlite3_stmt, Finalize> stmt_;
};

class Conn {
 public:
  // Opens the database at a "file:" URI, creating the file when missing (not its folder), and
  // runs the URI's pragmas in order.
  static Result<Conn> Open(const std::string& uri);

  Conn(Conn&&) noexcept = default;
  Conn& operator=(Conn&&) noexcept = default;

  Result<Stmt> Prepare(std::string_view sql);
  // Runs a script of one or more statements without parameters; rows are discarded.
  Status Exec(const std::string& sql);
  // Runs one statement with positional parameters; returns the number of rows it changed.
  template <typename... Args>
  Result<int64_t> Run(std::string_view sql, const Args&... args) {
    Stmt st = TRY(Prepare(sql));
    TRY(st.BindAll(args...));
    TRY(st.Exec());
    return Changes();
  }
  // Prepares one statement and binds its positional parameters; the caller steps it.
  template <typename... Args>
  Result<Stmt> Query(std::string_view sql, const Args&... args) {
    Stmt st = TRY(Prepare(sql));
    TRY(st.BindAll(args...));
    return st;
  }

  int64_t Changes() const;
  int64_t LastInsertRowid() const;
  sqlite3* Raw() const { return db_.get(); }

 private:
  struct Close {
    void operator()(sqlite3* db) const;
  };
  explicit Conn(sqlite3* db) : db_(db) {}
  std::unique_ptr<sqlite3, Close> db_;
};

// While it lives, the connection's statements stop with an "interrupted" error soon after ctx
// is done, so a long query ends when its caller has gone.
class CancelGuard {
 public:
  CancelGuard(Conn& conn, const Context& ctx);
  ~CancelGuard();
  CancelGuard(const CancelGuard&) = delete;
  CancelGuard& operator=(const CancelGuard&) = delete;

 private:
  sqlite3* db_;
  Context ctx_;
};

// A transaction that rolls back unless Commit succeeded. Immediate takes the write lock at
// the start, so a writer never finds its snapshot stale halfway through.
class Tx {
 public:
  enum class Mode { Deferred, Immediate };
  static Result<Tx> Begin(Conn& conn, Mode mode = Mode::Immediate);

  Tx(Tx&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}
  Tx& operator=(Tx&&) = delete;
  ~Tx();

  Status Commit();

 private:
  explicit Tx(Conn* conn) : conn_(conn) {}
  Conn* conn_;  // null once committed or rolled back
};

// At most `maxOpen` connections to one database, opened on demand and kept open until Close.
// Acquire waits while all of them are in use.
//
// With checkpointPages, no commit copies the write-ahead log into the database itself: once the
// log holds that many pages, a thread of the pool's own copies what it can (a passive
// checkpoint, on a connection of its own). A commit that would have made the copy, with its
// syncs, returns without waiting for it; only once the log holds kCheckpointBehind times as many
// does a commit copy it itself.
class Pool {
 public:
  class Lease {
   public:
    Lease(Lease&& other) noexcept
        : pool_(std::exchange(other.pool_, nullptr)), conn_(std::move(other.conn_)) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    Conn* operator->() { return conn_.get(); }
    Conn& operator*() { return *conn_; }

   private:
    friend class Pool;
    Lease(Pool* pool, std::unique_ptr<Conn> conn) : pool_(pool), conn_(std::move(conn)) {}
    Pool* pool_;
    std::unique_ptr<Conn> conn_;
  };

  // Opens the first connection at once, so a bad address or file fails here.
  static Result<std::unique_ptr<Pool>> Open(std::string uri, int maxOpen, int checkpointPages = 0);
  ~Pool() { Close(); }

  Result<Lease> Acquire();
  // Closes every idle connection and refuses new leases; leases still out close on return.
  void Close();

 private:
  static constexpr int kCheckpointBehind = 2;

  Pool(std::string uri, int maxOpen, int checkpointPages)
      : uri_(std::move(uri)), maxOpen_(maxOpen), checkpointPages_(checkpointPages) {}
  Result<std::unique_ptr<Conn>> OpenConn();
  void Release(std::unique_ptr<Conn> conn);
  // Called by SQLite after each commit with the pages the log holds.
  static int LogGrew(void* pool, sqlite3* db, const char* name, int pages);
  void Checkpoints(const std::stop_token& stop);

  const std::string uri_;
  const int maxOpen_;
  const int checkpointPages_;  // 0: each commit checkpoints as SQLite does by default
  Mutex mu_;
  std::condition_variable_any freed_;
  std::vector<std::unique_ptr<Conn>> idle_ GUARDED_BY(mu_);
  int open_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
  Mutex checkpointMu_;
  std::condition_variable_any checkpointWanted_;
  bool wanted_ GUARDED_BY(checkpointMu_) = false;
  Mutex copyMu_;  // held while a checkpoint copies
  std::jthread checkpointer_;
};

// The error for a result code of a connection: SQLite's message, with ErrBusy or
// ErrConstraint as identity where it applies.
Error SqliteError(sqlite3* db, int rc);

}  // namespace orvane::sqlitex
