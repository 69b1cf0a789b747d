// Trees, the work tree and the dirty scan of the in-process engine. There is no index: what is
// staged is always HEAD's tree, a commit is HEAD's tree edited with what the work tree holds for
// the named paths, and a dirty file is one that differs from HEAD's tree.
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "base/file.h"
#include "gitx/builtin.h"
#include "gitx/builtin_internal.h"
#include "textutil/ascii.h"
#include "textutil/text.h"

namespace orvane::gitx {

namespace fs = std::filesystem;
using namespace detail;

namespace {

// Raw git modes as octal numbers. Code below compares them exactly, so an entry counts as a folder
// only when its mode is precisely 040000, and kFile is also the fallback for mode text that cannot
// be used.
constexpr uint32_t kDir = 040000;
constexpr uint32_t kFile = 0100644;
constexpr uint32_t kExec = 0100755;

// Keeps empty pieces: "" gives one empty piece and "a/" gives "a" and "", which is how SafeRel
// notices doubled and trailing slashes. The pieces are views into the argument, so its text must
// outlive them.
std::vector<std::string_view> SplitPath(std::string_view p) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= p.size()) {
    size_t slash = p.find('/', start);
    if (slash == std::string_view::npos) slash = p.size();
    out.push_back(p.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

// One line of an ignore file.
struct IgnorePattern {
  // Holds the pattern with its "!", leading "/" and trailing "/" already stripped; those survive
  // only as the flags below.
  std::string glob;
  bool negate = false;
  bool dirOnly = false;
  bool anchored = false;  // matched against the whole path, not only the last component
};

// The order of stripping matters. The trailing slash goes before the search for an inner one, so
// "build/" stays a bare name that matches at every depth, while "/build/" becomes the anchored
// glob "build". A leading backslash is dropped after the "!" test, so "\!x" means a file named
// "!x". Returns nothing when no pattern text is left, as for "/".
std::optional<IgnorePattern> ParseIgnore(std::string_view line) {
  IgnorePattern p;
  if (line.starts_with("!")) {
    p.negate = true;
    line.remove_prefix(1);
  }
  if (line.starts_with("\\")) line.remove_prefix(1);
  while (line.ends_with("/")) {
    p.dirOnly = true;
    line.remove_suffix(1);
  }
  if (line.starts_with("**/")) {
    line.remove_prefix(3);
  } else if (line.find('/') != std::string_view::npos) {
    p.anchored = true;
    if (line.starts_with("/")) line.remove_prefix(1);
  }
  if (line.empty()) return std::nullopt;
  p.glob = std::string(line);
  return p;
}

// Expects path relative to the root without a trailing slash, and base as its last component.
// Unanchored patterns see only base, anchored ones the whole path.
bool Matches(const IgnorePattern& p, const std::string& path, std::string_view base) {
  if (p.anchored) {
    if (p.glob.ends_with("/**")) {
      std::string prefix = p.glob.substr(0, p.glob.size() - 3);
      if (fnmatch(prefix.c_str(), path.c_str(), FNM_PATHNAME) == 0) return false;  // the folder itself
      auto slash = path.find('/');
      while (slash != std::string::npos) {
        if (fnmatch(prefix.c_str(), path.substr(0, slash).c_str(), FNM_PATHNAME) == 0) return true;
        slash = path.find('/', slash + 1);
      }
      return false;
    }
    return fnmatch(p.glob.c_str(), path.c_str(), FNM_PATHNAME) == 0;
  }
  return fnmatch(p.glob.c_str(), std::string(base).c_str(), 0) == 0;
}

}  // namespace

// Works on the text alone and never looks at the disk: "a/./b//c" becomes "a/b/c" and "a/../b"
// becomes "b". The result has no leading or trailing slash, and is empty when the path names the
// root itself.
std::string CleanRel(std::string_view path) {
  std::vector<std::string_view> parts;
  for (auto part : SplitPath(path)) {
    if (part.empty() || part == ".") continue;
    // A ".." cancels the component before it. With nothing to cancel, a relative path keeps it, so
    // that SafeRel can see the path climbing out; in an absolute path it is dropped, since "/.."
    // is "/".
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!path.starts_with("/"))
        parts.push_back(part);
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out;
}

// Decides whether a path may name an entry below the root. The empty path is refused, so callers
// that accept the root must test for it first, as CollectPathL does.
bool SafeRel(std::string_view path) {
  if (path.empty()) return false;
  if (path.find('\0') != std::string_view::npos || path.find('\\') != std::string_view::npos) return false;
  if (path.starts_with("/")) return false;
  // Cleaning shows where the path ends up: "a/../../b" comes out as "../b" and is refused.
  std::string clean = CleanRel(path);
  if (clean == ".." || clean.starts_with("../")) return false;
  for (auto part : SplitPath(path)) {
    // Refuses ".git" at every depth and in any letter case, because on a case-insensitive file
    // system ".GIT" opens the same folder. An empty piece refuses "a//b" and "a/".
    if (part.empty() || textutil::AsciiEqualFold(part, ".git")) return false;
  }
  return true;
}

// Reads octal text, so "100755" gives 0100755. Empty, non-octal, zero or too large input falls
// back to a plain file, and so does the folder mode, since the result is used for a file's entry
// and not for a tree.
uint32_t ParseMode(std::string_view text) {
  if (text.empty()) return kFile;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '7') return kFile;
    v = v * 8 + static_cast<uint64_t>(c - '0');
    // Checked after each digit, so v stays far below the 64-bit limit however long the text is.
    if (v > 0xffffffffULL) return kFile;
  }
  if (v == 0 || v == kDir) return kFile;
  return static_cast<uint32_t>(v);
}

