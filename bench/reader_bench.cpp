// The article reader's time to first paint and its memory, for generated articles of about
// 20 kB, 200 kB and 1 MB of Markdown-sized text, then the image store's decoding of pictures of
// a few sizes into their bounded thumbnails. Runs without a display (offscreen); reports, never
// asserts.
//
//   QT_QPA_PLATFORM=offscreen build/bench/reader_bench
#include <QApplication>
#include <QBuffer>
#include <QElapsedTimer>
#include <QEvent>
#include <QImage>
#include <QTextBrowser>
#include <QTextDocument>
#include <cstdio>
#include <fstream>
#include <string>

#include "Views/Reader/block_document.h"
#include "Views/Reader/image_store.h"

using namespace orvane::app;

namespace {

// Reads the resident size from Linux's /proc. stol skips the padding after the six-character label
// and stops before the unit. Without that file or line the result is 0.
long RssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

Inline Text(std::string t) {
  Inline i;
  i.type = "text";
  i.text = std::move(t);
  return i;
}

// A mix like a long technical article: headings, paragraphs with styles, lists, code, tables.
std::vector<Block> MakeArticle(size_t bytes) {
  std::vector<Block> out;
  size_t size = 0;
  const std::string para =
      "缓存一致性协议让多个核心看到同一份内存。Cache coherence keeps every core's view of memory in step, "
      "and memory barriers order what each core sees. ";
  // Size is nominal: every block, whatever its kind, adds two lengths of para, 332 bytes. So 20 kB
  // gives 62 blocks (20480 / 332, rounded up), although headings and images hold far less text.
  for (int n = 0; size < bytes; ++n) {
    Block b;
    // Each run of ten blocks has one heading, list, image, code block and table; the other five
    // (1, 2, 3, 6 and 8) are paragraphs.
    switch (n % 10) {
      case 0:
        b.type = "heading";
        b.level = 2;
        b.id = "h" + std::to_string(n);
        b.inlines = {Text("第 " + std::to_string(n) + " 节")};
        break;
      case 4: {
        b.type = "list";
        for (int i = 0; i < 4; ++i) {
          Block p;
          p.type = "paragraph";
          p.inlines = {Text("列表项 list item " + std::to_string(i))};
          // An item is itself a list of blocks, here a single paragraph.
          b.items.push_back({p});
        }
        break;
      }
      case 5:
        b.type = "image";
        b.src = "images/fig" + std::to_string(n) + ".png";
        b.alt = "示意图 " + std::to_string(n);
        break;
      case 7:
        b.type = "code";
        b.lang = "cpp";
        b.text =
            "std::atomic<int> x;\nx.store(1, std::memory_order_release);\nint y = "
            "x.load(std::memory_order_acquire);\n";
        break;
      case 9: {
        b.type = "table";
        for (int c = 0; c < 4; ++c) b.header.push_back({Text("列 " + std::to_string(c))});
        for (int r = 0; r < 3; ++r) {
          std::vector<std::vector<Inline>> row;
          for (int c = 0; c < 4; ++c) row.push_back({Text(std::to_string(r * c))});
          b.rows.push_back(row);
        }
        break;
      }
      default: {
        b.type = "paragraph";
        Inline strong;
        strong.type = "strong";
        strong.children = {Text("要点")};
        b.inlines = {Text(para), strong, Text(para)};
      }
    }
    size += para.size() * 2;
    out.push_back(std::move(b));
  }
  return out;
}

class FirstPaint : public QObject {
 public:
  bool painted = false;
  // Only observes: returning false lets the event go on to the viewport. The filter runs before
  // the widget paints, but the waiting loop in main looks at the flag after processEvents returns,
  // when the painting is done.
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Paint) painted = true;
    return false;
  }
};

}  // namespace

int main(int argc, char** argv) {
  // Must come before QApplication, which picks its platform plugin when constructed. A platform
  // already set by the caller is kept.
  qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
  QApplication app(argc, argv);
  std::printf("%-8s %8s %14s %12s %10s %10s\n", "article", "blocks", "first_slice_ms", "paint_ms", "all_ms",
              "rss_kib");
  for (size_t kb : {20, 200, 1024}) {
    std::vector<Block> blocks = MakeArticle(kb * 1024);
    // Taken once the blocks exist, so building them isn't counted in the growth reported below.
    long before = RssKiB();
    QTextBrowser view;
    view.resize(1100, 760);
    FirstPaint probe;
    // A scroll area draws its content on the viewport, so paint events have to be watched there
    // and not on the view.
    view.viewport()->installEventFilter(&probe);
    QElapsedTimer t;
    t.start();
    // As the reader does it: the first slice at once, the rest from the event loop.
    RenderedArticle out;
    // Counted here because the next statement moves the blocks away.
    size_t count = blocks.size();
    ProgressiveRender render(*view.document(), std::move(blocks), {"bench", "/tmp", 16, false, 0}, out);
    bool done = false;
    // Connected before Start, so that even a Finished emitted during that call would be noticed;
    // otherwise the last wait could go on for ever.
    QObject::connect(&render, &ProgressiveRender::Finished, [&done] { done = true; });
    render.Start();
    // Covers building the renderer as well as Start, since the timer is already running. All three
    // times count from the same start, so paint_ms includes first_slice_ms, and all_ms includes
    // both.
    qint64 first = t.elapsed();
    view.show();
    while (!probe.painted) QApplication::processEvents(QEventLoop::AllEvents, 5);
    qint64 painted = t.elapsed();
    while (!done) QApplication::processEvents(QEventLoop::AllEvents, 5);
    qint64 all = t.elapsed();
    // Memory is read while the view and renderer are still alive. It is a difference for the whole
    // process, so memory kept from an earlier article can lower a later figure.
    std::printf("%-8s %8zu %14lld %12lld %10lld %10ld\n", (std::to_string(kb) + "kB").c_str(), count,
                static_cast<long long>(first), static_cast<long long>(painted), static_cast<long long>(all),
                RssKiB() - before);
  }

  // A picture of the library or the web as the store decodes it off the main thread.
  std::printf("\n%-18s %10s %10s %12s\n", "picture", "bytes", "decode_ms", "cached_kib");
  for (QSize size : {QSize(640, 480), QSize(1600, 1200), QSize(4000, 3000), QSize(8000, 6000)}) {
    for (const char* format : {"PNG", "JPEG"}) {
      QImage img(size, QImage::Format_RGB32);
      for (int y = 0; y < img.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(img.scanLine(y));
        // Fills a repeating pattern whose channels differ: x = 300, y = 5 gives (44, 5, 41). qRgb
        // sets the top byte to 0xFF, as Format_RGB32 expects.
        for (int x = 0; x < img.width(); ++x) line[x] = qRgb(x % 256, y % 256, (x ^ y) % 256);
      }
      QByteArray bytes;
      QBuffer buf(&bytes);
      buf.open(QIODevice::WriteOnly);
      // Encoding goes to memory before the timer starts, so decode_ms contains neither the encoder
      // nor any disk access.
      img.save(&buf, format);
      QElapsedTimer t;
      t.start();
      QImage thumb = images::Thumbnail(bytes);
      qint64 ms = t.elapsed();
      std::printf("%-18s %10lld %10lld %12lld\n",
                  (std::to_string(size.width()) + "x" + std::to_string(size.height()) + " " + format).c_str(),
                  static_cast<long long>(bytes.size()), static_cast<long long>(ms),
                  static_cast<long long>(images::Cost(thumb) / 1024));
    }
  }
  return 0;
}
