#include "gitx/builtin.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/file.h"
#include "gitx/builtin_internal.h"
#include "textutil/ascii.h"
#include "textutil/text.h"

namespace orvane::gitx {

namespace fs = std::filesystem;
using detail::GitError;

namespace detail {

Error GitError(std::string_view what) {
  const git_error* e = git_error_last();
  std::string text = e && e->message ? e->message : "unknown libgit2 error";
  return Error(what.empty() ? text : fmt::format("{}: {}", what, text));
}

std::string Hex(const git_oid& id) {
  if (git_oid_is_zero(&id)) return "";
  char buf[GIT_OID_HEXSZ + 1];
  git_oid_tostr(buf, sizeof buf, &id);
  return buf;
}

std::string FullHex(const git_oid& id) {
  char buf[GIT_OID_HEXSZ + 1];
  git_oid_tostr(buf, sizeof buf, &id);
  return buf;
}

git_oid FromHex(std::string_view hex) {
  git_oid id{};
  unsigned char raw[20] = {};
  for (size_t i = 0; i + 1 < hex.size() && i / 2 < 20; i += 2) {
    auto v = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = v(hex[i]), lo = v(hex[i + 1]);
    if (hi < 0 || lo < 0) break;
    raw[i / 2] = static_cast<unsigned char>(hi * 16 + lo);
  }
  git_oid_fromraw(&id, raw);
  return id;
}

void LibInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    git_libgit2_init();
    git_libgit2_opts(GIT_OPT_SET_CACHE_MAX_SIZE, static_cast<ssize_t>(96) << 20);
    // The repository is ours alone: no search of parent folders' configuration is wanted.
    git_libgit2_opts(GIT_OPT_SET_OWNER_VALIDATION, 0);
    // Trees may name contents a lazy download left on the server.
    git_libgit2_opts(GIT_OPT_ENABLE_STRICT_OBJECT_CREATION, 0);
  });
}

int WithRefLock(const std::function<int()>& write) {
  using namespace std::chrono_literals;
  static constexpr std::chrono::milliseconds kDelays[] = {100ms, 200ms, 400ms, 800ms, 1600ms, 2000ms};
  constexpr auto kStale = 5s;
  int rc = write();
  for (auto delay : kDelays) {
    if (rc != GIT_ELOCKED) return rc;
    std::this_thread::sleep_for(delay);
    rc = write();
  }
  if (rc != GIT_ELOCKED) return rc;
  // "failed to lock file '<path>' for writing"
  const git_error* e = git_error_last();
  std::string text = e && e->message ? e->message : "";
  auto open = text.find('\'');
  auto close = open == std::string::npos ? std::string::npos : text.find('\'', open + 1);
  if (close == std::string::npos) return rc;
  std::string lock = text.substr(open + 1, close - open - 1);
  if (!lock.ends_with(".lock")) return rc;
  std::error_code ec;
  auto age = fs::file_time_type::clock::now() - fs::last_write_time(lock, ec);
  if (ec || age < kStale) return rc;
  logx::Default().Warn("git stale lock removed", {{"engine", std::string("builtin")}, {"path", lock}});
  fs::remove(lock, ec);
  return write();
}

}  // namespace detail

using namespace detail;

Trie& Trie::At(std::string_view path) {
  Trie* node = this;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    std::string part(
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    auto& kid = node->kids[part];
    if (!kid) kid = std::make_unique<Trie>();
    node = kid.get();
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return *node;
}

std::string RedactURL(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  size_t hostStart = scheme + 3;
  size_t slash = url.find('/', hostStart);
  std::string_view authority =
      url.substr(hostStart, slash == std::string_view::npos ? std::string_view::npos : slash - hostStart);
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, hostStart)) + std::string(url.substr(hostStart + at + 1));
}

bool BuiltinReady(const std::string& root) {
  std::error_code ec;
  return fs::exists(fs::path(root) / ".git" / "HEAD", ec) &&
         !fs::exists(fs::path(root) / ".git" / "orvane-clone", ec);
}

Builtin::Builtin(std::string root, SettingsFunc settings, BuiltinOptions options)
    : root_(std::move(root)),
      set_(std::move(settings)),
      opts_(std::move(options)),
      log_(opts_.log.GetHandler() ? opts_.log : logx::Default()) {
  LibInit();
  while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
}

Builtin::~Builtin() = default;

