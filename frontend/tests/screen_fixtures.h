// Answers of the fake core shared by the screens' tests, the app model attached to it, and the
// fixture of the tests that run their screens against the route-answering stand-in core.
#pragma once

#include <QAbstractScrollArea>
#include <QApplication>
#include <QBuffer>
#include <QColor>
#include <QDir>
#include <QGlyphRun>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QTextLayout>
#include <QWidget>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "App/app_model.h"
#include "fake_core.h"
#include "route_core.h"
#include "test_util.h"
#include "testkit/testkit.h"

namespace orvane::app::test {

using json = nlohmann::json;

inline json ArticleJSON(const std::string& id, const std::string& title,
                        const std::string& category = "tech") {
  return {{"id", id},
          {"seq", 1},
          {"title", title},
          {"author", "作者"},
          {"category", category},
          {"directory", "articles/" + category + "/" + id},
          {"url", "https://example.com/" + id},
          {"source", "web"},
          {"word_count", 1234},
          {"collected_at", "2024-05-06T07:08:09+08:00"},
          {"published", ""},
          {"has_images", true},
          {"summary", ""},
          {"tags", json::array()}};
}

// A library/list answer over a library of n articles "a0".."a(n-1)".
inline FakeCore::Answer ListAnswer(const json& body, int64_t n) {
  int64_t offset = body.value("offset", 0), limit = body.value("limit", 50);
  json items = json::array();
  for (int64_t i = offset; i < std::min(n, offset + limit); ++i) {
    items.push_back(ArticleJSON("a" + std::to_string(i), "第 " + std::to_string(i) + " 篇文章"));
  }
  return {200, json{{"items", items}, {"total", n}}.dump()};
}

inline json SystemInfoJSON(bool ready) {
  return {{"version", "fake"},
          {"pid", 4242},
          {"started_at", 1700000000},
          {"data_dir", "/tmp/x"},
          {"platform", "linux"},
          {"library_ready", ready},
          {"library_root", "/data/notes"},
          {"library_error", ""},
          {"indexing", false},
          {"llm_ready", false},
          {"agent_ready", false},
          {"ocr_available", true},
          {"event_seq", 1}};
}

// The answers an app model needs to come up against the fake: ping, info, library, categories.
inline std::optional<FakeCore::Answer> BasicAnswer(const std::string& route) {
  if (route == "system/ping") return FakeCore::Answer{200, R"({"ok":true})"};
  if (route == "system/info") return FakeCore::Answer{200, SystemInfoJSON(true).dump()};
  if (route == "library/info") {
    return FakeCore::Answer{200, json{{"configured", true},
                                      {"root", "/data/notes"},
                                      {"error", ""},
                                      {"indexing", false},
                                      {"version", "2.0"}}
                                     .dump()};
  }
  if (route == "library/categories") {
    return FakeCore::Answer{
        200, json{{"categories",
                   {{{"id", "tech"}, {"name", "技术"}, {"description", "编程与工具"}, {"count", 3}},
                    {{"id", "life"}, {"name", "生活"}, {"description", ""}, {"count", 1}}}}}
                 .dump()};
  }
  return std::nullopt;
}

// A picture of the given size in one colour, as the PNG bytes a server or the library hands over.
inline QByteArray Png(int width, int height, const QColor& color) {
  QImage img(width, height, QImage::Format_RGB32);
  img.fill(color);
  QByteArray png;
  QBuffer buf(&png);
  buf.open(QIODevice::WriteOnly);
  img.save(&buf, "PNG");
  return png;
}

// Whether the text, laid out in the app's font with the fonts this machine has, draws every
// character with a real glyph (a character that no font has gets glyph 0, the empty box).
inline bool Drawable(const QString& text) {
  QTextLayout layout(text, QApplication::font());
  layout.beginLayout();
  layout.createLine();
  layout.endLayout();
  const QList<QGlyphRun> runs = layout.glyphRuns();
  if (runs.isEmpty()) return false;
  for (const QGlyphRun& run : runs) {
    for (quint32 index : run.glyphIndexes()) {
      if (index == 0) return false;
    }
  }
  return true;
}

// What is wrong with the push buttons shown in a window: a button narrower than it asks to be,
// a framed one whose label comes within a few pixels of its border, or one whose side edges are
// cut off by the window or by the view it scrolls in. One line per fault, naming `where`.
inline std::vector<std::string> CrampedButtons(QWidget& window, const std::string& where) {
  constexpr int kLeastSideRoom = 8;
  std::vector<std::string> faults;
  for (QPushButton* b : window.findChildren<QPushButton*>()) {
    if (!b->isVisible() || b->text().isEmpty()) continue;
    const std::string what = where + ": 「" + b->text().toStdString() + "」";
    if (b->width() < b->sizeHint().width()) {
      faults.push_back(what + " is " + std::to_string(b->width()) + " px wide, asks for " +
                       std::to_string(b->sizeHint().width()));
    }
    // A label needs room from the border only where a border is drawn.
    const bool framed = !b->isFlat() && !b->styleSheet().contains(QStringLiteral("border: none"));
    if (framed) {
      int label = b->fontMetrics().horizontalAdvance(b->text());
      if (!b->icon().isNull()) label += b->iconSize().width() + 4;
      const int side = (b->width() - label) / 2;
      if (side < kLeastSideRoom) {
        faults.push_back(what + " keeps " + std::to_string(side) + " px beside its label");
      }
    }
    QRect r(b->mapTo(&window, QPoint(0, 0)), b->size());
    if (!window.rect().contains(QRect(r.left(), 0, r.width(), 1)))
      faults.push_back(what + " runs past the window");
    for (QWidget* up = b->parentWidget(); up != nullptr && up != &window; up = up->parentWidget()) {
      auto* area = qobject_cast<QAbstractScrollArea*>(up);
      if (area == nullptr) continue;
      QRect view(area->viewport()->mapTo(&window, QPoint(0, 0)), area->viewport()->size());
      if (r.left() < view.left() || r.right() > view.right()) faults.push_back(what + " is cut by its view");
    }
  }
  return faults;
}

// The labels of a window whose text comes within a few pixels of the window's edge: a title or a
// note whose room around it was lost.
inline std::vector<std::string> TextAtTheEdge(QWidget& window) {
  constexpr int kLeastRoom = 4;
  std::vector<std::string> faults;
  const QRect inside = window.rect().adjusted(kLeastRoom, kLeastRoom, -kLeastRoom, -kLeastRoom);
  for (QLabel* l : window.findChildren<QLabel*>()) {
    if (!l->isVisible() || l->text().isEmpty()) continue;
    QRect text(l->mapTo(&window, l->contentsRect().topLeft()), l->contentsRect().size());
    // Only the part that shows: a label in a scrolled view may run past the window.
    if (!window.rect().intersects(text)) continue;
    if (text.left() < inside.left() || text.top() < inside.top()) {
      faults.push_back("「" + l->text().toStdString() + "」 at " + std::to_string(text.left()) + "," +
                       std::to_string(text.top()));
    }
  }
  return faults;
}

inline void Grab(QWidget& w, const char* name) {
  // Pending layouts and deletions first, so the picture shows the screen as it stands.
  for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
  QDir().mkpath(QStringLiteral(SCREENS_DIR));
  w.grab().save(QStringLiteral(SCREENS_DIR "/") + QString::fromLatin1(name) + QStringLiteral(".png"));
}

// An app model attached to a fake core through the handshake file in a fresh data folder.
class AttachedModel {
 public:
  explicit AttachedModel(FakeCore& core)
      : envHome_("ORVANE_HOME", home_.Path().string()),
        envDaemon_("ORVANE_DAEMON", std::string("/nonexistent")) {
    AppLog::Start(home_.Path(), "test");
    core.WriteHandshake(home_.Path());
    ModelOptions o;
    o.timings.libraryDebounce = Seconds(0.02);
    model_ = std::make_unique<AppModel>(platform_, o);
    model_->Bootstrap();
  }
  ~AttachedModel() { model_->Shutdown(); }
  AppModel& operator*() { return *model_; }
  AppModel* operator->() { return model_.get(); }
  bool Ready() {
    return WaitFor([&] {
      return model_->CurrentConnection().state == Connection::State::Ready && model_->EventsLive() &&
             model_->LibraryReady() && !model_->Categories().empty();
    });
  }
  FakePlatform& Platform() { return platform_; }
  const std::filesystem::path& Home() { return home_.Path(); }

