// Commits, merges, fast-forwards and restores of the in-process engine. A move of the branch that
// must also rewrite the work tree goes: contents stored, journal written, branch moved, files
// written, journal removed; a crash in between is finished from the journal at the next open.
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <set>

#include "base/file.h"
#include "gitx/builtin.h"
#include "gitx/builtin_internal.h"
#include "gitx/index_file.h"

namespace orvane::gitx {

namespace fs = std::filesystem;
using namespace detail;

namespace {

constexpr size_t kImageBatch = 40;

}  // namespace

Result<Builtin::HeadTree> Builtin::HeadTreeL() {
  git_oid h = HeadL();
  if (git_oid_is_zero(&h)) return HeadTree{};
  git_commit* c = nullptr;
  if (git_commit_lookup(&c, repo_.get(), &h) != 0) return Fail(GitError());
  GitPtr<git_commit> commit(c);
  return HeadTree{h, *git_commit_tree_id(c)};
}

void Builtin::SyncIndexL(const std::vector<Change>* moved) {
  // git's own tools read .git/index as what is staged; it follows HEAD so that they see the
  // work tree as the engine does. Entries of unchanged files keep their file stamps, so git need
  // not read those files again. Images left on the server are marked as not in the work tree, as
  // a sparse checkout marks what it leaves out.
  auto fail = [&](const Error& e) {
    log_.Warn("git index not updated", {{"engine", std::string("builtin")}, {"err", e.Text()}});
  };
  auto ht = HeadTreeL();
  if (!ht) return fail(ht.error());
  if (git_oid_is_zero(&ht->tree)) return;
  std::string indexFile = (fs::path(git_repository_path(repo_.get())) / "index").string();
  std::error_code ec;
  if (moved && fs::exists(indexFile, ec)) {
    // Only the changed paths are rewritten: every other entry stays as the index held it, stamps
    // and flags included, copied without reading the whole tree or encoding every entry again.
    // Removals go first, so a file that became a folder (or the other way round) never meets
    // itself.
    auto st = UpdateIndexL(indexFile, *moved);
    if (st) return;
    log_.Debug("git index left to libgit2", {{"err", st.error().Text()}});
  }
  git_index* i = nullptr;
  if (git_repository_index(&i, repo_.get()) != 0) return fail(GitError("index"));
  std::unique_ptr<git_index, decltype(&git_index_free)> index(i, git_index_free);
  (void)git_index_read(i, 0);
  if (moved && fs::exists(indexFile, ec)) {
    for (const auto& c : *moved) {
      if (c.status == 'D') (void)git_index_remove(i, c.path.c_str(), 0);
    }
    for (const auto& c : *moved) {
      if (c.status == 'D') continue;
      git_index_entry e{};
      e.mode = ParseMode(c.newMode);
      e.id = FromHex(c.newHash);
      e.path = c.path.c_str();
      struct stat st {};
      if (IsLazy(c.path) && ::lstat((root_ + "/" + c.path).c_str(), &st) != 0)
        e.flags_extended |= GIT_INDEX_ENTRY_SKIP_WORKTREE;
      if (git_index_add(i, &e) != 0) return fail(GitError("index"));
    }
    if (git_index_write(i) != 0) return fail(GitError("index"));
    return;
  }
  // No index yet, or no list of changes: the whole tree (libgit2 keeps the stamps of entries
  // whose content is unchanged).
  git_tree* t = nullptr;
  if (git_tree_lookup(&t, repo_.get(), &ht->tree) != 0) return fail(GitError("index"));
  GitPtr<git_tree> tree(t);
  if (git_index_read_tree(i, t) != 0) return fail(GitError("index"));
  std::vector<git_index_entry> away;
  for (size_t k = 0; k < git_index_entrycount(i); ++k) {
    const git_index_entry* e = git_index_get_byindex(i, k);
    if (!e || !IsLazy(e->path)) continue;
    struct stat st {};
    if (::lstat((root_ + "/" + e->path).c_str(), &st) == 0) continue;
    away.push_back(*e);
  }
  std::vector<std::string> names;
  names.reserve(away.size());
  for (auto& e : away) names.emplace_back(e.path);
  for (size_t k = 0; k < away.size(); ++k) {
    away[k].path = names[k].c_str();
    away[k].flags_extended |= GIT_INDEX_ENTRY_SKIP_WORKTREE;
    if (git_index_add(i, &away[k]) != 0) return fail(GitError("index"));
  }
  if (git_index_write(i) != 0) return fail(GitError("index"));
}

Status Builtin::UpdateIndexL(const std::string& file, const std::vector<Change>& moved) {
  if (!index_ || !index_->Current()) {
    index_.reset();
    // Only its stamp is held: an update reads the file as it writes the next one.
    index_ = TRY(IndexFile::Load(file, git_repository_workdir(repo_.get()), IndexFile::Focus()));
  }
  std::vector<std::string> removed;
  std::vector<IndexFile::Entry> placed;
  for (const auto& c : moved) {
    if (c.status == 'D') {
      removed.push_back(c.path);
      continue;
    }
    git_oid id = FromHex(c.newHash);
    IndexFile::Entry e{.path = c.path,
                       .mode = ParseMode(c.newMode),
                       .id = std::string(reinterpret_cast<const char*>(id.id), GIT_OID_RAWSZ)};
    // Images left on the server are marked as not in the work tree.
    struct stat st {};
    e.skipWorktree = IsLazy(c.path) && ::lstat((root_ + "/" + c.path).c_str(), &st) != 0;
    placed.push_back(std::move(e));
  }
  auto st = index_->Update(removed, std::move(placed), IndexFile::Keep::Stamp);
  if (!st) index_.reset();
  return st;
}

bool Builtin::ReleaseIdle() {
  if (!mu_.TryLock()) return false;
  bool had = index_ != nullptr;
  index_.reset();
  mu_.Unlock();
  return had;
}

Result<std::string> Builtin::CommitPaths(const Context&, const std::vector<std::string>& paths,
                                         const std::string& message) {
  MutexLock lock(mu_);
  TRY(EnterL());
  auto [h, t] = TRY(HeadTreeL());
  auto ignore = Ignorer();
  Trie trie;
  for (const auto& p : paths) TRY(CollectPathL(trie, p, ignore, t));
  git_oid n = TRY(RootTreeL(trie, t));
  if (git_oid_equal(&n, &t)) return std::string();
  if (git_oid_is_zero(&h) && FullHex(n) == kEmptyTree) return std::string();
  std::vector<git_oid> parents;
  if (!git_oid_is_zero(&h)) parents.push_back(h);
  git_oid k = TRY(NewCommitL(parents, message, n));
  TRY(AdvanceL(h, k));
  std::vector<Change> moved;
  if (auto st = DiffTree("", moved, t, n); !st) {
    log_.Warn("git index not updated", {{"engine", std::string("builtin")}, {"err", st.error().Text()}});
  } else {
    SyncIndexL(&moved);
  }
  return FullHex(k);
}

Status Builtin::EnsureBlobsL(const Context& ctx, const std::vector<Change>& changes) {
  std::vector<git_oid> ids;
  OidSet listed;
  for (const auto& c : changes) {
    if (c.status == 'D' || IsLazy(c.path) || !SafeRel(c.path)) continue;
    uint32_t mode = ParseMode(c.newMode);
    if (mode == kLink || mode == kSubmodule) continue;
    git_oid id = FromHex(c.newHash);
    if (listed.contains(id) || HasL(id)) continue;
    listed.insert(id);
    ids.push_back(id);
  }
  if (ids.empty()) return Ok();
  // The download runs without the lock; the caller's lock holder still owns it afterwards.
  mu_.Unlock();
  auto st = FetchBlobs(ctx, ids);
  mu_.Lock();
  TRY(EnterL());
  if (!st) return Fail(Prefixed("补齐缺失的文件内容：", st.error()));
  return Ok();
}

Status Builtin::SwitchL(const Context& ctx, const std::vector<Change>& changes, const git_oid& from,
                        const git_oid& to) {
  TRY(EnsureBlobsL(ctx, changes));
  git_oid h = HeadL();
  if (!git_oid_equal(&h, &from)) return Fail("本地提交在操作期间发生了变化，请重试");
  TRY(WriteJournal(from, to));
  CrashPoint("journal written");
  if (auto st = AdvanceL(from, to); !st) {
    ClearJournal();
    return st;
  }
  CrashPoint("branch moved");
  TRY(MaterializeL(changes));
  SyncIndexL(&changes);
  ClearJournal();
  return Ok();
}

Status Builtin::FastForward(const Context& ctx, const std::string& rev) {
  MutexLock lock(mu_);
  TRY(EnterL());
  git_oid h = HeadL();
  git_oid t = TRY(ResolveL(rev));
  if (git_oid_equal(&h, &t)) return Ok();
  if (!git_oid_is_zero(&h)) {
    const OidSet* anc = TRY(AncestorsL(t));
    if (!anc->contains(h)) return Fail("不能快进：本地有云端没有的提交");
  }
  auto changes = TRY(ChangesL(Hex(h), FullHex(t)));
  return SwitchL(ctx, changes, h, t);
}

Result<std::string> Builtin::CommitMerge(const Context& ctx, const std::string& ours,
                                         const std::string& theirs, const std::vector<Op>& ops,
                                         const std::string& message) {
  MutexLock lock(mu_);
  TRY(EnterL());
  git_oid o = TRY(ResolveL(ours));
  git_oid t = TRY(ResolveL(theirs));
  git_oid h = HeadL();
  if (!git_oid_equal(&h, &o)) return Fail("本地提交在操作期间发生了变化，请重试");
  git_commit* c = nullptr;
  if (git_commit_lookup(&c, repo_.get(), &o) != 0) return Fail(GitError());
  git_oid s = *git_commit_tree_id(c);
  git_commit_free(c);
  auto trie = TRY(TrieFromOpsL(ops));
  git_oid n = TRY(RootTreeL(trie, s));
  git_oid m = TRY(NewCommitL({o, t}, message, n));
  std::vector<Change> changes;
  TRY(DiffTree("", changes, s, n));
  TRY(SwitchL(ctx, changes, o, m));
  return FullHex(m);
}

Status Builtin::Restore(const Context& ctx, const std::vector<std::string>& paths) {
  auto n = Restore(ctx, paths, true);
  if (!n) return Fail(n.error());
  return Ok();
}

Result<int> Builtin::Ensure(const Context& ctx, const std::vector<std::string>& paths) {
  return Restore(ctx, paths, false);
}

Result<int> Builtin::Restore(const Context& ctx, const std::vector<std::string>& paths, bool force) {
  MutexLock lock(mu_);
  TRY(EnterL());
  auto [h, t] = TRY(HeadTreeL());
  std::vector<FileEntry> todo;
  std::set<std::string> selected;
  for (const auto& p : paths) {
    auto files = TRY(FilesUnderL(p, t));
    for (auto& f : files) {
      if (!selected.insert(f.path).second || !SafeRel(f.path) || f.mode == kLink) continue;
      std::string abs = root_ + "/" + f.path;
      if (force) {
        auto content = orvane::ReadFile(abs);
        git_oid id{};
        if (content && git_odb_hash(&id, content->data(), content->size(), GIT_OBJECT_BLOB) == 0 &&
            git_oid_equal(&id, &f.hash)) {
          continue;
        }
      } else {
        struct stat st {};
        if (::lstat(abs.c_str(), &st) == 0) continue;
      }
      todo.push_back(std::move(f));
    }
  }
  int count = 0;
  std::vector<FileEntry> missing;
  for (const auto& f : todo) {
    if (!HasL(f.hash)) {
      missing.push_back(f);
      continue;
    }
    auto content = BlobL(f.hash);
    if (!content) {
      missing.push_back(f);
      continue;
    }
    TRY(WriteFileAtomic(root_ + "/" + f.path, *content, f.mode));
    ++count;
    CrashPoint("restore");
  }
  lock.Unlock();
  for (size_t start = 0; start < missing.size(); start += kImageBatch) {
    size_t end = std::min(missing.size(), start + kImageBatch);
    std::vector<git_oid> ids;
    OidSet seen;
    for (size_t i = start; i < end; ++i) {
      if (seen.insert(missing[i].hash).second) ids.push_back(missing[i].hash);
    }
    auto got = DownloadBlobs(ctx, ids);
    if (!got) return Fail(got.error());
    MutexLock again(mu_);
    TRY(EnterL());
    for (size_t i = start; i < end; ++i) {
      auto it = got->find(FullHex(missing[i].hash));
      if (it == got->end()) continue;
      TRY(WriteFileAtomic(root_ + "/" + missing[i].path, it->second, missing[i].mode));
      ++count;
    }
  }
  if (!missing.empty() && count == 0) {
    std::string first = missing.front().path;
    if (first.starts_with("/")) first.erase(0, 1);
    return Fail("没能从远端取回 {} 等文件的内容", first);
  }
  return count;
}

}  // namespace orvane::gitx
