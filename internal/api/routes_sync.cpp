// library/git_auth and the download of a library into the data folder: the remote's address and
// credentials, and the clone and local-reset requests the core answers itself.
#include "api/routes.h"
#include "events/bus.h"
#include "textutil/uri.h"

namespace orvane::api {
namespace {

// A key left out (or null) keeps what is stored; an empty text clears it.
struct gitAuthIn {
  std::optional<std::string> url;
  std::optional<std::string> username;
  std::optional<std::string> token;
  std::optional<std::string> authorName;
  std::optional<std::string> authorEmail;
  std::optional<bool> lazyAssets;
  template <typename F>
  void fields(F&& f) {
    f("url", url), f("username", username), f("token", token), f("author_name", authorName),
        f("author_email", authorEmail), f("lazy_assets", lazyAssets);
  }
};

struct resetLocalIn {
  bool force = false;
  template <typename F>
  void fields(F&& f) {
    f("force", force);
  }
};

// The remote as stored: an http(s) address with a host and without credentials or fragment.
// Credentials belong in the token, which is kept sealed; an address is kept in the clear.
Result<std::string> normalizeRemoteURL(std::string_view text) {
  text = textutil::TrimAscii(text);
  if (text.empty()) return std::string();
  auto url = textutil::uri::Parse(text);
  if (!url || url->host.empty() || (url->scheme != "https" && url->scheme != "http")) {
    return std::unexpected(badRequest("仓库地址需要是 https://… 的形式（手机端暂不支持 SSH 地址）"));
  }
  if (url->hasUser) {
    return std::unexpected(badRequest("仓库地址里不要带用户名或密码，请把访问令牌填在「访问令牌」一栏"));
  }
  url->fragment.clear();
  url->rawFragment.clear();
  return textutil::uri::Print(*url);
}

Result<syncView> gitAuth(const Services& app, const gitAuthIn& in) {
  std::optional<std::string> url;
  if (in.url) url = TRY(normalizeRemoteURL(*in.url));
  auto keepTrimmed = [](const std::optional<std::string>& value, std::string& field) {
    if (value) field = textutil::TrimAscii(*value);
  };
  // The settings manager seals the token before anything is kept or written.
  TRY(app.core->Cfg()->Update([&](config::Config& c) -> Status {
    config::SyncConfig& sync = c.library.sync;
    if (url) sync.url = *url;
    keepTrimmed(in.username, sync.username);
    keepTrimmed(in.token, sync.token);
    keepTrimmed(in.authorName, sync.authorName);
    keepTrimmed(in.authorEmail, sync.authorEmail);
    if (in.lazyAssets) sync.lazyAssets = *in.lazyAssets;
    return Ok();
  }));
  app.core->Bus().Publish("settings.changed");
  return viewSync(app.core->Cfg()->Get().library.sync);
}

}  // namespace

void Server::syncRoutes() {
  if (!app_.core) return;
  Register("library/git_auth",
           handle<gitAuthIn>([this](const Context&, const gitAuthIn& in) { return gitAuth(app_, in); }));
  Register("library/git_clone",
           handle<empty>([this](const Context&, const empty&) -> Result<core::CloneState> {
             if (auto started = app_.core->StartClone(); !started) {
               return std::unexpected(badRequest("{}", started.error().Text()));
             }
             return app_.core->CloneStatus();
           }));
  Register("library/clone_status",
           handle<empty>([this](const Context&, const empty&) -> Result<core::CloneState> {
             return app_.core->CloneStatus();
           }));
  Register("library/clone_cancel",
           handle<empty>([this](const Context&, const empty&) -> Result<core::CloneState> {
             app_.core->CancelClone();
             return app_.core->CloneStatus();
           }));
  Register("library/reset_local",
           handle<resetLocalIn>([this](const Context& ctx, const resetLocalIn& in) -> Result<okOut> {
             TRY(app_.core->ResetLocalLibrary(ctx, in.force));
             return okOut{};
           }));
}

}  // namespace orvane::api
