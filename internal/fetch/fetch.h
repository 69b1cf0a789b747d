// Turning one link into one captured page, or into a verdict that says why there is none.
//
//   auto fetcher = fetch::New({.proxy = settings.proxy, .headlessBrowser = true, .jinaFallback = true});
//   fetch::Outcome out = fetcher.Fetch(ctx, link, [&](const fetch::Attempt& a) { progress(a); });
//   fetcher.Close();
//   if (out.OK()) Extract(*out.page);        // extraction calls out.page->Doc()
//   else          tellUser(out.message);     // "blocked", "empty", "gone" or "error"
//
// A fetch climbs a ladder of attempts: plain HTTP with a couple of user agents, then a headless
// browser, then a public reader service that answers Markdown. Every result is judged (usable,
// empty, blocked, gone); the first usable or gone page ends the climb. Fetch never fails: every
// failure ends up in the Outcome.
//
// Everything that leaves the machine goes through the outbound guard: the plain requests, the
// reader service, and the headless browser, which may only talk through a guarding proxy inside
// this process, so neither a redirect nor a script in a page can reach this computer or the
// private network behind it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/words.h"
#include "netguard/netguard.h"

namespace orvane::html {
class Node;
}

namespace orvane::fetch {

// The kind of a link: WeChat for a WeChat public-article link, Web for any other.
enum class Kind { Web, WeChat };
// "web" or "wechat".
std::string_view ToText(Kind kind);

// What became of a page or of a whole fetch.
enum class Verdict {
  Ok,       // a usable page
  Empty,    // no article text
  Blocked,  // a verification or anti-crawler page
  Gone,     // deleted or no longer reachable
  Error,    // no page at all
};
// The texts the API and the job steps' details send; the app decodes the same words.
inline constexpr Word<Verdict> kVerdicts[] = {
    {Verdict::Ok, "ok"},     {Verdict::Empty, "empty"}, {Verdict::Blocked, "blocked"},
    {Verdict::Gone, "gone"}, {Verdict::Error, "error"},
};
std::string_view ToText(Verdict verdict);

// User agents, also sent by the article image download.
inline constexpr std::string_view kWeChatUserAgent =
    "Mozilla/5.0 (iPhone; CPU iPhone OS 17_4 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) "
    "Mobile/15E148 "
    "MicroMessenger/8.0.50(0x18003230) NetType/WIFI Language/zh_CN";
inline constexpr std::string_view kIPhoneUserAgent =
    "Mozilla/5.0 (iPhone; CPU iPhone OS 17_4 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) "
    "Version/17.4 "
    "Mobile/15E148 Safari/604.1";
inline constexpr std::string_view kDesktopUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.0.0 "
    "Safari/537.36";

// Bodies and browser output beyond this are dropped, unless the options say otherwise.
inline constexpr size_t kMaxBody = 12 << 20;

struct Options {
  // Proxy for every request and for the browser. Empty: the environment's proxy settings for the
  // plain requests, and no proxy for the browser.
  std::string proxy;
  // The browser step may be used.
  bool headlessBrowser = false;
  // The browser the user chose; blank means FindChrome looks for one.
  std::string chromePath;
  // Parent of the browser's throw-away profile folders; empty means the system's temporary folder.
  std::string tempDir;
  // The reader-service step may be used.
  bool jinaFallback = false;
  // Time limit of each plain request; zero or less means 25 seconds.
  std::chrono::milliseconds timeout{0};
  // Bodies and browser output beyond this many bytes are dropped; zero means 12 MiB.
  size_t maxBody = 0;
  // How host names are looked up by every guarded connection of this fetcher.
  netguard::Resolver resolve = netguard::SystemResolver();
};

// One captured page. Copies share the parsed document.
class Page {
 public:
  Page(std::string url, std::string method, std::string html, bool markdown = false);

  std::string url;     // for plain HTTP, where the redirects ended
  std::string method;  // "http", "chrome", "jina", or "provided" for HTML the user supplied
  std::string html;    // UTF-8 HTML, or the reader service's Markdown when `markdown` is set
  bool markdown = false;
  // The page went on past the read limit (Options::maxBody) and `html` holds only its start.
  bool cut = false;

  // The document root of `html`, parsed on the first call; every later call (from any thread)
  // gives what the first one gave. The tree lives as long as any copy of this page. A parse whose
  // context ends is given up, and the page then stays without a tree.
  Result<html::Node*> Doc(const Context& ctx) const;
  Result<html::Node*> Doc() const { return Doc(Context()); }

 private:
  struct Parsed;
  std::shared_ptr<Parsed> parsed_;
};

// One capture attempt.
struct Attempt {
  std::string method;  // the step's name
  Verdict verdict = Verdict::Error;
  std::string reason;
  int64_t bytes = 0;  // byte length of the page text; 0 when the attempt failed
  int64_t ms = 0;     // whole milliseconds the attempt took
};

// The attempt as a JSON object: "method", "verdict", "reason" (left out when empty), "bytes", "ms".
std::string ToJSON(const Attempt& attempt);

struct Outcome {
  std::optional<Page> page;  // only with verdict "ok"
  Kind kind = Kind::Web;
  Verdict verdict = Verdict::Error;
  std::string message;  // for the user; empty when the verdict is "ok"
  std::vector<Attempt> attempts;
  // The link leads to a file (a PDF, a picture) rather than a page: no other step and no second
  // try can make an article of it.
  bool notAPage = false;

  bool OK() const { return page.has_value() && verdict == Verdict::Ok; }
};

// Safe to use from several threads at once; it keeps no state of a fetch. Copies share their
// connections.
class Fetcher {
 public:
  // report, when given, is called on the calling thread once per attempt, as it finishes.
  Outcome Fetch(const Context& ctx, std::string_view link,
                const std::function<void(const Attempt&)>& report = {}) const;
  // Lets go of kept connections; the fetcher still works afterwards.
  void Close() const;

 private:
  friend Fetcher New(Options opt);
  struct State;
  std::shared_ptr<State> state_;
};

Fetcher New(Options opt);

Kind KindOf(std::string_view link);

// A browser executable found on this machine, or "" when there is none. ORVANE_CHROME, when it
// names an existing path, wins. The search runs once per process.
std::string FindChrome();

// ---- the page judge ----

struct Judgement {
  Verdict verdict = Verdict::Error;
  std::string reason;  // a short code such as "too_short" or "challenge:captcha"; may be empty
};

// Never fails: a page that cannot be read is "blocked" with "html_parse_error".
Judgement Judge(const Context& ctx, Kind kind, const Page& page);
inline Judgement Judge(Kind kind, const Page& page) { return Judge(Context(), kind, page); }

// Depth-first, in document order, starting with the node itself; nullptr when nothing matches
// (also for a null node).
html::Node* FindByID(const html::Node* node, std::string_view id);
html::Node* FindTag(const html::Node* node, std::string_view tag);
// The trimmed text of the first "title" element, or "".
std::string TitleOf(const html::Node* node);
// The text a reader sees, as one line: scripts, styles and the like left out, block ends and
// every kind of white space turned into single spaces (runs are kept), zero-width marks dropped.
std::string VisibleText(const html::Node* node);

}  // namespace orvane::fetch
