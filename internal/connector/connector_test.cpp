/*
 * Checks the connector package from its text helpers up to the manager that runs connectors. The
 * helper and pairing tests call plain functions or pass explicit time points, so they need no
 * threads. The manager tests drive a scripted kind: a test fills script_ with the outcomes of
 * coming runs and sends, adds a connector, starts the manager and waits for a state before it
 * asserts. Waits between runs land in the fixture's clock, so backoff and pacing are compared as
 * exact lists. Runners work in the background, which is why states and log lines that follow an
 * event are polled for with WaitState or WaitFor.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/utf8.h"
#include "connector/internal.h"
#include "connector/json.h"
#include "connector/test_util.h"
#include "connector/util.h"

namespace orvane::connector::testing {
namespace {

using std::chrono::seconds;
using namespace std::chrono_literals;

// n counts copies of s, not bytes, so Repeat("字", 10) is ten code points but thirty bytes in
// UTF-8.
std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(ChunkTest, CutsAtNaturalBoundaries) {
  struct Case {
    std::string name;
    std::string text;
    int n;
    std::vector<std::string> want;
  };
  // The limit counts code points, and a cut is sought only in the second half of the window. With
  // n = 10, "abcdef，ghijklmno" has its comma at position 7, so the piece ends there, comma
  // included. In "ab,cdefghijklm" the comma is at position 3, too early, so the piece is cut hard
  // at ten. Blank text still gives one empty piece, not an empty list.
  std::vector<Case> cases = {
      {"exactly the limit", Repeat("字", 10), 10, {Repeat("字", 10)}},
      {"one more than the limit", Repeat("字", 11), 10, {Repeat("字", 10), "字"}},
      {"full stop in the first half is no cut", "abcd.efghi\njk", 10, {"abcd.efghi", "jk"}},
      {"full-width comma ends the piece", "abcdef，ghijklmno", 10, {"abcdef，", "ghijklmno"}},
      {"line break beats a later sentence end", "abcdef\nghi。jklmn", 10, {"abcdef", "ghi。jklmn"}},
      {"separator only in the first half", "ab,cdefghijklm", 10, {"ab,cdefghi", "jklm"}},
      {"blank text", "   ", 10, {""}},
      {"no limit", "  hello world  ", 0, {"hello world"}},
      {"leading spaces and breaks of the rest dropped", "aaaaaaaa. \n \nbbb", 9, {"aaaaaaaa.", "bbb"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Chunk(c.text, c.n), c.want) << c.name;
  // 1600 code points need many cuts, so this checks that the limit holds for each piece and not
  // just for the first.
  for (const auto& piece : Chunk(Repeat("长文本，", 400), 37)) EXPECT_LE(utf8::Count(piece), 37u);
}

TEST(TextHelpersTest, MentionsPreviewsAndHiddenQueries) {
  // Only mentions at the start go, several in a row if need be, and the ideographic space U+3000
  // separates them like an ordinary space. A mention after other text stays.
  EXPECT_EQ(StripMention("@bot hello"), "hello");
  EXPECT_EQ(StripMention("  @bot  "), "");
  EXPECT_EQ(StripMention("@bot\u3000@other hi there"), "hi there");
  EXPECT_EQ(StripMention("plain @bot"), "plain @bot");
  EXPECT_EQ(Preview("a\n b\t\tc", 160), "a b c");
  // The ellipsis comes on top of the limit: three characters are kept and the result is four code
  // points long.
  EXPECT_EQ(Preview("一二三四五", 3), "一二三…");
  // A query runs up to the next space or quote. That is why the colon after "abc" disappears with
  // it, while the closing quote of the second address survives.
  EXPECT_EQ(HideURLQueries("GET https://api.example/bot?token=abc: refused \"wss://h/p?x=1\""),
            "GET https://api.example/bot?… refused \"wss://h/p?…\"");
  EXPECT_EQ(Quote("a\"b\n"), "\"a\\\"b\\n\"");
  // The argument is a number of bytes, and each byte becomes two hex digits.
  EXPECT_EQ(RandHex(8).size(), 16u);
  // The first argument wins if it reads as yes or no, in either case of letters; otherwise the
  // flag decides. So "maybe" with true turns the proxy on and "" with false leaves it off. When
  // on, the given address is used, or "env" if there is none.
  EXPECT_EQ(ProxyChoice("TRUE", false, ""), "env");
  EXPECT_EQ(ProxyChoice("no", true, "http://p:1"), "");
  EXPECT_EQ(ProxyChoice("maybe", true, "http://p:1"), "http://p:1");
  EXPECT_EQ(ProxyChoice("", false, "http://p:1"), "");
}

TEST(KindsTest, FixedOrderAndFieldJSON) {
  auto kinds = Kinds();
  ASSERT_FALSE(kinds.empty());
  auto webhook =
      std::find_if(kinds.begin(), kinds.end(), [](const KindInfo& k) { return k.id == "webhook"; });
  ASSERT_NE(webhook, kinds.end());
  auto j = ToJSON(*webhook);
  EXPECT_EQ(j["max_chars"], 3000);
  EXPECT_EQ(j["no_owner"], true);
  // Fields are read by position here, so reordering the webhook fields breaks this test even if
  // their contents stay the same.
  auto token = j["fields"][2];
  EXPECT_EQ(token["key"], "token");
  EXPECT_EQ(token["secret"], true);
  EXPECT_EQ(token["required"], true);
  // Empty optional attributes are left out of the JSON altogether instead of being sent as empty
  // strings.
  EXPECT_FALSE(token.contains("default"));
  EXPECT_FALSE(token.contains("placeholder"));
  EXPECT_EQ(j["fields"][0]["default"], "8787");
  // Built-in kinds come before kinds of unknown ids (the scripted kind of other tests).
  EXPECT_EQ(UnknownKindError("x\"y").Text(), "未知的连接器类型 \"x\\\"y\"");
  // The fatal mark is found through two layers of wrapping, and the text returned is the innermost
  // message without the prefixes "b" and "a".
  EXPECT_EQ(FatalMessage(Wrap(Wrap(FatalError("凭据无效"), "a"), "b")).value_or(""), "凭据无效");
  EXPECT_FALSE(FatalMessage(Error("plain")));
}

TEST(PairingTest, HintsOnceLocksAfterTwentyAndCapsSenders) {
  Timing timing;
  Pairing p(timing);
  auto now = Clock::TimePoint(seconds(1000));
  p.Rotate(now);
  std::string code = p.Current();
  ASSERT_EQ(code.size(), 6u);
  // A code that is certain to be wrong: a fixed value alone could match the random one by chance.
  std::string other = code == "000000" ? "000001" : "000000";
  // The first wrong message of a sender earns a hint and the next one silence, so the bot cannot
  // be made to answer one sender over and over.
  EXPECT_EQ(p.Attempt("u1", "hello " + other, now), PairOutcome::Hint);
  EXPECT_EQ(p.Attempt("u1", "again", now), PairOutcome::Silent);
  EXPECT_EQ(p.Attempt("u2", "code " + code + "7", now), PairOutcome::Hint);  // one digit too many
  // The code is recognised inside a sentence when it stands as a run of exactly six digits. An
  // earlier hint does not keep u2 from pairing.
  EXPECT_EQ(p.Attempt("u2", "my code is " + code + " thanks", now), PairOutcome::Paired);
  // Sixty-two more senders fill the 64 counted users; a 65th is ignored but may still pair.
  for (int i = 3; i <= 64; ++i) p.Attempt("u" + std::to_string(i), "x", now);
  // 2 + 62 wrong attempts passed 20: the code was replaced and pairing paused.
  EXPECT_NE(p.Current(), code);
  // During the pause even the correct current code gets no answer.
  EXPECT_EQ(p.Attempt("late", p.Current(), now + seconds(10)), PairOutcome::Silent);  // paused
  auto after = now + timing.pairPause + seconds(1);
  EXPECT_EQ(p.Attempt("late", code, after), PairOutcome::Hint);  // the old code is dead
  EXPECT_EQ(p.Attempt("late", p.Current(), after), PairOutcome::Paired);
}

TEST(PairingTest, NewWindowForgetsHintsAndCounts) {
  Timing timing;
  Pairing p(timing);
  auto now = Clock::TimePoint(seconds(1000));
  p.Rotate(now);
  // An empty message counts as a wrong attempt too. Nineteen senders use up all but one of the
  // twenty attempts, each getting its first hint.
  for (int i = 0; i < 19; ++i) ASSERT_EQ(p.Attempt("u" + std::to_string(i), "", now), PairOutcome::Hint);
  EXPECT_EQ(p.Attempt("u0", "", now), PairOutcome::Locked);  // the 20th wrong attempt of the window
  // Taken after the lock, so this is the replacement code and not the one the window began with.
  auto paused = p.Current();
  // After the pause and a fresh window, the same senders are hinted again and counted from zero.
  auto later = now + timing.pairPause + seconds(1);
  // Nineteen again, on purpose one short of the lock, so that the next attempt tells whether the
  // count was carried over.
  for (int i = 0; i < 19; ++i) ASSERT_EQ(p.Attempt("u" + std::to_string(i), "", later), PairOutcome::Hint);
  auto next = later + timing.pairWindow + seconds(1);
  EXPECT_EQ(p.Attempt("u0", "", next), PairOutcome::Hint);  // a new window: not the 20th
  // A new window resets hints and counts but does not change the code, so a code already shown to
  // the owner keeps working.
  EXPECT_EQ(p.Current(), paused);
}

// ---- the manager with the scripted kind ----

TEST_F(ManagerTest, BackoffThenCircuitThenCircuitAgain) {
  // The script must be filled before Start. Once its eleven entries are used up, the next run
  // connects and stays connected.
  for (int i = 0; i < 11; ++i)
    script_->runs.push_back({Step::Kind::Fail, "dial https://h/x?token=secret failed"});
  AddScripted("c1");
  mgr_->Start();
  ASSERT_TRUE(WaitState("c1", State::Connected));
  std::vector<Duration> want = {2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s, 60s, 5min, 5min};
  EXPECT_EQ(clock_->Sleeps(), want);
  int circuits = 0;
  for (const auto& ev : StatusEvents("c1")) {
    if (ev["state"] == "circuit_open") {
      ++circuits;
      EXPECT_EQ(ev["detail"], "连续失败 10 次，5 分钟后重试");
      // The query with the token is hidden before the error reaches the status event, and the log
      // lines checked below get the same treatment.
      EXPECT_EQ(ev["last_error"], "dial https://h/x?… failed");
    }
  }
  EXPECT_EQ(circuits, 2);
  auto st = StatusOf("c1");
  EXPECT_EQ(st.reconnects, 11);
  EXPECT_EQ(st.lastError, "");  // cleared once connected
  // The runner logs "已连接" just after it reports the state the wait above saw.
  EXPECT_TRUE(WaitFor([&] {
    auto lines = LogLines("c1");
    return !lines.empty() && lines.back() == "sys|已连接";
  }));
  auto lines = LogLines("c1");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "sys|熔断：连续失败过多，稍后重试"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "sys|连接中断：dial https://h/x?… failed"), lines.end());
}

// Two quick failures wait 2 s and 4 s. The third run lasts 61 s before it fails, which clears the
// failure count, so its wait is 2 s again and not 8 s. The clean return is no failure and just
// waits 1 s.
TEST_F(ManagerTest, LongRunResetsFailuresAndCleanReturnRerunsAfterASecond) {
  script_->runs = {{Step::Kind::Fail, "a"},
                   {Step::Kind::Fail, "b"},
                   {Step::Kind::FailAfter, "c", 61s},
                   {Step::Kind::Clean}};
  AddScripted("c1");
  mgr_->Start();
  ASSERT_TRUE(WaitState("c1", State::Connected));
  std::vector<Duration> want = {2s, 4s, 2s, 1s};
  EXPECT_EQ(clock_->Sleeps(), want);
  // Four reruns happened, but only the three that followed a failure count as reconnects.
  EXPECT_EQ(StatusOf("c1").reconnects, 3);
}

TEST_F(ManagerTest, FatalErrorStopsInErrorState) {
  script_->runs = {{Step::Kind::Fatal, "凭据被拒绝"}};
  AddScripted("c1");
  mgr_->Start();
  ASSERT_TRUE(WaitState("c1", State::Error));
  auto st = StatusOf("c1");
  // The detail is the bare fatal message meant for the user, while lastError keeps the "login: "
  // prefix added on the way up.
  EXPECT_EQ(st.detail, "凭据被拒绝");
  EXPECT_EQ(st.lastError, "login: 凭据被拒绝");
  EXPECT_TRUE(WaitFor([&] {
    auto lines = LogLines("c1");
    return !lines.empty() && lines.back() == "sys|已停止：凭据被拒绝";
  }));
  mgr_->Reload();  // an unchanged fingerprint leaves the fatal runner alone
  EXPECT_EQ(StatusOf("c1").state, State::Error);
  EXPECT_EQ(script_->RunsStarted(), 1);
  // An explicit restart replaces the stopped runner even though the configuration is the same. The
  // fatal entry was the only one in the script, so the new run connects.
  ASSERT_TRUE(mgr_->Restart("c1"));
  EXPECT_TRUE(WaitState("c1", State::Connected));
}

// The count of runs started shows whether a save replaced the runner. Owner, owner name and allow
// list take effect in the running connector; a changed secret or another setting such as the
// greeting starts a new run.
TEST_F(ManagerTest, OwnerChangeKeepsRunnerSecretChangeReplacesIt) {
  AddScripted("c1");
  mgr_->Start();
  ASSERT_TRUE(WaitState("c1", State::Connected));
  ASSERT_EQ(script_->RunsStarted(), 1);
  auto saved =
      mgr_->Save({.id = "c1", .settings = {{"owner", "u1"}, {"allow", "u2, u3"}, {"owner_name", "Ann"}}});
  ASSERT_TRUE(saved) << saved.error().Text();
  EXPECT_EQ(saved->status.owner, "u1");
  EXPECT_EQ(script_->RunsStarted(), 1);
  saved = mgr_->Save({.id = "c1", .secrets = {{"token", "new-token"}}});
  ASSERT_TRUE(saved) << saved.error().Text();
  EXPECT_TRUE(WaitState("c1", State::Connected));
  EXPECT_EQ(script_->RunsStarted(), 2);
  saved = mgr_->Save({.id = "c1", .settings = {{"greeting", "hi"}}});
  ASSERT_TRUE(saved);
  EXPECT_TRUE(WaitFor([&] { return script_->RunsStarted() == 3; }));
}

TEST_F(ManagerTest, PairingThroughDelivery) {
  AddScripted("c1");
  mgr_->Start();
  ASSERT_TRUE(WaitState("c1", State::Connected));
  Host* host = script_->CurrentHost();
  ASSERT_NE(host, nullptr);
  std::string code = StatusOf("c1").pairCode;
  ASSERT_EQ(code.size(), 6u);

  // The right code sent in a group neither pairs the sender nor gets a reply, but the message is
  // still counted as received.
  host->Deliver({.connectorID = "wrong", .chatID = "g", .userID = "u1", .text = code, .isGroup = true});
  host->Deliver({.chatID = "p1", .userID = "u1", .text = "hello", .replyRef = "r1"});
  host->Deliver({.chatID = "p1", .userID = "u1", .text = "hello again"});
  // Exactly one reply: the hint for the first private message. The second "hello again" from the
  // same sender stays unanswered, as in the pairing tests.
  ASSERT_TRUE(WaitFor([&] { return script_->Sends().size() == 1; }));
  EXPECT_EQ(script_->Sends()[0].replyRef, "r1");
  EXPECT_TRUE(script_->Sends()[0].text.starts_with("🔒 还没有配对。"));

  host->Deliver({.chatID = "p1", .userID = "u1", .userName = "Ann", .text = "code: " + code});
  ASSERT_TRUE(WaitFor([&] { return script_->Sends().size() == 2; }));
  EXPECT_EQ(script_->Sends()[1].text,
            "✅ 已绑定：此后只有你可以使用这个收藏助手。\n发送链接就会自动收藏，/help 查看全部用法。");
  auto st = StatusOf("c1");
  EXPECT_EQ(st.owner, "u1");
  EXPECT_EQ(st.ownerName, "Ann");
  EXPECT_EQ(st.pairCode, "");
  // All four deliveries count: the group message, the two greetings and the one that carried the
  // code.
  EXPECT_EQ(st.received, 4);
  EXPECT_TRUE(Inbounds().empty());  // nothing of the pairing reached the router
  // Every message counted is told as it comes, not only at the next listing.
  std::vector<int64_t> told;
  for (const auto& ev : StatusEvents("c1")) told.push_back(ev["received"].get<int64_t>());
  for (int64_t n = 1; n <= 4; ++n) EXPECT_NE(std::find(told.begin(), told.end(), n), told.end()) << n;

  // " U1 " is accepted as the owner "u1", so ids are compared without regard to case and
  // surrounding blanks. The false connector id and kind are replaced by those of the receiving
  // connector, as checked below.
  host->Deliver({.connectorID = "x", .kind = "y", .chatID = "p1", .userID = " U1 ", .text = "a link"});
  host->Deliver({.chatID = "p2", .userID = "stranger", .text = "hi"});
  auto in = Inbounds();
  ASSERT_EQ(in.size(), 1u);
  EXPECT_EQ(in[0].connectorID, "c1");
  EXPECT_EQ(in[0].kind, "scripted");
  // The stranger wrote later from p2, yet p1 remains the last chat: an unauthorised message must
  // not redirect where later test messages go.
  EXPECT_EQ(db_->ConnectorStateGet("c1", "last_chat"), "p1");
  auto lines = LogLines("c1");
  EXPECT_EQ(lines.back(), "sys|已忽略未授权用户的消息");

  // A blank entry of the allow list authorises nobody, not even a sender without an id.
  ASSERT_TRUE(mgr_->Save({.id = "c1", .settings = {{"allow", "a, ,b"}}}));
  host->Deliver({.chatID = "p3", .userID = "", .text = "hi"});
  EXPECT_EQ(Inbounds().size(), 1u);

  // Resetting the owner shows a fresh code at once, without a restart.
  ASSERT_TRUE(mgr_->ResetOwner("c1"));
  st = StatusOf("c1");
  EXPECT_EQ(st.owner, "");
  EXPECT_EQ(st.pairCode.size(), 6u);
  EXPECT_EQ(script_->RunsStarted(), 1);
}

TEST_F(ManagerTest, SendChecksStateCutsPacesAndRetries) {
  AddScripted("off", false);
  auto st = mgr_->Send(Context(), "off", "chat", "", "hi");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "连接器 off 未启用");

  script_->runs = {{Step::Kind::Fail, "x"}};
  clock_->ClearSleeps();
  AddScripted("c1");
  mgr_->Start();
  ASSERT_TRUE(WaitState("c1", State::Connected));
  // The first run failed, so the clock now holds its backoff wait. It is dropped here so that the
  // list below shows the waits of sending alone.
  clock_->ClearSleeps();
  // 45 code points at 20 per piece: three pieces; the second fails once.
  script_->sendResults = {true, false, true, true};
  ASSERT_TRUE(mgr_->Send(Context(), "c1", "chat", "ref", Repeat("好", 45)));
  auto sends = script_->Sends();
  // The failed attempt is not recorded, so three entries mean that each piece arrived once.
  ASSERT_EQ(sends.size(), 3u);
  EXPECT_EQ(sends[0].text, Repeat("好", 20));
  EXPECT_EQ(sends[2].text, Repeat("好", 5));
  EXPECT_EQ(sends[1].replyRef, "ref");
  // 350 ms pass between pieces and 1 s before a retry: first the gap before piece two, then its
  // retry, then the gap before piece three.
  std::vector<Duration> want = {350ms, 1s, 350ms};
  EXPECT_EQ(clock_->Sleeps(), want);

  // There is only one retry. When it fails as well, the error carries both messages, the first
  // attempt's before the retry's.
  script_->sendResults = {false, false};
  st = mgr_->Send(Context(), "c1", "chat", "", "short");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "scripted send failure；重试仍失败：scripted send failure");

  // A test message goes to the last chat seen, and no message has been delivered to c1 in this
  // test, so there is no target.
  st = mgr_->SendTest(Context(), "c1");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "还没有收到过消息，请先在该平台给机器人发一条消息");
}

TEST_F(ManagerTest, SendRefusesWhileConnecting) {
  script_->runs = {{Step::Kind::Hang}};
  AddScripted("c1");
  auto v = mgr_->ViewOf("c1");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->status.state, State::Error);  // enabled, manager not started: no runner
  EXPECT_EQ(v->status.lastError, "未能启动，请检查配置");
  mgr_->Start();
  // Waiting for the run to begin makes sure the refusal below comes from the connecting state and
  // not from a runner that does not exist yet.
  ASSERT_TRUE(WaitFor([&] { return script_->RunsStarted() == 1; }));
  auto st = mgr_->Send(Context(), "c1", "chat", "", "hi");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "连接器未连接（connecting）");
  mgr_->Stop();
  // No runner any more, still enabled: that is what the last event shows too.
  EXPECT_EQ(StatusOf("c1").state, State::Error);
  auto events = StatusEvents("c1");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["last_error"], "未能启动，请检查配置");
}

TEST_F(ManagerTest, SaveViewsDeleteAndSealedSecrets) {
  auto unknown = mgr_->Save({.kind = "nope"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), "未知的连接器类型 \"nope\"");
  // With an unknown kind, an id that does not exist is reported as the missing connector. With a
  // known kind the given id is created, as "exact" is further down.
  auto missing = mgr_->Save({.id = "ghost", .kind = "nope"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "连接器 \"ghost\" 不存在");

  // Values are stored only under the map their field belongs to: the unknown "bogus", the token
  // given as a setting and the greeting given as a secret are all dropped. What remains is
  // trimmed.
  auto v =
      mgr_->Save({.kind = "scripted",
                  .settings = {{"greeting", "  hi  "}, {"bogus", "x"}, {"allow", "a"}, {"token", "leak"}},
                  .secrets = {{"token", " plain-secret "}, {"greeting", "not a secret"}}});
  ASSERT_TRUE(v) << v.error().Text();
  std::string id = v->status.id;
  EXPECT_TRUE(id.starts_with("scripted-"));
  // Without an id in the request one is made from the kind, a hyphen and four more characters.
  EXPECT_EQ(id.size(), std::string("scripted-").size() + 4);
  EXPECT_EQ(v->status.name, "Scripted");
  EXPECT_EQ(v->status.state, State::Stopped);
  EXPECT_TRUE(v->status.configured);  // the required number field has a default
  EXPECT_EQ(v->settings, (StringMap{{"allow", "a"}, {"greeting", "hi"}}));
  // A view names the secrets that are set and does not give their values.
  EXPECT_EQ(v->secretKeys, std::vector<std::string>{"token"});
  // The file itself is read, because the view alone could not show whether the token was written
  // in clear text.
  std::ifstream file(dir_ / "config.toml");
  std::stringstream text;
  text << file.rdbuf();
  EXPECT_EQ(text.str().find("plain-secret"), std::string::npos);
  EXPECT_NE(text.str().find("enc:v1:"), std::string::npos);

  // Blank setting removes; empty secret keeps; clear list removes; another kind is ignored.
  v = mgr_->Save({.id = id, .kind = "webhook", .settings = {{"greeting", "  "}}, .secrets = {{"token", ""}}});
  ASSERT_TRUE(v);
  EXPECT_EQ(mgr_->ViewOf(id)->status.kind, "scripted");
  EXPECT_FALSE(v->settings.contains("greeting"));
  EXPECT_EQ(v->secretKeys, std::vector<std::string>{"token"});
  v = mgr_->Save({.id = id, .clearSecrets = {"token"}});
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->secretKeys.empty());
  // The token is a required field, so clearing it makes the connector count as not configured.
  EXPECT_FALSE(v->status.configured);

  v = mgr_->Save({.id = "exact", .kind = "scripted", .name = " Mine "});
  ASSERT_TRUE(v);
  EXPECT_EQ(v->status.id, "exact");
  EXPECT_EQ(v->status.name, "Mine");

  ASSERT_TRUE(db_->ConnectorStateSet("exact", "last_chat", "c"));
  db_->AddConnectorLog("exact", "sys", "", "kept");
  ASSERT_TRUE(mgr_->Delete("exact"));
  EXPECT_EQ(db_->ConnectorStateGet("exact", "last_chat"), "");
  // Deleting clears the stored state but keeps the log, so what happened can still be read
  // afterwards.
  EXPECT_EQ(LogLines("exact").size(), 1u);
  auto gone = mgr_->Delete("exact");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Text(), "连接器 \"exact\" 不存在");
  EXPECT_EQ(mgr_->ResetOwner("exact").error().Text(), "连接器 \"exact\" 不存在");
}

TEST_F(ManagerTest, EnabledConnectorOfUnknownKindOrBadSecretShowsWhy) {
  // Both entries are written straight into the configuration, since Save would refuse the unknown
  // kind and would seal the token properly.
  ASSERT_TRUE(cfg_->Update([](config::Config& c) -> Status {
    c.connectors.push_back({.id = "u", .kind = "gone", .enabled = true});
    c.connectors.push_back(
        {.id = "b", .kind = "scripted", .enabled = true, .secrets = {{"token", "enc:v1:AAAA"}}});
    return Ok();
  }));
  mgr_->Start();
  auto u = StatusOf("u");
  EXPECT_EQ(u.state, State::Error);
  EXPECT_EQ(u.lastError, "未能启动，请检查配置");
  EXPECT_FALSE(u.configured);
  auto b = StatusOf("b");
  EXPECT_EQ(b.state, State::Error);
  // A secret that cannot be opened gives its own reason, naming the field, while the unknown kind
  // above gets only the general message.
  EXPECT_EQ(b.lastError, "密钥 token 无法解密（主密钥变更？请重新填写）");
  auto lines = LogLines("b");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "sys|无法启动：密钥 token 无法解密（主密钥变更？请重新填写）");
}

TEST_F(ManagerTest, QRLoginSessions) {
  // An unknown session is a normal answer with the Expired state, not an error, so a polling page
  // needs no special case.
  auto expired = mgr_->LoginPoll(Context(), "never");
  ASSERT_TRUE(expired);
  EXPECT_EQ(expired->state, LoginState::Expired);
  EXPECT_EQ(expired->message, "登录会话已过期，请重新获取二维码");

  ASSERT_TRUE(cfg_->Update([](config::Config& c) -> Status {
    // A secret that no longer opens must not block the login.
    c.connectors.push_back({.id = "q", .kind = "scripted", .secrets = {{"token", "enc:v1:AAAA"}}});
    c.connectors.push_back({.id = "w", .kind = "webhook"});
    return Ok();
  }));
  EXPECT_EQ(mgr_->LoginStart(Context(), "w").error().Text(), "该类型不支持扫码登录");
  EXPECT_EQ(mgr_->LoginStart(Context(), "none").error().Text(), "连接器 \"none\" 不存在");
  mgr_->Start();

  auto old = mgr_->LoginStart(Context(), "q");
  ASSERT_TRUE(old) << old.error().Text();
  EXPECT_EQ(ToJSON(*old).dump(), "{\"id\":\"s-1\",\"qr_content\":\"qr:q\",\"expires_at\":1}");
  // Eleven minutes exceed the life of a session, so the first one is gone while the one started
  // next is fresh.
  clock_->Advance(11min);
  auto sess = mgr_->LoginStart(Context(), "q");
  ASSERT_TRUE(sess);
  EXPECT_EQ(mgr_->LoginPoll(Context(), old->id)->state, LoginState::Expired);  // purged

  kind_->loginAnswer = {.state = LoginState::Scanned, .message = "已扫码"};
  EXPECT_EQ(mgr_->LoginPoll(Context(), sess->id)->state, LoginState::Scanned);
  // A confirmed login is applied by the poll that sees it: settings and secrets are saved, the
  // connector is enabled and its runner starts.
  kind_->loginAnswer = {.state = LoginState::Confirmed,
                        .message = "ok",
                        .settings = {{"greeting", "x"}},
                        .secrets = {{"token", "fresh"}}};
  auto done = mgr_->LoginPoll(Context(), sess->id);
  ASSERT_TRUE(done) << done.error().Text();
  EXPECT_EQ(done->state, LoginState::Confirmed);
  // Only state and message are turned into JSON, so the fresh token does not travel to the client
  // that polls.
  EXPECT_EQ(ToJSON(*done).dump(), "{\"state\":\"confirmed\",\"message\":\"ok\"}");
  EXPECT_TRUE(WaitState("q", State::Connected));
  auto cc = cfg_->Get().connectors[0];
  EXPECT_TRUE(cc.enabled);
  // The token from the login is sealed like one entered by hand, and it replaces the value that
  // could not be opened.
  EXPECT_TRUE(cc.secrets["token"].starts_with("enc:v1:"));
  EXPECT_EQ(box_.Decrypt(cc.secrets["token"]).value_or(""), "fresh");
  EXPECT_EQ(mgr_->LoginPoll(Context(), sess->id)->state, LoginState::Expired);  // finished
}

}  // namespace
}  // namespace orvane::connector::testing