 private:
  testkit::TempDir home_;
  ScopedEnv envHome_, envDaemon_;
  FakePlatform platform_;
  std::unique_ptr<AppModel> model_;
};

// What an app model asks a route-answering stand-in core while it comes up: a configured library
// at "/lib" with one category, no providers, connectors or jobs.
inline void AnswerComingUp(RouteCore& core) {
  core.Answer("system/info", json{{"version", "0.1.0"},
                                  {"pid", 1},
                                  {"started_at", 1},
                                  {"data_dir", "/tmp"},
                                  {"platform", "linux"},
                                  {"library_ready", true},
                                  {"library_root", "/lib"},
                                  {"library_error", ""},
                                  {"indexing", false},
                                  {"llm_ready", false},
                                  {"agent_ready", false},
                                  {"ocr_available", true},
                                  {"event_seq", 1}}
                                 .dump());
  core.Answer("library/info",
              R"({"configured":true,"root":"/lib","error":"","indexing":false,"version":"1"})");
  core.Answer("library/categories",
              R"({"categories":[{"id":"tech","name":"技术","description":"","count":3}]})");
  core.Answer("settings/get", "{}");
  core.Answer("providers/list", R"({"providers":[],"roles":{}})");
  core.Answer("connectors/list", R"({"connectors":[]})");
  core.Answer("connectors/kinds", R"({"kinds":[]})");
  core.Answer("jobs/list", R"({"jobs":[],"counts":{}})");
}

// A fresh data folder and settings store, and a stand-in core named by its handshake that
// already answers what an app model asks while it comes up (a configured library with one
// category, no providers, connectors or jobs); a test replaces or adds the routes it is about.
class RouteCoreScreen : public ::testing::Test {
 protected:
  RouteCoreScreen()
      : envHome_("ORVANE_HOME", home_.Path().string()),
        envXdg_("XDG_CONFIG_HOME", (home_.Path() / "config").string()) {
    AppLog::Start(home_.Path(), "test");
    QCoreApplication::setOrganizationName(QStringLiteral("OrvaneTest"));
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope,
                       QString::fromStdString((home_.Path() / "config").string()));
    QSettings().clear();
    core_.WriteHandshake(home_.Path());
    AnswerComingUp(core_);
  }
  testkit::TempDir home_;
  ScopedEnv envHome_, envXdg_;
  RouteCore core_;
  FakePlatform platform_;
};

