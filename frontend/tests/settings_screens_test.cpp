/*
 * Drives the settings screens, the log viewer, the usage view and a few forms against a fake core,
 * and checks both what the widgets show and which requests they send. Most tests build a Harness,
 * which ties CoreState's JSON store to a FakeCore and to an app model attached to it. They call
 * Ready() before relying on loaded data, act on widgets, then use WaitFor, because answers come
 * back asynchronously. The core's record of calls shows what was sent, and the model shows what
 * came of it. Many expected numbers depend on the values CoreState starts with.
 */
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QSettings>
#include <QSpinBox>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <mutex>

#include "Core/Updater/app_updater.h"
#include "Views/Inbox/job_detail.h"
#include "Views/Library/category_edit_sheet.h"
#include "Views/Reader/article_edit_sheet.h"
#include "Views/Settings/log_views.h"
#include "Views/Settings/model_settings_view.h"
#include "Views/Settings/provider_editor.h"
#include "Views/Settings/provider_presets.h"
#include "Views/Settings/settings_parts.h"
#include "Views/Settings/settings_view.h"
#include "Views/components.h"
#include "Views/theme.h"
#ifdef ORVANE_HAS_CHARTS
#include <QAbstractAxis>
#include <QChart>

#include "Views/Usage/usage_view.h"
#endif
#include "screen_fixtures.h"

namespace orvane::app {
namespace {

using namespace std::chrono_literals;
using test::FakeCore;
using test::json;
using test::WaitFor;

// The core's settings and providers as a small in-memory store behind the fake core.
class CoreState {
 public:
  // Starting values the tests count on: "collect" has ten fields, which the collect test counts in
  // the request. The odd "  ON " is there to be normalised, and 12000 input characters is the base
  // for its spin box steps.
  json settings = {
      {"library",
       {{"root", "/data/notes"},
        {"git",
         {{"enabled", true},
          {"auto_push", false},
          {"remote", "origin"},
          {"branch", ""},
          {"commit_template", "feat: 收藏 {title}"}}}}},
      {"collect",
       {{"summary_mode", "auto"},
        {"summary_input_chars", 12000},
        {"image_policy", "download"},
        {"max_image_mb", 20},
        {"headless_browser", "  ON "},
        {"jina_fallback", true},
        {"classify_llm_fallback", false},
        {"auto_new_category", true},
        {"max_categories", 30},
        {"ack_on_receive", true}}},
      {"network", {{"proxy", ""}}},
      {"router", {{"repeat_window_hours", 24}}},
      {"log", {{"level", "info"}, {"retain_days", 7}, {"error_retain_days", 30}}},
  };
  json providers = json::array();
  json roles = json::object();
  // While true, settings/update answers 400 with a message and leaves the store as it was, which
  // lets a test look at a refused save.
  bool refuseSettings = false;
  // Number for the next provider id. It goes up with every save, edits included, so ids are unique
  // but need not be consecutive.
  int nextID = 1;

