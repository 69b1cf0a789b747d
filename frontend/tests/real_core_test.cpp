// The screens against the real core: a generated library, a fake model provider, and the
// settings the core validates and stores.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QInputMethodEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>
#include <fstream>

#include <fmt/format.h>

#include "Views/Library/article_list_column.h"
#include "Views/Library/category_edit_sheet.h"
#include "Views/Library/library_list_model.h"
#include "Views/Library/library_view.h"
#include "Views/Search/search_model.h"
#include "Views/Search/search_view.h"
#include "Views/Settings/log_views.h"
#include "Views/Settings/provider_editor.h"
#include "Views/Settings/settings_view.h"
#ifdef ORVANE_HAS_CHARTS
#include "Views/Usage/usage_view.h"
#endif
#include "generated_library.h"
#include "screen_fixtures.h"
#include "testkit/fake_llm.h"

namespace orvane::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::WaitFor;

constexpr const char* kMasterKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
class WithCore : public ::testing::Test {
 protected:
  WithCore()
      : envHome_("ORVANE_HOME", home_.path().string()),
        envXdg_("XDG_CONFIG_HOME", (home_.path() / "config").string()),
        envKey_("ORVANE_MASTER_KEY", std::string(kMasterKey)),
        envDaemon_("ORVANE_DAEMON", std::string(ORVANED_PATH)) {
    AppLog::Start(home_.path(), "test");
    app_ = std::make_unique<AppModel>(platform_);
    app_->Bootstrap();
  }
  ~WithCore() override { app_->Shutdown(); }
  bool Connected() {
    return WaitFor([&] { return app_->connection().state == Connection::State::Ready && app_->eventsLive() && app_->settings(); },
                   60s);
  }

  testkit::TempDir home_;
  test::ScopedEnv envHome_, envXdg_, envKey_, envDaemon_;
  test::FakePlatform platform_;
  std::unique_ptr<AppModel> app_;
};

TEST_F(WithCore, LibraryAndSearchOverAGeneratedLibrary) {
  fs::path root = home_.path() / "notes";
  size_t n = test::GenerateLibrary(root, test::LibrarySize(1200));
  ASSERT_TRUE(Connected());
  std::optional<bool> opened;
  app_->OpenLibrary(root.string(), [&](bool ok) { opened = ok; });
  ASSERT_TRUE(WaitFor([&] { return opened.has_value(); }, 60s));
  ASSERT_TRUE(*opened);
  ASSERT_TRUE(WaitFor([&] { return app_->LibraryReady() && app_->categories().size() == 3; }, 60s));

  LibraryListModel& list = LibraryListModel::Of(*app_);
  LibraryView view(*app_, std::nullopt);
  view.resize(1100, 700);
  view.show();
  ASSERT_TRUE(WaitFor([&] { return list.total() == static_cast<int64_t>(n) && !list.loading(); }, 60s)) << list.total();
  EXPECT_EQ(list.items().size(), 60u);
  EXPECT_EQ(view.Column()->Subtitle(), QLocale().toString(static_cast<qlonglong>(n)) + QStringLiteral(" 篇"));
  view.Column()->List()->scrollToBottom();
  ASSERT_TRUE(WaitFor([&] { return list.items().size() == 120 && !list.loading(); }, 30s));
  test::Grab(view, "core_library_view");
  view.hide();

  SearchView search(*app_);
  search.resize(1100, 700);
  search.show();
  QTest::keyClicks(search.Field(), QStringLiteral("rust "));
  QInputMethodEvent typed;  // Chinese arrives through the input method
  typed.setCommitString(QStringLiteral("缓存"));
  QApplication::sendEvent(search.Field(), &typed);
  SearchModel& sm = SearchModel::Of(*app_);
  ASSERT_TRUE(WaitFor([&] { return sm.searchedQuery() == QStringLiteral("rust 缓存") && !sm.hits().empty(); }, 60s))
      << (sm.error() ? *sm.error() : "");
  EXPECT_EQ(search.ResultState(), QStringLiteral("hits"));
  EXPECT_EQ(sm.Terms(), (QStringList{"rust", "缓存"}));
  test::Grab(search, "core_search_view");

  Category tech;
  for (const Category& c : app_->categories()) {
    if (c.id == "tech") tech = c;
  }
  CategoryEditSheet sheet(*app_, tech);
  sheet.show();
  sheet.DescriptionField()->setPlainText(QStringLiteral("编程、系统与工具"));
  test::Grab(sheet, "core_category_sheet");
  sheet.Save();
  ASSERT_TRUE(WaitFor([&] { return !sheet.isVisible(); }, 30s));
  EXPECT_EQ(app_->toast()->text, "已保存");
  bool described = false;
  for (const Category& c : app_->categories()) described = described || (c.id == "tech" && c.description == "编程、系统与工具");
  EXPECT_TRUE(described);
}

