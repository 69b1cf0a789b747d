// library/git_*: the library's repository state, its first commit, manual sync, conflict
// decisions and history, and the images a lazy clone left on the remote.
#include <algorithm>
#include <limits>

#include "api/routes_library.h"
#include "library/library.h"

namespace orvane::api {
namespace {

struct GitResolveIn {
  std::string strategy;
  template <typename F>
  void Fields(F&& f) {
    f("strategy", strategy);
  }
};

struct GitLogIn {
  int64_t limit = 0;
  template <typename F>
  void Fields(F&& f) {
    f("limit", limit);
  }
};

struct GitLogOut {
  json::Value commits;
  template <typename F>
  void Fields(F&& f) {
    f("commits", commits);
  }
};

struct FetchAssetsOut {
  int64_t fetched = 0;
  template <typename F>
  void Fields(F&& f) {
    f("fetched", fetched);
  }
};

Result<json::Value> GitStatus(library::Syncing& l, const Context& ctx, const Empty&) {
  return AsJSON(l.GitStatus(ctx));
}

Result<json::Value> GitInit(library::Maintaining& l, const Context& ctx, const Empty&) {
  TRY(l.GitInit(ctx));
  return GitStatus(l, ctx, {});
}

// An unreachable remote is a result with "offline" set, not a failure.
Result<json::Value> GitSync(library::Syncing& l, const Context& ctx, const Empty&) {
  return AsJSON(TRY(l.GitSync(ctx)));
}

// The strategy is matched exactly: a misspelt one must not silently pick a side.
Result<json::Value> GitResolve(library::Maintaining& l, const Context& ctx, const GitResolveIn& in) {
  std::string strategy = in.strategy.empty() ? "agent" : in.strategy;
  if (strategy != "agent" && strategy != "ours" && strategy != "theirs") {
    return std::unexpected(BadRequest("strategy 只能是 agent / ours / theirs"));
  }
  return AsJSON(TRY(l.GitResolve(ctx, strategy)));
}

// The library bounds the limit itself; it only has to arrive without wrapping around.
Result<GitLogOut> GitLog(library::Maintaining& l, const Context& ctx, const GitLogIn& in) {
  int limit = static_cast<int>(std::clamp<int64_t>(in.limit, 0, std::numeric_limits<int>::max()));
  return GitLogOut{AsJSON(TRY(l.GitLog(ctx, limit)))};
}

Result<FetchAssetsOut> FetchAssets(library::Maintaining& l, const Context& ctx, const IDIn& in) {
  library::ArticleRef article = TRY(library::ResolveRef(l, in.id));
  return FetchAssetsOut{TRY(l.EnsureAssets(ctx, article.id))};
}

}  // namespace

void Server::LibraryGitRoutes() {
  if (!app_.core) return;
  core::App& app = *app_.core;
  Register("library/git_status", Handle<Empty>(OnLibrary<Empty>(app, GitStatus)));
  Register("library/git_init", Handle<Empty>(OnLibrary<Empty>(app, GitInit)));
  Register("library/git_sync", Handle<Empty>(OnLibrary<Empty>(app, GitSync)));
  Register("library/git_resolve", Handle<GitResolveIn>(OnLibrary<GitResolveIn>(app, GitResolve)));
  Register("library/git_log", Handle<GitLogIn>(OnLibrary<GitLogIn>(app, GitLog)));
  Register("library/fetch_assets", Handle<IDIn>(OnLibrary<IDIn>(app, FetchAssets)));
}

}  // namespace orvane::api
