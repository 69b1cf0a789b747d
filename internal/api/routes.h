// What the route groups share: the settings sections as the API shows and takes them, and the
// checks and helpers more than one group uses. Only the routes_*.cpp files include this.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/handle.h"
#include "config/config.h"
#include "core/core.h"
#include "textutil/ascii.h"

namespace orvane::api {

// The sections of the settings as the API shows them. Every field starts at its zero value: a
// section a client sends replaces the stored one, and a key it leaves out means false, 0 or "".
struct GitSection {
  bool enabled = false;
  bool autoPush = false;
  std::string remote;
  std::string branch;
  std::string commitTemplate;
  template <typename F>
  void Fields(F&& f) {
    f("enabled", enabled), f("auto_push", autoPush), f("remote", remote), f("branch", branch),
        f("commit_template", commitTemplate);
  }
};

struct CollectSection {
  std::string summaryMode;
  int64_t summaryInputChars = 0;
  std::string imagePolicy;
  int64_t maxImageMb = 0;
  std::string headlessBrowser;
  bool jinaFallback = false;
  bool classifyLLMFallback = false;
  bool ackOnReceive = false;
  std::optional<bool> autoNewCategory;
  int64_t maxCategories = 0;
  template <typename F>
  void Fields(F&& f) {
    f("summary_mode", summaryMode), f("summary_input_chars", summaryInputChars),
        f("image_policy", imagePolicy), f("max_image_mb", maxImageMb), f("headless_browser", headlessBrowser),
        f("jina_fallback", jinaFallback), f("classify_llm_fallback", classifyLLMFallback),
        f("ack_on_receive", ackOnReceive), f("auto_new_category", autoNewCategory),
        f("max_categories", maxCategories);
  }
};

struct NetworkSection {
  std::string proxy;
  template <typename F>
  void Fields(F&& f) {
    f("proxy", proxy);
  }
};

struct RouterSection {
  int64_t repeatWindowHours = 0;
  template <typename F>
  void Fields(F&& f) {
    f("repeat_window_hours", repeatWindowHours);
  }
};

struct LogSection {
  std::string level;
  int64_t retainDays = 0;
  int64_t errorRetainDays = 0;
  template <typename F>
  void Fields(F&& f) {
    f("level", level), f("retain_days", retainDays), f("error_retain_days", errorRetainDays);
  }
};

// The sync settings without their secrets: only whether a token is stored.
struct SyncView {
  std::string url;
  std::string username;
  std::string authorName;
  std::string authorEmail;
  bool lazyAssets = false;
  bool hasToken = false;
  template <typename F>
  void Fields(F&& f) {
    f("url", url), f("username", username), f("author_name", authorName), f("author_email", authorEmail),
        f("lazy_assets", lazyAssets), f("has_token", hasToken);
  }
};

GitSection ViewGit(const config::GitConfig& c);
CollectSection ViewCollect(const config::CollectConfig& c);
LogSection ViewLog(const config::LogConfig& c);
SyncView ViewSync(const config::SyncConfig& c);

// Checks a log section a client sent, normalising its level in place (kept even on failure).
Status ValidateLog(LogSection& section);
// Hands the stored log settings to the running log files.
void ApplyLogConfig(const Services& app);

}  // namespace orvane::api