// Pads to six digits, so a folder reads "040000". Tree objects need the unpadded form, which
// ApplyTrieL writes itself.
std::string ModeStr(uint32_t mode) { return fmt::format("{:06o}", mode); }

std::vector<std::string> FilterDirty(const std::vector<std::string>& dirty,
                                     const std::vector<std::string>& requested) {
  // No request means no filter, so the whole dirty list comes back.
  if (requested.empty()) return dirty;
  std::vector<std::string> clean;
  for (const auto& q : requested) clean.push_back(CleanRel(q));
  std::vector<std::string> out;
  for (const auto& d : dirty) {
    for (const auto& q : clean) {
      // The added slash keeps the request "docs" from selecting "docs2/a". A request that cleans
      // to nothing, such as ".", selects everything. The break below keeps a file named by two
      // requests from being listed twice.
      if (q.empty() || d == q || d.starts_with(q + "/")) {
        out.push_back(d);
        break;
      }
    }
  }
  return out;
}

// ---- objects ----

Result<Builtin::GitPtr<git_tree>> Builtin::TreeL(const git_oid& id) {
  git_tree* t = nullptr;
  // A zero id stands for the empty tree. DiffTree and ApplyTrieL rely on this to compare with, or
  // build upon, a folder that does not exist. The tree is written first so that the lookup finds
  // an object.
  if (git_oid_is_zero(&id)) {
    git_oid empty{};
    git_oid_fromstr(&empty, "4b825dc642cb6eb9a060e54bf8d69288fbee4904");
    git_treebuilder* tb = nullptr;
    if (git_treebuilder_new(&tb, repo_.get(), nullptr) != 0) return Fail(GitError());
    GitPtr<git_treebuilder> builder(tb);
    if (git_treebuilder_write(&empty, tb) != 0) return Fail(GitError());
    if (git_tree_lookup(&t, repo_.get(), &empty) != 0) return Fail(GitError());
    return GitPtr<git_tree>(t);
  }
  if (git_tree_lookup(&t, repo_.get(), &id) != 0) return Fail(GitError());
  return GitPtr<git_tree>(t);
}

// Returns a copy, because the raw content belongs to the blob, which is released on return.
Result<std::string> Builtin::BlobL(const git_oid& id) {
  git_blob* b = nullptr;
  if (git_blob_lookup(&b, repo_.get(), &id) != 0) return Fail(GitError());
  GitPtr<git_blob> blob(b);
  return std::string(static_cast<const char*>(git_blob_rawcontent(b)),
                     static_cast<size_t>(git_blob_rawsize(b)));
}

// Failing to open the object database also answers false; for WriteBlobL that means it goes on to
// attempt the write.
bool Builtin::HasL(const git_oid& id) {
  git_odb* o = nullptr;
  if (git_repository_odb(&o, repo_.get()) != 0) return false;
  GitPtr<git_odb> odb(o);
  return git_odb_exists(o, &id) == 1;
}

Result<git_oid> Builtin::WriteBlobL(std::string_view content) {
  git_oid id{};
  // Computes the id without storing anything, so content that is already in the database costs no
  // write.
  if (git_odb_hash(&id, content.data(), content.size(), GIT_OBJECT_BLOB) != 0) return Fail(GitError());
  if (HasL(id)) return id;
  if (git_blob_create_from_buffer(&id, repo_.get(), content.data(), content.size()) != 0)
    return Fail(GitError());
  return id;
}

// Creates the writer on first use. The lock covers the creation and not the use of the returned
// reference, so writer_ must not be replaced while a caller holds it.
ObjectWriter& Builtin::WriterL() {
  MutexLock lock(writerMu_);
  // The common directory is used since linked work trees share one object store, which lies
  // outside their own git directory.
  if (!writer_)
    writer_ = std::make_unique<ObjectWriter>(fs::path(git_repository_commondir(repo_.get())) / "objects");
  return *writer_;
}

