// The reader's image store: which hosts, addresses and paths it refuses, its downloads through
// fixture servers (redirect hops, the address connected to, the size limit), decoding and the
// cache's limits, and library pictures from the folder or the core.
#include "Views/Reader/image_store.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <QTimer>
#include <atomic>
#include <nlohmann/json.hpp>

#include "App/app_model.h"
#include "httpx/server.h"
#include "screen_fixtures.h"

namespace orvane::app {
namespace {

using json = nlohmann::json;
using test::WaitFor;
using namespace std::chrono_literals;

QByteArray PNG(int width, int height) { return test::Png(width, height, QColor(200, 80, 40)); }

TEST(ImageRulesTest, LocalHostsAddressesAndPaths) {
  for (const char* host :
       {"localhost",       "LOCALHOST",    "localhost.",    "app.localhost",   "printer",     "",
        "nas.local",       "x.lan",        "db.internal",   "wiki.intranet",   "router.home", "git.corp",
        "box.localdomain", "10.1.2.3",     "100.64.0.1",    "100.127.255.255", "169.254.1.1", "172.16.0.1",
        "172.31.255.255",  "192.168.0.10", "127.0.0.1",     "0.0.0.0",         "::1",         "[::1]",
        "fe80::1",         "fd00::1",      "::ffff:1.2.3.4"}) {
    EXPECT_TRUE(images::IsLocalHost(QString::fromUtf8(host))) << host;
  }
  for (const char* host : {"100.128.0.1", "172.32.0.1", "192.169.0.1", "11.0.0.1", "256.1.1.1", "2001:db8::1",
                           "example.com", "img.example.org", "cdn.home.example.com"}) {
    EXPECT_FALSE(images::IsLocalHost(QString::fromUtf8(host))) << host;
  }

  // What a name may resolve to: the address actually connected to is checked as the core does.
  for (const char* a :
       {"127.0.0.1", "127.8.9.10", "10.0.0.1", "172.20.1.1", "192.168.1.1", "169.254.169.254", "0.0.0.0",
        "100.64.0.1", "100.100.100.200", "224.0.0.1", "::1", "::", "fe80::1", "fc00::1", "fd00:ec2::254",
        "::ffff:127.0.0.1", "::ffff:10.0.0.1", "64:ff9b::a00:1", "::7f00:1"}) {
    EXPECT_TRUE(images::IsLocalAddress(QHostAddress(QString::fromLatin1(a)))) << a;
  }
  for (const char* a :
       {"93.184.216.34", "8.8.8.8", "172.32.0.1", "100.128.0.1", "2606:4700::1111", "::ffff:8.8.8.8"}) {
    EXPECT_FALSE(images::IsLocalAddress(QHostAddress(QString::fromLatin1(a)))) << a;
  }

  EXPECT_TRUE(images::IsWebSource(QStringLiteral("http://a.example/x.png")));
  EXPECT_TRUE(images::IsWebSource(QStringLiteral("https://a.example/x.png")));
  EXPECT_FALSE(images::IsWebSource(QStringLiteral("HTTPS://a.example/x.png")));
  EXPECT_FALSE(images::IsWebSource(QStringLiteral("httpx/a.png")));

  struct {
    const char* src;
    std::optional<const char*> path;
  } const paths[] = {
      {"images/a%20b.png", "images/a b.png"},
      {"images/%E5%9B%BE.png", "images/图.png"},
      {"images/..x.png", "images/..x.png"},
      {"images/100%.png", "images/100%.png"},  // a malformed escape leaves the source as it is
      {"images/%FF.png", "images/%FF.png"},    // so do bytes that are not UTF-8
      {"/etc/x.png", std::nullopt},
      {"%2Fetc/x.png", std::nullopt},
      {"../x.png", std::nullopt},
      {"images/../../x.png", std::nullopt},
      {"%2E%2E/x.png", std::nullopt},
  };
  for (const auto& c : paths) {
    std::optional<QString> got = images::ArticlePath(QString::fromUtf8(c.src));
    if (c.path) {
      ASSERT_TRUE(got.has_value()) << c.src;
      EXPECT_EQ(*got, QString::fromUtf8(*c.path)) << c.src;
    } else {
      EXPECT_FALSE(got.has_value()) << c.src;
    }
  }
}

TEST(ImageRulesTest, ThumbnailBoundsAndCost) {
  QImage big = images::Thumbnail(PNG(4000, 3000));
  EXPECT_EQ(big.size(), QSize(1600, 1200));
  EXPECT_EQ(images::Cost(big), 7680000);
  QImage tall = images::Thumbnail(PNG(500, 2000));
  EXPECT_EQ(tall.size(), QSize(400, 1600));
  QImage small = images::Thumbnail(PNG(100, 50));
  EXPECT_EQ(small.size(), QSize(100, 50));
  EXPECT_EQ(images::Cost(small), 20000);
  EXPECT_TRUE(images::Thumbnail(QByteArray("<html>not a picture</html>")).isNull());
  EXPECT_TRUE(images::Thumbnail(PNG(10, 10).left(40)).isNull());
}

// What a picture declares is checked before it is decoded: past the bound nothing is decoded,
// though the decoder itself would have taken it (it builds the whole picture, then scales).
TEST(ImageRulesTest, PicturesDeclaringTooManyPixelsAreRefused) {
  QByteArray giant = PNG(40, 30);  // the header says 30000 × 30000
  for (int at : {16, 20}) giant.replace(at, 4, QByteArray("\0\0\x75\x30", 4));
  // A WebP canvas of 16384 × 16384 in 30 bytes.
  QByteArray bomb("RIFF\x16\0\0\0WEBPVP8X\x0a\0\0\0\0\0\0\0\xff\x3f\0\xff\x3f\0", 30);
  struct {
    const char* name;
    QByteArray bytes;
    QSize shown;  // empty: refused
  } cases[] = {
      {"a real 5000 × 5000 picture, one pixel square past the bound", PNG(5000, 5000), {}},
      {"a real 4800 × 5000 picture, at the bound", PNG(4800, 5000), {1536, 1600}},
      {"a PNG header that claims 30000 × 30000", giant, {}},
      {"a WebP canvas of 16384 × 16384", bomb, {}},
  };
  for (const auto& c : cases) {
    QImage got = images::Thumbnail(c.bytes);
    EXPECT_EQ(got.isNull(), c.shown.isEmpty()) << c.name;
    if (!got.isNull()) {
      EXPECT_EQ(got.size(), c.shown) << c.name;
    }
  }
}

// Picture servers on loopback addresses, reached under names the test's resolver gives them.
class ImageWeb : public ::testing::Test {
 protected:
  ImageWeb() {
    png_ = PNG(64, 32).toStdString();
    auto serve = [this](httpx::ResponseWriter& w, const httpx::Request& r) {
      {
        std::lock_guard lock(mu_);
        hosts_.emplace_back(r.headers.Get("Host"));
      }
      if (r.path == "/ok.png") {
        (void)w.Write(png_);
      } else if (r.path == "/hop") {
        w.Header().Set("Location", "/ok.png");
        w.WriteHeader(302);
      } else if (r.path == "/to-private") {
        w.Header().Set("Location",
                       "http://private.example.com:" + std::to_string(inner_->Port()) + "/ok.png");
        w.WriteHeader(301);
      } else if (r.path == "/to-literal") {
        w.Header().Set("Location", "http://192.168.1.1/ok.png");
        w.WriteHeader(307);
      } else if (r.path == "/to-file") {
        w.Header().Set("Location", "file:///etc/passwd");
        w.WriteHeader(302);
      } else if (r.path == "/loop") {
        w.Header().Set("Location", "/loop");
        w.WriteHeader(302);
      } else if (r.path == "/missing.png") {
        w.WriteHeader(404);
        (void)w.Write(png_);  // the status is not looked at: an error page that is a picture shows
      } else if (r.path == "/announced") {
        (void)w.Write(std::string(size_t(images::kDownloadLimit) + 1, 'x'));  // sent with its length
      } else if (r.path == "/streamed-over" || r.path == "/streamed-limit") {
        // No length announced: the body comes in chunks, a picture padded to the size asked.
        size_t total = size_t(images::kDownloadLimit) + (r.path == "/streamed-over" ? 1 : 0);
        std::string body = png_ + std::string(total - png_.size(), '\0');
        for (size_t at = 0; at < body.size(); at += 1 << 20) {
          if (!w.Write(std::string_view(body).substr(at, 1 << 20)) || !w.Flush()) return;
        }
      } else {
        w.WriteHeader(404);
      }
    };
    outer_ = std::move(*httpx::Server::Listen("127.0.0.1", 0, serve));
    // The private host: a server that must never be reached.
    inner_ = std::move(
        *httpx::Server::Listen("127.0.0.2", 0, [this](httpx::ResponseWriter& w, const httpx::Request&) {
          ++innerHits_;
          (void)w.Write(png_);
        }));
    ImageStoreOptions o;
    o.resolve = [](const QString& host, QObject* context,
                   std::function<void(ImageStoreOptions::Addresses)> done) {
      ImageStoreOptions::Addresses out;
      if (host == QLatin1String("pics.example.com")) out = {QHostAddress(QStringLiteral("127.0.0.1"))};
      if (host == QLatin1String("private.example.com")) out = {QHostAddress(QStringLiteral("127.0.0.2"))};
      if (host == QLatin1String("mixed.example.com")) {
        out = {QHostAddress(QStringLiteral("127.0.0.1")), QHostAddress(QStringLiteral("10.0.0.7"))};
      }
      QTimer::singleShot(0, context, [done, out] { done(out); });
    };
    // The picture server itself is the one local address let through.
    o.addressAllowed = [](const QHostAddress& a) {
      return a == QHostAddress(QStringLiteral("127.0.0.1")) || !images::IsLocalAddress(a);
    };
    store_ = std::make_unique<ImageStore>(o);
  }
  ~ImageWeb() override {
    store_.reset();
    outer_.reset();
    inner_.reset();
  }
  std::string At(const std::string& path) {
    return "http://pics.example.com:" + std::to_string(outer_->Port()) + path;
  }
  // The store's answer for one source, waited for.
  std::optional<QImage> Fetch(const std::string& src, const std::string& article = "a1",
                              const std::string& dir = "/nowhere") {
    std::optional<QImage> got;
    QObject receiver;
    store_->Image(model_, article, dir, src, &receiver, [&](QImage img) { got = std::move(img); });
    EXPECT_FALSE(got.has_value());  // never from within the call
    if (!WaitFor([&] { return got.has_value(); })) return std::nullopt;
    return got;
  }
  std::vector<std::string> Hosts() {
    std::lock_guard lock(mu_);
    return hosts_;
  }

