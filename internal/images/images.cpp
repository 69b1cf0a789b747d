// Downloading an article's images: one file per distinct picture, within the article's budgets of
// count, time and size, and the article's placeholders pointed at what was saved.
#include "images/images.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "base/file.h"
#include "base/tasks.h"
#include "guard/guard.h"
#include "images/internal.h"
#include "textutil/uri.h"

namespace orvane::images {
namespace {

using namespace std::chrono_literals;

// Failures no retry can mend; "permanent: <cause>".
inline constexpr ErrorKind kErrPermanent{"permanent"};

// The error kind is what FetchWithRetry looks at to stop trying; the text also carries it, as in
// "permanent: too_large".
std::unexpected<Error> Permanent(std::string_view cause) {
  return Fail(Error(kErrPermanent, fmt::format("{}: {}", kErrPermanent.Text(), cause)));
}

constexpr std::string_view kWeChatImageCDN = ".qpic.cn";
constexpr std::string_view kWeChatAvatarCDN = ".qlogo.cn";
constexpr std::string_view kWeChatWeb = "weixin.qq.com";
constexpr std::string_view kWeChatReferer = "https://mp.weixin.qq.com/";
constexpr std::string_view kWeChatUserAgent =
    "Mozilla/5.0 (iPhone; CPU iPhone OS 17_4 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) "
    "Mobile/15E148 "
    "MicroMessenger/8.0.50(0x18003230) NetType/WIFI Language/zh_CN";
constexpr std::string_view kDesktopUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.0.0 "
    "Safari/537.36";

constexpr size_t kSniffBytes = 1024;

// Drops the port and the letter case, so that suffix tests and keys treat "A.qpic.cn:443" and
// "a.qpic.cn" alike.
std::string LowerHost(const textutil::uri::URL& u) {
  std::string host(textutil::uri::Port(u.host) ? u.host.substr(0, u.host.rfind(':')) : u.host);
  std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
  return host;
}

// Both suffixes begin with a dot, so a subdomain is required and a name such as "notqpic.cn" does
// not match.
bool OnWeChatCDN(const std::string& host) {
  return host.ends_with(kWeChatImageCDN) || host.ends_with(kWeChatAvatarCDN);
}

// A size the CDN serves a picture at, such as "640".
bool IsSizeSuffix(std::string_view s) {
  // At most four digits count as a size; a longer run of digits is taken for part of the picture's
  // name.
  return !s.empty() && s.size() <= 4 &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// One distinct image while downloading.
struct Uniq {
  // Canonical key; list entries that share it share one download.
  std::string key;
  // The address tried first, with a CDN size replaced by "0".
  std::string preferred;
  // The address as the article gave it, taken from the first entry with this key; it is the
  // fallback and the one reported.
  std::string orig;
  // Counts from 1 and names the file, so it must be unique within the folder.
  int n = 0;
};

// file is a bare name inside the images folder, not a path.
struct Saved {
  std::string file;
  int64_t bytes = 0;
};

// One image's body on its way to disk. The first bytes decide the type before anything is
// written; the rest goes straight to a temporary file beside the image, so a download holds no more
// than the transfer's buffer in memory, whatever the picture's size. The file gets its name only
// once it is complete; until then, and on every failure, nothing of it is left in the folder.
class ImageFile {
 public:
  // dir is kept by reference and must outlive the object. The number in the temporary name keeps
  // parallel downloads apart.
  ImageFile(const std::filesystem::path& dir, int n, int64_t maxBytes)
      : dir_(dir), n_(n), maxBytes_(maxBytes), temp_(dir / fmt::format(".image_{}.part", n)) {}
  // A copy would close the same descriptor and unlink the same temporary file a second time.
  ImageFile(const ImageFile&) = delete;
  ImageFile& operator=(const ImageFile&) = delete;
  // After a successful Finish this finds nothing left: the descriptor is -1 and the temporary name
  // has been renamed away.
  ~ImageFile() { Discard(); }

  // Takes pieces of any size. With two pieces of 700 bytes, the first is only held; the second
  // gives 324 bytes to complete the 1024, which opens the file and writes the head, and its other
  // 376 follow directly.
  Status Write(std::string_view piece) {
    size_ += int64_t(piece.size());
    if (fd_ < 0) {
      size_t take = std::min(piece.size(), kSniffBytes - head_.size());
      head_.append(piece.substr(0, take));
      piece.remove_prefix(take);
      // Checked here too, so a limit below the sniffed size still applies while nothing has been
      // written.
      if (head_.size() < kSniffBytes) return SizeCheck();
      TRY(Open());
    }
    TRY(SizeCheck());
    return WriteAll(piece);
  }

  // After the whole body: the saved file's name and size.
  orvane::Result<Saved> Finish() {
    if (fd_ < 0) TRY(Open());  // a body shorter than the sniffed bytes
    // The descriptor is given up before close, so that Failed and the destructor do not close the
    // same number again.
    int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return Failed("close", errno);
    std::string name = fmt::format("image_{}.{}", n_, ext_);
    // Both names are in one folder, so the rename puts the complete file in place in a single
    // step.
    if (::rename(temp_.c_str(), (dir_ / name).c_str()) != 0) return Failed("rename", errno);
    return Saved{name, size_};
  }

  const std::string& Ext() const { return ext_; }

 private:
  // A body of exactly maxBytes_ passes. The error is permanent because another attempt would fetch
  // the same size.
  Status SizeCheck() const { return size_ > maxBytes_ ? Permanent("too_large") : Ok(); }

  Status Open() {
    // The type comes from the bytes, not from the URL or the server's headers, and is settled
    // before the file is created.
    ext_ = DetectExt(head_);
    if (ext_.empty()) return Permanent("not_image");
    fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) return Fail("open {}: {}", temp_.string(), ErrnoText(errno));
    std::string head = std::move(head_);
    return WriteAll(head);
  }

  Status WriteAll(std::string_view data) {
    // write may accept only part of the data, or be interrupted by a signal before taking any; the
    // loop carries on from where it stopped.
    while (!data.empty()) {
      ssize_t wrote = ::write(fd_, data.data(), data.size());
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote < 0) return Failed("write", errno);
      data.remove_prefix(size_t(wrote));
    }
    return Ok();
  }

