// library/asset: the images of an article, streamed from its folder. Only files under the
// article's "images/" folder are served, and never through a link that leads out of the article.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <ctime>
#include <filesystem>

#include "api/routes_library.h"
#include "textutil/names.h"

namespace orvane::api {
namespace {

namespace fs = std::filesystem;

constexpr size_t kChunk = 64 * 1024;

struct AssetIn {
  std::string id;
  std::string path;
  template <typename F>
  void Fields(F&& f) {
    f("id", id), f("path", path);
  }
};

// The path with repeated separators, "." and ".." segments collapsed, without a trailing "/";
// ".." at the start of a relative path stays, so it can be refused.
std::string CleanPath(std::string_view path) {
  bool rooted = path.starts_with('/');
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    size_t slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == ".." && !parts.empty() && parts.back() != "..") {
      parts.pop_back();
    } else if (part != ".." || !rooted) {
      parts.push_back(part);
    }
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? "/" : "") + std::string(parts[i]);
  return out.empty() ? "." : out;
}

std::string LowerExtension(const fs::path& file) {
  std::string ext = file.filename().string();
  size_t dot = ext.rfind('.');
  ext = dot == std::string::npos ? "" : ext.substr(dot);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

std::string_view TypeByExtension(std::string_view ext) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kTypes{{
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".svg", "image/svg+xml"},
      {".avif", "image/avif"},
      {".bmp", "image/bmp"},
      {".ico", "image/vnd.microsoft.icon"},
  }};
  for (const auto& [known, type] : kTypes) {
    if (known == ext) return type;
  }
  return {};
}

// The type of a file whose name says nothing, from its first bytes.
std::string_view SniffType(std::string_view head) {
  if (head.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (head.starts_with("\xff\xd8\xff")) return "image/jpeg";
  if (head.starts_with("GIF87a") || head.starts_with("GIF89a")) return "image/gif";
  if (head.size() >= 12 && head.starts_with("RIFF") && head.substr(8, 4) == "WEBP") return "image/webp";
  if (head.starts_with("BM")) return "image/bmp";
  return "application/octet-stream";
}

std::string HTTPDate(time_t t) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

std::optional<time_t> ParseHTTPDate(std::string_view text) {
  std::tm tm{};
  std::string s(text);
  const char* end = ::strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (!end || *end != '\0') return std::nullopt;
  return ::timegm(&tm);
}

struct ByteRange {
  int64_t first = 0;
  int64_t length = 0;
};

// One "bytes=" range of a file of `size` bytes. nullopt: serve the whole file (no range, or a
// form this server does not split, such as several ranges); an empty range: unsatisfiable.
std::optional<std::optional<ByteRange>> ParseRange(std::string_view header, int64_t size) {
  if (!header.starts_with("bytes=")) return std::nullopt;
  std::string_view spec = textutil::TrimAscii(header.substr(6));
  if (spec.find(',') != std::string_view::npos) return std::nullopt;
  size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto number = [](std::string_view digits) -> std::optional<int64_t> {
    if (digits.empty() || digits.size() > 18) return std::nullopt;
    int64_t n = 0;
    for (char c : digits) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
      n = n * 10 + (c - '0');
    }
    return n;
  };
  std::string_view from = textutil::TrimAscii(spec.substr(0, dash)),
                   to = textutil::TrimAscii(spec.substr(dash + 1));
  if (from.empty()) {  // the last n bytes
    auto n = number(to);
    if (!n) return std::nullopt;
    if (*n == 0 || size == 0) return std::optional<ByteRange>();
    int64_t length = std::min(*n, size);
    return std::optional<ByteRange>(ByteRange{size - length, length});
  }
  auto first = number(from);
  if (!first) return std::nullopt;
  if (*first >= size) return std::optional<ByteRange>();
  int64_t last = size - 1;
  if (!to.empty()) {
    auto n = number(to);
    if (!n || *n < *first) return std::nullopt;
    last = std::min(*n, last);
  }
  return std::optional<ByteRange>(ByteRange{*first, last - *first + 1});
}