// Takes only writerMu_, not mu_. It does not create the writer: null comes back for a small file,
// a refused path, or when WriterL has not run yet, so callers must be ready to go without a feed.
std::unique_ptr<BlobFeed> Builtin::FeedBlob(const std::string& path, size_t size) {
  std::string rel = CleanRel(path);
  if (size < kLargeFile || !SafeRel(rel)) return nullptr;
  MutexLock lock(writerMu_);
  if (!writer_) return nullptr;
  return writer_->Feed(rel, size);
}

// Content below kLargeFile goes through libgit2, larger content through the ObjectWriter. A
// failure there is only logged and the content takes the libgit2 path, so a caller sees an error
// only when that fails too.
Result<git_oid> Builtin::WriteFileBlobL(const std::string& rel, std::string_view content) {
  if (content.size() < kLargeFile) return WriteBlobL(content);
  auto id = WriterL().WriteBlob(rel, content);
  if (!id) {
    log_.Debug("large file left to libgit2", {{"path", rel}, {"err", id.error().Text()}});
    return WriteBlobL(content);
  }
  git_oid out{};
  if (git_oid_fromstr(&out, id->c_str()) != 0) return Fail(GitError());
  return out;
}

// The builder sorts the entries itself, so they may come in any order. An empty list yields the
// empty tree, which RootTreeL depends on.
Result<git_oid> Builtin::WriteTreeL(std::vector<std::tuple<std::string, uint32_t, git_oid>> entries) {
  git_treebuilder* tb = nullptr;
  if (git_treebuilder_new(&tb, repo_.get(), nullptr) != 0) return Fail(GitError());
  GitPtr<git_treebuilder> builder(tb);
  for (const auto& [name, mode, id] : entries) {
    if (git_treebuilder_insert(nullptr, tb, name.c_str(), &id, static_cast<git_filemode_t>(mode)) != 0) {
      return Fail(GitError());
    }
  }
  git_oid out{};
  if (git_treebuilder_write(&out, tb) != 0) return Fail(GitError());
  return out;
}

// ---- finding and listing ----

Result<Builtin::Found> Builtin::FindL(std::string_view path, const git_oid& root) {
  std::string p = CleanRel(path);
  if (p.empty()) return Found{true, "", kDir, root};
  git_oid cur = root;
  auto parts = SplitPath(p);
  for (size_t i = 0; i < parts.size(); ++i) {
    auto tree = TRY(TreeL(cur));
    // By name, as the tree sorts its entries: a folder of a large library holds thousands.
    std::string name(parts[i]);
    const git_tree_entry* e = git_tree_entry_byname(tree.get(), name.c_str());
    if (!e) return Found{};
    uint32_t mode = git_tree_entry_filemode_raw(e);
    if (i + 1 == parts.size()) return Found{true, git_tree_entry_name(e), mode, *git_tree_entry_id(e)};
    if (mode != kDir) return Found{};
    cur = *git_tree_entry_id(e);
  }
  return Found{};
}

// Visits files and links with their full path, in the order the tree stores them, and stops at the
// first visit that fails. Prefix must be empty or end in a slash, since names are appended
// directly.
Status Builtin::WalkTreeL(const std::string& prefix, const git_oid& treeID,
                          const std::function<Status(const FileEntry&)>& visit) {
  auto tree = TRY(TreeL(treeID));
  size_t n = git_tree_entrycount(tree.get());
  for (size_t k = 0; k < n; ++k) {
    const git_tree_entry* e = git_tree_entry_byindex(tree.get(), k);
    uint32_t mode = git_tree_entry_filemode_raw(e);
    std::string path = prefix + git_tree_entry_name(e);
    if (mode == kDir) {
      TRY(WalkTreeL(path + "/", *git_tree_entry_id(e), visit));
    } else if (mode != kSubmodule) {
      TRY(visit(FileEntry{path, *git_tree_entry_id(e), mode}));
    }
  }
  return Ok();
}

// A folder gives everything below it, a file gives itself, and a path that is not in the tree
// gives an empty list, not an error.
Result<std::vector<FileEntry>> Builtin::FilesUnderL(std::string_view path, const git_oid& root) {
  auto f = TRY(FindL(path, root));
  std::vector<FileEntry> out;
  if (!f.found) return out;
  std::string p = CleanRel(path);
  if (f.mode == kDir) {
    TRY(WalkTreeL(p.empty() ? "" : p + "/", f.hash, [&](const FileEntry& e) {
      out.push_back(e);
      return Ok();
    }));
  } else if (f.mode != kSubmodule) {
    out.push_back(FileEntry{p, f.hash, f.mode});
  }
  return out;
}

