// Adding an article, and the steps every write of the library shares.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <set>

#include "base/file.h"
#include "gitx/backend.h"
#include "library/cache/cache.h"
#include "library/library_impl.h"
#include "library/write_internal.h"
#include "library/write_tx.h"
#include "textutil/ascii.h"
#include "textutil/hash.h"
#include "textutil/names.h"
#include "textutil/text.h"
#include "textutil/url.h"

namespace orvane::library {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDuplicatePrefix = "already in library: ";

std::unexpected<Error> ErrnoFail(std::string_view op, const fs::path& path) {
  return Fail("{} {}: {}", op, path.string(), ErrnoText(errno));
}

// Closes a descriptor on every way out.
struct FD {
  int fd = -1;
  explicit FD(int f) : fd(f) {}
  ~FD() {
    if (fd >= 0) ::close(fd);
  }
  FD(const FD&) = delete;
  FD& operator=(const FD&) = delete;
};

Status CopyTree(const fs::path& from, const fs::path& to) {
  TRY(MakeDirs(to));
  std::error_code ec;
  for (fs::recursive_directory_iterator it(from, ec), end; it != end; it.increment(ec)) {
    if (ec) break;
    fs::path target = to / it->path().lexically_relative(from);
    auto status = it->symlink_status(ec);
    if (ec) break;
    if (fs::is_symlink(status)) {
      fs::copy_symlink(it->path(), target, ec);
    } else if (fs::is_directory(status)) {
      TRY(MakeDirs(target));
    } else if (fs::is_regular_file(status)) {
      TRY(CopyFile(it->path(), target));
    } else {
      return Fail("copy {}: not a file or folder", it->path().string());
    }
    if (ec) break;
  }
  if (ec) return Fail("copy {}: {}", from.string(), ec.message());
  return Ok();
}

// Every entry of from is in to with the same type and content.
Status SameTree(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(from, ec), end; it != end; it.increment(ec)) {
    if (ec) break;
    fs::path target = to / it->path().lexically_relative(from);
    auto status = it->symlink_status(ec);
    if (ec) break;
    auto other = fs::symlink_status(target, ec);
    if (ec || status.type() != other.type()) return Fail("copy of {} differs", it->path().string());
    if (fs::is_symlink(status)) {
      if (fs::read_symlink(it->path(), ec) != fs::read_symlink(target, ec)) {
        return Fail("copy of {} differs", it->path().string());
      }
    } else if (fs::is_regular_file(status)) {
      auto a = TRY(ReadFile(it->path()));
      auto b = TRY(ReadFile(target));
      if (a != b) return Fail("copy of {} differs", it->path().string());
    }
  }
  if (ec) return Fail("compare {}: {}", from.string(), ec.message());
  return Ok();
}

std::string ResolveCategory(LibraryImpl& lib, std::string_view text) {
  auto [id, found] = lib.FindCategory(text);
  return found ? id : SanitizeCategory(text);
}

bool HasEntries(const std::string& dir) {
  if (dir.empty()) return false;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  return !ec && it != fs::directory_iterator();
}

std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  for (size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size()) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

}  // namespace

// ---- shared steps ----

// The first of base, base-2, base-3, ... that neither exists on disk nor names a catalogue entry.
std::string FreeFolder(const LibraryImpl& lib, const Index& index, std::string_view category,
                       std::string_view base) {
  for (int n = 1;; ++n) {
    std::string name = n == 1 ? std::string(base) : fmt::format("{}-{}", base, n);
    std::string rel = fmt::format("articles/{}/{}", category, name);
    if (!PathExists(lib.AbsDir(rel)) && index.FindByDirectory(rel) < 0) return rel;
  }
}

std::optional<std::string> DuplicateDirectory(const Error& err) {
  for (Error e = err;; e = e.Cause()) {
    if (e.Kind() == &ErrDuplicate) {
      std::string_view msg = e.Message();
      if (msg.starts_with(kDuplicatePrefix)) msg.remove_prefix(kDuplicatePrefix.size());
      return std::string(msg);
    }
    if (!e.HasCause()) return std::nullopt;
  }
}

Status MakeDirs(const fs::path& dir) {
  if (dir.empty()) return Ok();
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return Ok();
  if (dir.has_parent_path() && dir.parent_path() != dir) TRY(MakeDirs(dir.parent_path()));
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return ErrnoFail("mkdir", dir);
  if (!fs::is_directory(dir, ec)) return Fail("mkdir {}: not a folder", dir.string());
  return Ok();
}

