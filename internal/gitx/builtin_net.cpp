// The network side of the in-process engine: fetch (with the lazy mode that leaves article
// images on the server), push and the first download of a library. The smart-HTTP protocol is
// spoken here over the guarded HTTP client, because a lazy download needs the partial-clone
// filter and requests by object id; a local path is served by opening the other repository.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>

#include "base/clock.h"
#include "base/file.h"
#include "base/process.h"
#include "base/scope_exit.h"
#include "gitx/builtin.h"
#include "gitx/builtin_internal.h"
#include "netguard/netguard.h"
#include "textutil/ascii.h"

namespace orvane::gitx {

namespace fs = std::filesystem;
using namespace detail;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// FetchBlobs asks for this many ids per request: 650 ids go out as batches of 300, 300 and 50,
// each with its own pack, and each pack is stored before the next is asked for.
constexpr size_t kBlobBatch = 300;
// First-parent steps HavesL takes from each of its two starting commits. With the two commits
// themselves a request offers at most 2 + 2 × 32 = 66 ids.
constexpr int kHaveSteps = 32;
// The shortest gap between two progress reports of one download; DownloadPack reports its first
// chunk without waiting for it.
constexpr auto kProgressEvery = 150ms;
// Content of the "nolazy" marker that Fetch writes. LazyL and Fetch look only at whether the
// marker exists, so the text is there for a person who opens it.
constexpr std::string_view kNoLazyText = "server does not allow fetching blobs by id\n";

// A status that means the server refused who we are or what we asked for.
inline constexpr ErrorKind ErrHTTPRefused{"远端拒绝了请求"};

using textutil::AsciiLower;

// EVP_EncodeBlock writes four characters for each started group of three bytes and then a NUL,
// which is what the extra byte is for. Four input bytes need 4 × 2 + 1 = 9 bytes of room; the call
// returns 8 and the resize drops the NUL. It adds no line breaks, so the result fits in a header
// line.
std::string Base64(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// A temporary file in dir named prefix + a random suffix; its path and an open descriptor.
Result<std::pair<std::string, int>> TempFile(const std::string& dir, const std::string& prefix) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Fail("{}: {}", dir, ec.message());
  ::chmod(dir.c_str(), 0755);
  std::string tmpl = dir + "/" + prefix + "XXXXXX";
  // mkstemp replaces the X's in place, so afterwards tmpl holds the real path. The caller owns
  // both results: it has to close the descriptor and, sooner or later, unlink the file.
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return Fail("{}: {}", tmpl, ErrnoText(errno));
  return std::pair{tmpl, fd};
}

// Feeds a pack file into a libgit2 pack writer (the repository's or a throw-away indexer).
template <typename Append>
Status StreamFile(const std::string& path, Append&& append) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail("{}: {}", path, ErrnoText(errno));
  // The pack passes through in pieces of at most 64 KiB, so its size does not matter for memory.
  std::vector<char> buf(1 << 16);
  Status st = Ok();
  while (true) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    // A signal can interrupt a read before it delivered anything; the same read is simply tried
    // again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      st = Fail("{}: {}", path, ErrnoText(errno));
      break;
    }
    if (n == 0) break;
    // The first failed append ends the loop through a break rather than a return, so the
    // descriptor is still closed and the append's own error reaches the caller. Callers commit the
    // pack only when this function returned Ok.
    if (auto s = append(buf.data(), static_cast<size_t>(n)); !s) {
      st = s;
      break;
    }
  }
  ::close(fd);
  return st;
}

// ---- transports ----

class HTTPTransport final : public Transport {
 public:
  // The remote is one the user configured by hand, so a server on this computer or the home
  // network is as good as any.
  HTTPTransport(std::string url, std::string proxy, std::optional<HTTPAuth> auth)
      : base_(std::move(url)), client_(netguard::NewClient(proxy, 0ms, 60s, netguard::Policy::AnyAddress)) {
    while (base_.ends_with("/")) base_.pop_back();
    // Made once and added to every request by Headers(). Without credentials it stays empty, and
    // Headers() then leaves the header out altogether.
    if (auth) authHeader_ = "Basic " + Base64(auth->user + ":" + auth->password);
  }

  Result<smart::Advert> Advertise(const Context& ctx, Service service) override {
    std::string name = service == Service::Upload ? "git-upload-pack" : "git-receive-pack";
    netguard::Request req{.url = base_ + "/info/refs?service=" + name, .headers = Headers(), .ctx = ctx};
    auto res = client_.Do(req);
    if (!res) return Fail(res.error());
    // The status is judged before the content type: a 401 usually carries an HTML page, and would
    // otherwise be told as a server that does not speak the protocol instead of a refused login.
    TRY(CheckStatus(*res));
    std::string type = res->HeaderValue("Content-Type");
    // A plain web server or a login page can answer 200 as well. Only a smart server names the
    // type after the service, for example application/x-git-upload-pack-advertisement, so nothing
    // else reaches the parser.
    if (type != "application/x-" + name + "-advertisement") {
      return Fail("远端不是 smart HTTP 的 git 服务（{}）", type.empty() ? "没有内容类型" : type);
    }
    return smart::ParseAdvert(res->body);
  }

  Status UploadPack(const Context& ctx, const smart::Advert& ad, const UploadRequest& r,
                    const std::function<Status(std::string_view)>& sink) override {
    // Must agree with what UploadRequestBody asks for, which follows from the same advertisement.
    // If the two drifted apart, band bytes would be taken for pack data, or the other way round.
    bool band = ad.Has("side-band-64k") || ad.Has("side-band");
    smart::UploadDemux demux(band, sink);
    netguard::Request req{.method = "POST",
                          .url = base_ + "/git-upload-pack",
                          .headers = Headers(),
                          .body = UploadRequestBody(ad, r),
                          .ctx = ctx};
    req.headers.emplace_back("Content-Type", "application/x-git-upload-pack-request");
    req.headers.emplace_back("Accept", "application/x-git-upload-pack-result");
    // The response is unpacked as it arrives, so the sink may already have received data when this
    // method ends in an error. A caller has to throw away what it wrote unless the result is Ok,
    // as DownloadPack does with its file.
    req.onBody = [&](std::string_view chunk) { return demux.Feed(chunk); };
    auto res = client_.Do(req);
    if (!res) return Fail(res.error());
    TRY(CheckStatus(*res));
    return demux.Finish();
  }