  // Answers one request from the store. The lock is held until the answer is built, so overlapping
  // requests see a change whole or not at all. The four routes of BasicAnswer are taken first and
  // never reach the branches below; a route nobody handles gets a 404 with an empty body.
  FakeCore::Answer Serve(const std::string& route, const json& body) {
    std::lock_guard lock(mu);
    if (auto a = test::BasicAnswer(route)) return *a;
    if (route == "settings/get") return {200, settings.dump()};
    if (route == "settings/update") {
      if (refuseSettings) return {400, R"({"error":{"code":"bad_request","message":"代理地址不对"}})"};
      // A section that is sent replaces the stored one whole, with no merging: fields left out of
      // the request are gone from the store. "git" arrives at the top level of the request but is
      // kept under "library".
      for (auto& [k, v] : body.items()) {
        if (k == "git")
          settings["library"]["git"] = v;
        else
          settings[k] = v;
      }
      return {200, settings.dump()};
    }
    if (route == "providers/list") return {200, ProvidersOut()};
    if (route == "providers/save") {
      // The default id is built even when the body brings its own, so nextID moves on each time:
      // create gives p1, an edit of p1 uses up 2, and the next new provider is p3. The key itself
      // is not stored, just whether there is one; clear_key wins over an api_key in the same body.
      json p = {{"id", body.value("id", "p" + std::to_string(nextID++))},
                {"name", body["name"]},
                {"kind", body["kind"]},
                {"base_url", body["base_url"]},
                {"models", body["models"]},
                {"headers", json::object()},
                {"use_proxy", body["use_proxy"]},
                {"has_key", body.contains("api_key") && !body.value("clear_key", false)}};
      for (auto& old : providers) {
        if (old["id"] == p["id"]) {
          // An edit with neither a new key nor clear_key leaves the key alone, so the old flag is
          // carried over. Without this, saving any other field would make the provider look as if
          // it had lost its key.
          if (!body.contains("api_key") && !body.value("clear_key", false)) p["has_key"] = old["has_key"];
          old = p;
          return {200, p.dump()};
        }
      }
      providers.push_back(p);
      return {200, p.dump()};
    }
    if (route == "providers/set_role") {
      // An empty provider name means "no assignment": the role is removed rather than stored
      // blank, so the model then finds no entry for it.
      if (body["provider"] == "")
        roles.erase(body["role"].get<std::string>());
      else
        roles[body["role"].get<std::string>()] = {{"provider", body["provider"]},
                                                  {"model", body["model"]},
                                                  {"max_tokens", body["max_tokens"]},
                                                  {"temperature", body["temperature"]}};
      return {200, ProvidersOut()};
    }
    if (route == "providers/delete") {
      json kept = json::array();
      // Keeps the providers with another id, in their order. Roles that name the deleted provider
      // are not touched, and an unknown id leaves the list as it was.
      for (auto& p : providers)
        if (p["id"] != body["id"]) kept.push_back(p);
      providers = kept;
      return {200, ProvidersOut()};
    }
    if (route == "providers/fetch_models") return {200, R"({"models":["m-large","m-small"]})"};
    if (route == "providers/test") {
      return {200, json{{"ok", true},
                        {"ms", 42},
                        {"reply", "pong"},
                        {"usage", {{"prompt_tokens", 1}, {"completion_tokens", 1}, {"cached_tokens", 0}}},
                        {"error", ""}}
                       .dump()};
    }
    if (route == "system/logs") {
      // The same two lines come back whatever level, source or query is asked for. The viewer's
      // tests therefore check filters by the request that was sent, not by the lines shown.
      return {200, json{{"lines",
                         {"time=2026-01-01T00:00:00.000+08:00 level=INFO msg=\"core ready\"",
                          "time=2026-01-01T00:00:01.000+08:00 level=ERROR msg=\"boom\""}}}
                       .dump()};
    }
    if (route == "system/log_files") {
      return {200, json{{"dir", "/x"},
                        {"total_bytes", 2500},
                        {"retain_days", 7},
                        {"error_retain_days", 30},
                        {"level", "info"},
                        {"dates", {"2026-01-02", "2026-01-01"}},
                        {"files", json::array()}}
                       .dump()};
    }
    // Reports three removed files for a full cleanup and none for an ordinary one, so that both of
    // the section's messages can be reached.
    if (route == "system/log_cleanup")
      return {200, json{{"removed", body.value("all", false) ? 3 : 0}, {"freed_bytes", 4096}}.dump()};
    return {404, ""};
  }
  // Takes no lock of its own: Serve calls it with mu held, and locking a std::mutex twice on one
  // thread is not allowed.
  std::string ProvidersOut() { return json{{"providers", providers}, {"roles", roles}}.dump(); }
  // Held by Serve while it reads or changes the store. Tests reach the fields directly, without
  // it.
  std::mutex mu;
};

struct Harness {
  // The order of the members matters. The core's callback reads state, so state is built first and
  // destroyed last; app is destroyed first, so the model shuts down while its core is still there
  // to answer.
  Harness() : core([this](const std::string& r, const json& b) { return state.Serve(r, b); }), app(core) {}
  // Waits for the settings too, beyond the connection, events, library and categories that
  // AttachedModel::Ready covers. Screens built after this can fill their fields at once.
  bool Ready() {
    return app.Ready() && WaitFor([&] { return app->Settings().has_value(); });
  }
  CoreState state;
  FakeCore core;
  test::AttachedModel app;
};

// ---- presets and the provider editor ----

TEST(ProviderEditorTest, PresetsAndModelLists) {
  const auto& all = ProviderPreset::All();
  ASSERT_EQ(all.size(), 10u);
  EXPECT_EQ(all.front().name, "OpenAI");
  EXPECT_EQ(all.back().name, "其他 OpenAI 兼容接口");
  for (const ProviderPreset& p : all) {
    EXPECT_EQ(p.kind, p.id == "anthropic" ? "anthropic" : "openai") << p.id;
    EXPECT_EQ(p.overseas, p.id == "openai" || p.id == "anthropic" || p.id == "openrouter") << p.id;
    // No trailing slash, so that a path can be joined on without doubling it; a preset may also
    // leave the address empty.
    EXPECT_TRUE(p.baseURL.empty() || p.baseURL.back() != '/') << p.id;
  }
  EXPECT_FALSE(ProviderPreset::Find("ollama")->needsKey);
  EXPECT_NE(*ProviderPreset::Find("openai"), *ProviderPreset::Find("deepseek"));

  // Names are split at ASCII commas and line breaks, trimmed, and empty pieces dropped, so ",,"
  // and the blank line add nothing. The full-width comma below is no separator: it stays inside
  // the name.
  EXPECT_EQ(ProviderEditor::ParseModels(QStringLiteral("gpt-a, gpt-b\n\n  gpt-c ,,")),
            (QStringList{"gpt-a", "gpt-b", "gpt-c"}));
  EXPECT_EQ(ProviderEditor::ParseModels(QStringLiteral("a，b\na")), (QStringList{"a，b", "a"}));
}

TEST(ProviderEditorTest, FetchCreatesTheProviderLaterSavesEditItAndTheKeyIsSentOnce) {
  Harness h;
  ASSERT_TRUE(h.Ready());
  ProviderEditor custom(
      *h.app, ProviderEditorItem{QUuid::createUuid(), std::nullopt, *ProviderPreset::Find("custom")});
  // The custom preset brings no name, and without one there is nothing to save under. Blanks and
  // tabs do not count as a name.
  EXPECT_TRUE(custom.NameField()->text().isEmpty());
  EXPECT_FALSE(custom.SaveButton()->isEnabled());
  custom.NameField()->setText(QStringLiteral(" \t"));
  EXPECT_FALSE(custom.SaveButton()->isEnabled());
  EXPECT_FALSE(custom.ProxyField()->isChecked());

  ProviderEditor ed(
      *h.app, ProviderEditorItem{QUuid::createUuid(), std::nullopt, *ProviderPreset::Find("openrouter")});
  // The openrouter preset, one of the three marked overseas, starts with the proxy on; the custom
  // one above starts with it off.
  EXPECT_TRUE(ed.ProxyField()->isChecked());
  EXPECT_EQ(ed.Title(), QStringLiteral("添加模型供应商"));
  ed.BaseURLField()->setText(QStringLiteral("http://127.0.0.1:9/v1 "));
  ed.KeyField()->setText(QStringLiteral("  sk-secret  "));
  // The item has no id yet, and the core fetches models for a saved provider, so fetching saves
  // first. That is why the one recorded save has an empty model list: the names arrive after it.
  // The blanks around the address and the key are gone from the request.
  ed.FetchModels();
  ASSERT_TRUE(WaitFor([&] { return ed.BusyWith() == ProviderEditor::Busy::None; }));
  auto saves = h.core.Calls("providers/save");
  ASSERT_EQ(saves.size(), 1u);
  EXPECT_EQ(saves[0].body,
            json::parse(R"({"name":"OpenRouter","kind":"openai","base_url":"http://127.0.0.1:9/v1",
      "use_proxy":true,"models":[],"api_key":"sk-secret"})"));
  // After its first save the editor works on the stored provider: the title changes, and the key
  // field is emptied with a hint that leaving it blank keeps the key. Later saves can then leave
  // the key out.
  EXPECT_EQ(ed.Title(), QStringLiteral("编辑「OpenRouter」"));
  EXPECT_TRUE(ed.KeyField()->text().isEmpty());
  EXPECT_TRUE(ed.HadKey());
  EXPECT_EQ(ed.KeyField()->placeholderText(), QStringLiteral("已设置，留空则保持不变"));
  EXPECT_EQ(ed.ModelsField()->toPlainText(), QStringLiteral("m-large\nm-small"));
  EXPECT_EQ(ed.TestModelField()->currentText(), QStringLiteral("m-large"));
  EXPECT_EQ(h.app->CurrentToast()->text, "获取到 2 个模型");
  EXPECT_EQ(h.app->Providers().size(), 1u);

  // Test: saved again under the id, without a key; the result line shows the reply.
  ed.TestModelField()->setCurrentIndex(1);
  ed.Test();
  ASSERT_TRUE(WaitFor([&] { return ed.BusyWith() == ProviderEditor::Busy::None; }));
  // "p1" is the id CoreState gave at the first save. Sending it makes this save an edit instead of
  // a second provider, and with no api_key in the body the core keeps the key it has.
  EXPECT_EQ(h.core.Calls("providers/save").back().body["id"], "p1");
  EXPECT_FALSE(h.core.Calls("providers/save").back().body.contains("api_key"));
  EXPECT_EQ(h.core.Calls("providers/test").back().body, json::parse(R"({"id":"p1","model":"m-small"})"));
  EXPECT_EQ(ed.TestResult()->text(), QStringLiteral("✔ 连通，42 ms，回复：pong"));

  // Clearing and undoing sends neither; clearing sends clear_key only.
  QTest::mouseClick(ed.ClearKeyButton(), Qt::LeftButton);
  QTest::mouseClick(ed.UndoClearButton(), Qt::LeftButton);
  // The editor has not been shown yet, so isVisible() would be false for all its children.
  // isVisibleTo(&ed) asks whether the row would show once the editor does.
  ASSERT_TRUE(ed.DefaultModelRow()->isVisibleTo(&ed)) << "no default role yet";
  auto defaultLabel = [&] {
    for (QLabel* l : ed.findChildren<QLabel*>()) {
      if (l->text() == QStringLiteral("默认模型")) return l;
    }
    // The cast gives this return the same type as the one in the loop; the lambda's return type is
    // deduced, and a bare nullptr would not match QLabel*.
    return static_cast<QLabel*>(nullptr);
  };
  ASSERT_NE(defaultLabel(), nullptr);
  EXPECT_TRUE(defaultLabel()->isVisibleTo(&ed));
  // No model to choose: neither the row nor its label.
  QString models = ed.ModelsField()->toPlainText();
  ed.ModelsField()->setPlainText(QString());
  EXPECT_FALSE(ed.DefaultModelRow()->isVisibleTo(&ed));
  EXPECT_FALSE(defaultLabel()->isVisibleTo(&ed));
  ed.ModelsField()->setPlainText(
      models + QStringLiteral("\nvendor/a-model-with-a-very-long-name-that-goes-on-and-on-2025-preview"));
  ASSERT_TRUE(ed.DefaultModelRow()->isVisibleTo(&ed));
  // Shown with its events processed, so that the layout has placed the labels before their
  // distance from the edge is measured.
  ed.show();
  QApplication::processEvents();
  // The list the picker opens shows the longest name whole.
  QFontMetrics fm(ed.DefaultModelField()->view()->font());
  EXPECT_GE(ed.DefaultModelField()->view()->minimumWidth(),
            fm.horizontalAdvance(
                QStringLiteral("vendor/a-model-with-a-very-long-name-that-goes-on-and-on-2025-preview")));
  EXPECT_EQ(test::TextAtTheEdge(ed), std::vector<std::string>{});
  test::Grab(ed, "provider_editor_default_model");
  // Puts the two fetched names back, because the index chosen on the next line counts on a list of
  // exactly these.
  ed.ModelsField()->setPlainText(models);
  ed.DefaultModelField()->setCurrentIndex(2);  // 先不指定, m-large, m-small
  QTest::mouseClick(ed.ClearKeyButton(), Qt::LeftButton);
  ed.Done();
  // Done() saves and assigns the role through requests, so the dialog closes later. Until then
  // result() is 0, which is Rejected.
  ASSERT_TRUE(WaitFor([&] { return ed.result() == QDialog::Accepted; }));
  json last = h.core.Calls("providers/save").back().body;
  EXPECT_EQ(last["clear_key"], true);
  EXPECT_FALSE(last.contains("api_key"));
  EXPECT_EQ(
      h.core.Calls("providers/set_role").back().body,
      json::parse(R"({"role":"default","provider":"p1","model":"m-small","max_tokens":0,"temperature":0})"));
  // Read from the model and not from the request, so this also shows that the core's answer was
  // taken in. The key flag below is false because clear_key keeps CoreState from carrying the old
  // one over.
  EXPECT_EQ(h.app->Roles().at("default").model, "m-small");
  EXPECT_FALSE(h.app->Providers().at(0).hasKey);
}

TEST(ModelSettingsTest, RolePickersAdvancedLimitsAndDelete) {
  Harness h;
  h.state.providers = json::array({{{"id", "p1"},
                                    {"name", "甲"},
                                    {"kind", "anthropic"},
                                    {"base_url", ""},
                                    {"models", {"a1", "a2"}},
                                    {"headers", json::object()},
                                    {"use_proxy", false},
                                    {"has_key", true}},
                                   {{"id", "p2"},
                                    {"name", "乙"},
                                    {"kind", "openai"},
                                    {"base_url", "https://api.example.com/v1"},
                                    {"models", json::array()},
                                    {"headers", json::object()},
                                    {"use_proxy", false},
                                    {"has_key", false}}});
  // The role points to "gone", a model that p1 does not list, and has limits of its own. Both
  // matter below: the assignment must stay on offer, and the limits must survive a change of
  // model.
  h.state.roles = {
      {"summary", {{"provider", "p1"}, {"model", "gone"}, {"max_tokens", 800}, {"temperature", 0.3}}}};
  ASSERT_TRUE(h.Ready());
  ASSERT_TRUE(WaitFor([&] { return h.app->Providers().size() == 2; }));
  ModelSettingsView view(*h.app);
  view.resize(680, 900);
  view.show();
  // A picker's value is provider id and model joined by this control character, which keeps the
  // two parts apart whatever punctuation a model name contains.
  QChar sep(0x1f);
  auto opts = view.RoleOptions("summary");
  // Four entries: follow the default, a1, a2, and the assigned but unlisted "gone" at index 3.
  // Provider p2 has no models and adds none.
  ASSERT_EQ(opts.size(), 4);
  EXPECT_EQ(opts[0].first, QStringLiteral("跟随默认"));
  EXPECT_EQ(opts[3].second, QStringLiteral("p1") + sep + QStringLiteral("gone"))
      << "the assignment is always offered";
  // The default role has no other role to follow, so its first entry says "not assigned" instead.
  EXPECT_EQ(view.RoleOptions("default")[0].first, QStringLiteral("未指定"));
  EXPECT_EQ(view.RolePicker("summary")->currentIndex(), 3);
  // Limits belong to an assignment. The default role has none here, so there is nothing for the
  // button to edit.
  EXPECT_FALSE(view.AdvancedButton("default")->isEnabled());
  EXPECT_TRUE(view.AdvancedButton("summary")->isEnabled());
  test::Grab(view, "settings_models");

  // Another model keeps the role's limits.
  view.RolePicker("summary")->setCurrentIndex(1);
  // QComboBox sends activated only for a choice made by the user, not for setCurrentIndex, so the
  // test sends it by hand.
  emit view.RolePicker("summary")->activated(1);
  ASSERT_TRUE(WaitFor([&] { return h.app->Roles().at("summary").model == "a1"; }));
  EXPECT_EQ(
      h.core.Calls("providers/set_role").back().body,
      json::parse(R"({"role":"summary","provider":"p1","model":"a1","max_tokens":800,"temperature":0.3})"));

  // The advanced limits: a token count below 1 is sent as 1.
  RoleAdvanced adv(*h.app, "summary", h.app->Roles().at("summary"));
  adv.TokensField()->setText(QStringLiteral("0"));
  // The field counts in tenths: 12 is sent as 1.2, as checked below.
  adv.TemperatureField()->setValue(12);
  adv.Save();
  ASSERT_TRUE(WaitFor([&] { return adv.result() == QDialog::Accepted; }));
  EXPECT_EQ(h.core.Calls("providers/set_role").back().body["max_tokens"], 1);
  EXPECT_DOUBLE_EQ(h.core.Calls("providers/set_role").back().body["temperature"].get<double>(), 1.2);

  // Following the default clears the role.
  emit view.RolePicker("summary")->activated(0);
  // Entry 0 is sent with an empty provider, which makes CoreState erase the role. The wait uses
  // count() because at() would throw once the role has gone.
  ASSERT_TRUE(WaitFor([&] { return h.app->Roles().count("summary") == 0; }));
  EXPECT_EQ(h.core.Calls("providers/set_role").back().body,
            json::parse(R"({"role":"summary","provider":"","model":"","max_tokens":0,"temperature":0})"));

  // Deleting asks first; "取消" sends nothing.
  std::vector<Platform::Alert> asked;
  int answer = 1;
  // Replaces the real question, which would otherwise wait for a person. The function refers to
  // locals of this test, so it is taken out again at the end.
  settings::SetAsker([&](const Platform::Alert& a) {
    asked.push_back(a);
    return answer;
  });
  auto* row = view.findChild<QWidget*>(QStringLiteral("provider:p2"));
  ASSERT_TRUE(row);
  // The delete button is taken to be the last tool button in the row; one added after it would be
  // clicked instead.
  QToolButton* del = row->findChildren<QToolButton*>().back();
  del->click();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].title, "删除「乙」？");
  EXPECT_TRUE(h.core.Calls("providers/delete").empty());
  answer = 0;
  del->click();
  ASSERT_TRUE(WaitFor([&] { return h.app->Providers().size() == 1; }));
  settings::SetAsker({});
}

