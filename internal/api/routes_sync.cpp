// library/git_auth and the download of a library into the data folder: the remote's address and
// credentials, and the clone and local-reset requests the core answers itself.
#include "api/routes.h"
#include "events/bus.h"
#include "textutil/uri.h"

namespace orvane::api {
namespace {

// A key left out (or null) keeps what is stored; an empty text clears it.
struct GitAuthIn {
  std::optional<std::string> url;
  std::optional<std::string> username;
  std::optional<std::string> token;
  std::optional<std::string> authorName;
  std::optional<std::string> authorEmail;
  std::optional<bool> lazyAssets;
  template <typename F>
  void Fields(F&& f) {
    f("url", url), f("username", username), f("token", token), f("author_name", authorName),
        f("author_email", authorEmail), f("lazy_assets", lazyAssets);
  }
};

struct ResetLocalIn {
  bool force = false;
  template <typename F>
  void Fields(F&& f) {
    f("force", force);
  }
};

// The remote as stored: an http(s) address with a host and without credentials or fragment,
// or a repository folder on this computer (an absolute path or a file:// address, as a mounted
// network drive gives). Credentials belong in the token, which is kept sealed; an address is
// kept in the clear.
Result<std::string> NormalizeRemoteURL(std::string_view text) {
  text = textutil::TrimAscii(text);
  if (text.empty()) return std::string();
  if (text.find_first_of(std::string_view("\0\n\r", 3)) == std::string_view::npos) {
    if (text.starts_with("/")) return std::string(text);
    if (text.starts_with("file:///")) return std::string(text);
  }
  auto url = textutil::uri::Parse(text);
  if (!url || url->host.empty() || (url->scheme != "https" && url->scheme != "http")) {
    return std::unexpected(BadRequest("仓库地址需要是 https://… 的形式（手机端暂不支持 SSH 地址）"));
  }
  if (url->hasUser) {
    return std::unexpected(BadRequest("仓库地址里不要带用户名或密码，请把访问令牌填在「访问令牌」一栏"));
  }
  url->fragment.clear();
  url->rawFragment.clear();
  return textutil::uri::Print(*url);
}

Result<SyncView> GitAuth(const Services& app, const GitAuthIn& in) {
  std::optional<std::string> url;
  if (in.url) url = TRY(NormalizeRemoteURL(*in.url));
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
  return ViewSync(app.core->Cfg()->Get().library.sync);
}

}  // namespace

void Server::SyncRoutes() {
  if (!app_.core) return;
  Register("library/git_auth",
           Handle<GitAuthIn>([this](const Context&, const GitAuthIn& in) { return GitAuth(app_, in); }));
  Register("library/git_clone",
           Handle<Empty>([this](const Context&, const Empty&) -> Result<core::CloneState> {
             if (auto started = app_.core->StartClone(); !started) {
               return std::unexpected(BadRequest("{}", started.error().Text()));
             }
             return app_.core->CloneStatus();
           }));
  Register("library/clone_status",
           Handle<Empty>([this](const Context&, const Empty&) -> Result<core::CloneState> {
             return app_.core->CloneStatus();
           }));
  Register("library/clone_cancel",
           Handle<Empty>([this](const Context&, const Empty&) -> Result<core::CloneState> {
             app_.core->CancelClone();
             return app_.core->CloneStatus();
           }));
  Register("library/reset_local",
           Handle<ResetLocalIn>([this](const Context& ctx, const ResetLocalIn& in) -> Result<OkOut> {
             TRY(app_.core->ResetLocalLibrary(ctx, in.force));
             return OkOut{};
           }));
}

}  // namespace orvane::api
