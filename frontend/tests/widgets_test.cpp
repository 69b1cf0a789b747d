#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QGlyphRun>
#include <QInputMethodEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextLayout>
#include <cmath>

#include "App/app_model.h"
#include "Views/components.h"
#include "Views/composer.h"
#include "Views/drop_target.h"
#include "Views/flow_layout.h"
#include "Views/root_view.h"
#include "Views/theme.h"
#include "Views/toast_host.h"

namespace orvane::app {
namespace {

void Grab(QWidget& w, const char* name) {
  QDir().mkpath(QStringLiteral(SCREENS_DIR));
  w.grab().save(QStringLiteral(SCREENS_DIR "/") + QString::fromLatin1(name) + QStringLiteral(".png"));
}

class QuietPlatform : public Platform {
 public:
  std::optional<std::string> ClipboardText() override { return std::nullopt; }
  int Confirm(const Alert&) override { return -1; }
  std::optional<std::string> PickFolder(const std::string&, const std::string&) override {
    return std::nullopt;
  }
  bool NotificationsAvailable() override { return false; }
  void RequestNotificationPermission() override {}
  void Notify(const std::string&, const std::string&, const std::string&) override {}
  void SetBadge(std::optional<int64_t>) override {}
  bool AppIsActive() override { return true; }
  bool OnboardingDismissed() override { return true; }
  void OpenMainWindow() override {}
};

// Whether the text, laid out in the app's font with the fonts this machine has, draws every
// character with a real glyph (a character that no font has gets glyph 0, the empty box).
bool Drawable(const QString& text) {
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

TEST(ThemeTest, EverySymbolHasAGlyphInTheInstalledFonts) {
  ASSERT_FALSE(Drawable(QStringLiteral("\U000F0000")));  // a private-use character: no font has it
  QStringList symbols = Theme::AllGlyphs();
  // The few symbols the screens write themselves.
  symbols << QStringLiteral("ⓘ") << QStringLiteral("↗") << QStringLiteral("⇅") << QStringLiteral("⋯")
          << QStringLiteral("§");
  for (const QString& s : symbols)
    EXPECT_TRUE(Drawable(s)) << s.toStdString() << " U+" << std::hex << s.toUcs4().value(0);
}

TEST(FlowLayoutTest, GeometryTable) {
  constexpr double kOpen = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    QList<QSizeF> sizes;
    double limit, spacing;
    QSizeF size;
    QList<QPointF> origins;
  } cases[] = {
      {"empty", {}, 100, 6, {0, 0}, {}},
      {"exact fit stays", {{50, 10}, {44, 10}}, 100, 6, {100, 10}, {{0, 0}, {56, 0}}},
      {"one more wraps", {{50, 10}, {45, 10}}, 100, 6, {50, 26}, {{0, 0}, {0, 16}}},
      {"too wide alone", {{150, 10}, {20, 10}}, 100, 6, {150, 26}, {{0, 0}, {0, 16}}},
      {"open width", {{30, 10}, {40, 25}, {50, 5}}, kOpen, 4, {128, 25}, {{0, 0}, {34, 0}, {78, 0}}},
      {"tallest sets row", {{40, 20}, {40, 30}, {40, 12}}, 90, 6, {86, 48}, {{0, 0}, {46, 0}, {0, 36}}},
      {"zero spacing", {{50, 10}, {50, 10}, {1, 7}}, 100, 0, {100, 17}, {{0, 0}, {50, 0}, {0, 10}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(flow::Measure(c.sizes, c.limit, c.spacing), c.size) << c.name;
    double width = std::isinf(c.limit) ? c.size.width() : c.limit;
    QList<QRectF> frames = flow::Place(c.sizes, QRectF(0, 0, width, 500), c.spacing);
    QList<QPointF> origins;
    for (const QRectF& r : frames) origins.push_back(r.topLeft());
    EXPECT_EQ(origins, c.origins) << c.name;
    // Placed at the offset of the bounds, sizes unchanged.
    QList<QRectF> moved = flow::Place(c.sizes, QRectF(10, 20, width, 500), c.spacing);
    for (qsizetype i = 0; i < moved.size(); ++i) {
      EXPECT_EQ(moved[i], frames[i].translated(10, 20)) << c.name;
      EXPECT_EQ(moved[i].size(), c.sizes[i]) << c.name;
    }
  }
}

TEST(FlowLayoutTest, WrapsRealWidgets) {
  QWidget box;
  auto* layout = new FlowLayout(6, &box);
  for (const char* tag : {"机器学习", "Rust", "分布式系统", "数据库", "编译器", "网络"}) {
    auto* chip = new QLabel(QString::fromUtf8(tag));
    chip->setStyleSheet(QStringLiteral("border: 1px solid #999; border-radius: 8px; padding: 2px 8px;"));
    layout->addWidget(chip);
  }
  int oneRow = layout->sizeHint().height();
  box.resize(layout->sizeHint().width() / 2, layout->heightForWidth(layout->sizeHint().width() / 2));
  box.show();
  layout->setGeometry(box.rect());
  EXPECT_GT(box.height(), oneRow);
  EXPECT_EQ(layout->itemAt(0)->geometry().topLeft(), QPoint(0, 0));
  Grab(box, "flow_layout");
}

TEST(ComposerTest, ReturnSubmitsShiftReturnBreaksPreeditConfirms) {
  int submits = 0;
  ComposerField field({.placeholder = QStringLiteral("粘贴链接或输入笔记"),
                       .minHeight = 30,
                       .maxHeight = 120,
                       .onSubmit = [&submits] { ++submits; }});
  field.resize(300, field.height());
  field.show();
  int empty = field.height();
  Grab(field, "composer_empty");

  QTest::keyClicks(&field, QStringLiteral("hello"));
  QTest::keyClick(&field, Qt::Key_Return);
  EXPECT_EQ(submits, 1);
  EXPECT_EQ(field.toPlainText(), QStringLiteral("hello"));  // clearing is the caller's call

  QTest::keyClick(&field, Qt::Key_Return, Qt::ShiftModifier);
  EXPECT_EQ(submits, 1);
  EXPECT_EQ(field.toPlainText(), QStringLiteral("hello\n"));
  EXPECT_GT(field.height(), empty);  // the new empty line counts

  // An input method composing: Return confirms it and does not submit.
  QInputMethodEvent compose(QStringLiteral("nihao"), {});
  QApplication::sendEvent(&field, &compose);
  EXPECT_TRUE(field.Composing());
  QTest::keyClick(&field, Qt::Key_Return);
  EXPECT_EQ(submits, 1);
  QInputMethodEvent commit;
  commit.setCommitString(QStringLiteral("你好"));
  QApplication::sendEvent(&field, &commit);
  EXPECT_FALSE(field.Composing());
  EXPECT_EQ(field.toPlainText(), QStringLiteral("hello\n你好"));
  QTest::keyClick(&field, Qt::Key_Enter);
  EXPECT_EQ(submits, 2);

  for (int i = 0; i < 20; ++i) QTest::keyClick(&field, Qt::Key_Return, Qt::ShiftModifier);
  EXPECT_EQ(field.height(), 120);
  field.clear();
  EXPECT_EQ(field.height(), empty);
  Grab(field, "composer");

  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"", " "}, {"a\n", "a\n "}, {"a", "a"}, {"a\nb", "a\nb"}};
  for (const Case& c : cases) {
    EXPECT_EQ(ComposerField::MeasuringText(QString::fromUtf8(c.in)), QString::fromUtf8(c.want)) << c.in;
  }
}

TEST(ToastHostTest, ShowsPlainTextAndAClickClearsIt) {
  QuietPlatform platform;
  AppModel model(platform);
  QWidget window;
  window.resize(600, 400);
  ToastHost host(model, &window);
  window.show();
  EXPECT_FALSE(host.isVisible());

  model.ShowToast("已加入收藏队列（1 条）", false);
  ASSERT_TRUE(host.isVisible());
  EXPECT_EQ(host.Text(), QStringLiteral("已加入收藏队列（1 条）"));
  EXPECT_GT(host.y(), window.height() / 2);
  Grab(window, "toast");

  model.ShowToast("<b>not bold</b> 核心返回了错误", true);
  EXPECT_TRUE(host.IsError());
  EXPECT_EQ(host.Text(), QStringLiteral("<b>not bold</b> 核心返回了错误"));
  Grab(window, "toast_error");
  QTest::mouseClick(&host, Qt::LeftButton);
  EXPECT_FALSE(model.CurrentToast().has_value());
  EXPECT_FALSE(host.isVisible());
}

TEST(RootViewTest, StartsOnTheStartingScreen) {
  QuietPlatform platform;
  AppModel model(platform);
  auto* main = new QLabel(QStringLiteral("main"));
  RootView root(model, main);
  root.resize(980, 620);
  EXPECT_NE(root.Current(), main);
  EXPECT_NE(root.Current()->findChild<QLabel*>(QStringLiteral("startingText")), nullptr);
  Grab(root, "root_starting");
  FailedView failed(model);
  failed.resize(980, 620);
  failed.SetMessage(QStringLiteral("<i>orvaned</i> exited with status 3\nsecond line"));
  EXPECT_EQ(failed.MessageBox()->toPlainText(),
            QStringLiteral("<i>orvaned</i> exited with status 3\nsecond line"));
  Grab(failed, "root_failed");

  // A read-only data folder: the reason names a long path and ends with the cause. All of it is
  // shown, wrapped inside the box (the path breaks where it must), none of it scrolled away.
  failed.show();
  QString reason =
      QStringLiteral("核心进程启动失败（退出码 1）：orvaned: create /home/someone/.config/Orvane/") +
      QString(QStringLiteral("nested-folder-")).repeated(12) + QStringLiteral("/run: permission denied");
  failed.SetMessage(reason);
  QCoreApplication::processEvents();
  QPlainTextEdit* box = failed.MessageBox();
  EXPECT_EQ(box->toPlainText(), reason);
  EXPECT_TRUE(box->isReadOnly());
  EXPECT_TRUE(box->textInteractionFlags() & Qt::TextSelectableByMouse);
  EXPECT_GE(box->document()->firstBlock().layout()->lineCount(), 3);
  QTextCursor end(box->document());
  end.movePosition(QTextCursor::End);
  EXPECT_EQ(box->verticalScrollBar()->maximum(), 0);
  EXPECT_LE(box->cursorRect(end).bottom(), box->viewport()->height());
  EXPECT_LE(box->cursorRect(end).right(), box->viewport()->width());
  Grab(failed, "root_failed_long");
}

}  // namespace
}  // namespace orvane::app