// ---- collect and sync ----

TEST(SettingsTabsTest, CollectSavesTheWholeSectionOnceAfterChanges) {
  Harness h;
  ASSERT_TRUE(h.Ready());
  // The last argument is the delay before changes are sent, cut to 50 ms here. Changes made within
  // it go out as one request.
  CollectSettingsView view(*h.app, nullptr, 50ms);
  ASSERT_TRUE(view.Loaded());
  EXPECT_EQ(view.BrowserMode()->currentData().toString(), QStringLiteral("auto"));
  // Loading counts as a change: the stored "  ON " is written back as "auto".
  ASSERT_TRUE(WaitFor([&] { return h.core.Calls("settings/update").size() == 1; }));
  json first = h.core.Calls("settings/update")[0].body;
  // Just the "collect" section, but with all ten of its fields: the store replaces a section
  // whole, so a partial one would lose the rest.
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first["collect"].size(), 10u);
  EXPECT_EQ(first["collect"]["headless_browser"], "auto");
  // Waits until the model has the saved value back, so that the steps below start from settled
  // settings and not in the middle of the first save.
  ASSERT_TRUE(WaitFor([&] { return h.app->Settings()->collect.headlessBrowser == "auto"; }));

  // Three steps in a burst: one request with the final value.
  view.InputChars()->stepUp();
  view.InputChars()->stepUp();
  view.InputChars()->stepUp();
  ASSERT_TRUE(WaitFor([&] { return h.core.Calls("settings/update").size() == 2; }));
  // One step is 2000 characters: 12000 + 3 x 2000 = 18000. Sending after each step would have
  // shown 14000 here.
  EXPECT_EQ(h.core.Calls("settings/update")[1].body["collect"]["summary_input_chars"], 18000);
  // Up and back down: nothing to send. The timer has fired once the new-category toggle's
  // change (sent below) has gone out, so a second request proves the first was not sent.
  view.InputChars()->stepUp();
  view.InputChars()->stepDown();
  EXPECT_FALSE(view.AutoNewCategory()->isEnabled()) << "no model fallback: the toggle keeps its value";
  QTest::qWait(0);
  // The answer to the second save has to be in the model first: it is the state against which "up
  // and back down" comes to no change.
  ASSERT_TRUE(WaitFor([&] { return h.app->Settings()->collect.summaryInputChars == 18000; }));
  view.LLMFallback()->setChecked(true);
  ASSERT_TRUE(WaitFor([&] { return h.core.Calls("settings/update").size() == 3; }));
  EXPECT_EQ(h.core.Calls("settings/update")[2].body["collect"]["classify_llm_fallback"], true);
  EXPECT_TRUE(view.AutoNewCategory()->isEnabled());

  // A custom program path, blanks trimmed.
  view.BrowserMode()->setCurrentIndex(2);
  // Entry 2 is the custom path. Choosing it and typing the path fall within one delay, so a single
  // fourth request is expected, carrying the path and not a halfway state.
  view.BrowserPath()->setText(QStringLiteral("/opt/Chromium/chrome "));
  ASSERT_TRUE(WaitFor([&] { return h.core.Calls("settings/update").size() == 4; }));
  EXPECT_EQ(h.core.Calls("settings/update")[3].body["collect"]["headless_browser"], "/opt/Chromium/chrome");
  test::Grab(view, "settings_collect");
}