  // err is passed in by value because the close and unlink in Discard may overwrite errno before
  // the message is made.
  std::unexpected<Error> Failed(std::string_view op, int err) {
    Discard();
    return Fail("{} {}: {}", op, temp_.string(), ErrnoText(err));
  }

  void Discard() {
    // Resetting fd_ makes repeated calls harmless, as happens when Failed runs before the
    // destructor.
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    ::unlink(temp_.c_str());
  }

  const std::filesystem::path& dir_;
  const int n_;
  const int64_t maxBytes_;
  const std::filesystem::path temp_;
  std::string head_;
  std::string ext_;
  // -1 also means that the first bytes are still being gathered, which is how Write and Finish
  // choose their path.
  int fd_ = -1;
  int64_t size_ = 0;
};

class Fetcher {
 public:
  // Except for the workers pointer, everything is held by reference and must outlive the fetcher.
  // Its methods are const because several task threads use one fetcher at once.
  Fetcher(const netguard::Client& client, const std::filesystem::path& dir, const Options& opts,
          const Runtime& rt, WorkerPool* workers)
      : client_(client), dir_(dir), opts_(opts), rt_(rt), workers_(workers) {}

  orvane::Result<Saved> FetchImage(const Context& ctx, const Uniq& u) const {
    auto res = FetchWithRetry(ctx, u.preferred, u.n);
    // The article's own address is tried even after a permanent failure of the preferred one,
    // since the CDN may lack the size "0". There is no second round if both are the same or the
    // time is up.
    if (res || u.preferred == u.orig || ctx.Done()) return res;
    return FetchWithRetry(ctx, u.orig, u.n);
  }

