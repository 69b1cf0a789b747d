/*
 * Tests the conversation, message, chat state and connector methods of the store on a database
 * supplied by the fixture. Calls go through db_, while Sql, Count and raw_ reach the tables
 * directly to set up rows or to check what was really written. Since the store's clock counts
 * whole seconds, tests that depend on order or on a changed time write updated_at themselves
 * instead of waiting.
 */
#include <atomic>
#include <barrier>
#include <thread>

#include "store/store_fixture.h"

namespace orvane::store {
namespace {

TEST_F(StoreTest, ConversationsAreCreatedFoundListedAndRenamed) {
  // Taken before the calls and compared with "not less than", because both times may fall in the
  // same second.
  int64_t before = Now();
  Conversation kept{.id = "c1", .title = "t", .createdAt = 100};
  ASSERT_TRUE(db_->CreateConversation(kept));
  EXPECT_EQ(kept.createdAt, 100);
  EXPECT_GE(kept.updatedAt, before);
  // Comparing the whole object shows that the times written back into it are the ones stored.
  EXPECT_EQ(*db_->GetConversation("c1"), kept);
  Conversation dup{.id = "c1"};
  EXPECT_TRUE(IsError(db_->CreateConversation(dup).error(), sqlitex::ErrConstraint));
  EXPECT_TRUE(IsError(db_->GetConversation("nope").error(), ErrNotFound));

  for (int i = 0; i < 3; ++i) {
    Conversation chat{
        .id = "chat" + std::to_string(i), .origin = "connector", .connectorID = "tg", .chatID = "42"};
    ASSERT_TRUE(db_->CreateConversation(chat));
    // Creation stamps all three with about the same second, so distinct times are set here: 1000,
    // 1050 and 1002. The newest is then chat1, followed by chat2 and chat0, which differs from the
    // order of creation.
    Sql("UPDATE conversations SET updated_at=? WHERE id=?", 1000 + (i == 1 ? 50 : i), chat.id);
  }
  EXPECT_EQ(db_->FindChatConversation("tg", "42")->id, "chat1");
  EXPECT_TRUE(IsError(db_->FindChatConversation("tg", "43").error(), ErrNotFound));

  auto chats = db_->ListConversations("connector", 0);
  ASSERT_TRUE(chats);
  ASSERT_EQ(chats->size(), 3u);
  EXPECT_EQ((*chats)[0].id, "chat1");
  EXPECT_EQ((*chats)[1].id, "chat2");
  // An empty origin lists all conversations, so c1 joins the three chats.
  EXPECT_EQ(db_->ListConversations("", 0)->size(), 4u);
  EXPECT_EQ(db_->ListConversations("connector", 1)->size(), 1u);

  ASSERT_TRUE(db_->RenameConversation("chat0", "新标题"));
  auto renamed = db_->GetConversation("chat0");
  EXPECT_EQ(renamed->title, "新标题");
  // Still the value set above: a rename does not count as activity.
  EXPECT_EQ(renamed->updatedAt, 1000);
  ASSERT_TRUE(db_->TouchConversation("chat0"));
  EXPECT_GE(db_->GetConversation("chat0")->updatedAt, before);
  // No row matches, which is not an error.
  EXPECT_TRUE(db_->RenameConversation("nope", "x"));
}

// 700 rows lie above both the default of 100 and the cap of 500 that connector logs have, so a cap
// applied here by mistake would show.
TEST_F(StoreTest, ConversationListLimitHasNoUpperBound) {
  ASSERT_TRUE(
      raw_->Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<700) "
                 "INSERT INTO conversations (id, origin, created_at, updated_at) SELECT 'c'||i, 'connector', "
                 "i, i FROM n"));
  EXPECT_EQ(db_->ListConversations("connector", 0)->size(), 100u);
  EXPECT_EQ(db_->ListConversations("connector", 5000)->size(), 700u);
  EXPECT_EQ(db_->ListConversations("app", 0)->size(), 0u);
}

TEST_F(StoreTest, MessagesAreNumberedTouchTheConversationAndListNewestInOrder) {
  Conversation conv{.id = "c"};
  ASSERT_TRUE(db_->CreateConversation(conv));
  // Sets the time far back, so that the touch made by AddMessage is visible even within the same
  // second.
  Sql("UPDATE conversations SET updated_at=1");
  std::vector<int64_t> ids;
  for (int i = 1; i <= 10; ++i) {
    // Odd numbers are from the user, which makes five of the ten.
    Message msg{.convID = "c", .role = i % 2 ? "user" : "assistant", .content = std::to_string(i)};
    ASSERT_TRUE(db_->AddMessage(msg));
    EXPECT_GT(msg.createdAt, 0);
    ids.push_back(msg.id);
  }
  EXPECT_GT(db_->GetConversation("c")->updatedAt, 1);
  EXPECT_EQ(db_->CountUserMessages("c"), 5);
  EXPECT_EQ(db_->CountUserMessages("none"), 0);

  auto last3 = db_->ListMessages("c", 3);
  ASSERT_TRUE(last3);
  ASSERT_EQ(last3->size(), 3u);
  // The limit picks the newest three, yet they come back oldest first: 8, 9, 10.
  EXPECT_EQ((*last3)[0].content, "8");
  EXPECT_EQ((*last3)[2].content, "10");
  EXPECT_EQ((*last3)[2].id, ids.back());
  auto all = db_->ListMessages("c", 0);
  ASSERT_EQ(all->size(), 10u);
  EXPECT_EQ(all->front().content, "1");

  Message orphan{.convID = "gone", .role = "user"};
  EXPECT_TRUE(db_->AddMessage(orphan));  // the conversation is not looked at
}