TEST(SettingsTabsTest, SyncSavesGitNetworkAndRouterOnRequest) {
  Harness h;
  ASSERT_TRUE(h.Ready());
  // Unlike the collect tab, this one sends nothing by itself: edits make it dirty, and Save()
  // sends them.
  SyncSettingsView view(*h.app);
  view.resize(680, 560);
  EXPECT_FALSE(view.Dirty());
  EXPECT_FALSE(view.SaveButton()->isEnabled());
  EXPECT_EQ(view.RepeatHours()->minimum(), 1) << "the core cannot keep 0 as off";

  view.Proxy()->setText(QStringLiteral("  "));
  EXPECT_FALSE(view.Dirty()) << "blanks alone change nothing";
  // The remote is compared as typed, so a trailing blank makes the form dirty, while the proxy is
  // compared without its blanks. Typing the stored value again clears the state, since dirty means
  // "differs from the settings", not "was touched".
  view.Remote()->setText(QStringLiteral("origin "));
  EXPECT_TRUE(view.Dirty());
  view.Remote()->setText(QStringLiteral("origin"));
  EXPECT_FALSE(view.SaveButton()->isEnabled());

  view.GitEnabled()->setChecked(false);
  // Pushing depends on git, so its box is disabled along with it; its stored value is still sent
  // in the request below.
  EXPECT_FALSE(view.AutoPush()->isEnabled());
  view.Proxy()->setText(QStringLiteral(" http://127.0.0.1:7890 "));
  view.RepeatHours()->setValue(48);
  ASSERT_TRUE(view.SaveButton()->isEnabled());
  test::Grab(view, "settings_sync");
  view.Save();
  ASSERT_TRUE(WaitFor(
      [&] { return !view.Dirty() && h.app->CurrentToast() && h.app->CurrentToast()->text == "已保存"; }));
  json body = h.core.Calls("settings/update").back().body;
  // One request carries three whole sections, untouched fields included. The commit template has
  // no part in the edits above, yet it must be there, because the store would drop it otherwise.
  EXPECT_EQ(body, json::parse(R"({"git":{"enabled":false,"auto_push":false,"remote":"origin","branch":"",
      "commit_template":"feat: 收藏 {title}"},"network":{"proxy":"http://127.0.0.1:7890"},"router":{"repeat_window_hours":48}})"));
  // After the save the field shows the trimmed address, the same text as the stored one, so the
  // form does not stay dirty over the blanks.
  EXPECT_EQ(view.Proxy()->text(), QStringLiteral("http://127.0.0.1:7890"));

  // A refused save keeps the form and reports the core's message.
  h.state.refuseSettings = true;
  view.Proxy()->setText(QStringLiteral("bogus"));
  view.Save();
  // The toast of the earlier save may still be up, so waiting for just any toast could end too
  // soon; the error flag tells them apart.
  ASSERT_TRUE(WaitFor([&] { return h.app->CurrentToast() && h.app->CurrentToast()->isError; }));
  EXPECT_EQ(h.app->CurrentToast()->text, "代理地址不对");
  // The form still differs from the settings, so the user can correct the address and save again.
  // The model keeps the last accepted proxy.
  EXPECT_TRUE(view.SaveButton()->isEnabled());
  EXPECT_EQ(h.app->Settings()->network.proxy, "http://127.0.0.1:7890");
}

