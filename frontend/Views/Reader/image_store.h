// Loads the pictures of articles for the reader and keeps the recently shown ones in memory. A
// picture is named by its source: a web address, or a path relative to the article's folder in
// the note library. Files and asset answers are decoded off the main thread into a bounded size;
// web pictures are downloaded by the app itself, never from this machine or the local network
// (the host name, every redirect hop and the address actually connected to are all checked).
#pragma once

#include <QHash>
#include <QHostAddress>
#include <QImage>
#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <optional>
#include <string>

class QNetworkAccessManager;

namespace orvane::app {

class AppModel;

namespace images {

inline constexpr int64_t kDownloadLimit = 31457280;  // 30 MiB
inline constexpr int kMaxSide = 1600;                // pixels, the longer side of a decoded picture
inline constexpr int64_t kMaxPixels = 24000000;      // the most a picture may declare to be decoded
inline constexpr int kCacheCount = 60;
inline constexpr int64_t kCacheCost = 100663296;  // 96 MiB of decoded pixels
inline constexpr int kMaxRedirects = 10;

// Whether a host name must not be fetched, by its text alone.
bool IsLocalHost(const QString& host);
// Whether an address is on this machine or the local network: loopback, private, shared
// (carrier) space, link-local, unspecified, multicast or a cloud metadata address; an IPv4
// address carried inside IPv6 counts as that IPv4 address.
bool IsLocalAddress(const QHostAddress& address);
// A source that is downloaded: it begins with "http://" or "https://", in lower case.
bool IsWebSource(const QString& src);
// Percent-escapes decoded; the source unchanged when an escape is malformed or the bytes are not
// UTF-8.
QString DecodedPath(const QString& src);
// The path a non-web source names inside the article's folder, or none for an absolute path or
// one with a ".." component.
std::optional<QString> ArticlePath(const QString& src);
// A picture decoded with its orientation applied and its longer side at most kMaxSide; null when
// the bytes are no picture, or one that does not declare its size or declares more than
// kMaxPixels (refused before anything is decoded).
QImage Thumbnail(const QByteArray& bytes);
QImage ThumbnailOfFile(const QString& path);
// What a cached picture counts against the cost limit: 4 bytes a pixel.
int64_t Cost(const QImage& image);

}  // namespace images

struct ImageStoreOptions {
  using Addresses = QList<QHostAddress>;
  // Turns a host name into its addresses (none when it does not resolve); the system's resolver
  // when empty. Called on the main thread, answers there.
  std::function<void(const QString& host, QObject* context, std::function<void(Addresses)> done)> resolve;
  // Whether a connection to the address may be made; every local address is refused when empty.
  std::function<bool(const QHostAddress&)> addressAllowed;
  std::chrono::milliseconds requestTimeout{20000};   // without data
  std::chrono::milliseconds resourceTimeout{60000};  // the whole download, redirects included
};

class ImageStore : public QObject {
  Q_OBJECT
 public:
  // The store every reader shares; made on first use and kept for the life of the app.
  static ImageStore& Shared();

  explicit ImageStore(ImageStoreOptions options = {}, QObject* parent = nullptr);
  ~ImageStore() override;

  // A null image for none.
  using Done = std::function<void(QImage)>;
  // The picture of one image block: from the cache, else loaded. The answer comes on the main
  // thread, later (never from within this call), and only while receiver (never null) exists; a download is
  // given up when receiver goes.
  void Image(AppModel& model, const std::string& articleID, const std::string& baseDir,
             const std::string& src, QObject* receiver, Done done);
  // Empties the cache; a picture still loading when this is called is handed to its reader but not
  // kept, so the cache holds nothing asked for before.
  void RemoveAll();

  // For tests.
  int CachedCount() const { return static_cast<int>(order_.size()); }
  int64_t CachedCost() const { return cost_; }
  bool Cached(const std::string& articleID, const std::string& src) const;

 private:
  void Load(AppModel& model, const std::string& articleID, const QString& baseDir, const QString& src,
            QObject* receiver, Done done);
  // The body of a web picture, or none.
  void Download(const QUrl& url, QObject* receiver, std::function<void(std::optional<QByteArray>)> done);
  void Insert(const QString& key, const QImage& image);
  void Evict();
  QNetworkAccessManager* Session();

  ImageStoreOptions options_;
  QNetworkAccessManager* session_ = nullptr;
  // Least recently used first.
  struct Entry {
    QString key;
    QImage image;
    int64_t cost = 0;
  };
  std::list<Entry> order_;
  QHash<QString, std::list<Entry>::iterator> index_;
  int64_t cost_ = 0;
  // Counts RemoveAll calls: a load keeps its picture only if none came between its start and its end.
  uint64_t generation_ = 0;
};

}  // namespace orvane::app