TEST_F(StoreTest, DeleteConversationTakesItsMessagesOrNothing) {
  Conversation conv{.id = "c"};
  ASSERT_TRUE(db_->CreateConversation(conv));
  Message msg{.convID = "c", .role = "user"};
  ASSERT_TRUE(db_->AddMessage(msg));
  // A trigger that refuses to delete the conversation makes the second statement fail.
  Sql("CREATE TRIGGER keep BEFORE DELETE ON conversations BEGIN SELECT RAISE(ABORT, 'kept'); END");
  // The messages are deleted first and that statement succeeds, so the message still counted below
  // proves the rollback.
  EXPECT_FALSE(db_->DeleteConversation("c"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM messages"), 1);
  Sql("DROP TRIGGER keep");
  ASSERT_TRUE(db_->DeleteConversation("c"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM messages"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM conversations"), 0);
  // Deleting what is already gone succeeds.
  EXPECT_TRUE(db_->DeleteConversation("c"));
}

TEST_F(StoreTest, ChatStateDefaultsAndUpserts) {
  EXPECT_EQ(db_->GetChatState("tg", "1"), (ChatState{.connectorID = "tg", .chatID = "1"}));
  int64_t before = Now();
  // The updatedAt given here must be ignored in favour of the time of saving.
  ChatState first{.connectorID = "tg", .chatID = "1", .lastTextHash = "h", .repeatCount = 2, .updatedAt = 5};
  ASSERT_TRUE(db_->SaveChatState(first));
  // Leaves out the text hash and the repeat count, so the comparison at the end fails if the
  // second save merges with the first instead of replacing it.
  ChatState second{.connectorID = "tg",
                   .chatID = "1",
                   .lastTextAt = 9,
                   .lastReplyKind = "k",
                   .lastJobID = "j",
                   .pendingJobID = "p",
                   .awaitingInputJobID = "a"};
  ASSERT_TRUE(db_->SaveChatState(second));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM chat_state"), 1);
  ChatState got = db_->GetChatState("tg", "1");
  EXPECT_GE(got.updatedAt, before);
  // The store sets this field itself, so it is cleared before the rest is compared.
  got.updatedAt = 0;
  EXPECT_EQ(got, second);
}

TEST_F(StoreTest, MarkSeenAcceptsEachMessageOnce) {
  EXPECT_TRUE(*db_->MarkSeen("tg", "m1"));
  EXPECT_FALSE(*db_->MarkSeen("tg", "m1"));
  EXPECT_TRUE(*db_->MarkSeen("other", "m1"));
  EXPECT_TRUE(*db_->MarkSeen("tg", ""));
  EXPECT_TRUE(*db_->MarkSeen("tg", ""));
  // One row for each connector; the calls with an empty ID stored nothing.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM seen_messages"), 2);

  constexpr int kThreads = 6;
  std::atomic<int> firsts{0};
  // Lets all threads start together, so that they compete for the same IDs.
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      for (int i = 0; i < 20; ++i) {
        auto fresh = db_->MarkSeen("race", std::to_string(i));
        // Six threads make 120 calls for 20 IDs. An ID accepted twice would push the total above
        // 20, and a call that failed after its insert was lost would leave it below.
        if (fresh && *fresh) ++firsts;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(firsts, 20);
}

TEST_F(StoreTest, ConnectorStateKeyValues) {
  EXPECT_EQ(db_->ConnectorStateGet("tg", "last_chat"), "");
  ASSERT_TRUE(db_->ConnectorStateSet("tg", "last_chat", "1"));
  ASSERT_TRUE(db_->ConnectorStateSet("tg", "last_chat", "2"));
  ASSERT_TRUE(db_->ConnectorStateSet("tg", "offset", "9"));
  ASSERT_TRUE(db_->ConnectorStateSet("mail", "offset", "3"));
  EXPECT_EQ(db_->ConnectorStateGet("tg", "last_chat"), "2");
  // Clearing one connector must leave the other's value under the same key.
  ASSERT_TRUE(db_->ConnectorStateClear("tg"));
  EXPECT_EQ(db_->ConnectorStateGet("tg", "offset"), "");
  EXPECT_EQ(db_->ConnectorStateGet("mail", "offset"), "3");
}

TEST_F(StoreTest, ConnectorLogIsTrimmedEveryFiftyInsertsToTheNewest500) {
  for (int i = 1; i <= 549; ++i) db_->AddConnectorLog("tg", "in", "c", "m" + std::to_string(i));
  // The second connector has its own counter. Were it shared, this insert would be the 550th and
  // the next one would trim nothing.
  db_->AddConnectorLog("mail", "sys", "", "started");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM connector_log WHERE connector_id='tg'"), 549);  // last trim at 500
  db_->AddConnectorLog("tg", "out", "c", "m550");
  // The 550th insert brings the log to 550 rows and then removes the 50 oldest.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM connector_log WHERE connector_id='tg'"), 500);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM connector_log WHERE connector_id='mail'"), 1);

  auto newest = db_->ListConnectorLogs("tg", 0);
  ASSERT_TRUE(newest);
  ASSERT_EQ(newest->size(), 100u);
  EXPECT_EQ(newest->front().summary, "m550");
  EXPECT_EQ(newest->front().direction, "out");
  EXPECT_EQ(db_->ListConnectorLogs("tg", 500)->size(), 500u);
  // One above the cap falls back to the default of 100 instead of being cut to 500.
  EXPECT_EQ(db_->ListConnectorLogs("tg", 501)->size(), 100u);
}

}  // namespace
}  // namespace orvane::store