// ---- logs ----

TEST(LogViewsTest, SettingsSectionAndViewer) {
  Harness h;
  ASSERT_TRUE(h.Ready());
  LogSettingsSection section(*h.app);
  ASSERT_TRUE(WaitFor([&] { return section.UsageLabel()->text().contains(QStringLiteral("0 个文件")); }));
  EXPECT_FALSE(section.SaveButton()->isEnabled());
  section.Retain()->setValue(10);
  // Error logs are to be kept for 3 days but ordinary ones for 10. The error period may not be the
  // shorter one, so it is raised: both go out as 10, and the field shows 10 afterwards.
  section.ErrorRetain()->setValue(3);
  EXPECT_TRUE(section.SaveButton()->isEnabled());
  section.Save();
  ASSERT_TRUE(WaitFor([&] { return !section.Dirty(); }));
  EXPECT_EQ(h.core.Calls("settings/update").back().body,
            json::parse(R"({"log":{"level":"info","retain_days":10,"error_retain_days":10}})"));
  EXPECT_EQ(section.ErrorRetain()->value(), 10);
  // An ordinary cleanup removes 0 files in CoreState and gets the "nothing to clean" message; the
  // full one removes 3 and gets the count.
  section.Cleanup(false);
  ASSERT_TRUE(
      WaitFor([&] { return h.app->CurrentToast() && h.app->CurrentToast()->text == "没有需要清理的日志"; }));
  section.Cleanup(true);
  // rfind with position 0 is a test for the beginning of the text; how the freed size is written
  // is left open.
  ASSERT_TRUE(WaitFor([&] { return h.app->CurrentToast()->text.rfind("已删除 3 个文件，释放 ", 0) == 0; }));

  // The viewer with the core: its lines, its days.
  LogsSheet sheet(*h.app, nullptr, 30ms);
  // Lines and dates come from two routes, system/logs and system/log_files, and may arrive in
  // either order, so both are waited for.
  ASSERT_TRUE(
      WaitFor([&] { return !sheet.Loading() && sheet.Lines().size() == 2 && !sheet.Dates().isEmpty(); }));
  EXPECT_FALSE(sheet.Offline());
  EXPECT_EQ(sheet.Dates(), (QStringList{"2026-01-02", "2026-01-01"}));
  EXPECT_EQ(sheet.Footer()->text(), QStringLiteral("2 行"));
  EXPECT_EQ(h.core.Calls("system/logs").back().body,
            json::parse(R"({"lines":800,"level":"","source":"","date":"","query":""})"));
  // A new source asks at once. Its answer is awaited before the keys: a call that is still on its
  // way when the next one starts may reach the core after it, so the last call the core saw says
  // nothing about which one the sheet shows.
  const size_t before = h.core.Calls("system/logs").size();
  // Entry 3 is sent as source "crash". The level filter does not apply to it and is disabled.
  sheet.Source()->setCurrentIndex(3);
  EXPECT_FALSE(sheet.Level()->isEnabled());
  // Searches all recorded calls instead of looking at the last one, because the order of arrival
  // is not certain.
  auto asked = [&](const char* source, const char* query) {
    return h.core.Any("system/logs",
                      [&](const json& b) { return b["source"] == source && b["query"] == query; });
  };
  ASSERT_TRUE(WaitFor([&] { return !sheet.Loading() && asked("crash", ""); }));
  // Three key presses within the 30 ms delay make one search. A search per key would leave calls
  // for "b" and "bo", which are ruled out below.
  QTest::keyClicks(sheet.Query(), QStringLiteral("boo"));
  ASSERT_TRUE(WaitFor([&] { return !sheet.Loading() && asked("crash", "boo"); }));
  EXPECT_EQ(h.core.Calls("system/logs").size(), before + 2)
      << "the source change, then one search after the keys";
  EXPECT_FALSE(asked("crash", "b") || asked("crash", "bo")) << "no search per key";
  EXPECT_EQ(sheet.Footer()->text(), QStringLiteral("2 行"));
  sheet.CopyButton()->click();
  // Two lines joined by one line break, with none after the last.
  EXPECT_EQ(QGuiApplication::clipboard()->text().count(QLatin1Char('\n')), 1);
  test::Grab(sheet, "log_viewer");

  // An error outranks a warning in the same line wherever it stands. The level must be a whole
  // word, so "level=WARNb" gets no colour, and neither does a line without a level.
  struct Case {
    const char* line;
    const char* color;
  } cases[] = {{"a level=ERROR b", "red"},
               {"a level=WARN b level=ERROR c", "red"},
               {"a level=WARN b", "orange"},
               {"a level=WARNb", ""},
               {"crash record", ""}};
  for (const Case& c : cases)
    EXPECT_EQ(LogsSheet::ColorOf(QString::fromUtf8(c.line)), QString::fromUtf8(c.color)) << c.line;
}