  Result<smart::PushReport> ReceivePack(const Context& ctx, const smart::Advert& ad, const std::string& ref,
                                        const git_oid& oldID, const git_oid& newID,
                                        const std::string& packPath) override {
    std::string caps = "report-status agent=orvane";
    if (ad.Has("side-band-64k")) caps += " side-band-64k";
    // One command packet: old id, new id and reference, then a NUL and the capabilities. FullHex
    // is needed because a branch that does not exist yet is announced with an old id of forty
    // zeros, where Hex would give an empty text.
    std::string head =
        smart::Pkt(fmt::format("{} {} {}", FullHex(oldID), FullHex(newID), ref) + '\0' + caps + "\n");
    // The flush closes the list of commands; the pack's bytes follow it directly, without packet
    // framing.
    head += smart::kFlush;
    // The pack goes out as it is read from its file, never whole in memory.
    int fd = ::open(packPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail("{}: {}", packPath, ErrnoText(errno));
    ScopeExit closer([fd] { ::close(fd); });
    struct stat st {};
    if (::fstat(fd, &st) != 0) return Fail("{}: {}", packPath, ErrnoText(errno));
    size_t sent = 0;
    netguard::Request req{
        .method = "POST", .url = base_ + "/git-receive-pack", .headers = Headers(), .ctx = ctx};
    // The length is announced before the first byte is sent, so it has to be the exact sum of both
    // parts: a head of 150 bytes and a pack of 1000 make 1150.
    req.bodySize = static_cast<int64_t>(head.size()) + st.st_size;
    // Hands out the head first, in as many pieces as the room demands, and then the file. With a
    // head of 150 bytes and room for 100, the calls give 100 bytes, 50 bytes and then file
    // content; a read of 0 at the end of the file marks the end of the body.
    req.bodySource = [&](char* into, size_t room) -> Result<size_t> {
      if (sent < head.size()) {
        size_t n = std::min(room, head.size() - sent);
        std::memcpy(into, head.data() + sent, n);
        sent += n;
        return n;
      }
      for (;;) {
        ssize_t n = ::read(fd, into, room);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Fail("{}: {}", packPath, ErrnoText(errno));
        return static_cast<size_t>(n);
      }
    };
    req.headers.emplace_back("Content-Type", "application/x-git-receive-pack-request");
    req.headers.emplace_back("Accept", "application/x-git-receive-pack-result");
    auto res = client_.Do(req);
    if (!res) return Fail(res.error());
    TRY(CheckStatus(*res));
    // Whether the answer is banded depends on the capability asked for above, so the same test
    // decides how it is read.
    return smart::ParseReportStatus(res->body, ad.Has("side-band-64k"));
  }

 private:
  netguard::Headers Headers() const {
    netguard::Headers h{{"User-Agent", "git/2.0 (orvane)"}, {"Pragma", "no-cache"}};
    if (!authHeader_.empty()) h.emplace_back("Authorization", authHeader_);
    return h;
  }
  static Status CheckStatus(const netguard::Response& res) {
    if (res.status == 200) return Ok();
    // The class given here is what NetErr later turns into ErrAuth. Other statuses, such as 500,
    // stay without a class and keep their text as ordinary failures.
    if (res.status == 401 || res.status == 403) {
      return Fail(Error(ErrHTTPRefused, fmt::format("authentication failed: HTTP {}", res.status)));
    }
    // Hosting services commonly answer 404 for a private repository that the login may not see, so
    // this counts as a refusal as well.
    if (res.status == 404) return Fail(Error(ErrHTTPRefused, "repository not found: HTTP 404"));
    return Fail("远端回答 HTTP {}", res.status);
  }

  std::string base_;
  netguard::Client client_;
  std::string authHeader_;
};

// What the remote does with an object a push walk meets.
enum class Take { Held, New, Stop };

// Walks what the trees `tips` reach, reading a tree only where it differs from the trees
// `bases` at the same place: an entry one of those holds at the same path is left out with all
// under it, as whoever has the bases has it already. Every other object is offered to `take`,
// a tree before it is read: Held leaves it out with all under it, New takes it (and reads a
// tree), Stop ends the walk. A tree is read once however often it is met, so a tree that comes
// back later in history is never taken as seen before it was walked. Returns the first tree
// that could not be read.
std::optional<git_oid> WalkNew(git_repository* repo, const std::vector<git_oid>& tips,
                               const std::vector<git_oid>& bases,
                               const std::function<Take(const git_oid&, bool)>& take) {
  OidSet read;
  std::optional<git_oid> unreadable;
  bool stop = false;
  auto lookup = [repo](const git_oid& id) {
    git_tree* t = nullptr;
    return GitPtr<git_tree>(git_tree_lookup(&t, repo, &id) == 0 ? t : nullptr);
  };
  std::function<void(const git_oid&, const std::vector<GitPtr<git_tree>>&)> walk =
      [&](const git_oid& id, const std::vector<GitPtr<git_tree>>& below) {
        // A tree that comes back at another path is not read again, and the bases of its first
        // meeting are the ones that count. That is enough: an entry was left out then only because
        // a base holds it, and that stays true wherever the tree turns up.
        if (stop || !read.insert(id).second) return;
        GitPtr<git_tree> tree = lookup(id);
        // A tree that cannot be read ends the whole walk and is reported, so that no caller
        // mistakes a walk with a hole in it for a complete one.
        if (!tree) {
          unreadable = id;
          stop = true;
          return;
        }
        for (size_t k = 0; k < git_tree_entrycount(tree.get()) && !stop; ++k) {
          const git_tree_entry* e = git_tree_entry_byindex(tree.get(), k);
          uint32_t mode = git_tree_entry_filemode_raw(e);
          // A submodule entry names a commit of another repository, so its id is not looked for
          // here.
          if (mode == 0160000) continue;
          const git_oid* eid = git_tree_entry_id(e);
          // The bases' folders of the same name, handed down with the recursion. If a base has
          // notes/ with another id, only the entries of notes/ that differ from the base's are
          // offered; if no base has the folder, everything in it is.
          std::vector<GitPtr<git_tree>> next;
          bool held = false;
          for (const auto& b : below) {
            const git_tree_entry* other = git_tree_entry_byname(b.get(), git_tree_entry_name(e));
            if (!other) continue;
            if (git_oid_equal(git_tree_entry_id(other), eid)) {
              held = true;
              break;
            }
            // Only a folder can be compared with a folder. A base subtree that cannot be read is
            // dropped from the comparison, which can make the walk offer more than necessary but
            // never less.
            if (mode == 040000 && git_tree_entry_filemode_raw(other) == 040000) {
              if (auto sub = lookup(*git_tree_entry_id(other))) next.push_back(std::move(sub));
            }
          }
          if (held) continue;
          Take what = take(*eid, mode == 040000);
          if (what == Take::Stop) {
            stop = true;
          } else if (what == Take::New && mode == 040000) {
            walk(*eid, next);
          }
        }
      };
  std::vector<GitPtr<git_tree>> roots;
  for (const auto& b : bases) {
    if (auto t = lookup(b)) roots.push_back(std::move(t));
  }
  for (const auto& tip : tips) {
    if (stop) break;
    // A commit that left its base's tree unchanged brings no new tree at all.
    if (std::any_of(bases.begin(), bases.end(), [&](const git_oid& b) { return git_oid_equal(&b, &tip); }))
      continue;
    Take what = take(tip, true);
    if (what == Take::Stop) break;
    if (what == Take::New) walk(tip, roots);
  }
  return unreadable;
}

// Whether everything `newID` reaches is in the repository; history that `oldID` reaches is
// whole already, and so is all under its trees. Names the first object that is missing.
Result<std::optional<git_oid>> FirstMissing(git_repository* repo, const git_oid& newID,
                                            const git_oid& oldID) {
  git_odb* o = nullptr;
  if (git_repository_odb(&o, repo) != 0) return Fail(GitError());
  GitPtr<git_odb> odb(o);
  OidSet old;
  // A zero id stands for a branch that does not exist yet. The set then stays empty, and the walk
  // below goes down to the root commits.
  if (!git_oid_is_zero(&oldID)) {
    std::vector<git_oid> stack{oldID};
    old.insert(oldID);
    while (!stack.empty()) {
      git_oid cur = stack.back();
      stack.pop_back();
      git_commit* c = nullptr;
      if (git_commit_lookup(&c, repo, &cur) != 0) continue;
      GitPtr<git_commit> commit(c);
      for (unsigned i = 0; i < git_commit_parentcount(c); ++i) {
        git_oid pid = *git_commit_parent_id(c, i);
        if (old.insert(pid).second) stack.push_back(pid);
      }
    }
  }
  // The new commits, down to the old ones they stand on: those hold everything under their
  // trees, so a new tree is read only where it differs from theirs.
  std::vector<git_oid> trees, bases;
  OidSet queued{newID};
  std::vector<git_oid> stack{newID};
  while (!stack.empty()) {
    git_oid cur = stack.back();
    stack.pop_back();
    git_commit* c = nullptr;
    // A new commit that cannot be read is itself the missing object.
    if (git_commit_lookup(&c, repo, &cur) != 0) return std::optional<git_oid>(cur);
    GitPtr<git_commit> commit(c);
    // The walk stops here, and the commit's tree becomes a base. With old history A-B and a new
    // commit C on B, C's tree goes to `trees`, B's tree goes to `bases`, and A is not visited.
    if (old.contains(cur)) {
      bases.push_back(*git_commit_tree_id(c));
      continue;
    }
    trees.push_back(*git_commit_tree_id(c));
    for (unsigned i = 0; i < git_commit_parentcount(c); ++i) {
      git_oid pid = *git_commit_parent_id(c, i);
      if (queued.insert(pid).second) stack.push_back(pid);
    }
  }
  std::optional<git_oid> missing;
  OidSet present;
  // Trees are always taken, because WalkNew has to read them and reports one that is absent
  // itself. For a file only the presence of its object is tested, not its content, and once per
  // id; the first absent one ends the walk.
  auto unreadable = WalkNew(repo, trees, bases, [&](const git_oid& id, bool tree) {
    if (tree) return Take::New;
    if (!present.insert(id).second) return Take::Held;
    if (git_odb_exists(o, &id) == 1) return Take::Held;
    missing = id;
    return Take::Stop;
  });
  // At most one of the two is set, since either event ends the walk.
  return unreadable ? unreadable : missing;
}

// What a repository's core.sharedRepository asks of the files written into it, as git reads
// it: bits added to each file's own (group, all), or the exact bits (an octal mode); none when
// files follow the writer's umask.
struct SharedPerm {
  // Zero means the repository is not shared; ReceivePack then skips the extra work and
  // AdjustShared returns at once.
  mode_t bits = 0;
  bool exact = false;
};

SharedPerm SharedPermOf(git_repository* repo) {
  git_config* c = nullptr;
  // libgit2 hands out string pointers only from a snapshot, not from a live configuration. The
  // pointer is good as long as the snapshot lives, so the value is copied out below. A
  // configuration that cannot be read counts as not shared.
  if (git_repository_config_snapshot(&c, repo) != 0) return {};
  detail::GitPtr<git_config> cfg(c);
  const char* raw = nullptr;
  if (git_config_get_string(&raw, c, "core.sharedRepository") != 0 || !raw) return {};
  std::string value = AsciiLower(textutil::TrimAscii(raw));
  if (value.empty() || value == "umask" || value == "false" || value == "no" || value == "off" ||
      value == "0")
    return {};
  if (value == "group" || value == "true" || value == "yes" || value == "on" || value == "1")
    return {0660, false};
  if (value == "all" || value == "world" || value == "everybody" || value == "2") return {0664, false};
  char* end = nullptr;
  unsigned long mode = std::strtoul(value.c_str(), &end, 8);
  // An octal mode must parse to its end, lie within 0777 and leave the owner read and write.
  // "0640" gives exactly 0640, while "0440" is ignored because the owner could not write. Execute
  // bits are masked off here; AdjustShared derives them from the file.
  if (end == value.c_str() || *end != '\0' || (mode & 0600) != 0600 || mode > 0777) return {};
  return {static_cast<mode_t>(mode & 0666), true};
}

// Gives a file or folder written into a shared repository the bits git would give it.
void AdjustShared(const std::string& path, SharedPerm perm) {
  if (perm.bits == 0) return;
  struct stat st {};
  // chmod follows symbolic links and would change the file behind one, so links are left alone.
  if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return;
  mode_t mode = st.st_mode & 07777;
  mode_t tweak = perm.bits;
  // A file its owner may not write stays read-only for everyone: with "group" a pack of mode 0400
  // becomes 0440, not 0660.
  if (!(mode & S_IWUSR)) tweak &= ~0222;
  // Whoever gets the read bit also gets the execute bit if the owner has it; folders need that to
  // be entered. For a folder of 0755 with "group", 0660 grows to 0770 and the result is 0775, and
  // the next step adds the set-group-ID bit.
  if (mode & S_IXUSR) tweak |= (tweak & 0444) >> 2;
  mode_t want = perm.exact ? (mode & ~0777) | tweak : mode | tweak;
  // The set-group-ID bit makes what is created in the folder later belong to the folder's group
  // rather than to the writer's own.
  if (S_ISDIR(st.st_mode) && (want & 0070)) want |= S_ISGID;
  if (want != mode) ::chmod(path.c_str(), want);
}

// A remote that is a folder on this computer: read and written through libgit2 directly.
class LocalTransport final : public Transport {
 public:
  explicit LocalTransport(std::string path) : path_(std::move(path)) {}

