#include "gitx/staging.h"

#include <dirent.h>
#include <fmt/format.h>
#include <git2.h>

#include <cerrno>
#include <filesystem>
#include <set>

#include "base/file.h"
#include "base/scope_exit.h"
#include "gitx/builtin.h"
#include "gitx/builtin_internal.h"
#include "gitx/loose.h"

namespace orvane::gitx {
namespace {

using detail::GitError;

bool SameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The same file, unchanged: what a rewrite (in place or by rename) moves.
bool SameStamp(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size && a.st_mode == b.st_mode &&
         SameTime(a.st_mtim, b.st_mtim) && SameTime(a.st_ctim, b.st_ctim);
}

constexpr uint16_t kUnusual = IndexFile::kSkipWorktree | IndexFile::kIntentToAdd;

bool Exists(const std::string& file) {
  struct stat st {};
  return ::lstat(file.c_str(), &st) == 0;
}

// A blob's id given in hex, raw.
Result<std::string> BlobID(const std::string& hex) {
  auto raw = RawID(hex);
  if (!raw) return Fail("blob id {}", hex);
  return std::move(*raw);
}

std::unexpected<Error> Unsupported(std::string_view what, std::string_view path) {
  return Fail("{}: {}", what, path);
}

}  // namespace

Result<std::unique_ptr<IndexStager>> IndexStager::Open(const std::string& root, const std::string& gitDir,
                                                       const std::string& prefix) {
  namespace fs = std::filesystem;
  detail::LibInit();
  std::unique_ptr<IndexStager> s(new IndexStager());
  if (git_repository_open_ext(&s->repo_, root.c_str(), 0, nullptr) != 0) return Fail(GitError("open"));
  const char* workTree = git_repository_workdir(s->repo_);
  std::error_code ec;
  if (workTree == nullptr || !fs::equivalent(git_repository_path(s->repo_), gitDir, ec) || ec) {
    return Fail("open: not the repository git uses");
  }
  s->workTree_ = workTree;
  if (!s->workTree_.ends_with('/')) s->workTree_ += '/';
  if (!fs::equivalent(s->workTree_ + prefix, root, ec) || ec) return Fail("open: not the work tree git uses");
  s->indexFile_ = (fs::path(git_repository_path(s->repo_)) / "index").string();
  // Attribute files outside the work tree: the repository's, the user's, the system's.
  git_config* config = nullptr;
  if (git_repository_config_snapshot(&config, s->repo_) != 0) return Fail(GitError("config"));
  git_buf userFile = GIT_BUF_INIT;
  bool named = git_config_get_path(&userFile, config, "core.attributesfile") == 0;
  git_buf_dispose(&userFile);
  git_config_free(config);
  std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  std::string xdg = std::getenv("XDG_CONFIG_HOME") ? std::getenv("XDG_CONFIG_HOME") : home + "/.config";
  s->attributesElsewhere_ = named || Exists(std::string(git_repository_path(s->repo_)) + "info/attributes") ||
                            Exists(xdg + "/git/attributes") || Exists("/etc/gitattributes");
  return s;
}

IndexStager::~IndexStager() { git_repository_free(repo_); }

Status IndexStager::Load(const IndexFile::Focus& focus) {
  changed_ = false;
  // The file as last written here, unless another program wrote it since.
  if (file_ && loaded_ && file_->Current() && file_->Hold(focus)) return Ok();
  file_.reset();
  loaded_ = false;
  // The stamp is taken first: should another program write the index between it and the read,
  // the stamp no longer matches at the write and the write is given up rather than its work lost.
  read_ = {};
  if (::stat(indexFile_.c_str(), &read_) != 0 && errno != ENOENT) {
    return Fail("stat {}: {}", indexFile_, ErrnoText(errno));
  }
  // An index IndexFile does not write back as git would (split, sparse, a required extension it
  // does not know) fails here.
  file_ = TRY(IndexFile::Load(indexFile_, workTree_, focus));
  loaded_ = true;
  return Ok();
}

Result<bool> IndexStager::Ignored(const std::string& path) {
  int ignored = 0;
  if (git_ignore_path_is_ignored(&ignored, repo_, path.c_str()) != 0) return Fail(GitError("ignore"));
  return ignored != 0;
}

bool IndexStager::AttributesMayApply(const std::string& path) const {
  if (attributesElsewhere_) return true;
  // The folders of the path, its top first: each may hold an attribute file of its own.
  for (size_t end = 0;;) {
    std::string folder = path.substr(0, end);
    std::string file = folder.empty() ? ".gitattributes" : folder + "/.gitattributes";
    if (Exists(workTree_ + file) || file_->Find(file)) return true;
    size_t slash = path.find('/', end == 0 ? 0 : end + 1);
    if (slash == std::string::npos) return false;
    end = slash;
  }
}

Status IndexStager::CheckFilters(const std::string& path) {
  // Without attributes there is no filter: line-end conversion by configuration alone is left
  // to git before a stager is made. libgit2 is asked only otherwise, since it reads the whole
  // index into memory to look for attribute files in it.
  if (!AttributesMayApply(path)) return Ok();
  // libgit2 knows line-end conversion and ident but runs no filter driver and no encoding; any
  // of them makes the content git stores differ from the file's bytes.
  const char* names[] = {"filter", "working-tree-encoding"};
  const char* values[2] = {};
  if (git_attr_get_many(values, repo_, GIT_ATTR_CHECK_FILE_THEN_INDEX, path.c_str(), 2, names) != 0) {
    return Fail(GitError("attributes"));
  }
  for (const char* v : values) {
    if (!GIT_ATTR_IS_UNSPECIFIED(v) && !GIT_ATTR_IS_FALSE(v)) return Unsupported("filtered", path);
  }
  git_filter_list* filters = nullptr;
  if (git_filter_list_load(&filters, repo_, nullptr, path.c_str(), GIT_FILTER_TO_ODB, GIT_FILTER_DEFAULT) !=
      0) {
    return Fail(GitError("filters"));
  }
  if (filters != nullptr) {
    git_filter_list_free(filters);
    return Unsupported("filtered", path);
  }
  return Ok();
}

Result<std::vector<std::string>> IndexStager::Tracked(const std::string& path) {
  std::vector<std::string> out;
  for (auto [first, last] : {file_->Exact(path), file_->Below(path)}) {
    for (size_t i = first; i < last; ++i) {
      IndexFile::View e = file_->At(i);
      if (e.stage != 0) return Unsupported("merge stage", e.path);
      if ((e.extended & kUnusual) != 0) return Unsupported("sparse or intended entry", e.path);
      out.emplace_back(e.path);
    }
  }
  return out;
}

bool IndexStager::UpToDate(const IndexFile::View& e, const struct stat& st) const {
  return (e.mode & S_IFMT) == (st.st_mode & S_IFMT) && e.size == static_cast<uint32_t>(st.st_size) &&
         // git keeps no device number (it writes 0), so that is not compared.
         e.ino == static_cast<uint32_t>(st.st_ino) && e.uid == st.st_uid && e.gid == st.st_gid &&
         e.mtime.tv_sec == static_cast<time_t>(static_cast<uint32_t>(st.st_mtim.tv_sec)) &&
         e.mtime.tv_nsec == st.st_mtim.tv_nsec &&
         e.ctime.tv_sec == static_cast<time_t>(static_cast<uint32_t>(st.st_ctim.tv_sec)) &&
         e.ctime.tv_nsec == st.st_ctim.tv_nsec &&
         (!S_ISREG(st.st_mode) || ((e.mode & 0100) != 0) == ((st.st_mode & S_IXUSR) != 0)) &&
         // Not changed in the same moment the index was written (git's "racy" entry).
         (e.mtime.tv_sec < read_.st_mtim.tv_sec ||
          (e.mtime.tv_sec == read_.st_mtim.tv_sec && e.mtime.tv_nsec < read_.st_mtim.tv_nsec));
}

bool IndexStager::Placing(const std::string& path) const {
  if (!stored_) return false;
  auto it = stored_->find(path);
  return it != stored_->end() && it->second.placed;
}

Status IndexStager::PlanFile(const std::string& path, const struct stat& st, bool named) {
  auto e = file_->Find(path, 0);
  if (!e) {
    // git adds no ignored file found in a folder, and refuses one named on its own.
    if (TRY(Ignored(path))) return named ? Unsupported("ignored", path) : Ok();
  } else if (UpToDate(*e, st) && !Placing(path)) {
    return Ok();
  }
  // Each file is read whole here; for many files (a whole library whose file stamps all changed,
  // say) git's own refresh is the faster.
  constexpr size_t kMostFiles = 256;
  if (adds_.size() == kMostFiles) return Unsupported("many files to read", path);
  adds_.emplace_back(path, st);
  return Ok();
}

Status IndexStager::PlanFolder(const std::string& path) {
  auto tracked = TRY(Tracked(path));
  std::set<std::string> gone(tracked.begin(), tracked.end());
  // A named folder git ignores is refused by git unless it holds tracked files; either way git
  // decides.
  if (TRY(Ignored(path))) return Unsupported("ignored", path);
  std::vector<std::string> folders = {path};
  while (!folders.empty()) {
    std::string dir = std::move(folders.back());
    folders.pop_back();
    std::string full = workTree_ + dir;
    DIR* d = ::opendir(full.c_str());
    if (!d) return Fail("open {}: {}", full, ErrnoText(errno));
    ScopeExit close([d] { ::closedir(d); });
    while (const dirent* item = ::readdir(d)) {
      std::string_view name = item->d_name;
      if (name == "." || name == "..") continue;
      // Another repository inside (or its link file) is git's to add as a submodule.
      if (name == ".git") return Unsupported("nested repository", dir);
      std::string rel = dir + "/" + std::string(name);
      struct stat st {};
      if (::lstat((workTree_ + rel).c_str(), &st) != 0) return Fail("stat {}: {}", rel, ErrnoText(errno));
      if (S_ISDIR(st.st_mode)) {
        folders.push_back(std::move(rel));
      } else if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) {
        gone.erase(rel);
        TRY(PlanFile(rel, st, false));
      } else {
        return Unsupported("special file", rel);
      }
    }
  }
  removes_.insert(removes_.end(), gone.begin(), gone.end());
  return Ok();
}