 private:
  orvane::Result<Saved> FetchWithRetry(const Context& ctx, const std::string& url, int n) const {
    orvane::Result<Saved> res = Fail("not tried");
    // Up to three attempts, waiting one retryStep before the second and two before the third.
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (attempt > 0 && !rt_.wait(ctx, rt_.retryStep * attempt)) {
        // The wait was cut short. If the context holds no error of its own, plain cancellation is
        // reported.
        auto st = ctx.Err();
        return Fail(st ? Error(ErrCanceled) : st.error());
      }
      res = FetchOnce(ctx, url, n);
      if (res || IsError(res.error(), kErrPermanent) || ctx.Done()) break;
    }
    return res;
  }

  netguard::Headers HeadersFor(const std::string& url) const {
    // These hosts get a phone app's agent and a fixed referer in place of the article's, and an
    // Accept list that names PNG, JPEG and GIF first.
    if (WechatHost(url)) {
      return {{"User-Agent", std::string(kWeChatUserAgent)},
              {"Referer", std::string(kWeChatReferer)},
              {"Accept", "image/png,image/jpeg,image/gif,image/*;q=0.8,*/*;q=0.5"}};
    }
    netguard::Headers h{{"User-Agent", std::string(kDesktopUserAgent)}};
    if (!opts_.referer.empty()) h.emplace_back("Referer", opts_.referer);
    h.emplace_back("Accept", "image/avif,image/webp,image/apng,image/*,*/*;q=0.8");
    return h;
  }

  orvane::Result<Saved> FetchOnce(const Context& ctx, const std::string& url, int n) const {
    if (!textutil::uri::Parse(url)) return Permanent("bad url");
    // Made anew for each attempt, so a retry starts from an empty file; an early return below lets
    // the destructor drop what was written.
    ImageFile file(dir_, n, opts_.maxBytes);
    netguard::Request req{.url = url, .headers = HeadersFor(url), .ctx = ctx};
    // Status and declared size are judged before any of the body is read, so a picture that says
    // it is too large costs one answer's headers and is not asked for again.
    req.onHead = [&](const netguard::Response& head) -> Status {
      // These answers will not change on a retry. Other statuses outside 200 to 299, such as 500,
      // fail without the permanent kind and are tried again.
      if (head.status == 403 || head.status == 404 || head.status == 410) {
        return Permanent(fmt::format("http_{}", head.status));
      }
      if (head.status < 200 || head.status > 299) return Fail("http_{}", head.status);
      // A missing length comes back as -1 and passes; ImageFile then counts the real bytes.
      if (DeclaredLength(head) > opts_.maxBytes) return Permanent("too_large");
      return Ok();
    };
    req.onBody = [&](std::string_view piece) { return file.Write(piece); };
    TRY(client_.Do(req));
    Saved saved = TRY(file.Finish());

    if (!opts_.disableCompress) {
      auto c = CompressImage(ctx, dir_ / saved.file, file.Ext(), opts_, workers_);
      if (c.replaced) return Saved{c.file, c.bytes};
      // Finish has already given the file its name, so ImageFile no longer removes it and it must
      // be deleted here.
      if (c.fault) {
        std::error_code ec;
        std::filesystem::remove(dir_ / saved.file, ec);
        return Permanent(kErrDecoderFault.Text());
      }
    }
    // Kept as it came, the picture is decoded whole by whoever shows the article: a size beyond
    // what that can take, as its header declares it, is not kept.
    if (DeclaresTooManyPixels(dir_ / saved.file)) {
      std::error_code ec;
      std::filesystem::remove(dir_ / saved.file, ec);
      return Permanent("too_many_pixels");
    }
    return saved;
  }

  // Gives -1 when the header is absent or not purely digits.
  static int64_t DeclaredLength(const netguard::Response& res) {
    std::string text = res.HeaderValue("Content-Length");
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return -1;
    // Eighteen digits always fit in int64_t. Longer text counts as the largest value, since stoll
    // would throw on overflow.
    return text.size() > 18 ? INT64_MAX : std::stoll(text);
  }