TEST(LogViewsTest, ViewerReadsLocalFilesWithoutTheCore) {
  testkit::TempDir home;
  test::ScopedEnv env("ORVANE_HOME", home.Path().string());
  AppLog::Start(home.Path(), "test");
  // Written to the log file in the temporary data folder, this is the record the sheet has to find
  // without a core. The folder must be set and the log started before it.
  AppLog::Log(LogLevel::Warn, "disk nearly full", {{"free_mb", 12}});
  test::FakePlatform platform;
  AppModel app(platform);  // never connected: no client
  LogsSheet sheet(app, nullptr, 10ms);
  ASSERT_TRUE(WaitFor([&] { return !sheet.Loading(); }));
  EXPECT_TRUE(sheet.Offline());
  bool found = false;
  for (const QString& l : sheet.Lines()) found = found || l.contains(QStringLiteral("disk nearly full"));
  EXPECT_TRUE(found);
  EXPECT_FALSE(sheet.Dates().isEmpty());
}

// ---- the window, about and general ----

TEST(SettingsWindowTest, WaitsForTheCoreThenShowsFiveTabs) {
  Harness h;
  // Built before the wait, so this same window has to change from its waiting state to the tabs
  // when the settings arrive. The idle model at the end never connects, and its window stays
  // waiting.
  SettingsView view(*h.app);
  ASSERT_TRUE(h.Ready());
  ASSERT_FALSE(view.Waiting());
  QStringList labels;
  for (int i = 0; i < view.Tabs()->count(); ++i) labels << view.Tabs()->tabText(i);
  EXPECT_EQ(labels, (QStringList{"通用", "模型", "收藏", "同步与网络", "关于"}));
  view.show();
  test::Grab(view, "settings_general");
  view.Tabs()->setCurrentIndex(4);
  auto* about = qobject_cast<AboutSettingsView*>(view.Tabs()->currentWidget());
  ASSERT_TRUE(about);
  ASSERT_TRUE(WaitFor([&] { return about->Status()->text() == QStringLiteral("运行中"); }));
  // The state is a still dot in the state's colour beside its word; the header starts with the
  // app's icon tile.
  QImage dot = about->StatusDot()->grab().toImage();
  // Samples the middle of the dot, away from its softened rim. Red and green may differ from the
  // theme's green by less than 40 in sum, which leaves room for rendering.
  QColor centre = dot.pixelColor(dot.width() / 2, dot.height() / 2);
  EXPECT_LT(std::abs(centre.green() - Theme::Green().green()) + std::abs(centre.red() - Theme::Green().red()),
            40);
  EXPECT_FALSE(about->StatusDot()->Pulsing());
  // The word keeps the window's ordinary text colour; the state's colour is in the dot alone.
  EXPECT_EQ(about->Status()->palette().color(QPalette::WindowText),
            view.palette().color(QPalette::WindowText));
  EXPECT_EQ(about->IconTile()->size(), QSize(56, 56));
  QImage tile = about->IconTile()->grab().toImage();
  // Distance from the accent colour as the sum of three channel differences: 0 for the same
  // colour, 765 at most. Above 60 counts as another colour, below it as the tile's ground.
  auto fromAccent = [](const QColor& c) {
    return std::abs(c.red() - Theme::Accent().red()) + std::abs(c.green() - Theme::Accent().green()) +
           std::abs(c.blue() - Theme::Accent().blue());
  };
  EXPECT_GT(fromAccent(tile.pixelColor(0, 0)), 60) << "rounded corners";
  // Middle column, close to the bottom edge: clear of the rounded corners and below the symbol, so
  // the bare ground is sampled.
  QColor base = tile.pixelColor(28, 52);
  EXPECT_LT(fromAccent(base), 60);
  int white = 0;
  for (int y = 0; y < tile.height(); ++y)
    for (int x = 0; x < tile.width(); ++x) white += tile.pixelColor(x, y).lightness() > 240 ? 1 : 0;
  EXPECT_GT(white, 20) << "the symbol in white";
  auto* update = about->findChild<UpdateSettingsSection*>();
  ASSERT_TRUE(update);
  EXPECT_EQ(update->Explanation()->text(),
            QStringLiteral("这一版 Orvane 不会自动更新。有新版本时，请到官网下载安装。"));
  test::Grab(view, "settings_about");

  // Every tab speaks of this desktop: no texts of another one.
  for (int i = 0; i < view.Tabs()->count(); ++i) {
    // Gathers label texts, button texts and the hints of empty fields, tab by tab, hidden widgets
    // included, so that a wording shown only in some state is checked as well.
    QStringList texts;
    for (QLabel* l : view.Tabs()->widget(i)->findChildren<QLabel*>()) texts << l->text();
    for (QAbstractButton* b : view.Tabs()->widget(i)->findChildren<QAbstractButton*>()) texts << b->text();
    for (QLineEdit* e : view.Tabs()->widget(i)->findChildren<QLineEdit*>()) texts << e->placeholderText();
    for (const QString& t : texts) {
      for (const char* foreign : {"/Applications", ".app/", "Orvane.app", "访达", "Finder", "make backend",
                                  "不是安装包", "系统自带"}) {
        EXPECT_FALSE(t.contains(QString::fromUtf8(foreign)))
            << view.Tabs()->tabText(i).toStdString() << ": " << t.toStdString();
      }
    }
  }

  test::FakePlatform platform;
  AppModel idle(platform);
  SettingsView waiting(idle);
  EXPECT_TRUE(waiting.Waiting());
}