  Result<smart::Advert> Advertise(const Context& ctx, Service) override {
    TRY(ctx.Err());
    TRY(Open());
    smart::Advert ad;
    // "filter" is not among them, so Fetch asks a folder remote for everything even when lazy
    // downloads are switched on; UploadPack below does not look at the request's filter either.
    ad.caps = {"ofs-delta", "allow-tip-sha1-in-want", "allow-reachable-sha1-in-want", "report-status"};
    git_reference_iterator* it = nullptr;
    if (git_reference_iterator_new(&it, repo_.get()) != 0) return Fail(GitError());
    git_reference* r = nullptr;
    while (git_reference_next(&r, it) == 0) {
      git_oid id{};
      // Follows symbolic references to the id they end in. One that leads nowhere is left out of
      // the list instead of failing the advertisement.
      if (git_reference_name_to_id(&id, repo_.get(), git_reference_name(r)) == 0)
        ad.refs[git_reference_name(r)] = FullHex(id);
      git_reference_free(r);
    }
    git_reference_iterator_free(it);
    git_reference* head = nullptr;
    // The iterator covers only names under refs/, so HEAD is looked up apart. Its target is
    // recorded even when that branch has no commit yet; an id for HEAD is added only when it
    // resolves to one.
    if (git_reference_lookup(&head, repo_.get(), "HEAD") == 0) {
      if (git_reference_type(head) == GIT_REFERENCE_SYMBOLIC)
        ad.headTarget = git_reference_symbolic_target(head);
      git_reference_free(head);
      git_oid id{};
      if (git_reference_name_to_id(&id, repo_.get(), "HEAD") == 0) ad.refs["HEAD"] = FullHex(id);
    }
    return ad;
  }

  Status UploadPack(const Context& ctx, const smart::Advert&, const UploadRequest& r,
                    const std::function<Status(std::string_view)>& sink) override {
    TRY(ctx.Err());
    TRY(Open());
    git_packbuilder* p = nullptr;
    if (git_packbuilder_new(&p, repo_.get()) != 0) return Fail(GitError());
    detail::GitPtr<git_packbuilder> pb(p);
    git_odb* o = nullptr;
    if (git_repository_odb(&o, repo_.get()) != 0) return Fail(GitError());
    detail::GitPtr<git_odb> odb(o);
    git_revwalk* w = nullptr;
    if (git_revwalk_new(&w, repo_.get()) != 0) return Fail(GitError());
    detail::GitPtr<git_revwalk> walk(w);
    bool commits = false;
    for (const auto& want : r.wants) {
      size_t len = 0;
      git_object_t type{};
      // The wording matters: IsNotOurRef recognises it, so a folder remote that lacks an object is
      // treated like a server that refuses one.
      if (git_odb_read_header(&len, &type, o, &want) != 0)
        return Fail("upload-pack: not our ref {}", FullHex(want));
      // A commit goes through the history walk, which brings its ancestors and their trees. A tree
      // brings all that is under it, and any other object is packed alone, which is how files
      // asked for by id travel.
      if (type == GIT_OBJECT_COMMIT) {
        if (git_revwalk_push(w, &want) != 0) return Fail(GitError());
        commits = true;
      } else if (type == GIT_OBJECT_TREE) {
        if (git_packbuilder_insert_tree(p, &want) != 0) return Fail(GitError());
      } else if (git_packbuilder_insert(p, &want, nullptr) != 0) {
        return Fail(GitError());
      }
    }
    if (commits) {
      for (const auto& have : r.haves) {
        // The caller may offer commits this repository has never seen; those are passed over.
        // Hiding a commit also leaves out all of its ancestors.
        if (git_odb_exists(o, &have) == 1) (void)git_revwalk_hide(w, &have);
      }
      if (git_packbuilder_insert_walk(p, w) != 0) return Fail(GitError());
    }
    // The sink is not called at all then, so DownloadPack counts zero bytes and returns an empty
    // path.
    if (git_packbuilder_object_count(p) == 0) return Ok();
    git_buf buf{};
    if (git_packbuilder_write_buf(&buf, p) != 0) return Fail(GitError());
    Status st = sink(std::string_view(buf.ptr, buf.size));
    git_buf_dispose(&buf);
    return st;
  }

  Result<smart::PushReport> ReceivePack(const Context& ctx, const smart::Advert&, const std::string& ref,
                                        const git_oid& oldID, const git_oid& newID,
                                        const std::string& packPath) override {
    TRY(ctx.Err());
    TRY(Open());
    // The remote's hooks are its owner's rules; only git's own receive-pack runs them.
    if (HasHooks()) return ThroughGit(ctx, ref, oldID, newID, packPath);
    git_odb* o = nullptr;
    if (git_repository_odb(&o, repo_.get()) != 0) return Fail(GitError());
    detail::GitPtr<git_odb> odb(o);
    // libgit2 writes with the umask alone; a repository shared with a group or with everyone
    // gets what git gives it (the packs, their indexes and the branch).
    const SharedPerm shared = SharedPermOf(repo_.get());
    // libgit2 gives this path with a slash at its end, so the names below are joined to it without
    // one.
    const std::string gitDir = git_repository_path(repo_.get());
    const std::string packDir = gitDir + "objects/pack";
    auto packsNow = [&] {
      std::set<std::string> names;
      std::error_code ec;
      for (fs::directory_iterator it(packDir, ec), end; !ec && it != end; it.increment(ec))
        names.insert(it->path().string());
      return names;
    };
    // Taken before the pack is written, so that afterwards the new files can be told from those
    // that were there already; only the new ones get their bits adjusted.
    const std::set<std::string> packsBefore = shared.bits ? packsNow() : std::set<std::string>{};
    git_odb_writepack* wp = nullptr;
    if (git_odb_write_pack(&wp, o, nullptr, nullptr) != 0) return Fail(GitError());
    git_indexer_progress stats{};
    Status st = StreamFile(packPath, [&](const char* data, size_t n) -> Status {
      if (wp->append(wp, data, n, &stats) != 0) return Fail(GitError("unpack"));
      return Ok();
    });
    if (st && wp->commit(wp, &stats) != 0) st = Fail(GitError("unpack"));
    // The writer has to be released whether or not the commit went through; without a commit the
    // received pack does not become part of the repository.
    wp->free(wp);
    smart::PushReport rep;
    // A pack that cannot be stored is told inside the report, as a server would tell it, not as a
    // failure of the connection. Push handles both remotes' reports with the same code.
    if (!st) {
      rep.unpack = st.error().Text();
      return rep;
    }
    rep.unpack = "ok";
    if (shared.bits) {
      AdjustShared(packDir, shared);
      for (const auto& name : packsNow()) {
        if (!packsBefore.contains(name)) AdjustShared(name, shared);
      }
    }
    git_oid cur{};
    bool exists = git_reference_name_to_id(&cur, repo_.get(), ref.c_str()) == 0;
    // The branch has to be exactly what the caller saw when it read the advertisement. The update
    // is refused if a branch was expected and is gone, if none was expected and there is one, or
    // if it names another commit. The objects stored above then stay without a reference to them.
    if (exists != !git_oid_is_zero(&oldID) || (exists && !git_oid_equal(&cur, &oldID))) {
      rep.refs[ref] = "fetch first";
      return rep;
    }
    // The branch never names history the repository does not wholly hold.
    auto lacking = FirstMissing(repo_.get(), newID, exists ? cur : git_oid{});
    if (!lacking) return Fail(lacking.error());
    if (*lacking) {
      rep.refs[ref] = fmt::format("missing necessary objects ({})", FullHex(**lacking));
      return rep;
    }
    git_reference* out = nullptr;
    int rc = WithRefLock([&] {
      // The branch may still change between the check above and this write. The matching form
      // replaces it only while it names oldID, and the plain form, without force, fails if
      // somebody created the branch meanwhile.
      return exists
                 ? git_reference_create_matching(&out, repo_.get(), ref.c_str(), &newID, 1, &oldID, nullptr)
                 : git_reference_create(&out, repo_.get(), ref.c_str(), &newID, 0, nullptr);
    });
    if (rc != 0) {
      rep.refs[ref] = "failed to update ref: " + GitError().Text();
      return rep;
    }
    git_reference_free(out);
    if (shared.bits) {
      // The branch file and the folders above it up to the repository's own; a branch kept
      // only in packed-refs has no file of its own.
      for (fs::path p = fs::path(gitDir) / ref; p.string().size() > gitDir.size(); p = p.parent_path())
        AdjustShared(p.string(), shared);
      AdjustShared(gitDir + "packed-refs", shared);
    }
    rep.refs[ref] = "ok";
    return rep;
  }

