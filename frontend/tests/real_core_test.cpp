// The screens against the real core: a generated library, a fake model provider, and the
// settings the core validates and stores.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <QAbstractScrollArea>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QInputMethodEvent>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSpinBox>
#include <QTest>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextDocument>
#include <algorithm>
#include <fstream>

#include "Views/Assistant/chat_model.h"
#include "Views/Health/agent_fix_sheet.h"
#include "Views/Health/fix_sheet.h"
#include "Views/Health/health_view.h"
#include "Views/Library/article_list_column.h"
#include "Views/Library/category_edit_sheet.h"
#include "Views/Library/library_list_model.h"
#include "Views/Library/library_view.h"
#include "Views/Reader/article_reader.h"
#include "Views/Search/search_model.h"
#include "Views/Search/search_view.h"
#include "Views/Settings/log_views.h"
#include "Views/Settings/provider_editor.h"
#include "Views/Settings/settings_view.h"
#include "Views/main_view.h"
#include "Views/screen_registry.h"
#include "Views/theme.h"
#ifdef ORVANE_HAS_CHARTS
#include "Views/Usage/usage_view.h"
#endif
#include "Core/api_client.h"
#include "Util/qt_text.h"
#include "generated_library.h"
#include "screen_fixtures.h"
#include "testkit/fake_llm.h"

namespace orvane::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::WaitFor;

// Runs the app's screens and models against the real core, each test in a scratch home of its own.
// A test typically writes a library to disk, waits for the connection, opens the library through
// AppModel, and then works the widgets through their fields and buttons. Answers arrive later, so
// steps are separated by WaitFor on a condition the answer brings about. Checks compare what the
// screen shows with what AppModel, the core or the disk holds. Where a model provider is needed, a
// local fake with a fixed reply takes its place, and test::Grab takes pictures along the way.
constexpr const char* kMasterKey = "AAUIAtANDqtOTPzRFC1OWrPPAwXKESOQNOeeKrhjHt1=";
// GoogleTest builds a new fixture object for each TEST_F, so every test starts with an empty home
// and a newly bootstrapped AppModel.
class WithCore : public ::testing::Test {
 protected:
  // The environment is set in the initializer list, which runs before the body, so it is in place
  // by the time AppModel is built and Bootstrap runs.
  WithCore()
      : envHome_("ORVANE_HOME", home_.Path().string()),
        envXdg_("XDG_CONFIG_HOME", (home_.Path() / "config").string()),
        envKey_("ORVANE_MASTER_KEY", std::string(kMasterKey)),
        envDaemon_("ORVANE_DAEMON", std::string(ORVANED_PATH)) {
    AppLog::Start(home_.Path(), "test");
    app_ = std::make_unique<AppModel>(platform_);
    app_->Bootstrap();
  }
  // A destructor's body runs before the members are destroyed, so Shutdown still finds the home
  // directory, the environment and the platform in place.
  ~WithCore() override { app_->Shutdown(); }
  // Waits for three things that arrive separately: a ready connection, a live event stream and the
  // settings. Tests assert this first because they read app_->Settings() directly afterwards.
  bool Connected() {
    return WaitFor([&] {
      return app_->CurrentConnection().state == Connection::State::Ready && app_->EventsLive() &&
             app_->Settings();
    });
  }

  // Declaration order matters from here on. The environment values are built from home_.Path(),
  // and AppModel is built on platform_. Members are destroyed in reverse, so the model goes first
  // and the directory last.
  testkit::TempDir home_;
  test::ScopedEnv envHome_, envXdg_, envKey_, envDaemon_;
  test::FakePlatform platform_;
  std::unique_ptr<AppModel> app_;
};