// ---- comparing ----

Status Builtin::DiffTree(const std::string& prefix, std::vector<Change>& out, const git_oid& a,
                         const git_oid& b) {
  // Equal ids mean equal content all the way down, so unchanged folders are skipped without being
  // read.
  if (git_oid_equal(&a, &b)) return Ok();
  auto ta = TRY(TreeL(a));
  auto tb = TRY(TreeL(b));
  struct E {
    uint32_t mode;
    git_oid id;
  };
  auto index = [](git_tree* t) {
    std::map<std::string, E> m;
    size_t n = git_tree_entrycount(t);
    for (size_t k = 0; k < n; ++k) {
      const git_tree_entry* e = git_tree_entry_byindex(t, k);
      uint32_t mode = git_tree_entry_filemode_raw(e);
      // Submodules are left out on both sides, so a file replaced by one shows up as a plain
      // deletion.
      if (mode == kSubmodule) continue;
      m.emplace(git_tree_entry_name(e), E{mode, *git_tree_entry_id(e)});
    }
    return m;
  };
  auto ma = index(ta.get());
  auto mb = index(tb.get());
  // The union of both sides in sorted order, so each name is compared once and the changes come
  // out in a stable order.
  std::set<std::string> names;
  for (const auto& [k, v] : ma) names.insert(k);
  for (const auto& [k, v] : mb) names.insert(k);
  const git_oid zero{};
  for (const auto& name : names) {
    auto ia = ma.find(name);
    auto ib = mb.find(name);
    const E* ea = ia == ma.end() ? nullptr : &ia->second;
    const E* eb = ib == mb.end() ? nullptr : &ib->second;
    // The mode is compared as well, so a file that only became executable is reported as 'M' with
    // the same hash on both sides.
    if (ea && eb && ea->mode == eb->mode && git_oid_equal(&ea->id, &eb->id)) continue;
    std::string path = prefix + name;
    bool aDir = ea && ea->mode == kDir;
    bool bDir = eb && eb->mode == kDir;
    auto add = [&](const E& e) {
      out.push_back(
          Change{.path = path, .status = 'A', .newHash = FullHex(e.id), .newMode = ModeStr(e.mode)});
    };
    auto del = [&](const E& e) {
      out.push_back(
          Change{.path = path, .status = 'D', .oldHash = FullHex(e.id), .oldMode = ModeStr(e.mode)});
    };
    if (aDir && bDir) {
      TRY(DiffTree(path + "/", out, ea->id, eb->id));
    } else if (aDir) {
      TRY(DiffTree(path + "/", out, ea->id, zero));
      if (eb) add(*eb);
    } else if (bDir) {
      if (ea) del(*ea);
      TRY(DiffTree(path + "/", out, zero, eb->id));
    } else if (ea && eb) {
      out.push_back(Change{.path = path,
                           .status = 'M',
                           .oldHash = FullHex(ea->id),
                           .newHash = FullHex(eb->id),
                           .oldMode = ModeStr(ea->mode),
                           .newMode = ModeStr(eb->mode)});
    } else if (ea) {
      del(*ea);
    } else {
      add(*eb);
    }
  }
  return Ok();
}

// ---- building trees ----

Result<Trie> Builtin::TrieFromOpsL(const std::vector<Op>& ops) {
  Trie root;
  for (const auto& op : ops) {
    std::string p = CleanRel(op.path);
    // The raw path is searched too, because cleaning can drop a component: "x\n/../b" cleans to
    // "b" and would hide the newline.
    if (!SafeRel(p) || op.path.find('\n') != std::string::npos || op.path.find('\0') != std::string::npos) {
      return Fail("不支持的路径：{}", textutil::Quote(op.path));
    }
    if (op.remove) {
      root.Remove(p);
      continue;
    }
    git_oid id{};
    // A given hash wins and the content is then ignored; otherwise the content is stored now to
    // get its id.
    if (!op.hash.empty())
      id = FromHex(op.hash);
    else
      id = TRY(WriteBlobL(op.content));
    root.Put(p, id, ParseMode(op.mode));
  }
  return root;
}

