// Arbitrary bodies for the routes that change and read the settings, the job store and the
// conversations, served by a real core on a scratch data folder: every answer is one JSON value
// (or the error envelope), and no answer ever carries a secret the core stored: neither the
// plain keys the target saved at start nor any sealed value the settings file holds now (a body
// may store new ones). A sealed value that some body sent, now or before, is not a leak where it
// comes back: the fuzzer learns the stored values from this target's own comparisons and may
// send one as, say, a provider's name, which every later list then shows. A body that carries
// one of the plain keys is not run, for the same reason.
//
// Input: one byte that picks the route, then the body.
#include <re2/re2.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "api/server.h"
#include "base/file.h"
#include "core/core.h"
#include "httpx/server.h"

namespace {

using namespace orvane;

constexpr std::string_view kToken = "f00dfeed";

constexpr std::string_view kRoutes[] = {
    "settings/update",    "settings/get",        "providers/save",   "providers/delete",
    "providers/set_role", "providers/list",      "library/git_auth", "jobs/list",
    "jobs/get",           "jobs/delete",         "system/logs",      "system/info",
    "system/log_files",   "agent/conversations", "agent/messages",   "agent/rename",
    "connectors/logs",    "usage/summary",
};

// Plain secrets the target stores before the first input.
constexpr std::string_view kProviderKey = "fuzz-provider-key-6b1d0c";
constexpr std::string_view kGitToken = "fuzz-git-token-93e4a7";

char folder[] = "/tmp/orvane-fuzz-routes-XXXXXX";

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

httpx::ResponseRecorder Call(api::Server& server, std::string_view route, std::string body) {
  httpx::Request request;
  request.method = "POST";
  request.path = request.target = "/v1/" + std::string(route);
  request.headers.Add("Host", "127.0.0.1");
  request.headers.Add("Authorization", "Bearer " + std::string(kToken));
  request.body = std::move(body);
  httpx::ResponseRecorder answer;
  server.Serve(answer, request);
  return answer;
}

api::Server& TheServer() {
  static api::Server* server = [] {
    Check(::mkdtemp(folder) != nullptr);
    std::atexit([] { std::filesystem::remove_all(folder); });
    ::setenv("ORVANE_MASTER_KEY", "a2tra2tra2tra2tra2tra2tra2tra2tra2tra2tra2s=", 1);
    auto app = core::App::Open(folder, "fuzz", {.connectors = false});
    Check(app.has_value());
    api::Services services;
    services.core = app->release();
    auto* made = new api::Server(services, std::string(kToken), [] {});
    auto saved = Call(*made, "providers/save",
                      R"({"name":"p1","kind":"openai","base_url":"https://api.example.com/v1","api_key":")" +
                          std::string(kProviderKey) + R"("})");
    auto auth = Call(*made, "library/git_auth", R"({"token":")" + std::string(kGitToken) + R"("})");
    Check(saved.StatusCode() == 200 && auth.StatusCode() == 200);
    return made;
  }();
  return *server;
}

constexpr std::string_view kSealedMark = "enc:v1:";

// Every sealed value the settings file holds right now.
std::vector<std::string> StoredSealed() {
  static const re2::RE2 kSealed(R"((enc:v1:[A-Za-z0-9+/=_-]+))");
  std::vector<std::string> out;
  auto text = ReadFile(std::filesystem::path(folder) / "config.toml");
  if (!text) return out;
  re2::StringPiece input(*text);
  std::string value;
  while (re2::RE2::FindAndConsume(&input, kSealed, &value)) out.push_back(value);
  return out;
}

// The body as sent and every key and string it holds as the core decodes them: a name written
// with escapes ("enc\u003av1:...") is stored as the plain text, which the raw body never shows.
// Every key and string is seen as it is read, duplicates and those before a syntax error too.
std::vector<std::string> SentTexts(std::string_view body) {
  std::vector<std::string> texts{std::string(body)};
  (void)nlohmann::json::parse(
      body,
      [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        if ((event == nlohmann::json::parse_event_t::key || event == nlohmann::json::parse_event_t::value) &&
            parsed.is_string())
          texts.push_back(parsed.get_ref<const std::string&>());
        return true;
      },
      false);
  return texts;
}

// Text in lower case with every run of other characters than a-z and 0-9 made one "-", as the
// core makes a provider's id of its name.
std::string Folded(std::string_view text) {
  std::string out;
  for (char ch : text) {
    char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if ((lower >= 'a' && lower <= 'z') || (lower >= '0' && lower <= '9'))
      out += lower;
    else if (out.empty() || out.back() != '-')
      out += '-';
  }
  return out;
}

// Whether a body carries one of the plain keys, as written, escaped, or in a form the core turns
// into it (a name "Fuzz Provider Key ..." gives that id). Such a body is not run: the fuzzer
// learns the keys from this target's own comparisons, and a key stored as a name or an id comes
// back in every later list by right, which would hide a real leak of it from then on.
bool CarriesPlainKey(const std::vector<std::string>& texts) {
  for (const auto& text : texts) {
    std::string folded = Folded(text);
    if (folded.find(Folded(kProviderKey)) != std::string::npos ||
        folded.find(Folded(kGitToken)) != std::string::npos)
      return true;
  }
  return false;
}

// The text from each sealed mark any body sent to the end of that text: a stored value the
// callers sent starts one of them.
std::set<std::string>& SentSealed() {
  static std::set<std::string> sent;
  return sent;
}

void NoteSent(const std::vector<std::string>& texts) {
  for (std::string_view text : texts) {
    for (size_t at = text.find(kSealedMark); at != std::string_view::npos;
         at = text.find(kSealedMark, at + 1))
      SentSealed().emplace(text.substr(at));
  }
}

bool WasSent(const std::string& sealed) {
  auto it = SentSealed().lower_bound(sealed);
  return it != SentSealed().end() && it->starts_with(sealed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string sent(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto texts = SentTexts(sent);
  if (CarriesPlainKey(texts)) return 0;
  auto answer = Call(TheServer(), kRoutes[data[0] % std::size(kRoutes)], std::move(sent));

  std::string_view body = answer.Body();
  Check(answer.StatusCode() != 0 && !body.empty() && body.back() == '\n');
  Check(body.find(kProviderKey) == std::string_view::npos && body.find(kGitToken) == std::string_view::npos);
  // A stored sealed value may come back only where a caller sent it (a name it chose, say).
  NoteSent(texts);
  for (const auto& sealed : StoredSealed())
    Check(body.find(sealed) == std::string_view::npos || WasSent(sealed));
  auto value = nlohmann::json::parse(body, nullptr, false);
  Check(!value.is_discarded());
  if (answer.StatusCode() != 200) {
    Check(value.is_object() && value.size() == 1 && value["error"]["code"].is_string() &&
          value["error"]["message"].is_string());
  }
  return 0;
}