TEST_F(WithCore, LibraryAndSearchOverAGeneratedLibrary) {
  fs::path root = home_.Path() / "notes";
  // The generator returns how many articles it wrote, and later checks compare with that count
  // rather than with 1200, because LibrarySize decides the actual size. The paging check below
  // needs at least 120 articles.
  size_t n = test::GenerateLibrary(root, test::LibrarySize(1200));
  ASSERT_TRUE(Connected());
  // Empty means no answer yet, while false means the open failed. The wait is for any answer, and
  // the assertion after it is for success.
  std::optional<bool> opened;
  app_->OpenLibrary(root.string(), [&](bool ok) { opened = ok; });
  ASSERT_TRUE(WaitFor([&] { return opened.has_value(); }));
  ASSERT_TRUE(*opened);
  // A successful open does not yet mean that the contents have reached the model, so readiness and
  // the three categories are waited for separately.
  ASSERT_TRUE(WaitFor([&] { return app_->LibraryReady() && app_->Categories().size() == 3; }));

  // The view gets its list from this same model, so the test can read totals and loading state
  // here while it operates the view.
  LibraryListModel& list = LibraryListModel::Of(*app_);
  LibraryView view(*app_, std::nullopt);
  view.resize(1100, 700);
  view.show();
  ASSERT_TRUE(WaitFor([&] { return list.Total() == static_cast<int64_t>(n) && !list.Loading(); }))
      << list.Total();
  // The first load brings a page of 60. Scrolling to the end asks for the next one, which makes 60
  // + 60 = 120 items while the total stays at n.
  EXPECT_EQ(list.Items().size(), 60u);
  // The subtitle writes the count with the locale's digit grouping, so the expected text is built
  // the same way instead of with plain digits.
  EXPECT_EQ(view.Column()->Subtitle(), QLocale().toString(static_cast<qlonglong>(n)) + QStringLiteral(" 篇"));
  view.Column()->List()->scrollToBottom();
  ASSERT_TRUE(WaitFor([&] { return list.Items().size() == 120 && !list.Loading(); }));
  test::Grab(view, "core_library_view");
  view.hide();

  SearchView search(*app_);
  search.resize(1100, 700);
  search.show();
  // The trailing space belongs to the query: the text committed below follows it, which gives
  // "rust 缓存" and so two search terms.
  QTest::keyClicks(search.Field(), QStringLiteral("rust "));
  QInputMethodEvent typed;  // Chinese arrives through the input method
  typed.setCommitString(QStringLiteral("缓存"));
  QApplication::sendEvent(search.Field(), &typed);
  SearchModel& sm = SearchModel::Of(*app_);
  // Waiting for the complete query text keeps an answer to an earlier part of the typing, such as
  // "rust" alone, from passing as the result.
  ASSERT_TRUE(WaitFor([&] {
    return sm.SearchedQuery() == QStringLiteral("rust 缓存") && !sm.Hits().empty();
  })) << (sm.Error() ? *sm.Error() : "");
  EXPECT_EQ(search.ResultState(), QStringLiteral("hits"));
  EXPECT_EQ(sm.Terms(), (QStringList{"rust", "缓存"}));
  // Every article's text holds both words: the page of hits is full, and the count says so.
  ASSERT_EQ(sm.Hits().size(), static_cast<size_t>(SearchModel::kLimit));
  // The 50 is spelled out in the expected text, so this line has to change together with
  // SearchModel::kLimit.
  EXPECT_EQ(search.SectionHeader()->text(), QStringLiteral("前 50 条结果（最多显示 50 条）"));
  // Titles hold the words too, and their summaries do not: each snippet still shows a word.
  for (const SearchHit& h : sm.Hits()) {
    // The snippet is lowered first because contains() is case-sensitive here; a snippet that says
    // "Rust" counts too.
    QString snippet = Q(h.snippet).toLower();
    EXPECT_TRUE(snippet.contains(QStringLiteral("rust")) || snippet.contains(QStringLiteral("缓存")))
        << h.article.title << ": " << h.snippet;
  }
  test::Grab(search, "core_search_view");

  Category tech;
  // The sheet edits a copy of the category taken from the app's current list. Were "tech" not in
  // it, the copy would stay default-constructed and the description check at the end would fail.
  for (const Category& c : app_->Categories()) {
    if (c.id == "tech") tech = c;
  }
  CategoryEditSheet sheet(*app_, tech);
  sheet.show();
  sheet.DescriptionField()->setPlainText(QStringLiteral("编程、系统与工具"));
  test::Grab(sheet, "core_category_sheet");
  sheet.Save();
  // The sheet closes itself once the save has gone through, so its disappearance is the sign that
  // the answer is in.
  ASSERT_TRUE(WaitFor([&] { return !sheet.isVisible(); }));
  EXPECT_EQ(app_->CurrentToast()->text, "已保存");
  bool described = false;
  // The new description is looked up in the app's own categories, not in the sheet, to show that
  // the edit reached the shared model.
  for (const Category& c : app_->Categories())
    described = described || (c.id == "tech" && c.description == "编程、系统与工具");
  EXPECT_TRUE(described);
}

// Over a library that is no git repository, neither the sync settings nor the assistant's
// hand-over promise commits; once the library is one, both speak of git again.
TEST_F(WithCore, GitIsPromisedOnlyForARepository) {
  fs::path root = home_.Path() / "notes";
  // The generated folder gets no git init here, and that is what makes it a library without a
  // repository.
  test::GenerateLibrary(root, 3);
  ASSERT_TRUE(Connected());
  std::optional<bool> opened;
  app_->OpenLibrary(root.string(), [&](bool ok) { opened = ok; });
  ASSERT_TRUE(WaitFor([&] { return opened.has_value(); }));
  ASSERT_TRUE(*opened);
  ASSERT_TRUE(WaitFor([&] { return app_->LibraryReady(); }));
  ASSERT_TRUE(app_->Settings()->library.git.enabled) << "commits are on by default";

  SyncSettingsView sync(*app_);
  sync.resize(680, 560);
  sync.show();
  // Whether the library is a repository is only known after an answer, so the notice is waited for
  // before the switches are read.
  ASSERT_TRUE(WaitFor([&] { return sync.NotRepository()->isVisible(); }));
  // Commits are enabled in the settings, yet both git switches are locked. The proxy field does
  // not depend on a repository and stays usable.
  EXPECT_FALSE(sync.GitEnabled()->isEnabled());
  EXPECT_FALSE(sync.AutoPush()->isEnabled());
  EXPECT_TRUE(sync.Proxy()->isEnabled());
  test::Grab(sync, "core_sync_not_repository");
  // A binding without an audit behind it: reading gives nothing and writing is dropped. The
  // introduction's wording can be checked without one.
  AuditBinding none{[] { return std::optional<AuditReport>(); }, [](const AuditReport&) {}};
  {
    // This sheet lives in a scope of its own and is gone before the repository is made. A second
    // one is built afterwards for the other wording.
    AgentFixSheet sheet(*app_, AgentFixTarget{{}, "全部 1 个问题", 1}, none);
    QStringList points = sheet.IntroPoints();
    ASSERT_EQ(points.size(), 4);
    for (const QString& p : points) EXPECT_FALSE(p.contains(QStringLiteral("Git"))) << p.toStdString();
    EXPECT_EQ(points.back(), AgentFixSheet::UndoPoint(false));
  }

  std::optional<bool> repository;
  // A failed call and an answer saying "no repository" both become false, so the assertion below
  // covers the two cases at once.
  app_->API()->Post<GitStatus>(QStringLiteral("library/git_init"), QJsonObject{}, 60.0,
                               [&](CallResult<GitStatus> r) { repository = r && r->isRepo; });
  ASSERT_TRUE(WaitFor([&] { return repository.has_value(); }));
  ASSERT_TRUE(*repository);
  // The repository was made by a direct call and not through this view, so the view is hidden and
  // shown again before the change is looked for.
  sync.hide();
  sync.show();
  ASSERT_TRUE(WaitFor([&] { return !sync.NotRepository()->isVisible(); }));
  EXPECT_TRUE(sync.GitEnabled()->isEnabled());
  EXPECT_TRUE(sync.AutoPush()->isEnabled());
  AgentFixSheet sheet(*app_, AgentFixTarget{{}, "全部 1 个问题", 1}, none);
  // The points can change after the sheet is built, once it knows about the repository. That is
  // why this waits, and why the points are fetched anew on each try.
  ASSERT_TRUE(WaitFor([&] { return sheet.IntroPoints().back() == AgentFixSheet::UndoPoint(true); }));
  EXPECT_EQ(sheet.IntroPoints().front(), AgentFixSheet::RepairPoint(true));
}