  const netguard::Client& client_;
  const std::filesystem::path& dir_;
  const Options& opts_;
  const Runtime& rt_;
  WorkerPool* workers_;
};

// A fixed number of task threads; Start waits for a free one, so tasks start in order.
class TaskSlots {
 public:
  // Every slot begins free. n must be at least 1, which WithDefaults sees to, or Start would wait
  // forever.
  explicit TaskSlots(int n) : threads_(size_t(n)) {
    for (int i = 0; i < n; ++i) free_.push_back(size_t(i));
  }

  template <typename Fn>
  void Start(Fn fn) {
    size_t slot;
    {
      MutexLock lock(mu_);
      cv_.wait(lock, [&]() REQUIRES(mu_) { return !free_.empty(); });
      slot = free_.front();
      free_.pop_front();
    }
    // Assigning joins the slot's previous task, which has finished or is about to.
    threads_[slot] = StartThread("image fetch", [this, slot, fn = std::move(fn)](std::stop_token) {
      fn();
      // The slot is handed back only after fn returns, so no more than n tasks run at a time.
      MutexLock lock(mu_);
      free_.push_back(slot);
      cv_.notify_one();
    });
  }

  // Meant for the thread that calls Start, after its last call. Slots that never ran a task are
  // not joinable and are passed over.
  void Wait() {
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  Mutex mu_;
  std::condition_variable_any cv_;
  std::deque<size_t> free_ GUARDED_BY(mu_);
  // Declared last so that it is destroyed first: its threads are joined while the mutex, condition
  // and queue they use still exist.
  std::vector<std::jthread> threads_;
};

// "](orvane-img:<index>)" → "](<target>)", in one pass, the first pair of an index winning.
std::string RewritePlaceholders(std::string_view md,
                                const std::vector<std::pair<std::string, std::string>>& pairs) {
  if (pairs.empty()) return std::string(md);
  std::unordered_map<std::string, std::string> target;
  // emplace leaves an existing entry alone, which is what makes the first pair win.
  for (const auto& [index, to] : pairs) target.emplace(index, to);
  const std::string prefix = "](" + std::string(htmlmd::kImagePlaceholder);
  std::string out;
  out.reserve(md.size());
  size_t pos = 0;
  while (pos < md.size()) {
    size_t at = md.find(prefix, pos);
    if (at == std::string_view::npos) break;
    size_t start = at + prefix.size();
    size_t close = md.find(')', start);
    auto hit = close == std::string_view::npos ? target.end()
                                               : target.find(std::string(md.substr(start, close - start)));
    // For an unknown index or a missing ")", only the text up to and including "]" is copied and
    // the search resumes right behind it, so the placeholder stays as it was and a later one is
    // still found.
    if (hit == target.end()) {
      out.append(md.substr(pos, at + 1 - pos));
      pos = at + 1;
      continue;
    }
    // The target goes straight to the output and is never searched for placeholders itself.
    out.append(md.substr(pos, at - pos)).append("](").append(hit->second).append(")");
    pos = close + 1;
  }
  out.append(md.substr(std::min(pos, md.size())));
  return out;
}

Status MakeImagesDir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir.parent_path(), ec);
  if (ec) return Fail("mkdir {}: {}", dir.parent_path().string(), ec.message());
  // An images folder left from before is accepted, so EEXIST is not an error.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
    return Fail("mkdir {}: {}", dir.string(), ErrnoText(errno));
  return Ok();
}

}  // namespace

// A field left at zero or out of range gets its default, so a quality of 0 or 101 becomes 80. The
// size default is 25 << 20, or 26214400 bytes.
Options WithDefaults(Options opts) {
  if (opts.maxBytes < 1) opts.maxBytes = int64_t{25} << 20;
  if (opts.concurrency < 1) opts.concurrency = 4;
  if (opts.timeout.count() < 1) opts.timeout = 40s;
  if (opts.maxDim < 1) opts.maxDim = 1600;
  if (opts.quality < 1 || opts.quality > 100) opts.quality = 80;
  return opts;
}

