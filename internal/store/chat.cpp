/*
 * Keeps conversations, their messages, per-chat state, seen message IDs, and each connector's key
 * values and log in SQLite. Each method leases a connection from pool_, runs its statements and
 * gives the lease back on leaving. Methods that return a Status or Result pass failures on, while
 * the plain getters fall back to an empty or zero value and AddConnectorLog drops errors. Beside
 * the pool, the methods share logN_, a counter per connector guarded by logMu_, which decides when
 * a log is trimmed.
 */
#include <algorithm>

#include "sqlitex/sqlitex.h"
#include "store/store.h"

namespace orvane::store {
namespace {

// The order is a contract: ScanConversation reads these columns by position and CreateConversation
// binds its values in the same order, so a change here must be made in all three places.
constexpr std::string_view kConvColumns = "id, title, origin, connector_id, chat_id, created_at, updated_at";
// ScanMessage reads these by position. AddMessage spells out its own list, because the database
// assigns the id.
constexpr std::string_view kMessageColumns =
    "id, conv_id, role, content, tool_calls_json, tool_call_id, name, tokens, created_at";

// A connector's log keeps this many newest rows; trimming runs every kLogTrimEvery inserts.
constexpr int64_t kLogKeep = 500;
// Between two trims a log can grow past the limit, for instance to 549 rows just before the 550th
// insert.
constexpr int64_t kLogTrimEvery = 50;

// Fills the struct by position, so its member order has to match kConvColumns as well.
Conversation ScanConversation(const sqlitex::Stmt& st) {
  return {st.Text(0), st.Text(1), st.Text(2), st.Text(3), st.Text(4), st.Int(5), st.Int(6)};
}

Message ScanMessage(const sqlitex::Stmt& st) {
  return {st.Int(0),  st.Text(1), st.Text(2), st.Text(3), st.Text(4),
          st.Text(5), st.Text(6), st.Int(7),  st.Int(8)};
}

// Reads the first row only. Having no row is a normal end for Step, and becomes ErrNotFound here.
Result<Conversation> OneConversation(sqlitex::Stmt& st) {
  if (!TRY(st.Step())) return Fail(ErrNotFound);
  return ScanConversation(st);
}

// Out-of-range values fall back to 100 and are not clamped: 500 stays 500, but 501 and 0 both give
// 100.
int64_t ListLimit(int64_t limit) { return limit >= 1 && limit <= 500 ? limit : 100; }

}  // namespace

// ---- conversations ----

Status DB::CreateConversation(Conversation& conv) {
  // A creation time set by the caller is kept, while the update time is overwritten. Both are
  // written into the caller's object before the insert, so they stay changed even if it fails, say
  // on a duplicate id.
  int64_t now = Now();
  if (conv.createdAt == 0) conv.createdAt = now;
  conv.updatedAt = now;
  auto conn = TRY(pool_->Acquire());
  TRY(conn->Run(fmt::format("INSERT INTO conversations ({}) VALUES (?,?,?,?,?,?,?)", kConvColumns), conv.id,
                conv.title, conv.origin, conv.connectorID, conv.chatID, conv.createdAt, conv.updatedAt));
  return Ok();
}

Result<Conversation> DB::GetConversation(std::string_view id) {
  auto conn = TRY(pool_->Acquire());
  auto st = TRY(conn->Query(fmt::format("SELECT {} FROM conversations WHERE id=?", kConvColumns), id));
  return OneConversation(st);
}

Result<Conversation> DB::FindChatConversation(std::string_view connectorID, std::string_view chatID) {
  auto conn = TRY(pool_->Acquire());
  // Several conversations may belong to one chat; the most recently updated one wins.
  auto st = TRY(conn->Query(fmt::format("SELECT {} FROM conversations WHERE connector_id=? AND chat_id=? "
                                        "ORDER BY updated_at DESC LIMIT 1",
                                        kConvColumns),
                            connectorID, chatID));
  return OneConversation(st);
}

Result<std::vector<Conversation>> DB::ListConversations(std::string_view origin, int64_t limit) {
  auto conn = TRY(pool_->Acquire());
  // ?1 appears twice but is bound once, and an empty origin switches the filter off. Unlike
  // ListLimit, a positive limit has no upper bound here.
  auto st = TRY(conn->Query(fmt::format("SELECT {} FROM conversations WHERE ?1='' OR origin=?1 "
                                        "ORDER BY updated_at DESC LIMIT ?2",
                                        kConvColumns),
                            origin, limit > 0 ? limit : 100));
  std::vector<Conversation> out;
  while (TRY(st.Step())) out.push_back(ScanConversation(st));
  return out;
}

// An unknown id changes no row and is still Ok. updated_at is left alone, so renaming does not
// move the conversation in the list.
Status DB::RenameConversation(std::string_view id, std::string_view title) {
  auto conn = TRY(pool_->Acquire());
  TRY(conn->Run("UPDATE conversations SET title=? WHERE id=?", title, id));
  return Ok();
}

// Moves the conversation to the front of the lists ordered by updated_at; an unknown id is no
// error.
Status DB::TouchConversation(std::string_view id) {
  auto conn = TRY(pool_->Acquire());
  TRY(conn->Run("UPDATE conversations SET updated_at=? WHERE id=?", Now(), id));
  return Ok();
}

Status DB::DeleteConversation(std::string_view id) {
  auto conn = TRY(pool_->Acquire());
  // Both deletes stand or fall together: if one fails, TRY returns early and the uncommitted
  // transaction rolls back. It is declared after the lease, so it ends while the connection is
  // still held. The messages table has no foreign key, so its rows must be deleted explicitly.
  auto tx = TRY(sqlitex::Tx::Begin(*conn));
  TRY(conn->Run("DELETE FROM messages WHERE conv_id=?", id));
  TRY(conn->Run("DELETE FROM conversations WHERE id=?", id));
  return tx.Commit();
}

// ---- messages ----

Status DB::AddMessage(Message& msg) {
  if (msg.createdAt == 0) msg.createdAt = Now();
  {
    // The block returns the lease before TouchConversation takes one of its own; otherwise a
    // single call would occupy two of the pool's connections.
    auto conn = TRY(pool_->Acquire());
    TRY(conn->Run(
        "INSERT INTO messages (conv_id, role, content, tool_calls_json, tool_call_id, name, tokens, "
        "created_at) VALUES (?,?,?,?,?,?,?,?)",
        msg.convID, msg.role, msg.content, msg.toolCalls, msg.toolCallID, msg.name, msg.tokens,
        msg.createdAt));
    // The last row id belongs to the connection, so it is read before another user of the pool can
    // insert through the same one.
    msg.id = conn->LastInsertRowid();
  }
  (void)TouchConversation(msg.convID);  // a stale updated_at is no reason to lose the message
  return Ok();
}

// A failure gives 0 too, so callers cannot tell it from a conversation without user messages.
int64_t DB::CountUserMessages(std::string_view convID) {
  auto conn = pool_->Acquire();
  if (!conn) return 0;
  auto st = (*conn)->Query("SELECT COUNT(*) FROM messages WHERE conv_id=? AND role='user'", convID);
  if (!st) return 0;
  auto row = st->Step();
  return row && *row ? st->Int(0) : 0;
}

Result<std::vector<Message>> DB::ListMessages(std::string_view convID, int64_t limit) {
  auto conn = TRY(pool_->Acquire());
  // LIMIT -1 is SQLite's "no limit".
  auto st = TRY(conn->Query(
      fmt::format("SELECT {} FROM messages WHERE conv_id=? ORDER BY id DESC LIMIT ?", kMessageColumns),
      convID, limit > 0 ? limit : -1));
  std::vector<Message> out;
  while (TRY(st.Step())) out.push_back(ScanMessage(st));
  // The query takes the newest rows first so that LIMIT drops the old ones; reversing restores
  // reading order. With ten messages and a limit of 3 it reads 10, 9, 8 and returns 8, 9, 10.
  std::reverse(out.begin(), out.end());
  return out;
}

// ---- chat state and seen messages ----

ChatState DB::GetChatState(std::string_view connectorID, std::string_view chatID) {
  // The fallback already carries both keys, so a caller can fill it in and pass it to
  // SaveChatState. A missing row and a failed read look the same.
  ChatState empty{.connectorID = std::string(connectorID), .chatID = std::string(chatID)};
  auto conn = pool_->Acquire();
  if (!conn) return empty;
  auto st = (*conn)->Query(
      "SELECT last_text_hash, last_text_at, last_reply_kind, last_job_id, repeat_count, pending_job_id, "
      "awaiting_input_job_id, updated_at FROM chat_state WHERE connector_id=? AND chat_id=?",
      connectorID, chatID);
  if (!st) return empty;
  auto row = st->Step();
  if (!row || !*row) return empty;
  ChatState cs = empty;
  cs.lastTextHash = st->Text(0);
  cs.lastTextAt = st->Int(1);
  cs.lastReplyKind = st->Text(2);
  cs.lastJobID = st->Text(3);
  cs.repeatCount = st->Int(4);
  cs.pendingJobID = st->Text(5);
  cs.awaitingInputJobID = st->Text(6);
  cs.updatedAt = st->Int(7);
  return cs;
}

// Replaces the whole row, so a field left at its default wipes the stored value; change a state by
// reading it, editing it and saving it. The time stored is Now(), not cs.updatedAt, and the
// caller's object is not updated.
Status DB::SaveChatState(const ChatState& cs) {
  auto conn = TRY(pool_->Acquire());
  TRY(conn->Run(
      "INSERT INTO chat_state (connector_id, chat_id, last_text_hash, last_text_at, last_reply_kind, "
      "last_job_id, "
      "repeat_count, pending_job_id, awaiting_input_job_id, updated_at) VALUES (?,?,?,?,?,?,?,?,?,?) "
      "ON CONFLICT(connector_id, chat_id) DO UPDATE SET last_text_hash=excluded.last_text_hash, "
      "last_text_at=excluded.last_text_at, last_reply_kind=excluded.last_reply_kind, "
      "last_job_id=excluded.last_job_id, repeat_count=excluded.repeat_count, "
      "pending_job_id=excluded.pending_job_id, awaiting_input_job_id=excluded.awaiting_input_job_id, "
      "updated_at=excluded.updated_at",
      cs.connectorID, cs.chatID, cs.lastTextHash, cs.lastTextAt, cs.lastReplyKind, cs.lastJobID,
      cs.repeatCount, cs.pendingJobID, cs.awaitingInputJobID, Now()));
  return Ok();
}

// The insert itself decides: one row added means new, none means already seen. As there is no
// separate read before it, of several threads with the same ID only one gets true.
Result<bool> DB::MarkSeen(std::string_view connectorID, std::string_view msgID) {
  // Without an ID there is nothing to compare, so such a message counts as new each time and
  // leaves no row.
  if (msgID.empty()) return true;
  auto conn = TRY(pool_->Acquire());
  int64_t inserted =
      TRY(conn->Run("INSERT OR IGNORE INTO seen_messages (connector_id, msg_id, ts) VALUES (?,?,?)",
                    connectorID, msgID, Now()));
  return inserted > 0;
}

// ---- connector state and log ----

std::string DB::ConnectorStateGet(std::string_view connectorID, std::string_view key) {
  // Empty text may mean no such key, a stored empty value or a failed read.
  auto conn = pool_->Acquire();
  if (!conn) return {};
  auto st =
      (*conn)->Query("SELECT value FROM connector_state WHERE connector_id=? AND key=?", connectorID, key);
  if (!st) return {};
  auto row = st->Step();
  return row && *row ? st->Text(0) : std::string();
}

Status DB::ConnectorStateSet(std::string_view connectorID, std::string_view key, std::string_view value) {
  auto conn = TRY(pool_->Acquire());
  TRY(
      conn->Run("INSERT INTO connector_state (connector_id, key, value) VALUES (?,?,?) "
                "ON CONFLICT(connector_id, key) DO UPDATE SET value=excluded.value",
                connectorID, key, value));
  return Ok();
}

// Removes the key values alone; the connector's log and chat states stay.
Status DB::ConnectorStateClear(std::string_view connectorID) {
  auto conn = TRY(pool_->Acquire());
  TRY(conn->Run("DELETE FROM connector_state WHERE connector_id=?", connectorID));
  return Ok();
}

void DB::AddConnectorLog(std::string_view connectorID, std::string_view direction, std::string_view chatID,
                         std::string_view summary) {
  auto conn = pool_->Acquire();
  if (!conn) return;
  (void)(*conn)->Run(
      "INSERT INTO connector_log (connector_id, ts, direction, chat_id, summary) VALUES (?,?,?,?,?)",
      connectorID, Now(), direction, chatID, summary);
  int64_t count;
  {
    // The lock covers just the counter, so no database work runs under it. The count is of calls
    // in this process, not of rows in the table.
    MutexLock lock(logMu_);
    auto it = logN_.find(connectorID);
    if (it == logN_.end()) it = logN_.emplace(std::string(connectorID), 0).first;
    count = ++it->second;
  }
  // The subquery below finds the 500th newest id, and older rows go: with ids 1 to 550 that is 51,
  // so 1 to 50 are deleted. With fewer than 500 rows it yields NULL, the comparison is not true
  // and nothing is deleted.
  if (count % kLogTrimEvery != 0) return;
  (void)(*conn)->Run(
      "DELETE FROM connector_log WHERE connector_id=?1 AND id<"
      "(SELECT id FROM connector_log WHERE connector_id=?1 ORDER BY id DESC LIMIT 1 OFFSET ?2)",
      connectorID, kLogKeep - 1);
}

Result<std::vector<ConnectorLog>> DB::ListConnectorLogs(std::string_view connectorID, int64_t limit) {
  auto conn = TRY(pool_->Acquire());
  auto st =
      TRY(conn->Query("SELECT id, connector_id, ts, direction, chat_id, summary FROM connector_log "
                      "WHERE connector_id=? ORDER BY id DESC LIMIT ?",
                      connectorID, ListLimit(limit)));
  // Rows stay newest first, unlike those of ListMessages.
  std::vector<ConnectorLog> out;
  while (TRY(st.Step()))
    out.push_back({st.Int(0), st.Text(1), st.Int(2), st.Text(3), st.Text(4), st.Text(5)});
  return out;
}

}  // namespace orvane::store