// The reader over the real core: a long summary opens at the title, a tag and the author narrow
// the list of all notes and show their chips, deleting closes the reader, and opening another
// library drops the article of the one before.
TEST_F(WithCore, ReaderTagsDeleteAndLibrarySwitch) {
  fs::path root = home_.Path() / "notes";
  test::GenerateLibrary(root, 30);
  ASSERT_TRUE(Connected());
  std::optional<bool> opened;
  app_->OpenLibrary(root.string(), [&](bool ok) { opened = ok; });
  ASSERT_TRUE(WaitFor([&] { return opened.has_value(); }));
  ASSERT_TRUE(*opened);
  ASSERT_TRUE(WaitFor([&] { return app_->LibraryReady() && app_->Categories().size() == 3; }));

  LibraryListModel& list = LibraryListModel::Of(*app_);
  LibraryView view(*app_, std::nullopt);
  view.resize(1100, 620);
  view.show();
  ASSERT_TRUE(WaitFor([&] { return list.Total() == 30 && !list.Loading(); })) << list.Total();
  // Taken as a copy, because the list reloads several times below and its items are replaced while
  // the test still needs this id and author.
  Article target = list.Items().at(3);

  // One article gets two tags of its own and a summary taller than the view.
  std::string summary;
  // Forty paragraphs, each ended by a blank line, are meant to overflow a reader 620 pixels high.
  // The scroll bar check below confirms that they do.
  for (int i = 0; i < 40; ++i)
    summary += fmt::format("摘要第 {} 段：这一段只是为了让摘要比窗口还高。\n\n", i);
  std::optional<bool> updated;
  // The update goes straight to the core. The reader is built only after the answer, so its first
  // load already has the long summary and both tags.
  app_->API()->Post<ArticleOut>(
      "library/update",
      QJsonObject{{"id", Q(target.id)},
                  {"tags", QJsonArray{QStringLiteral("并发"), QStringLiteral("CPU")}},
                  {"summary", Q(summary)}},
      std::nullopt, [&](CallResult<ArticleOut> r) { updated = r.has_value(); });
  ASSERT_TRUE(WaitFor([&] { return updated.has_value(); }));
  ASSERT_TRUE(*updated);
  view.hide();

  ArticleReader reader(*app_, target.id);
  reader.resize(1100, 620);
  reader.show();
  // Loaded alone is not enough: the scroll position is only worth reading once the whole text has
  // been drawn as well.
  ASSERT_TRUE(WaitFor([&] {
    return reader.CurrentState() == ArticleReader::State::Loaded && reader.FullyDrawn();
  })) << reader.ErrorText().toStdString();
  QApplication::processEvents();
  // A range above zero proves that the text is taller than the view. Without it, a scroll position
  // of 0 on the next line would say nothing.
  EXPECT_GT(reader.Body()->verticalScrollBar()->maximum(), 0);
  EXPECT_EQ(reader.Body()->verticalScrollBar()->value(), 0);
  test::Grab(reader, "core_reader_long_summary");

  // A tag: the list of all notes, narrowed to it, with its chip.
  auto link = [&](const QString& text) {
    // Walks the document block by block and fragment by fragment, and returns the target of the
    // first link whose text contains the given words. If there is none it returns an empty QUrl.
    for (QTextBlock b = reader.Body()->document()->begin(); b.isValid(); b = b.next()) {
      for (auto it = b.begin(); !it.atEnd(); ++it) {
        QTextCharFormat f = it.fragment().charFormat();
        if (f.isAnchor() && it.fragment().text().contains(text)) return QUrl(f.anchorHref());
      }
    }
    return QUrl();
  };
  // The signal is emitted directly, so the link needs no pixel position and does not have to be
  // scrolled into view. What follows is what the reader does on a real click.
  emit reader.Body()->anchorClicked(link(QStringLiteral("并发")));
  // Checked without a wait: the sidebar has already moved to the list of all notes when the signal
  // returns. The narrowed list arrives later.
  EXPECT_EQ(app_->Sidebar(), (SidebarItem{SidebarItem::Screen::Library, std::nullopt}));
  view.show();
  ASSERT_TRUE(WaitFor([&] { return list.Tag() && list.Total() == 1 && !list.Loading(); })) << list.Total();
  EXPECT_EQ(list.Items().at(0).id, target.id);
  ASSERT_EQ(view.Column()->Chips().size(), 1);
  EXPECT_TRUE(
      static_cast<QPushButton*>(view.Column()->Chips()[0])->text().startsWith(QStringLiteral("标签：并发")));
  test::Grab(view, "core_library_tag_filter");

  // The author as well: both filters hold, two chips.
  emit reader.Body()->anchorClicked(link(Q(target.author)));
  ASSERT_TRUE(
      WaitFor([&] { return list.Author() && !list.Loading() && view.Column()->Chips().size() == 2; }));
  // The target carries the tag and was written by this author, so adding the second filter to the
  // first still leaves exactly one article.
  EXPECT_EQ(list.Total(), 1);
  // Dropping the tag shows that the author filter works by itself: more than one article must come
  // back, and each must be by that author.
  list.SetTag(std::nullopt);
  ASSERT_TRUE(WaitFor([&] { return !list.Tag() && !list.Loading() && list.Total() > 1; }));
  for (const Article& a : list.Items()) EXPECT_EQ(a.author, target.author);
  // Clearing the last filter brings back the full list, which the count after the deletion relies
  // on.
  list.SetAuthor(std::nullopt);

  // Deleting: the question, the core's trash, "已删除", and the pane back to its empty state.
  std::vector<Platform::Alert> asked;
  // The asker is static, so it applies beyond this one reader, and it holds a reference to the
  // local vector. It is therefore removed right after the deletion. Answering 0 lets the deletion
  // go ahead.
  ArticleReader::SetAsker([&](const Platform::Alert& a) {
    asked.push_back(a);
    return 0;
  });
  // The article is opened in the library view as well, so that its right pane has a reader that
  // the deletion must close.
  app_->SetOpenArticle(target.id);
  ASSERT_EQ(view.RightState(), QStringLiteral("reader"));
  reader.Delete(reader.Detail()->ref);
  ArticleReader::SetAsker({});
  ASSERT_TRUE(WaitFor([&] { return app_->CurrentToast() && app_->CurrentToast()->text == "已删除"; }))
      << (app_->CurrentToast() ? app_->CurrentToast()->text : "");
  // The asker was already removed when this is checked, so the one recorded question was asked
  // while Delete was still running.
  ASSERT_EQ(asked.size(), 1U);
  EXPECT_NE(asked[0].text.find(".orvane/trash"), std::string::npos);
  EXPECT_EQ(app_->OpenArticle(), std::nullopt);
  EXPECT_EQ(view.RightState(), QStringLiteral("empty"));
  EXPECT_TRUE(fs::exists(root / ".orvane" / "trash"));
  reader.hide();

  // Another library: the article open in the first one is closed.
  fs::path other = home_.Path() / "other";
  test::GenerateLibrary(other, 5);
  // 30 articles less the deleted one make 29. Waiting for that count keeps the item picked next
  // from being the deleted article.
  ASSERT_TRUE(WaitFor([&] { return list.Total() == 29 && !list.Loading(); }));
  app_->SetOpenArticle(list.Items().at(0).id);
  ASSERT_EQ(view.RightState(), QStringLiteral("reader"));
  // Without the reset, the true left over from the first library would end the wait at once.
  opened.reset();
  app_->OpenLibrary(other.string(), [&](bool ok) { opened = ok; });
  ASSERT_TRUE(WaitFor([&] { return opened.has_value(); }));
  ASSERT_TRUE(*opened);
  // No wait here: the old article must already be closed when the callback reports that the other
  // library is open.
  EXPECT_EQ(app_->OpenArticle(), std::nullopt);
  EXPECT_EQ(view.RightState(), QStringLiteral("empty"));
  ASSERT_TRUE(WaitFor([&] { return list.Total() == 5 && !list.Loading(); })) << list.Total();
  test::Grab(view, "core_library_switched");
}