std::unique_ptr<Backend> NewBuiltin(std::string root, SettingsFunc settings, BuiltinOptions options) {
  return std::make_unique<Builtin>(std::move(root), std::move(settings), std::move(options));
}

std::string Builtin::Marker(std::string_view name) const {
  return root_ + "/.git/orvane-" + std::string(name);
}

std::string Builtin::TmpDir() const { return root_ + "/.git/orvane-tmp"; }

void Builtin::CrashPoint(std::string_view step) const {
  if (opts_.crashPoint) opts_.crashPoint(step);
}

Status Builtin::OpenStorageL() {
  if (repo_) return Ok();
  git_repository* r = nullptr;
  std::string gitDir = root_ + "/.git";
  if (git_repository_open_ext(&r, gitDir.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) != 0) {
    return Fail(GitError("打开仓库"));
  }
  repo_.reset(r);
  return Ok();
}

Status Builtin::EnterL() {
  if (!repo_) {
    std::error_code ec;
    if (!fs::exists(root_ + "/.git/HEAD", ec)) return Fail(ErrNotRepo);
    TRY(OpenStorageL());
  }
  if (!recovered_) recovered_ = RecoverL();
  return Ok();
}

bool Builtin::IsRepo(const Context&) { return BuiltinReady(root_); }

Status Builtin::Init(const Context&) {
  MutexLock lock(mu_);
  return InitL("");
}

Status Builtin::InitL(const std::string& branch) {
  std::error_code ec;
  fs::create_directories(root_ + "/.git", ec);
  if (ec) return Fail("创建 .git：{}", ec.message());
  if (fs::exists(root_ + "/.git/HEAD", ec)) return OpenStorageL();
  std::string name = branch;
  if (name.empty()) name = textutil::TrimAscii(CurrentSettings().branch);
  if (name.empty()) name = "main";
  std::string head = "refs/heads/" + name;
  git_repository_init_options o = GIT_REPOSITORY_INIT_OPTIONS_INIT;
  o.flags = GIT_REPOSITORY_INIT_MKPATH | GIT_REPOSITORY_INIT_NO_REINIT;
  o.initial_head = head.c_str();
  o.workdir_path = root_.c_str();
  git_repository* r = nullptr;
  if (git_repository_init_ext(&r, root_.c_str(), &o) != 0) return Fail(GitError("初始化仓库"));
  repo_.reset(r);
  return Ok();
}

std::string Builtin::BranchL() {
  GitPtr<git_reference> head;
  git_reference* h = nullptr;
  if (git_reference_lookup(&h, repo_.get(), "HEAD") != 0) return "";
  head.reset(h);
  if (git_reference_type(h) != GIT_REFERENCE_SYMBOLIC) return "";
  std::string target = git_reference_symbolic_target(h);
  if (!target.starts_with("refs/heads/")) return "";
  return target.substr(11);
}

git_oid Builtin::HeadL() {
  git_oid id{};
  if (git_reference_name_to_id(&id, repo_.get(), "HEAD") != 0) return git_oid{};
  return id;
}

std::string Builtin::RemoteBranchL() {
  std::string b(textutil::TrimAscii(CurrentSettings().branch));
  return b.empty() ? BranchL() : b;
}

git_oid Builtin::TrackingL() {
  std::string b = RemoteBranchL();
  if (b.empty()) return git_oid{};
  git_oid id{};
  std::string ref = "refs/remotes/origin/" + b;
  if (git_reference_name_to_id(&id, repo_.get(), ref.c_str()) != 0) return git_oid{};
  return id;
}

std::string Builtin::Branch(const Context&) {
  MutexLock lock(mu_);
  if (!EnterL()) return "";
  return BranchL();
}

std::string Builtin::Head(const Context&) {
  MutexLock lock(mu_);
  if (!EnterL()) return "";
  return Hex(HeadL());
}

std::string Builtin::Tracking(const Context&) {
  MutexLock lock(mu_);
  if (!EnterL()) return "";
  return Hex(TrackingL());
}

std::string Builtin::RemoteURL(const Context&) { return RedactURL(CurrentSettings().url); }

