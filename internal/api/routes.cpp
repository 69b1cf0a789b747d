/*
 * Starts route registration by calling one member function per route group, and copies stored
 * config sections into the records the API answers with. The View functions are pure copies from
 * config to record. Their designated initializers must follow the record's declaration order, and
 * a field left out there silently keeps its zero value.
 */
#include "api/routes.h"

#include <fmt/format.h>

#include "config/config.h"
#include "textutil/text.h"

namespace orvane::api {

void Server::Routes() {
  SystemRoutes();
  SettingsRoutes();
  ProviderRoutes();
  SyncRoutes();
  JobRoutes();
  AgentRoutes();
  ConnectorRoutes();
  LibraryRoutes();
  LibraryGitRoutes();
}

GitSection ViewGit(const config::GitConfig& c) {
  return {.enabled = c.enabled,
          .autoPush = c.autoPush,
          .remote = c.remote,
          .branch = c.branch,
          .commitTemplate = c.commitTemplate};
}

// `autoNewCategory` is optional in the record: when unset it is encoded as null, which a client
// can tell from false.
CollectSection ViewCollect(const config::CollectConfig& c) {
  return {.summaryMode = c.summaryMode,
          .summaryInputChars = c.summaryInputChars,
          .imagePolicy = c.imagePolicy,
          .maxImageMb = c.maxImageMb,
          .headlessBrowser = c.headlessBrowser,
          .jinaFallback = c.jinaFallback,
          .classifyLLMFallback = c.classifyLLMFallback,
          .ackOnReceive = c.ackOnReceive,
          .autoNewCategory = c.autoNewCategory,
          .maxCategories = c.maxCategories};
}

LogSection ViewLog(const config::LogConfig& c) {
  return {.level = c.level, .retainDays = c.retainDays, .errorRetainDays = c.errorRetainDays};
}

// The token itself is never copied, so "a", say, becomes just `has_token: true`.
SyncView ViewSync(const config::SyncConfig& c) {
  return {.url = c.url,
          .username = c.username,
          .authorName = c.authorName,
          .authorEmail = c.authorEmail,
          .lazyAssets = c.lazyAssets,
          .hasToken = !c.token.empty()};
}

}  // namespace orvane::api
