// The reader: the block renderer's rules and document, and the reader page against a stand-in
// core (every block kind, an image from the library, the contents panel) and the real core.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDir>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSettings>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextDocument>
#include <QTextTable>
#include <QToolButton>
#include <QWheelEvent>
#include <nlohmann/json.hpp>

#include "App/app_model.h"
#include "Core/decoder.h"
#include "Util/fmt.h"
#include "Util/workspace.h"
#include "Views/Library/library_list_model.h"
#include "Views/Reader/article_edit_sheet.h"
#include "Views/Reader/article_image_view.h"
#include "Views/Reader/article_reader.h"
#include "Views/Reader/block_document.h"
#include "Views/Reader/image_store.h"
#include "Views/Reader/recheck_sheet.h"
#include "Views/components.h"
#include "screen_fixtures.h"
#include "testkit/testkit.h"

namespace orvane::app {
namespace {

using json = nlohmann::json;
using test::FakePlatform;
using test::Grab;
using test::ScopedEnv;
using test::WaitFor;
using namespace std::chrono_literals;

QByteArray PNG(int width, int height) { return test::Png(width, height, QColor(40, 140, 130)); }

// T and P are the smallest pieces of an article in the core's JSON: a text inline, and a paragraph
// around an array of inlines.
json T(const std::string& text) { return {{"type", "text"}, {"text", text}}; }
json P(json inlines) { return {{"type", "paragraph"}, {"inlines", inlines}}; }

// One article with every block kind, in Chinese or English.
json EveryBlock(bool chinese) {
  // Picks the wording for the language, so both versions have the same structure and the same
  // block positions.
  auto s = [chinese](const char* zh, const char* en) { return std::string(chinese ? zh : en); };
  // The order matters to the tests: the C++ code is block 4, the image block 7, the fillers are 9
  // to 38, and the heading "end" is 39 of the 41 blocks, counted from 0.
  json blocks = json::array();
  blocks.push_back(
      {{"type", "heading"}, {"id", "intro"}, {"level", 1}, {"inlines", {T(s("引言", "Introduction"))}}});
  // One paragraph holds all inline kinds: emphasis nested in strong, a line break, code, a link
  // and a picture. The empty alt text leads to the bare placeholder "[图片]".
  blocks.push_back(P({T(s("缓存一致性靠", "Cache coherence relies on ")),
                      {{"type", "strong"},
                       {"children", {{{"type", "em"}, {"children", {T(s("内存屏障", "memory barriers"))}}}}}},
                      {{"type", "br"}},
                      {{"type", "code"}, {"text", "mfence"}},
                      T(s("，详见", ", see ")),
                      {{"type", "link"},
                       {"href", "https://example.com/x"},
                       {"children", {T(s("这篇文章", "this article"))}}},
                      {{"type", "image"}, {"alt", ""}}}));
  // A bulleted list whose first item contains a numbered one. The inner list starts at 5, so its
  // two items must be marked "5." and "6.".
  blocks.push_back(
      {{"type", "list"},
       {"ordered", false},
       {"items",
        {{P({T(s("写回缓存", "write-back caches"))}),
          {{"type", "list"},
           {"ordered", true},
           {"start", 5},
           {"items",
            {{P({T(s("存储缓冲区", "store buffers"))})}, {P({T(s("失效队列", "invalidation queues"))})}}}}},
         {P({T(s("总线嗅探", "bus snooping"))})}}}});
  blocks.push_back(
      {{"type", "quote"},
       {"children", {P({T(s("过早优化是万恶之源。", "Premature optimisation is the root of all evil."))})}}});
  blocks.push_back({{"type", "code"},
                    {"lang", "cpp"},
                    {"text",
                     "std::atomic<int> x;\nx.store(1, std::memory_order_release); // a long line that must "
                     "never wrap inside the reader column at all\n"}});
  // Carries the language "math" but is still a code block, so it counts among the reader's codes.
  blocks.push_back({{"type", "code"}, {"lang", "math"}, {"text", "E = mc^2"}});
  json header = json::array();
  json row = json::array();
  for (int c = 0; c < 8; ++c) {
    // The braces make each cell an array of inlines, as a cell can hold more than plain text.
    header.push_back({T(s("列", "Column ") + std::to_string(c))});
    row.push_back({T(std::to_string(c * 1000))});
  }
  // Uneven on purpose: eight header cells, one full row, one row with a single cell and just three
  // alignments. The renderer has to fill the missing cells and align columns 3 to 7 by default.
  blocks.push_back({{"type", "table"},
                    {"header", header},
                    {"rows", {row, json::array({{T("short")}})}},
                    {"align", {"left", "right", "center"}}});
  blocks.push_back({{"type", "image"}, {"src", "images/figure.png"}, {"alt", s("示意图", "diagram")}});
  blocks.push_back({{"type", "rule"}});
  // Puts the last heading far below the first screen, so a jump to it has to move the scroll bar.
  for (int i = 0; i < 30; ++i)
    blocks.push_back(P({T(s("填充段落，让页面足够长。", "Filler paragraph to make the page long enough. ") +
                          std::to_string(i))}));
  blocks.push_back(
      {{"type", "heading"}, {"id", "end"}, {"level", 2}, {"inlines", {T(s("结语", "Conclusion"))}}});
  blocks.push_back(P({T(s("完。", "The end."))}));
  return blocks;
}

json DetailJSON(bool chinese, json blocks) {
  // The id differs by language, so a test can tell from the loaded detail which of two articles it
  // got.
  json article = {{"id", chinese ? "zh1" : "en1"},
                  {"seq", 12},
                  {"title", chinese ? "缓存与内存模型" : "Caches and Memory Models"},
                  {"author", chinese ? "作者甲" : "Ann Author"},
                  {"category", "tech"},
                  {"directory", "articles/tech/x"},
                  {"url", "https://example.com/post"},
                  {"source", chinese ? "示例站" : "Example"},
                  {"word_count", 3456},
                  {"collected_at", "2024-05-02T10:00:00+08:00"},
                  {"published", "2024-04-30"},
                  {"has_images", true},
                  {"summary", ""},
                  {"tags", {"并发", "CPU"}}};
  // The contents entries use the heading ids of EveryBlock. Tests that pass other blocks still get
  // these two entries and the same header and summary.
  return {{"ref", article},
          {"blocks", blocks},
          {"toc",
           {{{"id", "intro"}, {"level", 1}, {"title", chinese ? "引言" : "Introduction"}},
            {{"id", "end"}, {"level", 2}, {"title", chinese ? "结语" : "Conclusion"}}}},
          {"summary_blocks",
           {P({T(chinese ? "一句话：屏障决定可见性。" : "In short: barriers decide visibility.")})}},
          {"base_dir", "/lib/articles/tech/x"},
          {"summary_mode", "extractive"}};
}

std::vector<Block> Blocks(const json& j) {
  // Decode reads a single object, so the array travels as the children of a quote. If that fails,
  // the test records a failure and goes on with no blocks.
  auto decoded = Decode<Block>(json{{"type", "quote"}, {"children", j}}.dump());
  EXPECT_TRUE(decoded.has_value());
  return decoded ? decoded->children : std::vector<Block>{};
}

TEST(RenderRulesTest, SizesMarkersAnchorsAndLines) {
  // Sizes shrink down to level 5, which has the size of body text. The padding has two steps, 0.7
  // up to level 2 and 0.35 from level 3, so a level of 0 gets plain size with the large padding.
  struct {
    int64_t level;
    double size, pad;
  } const heads[] = {{1, 1.75, 0.7}, {2, 1.45, 0.7}, {3, 1.22, 0.35},
                     {4, 1.1, 0.35}, {5, 1.0, 0.35}, {0, 1.0, 0.7}};
  for (const auto& h : heads) {
    EXPECT_DOUBLE_EQ(render::HeadingSize(h.level), h.size) << h.level;
    EXPECT_DOUBLE_EQ(render::HeadingTopPadding(h.level), h.pad) << h.level;
  }
  // The number is the start plus the item's index: 5 + 2 gives "7.". A start of 0 counts as 1, so
  // the first item is still "1.". Bullets alternate with the depth, which makes depth 2 look like
  // depth 0.
  EXPECT_EQ(render::ListMarker(true, 5, 2, 0), QStringLiteral("7."));
  EXPECT_EQ(render::ListMarker(true, 0, 0, 0), QStringLiteral("1."));
  EXPECT_EQ(render::ListMarker(true, 1, 2, 0), QStringLiteral("3."));
  EXPECT_EQ(render::ListMarker(false, 0, 0, 0), QStringLiteral("•"));
  EXPECT_EQ(render::ListMarker(false, 0, 0, 1), QStringLiteral("◦"));
  EXPECT_EQ(render::ListMarker(false, 0, 0, 2), QStringLiteral("•"));
  Block b;
  // A block without an id is named after its position, so it can still be a target; an id of its
  // own comes first.
  EXPECT_EQ(render::Anchor(b, 7), QStringLiteral("b7"));
  b.id = "h3";
  EXPECT_EQ(render::Anchor(b, 7), QStringLiteral("h3"));

  auto inl = [](const json& j) {
    return Decode<Block>(json{{"type", "paragraph"}, {"inlines", j}}.dump())->inlines;
  };
  EXPECT_EQ(render::InlinePlain(
                inl(json::array({{{"type", "image"}, {"alt", ""}}, {{"type", "image"}, {"alt", "图"}}}))),
            QStringLiteral("[图片][图片：图]"));
  // A line break becomes a newline. An unknown kind falls back to its text, so "b" is not lost,
  // while the children of a strong inline win over its own text: "c" appears and "ignored" does
  // not.
  EXPECT_EQ(render::InlinePlain(
                inl(json::array({T("a"),
                                 {{"type", "br"}},
                                 {{"type", "weird"}, {"text", "b"}},
                                 {{"type", "strong"}, {"text", "ignored"}, {"children", {T("c")}}}}))),
            QStringLiteral("a\nbc"));

  Article a;
  a.seq = 12;
  a.collectedAt = "2024-05-02T10:00:00";
  a.wordCount = 3456;
  // The parts are joined by a middle dot and left out when there is nothing to say: with no
  // publication date the collection day follows the number directly.
  EXPECT_EQ(reader::MetaLine(a), QStringLiteral("#12 · 2024-05-02 · ") + Fmt::Words(3456));
  a.published = "2024-04-30T08:00:00";
  EXPECT_EQ(reader::MetaLine(a), QStringLiteral("#12 · 发布 2024-04-30 · 2024-05-02 · ") + Fmt::Words(3456));
  // No CJK characters: the words of a spaced script stand in, never "0 字".
  a.wordCount = 0;
  EXPECT_EQ(reader::MetaLine(a, 1234), QStringLiteral("#12 · 发布 2024-04-30 · 2024-05-02 · ") +
                                           Fmt::Number(1234) + QStringLiteral(" 词"));
  // With both counts at zero the last part disappears together with its separator.
  EXPECT_EQ(reader::MetaLine(a, 0), QStringLiteral("#12 · 发布 2024-04-30 · 2024-05-02"));
  // An apostrophe or hyphen inside a word does not split it, and a number counts as a word: Don't,
  // stop, a, well-known, 2024, case make 6. Chinese characters count for nothing here. Markup is
  // not parsed, so an address falls apart at its punctuation: Heading, item, one, link, https, e,
  // com, x make 8.
  struct {
    const char* text;
    int64_t words;
  } const spaced[] = {{"Don't stop: a well-known 2024 case.", 6},
                      {"中文里夹着 English words 和 3 个数字", 3},
                      {"Ça va — très bien, naïve café", 6},
                      {"## Heading\n\n- item *one*\n- [link](https://e.com/x)", 8},
                      {"", 0}};
  for (const auto& c : spaced) EXPECT_EQ(Fmt::CountSpacedWords(QString::fromUtf8(c.text)), c.words) << c.text;
  a.wordCount = 3456;
  // The library stands in the collection day for a page without a date of its own.
  struct {
    // A publication date equal to the collection day is hidden when it is a bare day, even if the
    // collection has a time. A time of its own shows that the page did state a date, so
    // 2024-05-02T09:30 is shown although the day is the same. A null in shown means no date.
    const char *published, *collected, *shown;
  } dates[] = {
      {"", "2024-05-02", nullptr},
      {"2024-05-02", "2024-05-02", nullptr},
      {"2024-05-02", "2024-05-02T10:00:00+08:00", nullptr},
      {"2024-05-02T09:30:00+08:00", "2024-05-02", "2024-05-02"},
      {"2024-04-30", "2024-05-02", "2024-04-30"},
      {"2024-04-30T08:00:00", "2024-05-02", "2024-04-30"},
  };
  for (const auto& d : dates) {
    a.published = d.published;
    a.collectedAt = d.collected;
    std::optional<QString> shown = reader::PublishedDate(a);
    EXPECT_EQ(shown, d.shown ? std::optional(QString::fromUtf8(d.shown)) : std::nullopt)
        << d.published << " " << d.collected;
    EXPECT_EQ(reader::MetaLine(a).contains(QStringLiteral("发布")), d.shown != nullptr) << d.published;
  }
  EXPECT_EQ(reader::BaseLevel({}), 1);
  // The base is the smallest level found, not the first entry's: levels 2 and 1 give 1. An empty
  // list gives 1 as well.
  EXPECT_EQ(reader::BaseLevel({{"a", 2, "x"}, {"b", 1, "y"}}), 1);
  // The scheme decides, without regard to case. The addresses below fail by having another scheme,
  // the app's own included, or none at all.
  for (const char* ok : {"https://a.example", "HTTP://a.example", "mailto:me@a.example"})
    EXPECT_TRUE(reader::LinkAllowed(QUrl(ok))) << ok;
  for (const char* no :
       {"orvane://article?id=1", "#frag", "relative/path", "file:///etc/passwd", "javascript:x"}) {
    EXPECT_FALSE(reader::LinkAllowed(QUrl(no))) << no;
  }
}

TEST(BlockDocumentTest, EveryKindIsDrawnAsTextNeverMarkup) {
  QTextDocument doc;
  std::vector<Block> blocks = Blocks(EveryBlock(true));
  // Text that looks like markup, added as the last block so that the positions of the others do
  // not shift. It must come out letter by letter.
  Block evil;
  evil.type = "paragraph";
  Inline html;
  html.type = "text";
  html.text = "<b>不是粗体</b><img src=x>";
  evil.inlines = {html};
  blocks.push_back(evil);
  RenderedArticle out = RenderDocument(doc, blocks, {"zh1", "/lib/x", 16, false, 0});
  QString text = doc.toPlainText();
  // "5." and "6." come from the nested list's start, while "列7" and "7000" stand in the eighth
  // column, which must be there although just three alignments are given.
  for (const char* want : {"引言", "内存屏障", "mfence", "这篇文章", "[图片]", "写回缓存", "5.", "6.", "•",
                           "过早优化", "cpp", "列7", "7000", "short", "结语", "<b>不是粗体</b><img src=x>"}) {
    EXPECT_TRUE(text.contains(QString::fromUtf8(want))) << want;
  }
  // The C++ block and the math block; each has its text in codes and its place in codeAt.
  EXPECT_EQ(out.codes.size(), 2U);
  EXPECT_EQ(out.codeAt.size(), 2U);
  // The stored text is the block's own to the last character, including the newline at its end.
  EXPECT_EQ(out.codes[0].toStdString(), Blocks(EveryBlock(true))[4].text);
  ASSERT_EQ(out.images.size(), 1U);
  EXPECT_EQ(out.images[0].src, "images/figure.png");

  // Anchors for the top-level blocks, by id or position; inline styles as flags.
  QStringList anchors;
  // Each flag is set when the walk meets the fragment with the expected format, so a missing
  // fragment fails the test just as a wrong format does.
  bool bold = false, italicBold = false, mono = false, link = false, noWrap = false;
  QTextTable* table = nullptr;
  for (QTextBlock b = doc.begin(); b.isValid(); b = b.next()) {
    // The code's lines are one object that draws them unwrapped.
    for (auto it = b.begin(); !it.atEnd(); ++it) {
      if (it.fragment().charFormat().objectType() == kCodeObjectType) noWrap = true;
    }
    for (auto it = b.begin(); !it.atEnd(); ++it) {
      QTextCharFormat f = it.fragment().charFormat();
      // Anchors are kept as names in the character format, so they are collected from each
      // fragment that has one.
      anchors << f.anchorNames();
      QString t = it.fragment().text();
      if (t.contains(QStringLiteral("内存屏障")))
        italicBold = f.fontItalic() && f.fontWeight() == QFont::Bold;
      // The name of the fixed font depends on the system, so a background behind the text is
      // accepted as well as a family with "Mono" in its name.
      if (t == QStringLiteral("mfence"))
        mono =
            f.fontFamilies().toStringList().join(',').contains(QStringLiteral("Mono"), Qt::CaseInsensitive) ||
            f.background().style() != Qt::NoBrush;
      if (t == QStringLiteral("这篇文章")) link = f.anchorHref() == QStringLiteral("https://example.com/x");
      if (t == QStringLiteral("引言")) bold = f.fontWeight() == QFont::Bold;
    }
    QTextCursor c(b);
    // Recognised by its eight columns, so that no other table in the document can be taken for it.
    if (c.currentTable() != nullptr && c.currentTable()->columns() == 8) table = c.currentTable();
  }
  EXPECT_TRUE(anchors.contains(QStringLiteral("intro")));
  // The paragraph at position 1 has no id and is called "b1". The article has 42 blocks with the
  // one added above, so there can be no "b50".
  EXPECT_TRUE(anchors.contains(QStringLiteral("b1")));
  EXPECT_TRUE(anchors.contains(QStringLiteral("end")));
  EXPECT_FALSE(anchors.contains(QStringLiteral("b50")));
  EXPECT_TRUE(bold);
  EXPECT_TRUE(italicBold);
  EXPECT_TRUE(mono);
  EXPECT_TRUE(link);
  EXPECT_TRUE(noWrap);
  ASSERT_NE(table, nullptr);
  // The header and two rows; the row with one cell still takes a full line of the table.
  EXPECT_EQ(table->rows(), 3);
  EXPECT_EQ(QTextCursor(table->cellAt(0, 1).firstCursorPosition()).blockFormat().alignment() &
                Qt::AlignHorizontal_Mask,
            Qt::AlignRight);
  EXPECT_EQ(QTextCursor(table->cellAt(0, 2).firstCursorPosition()).blockFormat().alignment() &
                Qt::AlignHorizontal_Mask,
            Qt::AlignHCenter);
  // Column 5 has no alignment in the block and falls back to left.
  EXPECT_EQ(QTextCursor(table->cellAt(0, 5).firstCursorPosition()).blockFormat().alignment() &
                Qt::AlignHorizontal_Mask,
            Qt::AlignLeft);
}

// Base for the reader tests: it prepares the picture answer and a clean picture cache. Each test
// sets the reply for a route with Answer, connects a model, builds a reader and waits for its
// state; Calls returns the request bodies as text.
class ReaderFake : public test::RouteCoreScreen {
 protected:
  ReaderFake() {
    // The size matters: the picture tests compute widths, heights and the scaled size from 320 by
    // 160.
    core_.Answer("library/asset", PNG(320, 160).toStdString());
    // Every reader shares one picture cache: a picture an earlier test showed would be taken from
    // it without asking the core.
    ImageStore::Shared().RemoveAll();
  }
  void Connect(AppModel& m) {
    // To be called before a reader is built, since the reader needs a connected model to load its
    // article. A failed assertion ends just this helper, not the test that called it.
    m.Bootstrap();
    ASSERT_TRUE(WaitFor([&] { return m.EventsLive() && !m.Categories().empty(); }));
  }
};

TEST_F(ReaderFake, EveryBlockImagesContentsAndFontSize) {
  AppModel m(platform_);
  Connect(m);
  for (bool chinese : {true, false}) {
    // Set before the reader is built, because building it is what starts the load.
    core_.Answer("library/get", DetailJSON(chinese, EveryBlock(chinese)).dump());
    ArticleReader reader(m, chinese ? "zh1" : "en1");
    reader.resize(1100, 760);
    reader.show();
    ASSERT_TRUE(WaitFor([&] { return reader.CurrentState() == ArticleReader::State::Loaded; }));
    EXPECT_EQ(json::parse(core_.Calls("library/get").back()), (json{{"id", chinese ? "zh1" : "en1"}}));
    // Pictures are fetched by requests of their own and may arrive after the article counts as
    // loaded.
    ASSERT_TRUE(WaitFor([&] { return reader.ImagesShown() == 1; }));
    ASSERT_NE(reader.Contents(), nullptr);
    EXPECT_EQ(reader.Contents()->List()->count(), 2);
    QString text = reader.Body()->toPlainText();
    EXPECT_TRUE(text.contains(chinese ? QStringLiteral("缓存与内存模型")
                                      : QStringLiteral("Caches and Memory Models")));
    // Both days appear because the article was published on another day than it was collected.
    EXPECT_TRUE(text.contains(QStringLiteral("#12 · 发布 2024-04-30 · 2024-05-02")));
    EXPECT_TRUE(text.contains(chinese ? QStringLiteral("屏障决定可见性")
                                      : QStringLiteral("barriers decide visibility")));
    Grab(reader, chinese ? "reader_zh" : "reader_en");

    // The contents panel jumps to a heading far down.
    int before = reader.Body()->verticalScrollBar()->value();
    // Emits the signal that a click on the second entry would send. That entry is the heading
    // "end", which stands behind the thirty fillers.
    reader.Contents()->List()->itemClicked(reader.Contents()->List()->item(1));
    EXPECT_GT(reader.Body()->verticalScrollBar()->value(), before);
    Grab(reader, chinese ? "reader_zh_end" : "reader_en_end");
  }
  // Never shown: a reader loads its article without being on the screen.
  ArticleReader reader(m, "zh1");
  ASSERT_TRUE(WaitFor([&] { return reader.CurrentState() == ArticleReader::State::Loaded; }));
  reader.SetFontSize(20);
  // The size is stored in the settings, and a reader built afterwards starts with it.
  EXPECT_EQ(QSettings().value(QStringLiteral("reader.fontSize")).toDouble(), 20);
  EXPECT_EQ(ArticleReader(m, "zh1").FontSize(), 20);
  m.Shutdown();
}

// The href of the header link whose text contains the given text.
QString HeaderLink(QTextBrowser* body, const QString& text) {
  for (QTextBlock b = body->document()->begin(); b.isValid(); b = b.next()) {
    for (auto it = b.begin(); !it.atEnd(); ++it) {
      // Both conditions are needed: the same words can also stand in the text as plain fragments,
      // which are passed over. Without a match the result is an empty string, so callers check for
      // that before using it.
      if (it.fragment().text().contains(text) && it.fragment().charFormat().isAnchor()) {
        return it.fragment().charFormat().anchorHref();
      }
    }
  }
  return {};
}

TEST_F(ReaderFake, OpensAtItsTitleWithTheTitleAboveEveryHeading) {
  AppModel m(platform_);
  Connect(m);
  // Header and summary together are taller than the view.
  json detail = DetailJSON(true, EveryBlock(true));
  // Forty more paragraphs make the summary alone taller than the 620 pixels of the window, so a
  // reader that opened at the first body block would be scrolled down.
  for (int i = 0; i < 40; ++i)
    detail["summary_blocks"].push_back(P({T("摘要的第 " + std::to_string(i) + " 段，足够长。")}));
  core_.Answer("library/get", detail.dump());
  ArticleReader reader(m, "zh1");
  reader.resize(1100, 620);
  reader.show();
  ASSERT_TRUE(
      WaitFor([&] { return reader.CurrentState() == ArticleReader::State::Loaded && reader.FullyDrawn(); }));
  QApplication::processEvents();
  EXPECT_EQ(reader.Body()->verticalScrollBar()->value(), 0);
  // Shows that the page can scroll at all; without that, a position of 0 would prove nothing.
  EXPECT_GT(reader.Body()->verticalScrollBar()->maximum(), 0);
  Grab(reader, "reader_opens_at_title");

  // Another article, after the reader was scrolled down, starts at the top again.
  reader.Body()->verticalScrollBar()->setValue(reader.Body()->verticalScrollBar()->maximum());
  // The content stays the same and the id changes, so the id tells the new detail from the old
  // one.
  detail["ref"]["id"] = "zh2";
  core_.Answer("library/get", detail.dump());
  reader.SetArticle("zh2");
  // Waits for the id rather than for the Loaded state, which the first article has already
  // reached.
  ASSERT_TRUE(
      WaitFor([&] { return reader.Detail() && reader.Detail()->ref.id == "zh2" && reader.FullyDrawn(); }));
  QApplication::processEvents();
  EXPECT_EQ(reader.Body()->verticalScrollBar()->value(), 0);

  // The title is the largest text of the page; the body's headings stay below it.
  double title = 0, heading = 0;
  for (QTextBlock b = reader.Body()->document()->begin(); b.isValid(); b = b.next()) {
    for (auto it = b.begin(); !it.atEnd(); ++it) {
      // Takes the largest size found for each. The title's own block must not carry a heading
      // level, or it would count as a heading too and the last comparison would fail.
      double size = it.fragment().charFormat().font().pointSizeF();
      if (it.fragment().text().contains(QStringLiteral("缓存与内存模型"))) title = std::max(title, size);
      if (b.blockFormat().headingLevel() > 0) heading = std::max(heading, size);
    }
  }
  EXPECT_GT(heading, 0);
  EXPECT_GT(title, heading);
  m.Shutdown();
}

TEST_F(ReaderFake, ALongCodeLineScrollsInsideItsBlockOnly) {
  AppModel m(platform_);
  Connect(m);
  // The long block goes in at position 1 and so becomes code 0; the two blocks of EveryBlock
  // follow as 1 and 2.
  json blocks = EveryBlock(false);
  std::string longLine = "auto x = ";
  for (int i = 0; i < 60; ++i) longLine += "value_" + std::to_string(i) + " + ";
  blocks.insert(blocks.begin() + 1,
                json{{"type", "code"}, {"lang", "cpp"}, {"text", "int a;\n" + longLine + "0;\n"}});
  core_.Answer("library/get", DetailJSON(false, blocks).dump());
  ArticleReader reader(m, "en1");
  reader.resize(1100, 620);
  reader.show();
  ASSERT_TRUE(
      WaitFor([&] { return reader.CurrentState() == ArticleReader::State::Loaded && reader.FullyDrawn(); }));
  QApplication::processEvents();
  // The article keeps the column's width: nothing scrolls sideways but the code.
  EXPECT_EQ(reader.Body()->horizontalScrollBar()->maximum(), 0);
  ASSERT_EQ(reader.Codes().size(), 3U);
  QRectF code = reader.CodeRect(0);
  ASSERT_TRUE(code.isValid());
  EXPECT_LE(code.right(), reader.Body()->viewport()->width());
  QFontMetricsF fm(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  // The limit is 1.2 times the system's fixed line height: more than one line, with room for a
  // code font smaller than that one.
  EXPECT_GT(code.height(), 2 * fm.lineSpacing() * 0.6) << "both lines, unwrapped";

  // A sideways wheel over the block moves its lines and nothing else.
  int top = reader.Body()->verticalScrollBar()->value();
  // CodeRect is in document coordinates and a wheel event in those of the viewport, so the
  // vertical scroll position is taken off.
  QPointF at = code.center() - QPointF(0, top);
  // The angle delta is purely horizontal; -240 is two notches of a usual wheel, towards the end of
  // the line.
  QWheelEvent wheel(at, reader.Body()->viewport()->mapToGlobal(at), QPoint(), QPoint(-240, 0), Qt::NoButton,
                    Qt::NoModifier, Qt::NoScrollPhase, false);
  QApplication::sendEvent(reader.Body()->viewport(), &wheel);
  EXPECT_GT(reader.CodeOffset(0), 0);
  // Each block has an offset of its own, so the second one stays where it was.
  EXPECT_EQ(reader.CodeOffset(1), 0);
  EXPECT_EQ(reader.Body()->horizontalScrollBar()->value(), 0);
  EXPECT_EQ(reader.Body()->verticalScrollBar()->value(), top);
  Grab(reader, "reader_long_code");
  // The copy action still hands over the whole code.
  EXPECT_EQ(reader.Codes()[0].toStdString(), "int a;\n" + longLine + "0;\n");
  m.Shutdown();
}

// What the page puts on the clipboard when it copies its selection.
QString Copied(QTextBrowser* body) {
  // Emptied first, because copying without a selection leaves the clipboard alone and text from an
  // earlier copy would then pass as the result.
  QGuiApplication::clipboard()->clear();
  body->copy();
  return QGuiApplication::clipboard()->text();
}

TEST_F(ReaderFake, CodeIsSelectableAndCopiedWithThePage) {
  AppModel m(platform_);
  Connect(m);
  // Short enough to fit on one screen, with text on both sides of the first block, so a selection
  // can run into it and out again.
  json blocks = json::array({P({T("Before the code.")}),
                             {{"type", "code"}, {"lang", "cpp"}, {"text", "int alpha = 1;\nreturn alpha;\n"}},
                             P({T("After the code.")}),
                             {{"type", "code"}, {"lang", "math"}, {"text", "E = mc^2"}}});
  core_.Answer("library/get", DetailJSON(false, blocks).dump());
  ArticleReader reader(m, "en1");
  reader.resize(1100, 620);
  reader.show();
  ASSERT_TRUE(
      WaitFor([&] { return reader.CurrentState() == ArticleReader::State::Loaded && reader.FullyDrawn(); }));
  QApplication::processEvents();
  QTextBrowser* body = reader.Body();
  QTextDocument* doc = body->document();

  // A selection from a paragraph across a code block carries the code, and so does the whole page.
  QTextCursor across(doc);
  // Anchored at the start of the first paragraph and drawn to the end of the second, the selection
  // encloses the code block without touching its inside.
  across.setPosition(doc->find(QStringLiteral("Before")).selectionStart());
  across.setPosition(doc->find(QStringLiteral("After the code.")).selectionEnd(), QTextCursor::KeepAnchor);
  body->setTextCursor(across);
  QString text = Copied(body);
  EXPECT_TRUE(text.startsWith(QStringLiteral("Before the code.\n"))) << text.toStdString();
  // Exactly one line break stands on each side of the code, although its text ends with a newline
  // of its own: the copy must not add an empty line.
  EXPECT_TRUE(text.contains(QStringLiteral("\nint alpha = 1;\nreturn alpha;\nAfter the code.")))
      << text.toStdString();
  body->selectAll();
  text = Copied(body);
  for (const char* want : {"Caches and Memory Models", "return alpha;", "E = mc^2", "After the code."}) {
    EXPECT_TRUE(text.contains(QString::fromUtf8(want))) << want;
  }
  // In the document a code block is an embedded object, which plain text shows as U+FFFC. The copy
  // has to put the code in its place, and must not pass on zero-width spaces either.
  EXPECT_FALSE(text.contains(QChar::ObjectReplacementCharacter));
  EXPECT_FALSE(text.contains(QChar(0x200B)));

  // The mouse selects inside a code block as in a text view of its own, and Ctrl+C copies that.
  QRectF code = reader.CodeRect(0);
  ASSERT_TRUE(code.isValid());
  // Half the block's height is one line, so line / 2 is the middle of the first line and line *
  // 1.5 the middle of the second.
  double line = code.height() / 2;  // two lines, short enough not to scroll
  // Positions are given relative to the block and turned into viewport coordinates here. held
  // lists the buttons still down after the event, so a release passes none.
  auto mouse = [&](QEvent::Type type, QPointF inCode, Qt::MouseButtons held) {
    QPointF at = code.topLeft() + inCode -
                 QPointF(body->horizontalScrollBar()->value(), body->verticalScrollBar()->value());
    // A move is caused by no button, as Qt expects; the button being dragged with appears in held
    // alone.
    QMouseEvent e(type, at, body->viewport()->mapToGlobal(at),
                  type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton, held, Qt::NoModifier);
    QApplication::sendEvent(body->viewport(), &e);
  };
  auto copyKey = [&] {
    QGuiApplication::clipboard()->clear();
    // Sent to the page as a real key press, because a selection inside a block is not part of the
    // page's own text cursor.
    QKeyEvent key(QEvent::KeyPress, Qt::Key_C, Qt::ControlModifier);
    QApplication::sendEvent(body, &key);
    return QGuiApplication::clipboard()->text();
  };
  struct Case {
    const char* name;
    QPointF from, to;  // a drag; a double click when both are the same
    const char* want;
  };
  double right = code.width() - 2;  // past the end of either line
  // A drag past a line's end stops at that end, so the first case copies no final newline. The
  // third ends below the block near its left edge and counts as the start of the last line: the
  // first line with its newline is taken and nothing of the second. The backward drag gives the
  // same text as a forward one would.
  for (const Case& c :
       {Case{"across both lines", {1, line / 2}, {right, line * 1.5}, "int alpha = 1;\nreturn alpha;"},
        Case{"backwards in a line", {right, line * 1.5}, {1, line * 1.5}, "return alpha;"},
        Case{"on below the block", {1, line / 2}, {1, line * 5}, "int alpha = 1;\n"},
        Case{"a word", {2, line * 1.5}, {2, line * 1.5}, "return"}}) {
    // Each case begins with the whole page selected, so the check after the mouse events shows
    // that pressing in the block really ended that selection.
    body->selectAll();
    if (c.from == c.to) {
      // A double click reaches a widget as press, release, double click and release; the last
      // release is shared with the drags below.
      mouse(QEvent::MouseButtonPress, c.from, Qt::LeftButton);
      mouse(QEvent::MouseButtonRelease, c.from, Qt::NoButton);
      mouse(QEvent::MouseButtonDblClick, c.from, Qt::LeftButton);
    } else {
      mouse(QEvent::MouseButtonPress, c.from, Qt::LeftButton);
      mouse(QEvent::MouseMove, c.to, Qt::LeftButton);
    }
    mouse(QEvent::MouseButtonRelease, c.to, Qt::NoButton);
    EXPECT_FALSE(body->textCursor().hasSelection()) << c.name << ": the page's own selection went";
    EXPECT_EQ(copyKey().toStdString(), c.want) << c.name;
  }
  Grab(reader, "reader_code_selected");
  // A selection of the page's text ends the one in the block.
  body->selectAll();
  // Only the page's selection can contain this paragraph, so the one left in the block from the
  // last case must be gone.
  EXPECT_TRUE(copyKey().contains(QStringLiteral("Before the code.")));
  Grab(reader, "reader_page_selected");
  m.Shutdown();
}

TEST_F(ReaderFake, RevealShowsTheArticleFolderAsTheLibraryRowsDo) {
  AppModel m(platform_);
  Connect(m);
  core_.Answer("library/get", DetailJSON(false, EveryBlock(false)).dump());
  ArticleReader reader(m, "en1");
  ASSERT_TRUE(WaitFor([&] { return reader.CurrentState() == ArticleReader::State::Loaded; }));
  QMenu* menu = nullptr;
  for (auto* button : reader.findChildren<QToolButton*>()) {
    // The button is found by its label, as the reader offers no accessor that this test uses.
    if (button->text() == QStringLiteral("更多")) menu = button->menu();
  }
  ASSERT_NE(menu, nullptr);
  // Stands in for opening the menu, so that whatever is filled in at that moment is there before
  // the actions are read.
  emit menu->aboutToShow();
  std::vector<QUrl> opened;
  Workspace::SetOpener([&](const QUrl& u) { opened.push_back(u); });
  for (QAction* action : menu->actions()) {
    if (action->text() == QStringLiteral("在文件管理器中显示")) action->trigger();
  }
  // Takes back the opener, which refers to the local vector, before that vector goes out of scope.
  Workspace::SetOpener({});
  // The same folder as base_dir in DetailJSON, and it is opened exactly once.
  EXPECT_EQ(opened, std::vector<QUrl>{QUrl::fromLocalFile(QStringLiteral("/lib/articles/tech/x"))});
  m.Shutdown();
}

TEST_F(ReaderFake, TagsAndAuthorFilterTheLibraryList) {
  AppModel m(platform_);
  Connect(m);
  core_.Answer("library/get", DetailJSON(true, EveryBlock(true)).dump());
  ArticleReader reader(m, "zh1");
  ASSERT_TRUE(WaitFor([&] { return reader.CurrentState() == ArticleReader::State::Loaded; }));
  LibraryListModel& list = LibraryListModel::Of(m);
  // Starts from a category, so that the check after the click shows the library going back to all
  // articles; a filter must not stay confined to the category that happened to be open.
  m.SetSidebar({SidebarItem::Screen::Library, "tech"});

  QString tag = HeaderLink(reader.Body(), QStringLiteral("并发"));
  ASSERT_FALSE(tag.isEmpty());
  // Follows the link as the page would, with the address read from the document itself; this
  // covers both writing the link and reading it.
  emit reader.Body()->anchorClicked(QUrl(tag));
  EXPECT_EQ(list.Tag(), std::optional<std::string>("并发"));
  EXPECT_EQ(m.Sidebar(), (SidebarItem{SidebarItem::Screen::Library, std::nullopt}));

  // From a screen outside the library the click has to switch there as well.
  m.SetSidebar({SidebarItem::Screen::Inbox, std::nullopt});
  QString author = HeaderLink(reader.Body(), QStringLiteral("作者甲"));
  ASSERT_FALSE(author.isEmpty());
  emit reader.Body()->anchorClicked(QUrl(author));
  EXPECT_EQ(list.Author(), std::optional<std::string>("作者甲"));
  EXPECT_EQ(list.Tag(), std::optional<std::string>("并发")) << "the other filter keeps its value";
  EXPECT_EQ(m.Sidebar(), (SidebarItem{SidebarItem::Screen::Library, std::nullopt}));
  // Both filters are removed so that the tag below cannot be confused with the first one.
  list.SetTag(std::nullopt);
  list.SetAuthor(std::nullopt);

  // A tag with the characters a link gives meaning to arrives whole.
  json detail = DetailJSON(true, EveryBlock(true));
  // Slash, plus, hash, question mark, ampersand and percent all have a meaning in an address, so
  // the tag must be encoded in the link and decoded once on the way back.
  detail["ref"]["tags"] = {"C/C++ #1?x=y&z 100%"};
  core_.Answer("library/get", detail.dump());
  // Raising the revision makes the open reader fetch its article again. The number of tags, two
  // before and one now, tells when the new detail is in place.
  m.BumpLibraryRevision();
  ASSERT_TRUE(WaitFor([&] { return reader.Detail() && reader.Detail()->ref.tags.size() == 1; }));
  emit reader.Body()->anchorClicked(QUrl(HeaderLink(reader.Body(), QStringLiteral("C/C++"))));
  EXPECT_EQ(list.Tag(), std::optional<std::string>("C/C++ #1?x=y&z 100%"));
  list.SetTag(std::nullopt);
  m.Shutdown();
}

TEST_F(ReaderFake, DeleteAsksMovesToTheTrashAndClosesTheReader) {
  std::vector<Platform::Alert> asked;
  // The index of the button that the question returns: 0 deletes, 1 cancels.
  int answer = 1;
  // The asker is static and refers to these locals, so the test removes it again before it ends.
  ArticleReader::SetAsker([&](const Platform::Alert& a) {
    asked.push_back(a);
    return answer;
  });
  Article a;
  a.id = "zh1";
  a.title = "缓存与内存模型";
  {
    // No core: the question, then the unreachable error.
    AppModel offline(platform_);
    ArticleReader reader(offline, "zh1");
    answer = 0;
    reader.Delete(a);
    ASSERT_TRUE(offline.CurrentToast());
    EXPECT_TRUE(offline.CurrentToast()->isError);
    EXPECT_NE(offline.CurrentToast()->text.find("核心尚未就绪"), std::string::npos);
  }
  ASSERT_EQ(asked.size(), 1U);
  EXPECT_EQ(asked[0].title, "删除《缓存与内存模型》？");
  EXPECT_EQ(asked[0].text, "文章目录会被移到笔记库的 .orvane/trash 里，需要时可以手动找回。");
  EXPECT_EQ(asked[0].buttons, (std::vector<std::string>{"删除", "取消"}));
  // Index 0 is "删除", the same index that the answer uses to confirm.
  EXPECT_EQ(asked[0].destructiveButton, 0);

  AppModel m(platform_);
  Connect(m);
  core_.Answer("library/get", DetailJSON(true, EveryBlock(true)).dump());
  core_.Answer("library/delete", R"({"ok":true})");
  // Marks the article as the open one, so that its closing after the deletion can be observed.
  m.SetOpenArticle("zh1");
  ArticleReader reader(m, "zh1");
  ASSERT_TRUE(WaitFor([&] { return reader.CurrentState() == ArticleReader::State::Loaded; }));
  // Declined: nothing is sent.
  answer = 1;
  reader.Delete(reader.Detail()->ref);
  // The same call once more, now confirmed. The single recorded request below therefore belongs to
  // this one.
  answer = 0;
  reader.Delete(reader.Detail()->ref);
  ASSERT_TRUE(WaitFor([&] { return m.CurrentToast() && m.CurrentToast()->text == "已删除"; }));
  EXPECT_FALSE(m.CurrentToast()->isError);
  EXPECT_EQ(m.OpenArticle(), std::nullopt);
  auto calls = core_.Calls("library/delete");
  ASSERT_EQ(calls.size(), 1U);
  EXPECT_EQ(json::parse(calls[0]), (json{{"id", "zh1"}}));
  ArticleReader::SetAsker({});
  m.Shutdown();
}

TEST_F(ReaderFake, BusyIndicatorSitsInTheTopRightCorner) {
  AppModel m(platform_);
  Connect(m);
  core_.Answer("library/get", DetailJSON(true, EveryBlock(true)).dump());
  ArticleReader reader(m, "zh1");
  reader.resize(1100, 620);
  reader.show();
  ASSERT_TRUE(WaitFor([&] { return reader.CurrentState() == ArticleReader::State::Loaded; }));
  reader.Recheck(false);
  // Busy from the moment Recheck returns, with no event processed in between.
  ASSERT_TRUE(reader.Busy());
  QRect r = reader.BusyIndicator()->geometry();
  // QRect::right() is the left edge plus the width minus 1. With a margin of 14 in a reader 1100
  // wide that gives 1085, and the extra 1 in the formula accounts for it.
  EXPECT_EQ(r.right(), reader.width() - 14 - 1);
  EXPECT_EQ(r.top(), 14);
  EXPECT_GE(r.width(), 40);
  Grab(reader, "reader_busy");
  // Lets the request finish while the reader and the model are still whole.
  ASSERT_TRUE(WaitFor([&] { return !reader.Busy(); }));
  m.Shutdown();
}

TEST_F(ReaderFake, FailureAndTheLaterArticleWins) {
  AppModel m(platform_);
  Connect(m);
  core_.Answer("library/get", R"({"error":{"code":"not_found","message":"没有这篇文章"}})", 404);
  ArticleReader reader(m, "nope");
  ASSERT_TRUE(WaitFor([&] { return reader.CurrentState() == ArticleReader::State::Failed; }));
  // The text is the message inside the core's error, not the status code.
  EXPECT_EQ(reader.ErrorText(), QStringLiteral("没有这篇文章"));
  Grab(reader, "reader_failed");

  // A change of article drops whatever the earlier request brings back.
  core_.Answer("library/get", DetailJSON(true, EveryBlock(true)).dump());
  // The second call follows before the event loop has run, so the first request is overtaken while
  // it is still open.
  reader.SetArticle("zh1");
  reader.SetArticle("en1");
  core_.Answer("library/get", DetailJSON(false, EveryBlock(false)).dump());
  ASSERT_TRUE(WaitFor([&] { return reader.CurrentState() == ArticleReader::State::Loaded; }));
  // Gives a late answer to the first request a chance to arrive, which must not replace the
  // article now shown.
  QApplication::processEvents();
  EXPECT_EQ(reader.Detail()->ref.id, "en1");
  m.Shutdown();
}

TEST_F(ReaderFake, ImageBlocksShowTheirPictureCaptionOrFailure) {
  AppModel m(platform_);
  Connect(m);
  json blocks = json::array();
  blocks.push_back({{"type", "heading"}, {"id", "top"}, {"level", 1}, {"inlines", {T("图片")}}});
  // The alternative texts sit on both sides of the caption's limit: 79 characters are still shown
  // below the picture, 80 are not.
  blocks.push_back({{"type", "image"}, {"src", "images/figure.png"}, {"alt", std::string(79, 'a')}});
  // The source is percent-encoded as in a link, while the core must be asked for the decoded path
  // with a real space.
  blocks.push_back({{"type", "image"}, {"src", "images/wide%20one.png"}, {"alt", std::string(80, 'b')}});
  // An absolute path, and below it a web address inside a quote. Both get a view, and both are
  // refused without a request. A nested picture counts like one at the top level, which makes four
  // views.
  blocks.push_back({{"type", "image"}, {"src", "/etc/passwd.png"}, {"alt", "不会显示"}});
  blocks.push_back({{"type", "quote"},
                    {"children", {{{"type", "image"}, {"src", "http://localhost/x.png"}, {"alt", ""}}}}});
  core_.Answer("library/get", DetailJSON(true, blocks).dump());
  ArticleReader reader(m, "zh1");
  reader.resize(1100, 760);
  reader.show();
  ASSERT_TRUE(WaitFor([&] {
    return reader.CurrentState() == ArticleReader::State::Loaded && reader.ImageViews().size() == 4;
  }));
  const auto& views = reader.ImageViews();
  // Waits until each view has settled, whether with a picture or with a failure.
  ASSERT_TRUE(WaitFor([&] {
    return std::none_of(views.begin(), views.end(),
                        [](auto* v) { return v->CurrentState() == ArticleImageView::State::Loading; });
  }));
  EXPECT_EQ(reader.ImagesShown(), 2);
  // The fake core notes a call once it has answered it: wait for the note, not only the picture.
  ASSERT_TRUE(WaitFor([&] { return core_.Calls("library/asset").size() >= 2; }));
  auto calls = core_.Calls("library/asset");
  // The two pictures may be asked for in either order, so the bodies are sorted before they are
  // compared.
  std::sort(calls.begin(), calls.end());
  ASSERT_EQ(calls.size(), 2U);  // the refused sources never reach the core
  EXPECT_EQ(json::parse(calls[0]), (json{{"id", "zh1"}, {"path", "images/figure.png"}}));
  EXPECT_EQ(json::parse(calls[1]), (json{{"id", "zh1"}, {"path", "images/wide one.png"}}));

  // The picture keeps its own width in a wider column and shrinks to a narrower one.
  EXPECT_EQ(views[0]->PictureSize(700), QSizeF(320, 160));
  EXPECT_EQ(views[0]->PictureSize(200), QSizeF(200, 100));
  EXPECT_TRUE(views[0]->CaptionShown());
  EXPECT_FALSE(views[1]->CaptionShown());
  EXPECT_EQ(views[2]->CurrentState(), ArticleImageView::State::Failed);
  // A failed picture shows its source in the failure text, so a caption would only get in the way
  // of the one line.
  EXPECT_FALSE(views[2]->CaptionShown());
  EXPECT_EQ(views[2]->FailureText(), QStringLiteral("图片无法显示：/etc/passwd.png"));
  EXPECT_EQ(views[3]->FailureText(), QStringLiteral("图片无法显示：http://localhost/x.png"));
  QRectF shown = reader.ImageRect(0), failed = reader.ImageRect(2);
  EXPECT_GT(shown.width(), 320);  // the block takes the column; the picture is centred in it
  // The height of the picture, a gap of 4 and one line in the caption font.
  EXPECT_DOUBLE_EQ(shown.height(), 160 + 4 + QFontMetricsF(Fonts::Caption()).height());
  EXPECT_LT(failed.height(), 60);  // one line
  EXPECT_GT(failed.top(), shown.bottom());
  Grab(reader, "reader_images");

  // Another article empties the shared picture cache.
  EXPECT_GT(ImageStore::Shared().CachedCount(), 0);
  reader.SetArticle("en1");
  EXPECT_EQ(ImageStore::Shared().CachedCount(), 0);
  m.Shutdown();
}

TEST(EditRulesTest, TagListAndTrim) {
  using V = std::vector<std::string>;
  struct {
    // Commas, semicolons and line breaks separate tags, as do the full-width comma and semicolon
    // and the mark "、". White space around a tag goes, U+3000 and U+00A0 included, and empty
    // pieces are dropped. Order, case and repeats stay: "Rust, rust, Rust" gives three tags.
    const char* text;
    V tags;
  } const cases[] = {
      {"并发, CPU", {"并发", "CPU"}},
      {"并发；CPU、", {"并发", "CPU"}},
      {"a,,b ; c\nd", {"a", "b", "c", "d"}},
      {"Rust, rust, Rust", {"Rust", "rust", "Rust"}},
      {" ,，、 ;\u3000", {}},
      {"a\r\nb", {"a\r\nb"}},  // a carriage return and line feed are one character, no separator
      {"\u3000标签\u00a0", {"标签"}},
  };
  for (const auto& c : cases) EXPECT_EQ(edit::TagList(QString::fromUtf8(c.text)), c.tags) << c.text;
}

TEST_F(ReaderFake, EditSheetSendsOnlyWhatChanged) {
  AppModel m(platform_);
  Connect(m);
  Article a;
  a.id = "a1";
  a.title = "旧标题";
  a.author = "甲";
  // A category that the model does not list, so the picker has to add an entry for it; otherwise
  // opening the sheet would already change the article.
  a.category = "gone";
  a.tags = {"并发", "CPU"};
  a.summary = "摘要";
  {
    ArticleEditSheet sheet(m, a);
    EXPECT_EQ(sheet.CategoryPicker()->currentText(),
              QStringLiteral("gone"));  // not in the list: shown as itself
    // The id is always part of the request; with nothing edited it is all there is.
    EXPECT_EQ(sheet.Changes(), (QJsonObject{{"id", "a1"}}));
    // Other separators but the same two tags: the parsed lists are compared, not the text of the
    // field.
    sheet.TagsField()->setText(QStringLiteral("并发；CPU、"));
    EXPECT_EQ(sheet.Changes(), (QJsonObject{{"id", "a1"}}));
    // U+3000 and a space are a blank title, and that cannot be saved.
    sheet.TitleField()->setText(QStringLiteral("\u3000 "));
    EXPECT_FALSE(sheet.SaveButton()->isEnabled());
    sheet.TitleField()->setText(QStringLiteral(" 新标题 "));
    // Moving to another category that exists shows the note; the entry for a new one hides it
    // again.
    sheet.CategoryPicker()->setCurrentIndex(sheet.CategoryPicker()->findData(QStringLiteral("tech")));
    EXPECT_TRUE(sheet.MoveNoteVisible());
    sheet.CategoryPicker()->setCurrentIndex(
        sheet.CategoryPicker()->findData(QString::fromLatin1(edit::kNewCategory)));
    EXPECT_FALSE(sheet.MoveNoteVisible());
    // The entry for a new category is chosen but has no name yet, so there is nothing valid to
    // save.
    EXPECT_FALSE(sheet.SaveButton()->isEnabled());
    sheet.NewCategoryField()->setText(QStringLiteral("  新分类 "));
    EXPECT_TRUE(sheet.SaveButton()->isEnabled());
    // Nothing but separators means no tags. As the article had two, this is a change and is sent
    // as an empty array, which differs from leaving the field out.
    sheet.TagsField()->setText(QStringLiteral(" ,，"));
    // The title goes out with its blanks while the new category's name is trimmed. Author and
    // summary are missing because they were not touched.
    QJsonObject want{{"id", "a1"}, {"title", " 新标题 "}, {"category", "新分类"}, {"tags", QJsonArray()}};
    EXPECT_EQ(sheet.Changes(), want);
    Grab(sheet, "edit_sheet");

    // A failed save keeps the sheet and its edits; a good one bumps the revision and closes it.
    core_.Answer("library/update", R"({"error":{"code":"bad_request","message":"分类名不合法"}})", 400);
    sheet.Save();
    EXPECT_TRUE(sheet.Saving());
    ASSERT_TRUE(WaitFor([&] { return !sheet.Saving(); }));
    // Compared as objects, so the order of the keys in the request does not matter.
    EXPECT_EQ(
        QJsonDocument::fromJson(QByteArray::fromStdString(core_.Calls("library/update").back())).object(),
        want);
    ASSERT_TRUE(m.CurrentToast());
    EXPECT_EQ(m.CurrentToast()->text, "分类名不合法");
    EXPECT_EQ(sheet.TitleField()->text(), QStringLiteral(" 新标题 "));
  }
  // A new sheet on the same article starts from the article's values, with none of the earlier
  // edits.
  ArticleEditSheet sheet(m, a);
  sheet.show();
  // The layout has to run before sizes mean anything; the same holds after each change of category
  // below.
  QApplication::processEvents();
  // The sheet keeps its width whatever its content; its height follows the rows shown.
  EXPECT_EQ(sheet.width(), 560);
  int shorter = sheet.height();
  sheet.CategoryPicker()->setCurrentIndex(
      sheet.CategoryPicker()->findData(QString::fromLatin1(edit::kNewCategory)));
  QApplication::processEvents();
  EXPECT_EQ(sheet.width(), 560);
  // The row for the new category's name adds height. Choosing the old category again must give
  // back exactly the first height, not just a smaller one.
  EXPECT_GT(sheet.height(), shorter);
  sheet.CategoryPicker()->setCurrentIndex(sheet.CategoryPicker()->findData(QStringLiteral("gone")));
  QApplication::processEvents();
  EXPECT_EQ(sheet.height(), shorter);
  sheet.SummaryField()->setPlainText(QStringLiteral("新的摘要"));
  core_.Answer("library/update", json{{"article",
                                       {{"id", "a1"},
                                        {"seq", 1},
                                        {"title", "旧标题"},
                                        {"author", "甲"},
                                        {"category", "gone"},
                                        {"directory", "d"},
                                        {"url", ""},
                                        {"source", ""},
                                        {"word_count", 1},
                                        {"collected_at", ""},
                                        {"published", ""},
                                        {"has_images", false},
                                        {"summary", "新的摘要"},
                                        {"tags", {"并发", "CPU"}}}}}
                                     .dump());
  // Taken before the save, since one successful save must raise the revision by exactly 1.
  int64_t revision = m.LibraryRevision();
  sheet.Save();
  ASSERT_TRUE(WaitFor([&] { return !sheet.isVisible(); }));
  EXPECT_EQ(m.LibraryRevision(), revision + 1);
  EXPECT_EQ(m.CurrentToast()->text, "已保存");
  m.Shutdown();
}

TEST_F(ReaderFake, RecheckShowsItsReport) {
  EXPECT_EQ(OnlineText("error"), QStringLiteral("检查失败"));
  // A state that is not known reads like an error instead of showing its raw name.
  EXPECT_EQ(OnlineText("weird"), QStringLiteral("检查失败"));
  EXPECT_EQ(OnlineText("changed"), QStringLiteral("线上内容有变化"));
  // The smallest report: not ok, but without issues or an online part. The verdict follows ok
  // while the line about the files follows the list of issues, so both "发现问题" and the tick appear.
  // An empty title leaves "《》" empty.
  RecheckReport plain;
  plain.seq = 12;
  plain.ok = false;
  QStringList texts = RecheckSheet(plain).Texts();
  EXPECT_TRUE(texts.contains(QStringLiteral("发现问题")));
  EXPECT_TRUE(texts.contains(QStringLiteral("#12《》")));
  EXPECT_TRUE(texts.contains(QStringLiteral("✔ 文件和图片都完整")));
  EXPECT_FALSE(texts.contains(QStringLiteral("相似度")));

  AppModel m(platform_);
  Connect(m);
  core_.Answer("library/get", DetailJSON(true, EveryBlock(true)).dump());
  // Values at the edges of the display: 0.995 is rounded to "100%", a length of 0 is still shown
  // as "0", and an empty note gets no row.
  core_.Answer("library/recheck", json{{"seq", 12},
                                       {"title", "缓存与内存模型"},
                                       {"ok", false},
                                       {"issues", {"缺少 2 张图片"}},
                                       {"online",
                                        {{"state", "changed"},
                                         {"similarity", 0.995},
                                         {"local_chars", 12345},
                                         {"remote_chars", 0},
                                         {"note", ""}}}}
                                      .dump());
  ArticleReader reader(m, "zh1");
  ASSERT_TRUE(WaitFor([&] { return reader.CurrentState() == ArticleReader::State::Loaded; }));
  reader.Recheck(true);
  ASSERT_TRUE(WaitFor([&] { return reader.LastRecheckSheet() != nullptr; }));
  EXPECT_EQ(json::parse(core_.Calls("library/recheck").back()), (json{{"id", "zh1"}, {"online", true}}));
  // The accessor returns a more general type; the sheet opened by Recheck is a RecheckSheet, whose
  // texts are needed here.
  auto* sheet = static_cast<RecheckSheet*>(reader.LastRecheckSheet());
  texts = sheet->Texts();
  for (const QString& want : {QStringLiteral("⚠ 缺少 2 张图片"), QStringLiteral("线上内容有变化"),
                              QStringLiteral("100%"), Fmt::Number(12345), QStringLiteral("0")}) {
    EXPECT_TRUE(texts.contains(want)) << want.toStdString();
  }
  EXPECT_FALSE(texts.contains(QStringLiteral("说明")));
  EXPECT_EQ(sheet->width(), 480);
  Grab(*sheet, "recheck_sheet");

  // A result that arrives after the reader moved to another article is dropped.
  sheet->close();
  // Lets the closing take effect, so that the reader no longer points to this sheet. Without it
  // the null check at the end would find the old one.
  QApplication::processEvents();
  // The article changes while this check is still open. The result belongs to zh1 and must not
  // open a sheet over en1.
  reader.Recheck(false);
  reader.SetArticle("en1");
  ASSERT_TRUE(WaitFor([&] {
    return core_.Calls("library/recheck").size() == 2 &&
           reader.CurrentState() == ArticleReader::State::Loaded;
  }));
  // The core has answered by now, but the reader may not have handled the answer yet. These rounds
  // give a wrongly opened sheet time to appear.
  for (int i = 0; i < 20; ++i) QApplication::processEvents(QEventLoop::AllEvents, 10);
  EXPECT_EQ(reader.LastRecheckSheet(), nullptr);
  m.Shutdown();
}

// ---- the real core ----

TEST(ReaderWithCore, ANoteWithMarkdownOpensWithItsContents) {
  // Starts a core with an empty library, so the article read below is the one this test submits.
  test::CoreWithNewLibrary core;
  ASSERT_TRUE(core.Ready());
  AppModel& m = core.Model();
  std::string md =
      "# 缓存与内存模型\n\n第一段，有 **粗体**、*斜体* 和 `mfence`。\n\n## 写回缓存\n\n- 存储缓冲区\n- "
      "失效队列\n  - 嵌套一层\n\n"
      "1. 甲\n2. 乙\n\n> 过早优化是万恶之源。\n\n```cpp\nstd::atomic<int> x;\n```\n\n---\n\n## "
      "结语\n\n完。\n";
  std::optional<SubmitOutcome> out;
  // The answer to Submit says that the text was accepted and names its jobs; the article exists
  // once the job is done.
  m.Submit(md, true, "", [&](SubmitOutcome o) { out = o; });
  ASSERT_TRUE(WaitFor([&] { return out.has_value(); }));
  ASSERT_EQ(out->kind, SubmitOutcome::Kind::Submitted);
  std::string id = out->jobs.at(0).id;
  // Set by the wait below and pointing into the model's list of jobs, so the article's id is read
  // from it straight after.
  const Job* job = nullptr;
  ASSERT_TRUE(WaitFor([&] {
    for (const Job& j : m.Jobs()) {
      if (j.id == id && j.state == jobs::State::Done) job = &j;
    }
    return job != nullptr;
  }));
  ArticleReader reader(m, job->result->articleID);
  reader.resize(1100, 760);
  reader.show();
  ASSERT_TRUE(WaitFor([&] { return reader.CurrentState() == ArticleReader::State::Loaded; }))
      << reader.ErrorText().toStdString();
  QString text = reader.Body()->toPlainText();
  for (const char* want : {"写回缓存", "mfence", "失效队列", "过早优化", "结语"}) {
    EXPECT_TRUE(text.contains(QString::fromUtf8(want))) << want;
  }
  ASSERT_EQ(reader.Codes().size(), 1U);
  // Trimmed because the code keeps the newline before its closing fence.
  EXPECT_EQ(reader.Codes()[0].trimmed(), QStringLiteral("std::atomic<int> x;"));
  // The page's copy holds the code where the block stands.
  reader.Body()->selectAll();
  EXPECT_TRUE(Copied(reader.Body()).contains(QStringLiteral("\nstd::atomic<int> x;\n")));
  ASSERT_NE(reader.Contents(), nullptr);
  // The text has one heading of the first level and two of the second, so at least two entries are
  // expected without fixing how the title is treated.
  EXPECT_GE(reader.Contents()->List()->count(), 2);
  // A note has no publication date of its own: the line under the title gives the collection day only.
  EXPECT_FALSE(reader::PublishedDate(reader.Detail()->ref)) << reader.Detail()->ref.published;
  EXPECT_FALSE(text.contains(QStringLiteral("发布 ")));
  Grab(reader, "reader_real_core");

  // Editing through the sheet: the core writes the change and the reader reloads it.
  ArticleEditSheet sheet(m, reader.Detail()->ref);
  sheet.show();
  // The edits touch the title, tags, category and summary at once, so a single save has to carry
  // all four.
  sheet.TitleField()->setText(QStringLiteral("改过的标题"));
  sheet.TagsField()->setText(QStringLiteral("并发、CPU"));
  sheet.CategoryPicker()->setCurrentIndex(
      sheet.CategoryPicker()->findData(QString::fromLatin1(edit::kNewCategory)));
  sheet.NewCategoryField()->setText(QStringLiteral("体系结构"));
  // The summary it edits is the metadata's, and the sheet says that the card keeps summary.md.
  sheet.SummaryField()->setPlainText(QStringLiteral("改过的摘要"));
  // A widget is visible only inside a window that is shown, hence the call to show above.
  EXPECT_TRUE(sheet.SummaryNote()->isVisible());
  EXPECT_TRUE(sheet.SummaryNote()->text().contains(QStringLiteral("summary.md")));
  Grab(sheet, "edit_sheet");
  sheet.Save();
  ASSERT_TRUE(WaitFor([&] { return !sheet.isVisible(); }))
      << (m.CurrentToast() ? m.CurrentToast()->text : "");
  // The test does not reload the reader: the save raises the library's revision, and the reader
  // fetches the article again because of it.
  ASSERT_TRUE(WaitFor([&] { return reader.Detail() && reader.Detail()->ref.title == "改过的标题"; }));
  EXPECT_EQ(reader.Detail()->ref.tags, (std::vector<std::string>{"并发", "CPU"}));
  EXPECT_EQ(reader.Detail()->ref.summary, "改过的摘要");
  // The category did not exist before. The core creates it with the save, and the model's own list
  // has to follow, which may happen later than the reader's reload.
  EXPECT_TRUE(WaitFor([&] {
    return std::any_of(m.Categories().begin(), m.Categories().end(),
                       [](const Category& c) { return c.name == "体系结构"; });
  }));
}

}  // namespace
}  // namespace orvane::app