namespace orvane::app {
namespace {

TEST(DropTargetTest, OnlyWebLinksAreCollected) {
  struct Case {
    QList<QUrl> urls;
    std::optional<QString> want;
  } cases[] = {
      {{QUrl(QStringLiteral("https://example.com/a")), QUrl::fromLocalFile(QStringLiteral("/tmp/x.pdf"))},
       QStringLiteral("https://example.com/a")},
      {{QUrl::fromLocalFile(QStringLiteral("/tmp/x.pdf"))}, std::nullopt},
      {{QUrl(QStringLiteral("https://a.example/1")), QUrl(QStringLiteral("http://b.example/2"))},
       QStringLiteral("https://a.example/1\nhttp://b.example/2")},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    QMimeData data;
    data.setUrls(c.urls);
    EXPECT_EQ(DroppedLinks(data), c.want);
  }

  QuietPlatform platform;
  AppModel model(platform);
  DropTarget target(model, new QLabel(QStringLiteral("content")));
  target.resize(600, 400);
  target.show();
  QMimeData files;
  files.setUrls({QUrl::fromLocalFile(QStringLiteral("/tmp/x.pdf"))});
  QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &files, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(&target, &enter);
  EXPECT_TRUE(target.Targeted());
  Grab(target, "drop_hint");
  QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &files, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(&target, &drop);
  EXPECT_FALSE(drop.isAccepted());
  EXPECT_FALSE(target.Targeted());
  EXPECT_FALSE(model.CurrentToast().has_value());  // refused silently
}

TEST(FormRowTest, LabelAndFieldSideBySide) {
  struct Case {
    FormRowOptions options;
    bool fieldFills;  // else pushed to the right edge at its own width
  } cases[] = {{{}, false}, {{.labelColumn = 116, .spacing = 12}, true}};
  for (const Case& c : cases) {
    auto* field = new QLineEdit;
    QWidget* row = FormRow(QStringLiteral("<b>名称</b>"), field, nullptr, c.options);
    std::unique_ptr<QWidget> owner(row);
    row->resize(500, 40);
    row->show();
    QApplication::processEvents();
    auto* label = row->findChild<QLabel*>();
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(field->parentWidget(), row);
    EXPECT_EQ(label->textFormat(), Qt::PlainText) << "labels may come from the core";
    EXPECT_EQ(field->geometry().right(), row->rect().right());
    EXPECT_EQ(label->geometry().left(), 0);
    if (c.fieldFills) {
      EXPECT_EQ(label->width(), c.options.labelColumn);
      EXPECT_EQ(field->geometry().left(), c.options.labelColumn + c.options.spacing);
    } else {
      EXPECT_EQ(field->width(), field->sizeHint().width());
      EXPECT_GT(field->geometry().left(), label->geometry().right() + 100);
    }
  }
}

}  // namespace
}  // namespace orvane::app