// Lays one trie level over the base folder and recurses only where the trie has children, so
// untouched subfolders keep their ids unread. Returns nothing when no entry is left, which tells
// the parent level to drop the folder, as git does not record empty folders.
Result<std::optional<git_oid>> Builtin::ApplyTrieL(const Trie& node, const git_oid& base) {
  // The tree object is written here as git lays it out, rather than through libgit2's tree
  // builder, which copies every entry into a table of its own first: a category folder of a large
  // library holds thousands of entries, of which a commit changes one or two.
  auto tree = TRY(TreeL(base));
  struct Item {
    uint32_t mode = 0;
    git_oid id{};
  };
  // Names point into the base tree, alive until the end, or into the trie.
  std::map<std::string_view, Item> entries;
  size_t n = git_tree_entrycount(tree.get());
  for (size_t k = 0; k < n; ++k) {
    const git_tree_entry* e = git_tree_entry_byindex(tree.get(), k);
    entries.emplace(git_tree_entry_name(e), Item{git_tree_entry_filemode_raw(e), *git_tree_entry_id(e)});
  }
  for (const auto& [name, kid] : node.kids) {
    if (name.empty()) continue;
    // A leaf replaces whatever the base had under that name, be it file or folder.
    if (kid->leaf) {
      entries[name] = {kid->leaf->mode, kid->leaf->hash};
    } else if (!kid->kids.empty()) {
      git_oid sub{};
      auto it = entries.find(name);
      // The old folder's entries carry over only when the base really has a folder here and the
      // node is not marked deleted. Otherwise sub stays zero and the folder is built from the trie
      // alone.
      if (it != entries.end() && it->second.mode == kDir && !kid->del) sub = it->second.id;
      auto res = TRY(ApplyTrieL(*kid, sub));
      if (!res)
        entries.erase(name);
      else
        entries[name] = {kDir, *res};
    } else if (kid->del) {
      entries.erase(name);
    }
  }
  if (entries.empty()) return std::optional<git_oid>{};
  // git's order: by name, a folder's name as if it ended in '/'.
  std::vector<std::pair<std::string_view, const Item*>> order;
  order.reserve(entries.size());
  for (const auto& [name, item] : entries) order.emplace_back(name, &item);
  // The byte that decides when one name is a prefix of the other. Folder "lib" and file "lib.cpp"
  // share "lib"; then '/' (47) meets '.' (46), so "lib.cpp" sorts first, although plain name order
  // says the opposite. The unsigned cast keeps bytes above 127 after '/'.
  auto key = [](std::string_view name, const Item& item, size_t at) -> int {
    if (at < name.size()) return static_cast<unsigned char>(name[at]);
    return item.mode == kDir ? '/' : 0;
  };
  std::sort(order.begin(), order.end(), [&](const auto& a, const auto& b) {
    size_t common = std::min(a.first.size(), b.first.size());
    if (int c = a.first.substr(0, common).compare(b.first.substr(0, common)); c != 0) return c < 0;
    return key(a.first, *a.second, common) < key(b.first, *b.second, common);
  });
  std::string body;
  body.reserve(order.size() * (GIT_OID_RAWSZ + 24));
  for (const auto& [name, item] : order) {
    // No padding here: git stores a folder's mode as "40000", and a leading zero would change the
    // tree's id.
    body += fmt::format("{:o}", item->mode);
    body += ' ';
    body += name;
    body += '\0';
    // The id goes in as raw bytes with an explicit length, since it may contain zero bytes.
    body.append(reinterpret_cast<const char*>(item->id.id), GIT_OID_RAWSZ);
  }
  std::string id = TRY(WriterL().WriteTree(body));
  git_oid out{};
  if (git_oid_fromstr(&out, id.c_str()) != 0) return Fail(GitError());
  return std::optional<git_oid>{out};
}

// A commit needs a root tree even when every file is gone, so an emptied root becomes the empty
// tree instead of vanishing like a subfolder.
Result<git_oid> Builtin::RootTreeL(const Trie& root, const git_oid& base) {
  auto res = TRY(ApplyTrieL(root, base));
  if (res) return *res;
  return WriteTreeL({});
}

// ---- the work tree ----

Builtin::IgnoreFunc Builtin::Ignorer() {
  std::vector<IgnorePattern> patterns;
  for (const auto& file : {root_ + "/.gitignore", root_ + "/.git/info/exclude"}) {
    auto text = orvane::ReadFile(file);
    if (!text) continue;
    size_t start = 0;
    while (start <= text->size()) {
      size_t nl = text->find('\n', start);
      if (nl == std::string::npos) nl = text->size();
      std::string line(textutil::TrimAscii(std::string_view(*text).substr(start, nl - start)));
      start = nl + 1;
      if (line.empty() || line.starts_with("#")) continue;
      if (auto p = ParseIgnore(line)) patterns.push_back(std::move(*p));
    }
  }
  return [patterns = std::move(patterns)](std::string_view path, bool isDir) {
    std::string p(path);
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    std::string_view base = p.empty() ? "." : std::string_view(p);
    if (auto slash = base.rfind('/'); slash != std::string_view::npos) base = base.substr(slash + 1);
    // Tested before the patterns, so no "!" line can bring these names back.
    if (base == ".git" || base == ".orvane" || base == ".DS_Store") return true;
    // A temporary file a killed write left beside its target is never the user's content.
    if (base.ends_with(".orvane-tmp")) return true;
    // The last matching pattern decides: with "*.log" followed by "!keep.log", "keep.log" is first
    // ignored and then taken back.
    bool ignored = false;
    for (const auto& pat : patterns) {
      // "build/" does not match files inside build by itself. They are left out because
      // WalkWorktree does not enter an ignored folder.
      if (pat.dirOnly && !isDir) continue;
      if (Matches(pat, p, base)) ignored = !pat.negate;
    }
    return ignored;
  };
}