Status IndexStager::PlanPath(const std::string& path) {
  // git refuses paths beyond a symbolic link or a file.
  for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    struct stat st {};
    if (::lstat((workTree_ + path.substr(0, slash)).c_str(), &st) != 0) break;
    if (!S_ISDIR(st.st_mode)) return Unsupported("beyond a file", path);
  }
  struct stat st {};
  if (::lstat((workTree_ + path).c_str(), &st) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) return Fail("stat {}: {}", path, ErrnoText(errno));
    // Gone from the disk: what the index holds there goes.
    auto tracked = TRY(Tracked(path));
    if (tracked.empty()) return Unsupported("unknown path", path);
    removes_.insert(removes_.end(), tracked.begin(), tracked.end());
    return Ok();
  }
  if (S_ISDIR(st.st_mode)) {
    // A folder holding another repository is git's to add as a submodule.
    struct stat inner {};
    if (::lstat((workTree_ + path + "/.git").c_str(), &inner) == 0) {
      return Unsupported("nested repository", path);
    }
    return PlanFolder(path);
  }
  if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return Unsupported("special file", path);
  auto tracked = TRY(Tracked(path));
  for (const auto& p : tracked) {
    if (p != path) removes_.push_back(p);  // a folder that became a file
  }
  return PlanFile(path, st, true);
}