Canonical Canonicalize(std::string_view url) {
  auto u = textutil::uri::Parse(url);
  // Text that does not parse is its own key, so it still gets an entry in the results, where
  // FetchOnce rejects it.
  if (!u) return {std::string(url), std::string(url)};
  std::string host = LowerHost(*u);
  if (!OnWeChatCDN(host)) {
    // A fragment is never sent to the server, so addresses differing only there are one picture.
    // The query stays in the key, as it may select another image.
    u->fragment.clear();
    u->rawFragment.clear();
    return {textutil::uri::Print(*u), std::string(url)};
  }
  // The CDN serves one picture under many sizes and tracking parameters; size "0" is the original.
  std::string format = textutil::uri::FirstValue(textutil::uri::ParseQuery(u->rawQuery), "wx_fmt");
  // Only wx_fmt survives, because it chooses the format served.
  u->rawQuery = format.empty() ? "" : textutil::uri::EncodeQuery({{"wx_fmt", {format}}});
  size_t slash = u->path.rfind('/');
  std::string prefix = slash == std::string::npos ? "" : u->path.substr(0, slash + 1);
  std::string last = slash == std::string::npos ? u->path : u->path.substr(slash + 1);
  std::string key;
  // For example, host a.qpic.cn with path /x/640 and query wx_fmt=png&tp=1 gives the key
  // "a.qpic.cn/x/0?png" and an address ending in /x/0?wx_fmt=png. The same picture at /x/1080 gets
  // the same key.
  if (IsSizeSuffix(last)) {
    key = host + prefix + "0?" + format;
    u->path = prefix + "0";
    // Cleared along with the change of path, so that no escaped form of the old path remains.
    u->rawPath.clear();
  } else {
    key = host + u->path + "?" + format;
  }
  return {key, textutil::uri::Print(*u)};
}

// Wider than OnWeChatCDN: it also takes the site's own pages, such as mp.weixin.qq.com. HeadersFor
// relies on it; an address that does not parse is false.
bool WechatHost(std::string_view url) {
  auto u = textutil::uri::Parse(url);
  if (!u) return false;
  std::string host = LowerHost(*u);
  return OnWeChatCDN(host) || host.ends_with(kWeChatWeb);
}

// Downloads nothing: each placeholder is pointed back at the picture's own escaped address.
std::string RemoteOnly(std::string_view markdown, const std::vector<htmlmd::Image>& images) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& img : images) pairs.emplace_back(std::to_string(img.index), htmlmd::EscapeURL(img.url));
  return RewritePlaceholders(markdown, pairs);
}

