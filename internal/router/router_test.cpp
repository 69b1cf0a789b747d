/*
 * Runs a Router on a database and a config file in a temporary folder, with fakes standing in for
 * the collector, library, assistant and sender, and checks the answers, submitted jobs, chat state
 * and connector log that result. Tests put in their own agent_ or models_ first, then call Start.
 * Send passes a message to Handle and waits for the router to go idle, so the checks after it see
 * finished work. A job's outcome takes two steps: col_->Settle records it, and the fixture's
 * Settle then tells the router. Time belongs to the test, through now_ for the clock and ticker_
 * for the sweep timer. Answers are mostly compared as whole strings, so a change of wording in the
 * router has to be made here too.
 */
#include "router/router.h"

#include <gtest/gtest.h>

#include <future>
#include <map>

#include "router/router_test_util.h"
#include "textutil/text.h"

namespace orvane::router {
namespace {

using namespace testing;

// Repeats by character, not by byte, when the unit is one character: 600 times "评" is 1800 bytes
// in UTF-8. That is how the length tests show that the router's limits count characters.
std::string RepeatText(std::string_view unit, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += unit;
  return s;
}

// An assistant whose turn waits until the test opens the gate.
struct SlowAgent : public Agent {
  Result<std::string> Chat(const Context&, const ChatRequest& req) override {
    // A promise can be set only once and throws the second time. The exchange lets the first turn
    // alone signal, while later turns go straight on to the gate.
    if (!signalled.exchange(true)) enteredPromise.set_value();
    open.wait();
    return "答：" + req.message;
  }
  std::promise<void> enteredPromise;
  // Initialised from enteredPromise, so it must stay declared after it. The same holds for gate
  // and open below, as members are built in declaration order.
  std::future<void> entered = enteredPromise.get_future();
  std::atomic<bool> signalled{false};
  std::promise<void> gate;
  // Shared, because several turns may wait on the same gate. Once the gate is set, later turns
  // pass without waiting.
  std::shared_future<void> open = gate.get_future().share();
};

class RouterTest : public ::testing::Test {
 protected:
  // Leaves the router unbuilt, so a test can still choose the assistant, models or library before
  // Start. A failed ASSERT here makes gtest skip the test body.
  void SetUp() override {
    auto db = store::DB::Open(dir_ / "orvane.db");
    ASSERT_TRUE(db) << db.error().Text();
    db_ = std::move(*db);
    auto cfg = config::Manager::Load(dir_ / "config.toml", secret::NewBox(std::string(32, 'k')));
    ASSERT_TRUE(cfg) << cfg.error().Text();
    cfg_ = std::move(*cfg);
    col_ = std::make_shared<FakeCollector>(db_.get());
    lib_ = std::make_shared<FakeLibrary>();
  }
  // The router goes first because it was given raw pointers to the database and config. Closing
  // the database before that could pull it away from work still running.
  void TearDown() override {
    router_.reset();
    db_->Close();
  }

  // Hands over agent_ and models_ as they are at this moment, so assigning them afterwards does
  // not reach this router; changing the object they point to does. The library and the clock are
  // callbacks that read lib_ and now_ when called. With withLibrary false the callback gives null,
  // which stands for no library being set.
  void Start(bool withLibrary = true) {
    router_ = std::make_unique<Router>(Deps{
        .db = db_.get(),
        .lib = [this, withLibrary]() -> std::shared_ptr<Library> { return withLibrary ? lib_ : nullptr; },
        .col = col_,
        .agent = agent_,
        .models = models_,
        .cfg = cfg_.get(),
        .send = sender_.Func(),
        .now = [this] { return now_.load(); },
        .wait = ticker_.Func()});
  }

  // An empty id is replaced by a counter value such as "m1", so two messages with the same text
  // are not taken for one redelivered message. Tests of redelivery pass an id of their own.
  Inbound Msg(std::string text, std::string id = "", std::string chat = "c1") {
    if (id.empty()) id = "m" + std::to_string(++seq_);
    return Inbound{.connectorID = "tg",
                   .kind = "telegram",
                   .chatID = std::move(chat),
                   .userID = "u1",
                   .messageID = std::move(id),
                   .text = std::move(text),
                   .replyRef = "r1"};
  }

  // Sends a message and waits until the router has handled it (and answered what it answers).
  // The limit is generous: a handler that throws logs a symbolised stack, and reading the test
  // binary's debug information for it takes a while on a busy machine.
  void Send(const Inbound& m) {
    router_->Handle(m);
    // A failed ASSERT returns from this helper only; the calling test goes on with its next
    // statement.
    ASSERT_TRUE(router_->WaitIdle(testkit::kPatience));
  }
  std::vector<std::string> Texts() { return sender_.Texts(); }
  // Gives an empty string when nothing was sent, so a comparison fails with a readable message
  // instead of reading past an empty list.
  std::string Last() {
    auto t = Texts();
    return t.empty() ? "" : t.back();
  }
  // Reports an outcome that col_->Settle has already recorded, then waits for the answer. Tests
  // that call col_->Settle alone get a job that has finished without the router having been told.
  void Settle(const store::Job& job) {
    router_->OnJobSettled(job);
    ASSERT_TRUE(router_->WaitIdle(testkit::kPatience));
  }
  store::ChatState State(std::string chat = "c1") { return db_->GetChatState("tg", chat); }
  // Returns the summaries of one direction ("in", "out" or "sys") oldest first, by walking the
  // rows backwards. Tests rely on that order when they take back() as the newest entry. A failed
  // read gives an empty list.
  std::vector<std::string> LogSummaries(std::string_view dir) {
    std::vector<std::string> out;
    auto rows = db_->ListConnectorLogs("tg", 500);
    if (!rows) return out;
    for (auto it = rows->rbegin(); it != rows->rend(); ++it)
      if (it->direction == dir) out.push_back(it->summary);
    return out;
  }

