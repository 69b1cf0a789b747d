// library/git_*: the library's repository state, its first commit, manual sync, conflict
// decisions and history, and the images a lazy clone left on the remote.
#include "api/routes_library.h"

#include <algorithm>
#include <limits>

#include "library/library.h"

namespace orvane::api {
namespace {

struct gitResolveIn {
  std::string strategy;
  template <typename F>
  void fields(F&& f) {
    f("strategy", strategy);
  }
};

struct gitLogIn {
  int64_t limit = 0;
  template <typename F>
  void fields(F&& f) {
    f("limit", limit);
  }
};

struct gitLogOut {
  json::Value commits;
  template <typename F>
  void fields(F&& f) {
    f("commits", commits);
  }
};

struct fetchAssetsOut {
  int64_t fetched = 0;
  template <typename F>
  void fields(F&& f) {
    f("fetched", fetched);
  }
};

Result<json::Value> gitStatus(library::Library& l, const Context& ctx, const empty&) {
  return asJSON(l.GitStatus(ctx));
}

Result<json::Value> gitInit(library::Library& l, const Context& ctx, const empty&) {
  TRY(l.GitInit(ctx));
  return gitStatus(l, ctx, {});
}

// An unreachable remote is a result with "offline" set, not a failure.
Result<json::Value> gitSync(library::Library& l, const Context& ctx, const empty&) {
  return asJSON(TRY(l.GitSync(ctx)));
}

// The strategy is matched exactly: a misspelt one must not silently pick a side.
Result<json::Value> gitResolve(library::Library& l, const Context& ctx, const gitResolveIn& in) {
  std::string strategy = in.strategy.empty() ? "agent" : in.strategy;
  if (strategy != "agent" && strategy != "ours" && strategy != "theirs") {
    return std::unexpected(badRequest("strategy 只能是 agent / ours / theirs"));
  }
  return asJSON(TRY(l.GitResolve(ctx, strategy)));
}

// The library bounds the limit itself; it only has to arrive without wrapping around.
Result<gitLogOut> gitLog(library::Library& l, const Context& ctx, const gitLogIn& in) {
  int limit = static_cast<int>(std::clamp<int64_t>(in.limit, 0, std::numeric_limits<int>::max()));
  return gitLogOut{asJSON(TRY(l.GitLog(ctx, limit)))};
}

Result<fetchAssetsOut> fetchAssets(library::Library& l, const Context& ctx, const idIn& in) {
  library::ArticleRef article = TRY(ref(l, in.id));
  return fetchAssetsOut{TRY(l.EnsureAssets(ctx, article.ID))};
}

}  // namespace

void Server::libraryGitRoutes() {
  if (!app_.core) return;
  core::App& app = *app_.core;
  Register("library/git_status", handle<empty>(onLibrary<empty>(app, gitStatus)));
  Register("library/git_init", handle<empty>(onLibrary<empty>(app, gitInit)));
  Register("library/git_sync", handle<empty>(onLibrary<empty>(app, gitSync)));
  Register("library/git_resolve", handle<gitResolveIn>(onLibrary<gitResolveIn>(app, gitResolve)));
  Register("library/git_log", handle<gitLogIn>(onLibrary<gitLogIn>(app, gitLog)));
  Register("library/fetch_assets", handle<idIn>(onLibrary<idIn>(app, fetchAssets)));
}

}  // namespace orvane::api