  test::FakePlatform platform_;
  AppModel model_{platform_};
  std::string png_;
  std::mutex mu_;
  std::vector<std::string> hosts_;
  std::atomic<int> innerHits_{0};
  std::unique_ptr<httpx::Server> outer_, inner_;
  std::unique_ptr<ImageStore> store_;
};

TEST_F(ImageWeb, RedirectHopsAndAddressesAreCheckedEachTime) {
  std::optional<QImage> ok = Fetch(At("/ok.png"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), QSize(64, 32));
  // The connection goes to the checked address and still names the site.
  EXPECT_EQ(Hosts().back(), "pics.example.com:" + std::to_string(outer_->Port()));
  EXPECT_TRUE(store_->Cached("a1", At("/ok.png")));
  ASSERT_TRUE(Fetch(At("/hop")));
  EXPECT_EQ(Fetch(At("/missing.png"))->size(), QSize(64, 32));

  struct {
    std::string src;
    const char* why;
  } const refused[] = {
      {At("/to-private"), "a hop to a name that resolves to a private address"},
      {At("/to-literal"), "a hop to a private address written out"},
      {At("/to-file"), "a hop to another scheme"},
      {At("/loop"), "more hops than allowed"},
      {"http://mixed.example.com:" + std::to_string(outer_->Port()) + "/ok.png",
       "a name with one private address among its addresses"},
      {"http://private.example.com:" + std::to_string(inner_->Port()) + "/ok.png",
       "a name that resolves to loopback"},
      {"http://nowhere.example.com/ok.png", "a name that does not resolve"},
      {"http://127.0.0.2:" + std::to_string(inner_->Port()) + "/ok.png", "a loopback address"},
      {"http://[::1]/x.png", "a loopback address in brackets"},
      {"http://nas.local/x.png", "a local suffix"},
      {"http:///x.png", "no host"},
  };
  for (const auto& r : refused) {
    std::optional<QImage> got = Fetch(r.src);
    ASSERT_TRUE(got) << r.why;
    EXPECT_TRUE(got->isNull()) << r.why;
    EXPECT_FALSE(store_->Cached("a1", r.src)) << r.why;
  }
  EXPECT_EQ(innerHits_.load(), 0);
}

TEST_F(ImageWeb, DownloadStopsPastThirtyMebibytes) {
  EXPECT_TRUE(Fetch(At("/announced"))->isNull());
  EXPECT_TRUE(Fetch(At("/streamed-over"))->isNull());
  std::optional<QImage> atLimit = Fetch(At("/streamed-limit"));
  ASSERT_TRUE(atLimit);
  EXPECT_EQ(atLimit->size(), QSize(64, 32));
}

TEST_F(ImageWeb, LibraryFilesCacheAndItsLimits) {
  testkit::TempDir dir;
  QString base = QString::fromStdString((dir.Path() / "article").string());
  QDir().mkpath(base + QStringLiteral("/images"));
  QByteArray small = PNG(20, 10);
  auto write = [&](const QString& rel, const QByteArray& bytes) {
    QFile f(base + QStringLiteral("/") + rel);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
  };
  write(QStringLiteral("images/a b.png"), small);
  write(QStringLiteral("images/..x.png"), small);
  write(QStringLiteral("notes.png"), small);
  // A picture beside the article's folder: refused paths must not reach it.
  write(QStringLiteral("../x.png"), small);
  write(QStringLiteral("x.png"), small);
  std::string baseDir = base.toStdString();

  ASSERT_FALSE(Fetch("images/a%20b.png", "a1", baseDir)->isNull());
  EXPECT_TRUE(store_->Cached("a1", "images/a%20b.png"));  // the key keeps the escape
  EXPECT_FALSE(store_->Cached("a2", "images/a%20b.png"));
  EXPECT_FALSE(Fetch("images/..x.png", "a1", baseDir)->isNull());
  EXPECT_FALSE(Fetch("notes.png", "a1", baseDir)->isNull());
  for (const char* src : {"../x.png", "images/../../x.png", "%2E%2E/x.png", "HTTP://pics.example.com/ok.png",
                          "images/gone.png", "other/gone.png"}) {
    EXPECT_TRUE(Fetch(src, "a1", baseDir)->isNull()) << src;  // no core here: the asset route fails too
  }
  EXPECT_EQ(store_->CachedCount(), 3);
  store_->RemoveAll();
  EXPECT_EQ(store_->CachedCount(), 0);
  EXPECT_EQ(store_->CachedCost(), 0);

  // A picture still loading when the cache is emptied reaches its reader but is not kept.
  {
    std::optional<QImage> got;
    QObject receiver;
    store_->Image(model_, "a1", baseDir, "notes.png", &receiver, [&](QImage img) { got = std::move(img); });
    store_->RemoveAll();
    ASSERT_TRUE(WaitFor([&] { return got.has_value(); }));
    EXPECT_FALSE(got->isNull());
    EXPECT_EQ(store_->CachedCount(), 0);
  }

  // 61 pictures: the first one loaded is the one let go.
  for (int i = 0; i < 61; ++i) write(QStringLiteral("images/%1.png").arg(i), small);
  for (int i = 0; i < 61; ++i)
    ASSERT_FALSE(Fetch("images/" + std::to_string(i) + ".png", "a1", baseDir)->isNull());
  EXPECT_EQ(store_->CachedCount(), images::kCacheCount);
  EXPECT_FALSE(store_->Cached("a1", "images/0.png"));
  EXPECT_TRUE(store_->Cached("a1", "images/1.png"));
  EXPECT_TRUE(store_->Cached("a1", "images/60.png"));

  // Fourteen of the largest pictures pass 96 MiB: the oldest goes although the count is low.
  store_->RemoveAll();
  write(QStringLiteral("big.png"), PNG(1600, 1200));
  for (int i = 0; i < 14; ++i) {
    QFile::copy(base + QStringLiteral("/big.png"), base + QStringLiteral("/images/big%1.png").arg(i));
    ASSERT_FALSE(Fetch("images/big" + std::to_string(i) + ".png", "a1", baseDir)->isNull());
  }
  EXPECT_EQ(store_->CachedCount(), 13);
  EXPECT_EQ(store_->CachedCost(), 13 * 7680000);
  EXPECT_FALSE(store_->Cached("a1", "images/big0.png"));
}

// The core stores most article pictures as WebP; Qt reads them only through its image-format
// plugins, which a plain Qt install lacks.
TEST_F(ImageWeb, ReadsTheWebPPicturesTheCoreStores) {
  static constexpr unsigned char kWebP[] = {
      0x52, 0x49, 0x46, 0x46, 0x46, 0x00, 0x00, 0x00, 0x57, 0x45, 0x42, 0x50, 0x56, 0x50, 0x38, 0x20,
      0x3a, 0x00, 0x00, 0x00, 0x10, 0x03, 0x00, 0x9d, 0x01, 0x2a, 0x18, 0x00, 0x0c, 0x00, 0x3e, 0x6d,
      0x2c, 0x92, 0x45, 0xa4, 0x22, 0xa1, 0x98, 0x04, 0x00, 0x40, 0x06, 0xc4, 0xa0, 0x07, 0x60, 0x0f,
      0xc0, 0x00, 0x12, 0x85, 0x80, 0x00, 0xfe, 0xe4, 0x01, 0x7f, 0xff, 0xe4, 0x17, 0x2c, 0x2e, 0xb9,
      0x1a, 0xff, 0xff, 0xa1, 0x27, 0xe0, 0x93, 0xf0, 0x49, 0xfb, 0x80, 0x00, 0x00, 0x00};
  testkit::TempDir dir;
  QString base = QString::fromStdString((dir.Path() / "article").string());
  QDir().mkpath(base + QStringLiteral("/images"));
  QFile f(base + QStringLiteral("/images/fig.webp"));
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(reinterpret_cast<const char*>(kWebP), sizeof kWebP);
  f.close();
  std::optional<QImage> img = Fetch("images/fig.webp", "a1", base.toStdString());
  ASSERT_TRUE(img);
  EXPECT_EQ(img->size(), QSize(24, 12));
}

// Library pictures the folder lacks come from the core, and only those under "images/".
class ImageFromCore : public test::RouteCoreScreen {};

TEST_F(ImageFromCore, MissingImagesComeThroughTheAssetRoute) {
  core_.Answer("library/asset", PNG(30, 20).toStdString());
  AppModel m(platform_);
  m.Bootstrap();
  ASSERT_TRUE(WaitFor([&] { return m.EventsLive() && !m.Categories().empty(); }));
  ImageStore store;
  auto fetch = [&](const std::string& src) {
    std::optional<QImage> got;
    QObject receiver;
    store.Image(m, "art1", "/nowhere/art1", src, &receiver, [&](QImage img) { got = std::move(img); });
    EXPECT_TRUE(WaitFor([&] { return got.has_value(); }));
    return got.value_or(QImage());
  };
  EXPECT_EQ(fetch("images/fig%201.png").size(), QSize(30, 20));
  ASSERT_EQ(core_.Calls("library/asset").size(), 1U);
  EXPECT_EQ(json::parse(core_.Calls("library/asset").front()),
            (json{{"id", "art1"}, {"path", "images/fig 1.png"}}));
  EXPECT_TRUE(fetch("other/fig.png").isNull());
  EXPECT_EQ(core_.Calls("library/asset").size(), 1U);
  // A second request is answered from the cache.
  EXPECT_EQ(fetch("images/fig%201.png").size(), QSize(30, 20));
  EXPECT_EQ(core_.Calls("library/asset").size(), 1U);

  // A picture past the pixel bound is refused like one that is no picture, and never cached.
  core_.Answer("library/asset", PNG(5000, 5000).toStdString());
  EXPECT_TRUE(fetch("images/huge.png").isNull());
  EXPECT_FALSE(store.Cached("art1", "images/huge.png"));

  core_.Answer("library/asset", R"({"error":{"code":"not_found","message":"没有这个文件"}})", 404);
  EXPECT_TRUE(fetch("images/other.png").isNull());
  core_.Answer("library/asset", "not a picture");
  EXPECT_TRUE(fetch("images/other.png").isNull());
  EXPECT_FALSE(store.Cached("art1", "images/other.png"));
  m.Shutdown();
}

}  // namespace
}  // namespace orvane::app