 private:
  // True when the repository has a hook that a push would run.
  bool HasHooks() {
    std::string dir = std::string(git_repository_path(repo_.get())) + "hooks";
    git_config* c = nullptr;
    // A configured hooks folder replaces the default one rather than adding to it; a relative path
    // is taken from the repository's own folder.
    if (git_repository_config_snapshot(&c, repo_.get()) == 0) {
      detail::GitPtr<git_config> cfg(c);
      const char* configured = nullptr;
      if (git_config_get_string(&configured, c, "core.hooksPath") == 0 && configured && *configured) {
        dir = configured;
        if (!dir.starts_with("/")) dir = std::string(git_repository_path(repo_.get())) + dir;
      }
    }
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      // The ".sample" files git puts into a new repository are not hooks. Any other executable
      // file counts, whatever its name, and a link to a script does too. A hooks folder that does
      // not exist gives no entries and therefore no hooks.
      if (it->path().extension() == ".sample" || !it->is_regular_file(ec)) continue;
      if ((it->status(ec).permissions() &
           (fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec)) != fs::perms::none) {
        return true;
      }
    }
    return false;
  }

  // Hands the update and its pack to `git receive-pack`, which runs the hooks; what they write
  // comes back on band 2 as the server's words.
  Result<smart::PushReport> ThroughGit(const Context& ctx, const std::string& ref, const git_oid& oldID,
                                       const git_oid& newID, const std::string& packPath) {
    std::string input = smart::Pkt(fmt::format("{} {} {}", FullHex(oldID), FullHex(newID), ref) + '\0' +
                                   "report-status side-band-64k agent=orvane\n");
    input += smart::kFlush;
    // Here the pack is read whole into memory, because the process gets its input as one piece,
    // with the command in front.
    auto pack = orvane::ReadFile(packPath);
    if (!pack) return Fail(pack.error());
    input += *pack;
    pack->clear();
    auto res = RunProcess(ctx, {.argv = {"git", "receive-pack", path_}, .input = std::move(input)});
    if (!res) {
      return Fail("远端仓库设有钩子（hooks），只有 git 程序能运行它们：请安装 git 后再推送（{}）",
                  res.error().Text());
    }
    std::string_view out = res->out;
    // The advertisement comes first, up to its flush; the status report follows.
    for (;;) {
      if (out.starts_with(smart::kFlush)) {
        out.remove_prefix(smart::kFlush.size());
        break;
      }
      auto len = smart::PktLength(out);
      // Each packet must state a length that fits into what is left. The test for zero also keeps
      // the loop from turning for ever on a packet that would remove nothing.
      if (!len || !*len || **len == 0 || **len > out.size()) {
        return Fail("git receive-pack 没有正常回答：{}", textutil::TrimAscii(res->err));
      }
      // A packet's length counts its own four digits, so "003f" takes 63 bytes off, header
      // included.
      out.remove_prefix(**len);
    }
    auto rep = smart::ParseReportStatus(out, true);
    if (!rep) return Fail("git receive-pack：{}（{}）", rep.error().Text(), textutil::TrimAscii(res->err));
    return rep;
  }

  Status Open() {
    // Each method opens the repository on first need; later calls on the same transport reuse it.
    if (repo_) return Ok();
    git_repository* r = nullptr;
    // Without this flag libgit2 would search the parent folders, and a wrong path inside another
    // repository would open that one and push into it.
    if (git_repository_open_ext(&r, path_.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) != 0) {
      return Fail(Error(ErrHTTPRefused, "repository not found: " + GitError().Text()));
    }
    repo_.reset(r);
    return Ok();
  }
  std::string path_;
  detail::GitPtr<git_repository> repo_;
};

// Branch to check out after a first download.
std::string PickBranch(const smart::Advert& ad, const std::string& configured) {
  // The order of trust: the branch from the settings, the branch HEAD names, the branches that
  // stand at HEAD's commit, and at last all branches. The result is empty only when there is
  // nothing to choose from.
  if (!configured.empty()) return configured;
  // "main" wins over "master", and without either the first name in byte order is taken: {dev,
  // master, topic} gives master, {topic, dev} gives dev.
  auto pickAmong = [](const std::vector<std::string>& names) -> std::string {
    for (std::string_view pref : {"main", "master"}) {
      if (std::find(names.begin(), names.end(), pref) != names.end()) return std::string(pref);
    }
    return names.empty() ? "" : *std::min_element(names.begin(), names.end());
  };
  if (!ad.headTarget.empty()) {
    if (ad.headTarget.starts_with("refs/heads/")) return ad.headTarget.substr(11);
  }
  std::vector<std::string> all;
  for (const auto& [name, id] : ad.refs) {
    if (name.starts_with("refs/heads/")) all.push_back(name.substr(11));
  }
  // A server that does not say which branch HEAD points to still gives its commit id. Several
  // branches can share that id, so the usual preference decides among them.
  if (auto head = ad.refs.find("HEAD"); head != ad.refs.end()) {
    std::vector<std::string> same;
    for (const auto& [name, id] : ad.refs) {
      if (name.starts_with("refs/heads/") && id == head->second) same.push_back(name.substr(11));
    }
    if (!same.empty()) return pickAmong(same);
  }
  return pickAmong(all);
}

}  // namespace

namespace detail {

// The whole request is made in one go, ending in "done", so there is no negotiation: the server
// works with the haves it gets here. Only the first want line carries the capabilities.
std::string UploadRequestBody(const smart::Advert& ad, const UploadRequest& req) {
  std::string caps = "ofs-delta";
  if (ad.Has("side-band-64k"))
    caps += " side-band-64k";
  else if (ad.Has("side-band"))
    caps += " side-band";
  if (ad.Has("no-progress")) caps += " no-progress";
  caps += " agent=orvane";
  // Whether the server knows the filter is not checked here; the caller sets one only after seeing
  // it advertised, as Fetch does.
  if (!req.filter.empty()) caps += " filter";
  std::string body;
  for (size_t i = 0; i < req.wants.size(); ++i) {
    body += smart::Pkt(i == 0 ? fmt::format("want {} {}\n", FullHex(req.wants[i]), caps)
                              : fmt::format("want {}\n", FullHex(req.wants[i])));
  }
  if (!req.filter.empty()) body += smart::Pkt("filter " + req.filter + "\n");
  // The flush ends the wants, so the filter line has to come before it and the haves after it.
  body += smart::kFlush;
  for (const auto& h : req.haves) body += smart::Pkt(fmt::format("have {}\n", FullHex(h)));
  body += smart::Pkt("done\n");
  return body;
}

std::unique_ptr<Transport> NewHTTPTransport(std::string url, std::string proxy,
                                            std::optional<HTTPAuth> auth) {
  return std::make_unique<HTTPTransport>(std::move(url), std::move(proxy), std::move(auth));
}

std::unique_ptr<Transport> NewLocalTransport(std::string path) {
  return std::make_unique<LocalTransport>(std::move(path));
}

Error NetErr(const Error& err) {
  // An error that already has the class comes back as it is, so passing one through here several
  // times on its way up does no harm.
  if (err.Is(ErrAuth)) return err;
  if (err.Is(ErrHTTPRefused)) return Classed(ErrAuth, err);
  // The servers' own words for a refused login; never bare status digits, which a port or an
  // object id in a network failure can contain as well.
  std::string text = AsciiLower(err.Text());
  // The phrases are compared with lower-cased text and therefore have to be written in lower case
  // themselves.
  for (std::string_view phrase : {"authentication required", "authorization failed", "repository not found",
                                  "authentication failed", "invalid username or password"}) {
    if (text.find(phrase) != std::string::npos) return Classed(ErrAuth, err);
  }
  return err;
}

bool IsNotOurRef(const Error& err) {
  // Only the server's refusal; "network is unreachable" says nothing about what it allows.
  std::string text = AsciiLower(err.Text());
  // Fetch depends on this answer: a refusal of this kind makes it give up lazy downloads and load
  // everything, while any other error ends the fetch.
  for (std::string_view phrase : {"not our ref", "unadvertised object", "upload-pack: not our"}) {
    if (text.find(phrase) != std::string::npos) return true;
  }
  return false;
}

}  // namespace detail

void Builtin::Report(const std::string& phase, int64_t done, int64_t total) const {
  if (opts_.progress) opts_.progress(phase, done, total);
}

Result<std::unique_ptr<Transport>> Builtin::Dial(const Settings& s) {
  std::string url(textutil::TrimAscii(s.url));
  if (url.empty()) return Fail(ErrNoRemote);
  auto scheme = url.find("://");
  if (scheme == std::string::npos) {
    // git's short form of an ssh address: [user@]host:path, with no slash before the colon.
    auto colon = url.find(':');
    // "git@host:lib.git" has its colon at 8 and no slash, so it is an ssh address. In "/srv/a:b"
    // or "./a:b" a slash comes first, so these are folders.
    if (colon != std::string::npos && url.find('/') > colon && colon > 0) {
      return Fail("暂不支持 ssh 协议的远端，请使用 https 地址和访问令牌");
    }
    return std::unique_ptr<Transport>(NewLocalTransport(url));
  }
  std::string proto = AsciiLower(url.substr(0, scheme));
  if (proto == "file") return std::unique_ptr<Transport>(NewLocalTransport(url.substr(scheme + 3)));
  if (proto != "http" && proto != "https") {
    return Fail("暂不支持 {} 协议的远端，请使用 https 地址和访问令牌", proto);
  }
  std::string rest = url.substr(scheme + 3);
  std::string authority = rest.substr(0, rest.find('/'));
  // The last "@" is the one that ends the login, so "me@host:8443" leaves "host:8443". What is
  // left must begin with a host name; ":8443" alone is refused below.
  if (auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  if (authority.empty() || authority.starts_with(":"))
    return Fail("远端地址无效：{}", RedactURL(url) + " 缺少主机名");
  std::optional<HTTPAuth> auth;
  // Credentials are sent only when there is a token. Basic authentication needs a user name in
  // front of it, so a fixed one stands in when none is set; a user name without a token is not
  // sent.
  if (!s.token.empty()) auth = HTTPAuth{s.username.empty() ? "token" : s.username, s.token};
  return NewHTTPTransport(RedactURL(url), s.proxy, std::move(auth));
}

namespace {

// Names without their extension, so that the caller can build the path of a companion file. A
// folder that cannot be read gives an empty set.
std::set<std::string> PackNames(const std::string& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".pack") out.insert(it->path().stem().string());
  }
  return out;
}

}  // namespace