TEST_F(WithCore, ProvidersSettingsUsageAndLogs) {
  auto fake = testkit::FakeLLM::Start("pong");
  ASSERT_TRUE(fake);
  ASSERT_TRUE(Connected());

  // A provider from a preset pointing at the fake: saved, models fetched, tested, default set.
  ProviderEditor ed(*app_, ProviderEditorItem{QUuid::createUuid(), std::nullopt, *ProviderPreset::Find("deepseek")});
  ed.BaseURLField()->setText(QString::fromStdString((*fake)->URL("/v1")));
  ed.KeyField()->setText(QStringLiteral("sk-test-secret"));
  ed.FetchModels();
  ASSERT_TRUE(WaitFor([&] { return ed.busy() == ProviderEditor::Busy::None; }, 60s));
  EXPECT_EQ(ProviderEditor::ParseModels(ed.ModelsField()->toPlainText()), (QStringList{"fake-large", "fake-small"}));
  ASSERT_EQ(app_->providers().size(), 1u);
  EXPECT_TRUE(app_->providers()[0].hasKey);
  EXPECT_TRUE(ed.KeyField()->text().isEmpty()) << "the key is never shown again";
  ed.Test();
  ASSERT_TRUE(WaitFor([&] { return ed.busy() == ProviderEditor::Busy::None; }, 90s));
  EXPECT_TRUE(ed.TestResult()->text().startsWith(QStringLiteral("✔ 连通，"))) << ed.TestResult()->text().toStdString();
  ed.DefaultModelField()->setCurrentIndex(1);
  ed.Done();
  ASSERT_TRUE(WaitFor([&] { return ed.result() == QDialog::Accepted; }, 60s));
  ASSERT_TRUE(app_->roles().count("default"));
  EXPECT_EQ(app_->roles().at("default").model, "fake-large");

  // Collect settings round-trip through the core.
  {
    CollectSettingsView collect(*app_, nullptr, std::chrono::milliseconds(30));
    ASSERT_TRUE(collect.Loaded());
    collect.InputChars()->setValue(30000);
    ASSERT_TRUE(WaitFor([&] { return app_->settings()->collect.summaryInputChars == 30000; }, 30s));
  }
  std::optional<bool> refreshed;
  app_->RefreshSettings([&] { refreshed = true; });
  ASSERT_TRUE(WaitFor([&] { return refreshed.has_value(); }));
  EXPECT_EQ(app_->settings()->collect.summaryInputChars, 30000);

  // Sync: an invalid branch is refused with the core's message and nothing is stored.
  SyncSettingsView sync(*app_);
  sync.RepeatHours()->setValue(5);
  auto* branch = sync.findChildren<QLineEdit*>().at(1);
  branch->setText(QStringLiteral("bad..name"));
  sync.Save();
  ASSERT_TRUE(WaitFor([&] { return app_->toast() && app_->toast()->isError; }, 30s));
  EXPECT_NE(app_->toast()->text.find("分支名称无效"), std::string::npos);
  EXPECT_EQ(app_->settings()->router.repeatWindowHours, 24);
  branch->setText(QString());
  sync.Save();
  ASSERT_TRUE(WaitFor([&] { return app_->settings()->router.repeatWindowHours == 5; }, 30s));

  // The log level goes to the core; the viewer reads the core's lines.
  LogSettingsSection logs(*app_);
  logs.LevelField()->setCurrentIndex(1);
  logs.Save();
  ASSERT_TRUE(WaitFor([&] { return app_->settings()->log.level == "debug"; }, 30s));
  LogsSheet sheet(*app_, nullptr, 30ms);
  ASSERT_TRUE(WaitFor([&] { return !sheet.Loading() && !sheet.Lines().isEmpty(); }, 30s));
  EXPECT_FALSE(sheet.Offline());
  test::Grab(sheet, "core_log_viewer");

#ifdef ORVANE_HAS_CHARTS
  // The test call was metered.
  UsageView usage(*app_);
  usage.resize(1000, 900);
  usage.show();
  ASSERT_TRUE(WaitFor([&] { return usage.Summary() && usage.Summary()->totals.calls >= 1 && !usage.Loading(); }, 30s));
  EXPECT_TRUE(usage.Shown().contains(QStringLiteral("按用途")));
  test::Grab(usage, "core_usage_view");
#endif
}

}  // namespace
}  // namespace orvane::app