// Calls visit for each regular file below folder that is not ignored; folder is a cleaned relative
// path, or empty for the root. A folder that is missing, ignored or not a folder counts as nothing
// to visit. The first failing visit ends the walk.
Status Builtin::WalkWorktree(const std::string& folder, const IgnoreFunc& ignore, const WalkVisit& visit) {
  std::string start = folder.empty() ? root_ : root_ + "/" + folder;
  if (!folder.empty()) {
    struct stat st {};
    if (::lstat(start.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return Ok();
      return Fail("{}: {}", start, ErrnoText(errno));
    }
    if (!S_ISDIR(st.st_mode) || ignore(folder, true)) return Ok();
  }
  std::vector<std::string> stack{folder};
  // Depth first, names in byte order within each folder.
  std::function<Status(const std::string&)> walk = [&](const std::string& rel) -> Status {
    std::string abs = rel.empty() ? root_ : root_ + "/" + rel;
    DIR* d = ::opendir(abs.c_str());
    if (!d) {
      if (errno == ENOENT || errno == ENOTDIR) return Ok();
      return Fail("{}: {}", abs, ErrnoText(errno));
    }
    // All names are read and the handle closed before going deeper, so the walk holds one
    // directory open at a time, however deep the tree is.
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n == "." || n == "..") continue;
      names.emplace_back(n);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      std::string childRel = rel.empty() ? name : rel + "/" + name;
      std::string childAbs = abs + "/" + name;
      struct stat st {};
      // lstat does not follow links, so a link is neither entered nor visited. A file that
      // vanished since the listing is skipped.
      if (::lstat(childAbs.c_str(), &st) != 0) {
        if (errno == ENOENT) continue;
        return Fail("{}: {}", childAbs, ErrnoText(errno));
      }
      bool dir = S_ISDIR(st.st_mode);
      if (ignore(childRel, dir)) continue;
      if (dir) {
        TRY(walk(childRel));
      } else if (S_ISREG(st.st_mode)) {
        TRY(visit(childRel, childAbs, st));
      }
    }
    return Ok();
  };
  return walk(folder);
}

// Records in the trie how the work tree differs from head for one path, where head is the id of a
// tree, not of a commit. Unchanged files leave no trace, so an empty trie means there is nothing
// to commit there.
Status Builtin::CollectPathL(Trie& trie, std::string_view path, const IgnoreFunc& ignore,
                             const git_oid& head) {
  std::string p = CleanRel(path);
  if (!p.empty() && !SafeRel(p)) return Fail("不支持的路径：{}", textutil::Quote(p));
  std::string abs = p.empty() ? root_ : root_ + "/" + p;
  auto inHead = TRY(FindL(p, head));
  auto collect = [&](const std::string& rel, const std::string& absPath, const struct stat& st)
                     REQUIRES(mu_) -> Status {
    // Git records just two file permissions, so any execute bit makes the file 0100755.
    uint32_t mode = (st.st_mode & 0111) ? kExec : kFile;
    // A failed lookup counts as changed, so the file is recorded rather than silently left out.
    auto unchanged = [&](const git_oid& id) REQUIRES(mu_) {
      auto f = FindL(rel, head);
      return f && f->found && f->mode == mode && git_oid_equal(&f->hash, &id);
    };
    // A large file is read once, in pieces, for its id and its object together (the object is
    // not stored again when it is there already).
    if (S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) >= kLargeFile) {
      auto id = WriterL().WriteBlobFile(rel, absPath);
      git_oid stored{};
      if (id && git_oid_fromstr(&stored, id->c_str()) == 0) {
        if (!unchanged(stored)) trie.Put(rel, stored, mode);
        return Ok();
      }
      if (!id) log_.Debug("large file read whole", {{"path", rel}, {"err", id.error().Text()}});
    }
    auto content = orvane::ReadFile(absPath);
    if (!content) return Fail(content.error());
    git_oid id{};
    // Hashes first and compares with head, so an unchanged file is never handed to the object
    // writer.
    if (git_odb_hash(&id, content->data(), content->size(), GIT_OBJECT_BLOB) != 0) return Fail(GitError());
    if (unchanged(id)) return Ok();
    git_oid stored = TRY(WriteFileBlobL(rel, *content));
    trie.Put(rel, stored, mode);
    return Ok();
  };
  struct stat st {};
  if (::lstat(abs.c_str(), &st) != 0) {
    // ENOTDIR means that a parent folder has become a file, so the path is gone just as with
    // ENOENT. The root itself is never recorded as removed.
    if (errno != ENOENT && errno != ENOTDIR) return Fail("{}: {}", abs, ErrnoText(errno));
    if (inHead.found && !p.empty()) trie.Remove(p);
    return Ok();
  }
  if (S_ISDIR(st.st_mode)) {
    // A file of HEAD is now a folder: its entry is removed before the walk adds the files below
    // it.
    if (inHead.found && inHead.mode != kDir && !p.empty()) trie.Remove(p);
    std::set<std::string> seen;
    TRY(WalkWorktree(p, ignore,
                     [&](const std::string& rel, const std::string& a, const struct stat& s) -> Status {
                       mu_.AssertHeld();  // the walk calls back under this function's lock
                       seen.insert(rel);
                       return collect(rel, a, s);
                     }));
    if (inHead.found && inHead.mode == kDir) {
      auto files = TRY(FilesUnderL(p, head));
      for (const auto& f : files) {
        // A lazy file may be absent from the disk without having been deleted, so its absence is
        // not recorded as a removal.
        if (!seen.contains(f.path) && !IsLazy(f.path)) trie.Remove(f.path);
      }
    }
    return Ok();
  }
  if (S_ISREG(st.st_mode)) {
    // The reverse change: the old folder is removed first, then the file takes its name.
    if (inHead.found && inHead.mode == kDir) trie.Remove(p);
    return collect(p, abs, st);
  }
  return Ok();
}