TEST(SettingsWindowTest, UpdaterWithoutAComponentStaysUnavailable) {
  struct Case {
    // Availability takes both the leading flag and a key: an empty key or a false flag is enough
    // to turn it off, even with a feed address present.
    UpdaterSetup setup;
    bool available;
  } cases[] = {
      {{true, "https://example.com/feed", "key"}, true},
      {{true, "https://example.com/feed", ""}, false},
      {{false, "https://example.com/feed", "key"}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(AppUpdater(c.setup).IsAvailable(), c.available);
  EXPECT_FALSE(AppUpdater::Shared().IsAvailable());
  // Starting an updater that is not available does nothing and records no failure.
  AppUpdater::Shared().Start();
  EXPECT_FALSE(AppUpdater::Shared().Failure());
  // An available setup cannot start here: its failure is kept once.
  AppUpdater broken({true, "f", "k"});
  // The second start must not add to or change the message left by the first.
  broken.Start();
  broken.Start();
  EXPECT_EQ(broken.Failure(), "找不到 更新组件");
}

#ifdef ORVANE_HAS_CHARTS
// ---- usage ----

TEST(UsageViewTest, PointsRankingSavingsAndTheScreen) {
  UsageSummary s;
  s.byDay = {{"2026-03-10", 1, 100, 10}, {"2026-03-01", 1, 5, 5}, {"2026-03-10", 2, 200, 20}};
  auto points = UsageView::Points(s, 7, QDate(2026, 3, 10));
  // Two points a day, input then output, for the 7 days ending on March 10: March 4 comes first
  // and the bucket of March 1 falls outside. March 10 is at 12 and 13, and a day without a bucket
  // gets zeros.
  ASSERT_EQ(points.size(), 14u);
  EXPECT_EQ(points.front().day, QDate(2026, 3, 4));
  EXPECT_EQ(points[12].tokens, 200) << "the later bucket of a day wins";
  EXPECT_EQ(points[13].kind, QStringLiteral("输出"));
  EXPECT_EQ(points[0].tokens, 0);
  EXPECT_TRUE(UsageView::Points(s, 0, QDate(2026, 3, 10)).empty());

  // The chart's dates: a few, evenly apart, today's last, each with room for itself.
  struct {
    int64_t days;
    size_t labels, every;
  } const spans[] = {{7, 7, 1}, {30, 6, 5}, {90, 7, 13}};
  // Counts back from the last day in equal steps. For 30 days and a step of 5 that is 29, 24, 19,
  // 14, 9, 4: six labels. For 90 days and a step of 13 it is 89 down to 11: seven.
  for (const auto& span : spans) {
    auto labels = UsageView::DayLabels(UsageView::Points(s, span.days, QDate(2026, 3, 10)));
    ASSERT_EQ(labels.size(), span.labels) << span.days;
    EXPECT_EQ(labels.back(),
              (std::pair<size_t, QString>(static_cast<size_t>(span.days - 1), QStringLiteral("03-10"))));
    for (size_t i = 1; i < labels.size(); ++i)
      EXPECT_EQ(labels[i].first - labels[i - 1].first, span.every) << span.days;
  }

  // Ranked by input plus output: b has 50, the others 10 each, and these come out as a, c, d.
  auto ranked = UsageView::Ranked({{"a", 1, 5, 5}, {"b", 1, 50, 0}, {"c", 1, 10, 0}, {"d", 1, 0, 10}});
  std::vector<std::string> keys;
  for (const auto& b : ranked) keys.push_back(b.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"b", "a", "c", "d"}));
  // Saved reckons 1,000,000 tokens per collected article less what was used, and not below zero:
  // 2,000,000 - 2,500,000 gives 0, and 3,000,000 - 1,500 gives 2,998,500.
  EXPECT_EQ(UsageView::Saved({2, 1000000, 1500000, 0, 0, 0}), 0);
  EXPECT_EQ(UsageView::Saved({3, 1000, 500, 0, 0, 0}), 2998500);

  QString today = QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd"));
  QString yesterday = QDate::currentDate().addDays(-1).toString(QStringLiteral("yyyy-MM-dd"));
  // Atomic because the core's callback reads it while the test switches it.
  std::atomic<bool> empty = false;
  FakeCore core([&](const std::string& route, const json&) {
    if (auto a = test::BasicAnswer(route)) return *a;
    if (route == "usage/summary") {
      if (empty) {
        return FakeCore::Answer{
            200,
            R"({"totals":{"calls":0,"prompt_tokens":0,"completion_tokens":0,"cached_tokens":0,"failed":0},
          "by_day":[],"by_role":[],"by_model":[],"jobs":{"collected":0,"tokens_in":0,"tokens_out":0,"avg_per_job":0,
          "zero_token_jobs":0,"duplicate_jobs":0}})"};
      }
      json sum = {
          {"totals",
           {{"calls", 12},
            {"prompt_tokens", 84000},
            {"completion_tokens", 12500},
            {"cached_tokens", 0},
            {"failed", 3}}},
          {"by_day",
           {{{"key", today.toStdString()},
             {"calls", 8},
             {"prompt_tokens", 60000},
             {"completion_tokens", 9000}},
            {{"key", yesterday.toStdString()},
             {"calls", 4},
             {"prompt_tokens", 24000},
             {"completion_tokens", 3500}}}},
          {"by_role",
           {{{"key", "summary"}, {"calls", 10}, {"prompt_tokens", 80000}, {"completion_tokens", 12000}},
            {{"key", "test"}, {"calls", 2}, {"prompt_tokens", 4000}, {"completion_tokens", 500}}}},
          {"by_model",
           {{{"key", "m-small"}, {"calls", 12}, {"prompt_tokens", 84000}, {"completion_tokens", 12500}}}},
          {"jobs",
           {{"collected", 5},
            {"tokens_in", 80000},
            {"tokens_out", 12000},
            {"avg_per_job", 18400.5},
            {"zero_token_jobs", 2},
            {"duplicate_jobs", 1}}}};
      return FakeCore::Answer{200, sum.dump()};
    }
    return FakeCore::Answer{404, ""};
  });
  test::AttachedModel app(core);
  ASSERT_TRUE(app.Ready());
  // The view remembers the chosen period in the settings, so a leftover value would hide the
  // default of 30 days.
  QSettings().remove(QStringLiteral("usage.days"));
  UsageView view(*app);
  view.resize(1000, 900);
  view.show();
  ASSERT_TRUE(WaitFor([&] { return view.Summary().has_value() && !view.Loading(); }));
  EXPECT_EQ(view.Days(), 30);
  EXPECT_EQ(core.Calls("usage/summary").back().body, json::parse(R"({"days":30})"));
  QStringList shown = view.Shown();
  // 84000 + 12500 = 96500 is written as 96k. Below, the "test" role's 4500 keeps a decimal as
  // 4.5k, and the comparison is 5 x 1,000,000 - 92,000 = 4,908,000, written as 4.9M.
  EXPECT_EQ(shown[0], QStringLiteral("总 token|96k|输入 84k · 输出 12k"));
  EXPECT_EQ(shown[1], QStringLiteral("模型调用|12|其中 3 次失败"));
  EXPECT_EQ(shown[2], QStringLiteral("每篇收藏平均|18k|共收藏 5 篇"));
  EXPECT_EQ(shown[3], QStringLiteral("0 token 完成|2|含 1 次判重"));
  EXPECT_TRUE(shown.contains(QStringLiteral("摘要 / 分类|92k")));
  EXPECT_TRUE(shown.contains(QStringLiteral("连通测试|4.5k")));
  EXPECT_TRUE(shown.contains(QStringLiteral("和以前相比|4.9M")));
  test::Grab(view, "usage_view");
  view.SetDays(90);
  ASSERT_TRUE(WaitFor([&] {
    return core.Calls("usage/summary").back().body == json::parse(R"({"days":90})") && !view.Loading();
  }));
  // 90 days: the axis writes nothing of its own ("…" in every slot), and the dates the chart
  // writes stand apart, inside the chart, today's last, at a wide and at a narrow width.
  for (int width : {1000, 640}) {
    view.resize(width, 900);
    // The resize reaches the chart through pending events; the label rectangles are read after
    // they have run.
    QCoreApplication::processEvents();
    auto* chart = view.findChild<DayChartView*>();
    ASSERT_NE(chart, nullptr);
    for (QAbstractAxis* axis : chart->chart()->axes(Qt::Horizontal)) EXPECT_FALSE(axis->labelsVisible());
    auto labels = chart->Labels();
    ASSERT_GE(labels.size(), 3u) << width;
    EXPECT_EQ(labels.back().second, QDate::currentDate().toString(QStringLiteral("MM-dd")));
    for (size_t i = 0; i < labels.size(); ++i) {
      const QRectF& r = labels[i].first;
      EXPECT_TRUE(QRectF(chart->rect()).contains(r)) << width << " " << labels[i].second.toStdString();
      if (i > 0) {
        // Strictly less: neighbouring dates may not even touch.
        EXPECT_LT(labels[i - 1].first.right(), r.left()) << width;
      }
    }
  }
  view.resize(1000, 900);
  QCoreApplication::processEvents();
  test::Grab(view, "usage_view_90");
  view.SetDays(30);
  ASSERT_TRUE(WaitFor([&] {
    return core.Calls("usage/summary").back().body == json::parse(R"({"days":30})") && !view.Loading();
  }));

  // A recorded use reloads; a period with nothing shows the notice.
  empty = true;
  // Taken before the event is pushed, so that the reload it causes is the one call more that is
  // waited for.
  size_t n = core.Calls("usage/summary").size();
  core.Push(R"({"seq":2,"type":"usage.recorded","ts":2,"data":{}})");
  ASSERT_TRUE(WaitFor([&] { return core.Calls("usage/summary").size() == n + 1 && !view.Loading(); }));
  ASSERT_TRUE(WaitFor([&] { return view.Shown().contains(QStringLiteral("这段时间没有用到模型")); }));

  // A burst of recorded uses is folded into few loads, the last of them after the burst; the
  // chart and the cards are kept and refilled, not made anew.
  empty = false;
  ASSERT_TRUE(WaitFor([&] { return !view.Loading(); }));
  // The period is the same, but the view still shows the empty notice. Asking again loads the
  // figures, and the wait below ends once the chart is back.
  view.SetDays(30);
  ASSERT_TRUE(WaitFor([&] { return !view.Loading() && view.findChild<DayChartView*>() != nullptr; }));
  // A QPointer turns null when its chart is deleted, so a new chart that happened to get the same
  // address would not pass for the old one.
  QPointer<DayChartView> chart = view.findChild<DayChartView*>();
  const int loadsBefore = view.Loads();
  const int64_t revision = app->UsageRevision();
  QElapsedTimer burst;
  burst.start();
  for (int i = 0; i < 50; ++i)
    core.Push(json{{"seq", 3 + i}, {"type", "usage.recorded"}, {"ts", 3}, {"data", json::object()}}.dump());
  ASSERT_TRUE(WaitFor([&] { return app->UsageRevision() == revision + 50; }));
  // The model counts one revision per event, so a loaded revision of +50 means the last load took
  // in the whole burst and none of its events was left out.
  ASSERT_TRUE(WaitFor([&] { return view.LoadedRevision() == revision + 50 && !view.Loading(); }));
  // The allowance grows with the time taken: a burst settled after 2.4 s may cost 2 + 2 = 4 loads,
  // far from the 50 of one load per event.
  EXPECT_LE(view.Loads() - loadsBefore, 2 + burst.elapsed() / 1000) << "about one load a second at most";
  EXPECT_EQ(view.findChild<DayChartView*>(), chart.data());
  EXPECT_EQ(view.findChildren<DayChartView*>().size(), 1);
  view.SetDays(7);
  ASSERT_TRUE(
      WaitFor([&] { return core.Calls("usage/summary").back().body == json::parse(R"({"days":7})"); }));
  // The chosen period is kept for the next view; it is removed again so that it does not carry
  // over.
  EXPECT_EQ(QSettings().value(QStringLiteral("usage.days")).toInt(), 7);
  QSettings().remove(QStringLiteral("usage.days"));
}
#endif