Result<git_oid> Builtin::ResolveL(std::string_view text) {
  std::string t(textutil::TrimAscii(text));
  if (t.empty()) return Fail("空的提交引用");
  if (t == "HEAD") {
    git_oid h = HeadL();
    if (git_oid_is_zero(&h)) return Fail("还没有任何提交");
    return h;
  }
  if (t.size() == 40) {
    git_oid id{};
    if (git_oid_fromstrn(&id, t.data(), 40) != 0 || git_oid_is_zero(&id) ||
        !std::all_of(t.begin(), t.end(), [](unsigned char c) { return std::isxdigit(c); })) {
      return Fail("无效的提交 {}", textutil::Quote(t));
    }
    return id;
  }
  return Fail("不支持的提交引用 {}", textutil::Quote(t));
}

Result<git_oid> Builtin::TreeOfL(std::string_view text) {
  if (text.empty()) return git_oid{};
  git_oid id = TRY(ResolveL(text));
  git_commit* c = nullptr;
  if (git_commit_lookup(&c, repo_.get(), &id) != 0) return Fail(GitError());
  GitPtr<git_commit> commit(c);
  return *git_commit_tree_id(c);
}

LastCommitInfo Builtin::LastCommit(const Context&) {
  MutexLock lock(mu_);
  if (!EnterL()) return {};
  git_oid h = HeadL();
  if (git_oid_is_zero(&h)) return {};
  git_commit* c = nullptr;
  if (git_commit_lookup(&c, repo_.get(), &h) != 0) return {};
  GitPtr<git_commit> commit(c);
  std::string msg(textutil::TrimAscii(git_commit_message(c) ? git_commit_message(c) : ""));
  auto nl = msg.find('\n');
  return {Short(FullHex(h)), nl == std::string::npos ? msg : msg.substr(0, nl)};
}

Result<std::vector<Commit>> Builtin::Log(const Context&, int n) {
  int limit = n < 1 ? 30 : n;
  MutexLock lock(mu_);
  if (!EnterL()) return std::vector<Commit>{};
  git_oid h = HeadL();
  if (git_oid_is_zero(&h)) return std::vector<Commit>{};
  struct Pending {
    GitPtr<git_commit> c;
    uint64_t seq;
  };
  std::vector<Pending> pending;
  OidSet queued{h};
  uint64_t seq = 0;
  {
    git_commit* c = nullptr;
    if (git_commit_lookup(&c, repo_.get(), &h) != 0) return Fail(GitError());
    pending.push_back({GitPtr<git_commit>(c), seq++});
  }
  std::vector<Commit> out;
  while (!pending.empty() && static_cast<int>(out.size()) < limit) {
    size_t best = 0;
    for (size_t i = 1; i < pending.size(); ++i) {
      if (git_commit_time(pending[i].c.get()) > git_commit_time(pending[best].c.get())) best = i;
    }
    GitPtr<git_commit> c = std::move(pending[best].c);
    pending.erase(pending.begin() + static_cast<long>(best));
    Commit rec;
    rec.hash = FullHex(*git_commit_id(c.get()));
    std::string msg(textutil::TrimAscii(git_commit_message(c.get()) ? git_commit_message(c.get()) : ""));
    auto nl = msg.find('\n');
    rec.subject = nl == std::string::npos ? msg : msg.substr(0, nl);
    rec.body = nl == std::string::npos ? "" : textutil::TrimAscii(std::string_view(msg).substr(nl + 1));
    const git_signature* author = git_commit_author(c.get());
    rec.author = author && author->name ? author->name : "";
    rec.time = git_commit_time(c.get());
    rec.parents = static_cast<int>(git_commit_parentcount(c.get()));
    out.push_back(std::move(rec));
    for (unsigned i = 0; i < git_commit_parentcount(c.get()); ++i) {
      git_oid pid = *git_commit_parent_id(c.get(), i);
      if (!queued.insert(pid).second) continue;
      git_commit* p = nullptr;
      if (git_commit_lookup(&p, repo_.get(), &pid) != 0) continue;
      pending.push_back({GitPtr<git_commit>(p), seq++});
    }
  }
  return out;
}

Result<const OidSet*> Builtin::AncestorsL(const git_oid& id) {
  if (anc_ && git_oid_equal(&ancHash_, &id)) return &*anc_;
  OidSet set{id};
  std::vector<git_oid> stack{id};
  while (!stack.empty()) {
    git_oid cur = stack.back();
    stack.pop_back();
    git_commit* c = nullptr;
    if (git_commit_lookup(&c, repo_.get(), &cur) != 0) {
      return Fail(Prefixed(fmt::format("读取提交 {}：", Short(FullHex(cur))), GitError()));
    }
    GitPtr<git_commit> commit(c);
    for (unsigned i = 0; i < git_commit_parentcount(c); ++i) {
      git_oid pid = *git_commit_parent_id(c, i);
      if (set.insert(pid).second) stack.push_back(pid);
    }
  }
  anc_ = std::move(set);
  ancHash_ = id;
  return &*anc_;
}