// The real core, started by an app model in a fresh data folder, with a new empty note library.
class CoreWithNewLibrary {
 public:
  CoreWithNewLibrary()
      : envHome_("ORVANE_HOME", home_.Path().string()),
        envXdg_("XDG_CONFIG_HOME", (home_.Path() / "config").string()),
        envKey_("ORVANE_MASTER_KEY", std::string(kTestMasterKey)),
        envDaemon_("ORVANE_DAEMON", std::string(ORVANED_PATH)) {
    AppLog::Start(home_.Path(), "test");
    platform_.dismissed = true;
    model_ = std::make_unique<AppModel>(platform_);
    model_->Bootstrap();
  }
  ~CoreWithNewLibrary() { model_->Shutdown(); }
  CoreWithNewLibrary(const CoreWithNewLibrary&) = delete;
  CoreWithNewLibrary& operator=(const CoreWithNewLibrary&) = delete;

  // Waits for the core and creates the library under the data folder.
  ::testing::AssertionResult Ready() {
    using namespace std::chrono_literals;
    if (!WaitFor([&] {
          return model_->CurrentConnection().state == Connection::State::Ready && model_->EventsLive();
        })) {
      return ::testing::AssertionFailure() << "the core did not come up\n" << AppLogText(home_.Path());
    }
    std::optional<bool> created;
    model_->CreateLibrary((home_.Path() / "library").string(), [&](bool ok) { created = ok; });
    if (!WaitFor([&] { return created.has_value(); }))
      return ::testing::AssertionFailure() << "no library after " << testkit::kPatience.count() << " s";
    if (!*created)
      return ::testing::AssertionFailure()
             << (model_->CurrentToast() ? model_->CurrentToast()->text : "library refused");
    return ::testing::AssertionSuccess();
  }
  AppModel& Model() { return *model_; }
  const std::filesystem::path& Home() { return home_.Path(); }

 private:
  testkit::TempDir home_;
  ScopedEnv envHome_, envXdg_, envKey_, envDaemon_;
  FakePlatform platform_;
  std::unique_ptr<AppModel> model_;
};

}  // namespace orvane::app::test