bool Builtin::PromisorL() {
  git_config* c = nullptr;
  if (git_repository_config_snapshot(&c, repo_.get()) != 0) return false;
  GitPtr<git_config> cfg(c);
  int on = 0;
  // A missing key counts the same as false.
  return git_config_get_bool(&on, c, "remote.origin.promisor") == 0 && on;
}

Status Builtin::MarkPromisorL() {
  if (PromisorL()) return Ok();
  git_config* c = nullptr;
  if (git_repository_config(&c, repo_.get()) != 0) return Fail(GitError());
  GitPtr<git_config> cfg(c);
  // The promisor flag is written last, and it alone is what PromisorL tests. If one of the writes
  // fails, the flag is still unset and the next call writes all three settings again.
  if (git_config_set_int32(c, "core.repositoryformatversion", 1) != 0 ||
      git_config_set_string(c, "remote.origin.partialclonefilter", "blob:none") != 0 ||
      git_config_set_bool(c, "remote.origin.promisor", 1) != 0) {
    return Fail(Prefixed("记录按需下载的设置：", GitError()));
  }
  return Ok();
}

Status Builtin::IngestFile(const std::string& path) {
  // Takes the engine's lock itself, so it must be called without it; the download that filled the
  // file ran unlocked, and only the storing keeps others waiting.
  MutexLock lock(mu_);
  TRY(EnterL());
  // What comes from a promisor remote is marked as such, as git marks it: the objects those packs
  // name but the repository lacks are on the server, not lost.
  const bool promisor = PromisorL();
  const std::string packDir = std::string(git_repository_path(repo_.get())) + "objects/pack";
  std::set<std::string> before = promisor ? PackNames(packDir) : std::set<std::string>{};
  git_odb* o = nullptr;
  if (git_repository_odb(&o, repo_.get()) != 0) return Fail(GitError());
  GitPtr<git_odb> odb(o);
  git_odb_writepack* wp = nullptr;
  if (git_odb_write_pack(&wp, o, nullptr, nullptr) != 0) return Fail(GitError());
  git_indexer_progress stats{};
  Status st = StreamFile(path, [&](const char* data, size_t n) -> Status {
    if (wp->append(wp, data, n, &stats) != 0) return Fail(GitError());
    return Ok();
  });
  if (st && wp->commit(wp, &stats) != 0) st = Fail(GitError());
  wp->free(wp);
  // The open object database knows only the packs it has listed; after the refresh the lookups
  // that follow find the new objects.
  if (st) git_odb_refresh(o);
  if (st && promisor) {
    for (const auto& name : PackNames(packDir)) {
      // Only packs that were not there before get the marker. Marking a pack of local commits
      // would tell git that its objects can be had from the server again, which need not be so.
      if (!before.contains(name)) TRY(WriteFileAtomic(packDir + "/" + name + ".promisor", "", 0444));
    }
  }
  return st;
}

Result<std::string> Builtin::DownloadPack(const Context& ctx, Transport& tr, const smart::Advert& ad,
                                          const std::vector<git_oid>& wants,
                                          const std::vector<git_oid>& haves, std::string_view filter,
                                          const std::string& phase) {
  auto start = Clock::now();
  // On success the caller owns this file and has to unlink it. An empty path means that the server
  // had nothing to send, and then there is no file to remove.
  auto file = TRY(TempFile(TmpDir(), "pack-"));
  auto [path, fd] = file;
  int64_t bytes = 0;
  Clock::time_point last{};
  bool anyReport = false;
  auto sink = [&](std::string_view data) -> Status {
    TRY(WriteAll(fd, data));
    bytes += static_cast<int64_t>(data.size());
    // The first chunk is reported at once so that the display moves as soon as data flows; later
    // ones are held to the interval. The total is given as 0 because the size of a pack is not
    // known beforehand.
    if (!anyReport || Clock::now() - last > kProgressEvery) {
      anyReport = true;
      last = Clock::now();
      Report(phase, bytes, 0);
    }
    return Ok();
  };
  Status st = tr.UploadPack(ctx, ad, UploadRequest{wants, haves, std::string(filter)}, sink);
  int closeRc = ::close(fd);
  // Some file systems tell of a failed write only at close, so a pack whose close failed is not
  // used.
  if (st && closeRc != 0) st = Fail("{}", ErrnoText(errno));
  std::string engine = "builtin";
  if (!st) {
    ::unlink(path.c_str());
    Error e = NetErr(st.error());
    log_.Warn("git pack download failed", {{"engine", engine},
                                           {"phase", phase},
                                           {"wants", static_cast<int64_t>(wants.size())},
                                           {"bytes", bytes},
                                           {"ms", MillisSince(start)},
                                           {"err", e.Text()}});
    return Fail(e);
  }
  if (bytes == 0) {
    ::unlink(path.c_str());
    return std::string();
  }
  auto ms = MillisSince(start);
  // Small, quick downloads are logged for debugging only: 10 KB in one second is Debug, while 2
  // MiB in one second or anything over three seconds is Info.
  log_.Write(bytes > (1 << 20) || ms > 3000 ? logx::Level::Info : logx::Level::Debug, "git pack downloaded",
             {{"engine", engine},
              {"phase", phase},
              {"wants", static_cast<int64_t>(wants.size())},
              {"bytes", bytes},
              {"ms", ms}});
  return path;
}

bool Builtin::LazyL() {
  std::error_code ec;
  // The marker outweighs the setting. Fetch writes it when the server refuses objects by id, and
  // as it is a file, the decision holds for later runs as well.
  return CurrentSettings().lazy && !fs::exists(Marker("nolazy"), ec);
}

std::vector<git_oid> Builtin::HavesL() {
  std::vector<git_oid> out;
  // Leaves out the zero id, an id already listed and an id whose object is not here: telling the
  // server we have something we lack would make it leave out objects we need.
  auto add = [&](const git_oid& id) REQUIRES(mu_) {
    if (git_oid_is_zero(&id)) return;
    for (const auto& x : out) {
      if (git_oid_equal(&x, &id)) return;
    }
    if (!HasL(id)) return;
    out.push_back(id);
  };
  git_oid tracking = TrackingL();
  git_oid head = HeadL();
  add(tracking);
  add(head);
  // Older commits are offered too, so that a server that does not know our newest ones still finds
  // a common point. If head H stands on X and X on the tracked T, the first walk adds T's
  // ancestors and the second adds only X, the rest being listed already.
  for (const git_oid& startID : {tracking, head}) {
    git_oid cur = startID;
    for (int i = 0; i < kHaveSteps && !git_oid_is_zero(&cur); ++i) {
      git_commit* c = nullptr;
      if (git_commit_lookup(&c, repo_.get(), &cur) != 0) break;
      bool hasParent = git_commit_parentcount(c) > 0;
      // The id lies inside the commit, so it is copied before the commit is freed.
      git_oid parent = hasParent ? *git_commit_parent_id(c, 0) : git_oid{};
      git_commit_free(c);
      if (!hasParent) break;
      add(parent);
      cur = parent;
    }
  }
  return out;
}

Result<std::vector<git_oid>> Builtin::NeededBlobsL(const git_oid& from, const git_oid& to) {
  auto treeOf = [&](const git_oid& id) REQUIRES(mu_) -> Result<git_oid> {
    // No commit, as on a first download, gives the zero id for that side of the comparison.
    if (git_oid_is_zero(&id)) return git_oid{};
    git_commit* c = nullptr;
    if (git_commit_lookup(&c, repo_.get(), &id) != 0) return Fail(GitError());
    git_oid t = *git_commit_tree_id(c);
    git_commit_free(c);
    return t;
  };
  git_oid a = TRY(treeOf(from));
  git_oid b = TRY(treeOf(to));
  std::vector<Change> changes;
  // Both trees have to be here to be compared, which is why Fetch calls this only after the
  // history pack has been stored.
  TRY(DiffTree("", changes, a, b));
  std::vector<git_oid> out;
  OidSet listed;
  for (const auto& c : changes) {
    // Leaves out what a checkout does not need at once: deleted files, the paths whose content
    // stays on the server, and paths that SafeRel rejects.
    if (c.status == 'D' || IsLazy(c.path) || !SafeRel(c.path)) continue;
    uint32_t mode = ParseMode(c.newMode);
    if (mode == 0120000 || mode == 0160000) continue;
    git_oid id = FromHex(c.newHash);
    // Two files with the same content share one id; `listed` keeps it from being asked for twice.
    if (listed.contains(id) || HasL(id)) continue;
    listed.insert(id);
    out.push_back(id);
  }
  return out;
}