// A picture that fails does not fail the call; its reason goes into its Item and the text keeps
// its remote address. Errors are returned only when the folder cannot be made or the caller's
// context has ended.
orvane::Result<Result> Download(const Context& ctx, std::string_view markdown,
                                const std::vector<htmlmd::Image>& images, const std::filesystem::path& folder,
                                Options opts, const Runtime& rt) {
  opts = WithDefaults(opts);
  Result result{.markdown = std::string(markdown)};
  if (images.empty()) return result;

  std::vector<Uniq> distinct;
  std::map<std::string, size_t> byKey;
  std::vector<size_t> of;  // the distinct image of every list entry
  for (const auto& img : images) {
    auto [key, preferred] = Canonicalize(img.url);
    // emplace stores the new position only for an unseen key and otherwise yields the earlier one.
    // Addresses A, B, A give two distinct images, numbered 1 and 2, and of = 0, 1, 0.
    auto [at, fresh] = byKey.emplace(key, distinct.size());
    if (fresh) distinct.push_back({key, preferred, img.url, int(distinct.size()) + 1});
    of.push_back(at->second);
  }

  const auto dir = folder / "images";
  TRY(MakeImagesDir(dir));
  // The referer decides the policy for the whole article: private targets are allowed only when it
  // is itself private.
  auto policy = netguard::IsPrivateURL(ctx, opts.referer, rt.resolve) ? netguard::Policy::AllowPrivate
                                                                      : netguard::Policy::DenyPrivate;
  auto client = netguard::NewClient(opts.proxy, opts.timeout, 0ms, policy, rt.resolve);
  Context budget = ctx.WithTimeout(rt.budget);

  // Sized once and not resized while tasks run, because each task holds a pointer to its own
  // element and writes only there.
  std::vector<Item> slots(distinct.size());
  std::atomic<int64_t> total{0};
  // One set of worker processes for the whole article, ended with it.
  std::optional<WorkerPool> workers;
  if (auto argv = WorkerArgv(); !argv.empty()) workers.emplace(std::move(argv));
  Fetcher fetcher(client, dir, opts, rt, workers ? &*workers : nullptr);
  {
    TaskSlots tasks(opts.concurrency);
    for (size_t i = 0; i < distinct.size(); ++i) {
      Item& item = slots[i];
      item.n = distinct[i].n;
      item.url = distinct[i].orig;
      // The limit counts distinct pictures, so repeats of one do not use it up.
      if (int(i) >= rt.maxImages) {
        item.err = "skipped: too_many_images";
      } else if (budget.Done()) {
        item.err = "skipped: time_budget";
      } else {
        // item and u are copied as pointers since the loop variables move on. The rest is captured
        // by reference and stays alive until tasks.Wait() has joined the threads.
        tasks.Start([&total, &fetcher, &budget, &rt, item = &item, u = &distinct[i]] {
          // Tested when a task starts, while total grows when one ends, so downloads already
          // running still finish and may carry the sum past the limit.
          if (total.load() >= rt.maxTotalBytes) {
            item->err = "skipped: size_budget";
            return;
          }
          orvane::Result<Saved> saved = Fail("not fetched");
          Status st = guard::Call("image fetch", [&]() -> Status {
            saved = fetcher.FetchImage(budget, *u);
            return Ok();
          });
          // The inner function always returns Ok, so a failed st comes from guard::Call itself and
          // replaces whatever saved held.
          if (!st) saved = Fail(st.error());
          if (!saved) {
            item->err = saved.error().Text();
            return;
          }
          total += saved->bytes;
          item->file = saved->file;
          item->bytes = saved->bytes;
        });
      }
    }
    // The slots are read below without a lock, so every task must have ended first.
    tasks.Wait();
  }
  client.CloseIdleConnections();

  std::error_code ec;
  // This asks the caller's ctx, not budget: running out of time keeps what was saved, while
  // cancellation removes the folder and fails the call.
  if (auto st = ctx.Err(); !st) {
    std::filesystem::remove_all(dir, ec);
    return Fail(st.error());
  }

  std::vector<std::pair<std::string, std::string>> pairs;
  // Goes over the article's list rather than the distinct images, so each repeated picture has its
  // index pointed at the one shared file.
  for (size_t i = 0; i < images.size(); ++i) {
    const Item& item = slots[of[i]];
    pairs.emplace_back(std::to_string(images[i].index),
                       item.file.empty() ? htmlmd::EscapeURL(images[i].url) : "images/" + item.file);
  }
  result.markdown = RewritePlaceholders(markdown, pairs);
  // The conditional picks which counter to raise; every distinct image counts once, skipped ones
  // as failed.
  for (const auto& item : slots) (item.file.empty() ? result.failed : result.saved)++;
  result.items = std::move(slots);
  // With nothing saved no empty folder is left behind, and result.dir stays unset.
  if (result.saved == 0) {
    std::filesystem::remove_all(dir, ec);
  } else {
    result.dir = dir;
  }
  return result;
}

orvane::Result<Result> Download(const Context& ctx, std::string_view markdown,
                                const std::vector<htmlmd::Image>& images, const std::filesystem::path& folder,
                                Options opts) {
  return Download(ctx, markdown, images, folder, std::move(opts), Runtime{});
}

}  // namespace orvane::images