// Writes part of an open file as the answer's body, a chunk at a time.
void StreamFile(httpx::ResponseWriter& w, int fd, ByteRange range) {
  std::string buf(kChunk, '\0');
  int64_t offset = range.first, left = range.length;
  while (left > 0) {
    ssize_t n = ::pread(fd, buf.data(), static_cast<size_t>(std::min<int64_t>(left, kChunk)), offset);
    if (n <= 0) return;
    if (!w.Write(std::string_view(buf.data(), static_cast<size_t>(n)))) return;
    if (!w.Flush()) return;
    offset += n;
    left -= n;
  }
}

// Answers with the file: whole, or the one byte range asked for; 304 when the client's copy is
// current. `type` may be empty, when the content decides.
void ServeContent(httpx::ResponseWriter& w, const httpx::Request& r, int fd, const struct stat& st,
                  std::string_view type) {
  std::string modified = HTTPDate(st.st_mtime);
  if (auto since = ParseHTTPDate(r.headers.Get("If-Modified-Since")); since && st.st_mtime <= *since) {
    w.Header().Set("Last-Modified", modified);
    w.WriteHeader(304);
    return;
  }
  if (type.empty()) {
    std::array<char, 512> head{};
    ssize_t n = ::pread(fd, head.data(), head.size(), 0);
    type = SniffType(std::string_view(head.data(), n > 0 ? static_cast<size_t>(n) : 0));
  }
  w.Header().Set("Content-Type", type);
  w.Header().Set("Last-Modified", modified);
  w.Header().Set("Accept-Ranges", "bytes");
  int64_t size = st.st_size;
  std::string_view ifRange = r.headers.Get("If-Range");
  auto range =
      ifRange.empty() || ifRange == modified ? ParseRange(r.headers.Get("Range"), size) : std::nullopt;
  if (!range) {
    w.WriteHeader(200);
    return StreamFile(w, fd, {0, size});
  }
  if (!*range) {
    w.Header().Set("Content-Range", fmt::format("bytes */{}", size));
    w.WriteHeader(416);
    return;
  }
  ByteRange part = **range;
  w.Header().Set("Content-Range",
                 fmt::format("bytes {}-{}/{}", part.first, part.first + part.length - 1, size));
  w.WriteHeader(206);
  StreamFile(w, fd, part);
}

Error ImageMissing() { return NotFound("图片不存在"); }

class FileHandle {
 public:
  explicit FileHandle(int fd) : fd_(fd) {}
  ~FileHandle() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  int Get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

Status LibraryAsset(const core::App& app, httpx::ResponseWriter& w, const httpx::Request& r) {
  AssetIn in;
  TRY(DecodeBody(r, in));
  std::shared_ptr<library::Maintaining> l = TRY(Lib(app));
  library::ArticleRef article = TRY(library::ResolveRef(*l, in.id));

  if (textutil::HasControlChars(in.path)) return std::unexpected(BadRequest("路径不能包含控制字符"));
  std::string rel = CleanPath(in.path);
  if (!rel.starts_with("images/") || rel.size() <= 7) {
    return std::unexpected(BadRequest("只能读取文章目录下 images/ 里的文件"));
  }
  fs::path dir = l->AbsDir(article.directory);
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(dir / rel, ec))) TRY(l->EnsureAsset(r.context, article.directory, rel));

  // Links are resolved before the check, so one that points out of the article is caught.
  fs::path realDir = fs::canonical(dir, ec);
  if (ec) return std::unexpected(ImageMissing());
  fs::path realFile = fs::canonical(dir / rel, ec);
  if (ec) return std::unexpected(ImageMissing());
  if (!realFile.string().starts_with(realDir.string() + "/")) {
    return std::unexpected(CodedError(ErrForbidden, "路径越界"));
  }

  // No link is followed at the last step, so a file swapped for a link after the check is refused.
  FileHandle file(::open(realFile.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  struct stat st {};
  if (file.Get() < 0 || ::fstat(file.Get(), &st) != 0 || S_ISDIR(st.st_mode)) {
    return std::unexpected(ImageMissing());
  }
  w.Header().Set("Cache-Control", "private, max-age=3600");
  ServeContent(w, r, file.Get(), st, TypeByExtension(LowerExtension(realFile)));
  return Ok();
}

}  // namespace orvane::api