// Writes a temporary file beside the target and renames it over, so a reader of the target sees
// the old content or the new, never a part. Missing parent folders are created.
Status Builtin::WriteFileAtomic(const std::string& target, std::string_view content, uint32_t mode) {
  fs::path t(target);
  std::error_code ec;
  fs::create_directories(t.parent_path(), ec);
  if (ec) {
    // Something that is not a folder stands in the way: clear it, never at or above the root.
    fs::path rootPath(root_);
    // With root "/w" and target "/w/a/b/c" where "a" is a file, the loop clears "/w/a" and the
    // second attempt can then create both folders. The length test ends the climb.
    for (fs::path dir = t.parent_path(); dir != rootPath && dir.string().size() > root_.size();
         dir = dir.parent_path()) {
      struct stat st {};
      if (::lstat(dir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) fs::remove(dir, ec);
    }
    ec.clear();
    fs::create_directories(t.parent_path(), ec);
    if (ec) return Fail("{}: {}", t.parent_path().string(), ec.message());
  }
  struct stat st {};
  // rename cannot put a file over a folder, so a folder at the target is removed with everything
  // in it.
  if (::lstat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    fs::remove_all(t, ec);
    if (ec) return Fail("{}: {}", target, ec.message());
  }
  // The same folder means the same file system, which rename requires. Ignorer hides this suffix,
  // so the two must stay in step.
  std::string tmp = target + ".orvane-tmp";
  // The mode given here is cut down by the umask and has no effect on a leftover temporary file,
  // so fchmod sets it again after the writing.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode == kExec ? 0755 : 0644);
  if (fd < 0) return Fail("{}: {}", tmp, ErrnoText(errno));
  size_t off = 0;
  while (off < content.size()) {
    // write may take only part of the data, so the loop continues from the offset; an interrupted
    // call is simply repeated.
    ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved because close and unlink may overwrite it before the message is built.
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return Fail("{}: {}", tmp, ErrnoText(e));
    }
    off += static_cast<size_t>(n);
  }
  ::fchmod(fd, mode == kExec ? 0755 : 0644);
  ::close(fd);
  CrashPoint("file written");
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Fail("{}: {}", target, ErrnoText(e));
  }
  return Ok();
}

void Builtin::RemoveFile(const std::string& rel) {
  fs::path p = fs::path(root_) / rel;
  std::error_code ec;
  if (!fs::remove(p, ec) && ec && ec != std::errc::no_such_file_or_directory) fs::remove_all(p, ec);
  // Clears away parent folders left empty. rmdir refuses a folder that still has content, which
  // ends the climb, and the prefix test keeps it below the root.
  for (fs::path dir = p.parent_path(); dir.string() != root_ && dir.string().starts_with(root_ + "/");
       dir = dir.parent_path()) {
    if (::rmdir(dir.c_str()) != 0) break;
  }
}