// The steps build on one another. The provider saved first is the one tested, and its test call is
// what the usage screen counts at the end.
TEST_F(WithCore, ProvidersSettingsUsageAndLogs) {
  auto fake = testkit::FakeLLM::Start("pong");
  ASSERT_TRUE(fake);
  ASSERT_TRUE(Connected());

  // A provider from a preset pointing at the fake: saved, models fetched, tested, default set.
  ProviderEditor ed(*app_,
                    ProviderEditorItem{QUuid::createUuid(), std::nullopt, *ProviderPreset::Find("deepseek")});
  // The preset's address is replaced by the fake's, so fetching models and testing both go to the
  // local server.
  ed.BaseURLField()->setText(QString::fromStdString((*fake)->URL("/v1")));
  ed.KeyField()->setText(QStringLiteral("sk-test-secret"));
  // The provider has not been saved yet. Fetching saves it first, which is why one provider with a
  // stored key exists afterwards and the key field is empty.
  ed.FetchModels();
  ASSERT_TRUE(WaitFor([&] { return ed.BusyWith() == ProviderEditor::Busy::None; }));
  EXPECT_EQ(ProviderEditor::ParseModels(ed.ModelsField()->toPlainText()),
            (QStringList{"fake-large", "fake-small"}));
  ASSERT_EQ(app_->Providers().size(), 1u);
  EXPECT_TRUE(app_->Providers()[0].hasKey);
  EXPECT_TRUE(ed.KeyField()->text().isEmpty()) << "the key is never shown again";
  ed.Test();
  ASSERT_TRUE(WaitFor([&] { return ed.BusyWith() == ProviderEditor::Busy::None; }));
  EXPECT_TRUE(ed.TestResult()->text().startsWith(QStringLiteral("✔ 连通，")))
      << ed.TestResult()->text().toStdString();
  // Index 1 is "fake-large", as the role check below confirms.
  ed.DefaultModelField()->setCurrentIndex(1);
  ed.Done();
  ASSERT_TRUE(WaitFor([&] { return ed.result() == QDialog::Accepted; }));
  // Asserted before at(), which would throw if the role were missing.
  ASSERT_TRUE(app_->Roles().count("default"));
  EXPECT_EQ(app_->Roles().at("default").model, "fake-large");

  // Collect settings round-trip through the core.
  {
    CollectSettingsView collect(*app_, nullptr, std::chrono::milliseconds(30));
    ASSERT_TRUE(collect.Loaded());
    // Changing the value is enough: the view saves by itself after the 30 ms delay given above,
    // without a call to Save.
    collect.InputChars()->setValue(30000);
    ASSERT_TRUE(WaitFor([&] { return app_->Settings()->collect.summaryInputChars == 30000; }));
  }
  std::optional<bool> refreshed;
  // The settings are fetched again after the view is gone, so the value compared next is the one
  // the core stored and not just one the app remembered.
  app_->RefreshSettings([&] { refreshed = true; });
  ASSERT_TRUE(WaitFor([&] { return refreshed.has_value(); }));
  EXPECT_EQ(app_->Settings()->collect.summaryInputChars, 30000);

  // Sync: an invalid branch is refused with the core's message and nothing is stored.
  SyncSettingsView sync(*app_);
  // This valid change goes into the same save as the invalid branch, to show that a refusal stores
  // none of it.
  sync.RepeatHours()->setValue(5);
  // The branch field is found by position, as the second line edit among the view's children. A
  // line edit added ahead of it would shift the index.
  auto* branch = sync.findChildren<QLineEdit*>().at(1);
  branch->setText(QStringLiteral("bad..name"));
  sync.Save();
  ASSERT_TRUE(WaitFor([&] { return app_->CurrentToast() && app_->CurrentToast()->isError; }));
  EXPECT_NE(app_->CurrentToast()->text.find("分支名称无效"), std::string::npos);
  // The stored value is still 24 and not the 5 entered above, so the refusal covered the whole
  // save.
  EXPECT_EQ(app_->Settings()->router.repeatWindowHours, 24);
  // Only the branch is cleared. The 5 is still in its field, and the next save stores it.
  branch->setText(QString());
  sync.Save();
  ASSERT_TRUE(WaitFor([&] { return app_->Settings()->router.repeatWindowHours == 5; }));

  // The log level goes to the core; the viewer reads the core's lines.
  LogSettingsSection logs(*app_);
  // Index 1 stands for "debug", as the wait below shows.
  logs.LevelField()->setCurrentIndex(1);
  logs.Save();
  ASSERT_TRUE(WaitFor([&] { return app_->Settings()->log.level == "debug"; }));
  LogsSheet sheet(*app_, nullptr, 30ms);
  ASSERT_TRUE(WaitFor([&] { return !sheet.Loading() && !sheet.Lines().isEmpty(); }));
  EXPECT_FALSE(sheet.Offline());
  test::Grab(sheet, "core_log_viewer");

#ifdef ORVANE_HAS_CHARTS
  // The test call was metered.
  UsageView usage(*app_);
  usage.resize(1000, 900);
  usage.show();
  // A lower bound, because the check only needs the editor's test call to have been counted,
  // whatever else was metered.
  ASSERT_TRUE(
      WaitFor([&] { return usage.Summary() && usage.Summary()->totals.calls >= 1 && !usage.Loading(); }));
  EXPECT_TRUE(usage.Shown().contains(QStringLiteral("按用途")));
  test::Grab(usage, "core_usage_view");
#endif
}