Result<IndexFile::Entry> IndexStager::Add(const std::string& path) {
  std::string file = workTree_ + path;
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) return Fail("stat {}: {}", path, ErrnoText(errno));
  std::string content;
  uint32_t mode = 0;
  if (S_ISLNK(st.st_mode)) {
    content.resize(static_cast<size_t>(st.st_size) + 1);
    ssize_t n = ::readlink(file.c_str(), content.data(), content.size());
    if (n < 0) return Fail("read {}: {}", path, ErrnoText(errno));
    content.resize(static_cast<size_t>(n));
    mode = 0120000;
  } else if (S_ISREG(st.st_mode)) {
    content = TRY(ReadFile(file));
    mode = (st.st_mode & S_IXUSR) != 0 ? 0100755 : 0100644;
  } else {
    return Unsupported("special file", path);
  }
  git_oid id{};
  if (git_blob_create_from_buffer(&id, repo_, content.data(), content.size()) != 0)
    return Fail(GitError("stage " + path));
  return IndexFile::Entry{.path = path,
                          .mode = mode,
                          .id = std::string(reinterpret_cast<const char*>(id.id), GIT_OID_RAWSZ),
                          .stamp = st};
}

Status IndexStager::Apply(const std::map<std::string, Stored>& stored) {
  for (const auto& [path, st] : adds_) TRY(CheckFilters(path));
  placed_.clear();
  for (const auto& [path, st] : adds_) {
    auto e = file_->Find(path, 0);
    auto known = stored.find(path);
    if (S_ISREG(st.st_mode) && known != stored.end() &&
        (known->second.placed || SameStamp(known->second.stamp, st)) && (!e || S_ISREG(e->mode))) {
      // The file is what was read for its blob: its entry is made from the stamp, as git makes it.
      // One being placed is taken as the file it replaces is (its mode), stamped and given its
      // blob's id once in place: the entries before it are written meanwhile.
      IndexFile::Entry entry{.path = path, .mode = (st.st_mode & S_IXUSR) != 0 ? 0100755u : 0100644u};
      if (known->second.placed) {
        entry.placed = [stored = known->second]() -> Result<IndexFile::Placed> {
          struct stat stamp = TRY(stored.placed());
          return IndexFile::Placed{.stamp = stamp, .id = TRY(BlobID(TRY(stored.placedID())))};
        };
      } else {
        entry.id = TRY(BlobID(known->second.id));
        entry.stamp = st;
      }
      placed_.push_back(std::move(entry));
    } else {
      placed_.push_back(TRY(Add(path)));
    }
  }
  changed_ = changed_ || !placed_.empty() || !removes_.empty();
  return Ok();
}