// Tab leaves every multi-line field of a form for the next control; it never types a tab.
TEST(FormFieldsTest, TabMovesFocusOutOfEveryMultiLineField) {
  Harness h;
  ASSERT_TRUE(h.Ready());
  Category category;
  category.id = "tech";
  category.name = "技术";
  Article article;
  article.id = "a1";
  article.title = "一篇文章";
  Job job;
  job.id = "j1";
  job.state = jobs::State::NeedsDecision;
  // The option asks for text, which gives the card an input field to test.
  Decision decision{
      "fetch_blocked", "怎么办？", {{"paste", "我把正文贴给你", "provide_text", true}}, std::nullopt};
  CategoryEditSheet sheet(*h.app, category);
  ArticleEditSheet edit(*h.app, article);
  DecisionCard card(*h.app, job, decision);
  ProviderEditor provider(
      *h.app, ProviderEditorItem{QUuid::createUuid(), std::nullopt, *ProviderPreset::Find("custom")});
  struct {
    const char* name;
    QWidget* window;
    QPlainTextEdit* field;
  } const fields[] = {{"category description", &sheet, sheet.DescriptionField()},
                      {"edit sheet summary", &edit, edit.SummaryField()},
                      {"decision answer", &card, card.Input()},
                      {"provider models", &provider, provider.ModelsField()}};
  for (const auto& f : fields) {
    ASSERT_NE(f.field, nullptr) << f.name;
    f.window->show();
    f.window->activateWindow();
    // Keyboard focus needs an active window, so this is waited for before the field is focused.
    // Each window is hidden at the end of its round to make way for the next.
    ASSERT_TRUE(QTest::qWaitForWindowActive(f.window)) << f.name;
    f.field->setPlainText(QStringLiteral("第一行"));
    f.field->setFocus(Qt::OtherFocusReason);
    ASSERT_TRUE(WaitFor([&] { return f.field->hasFocus(); })) << f.name;
    QTest::keyClick(f.field, Qt::Key_Tab);
    // Two separate checks: the unchanged text shows that no tab character was typed, the lost
    // focus that the key moved on to another control.
    EXPECT_EQ(f.field->toPlainText(), QStringLiteral("第一行")) << f.name;
    EXPECT_FALSE(f.field->hasFocus()) << f.name << " kept the focus";
    f.window->hide();
  }
}

}  // namespace
}  // namespace orvane::app