bool PathExists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

std::vector<std::string> URLKeysFor(const std::vector<std::string>& links) {
  std::vector<std::string> keys;
  auto add = [&](std::string key) {
    if (!key.empty() && std::find(keys.begin(), keys.end(), key) == keys.end())
      keys.push_back(std::move(key));
  };
  for (const auto& link : links) {
    if (link.size() < 4) continue;
    if (!textutil::AsciiEqualFold(std::string_view(link).substr(0, 4), "http")) continue;
    add(link);
    add(textutil::WeChatSlug(link));
  }
  return keys;
}

std::string EnsureTrailingNewline(std::string_view text) {
  std::string out(text);
  if (!out.empty() && out.back() != '\n') out += '\n';
  return out;
}

Status CopyFile(const fs::path& from, const fs::path& to) {
  FD in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.fd < 0) return ErrnoFail("open", from);
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) return ErrnoFail("create", to);
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(in.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      auto failed = ErrnoFail("read", from);
      ::close(out);
      return failed;
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        auto failed = ErrnoFail("write", to);
        ::close(out);
        return failed;
      }
      done += w;
    }
  }
  if (::close(out) != 0) return ErrnoFail("close", to);
  return Ok();
}

Status MoveDir(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (!ec) return Ok();
  bool existed = PathExists(to);
  auto copied = CopyTree(from, to);
  if (copied) copied = SameTree(from, to);
  if (!copied) {
    if (!existed) fs::remove_all(to, ec);
    return copied;
  }
  fs::remove_all(from, ec);
  if (ec) return Fail("remove {}: {}", from.string(), ec.message());
  return Ok();
}

bool IsJunkName(std::string_view name) {
  return name == ".DS_Store" || name == "Thumbs.db" || name == "desktop.ini" || name == ".category.toml";
}

std::string CategoryRel(std::string_view id) { return fmt::format("articles/{}", id); }

std::string CategoryMetaRel(std::string_view id) { return fmt::format("articles/{}/.category.toml", id); }

Meta MetaFromEntry(const Entry& e) {
  Meta m;
  m.title = e.title;
  m.author = e.author;
  m.url = e.url;
  m.originalURL = e.url;
  m.category = e.category;
  m.directory = e.directory;
  m.collectedAt = e.collectedAt;
  m.wordCount = e.wordCount;
  m.summary = e.summary;
  return m;
}

Error Prefixed(const Error& err, std::string_view prefix) {
  std::string text = fmt::format("{}：{}", prefix, err.Text());
  return err.Kind() ? Error(*err.Kind(), std::move(text)) : Error(std::move(text));
}