Status IndexStager::Write() {
  // The entries of the paths are held for the queries that follow; let go of once they are
  // answered.
  if (auto st = file_->Update(removes_, placed_); !st) {
    file_.reset();
    return st;
  }
  if (::stat(indexFile_.c_str(), &read_) != 0) read_ = {};
  return Ok();
}

Result<std::vector<bool>> IndexStager::Knows(const std::vector<std::string>& paths) {
  IndexFile::Focus focus;
  for (const auto& p : paths) focus.Under(p);
  TRY(Load(focus));
  std::vector<bool> out;
  for (const auto& p : paths) out.push_back(!TRY(Tracked(p)).empty());
  file_->Release();
  return out;
}

Result<std::vector<IndexStager::Entry>> IndexStager::Stage(const std::vector<std::string>& paths,
                                                           const std::map<std::string, Stored>& stored) {
  auto entries = TRY(Prepare(paths, stored));
  TRY(Finish());
  return entries;
}

Result<std::vector<IndexStager::Entry>> IndexStager::Prepare(const std::vector<std::string>& paths,
                                                             const std::map<std::string, Stored>& stored) {
  // Of the index only what the paths need is held: the entries at or under them and the
  // attribute files along their folders.
  IndexFile::Focus focus;
  focus.At(".gitattributes");
  for (const auto& p : paths) {
    focus.Under(p);
    for (size_t slash = p.find('/'); slash != std::string::npos; slash = p.find('/', slash + 1)) {
      focus.At(p.substr(0, slash) + "/.gitattributes");
    }
  }
  TRY(Load(focus));
  stored_ = &stored;
  ScopeExit planned([&] { stored_ = nullptr; });
  adds_.clear();
  removes_.clear();
  for (const auto& p : paths) {
    if (p.empty() || p.front() == '/' || p.back() == '/' || p.find('\n') != std::string::npos) {
      return Unsupported("path", p);
    }
    for (std::string_view part :
         {std::string_view("/./"), std::string_view("/../"), std::string_view("//")}) {
      if (("/" + p + "/").find(part) != std::string::npos) return Unsupported("path", p);
    }
    TRY(PlanPath(p));
  }
  TRY(Apply(stored));
  return Staged(paths);
}

