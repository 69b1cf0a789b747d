/*
 * Runs the connector screens against a scripted core held in memory, and checks the icon style and
 * the editor's logic without one. CoreState answers the routes from its own fields, Harness joins
 * it to a fake core and an attached app model, and the tests drive real widgets and then look at
 * their texts, the toasts and the recorded calls. Answers arrive asynchronously, so a test waits
 * for a visible effect before it goes on. Fields of CoreState are changed under its mutex once the
 * core may be serving, and the app sees a change to the connectors only after a new listing or a
 * status event.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QToolButton>
#include <QTreeWidget>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "Util/fmt.h"
#include "Views/Connectors/connector_card.h"
#include "Views/Connectors/connector_editor.h"
#include "Views/Connectors/connector_icon.h"
#include "Views/Connectors/connector_sheets.h"
#include "Views/Connectors/connectors_view.h"
#include "Views/Settings/settings_parts.h"
#include "screen_fixtures.h"

namespace orvane::app {
namespace {

using namespace std::chrono_literals;
using test::FakeCore;
using test::json;
using test::WaitFor;

// The secret flag follows from the type, so the two cannot disagree. Entries in extra are written
// last and replace one of the same name.
json Field(const std::string& key, const std::string& label, const std::string& type, bool required,
           json extra = json::object()) {
  json f = {
      {"key", key}, {"label", label}, {"type", type}, {"required", required}, {"secret", type == "secret"}};
  for (auto& [k, v] : extra.items()) f[k] = v;
  return f;
}

// The proxy flag compares the region exactly, so "CN" in capitals counts as abroad here, just as
// the screen is expected to treat it.
json Kind(const std::string& id, const std::string& name, const std::string& region, bool qr, bool noOwner,
          json fields = json::array()) {
  return {{"id", id},
          {"name", name},
          {"region", region},
          {"description", name + " 的机器人"},
          {"fields", fields},
          {"qr_login", qr},
          {"no_owner", noOwner},
          {"max_chars", 2000},
          {"proxy", region != "cn"}};
}

// The core's connectors as a small store: kinds, the configured list, saves, logs, tests and a
// scripted QR login.
class CoreState {
 public:
  // The order is part of the tests: they pick kinds by index, 0 for wechat, 1 for feishu and 2 for
  // webhook, and expect the cards in this order.
  json kinds = json::array({
      Kind("wechat", "微信", "cn", true, false),
      Kind("feishu", "飞书", "cn", false, false,
           json::array({Field("app_id", "App ID", "text", true),
                        Field("app_secret", "App Secret", "secret", true),
                        Field("port", "端口", "number", false, {{"default", "8080"}})})),
      Kind("webhook", "Webhook", "global", false, true,
           json::array({Field("token", "令牌", "secret", false), Field("path", "路径", "text", false),
                        Field("callback_url", "结果回调地址（可选）", "url", false,
                              {{"help", "处理完成后把结果 POST 到这里"}})})),
      Kind("odd", "大写区域", "CN", false, false),
  });
  json connectors = json::array();
  std::deque<std::string> pollStates;  // answers of the next polls; "wait" when empty
  std::string pollMessage;
  json logs = json::array();
  // A failed test with an empty error, so that the card has to supply its own wording.
  json testAnswer = {{"ok", false}, {"error", ""}};
  // Counts the logins started and numbers their sessions s1, s2, s3, which lets a test tell a
  // fresh code from an old one.
  int sessions = 0;
  // Serve holds this while it reads or changes the store. A test takes it too when it alters the
  // connectors, the poll states or the logs of a running core.
  std::mutex mu;
  // While held, a listing is read at once but answered only once it is released.
  std::atomic<bool> listingHeld = false;

  // The flag changes under the lock that the waiting listing checks it with, so the wake-up cannot
  // be missed. Notifying after the lock is dropped lets the woken thread take it at once.
  void HoldListing(bool hold) {
    {
      std::lock_guard lock(holdMu_);
      holdListing_ = hold;
    }
    released_.notify_all();
  }

  // Listings pass through the hold first, and the other routes go straight to the store. The
  // store's mutex is not held during the wait, so a held listing does not block other requests or
  // a test that changes the data.
  FakeCore::Answer Serve(const std::string& route, const json& body) {
    if (route == "connectors/list") {
      std::unique_lock hold(holdMu_);
      if (holdListing_) {
        json listed;
        {
          // The copy is taken now, before the wait, so the late answer shows the connectors as
          // they were when the request came in.
          std::lock_guard lock(mu);
          listed = connectors;
        }
        // Tells the test that the copy has been made; whatever it changes or pushes from here on
        // is newer than the held answer.
        listingHeld = true;
        // Waiting gives up holdMu_, which HoldListing needs in order to end the hold. The limit of
        // 120 seconds keeps a test that stopped early from blocking this thread for good.
        released_.wait_for(hold, 120s, [&] { return !holdListing_; });
        return {200, json{{"connectors", listed}}.dump()};
      }
    }
    std::lock_guard lock(mu);
    // The shared answers come first, so a route they cover does not reach the ones below.
    if (auto a = test::BasicAnswer(route)) return *a;
    if (route == "connectors/kinds") return {200, json{{"kinds", kinds}}.dump()};
    if (route == "connectors/list") return {200, json{{"connectors", connectors}}.dump()};
    if (route == "connectors/save") {
      // A body without an id gets one from the size of the store: the first save into an empty
      // store becomes c1. A saved connector starts as connecting and not configured, whatever was
      // sent.
      json c = {{"id", body.value("id", "c" + std::to_string(connectors.size() + 1))},
                {"kind", body["kind"]},
                {"name", body["name"]},
                {"enabled", body["enabled"]},
                {"state", "connecting"},
                {"configured", false}};
      connectors.push_back(c);
      return {200, json{{"connector", c}}.dump()};
    }
    if (route == "connectors/logs") return {200, json{{"logs", logs}}.dump()};
    if (route == "connectors/test") return {200, testAnswer.dump()};
    if (route == "connectors/login_start") {
      ++sessions;
      return {200, json{{"session",
                         {{"id", "s" + std::to_string(sessions)},
                          {"qr_content", "https://login.example/q" + std::to_string(sessions)},
                          {"expires_at", 0}}}}
                       .dump()};
    }
    if (route == "connectors/login_poll") {
      std::string s = "wait";
      // Each poll uses up one scripted state, so the length of the queue fixes how many polls pass
      // before its last state is seen.
      if (!pollStates.empty()) {
        s = pollStates.front();
        pollStates.pop_front();
      }
      return {200, json{{"status", {{"state", s}, {"message", pollMessage}}}}.dump()};
    }
    return {404, R"({"error":{"code":"not_found","message":"没有这个接口"}})"};
  }

 private:
  std::mutex holdMu_;
  std::condition_variable released_;
  bool holdListing_ = false;
};

struct Harness {
  Harness() : core([this](const std::string& r, const json& b) { return state.Serve(r, b); }), app(core) {}
  // Waits for the kinds as well as for the model, because the catalog and the editors in the tests
  // are built from them.
  bool Ready() {
    if (!app.Ready()) return false;
    app->RefreshConnectors();
    return WaitFor([&] { return !app->ConnectorKinds().empty(); });
  }
  // Changes only the core's store. The app learns of the connector with its next listing, so call
  // this before Ready or refresh afterwards.
  void AddConnector(json c) {
    std::lock_guard lock(state.mu);
    state.connectors.push_back(std::move(c));
  }
  // The order of these members matters. The core's callback uses state and the app uses core, so
  // each is built before its user and destroyed after it.
  CoreState state;
  FakeCore core;
  test::AttachedModel app;
};

// Wraps the kind in a full reply and decodes that, so a test gets the same structure as the app
// does from the core.
ConnectorKind MakeKind(const json& j) { return Decode<KindsOut>(json{{"kinds", {j}}}.dump())->kinds.at(0); }

// ---- icon ----

TEST(ConnectorIconTest, StylesByExactKindAndScale) {
  struct Case {
    const char* kind;
    const char* symbol;
    QColor color;
  };
  const QColor gray(142, 142, 147);
  // The lookup is exact: "WeChat" in capitals and the empty kind both get the general bubble in
  // gray. Webhook has a symbol of its own but shares the gray.
  for (const Case& c :
       {Case{"wechat", "message.fill", QColor::fromRgbF(0.13f, 0.68f, 0.36f)},
        Case{"email", "envelope.fill", QColor::fromRgbF(0.92f, 0.55f, 0.14f)}, Case{"webhook", "link", gray},
        Case{"WeChat", "bubble.left.fill", gray}, Case{"", "bubble.left.fill", gray}}) {
    EXPECT_EQ(ConnectorStyle::Symbol(QString::fromLatin1(c.kind)), QString::fromLatin1(c.symbol)) << c.kind;
    EXPECT_EQ(ConnectorStyle::Color(QString::fromLatin1(c.kind)), c.color) << c.kind;
  }
  ConnectorIcon icon(QStringLiteral("wechat"), 40);
  // Both sizes scale with the side of 40: 0.26 of it gives 10.4 for the corner and 0.45 gives 18
  // for the symbol.
  EXPECT_DOUBLE_EQ(icon.CornerRadius(), 10.4);
  EXPECT_DOUBLE_EQ(icon.SymbolSize(), 18);
  EXPECT_EQ(icon.size(), QSize(40, 40));
}

// ---- editor logic ----

TEST(ConnectorEditorTest, LoadValidateAndBody) {
  // Used only for its list of kinds; no core runs in this test.
  CoreState s;
  ConnectorKind feishu = MakeKind(s.kinds[1]);
  Connector a, b;
  a.kind = b.kind = "feishu";
  // Naming: after the kind, numbered past the ones already there.
  EXPECT_EQ(editor::Load({QUuid::createUuid(), feishu, std::nullopt}, {}).name, "飞书");
  // Two connectors of the kind exist, so the new one is number 3. The first of a kind gets the
  // bare name.
  EXPECT_EQ(editor::Load({QUuid::createUuid(), feishu, std::nullopt}, {a, b}).name, "飞书 3");

  ConnectorEditorItem add{QUuid::createUuid(), feishu, std::nullopt};
  EditorState st = editor::Load(add, {});
  // The port starts with its default and the app id empty. The secret is missing here because
  // secrets are kept in a map of their own.
  EXPECT_EQ(st.values, (std::map<std::string, std::string>{{"app_id", ""}, {"port", "8080"}}));
  struct Case {
    std::string appID, secret, port;
    std::optional<std::string> problem;
  };
  // Problems come in field order, one at a time, so a missing App ID hides the missing secret.
  // Blanks count as empty and are trimmed around a number, a minus sign is allowed, and a number
  // of twenty nines is refused because it does not fit in 64 bits.
  for (const Case& c : {Case{"", "", "", "请填写「App ID」"}, Case{"x", "   ", "", "请填写「App Secret」"},
                        Case{"x", "k", " 12 ", std::nullopt}, Case{"x", "k", "-7", std::nullopt},
                        Case{"x", "k", "1a", "「端口」需要是数字"},
                        Case{"x", "k", "99999999999999999999", "「端口」需要是数字"},
                        Case{"x", "k", "+-1", "「端口」需要是数字"}}) {
    st.values["app_id"] = c.appID;
    st.secrets["app_secret"] = c.secret;
    st.values["port"] = c.port;
    EXPECT_EQ(editor::Problem(add, st), c.problem) << c.appID << "|" << c.secret << "|" << c.port;
  }
  st.name = "  我的飞书 \n";
  st.values = {{"app_id", " x "}, {"port", " 12 "}};
  st.secrets = {{"app_secret", " k "}};
  // Name, settings and secrets are sent trimmed, and a new connector has no id in its body. Both
  // sides are parsed, so the order of keys does not matter.
  EXPECT_EQ(
      json::parse(QJsonDocument(editor::SaveBody(add, st)).toJson().toStdString()),
      json::parse(R"({"kind":"feishu","name":"我的飞书","enabled":true,"settings":{"app_id":"x","port":"12"},
                            "secrets":{"app_secret":"k"},"clear_secrets":[]})"));

  // Editing: a stored secret left empty passes and is sent in neither list; cleared, it is required again.
  Connector existing;
  existing.id = "c9";
  existing.kind = "feishu";
  existing.name = "旧";
  existing.enabled = false;
  // The key "stale" is not a field of this kind and must vanish on loading, while the port, which
  // was not stored, gets its default of 8080.
  existing.settings = {{"app_id", "id1"}, {"stale", "x"}};
  existing.secretKeys = {"app_secret"};
  ConnectorEditorItem edit{QUuid::createUuid(), feishu, existing};
  EditorState e = editor::Load(edit, {});
  EXPECT_EQ(e.name, "旧");
  EXPECT_FALSE(e.enabled);
  EXPECT_EQ(e.values, (std::map<std::string, std::string>{{"app_id", "id1"}, {"port", "8080"}}));
  EXPECT_EQ(editor::Problem(edit, e), std::nullopt);
  json body = json::parse(QJsonDocument(editor::SaveBody(edit, e)).toJson().toStdString());
  EXPECT_EQ(body["id"], "c9");
  EXPECT_EQ(body["secrets"], json::object());
  EXPECT_EQ(body["clear_secrets"], json::array());
  // Clearing makes the stored secret count as missing, which brings the problem back, and it puts
  // the key in clear_secrets.
  e.cleared.insert("app_secret");
  EXPECT_EQ(editor::Problem(edit, e), "请填写「App Secret」");
  EXPECT_EQ(json::parse(QJsonDocument(editor::SaveBody(edit, e)).toJson().toStdString())["clear_secrets"],
            json::array({"app_secret"}));
}

TEST(ConnectorEditorTest, LabelsAreNeverCut) {
  Harness h;
  ASSERT_TRUE(h.Ready());
  CoreState s;
  ConnectorEditor ed(*h.app, ConnectorEditorItem{QUuid::createUuid(), MakeKind(s.kinds[2]), std::nullopt},
                     {});
  ed.show();
  QApplication::processEvents();
  int checked = 0;
  for (QLabel* l : ed.findChildren<QLabel*>()) {
    // Hidden, wrapped and empty labels are skipped, since the width of their text on one line says
    // nothing about whether they are cut.
    if (!l->isVisible() || l->wordWrap() || l->text().isEmpty()) continue;
    EXPECT_GE(l->width(), l->fontMetrics().horizontalAdvance(l->text())) << l->text().toStdString();
    checked += l->text() == QStringLiteral("结果回调地址（可选）") ? 1 : 0;
  }
  // Proves that the long label was among those measured; with no visible labels the loop would
  // pass without checking a thing.
  EXPECT_EQ(checked, 1);
  // A field's help stands under the field, not under its label.
  auto helps = ed.findChildren<QLabel*>();
  auto help = std::find_if(helps.begin(), helps.end(), [](QLabel* l) {
    return l->text() == QStringLiteral("处理完成后把结果 POST 到这里");
  });
  ASSERT_NE(help, helps.end());
  QLineEdit* field = ed.FieldEdit("callback_url");
  ASSERT_NE(field, nullptr);
  // Compares where the text begins, not the label's frame, so margins inside the label do not
  // count. Both points are mapped into the editor because the two widgets may have different
  // parents.
  EXPECT_EQ((*help)->mapTo(&ed, (*help)->contentsRect().topLeft()).x(), field->mapTo(&ed, QPoint()).x());
  EXPECT_EQ(test::TextAtTheEdge(ed), std::vector<std::string>{});
  test::Grab(ed, "connector_editor_labels");
}

// ---- screen ----

TEST(ConnectorsScreenTest, SectionsCountsAndUnknownKind) {
  Harness h;
  ASSERT_TRUE(h.Ready());
  ConnectorsView view(*h.app);
  view.resize(1300, 900);
  view.show();
  ASSERT_TRUE(WaitFor([&] { return view.KindCards().size() == 4; }));
  // No connectors: the domestic catalog asks to choose; "CN" in capitals is not domestic.
  EXPECT_EQ(view.SectionTitles(), (QStringList{"选择要接入的 IM", "国内", "海外与其他"}));
  EXPECT_TRUE(view.Cards().isEmpty());
  QStringList order;
  for (auto* k : view.KindCards()) order << QString::fromStdString(k->KindID());
  EXPECT_EQ(order, (QStringList{"wechat", "feishu", "webhook", "odd"}));
  // The window is 1300 wide, yet the column must stop at 940 instead of filling it.
  EXPECT_LE(view.Column()->width(), 940);
  test::Grab(view, "connectors_empty");

  h.AddConnector({{"id", "w1"},
                  {"kind", "wechat"},
                  {"name", "微信"},
                  {"enabled", true},
                  {"state", "connected"},
                  {"configured", true}});
  h.AddConnector(
      {{"id", "w2"}, {"kind", "wechat"}, {"name", "小号"}, {"enabled", true}, {"state", "connecting"}});
  h.AddConnector(
      {{"id", "z1"}, {"kind", "gone"}, {"name", "旧的"}, {"enabled", false}, {"state", "stopped"}});
  // The three connectors are so far only in the core's store, and this fetches them.
  view.Refresh();
  ASSERT_TRUE(WaitFor([&] { return view.Cards().size() == 3; }));
  // Once a connector exists, the added ones get a section of their own and the heading that asked
  // for a choice gives way to one for adding more.
  EXPECT_EQ(view.SectionTitles(), (QStringList{"已添加", "添加连接器", "国内", "海外与其他"}));
  ConnectorKindCard* wechat = view.KindCards()[0];
  EXPECT_TRUE(wechat->Texts().contains("已添加 2"));
  test::Grab(view, "connectors");

  // Adding twice opens two distinct editors; editing a connector of an unknown kind only toasts.
  wechat->Add();
  ConnectorEditor* first = view.Editor();
  ASSERT_TRUE(first);
  // Two wechat connectors are configured, so the suggested name is number 3. The connector of the
  // unknown kind does not count.
  EXPECT_EQ(first->State().name, "微信 3");
  first->close();
  wechat->Add();
  ASSERT_TRUE(view.Editor());
  EXPECT_NE(view.Editor(), first);
  view.Editor()->close();
  // The third card is z1, whose kind "gone" is not in the catalog, so there are no fields to build
  // an editor from.
  view.Edit(view.Cards()[2]->Record());
  ASSERT_TRUE(WaitFor([&] { return h.app->CurrentToast().has_value(); }));
  EXPECT_EQ(h.app->CurrentToast()->text, "不认识的连接器类型：gone");
  EXPECT_TRUE(h.app->CurrentToast()->isError);
}

// A connector's counters follow its status events: the card shows the new count without a refresh
// (the stand-in core lists no count at all).
TEST(ConnectorsScreenTest, CountersFollowStatusEvents) {
  Harness h;
  h.AddConnector({{"id", "w1"},
                  {"kind", "webhook"},
                  {"name", "钩子"},
                  {"enabled", true},
                  {"state", "connected"},
                  {"config", json::object()},
                  {"secrets_set", json::array()}});
  ASSERT_TRUE(h.Ready());
  ASSERT_TRUE(WaitFor([&] { return h.app->Connectors().size() == 1; }));
  // Counted before the screen is built, so that the wait below can tell the screen's own listing
  // from the earlier ones.
  size_t listed = h.core.Calls("connectors/list").size();
  ConnectorsView view(*h.app);
  view.resize(1300, 900);
  view.show();
  // The screen lists the connectors as it opens; the event comes after that listing.
  ASSERT_TRUE(
      WaitFor([&] { return view.Cards().size() == 1 && h.core.Calls("connectors/list").size() > listed; }));
  // A listing still on its way carries no count and may land after the event; the core tells the
  // status again on the next message, as this does.
  std::string status = json{
      {"seq", 9},
      {"type", "connector.status"},
      {"data",
       {{"id", "w1"},
        {"kind", "webhook"},
        {"name", "钩子"},
        {"enabled", true},
        {"state", "connected"},
        {"received", 3},
        {"last_event_at",
         1700000000}}}}.dump();
  int polls = 0;
  ASSERT_TRUE(WaitFor([&] {
    // Pushes the status on the first check and on every twentieth after it, so an event that came
    // before a listing is followed by another.
    if (polls++ % 20 == 0) h.core.Push(status);
    // Qt keeps deferred deletions back until control returns to the event loop. They are carried
    // out here so that replaced cards do not linger while the test waits.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);  // the cards drawn before
    for (ConnectorCard* c : view.Cards()) {
      if (c->Texts().contains(QStringLiteral("已收到 3 条"))) return true;
    }
    return false;
  }));
}

// A listing read before a status event but answered after it leaves the event's counts in place.
TEST(ConnectorsScreenTest, ALateListingNeverPutsOldCountsBack) {
  Harness h;
  h.AddConnector({{"id", "w1"},
                  {"kind", "webhook"},
                  {"name", "钩子"},
                  {"enabled", true},
                  {"state", "connected"},
                  {"received", 1},
                  {"config", json::object()},
                  {"secrets_set", json::array()}});
  ASSERT_TRUE(h.Ready());
  ASSERT_TRUE(
      WaitFor([&] { return h.app->Connectors().size() == 1 && h.app->Connectors()[0].received == 1; }));
  // The order of steps makes the race certain: hold, refresh, wait until the core has copied the
  // old count of 1, push the event with 5, and only then release the listing.
  h.state.HoldListing(true);
  bool listed = false;
  h.app->RefreshConnectors([&] { listed = true; });
  ASSERT_TRUE(WaitFor([&] { return h.state.listingHeld.load(); }));
  h.core.Push(json{{"seq", 9},
                   {"type", "connector.status"},
                   {"data",
                    {{"id", "w1"},
                     {"kind", "webhook"},
                     {"name", "钩子"},
                     {"enabled", true},
                     {"state", "connected"},
                     {"received", 5}}}}
                  .dump());
  // The event has to be applied while the listing is still held, otherwise the test would not show
  // which of the two wins.
  ASSERT_TRUE(WaitFor([&] { return h.app->Connectors()[0].received == 5; }));
  h.state.HoldListing(false);
  // The callback marks the moment the late listing has landed. Checking the count sooner would
  // pass even if the listing then overwrote it.
  ASSERT_TRUE(WaitFor([&] { return listed; }));
  ASSERT_EQ(h.app->Connectors().size(), 1U);
  EXPECT_EQ(h.app->Connectors()[0].received, 5);
}

TEST(ConnectorsScreenTest, CardFactsAndActions) {
  Harness h;
  ASSERT_TRUE(h.Ready());
  ConnectorKind wechat = MakeKind(h.state.kinds[0]), webhook = MakeKind(h.state.kinds[2]);
  // Builds a card straight from a record, without the store or the screen, and without callbacks
  // for its actions.
  auto card = [&](json j, std::optional<ConnectorKind> k) {
    return std::make_unique<ConnectorCard>(*h.app, *Decode<Connector>(j.dump()), k, ConnectorCard::Actions{});
  };
  // The texts in has and lacks are compared with whole texts of the card, not with parts of them.
  // The flags tell whether the login button and the menu entry for resetting the owner exist.
  struct Case {
    json connector;
    std::optional<ConnectorKind> kind;
    QStringList has, lacks;
    bool login, reset;
  };
  const json base = {
      {"id", "c1"}, {"kind", "wechat"}, {"name", "微信"}, {"enabled", true}, {"state", "error"}};
  // Starts from an enabled wechat connector in the error state, with no owner and not configured,
  // and replaces or adds just what a case is about.
  auto with = [&](json extra) {
    json j = base;
    for (auto& [k, v] : extra.items()) j[k] = v;
    return j;
  };
  // An error is shown while the connector is enabled and failing, but not once it is connected or
  // switched off. An owner without a name appears by id. A kind without owners has neither the
  // pairing hint nor the reset entry, an unknown kind keeps both, and a state the card does not
  // know is shown as it came.
  const std::vector<Case> cases = {
      {with({{"owner", "u1"},
             {"owner_name", "小王"},
             {"last_error", "超时"},
             {"received", 1234},
             {"reconnects", 3}}),
       wechat,
       {"所有者 小王", "⚠ 超时", "重连 3 次", "还没有登录，点「扫码登录」用手机确认后即可使用。"},
       {},
       true,
       true},
      {with({{"owner", "u1"}, {"configured", true}, {"state", "connected"}, {"last_error", "旧错"}}),
       wechat,
       {"所有者 u1"},
       {"⚠ 旧错", "还没有登录，点「扫码登录」用手机确认后即可使用。"},
       true,
       true},
      {with({{"pair_code", "K7Q2"}}),
       wechat,
       {"还没有所有者：私聊机器人，发送配对码", "K7Q2"},
       {},
       true,
       true},
      {with({{"name", "甲"}}),
       std::nullopt,
       {"还没有所有者：连接成功后这里会显示配对码", "出错，重试中"},
       {"微信"},
       false,
       true},
      {with({{"enabled", false}, {"last_error", "x"}}),
       wechat,
       {},
       {"⚠ x", "还没有所有者：连接成功后这里会显示配对码"},
       true,
       true},
      {with({{"kind", "webhook"}, {"name", "钩子"}, {"state", "circuit_open"}}),
       webhook,
       {"Webhook", "已熔断"},
       {"还没有所有者：连接成功后这里会显示配对码"},
       false,
       false},
      {with({{"state", "weird"}}), wechat, {"weird"}, {}, true, true},
  };
  // The cases have no names, so the index in each message tells which one failed.
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    auto w = card(c.connector, c.kind);
    QStringList texts = w->Texts();
    for (const QString& t : c.has) EXPECT_TRUE(texts.contains(t)) << i << " " << t.toStdString();
    for (const QString& t : c.lacks) EXPECT_FALSE(texts.contains(t)) << i << " " << t.toStdString();
    EXPECT_EQ(w->LoginButton() != nullptr, c.login) << i;
    QStringList items;
    for (QAction* a : w->Menu()->actions()) items << a->text();
    EXPECT_EQ(items.contains("重置所有者"), c.reset) << i;
  }
  // The received count uses the locale's grouping.
  EXPECT_TRUE(card(cases[0].connector, wechat)
                  ->Texts()
                  .contains(QStringLiteral("已收到 ") + Fmt::Number(1234) + QStringLiteral(" 条")));

  // Copying the pairing code puts exactly the code on the clipboard.
  auto paired = card(cases[2].connector, wechat);
  // The button is found by its object name, so renaming it in the card breaks this line.
  paired->findChild<QToolButton*>(QStringLiteral("copyPairCode"))->click();
  EXPECT_EQ(QApplication::clipboard()->text(), "K7Q2");

  // A failed test with no message says "连接失败"; the switch sends only the enabled flag.
  auto w = card(cases[1].connector, wechat);
  w->Test();
  // Testing is already on when Test returns and goes off with the answer, which the scripted core
  // gives as a failure with an empty error.
  EXPECT_TRUE(w->Testing());
  ASSERT_TRUE(WaitFor([&] { return !w->Testing(); }));
  ASSERT_TRUE(h.app->CurrentToast());
  EXPECT_EQ(h.app->CurrentToast()->text, "连接失败");
  EXPECT_TRUE(h.app->CurrentToast()->isError);
  w->EnableSwitch()->click();
  EXPECT_TRUE(w->EnableSwitch()->isChecked());  // follows the record, not the click
  ASSERT_TRUE(WaitFor([&] { return h.core.Calls("connectors/save").size() == 1; }));
  EXPECT_EQ(
      h.core.Calls("connectors/save")[0].body,
      json::parse(
          R"({"id":"c1","kind":"wechat","name":"微信","enabled":false,"settings":{},"secrets":{},"clear_secrets":[]})"));

  // Deleting asks first; only the confirming answer sends.
  int answer = 1;
  std::vector<Platform::Alert> asked;
  settings::SetAsker([&](const Platform::Alert& a) {
    asked.push_back(a);
    return answer;
  });
  w->Remove();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].title, "删除「微信」？");
  answer = 0;
  w->Remove();
  // The count of exactly one also proves that the first, declined attempt sent nothing.
  ASSERT_TRUE(WaitFor([&] { return h.core.Calls("connectors/delete").size() == 1; }));
  // The asker refers to the local variables answer and asked, so it is removed before they go out
  // of scope.
  settings::SetAsker({});
}

TEST(ConnectorsScreenTest, EditorSavesAndHandsOverToLogin) {
  Harness h;
  ASSERT_TRUE(h.Ready());
  // Shortens the pauses before the login, between polls and before closing, so the whole walk
  // takes milliseconds.
  ConnectorsView::Options o;
  o.loginDelay = 10ms;
  o.login.pollGap = 5ms;
  o.login.closeAfterDone = 10ms;
  ConnectorsView view(*h.app, o);
  view.resize(1000, 800);
  view.show();
  ASSERT_TRUE(WaitFor([&] { return view.KindCards().size() == 4; }));

  // A webhook: nothing required, saved with every non-secret field, closes itself.
  view.KindCards()[2]->Add();
  ConnectorEditor* ed = view.Editor();
  ASSERT_TRUE(ed);
  EXPECT_TRUE(ed->ProblemLabel()->isHidden());
  // Two blanks count as no secret, so the body below has an empty secrets object and no token.
  ed->FieldEdit("token")->setText("  ");
  test::Grab(*ed, "connector_editor");
  ed->SaveButton()->click();
  ASSERT_TRUE(WaitFor([&] { return view.Cards().size() == 1; }));
  EXPECT_EQ(
      h.core.Calls("connectors/save")[0].body,
      json::parse(
          R"({"kind":"webhook","name":"Webhook","enabled":true,"settings":{"callback_url":"","path":""},"secrets":{},"clear_secrets":[]})"));
  // The editor may be gone already or just hidden, and either one means it closed itself.
  ASSERT_TRUE(WaitFor([&] { return !view.Editor() || !view.Editor()->isVisible(); }));

  // A feishu form shows its first missing field at once and refuses to send.
  view.KindCards()[1]->Add();
  ed = view.Editor();
  EXPECT_EQ(ed->ProblemLabel()->text(), "请填写「App ID」");
  ed->SaveButton()->click();
  EXPECT_EQ(h.app->CurrentToast()->text, "请填写「App ID」");
  // The refusal comes before any saving starts, so the editor is free for another try at once.
  EXPECT_FALSE(ed->Saving());
  ed->close();

  // Wechat: "保存并扫码登录" saves, then the login sheet walks waiting → scanned → confirmed.
  {
    std::lock_guard lock(h.state.mu);
    // The states step back from scanned to wait once, and the sheet must still reach the end. The
    // lock is needed because the core may be serving meanwhile.
    h.state.pollStates = {"wait", "scanned", "wait", "scanned", "confirmed"};
  }
  view.KindCards()[0]->Add();
  ed = view.Editor();
  // The button for saving without a login is there because wechat signs in with a code.
  ASSERT_TRUE(ed->SaveOnlyButton());
  EXPECT_EQ(ed->SaveButton()->text(), "保存并扫码登录");
  ed->SaveButton()->click();
  ASSERT_TRUE(WaitFor([&] { return view.LoginSheet() != nullptr; }));
  // The sheet closes itself shortly after the login and may be deleted between two checks. The
  // guarded pointer then turns null, and the waits below accept that as finished.
  QPointer<QRLoginSheet> sheet = view.LoginSheet();
  ASSERT_TRUE(WaitFor([&] { return !sheet || sheet->CurrentPhase() == QRLoginSheet::Phase::Done; }));
  ASSERT_TRUE(WaitFor([&] { return h.app->CurrentToast() && h.app->CurrentToast()->text == "微信 已登录"; }));
  ASSERT_TRUE(WaitFor([&] { return !sheet || !sheet->isVisible(); }));
  // Five scripted states make five polls: one for each, and none after the confirmation.
  EXPECT_EQ(h.core.Calls("connectors/login_poll").size(), 5u);
}

TEST(ConnectorsScreenTest, LoginSheetFailuresAndRestart) {
  Harness h;
  ASSERT_TRUE(h.Ready());
  Connector c;
  c.id = "w1";
  c.name = "微信";
  QRLoginSheet::Options o{5ms, 10ms};
  {
    std::lock_guard lock(h.state.mu);
    h.state.pollStates = {"scanned", "error"};
  }
  {
    QRLoginSheet sheet(*h.app, c, o);
    sheet.show();
    // Read straight after showing, before the session has arrived, so the sheet has no code yet.
    EXPECT_EQ(sheet.StatusText(), "正在获取二维码…");
    ASSERT_TRUE(WaitFor([&] { return sheet.CurrentPhase() == QRLoginSheet::Phase::Failed; }));
    EXPECT_EQ(sheet.StatusText(), "登录失败");  // an empty core message
    EXPECT_EQ(sheet.OverlayText(), "登录失败");
    EXPECT_TRUE(test::Drawable(sheet.OverlayGlyph()->text())) << sheet.OverlayGlyph()->text().toStdString();
    EXPECT_EQ(sheet.RetryButton()->text(), "重试");
    EXPECT_EQ(sheet.CloseButton()->text(), "取消");
    // A failed login is told inside the sheet and raises no toast.
    EXPECT_FALSE(h.app->CurrentToast().has_value());
    // Expiry, then a new code on "重新获取二维码".
    {
      std::lock_guard lock(h.state.mu);
      // Set before the click, because the restarted sheet begins to poll as soon as it has its
      // session.
      h.state.pollStates = {"expired"};
    }
    sheet.RetryButton()->click();
    // A restart drops the old code at once, so nobody scans an outdated one while the new session
    // is on its way.
    EXPECT_EQ(sheet.CurrentPhase(), QRLoginSheet::Phase::Starting);
    EXPECT_FALSE(sheet.ShowsCode());
    ASSERT_TRUE(WaitFor([&] { return sheet.CurrentPhase() == QRLoginSheet::Phase::Expired; }));
    EXPECT_EQ(sheet.RetryButton()->text(), "重新获取二维码");
    EXPECT_TRUE(test::Drawable(sheet.OverlayGlyph()->text())) << sheet.OverlayGlyph()->text().toStdString();
    test::Grab(sheet, "qr_login_expired");
    sheet.RetryButton()->click();
    // The first showing made s1, the retry after the error s2, and this click after the expiry s3.
    // The scripted states are used up, so each further poll answers "wait" and the sheet stays
    // open.
    ASSERT_TRUE(WaitFor([&] { return sheet.Session() && sheet.Session()->id == "s3"; }));
    EXPECT_TRUE(sheet.ShowsCode());
    test::Grab(sheet, "qr_login_waiting");
    // Closing while a poll is held stops polling and shows nothing.
    h.core.Hold("connectors/login_poll");
    size_t polls = h.core.Calls("connectors/login_poll").size();
    // A count above the earlier one means that a poll has gone out since the hold began, so the
    // sheet is closed with a request still unanswered.
    ASSERT_TRUE(WaitFor([&] { return h.core.Calls("connectors/login_poll").size() > polls; }));
    sheet.CloseButton()->click();
    h.core.Unhold("connectors/login_poll");
    // Lets go of the newest poll, the last by index, so that its answer reaches a sheet that is
    // already closed.
    h.core.Release(h.core.IndexOf("connectors/login_poll", h.core.Calls("connectors/login_poll").size() - 1));
    polls = h.core.Calls("connectors/login_poll").size();
    EXPECT_EQ(sheet.CurrentPhase(), QRLoginSheet::Phase::Waiting);
    // A fresh event turn must not start another poll.
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
    EXPECT_EQ(h.core.Calls("connectors/login_poll").size(), polls);
    EXPECT_FALSE(h.app->CurrentToast().has_value());
  }
}

TEST(ConnectorsScreenTest, LogSheet) {
  Harness h;
  ASSERT_TRUE(h.Ready());
  Connector c;
  c.id = "w1";
  c.name = "微信";
  {
    ConnectorLogsSheet sheet(*h.app, c);
    // The sheet starts loading as soon as it is built, without being shown.
    EXPECT_EQ(sheet.Body(), "loading");
    ASSERT_TRUE(WaitFor([&] { return !sheet.Loading(); }));
    EXPECT_EQ(sheet.Body(), "empty");
  }
  {
    std::lock_guard lock(h.state.mu);
    // The entries cover the three directions, a time of zero, an empty chat id and a summary of
    // three lines. Their order is the one the list must keep.
    h.state.logs = json::array({
        {{"id", 3},
         {"connector_id", "w1"},
         {"ts", 1700000000},
         {"direction", "out"},
         {"chat_id", "chat9"},
         {"summary", "已收藏"}},
        {{"id", 2},
         {"connector_id", "w1"},
         {"ts", 0},
         {"direction", "sys"},
         {"chat_id", ""},
         {"summary", "一\n二\n三"}},
        {{"id", 1},
         {"connector_id", "w1"},
         {"ts", 1699999999},
         {"direction", "in"},
         {"chat_id", "chat9"},
         {"summary", "https://a.example"}},
    });
  }
  ConnectorLogsSheet sheet(*h.app, c);
  sheet.show();
  ASSERT_TRUE(WaitFor([&] { return sheet.Body() == "list"; }));
  QTreeWidget* list = sheet.List();
  ASSERT_EQ(list->topLevelItemCount(), 3);
  EXPECT_EQ(list->topLevelItem(0)->text(1), "回复");
  EXPECT_EQ(list->topLevelItem(1)->text(1), "系统");
  EXPECT_EQ(list->topLevelItem(2)->text(1), "收到");
  // A time of zero means none is known, so the cell stays blank and shows no date from 1970.
  EXPECT_EQ(list->topLevelItem(1)->text(0), "");
  // Three lines of summary are cut to the first two, which keeps the rows low.
  EXPECT_EQ(list->topLevelItem(1)->text(2), "一\n二");
  EXPECT_EQ(list->topLevelItem(1)->text(3), "");
  // Two sheets have asked for logs by now, so the last call is the one that belongs to this sheet.
  EXPECT_EQ(h.core.Calls("connectors/logs").back().body, json::parse(R"({"id":"w1","limit":200})"));
  test::Grab(sheet, "connector_logs");
}

}  // namespace
}  // namespace orvane::app