  testkit::TempDir dir_;
  std::unique_ptr<store::DB> db_;
  std::unique_ptr<config::Manager> cfg_;
  std::shared_ptr<FakeCollector> col_;
  std::shared_ptr<FakeLibrary> lib_;
  std::shared_ptr<Agent> agent_;
  std::shared_ptr<FakeModels> models_;
  Sender sender_;
  Ticker ticker_;
  // Atomic because the router may read the clock from its own threads while a test moves it. It
  // counts seconds: tests add 25 * 3600 for 25 hours.
  std::atomic<int64_t> now_{store::Now()};
  int seq_ = 0;
  // Declared last, so it would be destroyed before the members it points to even without the reset
  // in TearDown.
  std::unique_ptr<Router> router_;
};

TEST_F(RouterTest, LinksBecomeOneBatchAnsweredOnceAfterTheLastJob) {
  Start();
  Send(Msg("看看 https://a.example/1 https://a.example/2 https://a.example/3"));
  EXPECT_EQ(Texts(), (std::vector<std::string>{"⏳ 收到 3 条链接，开始处理…"}));
  auto subs = col_->Submitted();
  ASSERT_EQ(subs.size(), 3u);
  // One message makes one batch: the jobs share a batch id and carry the chat and reply reference,
  // which the final answer needs to find its way back.
  for (const auto& s : subs) {
    EXPECT_EQ(s.batchID, subs[0].batchID);
    EXPECT_EQ(s.source, "im");
    EXPECT_EQ(s.connectorID, "tg");
    EXPECT_EQ(s.chatID, "c1");
    EXPECT_EQ(s.replyRef, "r1");
  }
  auto jobs = db_->JobsInBatch(subs[0].batchID);
  ASSERT_TRUE(jobs);
  ASSERT_EQ(jobs->size(), 3u);
  auto lastJob = db_->GetJob(State().lastJobID);
  ASSERT_TRUE(lastJob);
  EXPECT_EQ(lastJob->url, "https://a.example/3");
  EXPECT_EQ(State().lastReplyKind, "collect");

  // Drops the acknowledgement, so what follows counts result answers only.
  sender_.Clear();
  Settle(col_->Settle((*jobs)[0].id, jobs::State::Done,
                      store::JobResult{.seq = 1, .title = "一", .category = "tech"}));
  Settle(col_->Settle((*jobs)[1].id, jobs::State::Failed, {}, {}, "http_404"));
  // Two of three jobs have settled and the chat stays quiet; the third one releases the single
  // summary.
  EXPECT_TRUE(Texts().empty());
  Settle(col_->Settle((*jobs)[2].id, jobs::State::Duplicate, store::JobResult{.seq = 2, .title = "二"}));
  ASSERT_EQ(Texts().size(), 1u);
  // The summary lists links in the order they were sent and shows a different detail per outcome:
  // number, title and category for a new article, the URL and error code for a failure, and the
  // number and title of the stored article for a duplicate.
  EXPECT_EQ(Texts()[0], "📥 本次处理 3 条：✅ 1 ｜ 📌 1 ｜ ❌ 1\n1. ✅ #1《一》· tech\n2. ❌ " +
                            (*jobs)[1].url +
                            "（http_404）\n"
                            "3. 📌 #2《二》（已收藏过）");
  EXPECT_EQ(sender_.All()[0].replyRef, "r1");
  // Settling again (a late hook, the sweep) answers nothing more.
  Settle(*db_->GetJob((*jobs)[2].id));
  router_->Sweep();
  EXPECT_EQ(Texts().size(), 1u);
  // An app job never speaks in a chat.
  store::Job app{.id = "app1", .state = jobs::State::Done};
  Settle(app);
  EXPECT_EQ(Texts().size(), 1u);
}

TEST_F(RouterTest, AQuestionInABatchIsAskedAtOnceAndAnsweredAlone) {
  Start();
  Send(Msg("https://a.example/1 https://a.example/2 https://a.example/3"));
  auto jobs = *db_->JobsInBatch(col_->Submitted()[0].batchID);
  sender_.Clear();
  store::Decision d{.prompt = "疑似重复",
                    .options = {{.id = "1", .label = "当作新文章", .action = "force_new"},
                                {.id = "2", .label = "跳过", .action = "skip"}}};
  // The middle link needs a decision. Its question does not wait for the other two, and the batch
  // stops waiting for it.
  Settle(col_->Settle(jobs[1].id, jobs::State::NeedsDecision, {}, d));
  EXPECT_EQ(Texts(), (std::vector<std::string>{"❓ 疑似重复\n1. 当作新文章\n2. 跳过\n回复数字即可"}));
  Settle(col_->Settle(jobs[0].id, jobs::State::Done,
                      store::JobResult{.seq = 1, .title = "一", .category = "a"}));
  Settle(col_->Settle(jobs[2].id, jobs::State::Done,
                      store::JobResult{.seq = 2, .title = "三", .category = "a"}));
  ASSERT_EQ(Texts().size(), 2u);
  // Counts 2, not 3: the link with the question has left the batch, and the remaining links are
  // renumbered 1 and 2.
  EXPECT_EQ(Texts()[1], "📥 本次处理 2 条：✅ 2 ｜ 📌 0 ｜ ❌ 0\n1. ✅ #1《一》· a\n2. ✅ #2《三》· a");
  // A plain "yes" takes the first option, here force_new, as the reply confirms.
  Send(Msg("好的"));
  EXPECT_EQ(Last(), "⏳ 好的，按新文章收藏…");
  // The decided job is queued again with its mark cleared; its result comes on its own.
  Settle(col_->Settle(jobs[1].id, jobs::State::Done,
                      store::JobResult{.seq = 3, .title = "二", .category = "a"}));
  EXPECT_TRUE(Last().starts_with("✅ 已收藏 #3\n《二》")) << Last();

  // Two questions of one batch: both asked, the one asked last is pending.
  Send(Msg("https://b.example/1 https://b.example/2"));
  auto two = *db_->JobsInBatch(col_->Submitted().back().batchID);
  Settle(col_->Settle(two[0].id, jobs::State::NeedsDecision, {}, d));
  Settle(col_->Settle(two[1].id, jobs::State::NeedsDecision, {}, d));
  // A chat holds one pending question at a time, so a bare number answers the question it saw
  // last.
  EXPECT_EQ(State().pendingJobID, two[1].id);

  // The question comes last: the links that settled before it are answered with it.
  Send(Msg("https://c.example/1 https://c.example/2"));
  auto late = *db_->JobsInBatch(col_->Submitted().back().batchID);
  sender_.Clear();
  Settle(col_->Settle(late[0].id, jobs::State::Done,
                      store::JobResult{.seq = 4, .title = "四", .category = "a"}));
  EXPECT_TRUE(Texts().empty());
  Settle(col_->Settle(late[1].id, jobs::State::NeedsDecision, {}, d));
  ASSERT_EQ(Texts().size(), 2u);
  // The question goes out first, then the result that had been held back. With a single link left
  // to report, that result uses the one-article form instead of the batch summary.
  EXPECT_EQ(Texts()[0], "❓ 疑似重复\n1. 当作新文章\n2. 跳过\n回复数字即可");
  EXPECT_TRUE(Texts()[1].starts_with("✅ 已收藏 #4\n《四》")) << Texts()[1];
}

TEST_F(RouterTest, AFailureWhileHandlingIsAnsweredAndTheChatGoesOn) {
  class Throwing : public FakeLibrary {
   public:
    // Only /recent reaches this override, so the failure can be set off by one command while links
    // keep working.
    Result<std::vector<library::ArticleRef>> Recent(int) override { throw std::runtime_error("boom"); }
  };
  lib_ = std::make_shared<Throwing>();
  Start();
  // Gives the chat a stored state first, so the test can see that the error answer does not
  // overwrite it.
  Send(Msg("https://a.example/before"));
  Send(Msg("/recent"));
  EXPECT_EQ(Last(), "⚠️ 处理这条消息时出错了，请稍后再试。");
  EXPECT_EQ(State().lastReplyKind, "collect");  // the memory survived
  Send(Msg("/help"));
  EXPECT_EQ(Last(), HelpText());
}

TEST_F(RouterTest, LinkRules) {
  lib_->Add("a1", 5, "已存", "https://a.example/stored");
  Start();
  // Every link stored: the all-duplicates answer, no job.
  Send(Msg("https://a.example/stored"));
  EXPECT_EQ(Last(), "📌 已经收藏过了：#5《已存》\n分类：tech ｜ 收藏于 2026-12-01 10:00");
  EXPECT_TRUE(col_->Submitted().empty());
  // Again within the window: the same answer, not a repeat naming an unrelated job.
  Send(Msg("https://a.example/stored"));
  EXPECT_EQ(Last(), "📌 已经收藏过了：#5《已存》\n分类：tech ｜ 收藏于 2026-12-01 10:00");

  // One of two stored: both submitted, the ack says so.
  Send(Msg("https://a.example/stored https://a.example/new"));
  // A stored link is left out only when the whole message is stored. One new link sends both to
  // the collector, hence two jobs.
  EXPECT_EQ(Last(), "⏳ 收到 2 条链接，开始处理…（其中 1 条已收藏过）");
  EXPECT_EQ(col_->Submitted().size(), 2u);

  // Twelve links: ten submitted, the note follows the ack.
  std::string twelve;
  for (int i = 0; i < 12; ++i) twelve += " https://b.example/" + std::to_string(i);
  Send(Msg(twelve));
  // The acknowledgement counts the ten links taken, not the twelve sent. With the two jobs from
  // before, that makes 12 submissions.
  EXPECT_EQ(Last(), "⏳ 收到 10 条链接，开始处理…（一次最多处理 10 条，其余已忽略）");
  EXPECT_EQ(col_->Submitted().size(), 12u);

  // A refused link is answered alone; the others go on.
  col_->failURL = "https://c.example/bad";
  Send(Msg("https://c.example/bad https://c.example/good"));
  EXPECT_EQ(Last(), "❌ https://c.example/bad：链接无法识别");
  EXPECT_EQ(col_->Submitted().back().url, "https://c.example/good");

  // A link in URLs only, with a blank text, is collected.
  auto m = Msg("   ");
  // Links can arrive beside the text, so a blank text does not count as an empty message when urls
  // is filled.
  m.urls = {"https://d.example/only"};
  Send(m);
  EXPECT_EQ(col_->Submitted().back().url, "https://d.example/only");
  EXPECT_EQ(Last(), "⏳ 收到，处理中…");
}

TEST_F(RouterTest, LongCommentBecomesProvidedTextFrom600Characters) {
  Start();
  // 599 characters is one short of the limit, although it is already 1797 bytes. The comment is
  // then not handed on as the article's text; at 600 it is, without the link.
  Send(Msg("https://a.example/p " + RepeatText("评", 599)));
  EXPECT_EQ(col_->Submitted().back().options.providedText, "");
  Send(Msg("https://a.example/q " + RepeatText("评", 600)));
  EXPECT_EQ(col_->Submitted().back().options.providedText, RepeatText("评", 600));
}

TEST_F(RouterTest, RepeatsWithinTheWindow) {
  Start();
  Send(Msg("https://a.example/r"));
  Send(Msg("https://a.example/r"));
  EXPECT_EQ(Last(), "🔁 这条刚才已经收到了，还在处理中，稍等一下。");
  EXPECT_EQ(col_->Submitted().size(), 1u);
  // The repeat is counted in the chat state but adds no second job.
  EXPECT_EQ(State().repeatCount, 1);

  auto id = col_->Submitted()[0];
  auto job = db_->JobsInBatch(id.batchID);
  Settle(col_->Settle((*job)[0].id, jobs::State::Done, store::JobResult{.seq = 8, .title = "R"}));
  Send(Msg("https://a.example/r"));
  // Once the job is done, the repeat names the stored article and offers the words for collecting
  // it again, as the link alone no longer does that.
  EXPECT_EQ(Last(), "🔁 这条和刚才发的一样，已经处理过了：#8《R》\n要重新收藏的话，请回复「重新收藏」。");

  // Past the window the link is collected again.
  now_ += 25 * 3600;
  Send(Msg("https://a.example/r"));
  EXPECT_EQ(col_->Submitted().size(), 2u);

  // After a failure too.
  auto second = db_->JobsInBatch(col_->Submitted()[1].batchID);
  // The clock has not moved since the second job, so the repeat below is still within the window.
  // It is collected again because the earlier attempt failed: submissions go from 2 to 3.
  Settle(col_->Settle((*second)[0].id, jobs::State::Failed, {}, {}, "x"));
  Send(Msg("https://a.example/r"));
  EXPECT_EQ(col_->Submitted().size(), 3u);

  // With acknowledgements off, links produce no immediate answer.
  ASSERT_TRUE(cfg_->Update([](config::Config& c) {
    c.collect.ackOnReceive = false;
    return Ok();
  }));
  sender_.Clear();
  Send(Msg("https://a.example/silent"));
  EXPECT_TRUE(Texts().empty());
}

TEST_F(RouterTest, TextRulesAndTheAssistant) {
  Start();
  // 79 characters is short text for the assistant, and none is set here, so the fixed answer comes
  // back. From 80 characters on, the text is submitted as a note.
  Send(Msg(RepeatText("字", 79)));
  EXPECT_EQ(Last(), "我现在只能处理链接、长文本和命令（还没有配置对话模型）。发 /help 看看能做什么。");
  EXPECT_TRUE(col_->Submitted().empty());
  Send(Msg(RepeatText("字", 80)));
  ASSERT_EQ(col_->Submitted().size(), 1u);
  EXPECT_EQ(col_->Submitted()[0].text, RepeatText("字", 80));
  // A text note belongs to no batch, so its result does not wait for other jobs.
  EXPECT_EQ(col_->Submitted()[0].batchID, "");
  EXPECT_EQ(State().lastReplyKind, "text");
  Send(Msg(""));
  EXPECT_EQ(Last(), "暂时只能处理文字和链接哦。发 /help 看看能做什么。");
  // Re-collect after a text note.
  col_->Settle(State().lastJobID, jobs::State::Done);
  Send(Msg("重新收藏"));
  EXPECT_EQ(Last(), "上一条是文字笔记，没有原文链接可以重新抓取。");
}

TEST_F(RouterTest, AssistantHandOff) {
  auto fake = std::make_shared<FakeAgent>();
  agent_ = fake;
  models_ = std::make_shared<FakeModels>();
  Start();
  Send(Msg("你好"));
  EXPECT_EQ(Last(), "答：你好");
  ASSERT_EQ(fake->requests.size(), 1u);
  EXPECT_EQ(fake->requests[0].origin, "connector");
  EXPECT_EQ(fake->requests[0].connectorID, "tg");
  EXPECT_EQ(fake->requests[0].chatID, "c1");
  EXPECT_EQ(fake->requests[0].conversationID, "");
  // Error text is cut for the chat: of 200 characters, 120 are kept and an ellipsis is added.
  fake->error = std::string(200, 'e');
  Send(Msg("再来"));
  EXPECT_EQ(Last(), "⚠️ 助手出错了：" + std::string(120, 'e') + "…");
  // The router shares this object, so clearing the flag takes effect on the next message even
  // though the agent is still there.
  models_->configured = false;
  Send(Msg("还有吗"));
  EXPECT_EQ(Last(), "我现在只能处理链接、长文本和命令（还没有配置对话模型）。发 /help 看看能做什么。");
}

TEST_F(RouterTest, RecollectReplacesTheLastArticle) {
  Start();
  Send(Msg("重新收藏"));
  EXPECT_EQ(Last(), "没有可以重新收藏的上一条。");
  Send(Msg("https://a.example/re"));
  Send(Msg("重收"));
  EXPECT_EQ(Last(), "上一条还在处理中。");
  auto first = col_->Submitted()[0];
  auto job = (*db_->JobsInBatch(first.batchID))[0];
  // A job's answer that never reached the chat names nothing: the words mean the chat's last job.
  sender_.SetFailing(true);
  Settle(
      col_->Settle(job.id, jobs::State::Done, store::JobResult{.articleID = "art1", .seq = 3, .title = "T"}));
  sender_.SetFailing(false);
  Send(Msg("重新收藏"));
  // The answer carries no number or title because it goes by the last job. The article to replace
  // comes from that job's result, art1.
  EXPECT_EQ(Last(), "⏳ 好的，重新抓取并替换旧版本…");
  auto re = col_->Submitted().back();
  EXPECT_EQ(re.url, "https://a.example/re");
  EXPECT_TRUE(re.options.force);
  EXPECT_EQ(re.options.mergeInto, "art1");
  EXPECT_EQ(re.batchID, "");
  // The new job becomes the chat's last one, so a further request would refer to it and not to the
  // job it replaced.
  EXPECT_NE(State().lastJobID, job.id);

  // After a recheck that found the page changed, the words mean the rechecked article.
  lib_->Add("a7", 7, "缓存一致性", "https://x.example/7");
  // The fake returns this report for the next recheck. The Changed verdict is what makes the
  // answer offer the replacement.
  col_->report = {.seq = 7,
                  .title = "缓存一致性",
                  .online = OnlineCheck{.verdict = OnlineCheck::Verdict::Changed, .similarity = 0.4}};
  Send(Msg("/recheck 7 online"));
  EXPECT_NE(Last().find("回复「重新收藏」可替换为新版本"), std::string::npos) << Last();
  Send(Msg("重新收藏"));
  EXPECT_EQ(Last(), "⏳ 好的，重新抓取并替换 #7《缓存一致性》…");
  re = col_->Submitted().back();
  EXPECT_EQ(re.url, "https://x.example/7");
  EXPECT_EQ(re.options.mergeInto, "a7");
  EXPECT_TRUE(re.options.force);
  // Once used, the words go back to the chat's last link.
  Send(Msg("重新收藏"));
  // The offer from the recheck is spent. The last link's re-collect has not been settled yet, so
  // the words meet a job still in progress.
  EXPECT_EQ(Last(), "上一条还在处理中。");
}

// The words act on the article the chat's last answer named, whatever job came before it; after
// an answer that named several they ask which one.
TEST_F(RouterTest, RecollectFollowsTheArticleTheLastAnswerNamed) {
  const std::string kWhichOne =
      "上一条回复里有好几篇文章，要重新收藏哪一篇？先发「/show 序号」，再回复「重新收藏」。";
  lib_->Add("a1", 1, "甲", "https://a.example/1");
  lib_->Add("a2", 2, "乙", "https://a.example/2");
  Start();
  Send(Msg("https://a.example/new"));
  auto job = (*db_->JobsInBatch(col_->Submitted()[0].batchID))[0];
  // The result names a2 although the link sent was a different one. The first case below can
  // therefore only find a2 through the answer, not through the URL.
  Settle(
      col_->Settle(job.id, jobs::State::Done, store::JobResult{.articleID = "a2", .seq = 2, .title = "乙"}));
  struct {
    std::string before;  // the message whose answer names the article
    std::string reply;   // what the words then answer
    std::string mergeInto;
  } cases[] = {
      {"", "⏳ 好的，重新抓取并替换 #2《乙》…", "a2"},  // the job's own answer
      {"https://a.example/1", "⏳ 好的，重新抓取并替换 #1《甲》…", "a1"},
      {"/show 1", "⏳ 好的，重新抓取并替换 #1《甲》…", "a1"},
      {"https://a.example/1 https://a.example/2", kWhichOne, ""},
  };
  for (const auto& c : cases) {
    if (!c.before.empty()) Send(Msg(c.before));
    // Taken after the preparing message, which may submit jobs itself, so the difference shows
    // what the words alone did.
    size_t submitted = col_->Submitted().size();
    Send(Msg("重新收藏"));
    EXPECT_EQ(Last(), c.reply) << c.before;
    // An empty mergeInto marks a case where the words should only ask, so no new job may appear.
    if (c.mergeInto.empty()) {
      EXPECT_EQ(col_->Submitted().size(), submitted) << c.before;
    } else {
      ASSERT_EQ(col_->Submitted().size(), submitted + 1) << c.before;
      EXPECT_EQ(col_->Submitted().back().options.mergeInto, c.mergeInto) << c.before;
      // Settled in the fake alone: the job no longer counts as running, and no answer goes out
      // that would name another article before the next case.
      col_->Settle(State().lastJobID, jobs::State::Done);  // the re-collect's answer is not awaited here
    }
  }

  // A batch answered with two articles: the words ask rather than take the batch's last link.
  Send(Msg("https://a.example/3 https://a.example/4"));
  auto batch = *db_->JobsInBatch(col_->Submitted().back().batchID);
  ASSERT_EQ(batch.size(), 2u);
  Settle(col_->Settle(batch[0].id, jobs::State::Done,
                      store::JobResult{.articleID = "a1", .seq = 1, .title = "甲"}));
  Settle(col_->Settle(batch[1].id, jobs::State::Done,
                      store::JobResult{.articleID = "a2", .seq = 2, .title = "乙"}));
  size_t submitted = col_->Submitted().size();
  Send(Msg("重新收藏"));
  EXPECT_EQ(Last(), kWhichOne);
  EXPECT_EQ(col_->Submitted().size(), submitted);
  // Showing one article makes the last answer name just that one, which settles the question of
  // which article is meant.
  Send(Msg("/show 2"));
  Send(Msg("重新收藏"));
  EXPECT_EQ(Last(), "⏳ 好的，重新抓取并替换 #2《乙》…");
  EXPECT_EQ(col_->Submitted().back().options.mergeInto, "a2");
}

TEST_F(RouterTest, DecisionsInChat) {
  Start();
  // 90 characters is over the 80 needed for a note, so this creates a job and not an assistant
  // turn.
  Send(Msg(RepeatText("文", 90)));
  auto job = db_->GetJob(State().lastJobID);
  ASSERT_TRUE(job);
  store::Decision d{.kind = "note",
                    .prompt = "收到一段没有链接的正文（约 90 字）。要把它收藏成笔记吗？",
                    .options = {{.id = "1", .label = "收藏成笔记", .action = "save_note"},
                                {.id = "2", .label = "不用了", .action = "skip"}}};
  sender_.Clear();
  Settle(col_->Settle(job->id, jobs::State::NeedsDecision, {}, d));
  EXPECT_EQ(Texts(),
            (std::vector<std::string>{"❓ 收到一段没有链接的正文（约 90 字）。要把它收藏成笔记吗？\n1. "
                                      "收藏成笔记\n2. 不用了\n回复数字即可"}));
  EXPECT_EQ(State().pendingJobID, job->id);
  // Asking the question counts as having answered the job, which keeps a sweep from asking it
  // again.
  EXPECT_TRUE(db_->GetJob(job->id)->notified);

  // A short unrelated reply gets the number hint; the question stays.
  Send(Msg("什么意思"));
  // The range comes from the options offered, two here. An unclear reply neither decides nor drops
  // the question.
  EXPECT_EQ(Last(), "请回复选项前的数字（1-2）。");
  // A command is answered as a command.
  Send(Msg("/status"));
  EXPECT_TRUE(Last().starts_with("🩺 运行状态"));
  EXPECT_EQ(State().pendingJobID, job->id);
  Send(Msg("1"));
  EXPECT_EQ(Last(), "⏳ 好的，正在存成笔记…");
  // The fake records a decision as job, option and text joined by colons; the end is empty because
  // this option needs no text.
  EXPECT_EQ(col_->Decided(), (std::vector<std::string>{job->id + ":1:"}));
  EXPECT_EQ(State().pendingJobID, "");
}

TEST_F(RouterTest, AnAnswerSentTheMomentTheQuestionArrivesIsTaken) {
  // Replies from inside the send itself, the earliest moment a user could answer. If the question
  // were not yet on record when that "1" is handled, it would count as ordinary short text and get
  // the no-model answer. The check for ❓ keeps the confirmation from setting off another reply.
  sender_.onSend = [this](std::string_view text) {
    if (text.starts_with("❓")) router_->Handle(Msg("1"));
  };
  Start();
  Send(Msg(RepeatText("文", 90)));
  auto id = State().lastJobID;
  store::Decision d{.prompt = "要收藏吗？",
                    .options = {{.id = "1", .label = "收藏成笔记", .action = "save_note"},
                                {.id = "2", .label = "不用了", .action = "skip"}}};
  Settle(col_->Settle(id, jobs::State::NeedsDecision, {}, d));
  ASSERT_TRUE(router_->WaitIdle(testkit::kPatience));
  EXPECT_EQ(Last(), "⏳ 好的，正在存成笔记…");
  EXPECT_EQ(col_->Decided(), (std::vector<std::string>{id + ":1:"}));
}

TEST_F(RouterTest, AwaitedText) {
  Start();
  Send(Msg("https://a.example/blocked"));
  auto job = (*db_->JobsInBatch(col_->Submitted()[0].batchID))[0];
  store::Decision d{
      .kind = "blocked",
      .prompt = "抓不到正文",
      .options = {{.id = "1", .label = "重试", .action = "retry"},
                  {.id = "2", .label = "我来贴正文", .action = "provide_text", .needsInput = true},
                  {.id = "3", .label = "跳过", .action = "skip"}}};
  Settle(col_->Settle(job.id, jobs::State::NeedsDecision, {}, d));
  // A full-width digit counts as the plain one. The option needs input, so nothing is decided yet:
  // the job moves from pending to awaiting text.
  Send(Msg("２"));
  EXPECT_EQ(Last(), "好的，请把正文直接发给我（发「取消」放弃）。");
  EXPECT_EQ(State().awaitingInputJobID, job.id);
  EXPECT_EQ(State().pendingJobID, "");
  // A command, and a link with a short comment, leave the job waiting.
  Send(Msg("/help"));
  // The comment's length tells the two uses apart: 30 characters leaves this a new link to
  // collect, while 50 characters below makes the whole message the awaited text.
  Send(Msg("https://a.example/other " + RepeatText("评", 30)));
  EXPECT_EQ(State().awaitingInputJobID, job.id);
  EXPECT_EQ(col_->Submitted().back().url, "https://a.example/other");
  // A link with a long comment is the awaited text, links included.
  std::string body = "https://a.example/src " + RepeatText("正", 50);
  Send(Msg(body));
  EXPECT_EQ(Last(), "⏳ 收到，正在处理…");
  // The text is passed on whole, including the link at its start.
  EXPECT_EQ(col_->Decided().back(), job.id + ":2:" + body);
  EXPECT_EQ(State().awaitingInputJobID, "");

  // Cancelling awaited text decides with the skip option.
  Settle(col_->Settle(job.id, jobs::State::NeedsDecision, {}, d));
  Send(Msg("2"));
  // The full stop after the word is ignored. Cancelling finds the option whose action is skip,
  // here number 3, so the job is closed and not left waiting.
  Send(Msg("取消。"));
  EXPECT_EQ(Last(), "好的，已取消。");
  EXPECT_EQ(col_->Decided().back(), job.id + ":3:");
}

TEST_F(RouterTest, DecisionFailureAndStaleMarks) {
  Start();
  Send(Msg("https://a.example/dup"));
  auto job = (*db_->JobsInBatch(col_->Submitted()[0].batchID))[0];
  store::Decision d{.options = {{.id = "1", .action = "replace"},
                                {.id = "2", .action = "force_new"},
                                {.id = "3", .action = "skip"}}};
  Settle(col_->Settle(job.id, jobs::State::NeedsDecision, {}, d));
  // Makes the collector refuse the decision. The refusal is shown to the user, and the pending
  // mark is cleared all the same, so the chat does not stay stuck on a question that cannot be
  // answered.
  col_->decideError = "该任务当前不需要决策";
  Send(Msg("替换"));
  EXPECT_EQ(Last(), "⚠️ 该任务当前不需要决策");
  EXPECT_EQ(State().pendingJobID, "");
  // A job decided elsewhere: the mark is dropped silently and the message handled normally.
  col_->decideError.clear();
  Settle(col_->Settle(job.id, jobs::State::NeedsDecision, {}, d));
  // Changes the job without telling the router, so the chat's mark still points to a question that
  // is no longer open.
  col_->Settle(job.id, jobs::State::Cancelled);
  Send(Msg("最近"));
  EXPECT_TRUE(Last().starts_with("库里还没有文章"));
  EXPECT_EQ(State().pendingJobID, "");
}

TEST_F(RouterTest, Commands) {
  Start();
  Send(Msg("/"));
  EXPECT_EQ(Last(), HelpText());
  Send(Msg("/nope"));
  EXPECT_EQ(Last(), "不认识这个命令。发 /help 看看能做什么。");
  lib_->Add("a1", 1, "缓存一致性", "https://x.example/1");
  lib_->Add("a2", 2, "并发", "https://x.example/2");
  Send(Msg("/recent 0"));
  // 0 falls back to the default of 5 and 50 is cut to the upper limit of 20, so the library is not
  // asked for an empty or an oversized list.
  EXPECT_EQ(lib_->lastLimit, 5);
  Send(Msg("/recent 50"));
  EXPECT_EQ(lib_->lastLimit, 20);
  EXPECT_EQ(Last(),
            "🕘 最近收藏\n#2《并发》· tech · 2026-12-01 10:00\n#1《缓存一致性》· tech · 2026-12-01 10:00");
  Send(Msg("/search"));
  EXPECT_EQ(Last(), "用法：/search 关键词");
  // A bare word works like the slash command, and everything after it is the query, even a link.
  Send(Msg("搜索 缓存 https://x.example/9"));
  EXPECT_EQ(Last(), "🔍 没有找到和「缓存 https://x.example/9」相关的文章。");
  EXPECT_TRUE(col_->Submitted().empty());  // a command's link is not collected
  // A number sign with a number is short for /show.
  Send(Msg("#1"));
  EXPECT_EQ(Last(),
            "#1《缓存一致性》\n分类：tech ｜ 1200 字 ｜ 收藏于 2026-12-01 10:00\n要点：\n• 第一点\n• "
            "第二点\nhttps://x.example/1");
  // An argument that is no number and a number without an article get different answers.
  Send(Msg("/show abc"));
  EXPECT_EQ(Last(), "⚠️ 找不到文章：abc");
  Send(Msg("/show #77"));
  EXPECT_EQ(Last(), "⚠️ 没有 #77 这篇文章");
  Send(Msg("/recheck"));
  EXPECT_EQ(Last(), "用法：/recheck 序号 [online]");
  col_->report = {.seq = 1, .title = "缓存一致性", .ok = true};
  Send(Msg("/recheck 1 ONLINE"));
  Send(Msg("/recheck 1 在线"));
  EXPECT_EQ(col_->rechecked, (std::vector<std::string>{"a1", "a1:online"}));
  Send(Msg("/stats"));
  EXPECT_EQ(Last(), "📊 笔记库：2 篇 ｜ 1.2 万 字 ｜ 近 7 天 +0 ｜ 含图 0 篇");
  Send(Msg("分类"));
  EXPECT_EQ(Last(), "🗂 分类\ntech：2");
  Send(Msg("状态"));
  EXPECT_EQ(Last(),
            "🩺 运行状态\n任务：排队 0 ｜ 运行 0 ｜ 待决策 0 ｜ 失败 0\n笔记库：2 篇（/home/user/notes）\n"
            "git：main ｜ 领先 0 落后 0 ｜ 未提交 0 ｜ 推送 ok\n对话模型：未配置（链接/笔记/命令不受影响）");
}

TEST_F(RouterTest, CommandsWithoutLibrary) {
  Start(false);
  Send(Msg("/recent"));
  // A command that reads articles needs the library and says so, while /status and help still
  // answer; the status then leaves out the git part.
  EXPECT_EQ(Last(), "还没有设置笔记库，请先在 Orvane 应用里选择笔记库目录。");
  Send(Msg("/status"));
  EXPECT_EQ(Last(),
            "🩺 运行状态\n任务：排队 0 ｜ 运行 0 ｜ 待决策 0 ｜ 失败 "
            "0\n笔记库：未设置\n对话模型：未配置（链接/笔记/命令不受影响）");
  Send(Msg("help"));
  EXPECT_EQ(Last(), HelpText());
  // Links are submitted all the same; the collector reports the missing library.
  Send(Msg("https://a.example/nolib"));
  EXPECT_EQ(Last(), "⏳ 收到，处理中…");
  EXPECT_EQ(col_->Submitted().size(), 1u);
}

TEST_F(RouterTest, UndoRemovesThisChatsCollectionsOnly) {
  Start();
  lib_->Add("old", 1, "旧", "");
  lib_->Add("app", 2, "应用", "");
  lib_->Add("other", 3, "别的聊天", "");
  lib_->Add("new", 4, "新", "");
  int64_t created = 100;
  // Inserts finished jobs straight into the database, bypassing the collector. The creation times
  // run 200, 300, 400, 500 in call order, which gives undo a clear newest job.
  auto done = [&](const std::string& article, std::string chat, std::string connector) {
    store::Job j{.id = textutil::NewID(),
                 .state = jobs::State::Done,
                 .connectorID = std::move(connector),
                 .chatID = std::move(chat)};
    j.result = store::JobResult{.articleID = article};
    j.createdAt = created += 100;
    ASSERT_TRUE(db_->InsertJob(j));
  };
  done("old", "c1", "tg");
  done("app", "", "");
  done("other", "c2", "tg");
  done("new", "c1", "tg");
  Send(Msg("/undo"));
  // Newest first within this chat: "new" from 500, then "old" from 200. The jobs between them
  // belong to no chat or to c2, so the third undo finds nothing.
  EXPECT_EQ(Last(), "↩️ 已撤销 #4《新》（文件在 .orvane/trash，可找回）");
  Send(Msg("撤回"));
  EXPECT_EQ(Last(), "↩️ 已撤销 #1《旧》（文件在 .orvane/trash，可找回）");
  Send(Msg("撤销"));
  EXPECT_EQ(Last(), "没有可以撤销的收藏。");
  EXPECT_EQ(lib_->deleted, (std::vector<std::string>{"new", "old"}));
}

TEST_F(RouterTest, SendFailureIsAnsweredByTheSweepExactlyOnce) {
  Start();
  Send(Msg("https://a.example/s"));
  auto job = (*db_->JobsInBatch(col_->Submitted()[0].batchID))[0];
  sender_.Clear();
  sender_.SetFailing(true);
  Settle(col_->Settle(job.id, jobs::State::Done, store::JobResult{.seq = 1, .title = "S", .category = "c"}));
  // A failed send leaves the job unmarked, and that is what lets a later sweep find it and try
  // again.
  EXPECT_FALSE(db_->GetJob(job.id)->notified);
  EXPECT_EQ(LogSummaries("sys").back(), "回复失败：连接器未连接（connecting）");

  sender_.SetFailing(false);
  ticker_.Tick();  // a sweep delivers
  ticker_.Tick();
  ASSERT_TRUE(sender_.WaitFor(1));
  // Two more ticks after the delivery give the sweep a chance to send the same answer twice, which
  // the count below rules out.
  ticker_.Tick();
  ticker_.Tick();
  // Wait until the timer has been asked for a fifth wait: every tick before it was handled.
  auto deadline = std::chrono::steady_clock::now() + testkit::kPatience;
  // Polls up to a deadline, so a timer that stopped asking fails the check below and does not hang
  // the test.
  while (ticker_.Waits().size() < 5 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  auto waits = ticker_.Waits();
  ASSERT_GE(waits.size(), 5u);
  // The first sweep comes after 45 seconds, the second wait is 90.
  EXPECT_EQ(waits[0], 45s);
  EXPECT_EQ(waits[1], 90s);
  EXPECT_EQ(sender_.All().size(), 1u);
  EXPECT_TRUE(sender_.All()[0].text.starts_with("✅ 已收藏 #1"));
  EXPECT_TRUE(db_->GetJob(job.id)->notified);
  // The log keeps a one-line form of the answer: its line breaks appear as spaces.
  EXPECT_EQ(LogSummaries("out").back(), "✅ 已收藏 #1 《S》 分类：c ｜ 0 字 🧮 本地摘要 · 0 token");
}

TEST_F(RouterTest, SweepLooksBackThirtyMinutes) {
  Start();
  Send(Msg("https://a.example/late"));
  auto job = (*db_->JobsInBatch(col_->Submitted()[0].batchID))[0];
  sender_.Clear();
  // The router is not told about this result, as when the hook was missed, so only the sweep can
  // deliver it.
  col_->Settle(job.id, jobs::State::Done, store::JobResult{.seq = 1, .title = "L"});
  now_ += 31 * 60;
  router_->Sweep();
  EXPECT_TRUE(Texts().empty());
  // 31 minutes less 2 is 29, back inside the half hour, so the same job is now answered. The
  // earlier sweep had not marked it as done with.
  now_ -= 2 * 60;
  router_->Sweep();
  EXPECT_EQ(Texts().size(), 1u);
}

TEST_F(RouterTest, QueueAndDeduplication) {
  Start();
  // The same id twice from one connector is handled once; from another connector twice.
  router_->Handle(Msg("/help", "dup"));
  router_->Handle(Msg("/help", "dup"));
  auto other = Msg("/help", "dup");
  other.connectorID = "wx";
  router_->Handle(other);
  router_->Handle(Msg("/help", ""));  // empty ids are always new
  ASSERT_TRUE(router_->WaitIdle(testkit::kPatience));
  // Three answers from four messages: one for the id seen twice, one for the same id from the
  // other connector, and one for the message with an id of its own.
  EXPECT_EQ(Texts().size(), 3u);

  // A chat held up by a slow assistant turn: 50 messages wait, the 51st is dropped, and another
  // chat is answered meanwhile.
  router_.reset();
  sender_.Clear();
  auto slow = std::make_shared<SlowAgent>();
  agent_ = slow;
  models_ = std::make_shared<FakeModels>();
  Start();
  router_->Handle(Msg("第一条", "", "busy"));
  // Waits until the first turn is running and has left the queue. Otherwise it could take one of
  // the 50 places and the number dropped would vary.
  ASSERT_EQ(slow->entered.wait_for(testkit::kPatience), std::future_status::ready);
  for (int i = 0; i < 51; ++i) router_->Handle(Msg("消息" + std::to_string(i), "", "busy"));
  router_->Handle(Msg("/help", "", "calm"));
  // The gate is still closed here, so this answer proves that the busy chat does not hold up the
  // calm one.
  ASSERT_TRUE(sender_.WaitFor(1));
  EXPECT_EQ(Texts()[0], HelpText());
  slow->gate.set_value();
  ASSERT_TRUE(router_->WaitIdle(testkit::kPatience));
  auto sys = LogSummaries("sys");
  EXPECT_EQ(std::count(sys.begin(), sys.end(), "排队的消息太多，已丢弃一条"), 1);
  auto all = Texts();
  // 1 help answer, 1 for the first message and 50 from the queue. The texts run from 0 to 49, so
  // the message dropped is the newest, number 50.
  ASSERT_EQ(all.size(), 52u);
  EXPECT_EQ(all[1], "答：第一条");
  for (int i = 0; i < 50; ++i) EXPECT_EQ(all[2 + i], "答：消息" + std::to_string(i));
}

// An assistant that counts the turns running at once and holds each until the gate opens.
struct GateAgent : public Agent {
  Result<std::string> Chat(const Context&, const ChatRequest& req) override {
    {
      MutexLock lock(mu);
      peak = std::max(peak, ++inside);
      cv.notify_all();
    }
    // Waits outside the lock. Holding it here would keep other turns from entering, and inside
    // could not rise above 1.
    open.wait();
    MutexLock lock(mu);
    --inside;
    // Puts the chat id into the answer, so a mix-up between chats would show in the text.
    return "答：" + req.chatID + " " + req.message;
  }
  // Returns false if n turns are not inside in time. The lambda repeats REQUIRES because thread
  // safety analysis does not carry the held lock into it.
  bool WaitInside(int n) {
    MutexLock lock(mu);
    return cv.wait_for(lock, testkit::kPatience, [&]() REQUIRES(mu) { return inside >= n; });
  }
  Mutex mu;
  // The _any form, as it waits on MutexLock, while the plain one accepts only std::unique_lock
  // over std::mutex.
  std::condition_variable_any cv;
  int inside GUARDED_BY(mu) = 0;
  int peak GUARDED_BY(mu) = 0;
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
};

// Many chats at once share a fixed number of workers: the others wait their turn, each chat's
// messages keep their order, a settled job's answer waits in the same line, and an idle router
// holds no workers.
TEST_F(RouterTest, ChatsShareABoundedPool) {
  auto gate = std::make_shared<GateAgent>();
  agent_ = gate;
  models_ = std::make_shared<FakeModels>();
  Start();
  // Prepares a job in a chat of its own before the rush. Its acknowledgement is cleared below, so
  // it does not count later.
  Send(Msg("https://a.example/settled", "", "jobs"));
  auto job = db_->GetJob(db_->GetChatState("tg", "jobs").lastJobID);
  ASSERT_TRUE(job);
  sender_.Clear();

  constexpr int kChats = 100;
  for (int i = 0; i < kChats; ++i) {
    router_->Handle(Msg("一", "", "chat" + std::to_string(i)));
    router_->Handle(Msg("二", "", "chat" + std::to_string(i)));
  }
  ASSERT_TRUE(gate->WaitInside(32));
  EXPECT_EQ(router_->Workers(), 32);
  // Calls the hook directly: the fixture's Settle waits for idle, which cannot come while the gate
  // is closed. With the 32 workers all held, this answer has to queue like a message.
  router_->OnJobSettled(col_->Settle(job->id, jobs::State::Done, store::JobResult{.seq = 1, .title = "一"}));
  gate->gate.set_value();
  ASSERT_TRUE(router_->WaitIdle(testkit::kPatience));
  EXPECT_EQ(router_->Workers(), 0);
  {
    MutexLock lock(gate->mu);
    EXPECT_LE(gate->peak, 32);
  }
  auto sent = sender_.All();
  // Two answers for each of 100 chats and one for the settled job: 201.
  ASSERT_EQ(sent.size(), 2u * kChats + 1);
  std::map<std::string, std::vector<std::string>> byChat;
  // The order between chats depends on the scheduling, so only the order within a chat is
  // compared.
  for (const auto& m : sent) byChat[m.chat].push_back(m.text);
  EXPECT_EQ(byChat["jobs"].size(), 1u);
  for (int i = 0; i < kChats; ++i) {
    std::string chat = "chat" + std::to_string(i);
    EXPECT_EQ(byChat[chat], (std::vector<std::string>{"答：" + chat + " 一", "答：" + chat + " 二"}));
  }
}

TEST_F(RouterTest, ConnectorLogEntries) {
  Start();
  Send(Msg("https://a.example/1 https://a.example/2"));
  Send(Msg("/recent 3"));
  Send(Msg("#5"));
  Send(Msg("  你好  "));
  // Summaries hold counts and command names, not the message itself. "/recent 3" loses its
  // argument, "#5" counts as text of 2 characters, and the padded greeting is counted after
  // trimming.
  EXPECT_EQ(LogSummaries("in"),
            (std::vector<std::string>{"收到 2 条链接", "命令 /recent", "文本 2 字", "文本 2 字"}));
}

TEST_F(RouterTest, WithoutSendEveryRuleStillRuns) {
  // Built by hand because Start sets a send function. Having none is treated as nothing to send,
  // not as a failure, so neither an "out" nor a "sys" entry appears.
  router_ = std::make_unique<Router>(Deps{.db = db_.get(),
                                          .lib = [this] { return std::shared_ptr<Library>(lib_); },
                                          .col = col_,
                                          .cfg = cfg_.get(),
                                          .wait = ticker_.Func()});
  Send(Msg("https://a.example/quiet"));
  EXPECT_EQ(col_->Submitted().size(), 1u);
  EXPECT_EQ(State().lastReplyKind, "collect");
  EXPECT_TRUE(LogSummaries("out").empty());
  EXPECT_TRUE(LogSummaries("sys").empty());
}

TEST_F(RouterTest, AfterCloseWaitingMessagesAreDropped) {
  Start();
  router_->Close();
  router_->Handle(Msg("https://a.example/late"));
  // Waiting returns even though the message was not handled. It was still logged as received,
  // hence the one "in" entry.
  ASSERT_TRUE(router_->WaitIdle(testkit::kPatience));
  EXPECT_TRUE(col_->Submitted().empty());
  EXPECT_EQ(LogSummaries("in").size(), 1u);
}

// Outside input at its worst: every one gets an answer and the chat goes on.
TEST_F(RouterTest, BadInputGetsSoundAnswers) {
  Start();
  std::string big(1 << 20, 'a');
  // Starts at index 0, so the text begins with a space. Trimming takes off that one byte, leaving
  // 1048575 of 1048576.
  for (size_t i = 0; i < big.size(); i += 64) big[i] = ' ';
  Send(Msg(big));
  ASSERT_EQ(col_->Submitted().size(), 1u);  // a long text becomes a note question
  EXPECT_EQ(col_->Submitted()[0].text.size(), std::string(textutil::TrimSpace(big)).size());

  std::string many;
  for (int i = 0; i < 10000; ++i) many += "https://m.example/" + std::to_string(i) + " ";
  Send(Msg(many));
  EXPECT_EQ(Last(), "⏳ 收到 10 条链接，开始处理…（一次最多处理 10 条，其余已忽略）");
  // One job from the long text and ten from the links: the limit holds however many are sent.
  EXPECT_EQ(col_->Submitted().size(), 11u);

  // A megabyte without a single space, and one of dotted words that look like host names.
  Send(Msg(std::string(1 << 20, 'x')));
  std::string dotted;
  while (dotted.size() < (1 << 20)) dotted += "a.example/";
  Send(Msg(dotted));
  // One job for each of the two texts, 11 + 2 = 13, so the dotted words are not split into many
  // links.
  EXPECT_EQ(col_->Submitted().size(), 13u);
  sender_.Clear();

  // The length is given because the literal contains a zero byte, where the string would otherwise
  // end. The two bytes added after it are not valid UTF-8.
  std::string ctl = std::string("\x01\x02/help\x7f\x00\x1b[31m", 14) + "\xff\xfe";
  Send(Msg(ctl));
  Send(Msg(std::string("/\x00show", 6)));
  Send(Msg("\xe6\x96"));  // a cut UTF-8 sequence
  // One answer per message, so none was dropped silently and none stopped the chat.
  EXPECT_EQ(Texts().size(), 3u);
  Send(Msg("/help"));
  EXPECT_EQ(Last(), HelpText());
}

}  // namespace
}  // namespace orvane::router