std::vector<IndexStager::Entry> IndexStager::Staged(const std::vector<std::string>& paths) const {
  // An entry goes when it is at or under a removed path or a placed one (a folder that became a
  // file), or where a placed entry's folders are (a file that became a folder).
  std::set<std::string_view> gone(removes_.begin(), removes_.end()), folders;
  for (const auto& e : placed_) {
    gone.insert(e.path);
    for (size_t slash = e.path.find('/'); slash != std::string::npos; slash = e.path.find('/', slash + 1))
      folders.insert(std::string_view(e.path).substr(0, slash));
  }
  auto goes = [&](std::string_view path) {
    if (folders.contains(path)) return true;
    for (std::string_view p = path;;) {
      if (gone.contains(p)) return true;
      size_t slash = p.rfind('/');
      if (slash == std::string_view::npos) return false;
      p = p.substr(0, slash);
    }
  };
  auto under = [](std::string_view f, std::string_view p) {
    return f == p || (f.size() > p.size() && f.starts_with(p) && f[p.size()] == '/');
  };
  std::vector<Entry> out;
  for (const auto& p : paths) {
    for (auto [first, last] : {file_->Exact(p), file_->Below(p)}) {
      for (size_t i = first; i < last; ++i) {
        IndexFile::View e = file_->At(i);
        if (e.stage == 0 && !goes(e.path)) out.push_back({std::string(e.path), e.mode, std::string(e.id)});
      }
    }
    for (const auto& e : placed_) {
      if (under(e.path, p)) out.push_back({e.path, e.mode, e.id});
    }
  }
  return out;
}

Status IndexStager::Finish() {
  if (changed_) TRY(Write());
  // Only the index file's stamp stays between commits.
  file_->Release();
  changed_ = false;
  return Ok();
}

Result<std::string> IndexStager::Head() {
  git_reference* ref = nullptr;
  int rc = git_repository_head(&ref, repo_);
  if (rc == GIT_EUNBORNBRANCH || rc == GIT_ENOTFOUND) return std::string();
  if (rc != 0) return Fail(GitError("HEAD"));
  detail::GitPtr<git_reference> head(ref);
  git_object* peeled = nullptr;
  if (git_reference_peel(&peeled, ref, GIT_OBJECT_COMMIT) != 0) return Fail(GitError("HEAD"));
  std::string id = detail::FullHex(*git_object_id(peeled));
  git_object_free(peeled);
  return id;
}

void IndexStager::KeepTree(std::string id, std::string body) {
  if (trees_.contains(id) || body.size() > kKeptTrees) return;
  treeBytes_ += body.size();
  trees_.emplace(std::move(id), KeptTree{std::move(body), ++uses_});
  while (treeBytes_ > kKeptTrees) {
    auto least = std::min_element(trees_.begin(), trees_.end(),
                                  [](const auto& a, const auto& b) { return a.second.used < b.second.used; });
    treeBytes_ -= least->second.body.size();
    trees_.erase(least);
  }
}

void IndexStager::KeepCommit(std::string commit, std::string tree) {
  lastCommit_ = std::move(commit);
  lastTree_ = std::move(tree);
}

Result<std::string_view> IndexStager::Tree(const std::string& id) {
  if (auto kept = trees_.find(id); kept != trees_.end()) {
    kept->second.used = ++uses_;
    return std::string_view(kept->second.body);
  }
  git_oid oid{};
  if (git_oid_fromstrn(&oid, id.data(), id.size()) != 0) return Fail(GitError("tree"));
  git_odb* o = nullptr;
  if (git_repository_odb(&o, repo_) != 0) return Fail(GitError("objects"));
  detail::GitPtr<git_odb> odb(o);
  git_odb_object* obj = nullptr;
  if (git_odb_read(&obj, o, &oid) != 0) return Fail(GitError("read"));
  detail::GitPtr<git_odb_object> read(obj);
  if (git_odb_object_type(obj) != GIT_OBJECT_TREE) return Fail("{}: not a tree", id);
  KeepTree(id, std::string(static_cast<const char*>(git_odb_object_data(obj)), git_odb_object_size(obj)));
  if (auto kept = trees_.find(id); kept != trees_.end()) return std::string_view(kept->second.body);
  return Fail("{}: too large to keep", id);
}

