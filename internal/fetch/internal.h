// What the files of the fetch package share. Not part of its interface; tests use it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "fetch/fetch.h"
#include "netguard/netguard.h"
#include "textutil/ascii.h"
#include "textutil/text.h"

namespace orvane::fetch {

// A step that ends in this error makes its attempt "gone"; the message is the reason.
inline constexpr ErrorKind ErrGone{"gone"};

// ---- text helpers ----

// The first n characters (see base/utf8.h for how broken bytes count).
std::string_view FirstRunes(std::string_view s, size_t n);
using textutil::AsciiLower;
using textutil::TrimSpace;
// Zero-width spaces and byte-order marks dropped, every white-space character made one space.
std::string FlattenSpace(std::string_view s);
// True when s is well-formed UTF-8, allowing a sequence cut short at its very end.
bool ValidUTF8Prefix(std::string_view s);

// ---- the ladder ----

struct Step {
  std::string name;
  std::function<Result<Page>(const Context&)> run;
};

// The reason text of a failed attempt: long messages keep only what follows their last ": ",
// and no reason is longer than 160 bytes.
std::string ShortErr(const Error& err);

// True when the reader service may be asked for the link: a public IP address or a dotted name
// outside the usual private suffixes.
bool PublicURL(std::string_view link);

// True when the link carries a user name, a password or a query parameter that looks like a key.
bool CarriesCredentials(std::string_view link);

// The raw body as UTF-8: a byte-order mark, the content type's charset, a <meta> declaration in
// the first 1024 bytes, then UTF-8 when those bytes are valid UTF-8, then detection by the text
// itself, then windows-1252.
std::string DecodeBody(std::string_view raw, std::string_view contentType);

// The encoding (our converter name) that DecodeBody would choose.
std::string SniffEncoding(std::string_view raw, std::string_view contentType);

// The encoding a <meta> element in the first 1024 bytes declares, "" when none.
std::string PrescanMeta(std::string_view raw);

// ---- the browser ----

// The browser the options name, or FindChrome's answer.
std::string ChromeBin(const Options& opt);

// One headless browser run: the DOM of the page after its scripts had their time.
Result<Page> ChromeDump(const Context& ctx, const Options& opt, std::string_view link,
                        std::string_view userAgent);

// The browser's command line, without the executable.
std::vector<std::string> ChromeArgs(const std::string& profile, std::string_view userAgent, int proxyPort,
                                    std::string_view link);

// A forward proxy on 127.0.0.1 for the browser. Every connection it is asked to make (CONNECT
// tunnels and plain http requests alike) is checked like any other outbound connection: loopback,
// link-local and metadata addresses are refused always, private ones unless allowPrivate. It
// connects to the addresses it checked, so a name cannot resolve differently afterwards, and
// forwards through the user's proxy when one is set, so the browser never sees its credentials.
class GuardProxy {
 public:
  struct Settings {
    Context ctx;                // stops the proxy's lookups and connections when it ends
    bool allowPrivate = false;  // private addresses may be reached (the page itself is private)
    std::string upstream;       // the user's proxy ("http://user:pw@host:port", "socks5://..."); "" for none
    netguard::Resolver resolve;
  };

  static Result<std::unique_ptr<GuardProxy>> Start(Settings settings);
  // Closes the listener and every open connection and waits for their threads.
  ~GuardProxy();
  GuardProxy(const GuardProxy&) = delete;
  GuardProxy& operator=(const GuardProxy&) = delete;

  int Port() const;
  // How many connections were refused by the address rules so far.
  int Refused() const;

 private:
  struct Impl;
  explicit GuardProxy(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvane::fetch