Result<AheadBehind> Builtin::CountAheadBehind(const Context&, const std::string& local,
                                              const std::string& upstream) {
  if (local.empty() || upstream.empty()) return AheadBehind{};
  MutexLock lock(mu_);
  TRY(EnterL());
  git_oid l = TRY(ResolveL(local));
  git_oid u = TRY(ResolveL(upstream));
  if (git_oid_equal(&l, &u)) return AheadBehind{};
  OidSet lset = *TRY(AncestorsL(l));
  const OidSet& uset = *TRY(AncestorsL(u));
  AheadBehind ab;
  for (const auto& id : lset) ab.ahead += !uset.contains(id);
  for (const auto& id : uset) ab.behind += !lset.contains(id);
  return ab;
}

Result<std::string> Builtin::MergeBase(const Context&, const std::string& a, const std::string& b) {
  MutexLock lock(mu_);
  TRY(EnterL());
  git_oid x = TRY(ResolveL(a));
  git_oid y = TRY(ResolveL(b));
  for (const git_oid* id : {&x, &y}) {
    git_commit* c = nullptr;
    if (git_commit_lookup(&c, repo_.get(), id) != 0) return Fail(GitError());
    git_commit_free(c);
  }
  git_oidarray bases{};
  git_oid pair[2] = {x, y};
  int rc = git_merge_bases_many(&bases, repo_.get(), 2, pair);
  if (rc == GIT_ENOTFOUND || (rc == 0 && bases.count == 0)) {
    if (rc == 0) git_oidarray_dispose(&bases);
    return Fail("没有共同的祖先提交");
  }
  if (rc != 0) return Fail(GitError());
  std::vector<std::pair<int64_t, git_oid>> found;
  for (size_t i = 0; i < bases.count; ++i) {
    git_commit* c = nullptr;
    int64_t t = 0;
    if (git_commit_lookup(&c, repo_.get(), &bases.ids[i]) == 0) {
      t = git_commit_time(c);
      git_commit_free(c);
    }
    found.emplace_back(t, bases.ids[i]);
  }
  git_oidarray_dispose(&bases);
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& p, const auto& q) { return p.first > q.first; });
  return FullHex(found.front().second);
}

Result<std::vector<Change>> Builtin::ChangesL(std::string_view from, std::string_view to) {
  git_oid a = TRY(TreeOfL(from));
  git_oid b = TRY(TreeOfL(to));
  std::vector<Change> out;
  TRY(DiffTree("", out, a, b));
  std::sort(out.begin(), out.end(), [](const Change& x, const Change& y) { return x.path < y.path; });
  return out;
}

Result<std::vector<Change>> Builtin::Changes(const Context&, const std::string& from, const std::string& to) {
  MutexLock lock(mu_);
  TRY(EnterL());
  return ChangesL(from, to);
}

Result<std::optional<std::string>> Builtin::ReadFile(const Context& ctx, const std::string& rev,
                                                     const std::string& path) {
  git_oid blob{};
  {
    MutexLock lock(mu_);
    TRY(EnterL());
    git_oid tree = TRY(TreeOfL(rev));
    auto f = TRY(FindL(path, tree));
    if (!f.found || f.mode == GIT_FILEMODE_TREE || f.mode == GIT_FILEMODE_COMMIT)
      return std::optional<std::string>{};
    blob = f.hash;
    if (HasL(blob)) {
      auto content = BlobL(blob);
      if (!content) return Fail(content.error());
      return std::optional<std::string>{std::move(*content)};
    }
  }
  // Left on the remote by a lazy download: fetch this one object now.
  if (auto st = FetchBlobs(ctx, {blob}); !st) {
    return Fail(Prefixed(fmt::format("本地没有 {} 的内容，向远端获取失败：", path), st.error()));
  }
  MutexLock lock(mu_);
  TRY(EnterL());
  auto content = BlobL(blob);
  if (!content) return Fail(content.error());
  return std::optional<std::string>{std::move(*content)};
}