// Every screen of the main window at the common window sizes, over a library with something to
// fix: no button is cut short, crowds its label or runs past the edge of what shows it. Each is
// grabbed as a picture.
TEST_F(WithCore, EveryScreenFitsTheCommonWindowSizes) {
  fs::path root = home_.Path() / "notes";
  test::GenerateLibrary(root, 9);
  // The author's name and mail are passed with -c, so the commit does not depend on a git
  // configuration on the machine.
  std::string git = fmt::format("git -C '{}' -c user.name=t -c user.email=t@example.com", root.string());
  // The commands are joined with &&, so a zero status means that init, add and commit all
  // succeeded.
  ASSERT_EQ(std::system((git + " init -q && " + git + " add -A && " + git + " commit -q -m start").c_str()),
            0);
  // Removed after the commit and before the library is opened, which leaves the audit an article
  // without its text. The health screen below must have something to list.
  fs::remove(root / "articles/tech/a000003/article.md");
  ASSERT_TRUE(Connected());
  std::optional<bool> opened;
  app_->OpenLibrary(root.string(), [&](bool ok) { opened = ok; });
  ASSERT_TRUE(WaitFor([&] { return opened.has_value(); }));
  ASSERT_TRUE(*opened);
  ASSERT_TRUE(WaitFor([&] { return app_->LibraryReady(); }));

  RegisterScreens();
  MainView main(*app_);
  // Six screens, or seven when built with charts. At two window sizes that gives 12 or 14
  // pictures.
  const std::pair<SidebarItem::Screen, const char*> screens[] = {
      {SidebarItem::Screen::Inbox, "inbox"},           {SidebarItem::Screen::Library, "library"},
      {SidebarItem::Screen::Search, "search"},         {SidebarItem::Screen::Assistant, "assistant"},
      {SidebarItem::Screen::Connectors, "connectors"}, {SidebarItem::Screen::Health, "health"},
#ifdef ORVANE_HAS_CHARTS
      {SidebarItem::Screen::Usage, "usage"},
#endif
  };
  for (QSize size : {QSize(1280, 800), QSize(1920, 1080)}) {
    main.resize(size);
    main.show();
    for (const auto& [screen, name] : screens) {
      app_->SetSidebar({screen, std::nullopt});
      // Settled: the screen's calls answered and what they brought laid out.
      ASSERT_TRUE(WaitFor([&] { return app_->API() && app_->API()->InFlight() == 0; })) << name;
      // Pending layout requests are delivered first and the remaining events after them, so the
      // buttons are measured at their final sizes.
      QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
      QCoreApplication::processEvents();
      if (screen == SidebarItem::Screen::Health) {
        // The cast gives null when a different screen is showing, which also makes this a check
        // that the sidebar change took effect.
        auto* health = qobject_cast<HealthView*>(main.Detail()->Current());
        ASSERT_NE(health, nullptr);
        // No calls in flight does not mean that the audit is finished, so the health screen is
        // waited for by its own state and then laid out once more.
        ASSERT_TRUE(WaitFor([&] { return health->Audit() && !health->Auditing() && health->Git(); }));
        ASSERT_FALSE(health->GroupRows().empty()) << "the health screen has something to fix";
        QCoreApplication::processEvents();
      }
      // Compared with an empty list instead of tested for emptiness, so that a failure prints the
      // offending buttons. The label passed in reads like "health 1280x800".
      EXPECT_EQ(test::CrampedButtons(main, fmt::format("{} {}x{}", name, size.width(), size.height())),
                std::vector<std::string>{});
      EXPECT_EQ(test::TextAtTheEdge(main), std::vector<std::string>{}) << name;
      // The width in the name, as in "window_health_1280", keeps the pictures of the two sizes
      // apart.
      test::Grab(main, fmt::format("window_{}_{}", name, size.width()).c_str());
    }
  }
}