std::string BaseName(std::string_view rel) {
  while (rel.ends_with('/')) rel.remove_suffix(1);
  size_t slash = rel.rfind('/');
  return std::string(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
}

// ---- Add ----

namespace {

// Where and when an added article was placed, for its metadata.
struct Placed {
  std::string category;
  std::string directory;
  std::string date;  // collected on
  int64_t words = 0;
  int64_t bytes = 0;
  bool images = false;
};

Meta MetaOf(const NewArticle& a, const Placed& at) {
  Meta meta;
  meta.title = a.title;
  meta.author = a.author;
  meta.source = a.source;
  meta.originalURL = a.originalURL.empty() ? a.url : a.originalURL;
  meta.url = a.url;
  meta.category = at.category;
  meta.directory = at.directory;
  meta.date = a.publishTime.size() >= 10 ? a.publishTime.substr(0, 10) : at.date;
  meta.publishTime = a.publishTime;
  meta.collectedAt = at.date;
  meta.wordCount = at.words;
  meta.fileSizeBytes = at.bytes;
  meta.hasImages = at.images;
  meta.tags = a.tags;
  meta.summary = a.summary;
  meta.sourceKey = a.sourceKey;
  return meta;
}

// The stored version an add replaces (NewArticle::replaces), when the catalogue still has it.
std::optional<ArticleRef> ReplacedArticle(LibraryImpl& lib, const Index& index, const std::string& replaces) {
  if (replaces.empty() || index.FindByDirectory(replaces) < 0) return std::nullopt;
  if (auto row = lib.GetByDirectory(replaces)) return *row;
  return std::nullopt;
}

// A link another article owns refuses the add; a replacement keeps the links of the version it
// replaces. Keys the cache cannot use are not counted.
Status RefuseTakenLinks(const Index& index, const std::vector<std::string>& keys,
                        const std::string& replaces) {
  for (const auto& key : keys) {
    auto owner = index.URLIndex().Get(key);
    if (owner && owner->kind == ojson::Kind::String && !owner->str.empty() && cache::UsableKey(key) &&
        (replaces.empty() || owner->str != replaces)) {
      return Fail(Error(ErrDuplicate, std::string(kDuplicatePrefix) + owner->str));
    }
  }
  return Ok();
}

// Where an add puts its folders, and how each move is undone.
struct FolderPlan {
  std::string dir;         // the article's folder
  std::string stagingRel;  // where its files are written before they move into place
  std::filesystem::path staging;
  std::string trashRel;  // where the replaced version goes; empty: none moves
  std::filesystem::path oldAbs;
  std::vector<FolderStep> steps;
  std::vector<std::string> paths;  // what the commit takes
};

// The folders of an add. A new article gets a free folder in its category. A replacement takes
// the stored version's folder while the category stays, else a free folder in the new category,
// and the stored version goes to the trash, from where an undo can bring it back. The files are
// written into a staging folder first; undone, the moves go back newest first and the staging
// folder goes last.
Result<FolderPlan> PlanFolders(const LibraryImpl& lib, const Index& index, const NewArticle& a,
                               std::string_view category, const fs::path& catDir,
                               const std::optional<ArticleRef>& old) {
  const bool inPlace = old && old->category == category;
  FolderPlan plan;
  plan.dir =
      inPlace ? old->directory
              : FreeFolder(lib, index, category, textutil::DirName(a.dirHint.empty() ? a.title : a.dirHint));
  plan.stagingRel = CategoryRel(category) + "/.tmp-" + textutil::NewID();
  plan.staging = catDir / BaseName(plan.stagingRel);
  plan.paths = {plan.dir, std::string(kCatalogueFile)};
  if (old) {
    plan.oldAbs = TRY(lib.SafeDir(old->directory));
    if (PathExists(plan.oldAbs)) plan.trashRel = TRY(TrashPlaceFor(lib, old->directory));
    if (!inPlace) plan.paths.push_back(old->directory);
  }
  if (inPlace) {
    plan.steps.push_back({.from = plan.stagingRel, .to = plan.stagingRel, .created = true});
    if (!plan.trashRel.empty()) plan.steps.push_back({.from = old->directory, .to = plan.trashRel});
    plan.steps.push_back({.from = plan.stagingRel, .to = plan.dir});
  } else {
    plan.steps.push_back({.from = plan.stagingRel, .to = plan.dir, .created = true});
    if (!plan.trashRel.empty()) plan.steps.push_back({.from = old->directory, .to = plan.trashRel});
  }
  return plan;
}

// The article's text as its files hold it.
struct AddedFiles {
  std::string article;
  std::string summary;
  Meta meta;
  std::string imagesDir;  // moved in as images/; empty: none
};

// Writes the files into the staging folder, moves the replaced version to the trash and the
// staging folder into place. A failure leaves the undo to the write transaction.
Status PlaceFiles(const LibraryImpl& lib, const FolderPlan& plan, const std::string& oldDir,
                  const AddedFiles& files) {
  const fs::path& staging = plan.staging;
  TRY(WriteFileAtomic(staging / "article.md", files.article, kFileMode));
  TRY(WriteFileAtomic(staging / "summary.md", files.summary, kFileMode));
  TRY(WriteFileAtomic(staging / "metadata.toml", files.meta.Marshal(), kFileMode));
  if (!files.imagesDir.empty()) {
    if (auto st = MoveDir(files.imagesDir, staging / "images"); !st)
      return WrapFail(st.error(), "move images");
  }
  std::error_code ec;
  if (!plan.trashRel.empty()) {
    fs::rename(plan.oldAbs, lib.AbsDir(plan.trashRel), ec);
    if (ec) return Fail("move {} to the trash: {}", oldDir, ec.message());
  }
  fs::rename(staging, lib.AbsDir(plan.dir), ec);
  if (ec) return Fail("move {} into place: {}", plan.dir, ec.message());
  return Ok();
}

// The catalogue's side of an add: a replacement takes the stored version's row (its position,
// and so its number) and its links; a new article is appended; the article's links lead to its
// folder.
void RecordAdd(Index& index, const NewArticle& a, const Placed& at, const std::optional<ArticleRef>& old,
               const std::vector<std::string>& keys) {
  if (int64_t pos = old ? index.FindByDirectory(old->directory) : -1; pos >= 0) {
    index.ReplaceAt(static_cast<size_t>(pos), a.title, a.url, at.category, a.author, at.words, at.directory,
                    at.date, a.summary);
    if (at.directory != old->directory) index.RetargetURLKeys(old->directory, at.directory);
  } else {
    index.Append(a.title, a.url, at.category, a.author, at.words, at.directory, at.date, a.summary);
    if (!a.replaces.empty()) index.RetargetURLKeys(a.replaces, at.directory);
  }
  for (const auto& key : keys) index.AddURLKey(key, at.directory);
}

}  // namespace

Result<Added> LibraryImpl::Add(const Context& ctx, NewArticle a) {
  // Adds queued behind one another (a batch of collected links) share one catalogue write and
  // one commit; the catalogue is edited only in the last step, as a shared write must.
  WriteLock lock(*this, /*join=*/true);
  a.announced.reset();  // it waits no more: the batch need not wait for it either
  auto tx = TRY(WriteTx::BeginShared(*this, ctx, "add"));
  Index& index = tx.Catalogue();
  const std::optional<ArticleRef> old = ReplacedArticle(*this, index, a.replaces);
  const std::string message = old ? fmt::format("chore: 更新 {}", a.title)
                                  : ReplaceAll(GitSettings().commitTemplate, "{title}", a.title);
  const auto keys = URLKeysFor({a.url, a.originalURL});
  TRY(RefuseTakenLinks(index, keys, a.replaces));

  std::string category = ResolveCategory(*this, a.category);
  fs::path catDir = TRY(SafeDir(CategoryRel(category)));
  FolderPlan plan = TRY(PlanFolders(*this, index, a, category, catDir, old));
  const std::string& dir = plan.dir;
  tx.Step("folder");
  // From here every failing return leaves the undo to the transaction: until the catalogue is
  // written, its end rolls the planned write back.
  TRY(tx.Plan(std::move(plan.steps), std::move(plan.paths)));

  TRY(MakeDirs(catDir));
  if (::mkdir(plan.staging.c_str(), 0755) != 0) return ErrnoFail("mkdir", plan.staging);

  AddedFiles files{.article = EnsureTrailingNewline(a.markdown),
                   .summary = EnsureTrailingNewline(a.summaryMd)};
  const bool images = HasEntries(a.imagesDir);
  if (images) files.imagesDir = a.imagesDir;
  const Placed at{.category = category,
                  .directory = dir,
                  .date = Today(),
                  .words = textutil::CountCJK(files.article),
                  .bytes = static_cast<int64_t>(files.article.size()),
                  .images = images};
  files.meta = MetaOf(a, at);
  TRY(PlaceFiles(*this, plan, old ? old->directory : std::string(), files));
  RecordAdd(index, a, at, old, keys);
  tx.Step("files");
  if (auto st = tx.WriteCatalogue(at.date, message); !st) return WrapFail(st.error(), "write index");

  if (WriteCategoryMetaIfMissing(category, a.categoryName, a.categoryDescription)) {
    tx.AddPaths({CategoryMetaRel(category)});
  }
  if (old && old->category != category) {
    tx.AddPaths(EmptyCategoryFiles(old->category));
    (void)PruneEmptyCategory(old->category);
  }
  tx.Step("category");
  // git stages and commits while the cache follows the write.
  tx.StartCommit(message);
  tx.SyncCache();

  Added added{.directory = dir, .hasImages = images, .replaced = plan.trashRel};
  if (auto row = GetByDirectory(dir)) {
    added.id = row->id;
    added.seq = row->seq;
    if (old && old->id != row->id) cache_->DropSearchRows(old->id);
    if (auto st = cache_->IndexArticle(*row); !st)
      log_.Warn("index article failed", {{"dir", dir}, {"err", st.error()}});
  }
  tx.Step("index");

  auto commit = tx.FinishCommit();
  if (commit)
    added.commit = *commit;
  else
    added.commitErr = commit.error().Text();

  tx.Changed({{"kind", "add"}, {"id", added.id}, {"directory", dir}});
  log_.Write(added.commitErr.empty() ? logx::Level::Info : logx::Level::Warn, "article added",
             {{"id", added.id},
              {"seq", added.seq},
              {"category", category},
              {"dir", dir},
              {"words", at.words},
              {"images", images},
              {"commit", gitx::Short(added.commit)},
              {"commit_err", added.commitErr}});
  return added;
}

}  // namespace orvane::library