Result<git_oid> Builtin::NewCommitL(const std::vector<git_oid>& parents, std::string message,
                                    const git_oid& treeID) {
  if (message.empty() || message.back() != '\n') message += "\n";
  Settings s = CurrentSettings();
  std::string name(textutil::TrimAscii(s.authorName));
  std::string email(textutil::TrimAscii(s.authorEmail));
  if (name.empty()) name = kFallbackName;
  if (email.empty()) email = kFallbackEmail;
  git_signature* sig = nullptr;
  if (git_signature_now(&sig, name.c_str(), email.c_str()) != 0) return Fail(GitError("提交者"));
  std::unique_ptr<git_signature, decltype(&git_signature_free)> sigPtr(sig, git_signature_free);
  git_tree* t = nullptr;
  if (git_tree_lookup(&t, repo_.get(), &treeID) != 0) return Fail(GitError());
  GitPtr<git_tree> tree(t);
  std::vector<GitPtr<git_commit>> owned;
  std::vector<const git_commit*> ps;
  for (const auto& p : parents) {
    git_commit* c = nullptr;
    if (git_commit_lookup(&c, repo_.get(), &p) != 0) return Fail(GitError());
    owned.emplace_back(c);
    ps.push_back(c);
  }
  git_oid id{};
  if (git_commit_create(&id, repo_.get(), nullptr, sig, sig, nullptr, message.c_str(), t, ps.size(),
                        ps.data()) != 0) {
    return Fail(GitError());
  }
  return id;
}

Status Builtin::AdvanceL(const git_oid& oldID, const git_oid& newID) {
  std::string b = BranchL();
  if (b.empty()) return Fail("当前是游离 HEAD，不能提交");
  std::string ref = "refs/heads/" + b;
  git_reference* r = nullptr;
  if (git_oid_is_zero(&oldID)) {
    int rc = WithRefLock([&] {
      mu_.AssertHeld();
      return git_reference_create(&r, repo_.get(), ref.c_str(), &newID, 0, nullptr);
    });
    if (rc == GIT_EEXISTS) return Fail("分支已经被改动，请重试");
    if (rc != 0) return Fail(GitError("移动分支"));
  } else if (WithRefLock([&] {
               mu_.AssertHeld();
               return git_reference_create_matching(&r, repo_.get(), ref.c_str(), &newID, 1, &oldID, nullptr);
             }) != 0) {
    return Fail(GitError("移动分支"));
  }
  git_reference_free(r);
  return Ok();
}

Status Builtin::WriteJournal(const git_oid& from, const git_oid& to) {
  nlohmann::ordered_json j;
  j["from"] = Hex(from);
  j["to"] = Hex(to);
  return WriteFileAtomic(Marker("journal"), j.dump(), 0644);
}

void Builtin::ClearJournal() {
  std::error_code ec;
  fs::remove(Marker("journal"), ec);
}

bool Builtin::RecoverL() {
  auto text = orvane::ReadFile(Marker("journal"));
  if (!text) return true;
  nlohmann::json j = nlohmann::json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    ClearJournal();
    return true;
  }
  std::string from = j.value("from", std::string());
  std::string to = j.value("to", std::string());
  // The branch moves after the journal is written: while it still points at the source the
  // switch never happened and the work tree is already right, so the journal is only dropped.
  // Replaying it then would write the target's files over a tree that belongs to the source.
  git_oid head = HeadL();
  if (!smart::IsHexID(to) || Hex(head) != to) {
    log_.Warn("git journal dropped", {{"engine", std::string("builtin")},
                                      {"from", Short(from)},
                                      {"to", Short(to)},
                                      {"head", Short(Hex(head))}});
    ClearJournal();
    return true;
  }
  if (!from.empty() && !smart::IsHexID(from)) from.clear();
  auto changes = ChangesL(from, to);
  if (!changes) return false;
  if (!MaterializeL(*changes)) return false;
  SyncIndexL(&*changes);
  log_.Info("git journal replayed", {{"engine", std::string("builtin")},
                                     {"from", Short(from)},
                                     {"to", Short(to)},
                                     {"files", static_cast<int64_t>(changes->size())}});
  ClearJournal();
  return true;
}

Status Builtin::Close() {
  MutexLock lock(mu_);
  repo_.reset();
  return Ok();
}

}  // namespace orvane::gitx