Status Builtin::FetchBlobs(const Context& ctx, const std::vector<git_oid>& ids) {
  auto tr = TRY(Dial(CurrentSettings()));
  for (size_t start = 0; start < ids.size(); start += kBlobBatch) {
    // These reports count objects out of a total, while those DownloadPack makes under the same
    // phase count bytes with total 0. A display has to cope with both.
    Report("下载笔记内容", static_cast<int64_t>(start), static_cast<int64_t>(ids.size()));
    std::vector<git_oid> batch(ids.begin() + static_cast<long>(start),
                               ids.begin() + static_cast<long>(std::min(ids.size(), start + kBlobBatch)));
    auto ad = tr->Advertise(ctx, Service::Upload);
    if (!ad) return Fail(NetErr(ad.error()));
    auto file = DownloadPack(ctx, *tr, *ad, batch, {}, "", "下载笔记内容");
    if (!file) return Fail(file.error());
    if (!file->empty()) {
      // Each batch is stored before the next is fetched, so a failure in the third leaves the
      // first two in the repository, and the next fetch no longer lists their objects as needed.
      auto st = IngestFile(*file);
      ::unlink(file->c_str());
      if (!st) return Fail(Prefixed("写入下载的对象：", st.error()));
    }
  }
  Report("下载笔记内容", static_cast<int64_t>(ids.size()), static_cast<int64_t>(ids.size()));
  return Ok();
}

Status Builtin::FullFetch(const Context& ctx, const git_oid& tip) {
  auto tr = TRY(Dial(CurrentSettings()));
  auto ad = tr->Advertise(ctx, Service::Upload);
  if (!ad) return Fail(NetErr(ad.error()));
  // No haves are sent on purpose. The server would take everything under them as present here and
  // leave it out, but the files that earlier lazy downloads skipped are exactly what is wanted.
  auto file = DownloadPack(ctx, *tr, *ad, {tip}, {}, "", "下载完整仓库");
  if (!file) return Fail(file.error());
  if (file->empty()) return Ok();
  auto st = IngestFile(*file);
  ::unlink(file->c_str());
  if (!st) return Fail(Prefixed("写入下载的对象：", st.error()));
  return Ok();
}

Result<std::map<std::string, std::string>> Builtin::DownloadBlobs(const Context& ctx,
                                                                  const std::vector<git_oid>& ids) {
  // Contents by 40-digit id. The map can hold fewer entries than were asked for, or none at all,
  // without an error, so the caller has to check for each id.
  std::map<std::string, std::string> out;
  auto tr = TRY(Dial(CurrentSettings()));
  auto ad = tr->Advertise(ctx, Service::Upload);
  if (!ad) return Fail(NetErr(ad.error()));
  auto file = DownloadPack(ctx, *tr, *ad, ids, {}, "", "下载图片");
  if (!file) return Fail(file.error());
  if (file->empty()) return out;
  // Index the pack in a throw-away folder and read it from there: image contents go straight
  // into the work tree and never into the repository's storage.
  std::string dir = *file + ".d";
  std::error_code ec;
  fs::create_directories(dir, ec);
  // Every way out from here on has to run this, or the pack and its folder stay behind in the
  // temporary folder.
  auto cleanup = [&] {
    ::unlink(file->c_str());
    fs::remove_all(dir, ec);
  };
  git_indexer* idx = nullptr;
  if (git_indexer_new(&idx, dir.c_str(), 0, nullptr, nullptr) != 0) {
    cleanup();
    return Fail(Prefixed("解析下载的对象：", GitError()));
  }
  git_indexer_progress stats{};
  Status st = StreamFile(*file, [&](const char* data, size_t n) -> Status {
    if (git_indexer_append(idx, data, n, &stats) != 0) return Fail(GitError());
    return Ok();
  });
  if (st && git_indexer_commit(idx, &stats) != 0) st = Fail(GitError());
  // The indexer knows the pack's final name only after a successful commit, and it has to be asked
  // before it is freed.
  std::string idxPath = st ? dir + "/pack-" + git_indexer_name(idx) + ".idx" : "";
  git_indexer_free(idx);
  if (!st) {
    cleanup();
    return Fail(Prefixed("解析下载的对象：", st.error()));
  }
  git_odb* o = nullptr;
  git_odb_backend* be = nullptr;
  // An object database made of this one pack, apart from the repository's, so a read cannot find
  // an object that was not in this download.
  if (git_odb_new(&o) != 0 || git_odb_backend_one_pack(&be, idxPath.c_str()) != 0 ||
      git_odb_add_backend(o, be, 1) != 0) {
    Error e = GitError();
    if (o) git_odb_free(o);
    cleanup();
    return Fail(Prefixed("解析下载的对象：", e));
  }
  GitPtr<git_odb> odb(o);
  for (const auto& id : ids) {
    git_odb_object* obj = nullptr;
    // An id the server did not send is passed over, so the contents that did arrive are not lost
    // because of it.
    if (git_odb_read(&obj, o, &id) != 0) continue;
    if (git_odb_object_type(obj) == GIT_OBJECT_BLOB) {
      out[FullHex(id)] =
          std::string(static_cast<const char*>(git_odb_object_data(obj)), git_odb_object_size(obj));
    }
    git_odb_object_free(obj);
  }
  // The database holds the pack open; it is let go before its folder is deleted.
  odb.reset();
  cleanup();
  return out;
}

Result<Builtin::FetchResult> Builtin::Fetch(const Context& ctx, bool clone) {
  Settings s = CurrentSettings();
  if (textutil::TrimAscii(s.url).empty()) return Fail(ErrNoRemote);
  FetchResult res;
  git_oid tracking{};
  std::vector<git_oid> haves;
  bool lazy = false;
  // A first download has no tracked commit and no haves, so there is nothing to read under the
  // lock. LazyL expects the lock held, so its test is repeated here.
  if (clone) {
    res.branch = textutil::TrimAscii(s.branch);
    std::error_code ec;
    lazy = s.lazy && !fs::exists(Marker("nolazy"), ec);
  } else {
    MutexLock lock(mu_);
    TRY(EnterL());
    TRY(AdoptRemoteL());
    res.branch = RemoteBranchL();
    tracking = TrackingL();
    haves = HavesL();
    lazy = LazyL();
  }
  Report("连接服务器", 0, 0);
  auto tr = TRY(Dial(s));
  auto ad = tr->Advertise(ctx, Service::Upload);
  if (!ad) return Fail(NetErr(ad.error()));
  // A result with a zero tip is a success that found nothing, also for the two returns below.
  // Clone takes it as a remote with nothing to check out.
  if (ad->refs.empty()) return res;  // an empty remote
  if (clone) res.branch = PickBranch(*ad, res.branch);
  if (res.branch.empty()) return res;
  auto it = ad->refs.find("refs/heads/" + res.branch);
  if (it == ad->refs.end()) return res;
  git_oid tip = FromHex(it->second);
  // Nothing moved since the last fetch. This may be concluded from the tracking reference alone
  // because that is written only after everything needed has been stored.
  if (!git_oid_is_zero(&tracking) && git_oid_equal(&tracking, &tip)) {
    res.tip = tip;
    return res;
  }
  std::string filter = lazy && ad->Has("filter") ? "blob:none" : "";
  bool stored;
  {
    MutexLock lock(mu_);
    TRY(EnterL());
    // The commit can be here already, for example after a fetch that broke off before its last
    // step. The download is then skipped, but the needed files are still checked below. The
    // promisor setting comes before the download because IngestFile reads it to decide whether to
    // mark the new packs.
    stored = HasL(tip);
    // git reads the repository as a partial clone of origin from here on.
    if (!filter.empty()) TRY(MarkPromisorL());
  }
  if (!stored) {
    auto file = DownloadPack(ctx, *tr, *ad, {tip}, haves, filter, "下载历史");
    if (!file) return Fail(file.error());
    if (!file->empty()) {
      auto st = IngestFile(*file);
      ::unlink(file->c_str());
      if (!st) return Fail(Prefixed("写入下载的对象：", st.error()));
    }
  }
  if (!filter.empty()) {
    std::vector<git_oid> needed;
    {
      MutexLock lock(mu_);
      TRY(EnterL());
      needed = TRY(NeededBlobsL(tracking, tip));
    }
    if (!needed.empty()) {
      if (auto st = FetchBlobs(ctx, needed); !st) {
        // Only the server's refusal to give objects by id leads to the full download; a broken
        // connection is returned as it is and leaves lazy mode on.
        if (!IsNotOurRef(st.error())) return Fail(st.error());
        (void)WriteFileAtomic(Marker("nolazy"), kNoLazyText, 0644);
        TRY(FullFetch(ctx, tip));
      }
    }
  }
  {
    MutexLock lock(mu_);
    TRY(EnterL());
    // The reference moves last. If any step before fails, it keeps its old value, so the next
    // fetch does not take the shortcut above and completes what is missing. It is forced because
    // the remote's branch may have been rewritten.
    std::string ref = "refs/remotes/origin/" + res.branch;
    git_reference* r = nullptr;
    if (WithRefLock([&] {
          mu_.AssertHeld();
          return git_reference_create(&r, repo_.get(), ref.c_str(), &tip, 1, nullptr);
        }) != 0) {
      return Fail(GitError());
    }
    git_reference_free(r);
  }
  res.tip = tip;
  return res;
}