// A library broken by hand: a stray file, an image gone, an article folder removed. The screen
// shows the groups and tiles of the core's audit, the repair runs dry and then for real with a
// commit, the hand-over opens a health-fix conversation with the assistant, and the Git,
// classifier and maintenance cards show what the core reports.
TEST_F(WithCore, HealthOfALibraryBrokenByHand) {
  fs::path root = home_.Path() / "notes";
  test::GenerateLibrary(root, 9);
  fs::path pictured = root / "articles/life/a000001";
  fs::create_directories(pictured / "images");
  // The stream is a temporary that closes at the end of the statement, so the file is complete
  // before git adds it. The line appended to the article next makes this an image that can later
  // go missing.
  std::ofstream(pictured / "images/p1.png") << "not really a png, but a file the text points at";
  std::ofstream(pictured / "article.md", std::ios::app) << "\n![图](images/p1.png)\n";
  // The library is under git with its history, so that what goes missing can come back from it;
  // one article never made it into a commit.
  std::string git = fmt::format("git -C '{}' -c user.name=t -c user.email=t@example.com", root.string());
  // Everything is staged, then the folder of a000002 is taken out again before the commit. It
  // exists on disk but in no history, so it will count as the one uncommitted change and cannot be
  // restored later.
  ASSERT_EQ(std::system((git + " init -q && " + git + " add -A && " + git +
                         " reset -q articles/reading/a000002 && " + git + " commit -q -m start")
                            .c_str()),
            0);
  // And it has a remote to sync with.
  fs::path remote = home_.Path() / "remote.git";
  // The remote is a bare repository inside the scratch home, so syncing needs no network. The push
  // with -u also sets the upstream branch.
  ASSERT_EQ(
      std::system(
          fmt::format(
              "git init -q --bare '{}' && {} remote add origin '{}' && {} push -q -u origin HEAD 2>/dev/null",
              remote.string(), git, remote.string(), git)
              .c_str()),
      0);
  auto fake = testkit::FakeLLM::Start("好的，我先用自动修复处理能确定的问题。");
  ASSERT_TRUE(fake);
  ASSERT_TRUE(Connected());
  std::optional<bool> opened;
  app_->OpenLibrary(root.string(), [&](bool ok) { opened = ok; });
  ASSERT_TRUE(WaitFor([&] { return opened.has_value(); }));
  ASSERT_TRUE(*opened);
  ASSERT_TRUE(WaitFor([&] { return app_->LibraryReady(); }));

  HealthView::Options options;
  options.refreshDelay = 200ms;
  options.agentFix.settleDelay = 50ms;
  HealthView view(*app_, options);
  view.resize(1000, 1500);
  view.show();
  // All three answers are needed before going on, because the lines below read the Git status and
  // the audit directly.
  ASSERT_TRUE(WaitFor([&] { return view.Audit() && view.Git() && view.Classifier() && !view.Auditing(); }));

  ASSERT_TRUE(view.Git()->enabled);
  QStringList gitRows = view.GitTexts();
  EXPECT_TRUE(gitRows.contains(QStringLiteral("远端：") + QString::fromStdString(remote.string())))
      << gitRows.join("|").toStdString();
  EXPECT_TRUE(gitRows.contains(QStringLiteral("状态：1 处改动还没提交"))) << gitRows.join("|").toStdString();
  // The second tile is the Git one. Its single change is the article folder that was kept out of
  // the commit.
  EXPECT_EQ(view.Tiles()[1]->Value(), QStringLiteral("1 处未提交"));

  // Broken by hand.
  std::ofstream(root / "articles/tech/a000003/notes.txt") << "a file the library does not know";
  fs::remove(pictured / "images/p1.png");
  fs::remove_all(root / "articles/reading/a000002");
  view.ReauditButton()->click();
  // Waiting for dir_missing to appear, and not just for the audit to stop, keeps the earlier audit
  // from passing as the new one.
  ASSERT_TRUE(
      WaitFor([&] { return !view.Auditing() && view.Audit() && view.Audit()->counts.count("dir_missing"); }));
  std::map<std::string, AuditGroup> groups;
  for (const AuditGroup& g : view.Groups()) groups[g.id] = g;
  // Asserted first because operator[] on the map would quietly create an empty group for a missing
  // id.
  ASSERT_TRUE(groups.count("stray_file") && groups.count("image_missing") && groups.count("dir_missing"))
      << view.Groups().size();
  // The repair offered depends on the history. The folder was never committed, so only its dead
  // entry can be dropped, while the image is in the first commit and can be restored. The stray
  // file gets no automatic repair.
  EXPECT_EQ(groups["dir_missing"].fixKinds, (std::vector<std::string>{"drop_dead_entries"}));
  EXPECT_EQ(groups["image_missing"].fixKinds, (std::vector<std::string>{"restore_missing"}));
  EXPECT_TRUE(groups["stray_file"].fixKinds.empty());
  EXPECT_FALSE(groups["stray_file"].AgentHelps());
  ASSERT_EQ(view.Tiles().size(), 3);
  const int64_t before = health::IssueTotal(view.Audit());
  EXPECT_EQ(view.Tiles()[0]->Value(), QString::number(before) + QStringLiteral(" 个问题"));
  EXPECT_TRUE(view.Tiles()[0]->Caption().startsWith(QStringLiteral("检查了 9 篇文章 · ")))
      << view.Tiles()[0]->Caption().toStdString();
  EXPECT_TRUE(view.Tiles()[1]->Value().endsWith(QStringLiteral(" 处未提交")))
      << view.Tiles()[1]->Value().toStdString();
  EXPECT_EQ(view.Tiles()[1]->Color(), Theme::Orange());
  QStringList rows;
  for (AuditGroupView* row : view.GroupRows()) {
    // Each group is expanded before its texts are collected, so the single issues are there to be
    // read and not only the group titles.
    row->SetExpanded(true);
    rows << row->IssueTexts();
  }
  EXPECT_TRUE(rows.contains(QStringLiteral("多余文件 notes.txt"))) << rows.join("|").toStdString();
  EXPECT_TRUE(rows.contains(QStringLiteral("目录不存在：articles/reading/a000002")))
      << rows.join("|").toStdString();
  ASSERT_TRUE(view.AgentAllButton());
  test::Grab(view, "health_core_screen");

  // The image comes back from the history; restoring what the last commit holds commits nothing.
  view.OpenFix("restore_missing");
  FixSheet* fix = view.FixSheetShown();
  ASSERT_TRUE(fix);
  EXPECT_EQ(fix->Title(), QStringLiteral("从 Git 历史恢复"));
  // Opening the sheet starts a dry run. Waiting ends with a plan or with a failure, and the
  // assertion below prints the failure.
  ASSERT_TRUE(WaitFor([&] { return fix->Shown() != FixSheet::Content::Waiting; }));
  ASSERT_EQ(fix->Shown(), FixSheet::Content::Plan) << (fix->Failure() ? *fix->Failure() : "");
  EXPECT_TRUE(fix->PlanRows().join("\n").contains(QStringLiteral("p1.png")))
      << fix->PlanRows().join("\n").toStdString();
  EXPECT_FALSE(fs::exists(pictured / "images/p1.png")) << "a dry run changes nothing";
  fix->ApplyButton()->click();
  // Ending the wait on either outcome makes a failed repair show up at once with its message
  // instead of as a timeout.
  ASSERT_TRUE(WaitFor([&] { return fix->Result() || fix->Failure(); }));
  ASSERT_TRUE(fix->Result()) << *fix->Failure();
  EXPECT_TRUE(fs::exists(pictured / "images/p1.png"));
  // The whole text is compared, so this also shows that no commit line follows when the repair
  // made no commit.
  EXPECT_EQ(fix->ResultText(), QStringLiteral("已处理 %1 项").arg(fix->Result()->applied));
  fix->DoneButton()->click();
  // Done closes the sheet and the screen audits again. The old pointer is not used after this; it
  // is fetched anew for the next repair.
  ASSERT_TRUE(WaitFor([&] {
    return !view.FixSheetShown() && !view.Auditing() && !view.Audit()->counts.count("image_missing");
  }));

  // The folder that never was in a commit: its dead entry goes, in a commit of its own.
  view.OpenFix("drop_dead_entries");
  fix = view.FixSheetShown();
  ASSERT_TRUE(fix);
  ASSERT_TRUE(WaitFor([&] { return fix->Shown() != FixSheet::Content::Waiting; }));
  ASSERT_EQ(fix->Shown(), FixSheet::Content::Plan) << (fix->Failure() ? *fix->Failure() : "");
  QString plan = fix->PlanRows().join("\n");
  EXPECT_TRUE(plan.startsWith(QStringLiteral("将执行 1 项操作"))) << plan.toStdString();
  EXPECT_TRUE(plan.contains(QStringLiteral("a000002"))) << plan.toStdString();
  EXPECT_EQ(fix->HintText(), QStringLiteral("以上是预演结果，还没有改动任何文件。"));
  test::Grab(*fix, "health_core_fix_plan");
  // Noted before the repair, so the check afterwards can show that the app has been told of a
  // changed library.
  const int64_t revision = app_->LibraryRevision();
  fix->ApplyButton()->click();
  ASSERT_TRUE(WaitFor([&] { return fix->Result() || fix->Failure(); }));
  ASSERT_TRUE(fix->Result()) << *fix->Failure();
  EXPECT_EQ(fix->Result()->applied, 1);
  // The result carries the full 40-character commit id, while the screen shows its first seven
  // characters.
  ASSERT_EQ(fix->Result()->commit.size(), 40u);
  const QString commit = QString::fromStdString(fix->Result()->commit.substr(0, 7));
  EXPECT_EQ(fix->ResultText(), QStringLiteral("已处理 1 项\n已提交到 Git：") + commit);
  EXPECT_GT(app_->LibraryRevision(), revision);
  test::Grab(*fix, "health_core_fix_done");
  fix->DoneButton()->click();
  ASSERT_TRUE(WaitFor(
      [&] { return !view.Auditing() && view.Audit() && !view.Audit()->counts.count("dir_missing"); }));

  // Git, classifier and maintenance show the core's live state: the repair's commit is the last.
  ASSERT_TRUE(WaitFor([&] {
    return view.GitTexts().join("|").contains(QStringLiteral("最近提交：") + commit);
  })) << view.GitTexts().join("|").toStdString();
  // Whether the classifier has a report is not fixed by this test, so both cases are covered: the
  // tile shows the coverage as a percentage, or a dash along with the explanation.
  ClassifierInfo classifier = *view.Classifier();
  if (classifier.available && classifier.report) {
    EXPECT_EQ(view.Tiles()[2]->Value(), health::Percent(classifier.report->coverage));
  } else {
    EXPECT_EQ(view.Tiles()[2]->Value(), QStringLiteral("—"));
    EXPECT_TRUE(view.ClassifierTexts().join("|").contains(QStringLiteral("暂时没有启用本地分类器")));
  }
  std::vector<std::string> toasts;
  // Toasts replace one another, and a short-lived one could be missed between two polls, so each
  // is recorded as it appears.
  QObject::connect(app_.get(), &AppModel::Changed, &view, [&](AppProperty p) {
    if (p == AppProperty::Toast && app_->CurrentToast()) toasts.push_back(app_->CurrentToast()->text);
  });
  view.Button(QStringLiteral("立即同步"))->click();
  // The syncing state is set within the click itself, so the wait for its end cannot pass before
  // the sync has begun.
  EXPECT_TRUE(view.Syncing());
  ASSERT_TRUE(WaitFor([&] { return !view.Syncing(); }));
  // Looks through all toasts recorded so far, at the moment of the call, so it can be polled
  // inside WaitFor. Older toasts stay in the list, so each match has to be specific to its step.
  auto shown = [&](const std::function<bool(const QString&)>& match) {
    return std::any_of(toasts.begin(), toasts.end(),
                       [&](const std::string& t) { return match(QString::fromStdString(t)); });
  };
  // No wait is needed: the closing toast has already been shown when the syncing state ends.
  EXPECT_TRUE(shown([](const QString& t) { return t.startsWith(QStringLiteral("同步完成：")); }))
      << (toasts.empty() ? "" : toasts.back());
  view.Button(QStringLiteral("重建缓存与全文索引"))->click();
  ASSERT_TRUE(WaitFor([&] {
    return shown(
        [](const QString& t) { return t == QStringLiteral("已开始重建索引，进度显示在侧边栏底部"); });
  }));
  EXPECT_TRUE(view.Button(QStringLiteral("在文件管理器中显示笔记库")));

  // The hand-over: the assistant's model is the fake; the conversation is a health-fix one.
  std::optional<CallResult<QByteArray>> saved;
  app_->API()->RoundTrip(QStringLiteral("providers/save"),
                         QJsonObject{{"name", "Fake"},
                                     {"kind", "openai"},
                                     {"base_url", QString::fromStdString((*fake)->URL("/v1"))},
                                     {"api_key", "sk-test"},
                                     {"models", QJsonArray{"fake-large"}}},
                         std::nullopt, [&](CallResult<QByteArray> r) { saved = std::move(r); });
  ASSERT_TRUE(WaitFor([&] { return saved.has_value(); }));
  ASSERT_TRUE(*saved) << saved->error().error.message;
  // The id is accepted in either of two shapes, {"provider": {"id": ...}} or a plain {"id": ...}.
  // If it is in neither, the string is empty and the assertion stops the test.
  auto provider = nlohmann::json::parse(saved->value().toStdString());
  std::string providerID =
      provider.contains("provider") ? provider["provider"].value("id", "") : provider.value("id", "");
  ASSERT_FALSE(providerID.empty()) << provider.dump();
  // Cleared for reuse; otherwise the wait below would end on the answer to the previous call.
  saved.reset();
  app_->API()->RoundTrip(
      QStringLiteral("providers/set_role"),
      QJsonObject{
          {"role", "agent"}, {"provider", QString::fromStdString(providerID)}, {"model", "fake-large"}},
      std::nullopt, [&](CallResult<QByteArray> r) { saved = std::move(r); });
  ASSERT_TRUE(WaitFor([&] { return saved.has_value(); }));
  ASSERT_TRUE(*saved) << saved->error().error.message;
  // The provider and its role were set by direct calls, so the app's info is fetched again until
  // it reports the assistant as ready.
  app_->RefreshInfo();
  ASSERT_TRUE(WaitFor([&] { return app_->Info() && app_->Info()->agentReady; }));

  // Counted just before the hand-over. The fake only answers with text and repairs nothing, so the
  // check afterwards must find the same number.
  const int64_t left = health::IssueTotal(view.Audit());
  ASSERT_GT(left, 0);  // the stray file stays: only the user knows what it is
  view.AgentAllButton()->click();
  AgentFixSheet* sheet = view.AgentFixShown();
  ASSERT_TRUE(sheet);
  EXPECT_EQ(sheet->Body(), QStringLiteral("intro"));
  test::Grab(*sheet, "health_core_agent_intro");
  sheet->StartButton()->click();
  // The sheet switches to the transcript within the click. Until the work is over it can be
  // stopped but not closed with Done.
  EXPECT_EQ(sheet->Body(), QStringLiteral("transcript"));
  EXPECT_TRUE(sheet->StopButton()->isVisibleTo(sheet));
  EXPECT_FALSE(sheet->DoneButton()->isEnabled());
  // The end of the reply is not the end of the hand-over: the sheet then audits again, and
  // Remaining is set only once that count is in.
  ASSERT_TRUE(WaitFor([&] { return !sheet->Chat().Streaming() && sheet->Remaining(); }));
  ASSERT_EQ(sheet->Chat().Turns().size(), 1u);
  const ChatTurn& turn = sheet->Chat().Turns()[0];
  // The message names the target's title and then the count, so with one problem left it reads
  // "让助手修复：全部 1 个问题（1 个问题）".
  EXPECT_EQ(turn.user,
            "让助手修复：全部 " + std::to_string(left) + " 个问题（" + std::to_string(left) + " 个问题）");
  EXPECT_FALSE(turn.error) << *turn.error;
  ASSERT_TRUE(sheet->Chat().CurrentID());
  EXPECT_TRUE(
      sheet->TranscriptTexts().join("|").contains(QStringLiteral("好的，我先用自动修复处理能确定的问题。")))
      << sheet->TranscriptTexts().join("|").toStdString();
  EXPECT_EQ(*sheet->Remaining(), left);
  // The marker %1 stands in the text twice, and a single arg() fills both places, since it
  // replaces every occurrence of the lowest marker.
  EXPECT_EQ(sheet->ResultLine(), QStringLiteral("复检结果：还剩 %1 个问题（修复前 %1 个）。").arg(left));
  EXPECT_TRUE(sheet->ConsentButton()->isVisibleTo(sheet));
  EXPECT_TRUE(sheet->DoneButton()->isEnabled());
  // The core stored it as a conversation of the health fixes, not of the assistant screen.
  std::optional<CallResult<ConversationsOut>> listed;
  app_->API()->Post<ConversationsOut>(QStringLiteral("agent/conversations"),
                                      QJsonObject{{"origin", "health"}}, std::nullopt,
                                      [&](CallResult<ConversationsOut> r) { listed = std::move(r); });
  ASSERT_TRUE(WaitFor([&] { return listed.has_value(); }));
  ASSERT_TRUE(*listed);
  // Exactly one conversation carries the health origin, and its id is the one held by the sheet,
  // so the stored conversation and the one on screen are the same.
  ASSERT_EQ((*listed)->conversations.size(), 1u);
  EXPECT_EQ((*listed)->conversations[0].id, *sheet->Chat().CurrentID());
  EXPECT_EQ((*listed)->conversations[0].origin, "health");
  // Shows that the provider was really called, and that the text in the transcript did not come
  // from elsewhere.
  EXPECT_GE((*fake)->Requests().size(), 1u);
  test::Grab(*sheet, "health_core_agent_fix");
  sheet->DoneButton()->click();
  ASSERT_TRUE(WaitFor([&] { return !view.AgentFixShown(); }));
}

}  // namespace
}  // namespace orvane::app