namespace {

// The entry of a tree body by its name: its mode and id (hex); nothing when there is none, an error
// when the body is damaged.
Result<std::optional<std::pair<std::string_view, std::string>>> EntryNamed(std::string_view body,
                                                                           std::string_view name) {
  while (!body.empty()) {
    auto entry = TakeTreeEntry(body);
    if (!entry) return Fail("tree: damaged");
    if (entry->name != name) continue;
    git_oid id{};
    git_oid_fromraw(&id, reinterpret_cast<const unsigned char*>(entry->id.data()));
    return std::make_pair(entry->mode, detail::FullHex(id));
  }
  return std::nullopt;
}

}  // namespace

Result<std::vector<std::optional<IndexStager::Object>>> IndexStager::ReadAt(
    const std::string& commit, const std::vector<std::string>& dirs) {
  // The folders of the commit made last are found along the trees kept; those of another commit,
  // or a path that ends at something else than a folder, are read through libgit2.
  if (!lastCommit_.empty() && commit == lastCommit_) {
    std::vector<std::optional<Object>> out;
    bool kept = true;
    for (const auto& dir : dirs) {
      std::string id = lastTree_;
      bool missing = false;
      std::string_view rest = dir;
      while (kept && !missing && !rest.empty()) {
        size_t slash = rest.find('/');
        std::string_view name = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        auto body = Tree(id);
        if (!body) {
          kept = false;
          break;
        }
        auto entry = TRY(EntryNamed(*body, name));
        if (!entry) {
          missing = true;
        } else if (entry->first != "40000") {
          // A file on the way: no such folder; at the end, libgit2 tells what it is.
          if (rest.empty()) {
            kept = false;
          } else {
            missing = true;
          }
        } else {
          id = std::move(entry->second);
        }
      }
      if (!kept) break;
      if (missing) {
        out.emplace_back();
        continue;
      }
      auto body = Tree(id);
      if (!body) break;
      out.push_back(Object{"tree", id, std::string(*body)});
    }
    if (kept && out.size() == dirs.size()) return out;
  }
  git_oid id{};
  if (git_oid_fromstrn(&id, commit.data(), commit.size()) != 0) return Fail(GitError("commit"));
  git_commit* c = nullptr;
  if (git_commit_lookup(&c, repo_, &id) != 0) return Fail(GitError("commit"));
  detail::GitPtr<git_commit> owner(c);
  git_tree* t = nullptr;
  if (git_commit_tree(&t, c) != 0) return Fail(GitError("tree"));
  detail::GitPtr<git_tree> root(t);
  git_odb* o = nullptr;
  if (git_repository_odb(&o, repo_) != 0) return Fail(GitError("objects"));
  detail::GitPtr<git_odb> odb(o);
  std::vector<std::optional<Object>> out;
  for (const auto& dir : dirs) {
    git_oid at = *git_tree_id(t);
    if (!dir.empty()) {
      git_tree_entry* e = nullptr;
      int rc = git_tree_entry_bypath(&e, t, dir.c_str());
      if (rc == GIT_ENOTFOUND) {
        out.emplace_back();
        continue;
      }
      if (rc != 0) return Fail(GitError("tree"));
      at = *git_tree_entry_id(e);
      git_tree_entry_free(e);
    }
    git_odb_object* obj = nullptr;
    if (git_odb_read(&obj, o, &at) != 0) return Fail(GitError("read"));
    detail::GitPtr<git_odb_object> read(obj);
    out.push_back(
        Object{git_object_type2string(git_odb_object_type(obj)), detail::FullHex(at),
               std::string(static_cast<const char*>(git_odb_object_data(obj)), git_odb_object_size(obj))});
  }
  return out;
}

}  // namespace orvane::gitx