Status Builtin::Fetch(const Context& ctx) {
  auto start = Clock::now();
  auto res = Fetch(ctx, false);
  std::string engine = "builtin";
  if (!res) {
    log_.Debug(
        "git fetch failed",
        {{"engine", engine}, {"ms", MillisSince(start)}, {"err", MaskCredentials(res.error().Text())}});
    return Fail(res.error());
  }
  log_.Debug("git fetch",
             {{"engine", engine}, {"ms", MillisSince(start)}, {"tip", Short(FullHex(res->tip))}});
  return Ok();
}

// ---- push ----

void Builtin::MarkTheirsL(OidSet& theirs, const git_oid& treeID) {
  // The insertion also ends the recursion at a tree already marked, whose content was dealt with
  // the first time.
  if (!theirs.insert(treeID).second) return;
  git_tree* t = nullptr;
  // A tree of the remote's that cannot be read here is the remote's all the same; only what it
  // holds goes unmarked, and is sent if a new tree names it.
  if (git_tree_lookup(&t, repo_.get(), &treeID) != 0) return;
  GitPtr<git_tree> tree(t);
  for (size_t k = 0; k < git_tree_entrycount(t); ++k) {
    const git_tree_entry* e = git_tree_entry_byindex(t, k);
    uint32_t mode = git_tree_entry_filemode_raw(e);
    if (mode == 0160000) continue;
    if (mode == 040000)
      MarkTheirsL(theirs, *git_tree_entry_id(e));
    else
      theirs.insert(*git_tree_entry_id(e));
  }
}

// Where a new tree differs from the remote's tree at the same place, what the remote's held
// there is the remote's all the same: a moved article's files are not sent again.
void Builtin::MarkReplacedL(OidSet& theirs, std::set<std::string>& compared, const git_oid& mine,
                            const git_oid& base) {
  // Equal trees need no marks: WalkNew leaves out whatever a base holds at the same place.
  if (git_oid_equal(&mine, &base)) return;
  // Trees that stay the same over several new commits are compared once.
  std::string pair(reinterpret_cast<const char*>(mine.id), GIT_OID_RAWSZ);
  pair.append(reinterpret_cast<const char*>(base.id), GIT_OID_RAWSZ);
  if (!compared.insert(std::move(pair)).second) return;
  git_tree* m = nullptr;
  git_tree* b = nullptr;
  // When one of the trees cannot be read nothing is marked, which at worst makes the pack larger
  // than it needs to be.
  if (git_tree_lookup(&m, repo_.get(), &mine) != 0) return;
  GitPtr<git_tree> mineTree(m);
  if (git_tree_lookup(&b, repo_.get(), &base) != 0) return;
  GitPtr<git_tree> baseTree(b);
  for (size_t k = 0; k < git_tree_entrycount(b); ++k) {
    const git_tree_entry* e = git_tree_entry_byindex(b, k);
    uint32_t mode = git_tree_entry_filemode_raw(e);
    if (mode == 0160000) continue;
    const git_oid* id = git_tree_entry_id(e);
    const git_tree_entry* now = git_tree_entry_byname(m, git_tree_entry_name(e));
    // An unchanged entry is skipped by the walk anyway. Of the others a file is marked alone, a
    // folder that is still a folder is compared further down, and a folder that is gone or
    // replaced is marked whole. If a/x moved to b/x, x is marked while comparing a, and the walk
    // then finds it marked under b.
    if (now && git_oid_equal(git_tree_entry_id(now), id)) continue;
    if (mode != 040000) {
      theirs.insert(*id);
    } else if (now && git_tree_entry_filemode_raw(now) == 040000) {
      MarkReplacedL(theirs, compared, *git_tree_entry_id(now), *id);
    } else {
      MarkTheirsL(theirs, *id);
    }
  }
}

Result<std::string> Builtin::BuildPush(const git_oid& head, const git_oid& remoteTip) {
  MutexLock lock(mu_);
  TRY(EnterL());
  const OidSet* known = nullptr;
  // A zero tip means that the branch is new on the remote: `known` stays null, there are no bases,
  // and everything reachable is sent except files that are not here.
  if (!git_oid_is_zero(&remoteTip)) {
    // Someone else has pushed a commit this repository has not fetched, so the push is refused
    // before any pack is built.
    if (!HasL(remoteTip))
      return Fail(Error(ErrRejected, fmt::format("{}（远端有本地没有的提交）", ErrRejected.Text())));
    known = TRY(AncestorsL(remoteTip));
  }
  // The commits the remote lacks, and the remote's commits they stand on. Those hold everything
  // under their trees, so a new tree is walked only where it differs from theirs. (Comparing
  // each commit only with its parents is not enough: a tree that comes back later in history
  // would be taken as sent before it is.)
  OidSet objects;
  OidSet queued{head};
  std::vector<git_oid> stack{head};
  std::vector<git_oid> trees, bases;
  bool onRemoteTip = known == nullptr;
  while (!stack.empty()) {
    git_oid cur = stack.back();
    stack.pop_back();
    git_commit* c = nullptr;
    if (git_commit_lookup(&c, repo_.get(), &cur) != 0) return Fail(Prefixed("读取提交：", GitError()));
    GitPtr<git_commit> commit(c);
    // With the remote at B and local history A-B-C-D, the walk takes D and C and stops at B, whose
    // tree becomes the base. If the local branch was instead rebuilt as A-E, the walk takes E and
    // stops at A without meeting B, and the push is refused below because it would drop B.
    if (known && known->contains(cur)) {
      // Going down from the new tip, the first of the remote's commits met on any path to its
      // tip is the tip itself.
      onRemoteTip = onRemoteTip || git_oid_equal(&cur, &remoteTip);
      bases.push_back(*git_commit_tree_id(c));
      continue;
    }
    objects.insert(cur);
    trees.push_back(*git_commit_tree_id(c));
    for (unsigned i = 0; i < git_commit_parentcount(c); ++i) {
      git_oid pid = *git_commit_parent_id(c, i);
      if (queued.insert(pid).second) stack.push_back(pid);
    }
  }
  if (!onRemoteTip)
    return Fail(Error(ErrRejected, fmt::format("{}（远端的提交不在本地历史里）", ErrRejected.Text())));
  OidSet theirs;
  std::set<std::string> compared;
  for (const auto& t : trees) {
    // Every new tree is compared with every base. The `compared` set keeps this cheap, since most
    // folders are the same pair again from one commit to the next.
    for (const auto& b : bases) MarkReplacedL(theirs, compared, t, b);
  }
  auto unreadable = WalkNew(repo_.get(), trees, bases, [&](const git_oid& id, bool tree) {
    mu_.AssertHeld();  // the walk calls back under this function's lock
    // Applies to trees too: one that is marked as the remote's is left out with all under it, and
    // one already in `objects` has been walked.
    if (theirs.contains(id) || objects.contains(id)) return Take::Held;
    // A blob a lazy download left on the server is not here to send, and the server has it.
    if (!tree && !HasL(id)) return Take::Held;
    objects.insert(id);
    return Take::New;
  });
  if (unreadable) return Fail("读取树 {}：{}", FullHex(*unreadable), GitError().Text());
  git_packbuilder* p = nullptr;
  if (git_packbuilder_new(&p, repo_.get()) != 0) return Fail(GitError());
  GitPtr<git_packbuilder> pb(p);
  // Whole objects only: the pack is built from the list as it is, quickly, in one pass.
  git_packbuilder_set_threads(p, 1);
  for (const auto& id : objects) {
    if (git_packbuilder_insert(p, &id, nullptr) != 0) return Fail(Prefixed("打包要推送的对象：", GitError()));
  }
  auto file = TRY(TempFile(TmpDir(), "push-"));
  auto [path, fd] = file;
  struct Out {
    int fd;
    Status st = Ok();
  } outState{fd};
  // A C callback cannot capture, so the descriptor and the status travel through the payload
  // pointer. Returning -1 stops libgit2, and the reason for a failed write waits in `st`.
  int rc = git_packbuilder_foreach(
      p,
      [](void* buf, size_t size, void* payload) -> int {
        auto* o = static_cast<Out*>(payload);
        o->st = WriteAll(o->fd, std::string_view(static_cast<const char*>(buf), size));
        return o->st ? 0 : -1;
      },
      &outState);
  if (rc != 0 || !outState.st) {
    // A failed write has its own text; libgit2's last error is used only when the failure was its
    // own.
    Error e = outState.st ? GitError() : outState.st.error();
    ::close(fd);
    ::unlink(path.c_str());
    return Fail(Prefixed("打包要推送的对象：", e));
  }
  if (::close(fd) != 0) {
    // Saved at once, because the unlink that follows may overwrite errno.
    int e = errno;
    ::unlink(path.c_str());
    return Fail("{}", ErrnoText(e));
  }
  return path;
}

namespace {

Error PushErr(const Error& err) {
  Error e = NetErr(err);
  // A refused login is settled first, so that a message holding both kinds of phrase counts as a
  // login problem.
  if (e.Is(ErrAuth)) return e;
  std::string text = AsciiLower(err.Text());
  for (std::string_view phrase : {"non-fast-forward", "fetch first", "stale info", "cannot lock ref",
                                  "failed to update ref", "rejected"}) {
    if (text.find(phrase) != std::string::npos) return Classed(ErrRejected, err);
  }
  return err;
}

}  // namespace

