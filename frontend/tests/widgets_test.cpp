/*
 * Drives the app's widgets and layout helpers and checks what they measure, draw, emit and store.
 * Widgets are built in the test body, given a fixed size, fed key, input-method, mouse or drop
 * events, and then read back through their accessors or their pixels. Tests that need an AppModel
 * build it on a platform stub with fixed answers, so model state such as the current toast changes
 * only through the test's own steps. Animated or deferred changes are awaited with WaitFor or
 * processEvents before positions are compared. Many tests also save a picture of the widget, which
 * no assertion reads.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QGlyphRun>
#include <QInputMethodEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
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
#include "screen_fixtures.h"

namespace orvane::app {
namespace {

// Saves a picture of the widget under SCREENS_DIR. mkpath also succeeds when the folder exists, so
// every call may repeat it. The result of save is dropped: a picture that can't be written does
// not fail the test.
void Grab(QWidget& w, const char* name) {
  QDir().mkpath(QStringLiteral(SCREENS_DIR));
  w.grab().save(QStringLiteral(SCREENS_DIR "/") + QString::fromLatin1(name) + QStringLiteral(".png"));
}

// Lets an AppModel run without a desktop: requests do nothing and questions get constant answers.
// The model keeps using the object it is given, so tests declare the platform before the model,
// which makes it the last of the two to be destroyed.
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

using test::Drawable;
using test::WaitFor;

TEST(ThemeTest, EverySymbolHasAGlyphInTheInstalledFonts) {
  // A control for the check below: if Drawable said yes to everything, the loop would prove
  // nothing.
  ASSERT_FALSE(Drawable(QStringLiteral("\U000F0000")));  // a private-use character: no font has it
  QStringList symbols = Theme::AllGlyphs();
  // The few symbols the screens write themselves.
  symbols << QStringLiteral("ⓘ") << QStringLiteral("↗") << QStringLiteral("⇅") << QStringLiteral("⋯")
          << QStringLiteral("§");
  for (const QString& s : symbols)
    EXPECT_TRUE(Drawable(s)) << s.toStdString() << " U+" << std::hex << s.toUcs4().value(0);
}

// Runs the pure geometry functions without widgets. A row may fill the limit exactly: 50 + 6 + 44
// = 100 stays on one row, while 50 + 6 + 45 = 101 wraps. The second row then starts at 10 + 6 =
// 16, and the total height is 16 + 10 = 26.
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
    // Place needs a finite rectangle, so the open case uses its measured width, 30 + 4 + 40 + 4 +
    // 50 = 128. This also shows that a row laid out in exactly its measured width does not wrap.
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
  // With no width imposed, the size hint describes all the chips on one row, which gives the
  // height to beat.
  int oneRow = layout->sizeHint().height();
  // Half the one-row width forces a wrap, and heightForWidth supplies the height for that same
  // width. The two must use the same number, or the box would not match the rows laid out in it.
  box.resize(layout->sizeHint().width() / 2, layout->heightForWidth(layout->sizeHint().width() / 2));
  box.show();
  layout->setGeometry(box.rect());
  EXPECT_GT(box.height(), oneRow);
  EXPECT_EQ(layout->itemAt(0)->geometry().topLeft(), QPoint(0, 0));
  Grab(box, "flow_layout");
}

// Follows one field through typing, submitting, composing, growing and clearing. The steps build
// on each other: the text and the submit count carry over from one to the next.
TEST(ComposerTest, ReturnSubmitsShiftReturnBreaksPreeditConfirms) {
  int submits = 0;
  ComposerField field({.placeholder = QStringLiteral("粘贴链接或输入笔记"),
                       .minHeight = 30,
                       .maxHeight = 120,
                       .onSubmit = [&submits] { ++submits; }});
  field.resize(300, field.height());
  field.show();
  // The height of the empty field is the baseline for both growing after a line break and
  // shrinking back after clear().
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
  // A commit event with no preedit text ends the composition and inserts the final characters, so
  // the next Enter submits again.
  QInputMethodEvent commit;
  commit.setCommitString(QStringLiteral("你好"));
  QApplication::sendEvent(&field, &commit);
  EXPECT_FALSE(field.Composing());
  EXPECT_EQ(field.toPlainText(), QStringLiteral("hello\n你好"));
  // Key_Enter is the keypad key, which Qt reports separately from Key_Return; both must submit.
  QTest::keyClick(&field, Qt::Key_Enter);
  EXPECT_EQ(submits, 2);

  // Twenty more lines would need more room than maxHeight, so the height must stop at exactly 120.
  for (int i = 0; i < 20; ++i) QTest::keyClick(&field, Qt::Key_Return, Qt::ShiftModifier);
  EXPECT_EQ(field.height(), 120);
  field.clear();
  EXPECT_EQ(field.height(), empty);
  Grab(field, "composer");

  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"", " "}, {"a\n", "a\n "}, {"a", "a"}, {"a\nb", "a\nb"}};
  // Text that is empty or ends in a line break gets a trailing space, so its last, empty line is
  // measured too: "a\n" becomes "a\n " and counts two lines. Other text stays as it is.
  for (const Case& c : cases) {
    EXPECT_EQ(ComposerField::MeasuringText(QString::fromUtf8(c.in)), QString::fromUtf8(c.want)) << c.in;
  }
}

// The share of the pixmap's visible pixels within a small distance of the colour.
double ShareOf(const QPixmap& pixmap, const QColor& colour) {
  QImage img = pixmap.toImage();
  int visible = 0, near = 0;
  for (int y = 0; y < img.height(); ++y) {
    for (int x = 0; x < img.width(); ++x) {
      QColor c = img.pixelColor(x, y);
      // Mostly transparent pixels, such as the soft edges of a glyph, count neither as visible nor
      // as near.
      if (c.alpha() < 200) continue;
      ++visible;
      // Distance is the sum of the three channel differences and must stay under 40: 13 off in
      // each channel gives 39 and counts, 14 off gives 42 and does not.
      if (std::abs(c.red() - colour.red()) + std::abs(c.green() - colour.green()) +
              std::abs(c.blue() - colour.blue()) <
          40)
        ++near;
    }
  }
  // A pixmap with nothing visible gives 0, which avoids dividing by zero and fails the callers'
  // lower bounds.
  return visible == 0 ? 0 : static_cast<double>(near) / visible;
}

TEST(ToastHostTest, SlidesInShowsPlainTextAndAClickSendsItAway) {
  QuietPlatform platform;
  AppModel model(platform);
  QWidget window;
  window.resize(600, 400);
  // The host is a child of the window but lives on the stack. Declared after the window, it is
  // destroyed first and leaves its parent; in the other order the window would delete a stack
  // object.
  ToastHost host(model, &window);
  window.show();
  EXPECT_FALSE(host.isVisible());

  model.ShowToast("已加入收藏队列（1 条）", false);
  ASSERT_TRUE(host.isVisible());
  EXPECT_EQ(host.Text(), QStringLiteral("已加入收藏队列（1 条）"));
  // It starts below the window's edge, transparent, and comes to rest 18 points above it.
  EXPECT_LT(host.Presence(), 0.5);
  // Widget y grows downwards, so a larger y means the toast is still below its resting place.
  EXPECT_GT(host.y(), host.RestingPosition().y());
  ASSERT_TRUE(WaitFor([&] { return host.Presence() == 1.0; }));
  EXPECT_EQ(host.pos(), host.RestingPosition());
  EXPECT_GT(host.y(), window.height() / 2);
  EXPECT_GT(ShareOf(host.Symbol(), Theme::Accent()), 0.4);
  Grab(window, "toast");

  // A replacement changes the capsule in place.
  model.ShowToast("<b>not bold</b> 核心返回了错误", true);
  EXPECT_TRUE(host.IsError());
  EXPECT_EQ(host.Text(), QStringLiteral("<b>not bold</b> 核心返回了错误"));
  // Checked without waiting: a replacement that restarted the slide would show a lower presence
  // here.
  EXPECT_EQ(host.Presence(), 1.0);
  EXPECT_GT(ShareOf(host.Symbol(), Theme::Orange()), 0.4);
  Grab(window, "toast_error");

  // A click takes the toast away at once; the capsule slides out and lets clicks through.
  QTest::mouseClick(&host, Qt::LeftButton);
  EXPECT_FALSE(model.CurrentToast().has_value());
  // The model has already dropped the toast while the capsule is still sliding out. The hit test
  // below means something only while the host is shown.
  ASSERT_FALSE(host.isHidden());
  // childAt passes over widgets that are transparent to the mouse. It may return null when nothing
  // else lies there, and isAncestorOf(null) is false, so that passes too.
  QWidget* hit = window.childAt(host.geometry().center());
  EXPECT_TRUE(hit != &host && !host.isAncestorOf(hit));
  ASSERT_TRUE(WaitFor([&] { return host.isHidden(); }));
  EXPECT_EQ(host.Presence(), 0.0);
}

TEST(RootViewTest, StartsOnTheStartingScreen) {
  QuietPlatform platform;
  AppModel model(platform);
  auto* main = new QLabel(QStringLiteral("main"));
  RootView root(model, main);
  root.resize(980, 620);
  EXPECT_NE(root.Current(), main);
  // Finds the label by its object name, so renaming that object breaks this check.
  EXPECT_NE(root.Current()->findChild<QLabel*>(QStringLiteral("startingText")), nullptr);
  Grab(root, "root_starting");
  FailedView failed(model);
  failed.resize(980, 620);
  // Had the markup been read as rich text, toPlainText would return it without the tags.
  failed.SetMessage(QStringLiteral("<i>orvaned</i> exited with status 3\nsecond line"));
  EXPECT_EQ(failed.MessageBox()->toPlainText(),
            QStringLiteral("<i>orvaned</i> exited with status 3\nsecond line"));
  Grab(failed, "root_failed");

  // A read-only data folder: the reason names a long path and ends with the cause. All of it is
  // shown, wrapped inside the box (the path breaks where it must), none of it scrolled away.
  failed.show();
  // The repeated part adds 14 × 12 = 168 characters without a space, so wrapping at spaces alone
  // could not fit it.
  QString reason =
      QStringLiteral("核心进程启动失败（退出码 1）：orvaned: create /home/someone/.config/Orvane/") +
      QString(QStringLiteral("nested-folder-")).repeated(12) + QStringLiteral("/run: permission denied");
  failed.SetMessage(reason);
  // Lets pending layout work run, so that the geometry read below belongs to the new message.
  QCoreApplication::processEvents();
  QPlainTextEdit* box = failed.MessageBox();
  EXPECT_EQ(box->toPlainText(), reason);
  EXPECT_TRUE(box->isReadOnly());
  EXPECT_TRUE(box->textInteractionFlags() & Qt::TextSelectableByMouse);
  // The reason has no line break and is therefore a single block; its line count is the number of
  // wrapped lines.
  EXPECT_GE(box->document()->firstBlock().layout()->lineCount(), 3);
  QTextCursor end(box->document());
  end.movePosition(QTextCursor::End);
  // A scroll range of zero means the whole text fits vertically. The cursor rectangle at the end
  // then confirms that the last character lies inside the viewport.
  EXPECT_EQ(box->verticalScrollBar()->maximum(), 0);
  EXPECT_LE(box->cursorRect(end).bottom(), box->viewport()->height());
  EXPECT_LE(box->cursorRect(end).right(), box->viewport()->width());
  Grab(failed, "root_failed_long");

  // Each line stands in the middle of the box, as drawn: the ink's left and right margins match.
  failed.SetMessage(QStringLiteral("找不到核心程序 orvaned"));
  QCoreApplication::processEvents();
  QImage drawn = failed.grab(box->geometry()).toImage();
  // The corner pixel serves as the background colour, and pixels clearly different from it count
  // as ink.
  QColor paper = drawn.pixelColor(0, 0);
  // Both start outside the image on the wrong side, so if no ink is found right stays below left
  // and the assertion after the loop fails.
  int left = drawn.width(), right = -1;
  for (int y = 0; y < drawn.height(); ++y) {
    for (int x = 0; x < drawn.width(); ++x) {
      QColor c = drawn.pixelColor(x, y);
      if (std::abs(c.red() - paper.red()) + std::abs(c.green() - paper.green()) +
              std::abs(c.blue() - paper.blue()) >
          60) {
        left = std::min(left, x);
        right = std::max(right, x);
      }
    }
  }
  ASSERT_GE(right, left) << "no text drawn";
  // The right margin is width - 1 - right: in a box 400 wide with ink from 100 to 299, both
  // margins are 100. Up to 6 pixels of difference are allowed.
  EXPECT_NEAR(left, drawn.width() - 1 - right, 6) << left << " … " << right << " of " << drawn.width();
  Grab(failed, "root_failed_short");
}

}  // namespace
}  // namespace orvane::app

namespace orvane::app {
namespace {

// Checks the link filter on its own, then a whole drag through the widget. Local files are dropped
// from a mixed list, several web links are joined by line breaks in their order, and a list
// without web links gives nullopt rather than an empty string.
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
  // Both drag events hold only a pointer to this data, so it has to outlive them.
  files.setUrls({QUrl::fromLocalFile(QStringLiteral("/tmp/x.pdf"))});
  QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &files, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(&target, &enter);
  // A drag with nothing but a file still raises the hint; the refusal comes at the drop, which
  // must also clear the hint.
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
    // The row has no parent, so the test owns it, also when an assertion returns early. The field
    // goes with it as its child.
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
      // With a label column of 116 and spacing of 12, the field starts at x = 128.
      EXPECT_EQ(field->geometry().left(), c.options.labelColumn + c.options.spacing);
    } else {
      EXPECT_EQ(field->width(), field->sizeHint().width());
      // The wide gap shows that the spare width lies between label and field, instead of
      // stretching the field.
      EXPECT_GT(field->geometry().left(), label->geometry().right() + 100);
    }
  }
}

}  // namespace
}  // namespace orvane::app
