// Commits, merges, fast-forwards and restores of the in-process engine. A move of the branch that
// must also rewrite the work tree goes: contents stored, journal written, branch moved, files
// written, journal removed; a crash in between is finished from the journal at the next open.
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "base/file.h"
#include "gitx/builtin.h"
#include "gitx/builtin_internal.h"

namespace orvane::gitx {

namespace fs = std::filesystem;
using namespace detail;

namespace {

constexpr uint32_t kLink = 0120000;
constexpr uint32_t kSubmodule = 0160000;
constexpr size_t kImageBatch = 40;
constexpr std::string_view kEmptyTree = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";

}  // namespace

Result<Builtin::HeadTree> Builtin::headTreeL() {
  git_oid h = headL();
  if (git_oid_is_zero(&h)) return HeadTree{};
  git_commit* c = nullptr;
  if (git_commit_lookup(&c, repo_.get(), &h) != 0) return Fail(GitError());
  GitPtr<git_commit> commit(c);
  return HeadTree{h, *git_commit_tree_id(c)};
}

Result<std::string> Builtin::CommitPaths(const Context&, const std::vector<std::string>& paths,
                                         const std::string& message) {
  auto lock = TRY(enter());
  auto [h, t] = TRY(headTreeL());
  auto ignore = ignorer();
  Trie trie;
  for (const auto& p : paths) TRY(collectPathL(trie, p, ignore, t));
  git_oid n = TRY(rootTreeL(trie, t));
  if (git_oid_equal(&n, &t)) return std::string();
  if (git_oid_is_zero(&h) && FullHex(n) == kEmptyTree) return std::string();
  std::vector<git_oid> parents;
  if (!git_oid_is_zero(&h)) parents.push_back(h);
  git_oid k = TRY(newCommitL(parents, message, n));
  TRY(advanceL(h, k));
  return FullHex(k);
}

Status Builtin::ensureBlobsL(const Context& ctx, Lock& lock, const std::vector<Change>& changes) {
  std::vector<git_oid> ids;
  OidSet listed;
  for (const auto& c : changes) {
    if (c.Status == 'D' || IsLazy(c.Path) || !SafeRel(c.Path)) continue;
    uint32_t mode = ParseMode(c.NewMode);
    if (mode == kLink || mode == kSubmodule) continue;
    git_oid id = FromHex(c.NewHash);
    if (listed.contains(id) || hasL(id)) continue;
    listed.insert(id);
    ids.push_back(id);
  }
  if (ids.empty()) return Ok();
  lock.reset();
  auto st = fetchBlobs(ctx, ids);
  auto again = enter();
  if (!again) return Fail(again.error());
  lock = std::move(*again);
  if (!st) return Fail(Prefixed("补齐缺失的文件内容：", st.error()));
  return Ok();
}

Status Builtin::switchL(const Context& ctx, Lock& lock, const std::vector<Change>& changes, const git_oid& from,
                        const git_oid& to) {
  TRY(ensureBlobsL(ctx, lock, changes));
  git_oid h = headL();
  if (!git_oid_equal(&h, &from)) return Fail("本地提交在操作期间发生了变化，请重试");
  TRY(writeJournal(from, to));
  crashPoint("journal written");
  if (auto st = advanceL(from, to); !st) {
    clearJournal();
    return st;
  }
  crashPoint("branch moved");
  TRY(materializeL(changes));
  clearJournal();
  return Ok();
}

Status Builtin::FastForward(const Context& ctx, const std::string& rev) {
  auto lock = TRY(enter());
  git_oid h = headL();
  git_oid t = TRY(resolveL(rev));
  if (git_oid_equal(&h, &t)) return Ok();
  if (!git_oid_is_zero(&h)) {
    const OidSet* anc = TRY(ancestorsL(t));
    if (!anc->contains(h)) return Fail("不能快进：本地有云端没有的提交");
  }
  auto changes = TRY(changesL(Hex(h), FullHex(t)));
  return switchL(ctx, lock, changes, h, t);
}

Result<std::string> Builtin::CommitMerge(const Context& ctx, const std::string& ours, const std::string& theirs,
                                         const std::vector<Op>& ops, const std::string& message) {
  auto lock = TRY(enter());
  git_oid o = TRY(resolveL(ours));
  git_oid t = TRY(resolveL(theirs));
  git_oid h = headL();
  if (!git_oid_equal(&h, &o)) return Fail("本地提交在操作期间发生了变化，请重试");
  git_commit* c = nullptr;
  if (git_commit_lookup(&c, repo_.get(), &o) != 0) return Fail(GitError());
  git_oid s = *git_commit_tree_id(c);
  git_commit_free(c);
  auto trie = TRY(trieFromOpsL(ops));
  git_oid n = TRY(rootTreeL(trie, s));
  git_oid m = TRY(newCommitL({o, t}, message, n));
  std::vector<Change> changes;
  TRY(diffTree("", changes, s, n));
  TRY(switchL(ctx, lock, changes, o, m));
  return FullHex(m);
}

Status Builtin::Restore(const Context& ctx, const std::vector<std::string>& paths) {
  auto n = restore(ctx, paths, true);
  if (!n) return Fail(n.error());
  return Ok();
}

Result<int> Builtin::Ensure(const Context& ctx, const std::vector<std::string>& paths) { return restore(ctx, paths, false); }

Result<int> Builtin::restore(const Context& ctx, const std::vector<std::string>& paths, bool force) {
  auto lock = TRY(enter());
  auto [h, t] = TRY(headTreeL());
  std::vector<FileEntry> todo;
  std::set<std::string> selected;
  for (const auto& p : paths) {
    auto files = TRY(filesUnderL(p, t));
    for (auto& f : files) {
      if (!selected.insert(f.Path).second || !SafeRel(f.Path) || f.Mode == kLink) continue;
      std::string abs = root_ + "/" + f.Path;
      if (force) {
        auto content = orvane::ReadFile(abs);
        git_oid id{};
        if (content && git_odb_hash(&id, content->data(), content->size(), GIT_OBJECT_BLOB) == 0 &&
            git_oid_equal(&id, &f.Hash)) {
          continue;
        }
      } else {
        struct stat st{};
        if (::lstat(abs.c_str(), &st) == 0) continue;
      }
      todo.push_back(std::move(f));
    }
  }
  int count = 0;
  std::vector<FileEntry> missing;
  for (const auto& f : todo) {
    if (!hasL(f.Hash)) {
      missing.push_back(f);
      continue;
    }
    auto content = blobL(f.Hash);
    if (!content) {
      missing.push_back(f);
      continue;
    }
    TRY(writeFileAtomic(root_ + "/" + f.Path, *content, f.Mode));
    ++count;
    crashPoint("restore");
  }
  lock.reset();
  for (size_t start = 0; start < missing.size(); start += kImageBatch) {
    size_t end = std::min(missing.size(), start + kImageBatch);
    std::vector<git_oid> ids;
    OidSet seen;
    for (size_t i = start; i < end; ++i) {
      if (seen.insert(missing[i].Hash).second) ids.push_back(missing[i].Hash);
    }
    auto got = downloadBlobs(ctx, ids);
    if (!got) return Fail(got.error());
    auto again = TRY(enter());
    for (size_t i = start; i < end; ++i) {
      auto it = got->find(FullHex(missing[i].Hash));
      if (it == got->end()) continue;
      TRY(writeFileAtomic(root_ + "/" + missing[i].Path, it->second, missing[i].Mode));
      ++count;
    }
  }
  if (!missing.empty() && count == 0) {
    std::string first = missing.front().Path;
    if (first.starts_with("/")) first.erase(0, 1);
    return Fail("没能从远端取回 {} 等文件的内容", first);
  }
  return count;
}

}  // namespace orvane::gitx