// Brings the work tree in line with a list of changes such as DiffTree produces. Links and
// submodules are not written out. An error stops midway, with the earlier changes already on disk.
Status Builtin::MaterializeL(const std::vector<Change>& changes) {
  for (const auto& c : changes) {
    // All deletions run before any write. If file "a" gives way to "a/b", removing "a" afterwards
    // would take the new folder with it.
    if (c.status == 'D' && SafeRel(c.path)) RemoveFile(c.path);
  }
  for (const auto& c : changes) {
    if (c.status == 'D' || !SafeRel(c.path)) continue;
    uint32_t mode = ParseMode(c.newMode);
    if (mode == kLink || mode == kSubmodule) continue;
    auto content = BlobL(FromHex(c.newHash));
    if (!content) {
      // The content of a lazy file may not be here yet. The old copy is removed so that outdated
      // content does not stand in for it, and ScanDirtyL does not report the gap.
      if (IsLazy(c.path)) {
        std::error_code ec;
        fs::remove(fs::path(root_) / c.path, ec);
        continue;
      }
      return Fail(Prefixed(fmt::format("缺少 {} 的内容：", c.path), content.error()));
    }
    TRY(WriteFileAtomic(root_ + "/" + c.path, *content, mode));
    CrashPoint("materialize");
  }
  return Ok();
}

// Lists, in sorted order, files that are new, changed or missing against HEAD. Must run with mu_
// held, as it uses the stat_ cache, which carries verdicts from one scan to the next.
std::vector<std::string> Builtin::ScanDirtyL() {
  if (!stat_) stat_.emplace();
  std::map<std::string, FileEntry> headFiles;
  git_oid h = HeadL();
  // With a zero HEAD id headFiles stays empty, so each file the walk visits is reported as new.
  if (!git_oid_is_zero(&h)) {
    git_commit* c = nullptr;
    if (git_commit_lookup(&c, repo_.get(), &h) == 0) {
      GitPtr<git_commit> commit(c);
      (void)WalkTreeL("", *git_commit_tree_id(c), [&](const FileEntry& e) {
        // The walk visits only regular files, so a link kept in this map would be reported as
        // missing on every scan.
        if (e.mode != kLink) headFiles.emplace(e.path, e);
        return Ok();
      });
    }
  }
  std::vector<std::string> dirty;
  std::set<std::string> seen;
  auto ignore = Ignorer();
  (void)WalkWorktree(
      "", ignore, [&](const std::string& rel, const std::string& abs, const struct stat& st) -> Status {
        mu_.AssertHeld();  // the walk calls back under this function's lock
        seen.insert(rel);
        auto it = headFiles.find(rel);
        if (it == headFiles.end()) {
          dirty.push_back(rel);
          return Ok();
        }
        // A tracked lazy file is never compared with HEAD, whatever the disk holds for it.
        if (IsLazy(rel)) return Ok();
        const FileEntry& e = it->second;
        // One number in nanoseconds: 5 s and 20 ns give 5000000020.
        int64_t mod = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
        auto& cache = *stat_;
        auto s = cache.find(rel);
        bool isDirty;
        // The earlier verdict is reused while size, time and HEAD's hash are all the same. The
        // hash belongs in the test because a new commit can change the answer for a file that was
        // not touched.
        if (s != cache.end() && s->second.size == st.st_size && s->second.mod == mod &&
            git_oid_equal(&s->second.hash, &e.hash)) {
          isDirty = s->second.dirty;
        } else {
          auto content = orvane::ReadFile(abs);
          git_oid id{};
          // Only the id is computed and nothing is stored. A file that cannot be read counts as
          // dirty.
          isDirty = !content || git_odb_hash(&id, content->data(), content->size(), GIT_OBJECT_BLOB) != 0 ||
                    !git_oid_equal(&id, &e.hash);
          cache[rel] = StatEntry{st.st_size, mod, e.hash, isDirty};
        }
        if (isDirty) dirty.push_back(rel);
        return Ok();
      });
  for (const auto& [path, e] : headFiles) {
    // Tracked but not met on the walk, so reported as dirty too, unless it is lazy.
    if (!seen.contains(path) && !IsLazy(path)) dirty.push_back(path);
  }
  // Needed even though the walk sorts names: it yields "a/b" before "a.txt", while whole paths
  // sort the other way, and the missing files were appended last.
  std::sort(dirty.begin(), dirty.end());
  return dirty;
}

// Scans the whole work tree first and narrows to the paths afterwards, so naming a few paths does
// not shorten the scan. When EnterL fails the list is empty, which a caller cannot tell from
// having no changes.
std::vector<std::string> Builtin::Dirty(const Context&, const std::vector<std::string>& paths) {
  MutexLock lock(mu_);
  if (!EnterL()) return {};
  return FilterDirty(ScanDirtyL(), paths);
}

}  // namespace orvane::gitx
