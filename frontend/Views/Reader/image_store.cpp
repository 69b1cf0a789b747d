#include "Views/Reader/image_store.h"

#include <QBuffer>
#include <QFutureWatcher>
#include <QHostInfo>
#include <QImageReader>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QPromise>
#include <QStringDecoder>
#include <QThreadPool>
#include <QTimer>
#include <algorithm>
#include <memory>

#include "App/app_model.h"
#include "Core/api_client.h"
#include "Util/qt_text.h"

namespace orvane::app {
namespace images {
namespace {

const char* const kLocalSuffixes[] = {".local", ".lan",  ".internal",   ".intranet",
                                      ".home",  ".corp", ".localdomain"};

QImage Decode(QImageReader& reader) {
  reader.setAutoTransform(true);
  // Decoders build the whole picture before any scaling, so the size the header declares is
  // checked first: a few bytes can claim 30000 × 30000. A picture that does not say its size is
  // not decoded either.
  QSize size = reader.size();
  if (!size.isValid() || int64_t(size.width()) * size.height() > kMaxPixels) return {};
  if (std::max(size.width(), size.height()) > kMaxSide) {
    reader.setScaledSize(size.scaled(kMaxSide, kMaxSide, Qt::KeepAspectRatio));
  }
  QImage image = reader.read();  // the first frame of an animation
  if (image.isNull()) return {};
  // Formats that cannot scale while decoding, and turned pictures, are brought down here.
  if (std::max(image.width(), image.height()) > kMaxSide) {
    image = image.scaled(kMaxSide, kMaxSide, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  }
  image.setDevicePixelRatio(1);
  return image;
}

int HexValue(QChar c) {
  ushort u = c.unicode();
  if (u >= '0' && u <= '9') return u - '0';
  if (u >= 'a' && u <= 'f') return u - 'a' + 10;
  if (u >= 'A' && u <= 'F') return u - 'A' + 10;
  return -1;
}

}  // namespace

bool IsLocalHost(const QString& hostIn) {
  QString h = hostIn.toLower();
  auto trimmed = [](QChar c) { return c == u'[' || c == u']' || c == u'.'; };
  qsizetype from = 0, to = h.size();
  while (from < to && trimmed(h[from])) ++from;
  while (to > from && trimmed(h[to - 1])) --to;
  h = h.mid(from, to - from);
  if (h.isEmpty() || h == QLatin1String("localhost") || h.endsWith(QLatin1String(".localhost"))) return true;
  for (const char* suffix : kLocalSuffixes) {
    if (h.endsWith(QLatin1String(suffix))) return true;
  }
  std::vector<int> numbers;
  for (const QString& part : h.split(u'.')) {
    if (part.isEmpty()) continue;
    bool ok = false;
    int n = part.toInt(&ok, 10);
    if (ok && n >= 0 && n <= 255) numbers.push_back(n);
  }
  bool dotted =
      std::all_of(h.begin(), h.end(), [](QChar c) { return c == u'.' || (c >= u'0' && c <= u'9'); });
  if (numbers.size() == 4 && dotted) {
    int a = numbers[0], b = numbers[1];
    return a == 0 || a == 10 || a == 127 || (a == 100 && b >= 64 && b <= 127) || (a == 169 && b == 254) ||
           (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168);
  }
  if (h.contains(u':')) {
    return h == QLatin1String("::1") || h == QLatin1String("::") || h.startsWith(QLatin1String("fe80")) ||
           h.startsWith(QLatin1String("fc")) || h.startsWith(QLatin1String("fd")) ||
           h.startsWith(QLatin1String("::ffff:"));
  }
  return !h.contains(u'.');
}

bool IsLocalAddress(const QHostAddress& address) {
  QHostAddress a = address;
  if (a.protocol() == QAbstractSocket::IPv6Protocol) {
    Q_IPV6ADDR b = a.toIPv6Address();
    // An IPv4 address inside IPv6 reaches that IPv4 host: mapped (::ffff:a.b.c.d), the old
    // compatible form (which also makes :: and ::1 into 0.0.0.0 and 0.0.0.1) and NAT64.
    static constexpr quint8 kNAT64[12] = {0x00, 0x64, 0xff, 0x9b};
    bool compatible = std::all_of(b.c, b.c + 12, [](quint8 x) { return x == 0; });
    bool mapped =
        std::all_of(b.c, b.c + 10, [](quint8 x) { return x == 0; }) && b.c[10] == 0xff && b.c[11] == 0xff;
    if (compatible || mapped || std::equal(b.c, b.c + 12, kNAT64)) {
      a = QHostAddress((quint32(b.c[12]) << 24) | (quint32(b.c[13]) << 16) | (quint32(b.c[14]) << 8) |
                       b.c[15]);
    } else {
      if (b.c[0] == 0xff || (b.c[0] == 0xfe && (b.c[1] & 0xc0) == 0x80))
        return true;                   // multicast, link-local
      return (b.c[0] & 0xfe) == 0xfc;  // unique local, the cloud metadata address among them
    }
  }
  if (a.protocol() != QAbstractSocket::IPv4Protocol) return true;  // not an address one can check
  quint32 v = a.toIPv4Address();
  quint32 x = v >> 24, y = (v >> 16) & 0xff;
  return x == 0 || x == 127 || (x >= 224 && x <= 239) || (x == 169 && y == 254) || x == 10 ||
         (x == 172 && (y & 0xf0) == 16) || (x == 192 && y == 168) || (x == 100 && (y & 0xc0) == 64);
}

bool IsWebSource(const QString& src) {
  return src.startsWith(QLatin1String("http://")) || src.startsWith(QLatin1String("https://"));
}

QString DecodedPath(const QString& src) {
  QByteArray bytes;
  bytes.reserve(src.size());
  QByteArray utf8 = src.toUtf8();
  for (qsizetype i = 0; i < utf8.size(); ++i) {
    char c = utf8[i];
    if (c != '%') {
      bytes.append(c);
      continue;
    }
    if (i + 2 >= utf8.size()) return src;
    int hi = HexValue(QChar(utf8[i + 1])), lo = HexValue(QChar(utf8[i + 2]));
    if (hi < 0 || lo < 0) return src;
    bytes.append(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString out = decoder.decode(bytes);
  if (decoder.hasError()) return src;
  return out;
}

std::optional<QString> ArticlePath(const QString& src) {
  QString path = DecodedPath(src);
  if (path.startsWith(u'/')) return std::nullopt;
  for (const QString& part : path.split(u'/')) {
    if (part == QLatin1String("..")) return std::nullopt;
  }
  return path;
}

QImage Thumbnail(const QByteArray& bytes) {
  QBuffer buffer;
  buffer.setData(bytes);
  if (!buffer.open(QIODevice::ReadOnly)) return {};
  QImageReader reader(&buffer);
  return Decode(reader);
}

QImage ThumbnailOfFile(const QString& path) {
  QImageReader reader(path);
  return Decode(reader);
}

int64_t Cost(const QImage& image) { return int64_t(image.width()) * image.height() * 4; }

}  // namespace images

namespace {

// Runs work on the shared thread pool and hands its result to done on context's thread; nothing
// is handed over once context is gone.
void OffMain(QObject* context, std::function<QImage()> work, std::function<void(QImage)> done) {
  auto promise = std::make_shared<QPromise<QImage>>();
  auto* watcher = new QFutureWatcher<QImage>(context);
  QObject::connect(watcher, &QFutureWatcherBase::finished, context, [watcher, done = std::move(done)] {
    QImage image = watcher->future().resultCount() > 0 ? watcher->result() : QImage();
    watcher->deleteLater();
    done(std::move(image));
  });
  watcher->setFuture(promise->future());
  promise->start();
  QThreadPool::globalInstance()->start([promise, work = std::move(work)] {
    promise->addResult(work());
    promise->finish();
  });
}

// One web download across its redirects: the checks of every hop, the limits and one answer.
struct DownloadJob {
  QObject* context = nullptr;  // owns the timer and the replies; gone once the answer is given
  QPointer<QNetworkReply> reply;
  QByteArray body;
  int hops = 0;
  bool ended = false;
  std::function<void(std::optional<QByteArray>)> done;
};

}  // namespace

ImageStore& ImageStore::Shared() {
  static auto* shared = new ImageStore();
  return *shared;
}

ImageStore::ImageStore(ImageStoreOptions options, QObject* parent)
    : QObject(parent), options_(std::move(options)) {
  if (!options_.resolve) {
    options_.resolve = [](const QString& host, QObject* context,
                          std::function<void(ImageStoreOptions::Addresses)> done) {
      QHostInfo::lookupHost(host, context, [done](const QHostInfo& info) {
        done(info.error() == QHostInfo::NoError ? info.addresses() : ImageStoreOptions::Addresses());
      });
    };
  }
  if (!options_.addressAllowed) {
    options_.addressAllowed = [](const QHostAddress& a) { return !images::IsLocalAddress(a); };
  }
}

ImageStore::~ImageStore() = default;

QNetworkAccessManager* ImageStore::Session() {
  if (session_ != nullptr) return session_;
  session_ = new QNetworkAccessManager(this);
  // Every hop is checked here before it is followed, and the connection goes to the address
  // that was checked; a proxy would connect somewhere else on the app's behalf.
  session_->setProxy(QNetworkProxy::NoProxy);
  session_->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
  session_->setAutoDeleteReplies(false);
  return session_;
}

bool ImageStore::Cached(const std::string& articleID, const std::string& src) const {
  return index_.contains(Q(articleID) + QStringLiteral("|") + Q(src));
}

void ImageStore::RemoveAll() {
  ++generation_;
  order_.clear();
  index_.clear();
  cost_ = 0;
}

void ImageStore::Insert(const QString& key, const QImage& image) {
  if (auto it = index_.find(key); it != index_.end()) {
    cost_ -= (*it)->cost;
    order_.erase(*it);
    index_.erase(it);
  }
  order_.push_back({key, image, images::Cost(image)});
  index_.insert(key, std::prev(order_.end()));
  cost_ += order_.back().cost;
  Evict();
}

void ImageStore::Evict() {
  while (!order_.empty() &&
         (static_cast<int>(order_.size()) > images::kCacheCount || cost_ > images::kCacheCost)) {
    cost_ -= order_.front().cost;
    index_.remove(order_.front().key);
    order_.pop_front();
  }
}

void ImageStore::Image(AppModel& model, const std::string& articleID, const std::string& baseDir,
                       const std::string& src, QObject* receiver, Done done) {
  QString key = Q(articleID) + QStringLiteral("|") + Q(src);
  QPointer<QObject> guard(receiver);
  if (auto it = index_.find(key); it != index_.end()) {
    order_.splice(order_.end(), order_, *it);  // now the most recently used
    QImage image = (*it)->image;
    QTimer::singleShot(0, receiver != nullptr ? receiver : this, [guard, done = std::move(done), image] {
      if (guard) done(image);
    });
    return;
  }
  Load(model, articleID, Q(baseDir), Q(src), receiver,
       [this, key, guard, generation = generation_, done = std::move(done)](QImage image) {
         // A failure is not remembered: the next request tries again.
         if (!image.isNull() && generation == generation_) Insert(key, image);
         if (guard) done(std::move(image));
       });
}

void ImageStore::Load(AppModel& model, const std::string& articleID, const QString& baseDir,
                      const QString& src, QObject* receiver, Done done) {
  auto none = [this, done] { QTimer::singleShot(0, this, [done] { done(QImage()); }); };
  if (images::IsWebSource(src)) {
    QUrl url(src, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty() || images::IsLocalHost(url.host())) return none();
    // A web picture never falls back to the core.
    Download(url, receiver, [this, done](std::optional<QByteArray> bytes) {
      if (!bytes) return done(QImage());
      OffMain(
          this, [b = std::move(*bytes)] { return images::Thumbnail(b); }, done);
    });
    return;
  }
  std::optional<QString> path = images::ArticlePath(src);
  if (!path) return none();
  QString file = baseDir + QStringLiteral("/") + *path;
  QPointer<AppModel> app(&model);
  OffMain(
      this, [file] { return images::ThumbnailOfFile(file); },
      [this, app, articleID, path = *path, done](QImage image) {
        if (!image.isNull()) return done(std::move(image));
        // A picture of the article that the folder lacks may still be with the core.
        if (!path.startsWith(QLatin1String("images/")) || !app) return done(QImage());
        QPointer<ImageStore> self(this);
        app->AssetData(articleID, path.toStdString(), [self, done](CallResult<QByteArray> r) {
          if (!self) return;
          if (!r) return done(QImage());
          OffMain(
              self, [b = std::move(*r)] { return images::Thumbnail(b); }, done);
        });
      });
}

void ImageStore::Download(const QUrl& first, QObject* receiver,
                          std::function<void(std::optional<QByteArray>)> done) {
  auto job = std::make_shared<DownloadJob>();
  job->context = new QObject(this);
  job->done = std::move(done);
  auto finish = [job](std::optional<QByteArray> result) {
    if (job->ended) return;
    job->ended = true;
    if (job->reply) {
      job->reply->disconnect();
      if (!job->reply->isFinished()) job->reply->abort();
    }
    job->context->deleteLater();
    auto deliver = std::move(job->done);
    deliver(std::move(result));
  };
  // The download belongs to whoever asked: it is given up when they go.
  if (receiver != nullptr) {
    connect(receiver, &QObject::destroyed, job->context, [finish] { finish(std::nullopt); });
  }
  auto* deadline = new QTimer(job->context);
  deadline->setSingleShot(true);
  connect(deadline, &QTimer::timeout, job->context, [finish] { finish(std::nullopt); });
  deadline->start(options_.resourceTimeout);

  // Each hop: the host by its name, then every address it resolves to, then the connection to
  // the address that was checked.
  auto step = std::make_shared<std::function<void(QUrl)>>();
  std::weak_ptr<std::function<void(QUrl)>> weakStep = step;
  *step = [this, job, finish, weakStep](QUrl url) {
    QString scheme = url.scheme().toLower();
    QString host = url.host();
    if ((scheme != QLatin1String("http") && scheme != QLatin1String("https")) || host.isEmpty() ||
        images::IsLocalHost(host)) {
      return finish(std::nullopt);
    }
    auto connectTo = [this, job, finish, weakStep, url, host,
                      scheme](const ImageStoreOptions::Addresses& addresses) {
      if (job->ended) return;
      if (addresses.isEmpty()) return finish(std::nullopt);
      for (const QHostAddress& a : addresses) {
        if (!options_.addressAllowed(a)) return finish(std::nullopt);
      }
      QUrl target = url;
      target.setHost(addresses.front().toString());
      QNetworkRequest req(target);
      QString authority = url.host(QUrl::FullyEncoded);
      if (authority.contains(u':')) authority = QStringLiteral("[") + authority + QStringLiteral("]");
      if (url.port() != -1) authority += QStringLiteral(":%1").arg(url.port());
      req.setRawHeader("Host", authority.toLatin1());
      if (scheme == QLatin1String("https")) req.setPeerVerifyName(url.host(QUrl::FullyEncoded));
      req.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);  // the Host header names the site
      req.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
      req.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
      req.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
      req.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
      req.setTransferTimeout(static_cast<int>(options_.requestTimeout.count()));
      QNetworkReply* reply = Session()->get(req);
      reply->setParent(job->context);
      job->reply = reply;
      job->body.clear();
      connect(reply, &QNetworkReply::metaDataChanged, job->context, [reply, finish] {
        QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid() && length.toLongLong() > images::kDownloadLimit) finish(std::nullopt);
      });
      connect(reply, &QNetworkReply::readyRead, job->context, [job, reply, finish] {
        job->body += reply->readAll();
        if (job->body.size() > images::kDownloadLimit) finish(std::nullopt);
      });
      connect(reply, &QNetworkReply::finished, job->context, [job, reply, finish, weakStep, url] {
        if (job->ended) return;
        int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        QByteArray location = reply->rawHeader("Location");
        bool redirect = (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) &&
                        !location.isEmpty();
        if (redirect) {
          reply->disconnect();
          reply->deleteLater();
          auto next = weakStep.lock();
          if (!next || ++job->hops > images::kMaxRedirects) return finish(std::nullopt);
          return (*next)(url.resolved(QUrl::fromEncoded(location)));
        }
        QNetworkReply::NetworkError e = reply->error();
        // Only a broken exchange fails here; an error page is handed on and fails to decode.
        if (e != QNetworkReply::NoError && (int(e) < 200 || e == QNetworkReply::OperationCanceledError)) {
          return finish(std::nullopt);
        }
        job->body += reply->readAll();
        if (job->body.size() > images::kDownloadLimit) return finish(std::nullopt);
        finish(std::move(job->body));
      });
    };
    QHostAddress literal;
    if (literal.setAddress(host)) return connectTo({literal});
    options_.resolve(host, job->context, connectTo);
  };
  // The chain of hops keeps itself alive until the answer is given.
  auto keep = std::make_shared<std::shared_ptr<std::function<void(QUrl)>>>(step);
  connect(job->context, &QObject::destroyed, [keep] { keep->reset(); });
  (*step)(first);
}

}  // namespace orvane::app
