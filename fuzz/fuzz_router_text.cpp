// How the chat router reads a message: command parsing, decision answers, link lists, the
// message fingerprint and the log summary, on arbitrary text. No crash, and the results keep
// their promises (a parsed command has a name, a chosen option belongs to the decision, links are
// distinct and non-empty, the fingerprint is 16 hex digits).
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "router/parse.h"
#include "router/router.h"

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace orvane::router;

  if (auto cmd = ParseCommand(text)) {
    Check(!cmd->name.empty());
    Check(cmd->args.size() <= text.size());
  }

  orvane::store::Decision d{
      .options = {{.id = "1", .label = "重试", .action = "retry"},
                  {.id = "2", .label = "贴正文", .action = "provide_text", .needsInput = true},
                  {.id = "3", .label = "存链接", .action = "link_only"},
                  {.id = "4", .label = "跳过", .action = "skip"}}};
  if (auto opt = MatchOption(d, text)) {
    bool found = false;
    for (const auto& o : d.options) found = found || o == *opt;
    Check(found);
  }
  (void)IsCancelWord(text);

  auto links = UniqueURLs({std::string(text.substr(0, text.size() / 2))}, text);
  std::set<std::string> seen;
  for (const auto& l : links) Check(!l.empty() && seen.insert(l).second);
  Check(StripURLs(text, links).size() <= text.size());

  std::string hash = HashOf(text);
  Check(hash.size() == 16);
  for (char c : hash) Check((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));

  Inbound msg{.text = std::string(text)};
  Check(!Describe(msg).empty());
  (void)ParseInt(text);
  return 0;
}