Status Builtin::Push(const Context& ctx) {
  Settings s = CurrentSettings();
  if (textutil::TrimAscii(s.url).empty()) return Fail(ErrNoRemote);
  git_oid head{};
  std::string branch;
  {
    MutexLock lock(mu_);
    TRY(EnterL());
    TRY(AdoptRemoteL());
    // From here on the push is about this one commit. The lock is released for the network work,
    // and a commit made meanwhile is neither sent nor recorded as sent.
    head = HeadL();
    branch = RemoteBranchL();
  }
  // A library without a commit has nothing to push, and that is no error.
  if (git_oid_is_zero(&head) || branch.empty()) return Ok();
  auto tr = TRY(Dial(s));
  auto ad = tr->Advertise(ctx, Service::Receive);
  if (!ad) return Fail(NetErr(ad.error()));
  std::string ref = "refs/heads/" + branch;
  git_oid remoteTip{};
  if (auto it = ad->refs.find(ref); it != ad->refs.end()) remoteTip = FromHex(it->second);
  // Records that the remote's branch stands at the commit just pushed, not at whatever HEAD may be
  // by then. The next fetch compares this with the server and finds nothing to do.
  auto writeTracking = [&]() -> Status {
    MutexLock lock(mu_);
    TRY(EnterL());
    std::string name = "refs/remotes/origin/" + branch;
    git_reference* r = nullptr;
    if (WithRefLock([&] {
          mu_.AssertHeld();
          return git_reference_create(&r, repo_.get(), name.c_str(), &head, 1, nullptr);
        }) != 0) {
      return Fail(GitError());
    }
    git_reference_free(r);
    return Ok();
  };
  // The remote has the commit already, for example after a push whose answer was lost; only the
  // record is brought up to date.
  if (git_oid_equal(&remoteTip, &head)) return writeTracking();
  Report("准备推送", 0, 0);
  auto pack = TRY(BuildPush(head, remoteTip));
  Report("推送", 0, 0);
  auto start = Clock::now();
  // The tip from the advertisement goes along as the old value, so the remote can refuse the
  // update if its branch moved in the meantime.
  auto rep = tr->ReceivePack(ctx, *ad, ref, remoteTip, head, pack);
  ::unlink(pack.c_str());
  std::string engine = "builtin";
  std::optional<Error> failure;
  if (!rep) {
    failure = PushErr(rep.error());
  } else if (!rep->Ok()) {
    failure = PushErr(Error(rep->Text()));
    // A reference the server refused for a reason of its own is told with the server's words.
    if (rep->unpack == "ok") {
      // The general message is replaced only when the pack itself was accepted; otherwise the
      // fault lies with the pack and not with a reference.
      for (const auto& [name, why] : rep->refs) {
        if (why != "ok") failure = RefusedPush(why, rep->messages);
      }
    }
  }
  if (failure) {
    Error e = *failure;
    log_.Warn("git push failed",
              {{"engine", engine}, {"ms", MillisSince(start)}, {"err", MaskCredentials(e.Text())}});
    return Fail(e);
  }
  log_.Info("git push done",
            {{"engine", engine}, {"ms", MillisSince(start)}, {"commit", Short(FullHex(head))}});
  // If this fails an error is returned although the remote has the commit; the next push finds
  // both tips equal and only writes the record.
  return writeTracking();
}

// ---- first download ----

Status Builtin::WriteRemoteConfigL(const std::string& branch) {
  git_config* c = nullptr;
  if (git_repository_config(&c, repo_.get()) != 0) return Fail(GitError());
  GitPtr<git_config> cfg(c);
  (void)git_config_delete_multivar(c, "remote.origin.fetch", ".*");
  std::string url = RedactURL(textutil::TrimAscii(CurrentSettings().url));
  // The pattern "^$" matches no existing value, so the fetch rule is added rather than replacing
  // one. The old rules were deleted above, which leaves a single one however often this runs.
  if (git_config_set_string(c, "remote.origin.url", url.c_str()) != 0 ||
      git_config_set_multivar(c, "remote.origin.fetch", "^$", "+refs/heads/*:refs/remotes/origin/*") != 0 ||
      git_config_set_string(c, ("branch." + branch + ".remote").c_str(), "origin") != 0 ||
      git_config_set_string(c, ("branch." + branch + ".merge").c_str(), ("refs/heads/" + branch).c_str()) !=
          0) {
    return Fail(GitError());
  }
  return Ok();
}

Status Builtin::AdoptRemoteL() {
  std::string url = RedactURL(textutil::TrimAscii(CurrentSettings().url));
  std::string branch = BranchL();
  if (url.empty() || branch.empty()) return Ok();
  std::string had, upstream;
  {
    git_config* c = nullptr;
    if (git_repository_config_snapshot(&c, repo_.get()) != 0) return Fail(GitError());
    GitPtr<git_config> cfg(c);
    git_buf buf = GIT_BUF_INIT;
    // A key that is not set leaves the text empty, which below means that no remote was recorded
    // before.
    if (git_config_get_string_buf(&buf, c, "remote.origin.url") == 0) had.assign(buf.ptr, buf.size);
    git_buf_dispose(&buf);
    if (git_config_get_string_buf(&buf, c, ("branch." + branch + ".remote").c_str()) == 0)
      upstream.assign(buf.ptr, buf.size);
    git_buf_dispose(&buf);
  }
  // The usual case on each fetch and push: nothing changed, and the configuration file is not
  // written.
  if (had == url && upstream == "origin") return Ok();
  if (!had.empty() && had != url) {
    // The names are collected first and removed afterwards, so no reference disappears while the
    // iterator still runs over them.
    std::vector<std::string> stale;
    git_reference_iterator* it = nullptr;
    if (git_reference_iterator_glob_new(&it, repo_.get(), "refs/remotes/origin/*") != 0)
      return Fail(GitError());
    for (git_reference* r = nullptr; git_reference_next(&r, it) == 0;) {
      stale.emplace_back(git_reference_name(r));
      git_reference_free(r);
    }
    git_reference_iterator_free(it);
    for (const auto& name : stale) {
      if (WithRefLock([&] {
            mu_.AssertHeld();
            int rc = git_reference_remove(repo_.get(), name.c_str());
            // A reference that is already gone is as good as removed.
            return rc == GIT_ENOTFOUND ? 0 : rc;
          }) != 0) {
        return Fail(Prefixed("丢弃旧远端的跟踪引用：", GitError()));
      }
    }
    log_.Info("git remote changed", {{"engine", std::string("builtin")}, {"dropped", stale.size()}});
  }
  // The new address is written only after the old tracking references are gone. If a removal
  // fails, the old address is still on record and the next call starts the clean-up again.
  return WriteRemoteConfigL(branch);
}

Result<bool> Builtin::Clone(const Context& ctx) {
  Settings s = CurrentSettings();
  if (textutil::TrimAscii(s.url).empty()) return Fail(ErrNoRemote);
  std::string engine = "builtin";
  log_.Info("git clone start", {{"engine", engine}, {"lazy", s.lazy}, {"branch", s.branch}});
  auto start = Clock::now();
  // All steps run inside one function, so each early return ends at the same place below, where
  // the outcome is logged once.
  auto run = [&]() -> Result<bool> {
    std::error_code ec;
    fs::create_directories(root_ + "/.git", ec);
    if (ec) return Fail("创建 .git：{}", ec.message());
    char stamp[64];
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S%z", &tm);
    std::string text = stamp;
    // strftime gives the zone without a colon: "+0800" becomes "+08:00", and "+0000" becomes "Z".
    if (text.ends_with("+0000"))
      text = text.substr(0, text.size() - 5) + "Z";
    else if (text.size() > 5)
      text.insert(text.size() - 2, ":");
    // Written before anything else and removed only at the very end. While it exists the library
    // does not count as ready, so a download that broke off is not mistaken for a usable
    // repository.
    TRY(WriteFileAtomic(Marker("clone"), text, 0644));
    {
      // The lock is held for the setup only, because Fetch takes it again itself.
      MutexLock lock(mu_);
      TRY(InitL(std::string(textutil::TrimAscii(s.branch))));
    }
    auto res = TRY(Fetch(ctx, true));
    MutexLock lock(mu_);
    TRY(EnterL());
    std::string branch = res.branch.empty() ? "main" : res.branch;
    git_reference* r = nullptr;
    std::string target = "refs/heads/" + branch;
    // HEAD may name a branch that has no commit yet, so this also works for an empty remote: the
    // first local commit then creates the branch.
    if (WithRefLock([&] {
          mu_.AssertHeld();
          return git_reference_symbolic_create(&r, repo_.get(), "HEAD", target.c_str(), 1, nullptr);
        }) != 0) {
      return Fail(GitError());
    }
    git_reference_free(r);
    TRY(WriteRemoteConfigL(branch));
    // The remote is empty or has no such branch. The library is complete as it is, so the marker
    // goes and the caller learns that nothing was checked out.
    if (git_oid_is_zero(&res.tip)) {
      fs::remove(Marker("clone"), ec);
      return true;
    }
    if (WithRefLock([&] {
          mu_.AssertHeld();
          return git_reference_create(&r, repo_.get(), target.c_str(), &res.tip, 1, nullptr);
        }) != 0) {
      return Fail(GitError());
    }
    git_reference_free(r);
    // With no starting point every file of the tip counts as added, so the next step writes the
    // whole work tree. The index follows, since it describes what has been checked out by then.
    auto changes = TRY(ChangesL("", FullHex(res.tip)));
    TRY(MaterializeL(changes));
    SyncIndexL();
    fs::remove(Marker("clone"), ec);
    return false;
  };
  auto out = run();
  if (!out) {
    log_.Warn("git clone failed",
              {{"engine", engine}, {"ms", MillisSince(start)}, {"err", MaskCredentials(out.error().Text())}});
  } else {
    log_.Info("git clone done", {{"engine", engine}, {"empty", *out}, {"ms", MillisSince(start)}});
  }
  return out;
}

}  // namespace orvane::gitx
