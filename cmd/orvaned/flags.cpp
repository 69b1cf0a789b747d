/*
 * Turns the argument words into a ParsedFlags and builds the usage text from the same table, so an
 * entry added to Defs() is both accepted and listed. ParseFlags splits each word into a name and
 * an optional value, finds the entry, and lets its setter write into Flags. The first error
 * returns through Bad, which carries default flags, not the ones read so far.
 */
#include "flags.h"

#include <fmt/format.h>

#include <charconv>
#include <functional>
#include <optional>
#include <string_view>

namespace orvane::daemon {
namespace {

struct FlagDef {
  std::string_view name;
  std::string_view kind;  // "string", "int" or "" for a switch
  std::string_view help;
  std::function<bool(Flags&, std::string_view)> set;  // false for a value it cannot take
};

std::optional<bool> ParseBool(std::string_view v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") return false;
  return std::nullopt;
}

bool SetSwitch(bool& target, std::string_view v) {
  auto b = ParseBool(v);
  if (b) target = *b;
  return b.has_value();
}

// Sorted by name, the order the usage lists them in.
const std::vector<FlagDef>& Defs() {
  // Built once and never changed, so the pointers Find returns stay valid.
  static const std::vector<FlagDef> kDefs = {
      {"home", "string", "数据目录（默认 $ORVANE_HOME，或系统配置目录下的 Orvane）",
       [](Flags& f, std::string_view v) {
         f.home = std::string(v);
         return true;
       }},
      {"no-connectors", "", "不启动 IM 连接器",
       [](Flags& f, std::string_view v) { return SetSwitch(f.noConnectors, v); }},
      {"port", "int", "监听端口（0 表示随机）",
       [](Flags& f, std::string_view v) {
         // The end check refuses trailing text: "80x" parses as 80 but stops at the x. Empty or
         // overflowing input sets err.
         auto [end, err] = std::from_chars(v.data(), v.data() + v.size(), f.port);
         return err == std::errc() && end == v.data() + v.size();
       }},
      {"version", "", "打印版本并退出", [](Flags& f, std::string_view v) { return SetSwitch(f.version, v); }},
      {"watch-stdin", "", "标准输入关闭时退出（由客户端拉起时使用）",
       [](Flags& f, std::string_view v) { return SetSwitch(f.watchStdin, v); }},
  };
  return kDefs;
}

const FlagDef* Find(std::string_view name) {
  for (const auto& def : Defs()) {
    if (def.name == name) return &def;
  }
  return nullptr;
}

ParsedFlags Bad(std::string error) {
  return {.outcome = ParsedFlags::Outcome::Bad, .error = std::move(error)};
}

}  // namespace

ParsedFlags ParseFlags(const std::vector<std::string>& args) {
  ParsedFlags parsed;
  size_t i = !args.empty() && args[0] == "serve" ? 1 : 0;
  for (; i < args.size(); ++i) {
    std::string_view word = args[i];
    // A lone "-" stops parsing too; the size check also keeps word[1] in range.
    if (word.size() < 2 || word[0] != '-') break;
    if (word == "--") break;
    std::string_view name = word.substr(word[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return Bad(fmt::format("bad flag syntax: {}", word));

    std::optional<std::string_view> value;
    // Only the first "=" splits, so "--home=/a=b" gives "/a=b". "--home=" gives an empty value,
    // which still counts as given.
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const FlagDef* def = Find(name);
    if (def == nullptr) {
      if (name == "h" || name == "help") return {.outcome = ParsedFlags::Outcome::Help};
      return Bad(fmt::format("flag provided but not defined: -{}", name));
    }
    // A switch never takes the next word: "--version false" turns version on, then parsing stops
    // at "false".
    if (def->kind.empty() && !value) value = "true";
    if (!value) {
      if (i + 1 >= args.size()) return Bad(fmt::format("flag needs an argument: -{}", name));
      // The next word is taken even if it begins with a dash: "--home --version" sets home to
      // "--version".
      value = args[++i];
    }
    if (!def->set(parsed.flags, *value)) {
      return Bad(fmt::format("invalid value \"{}\" for flag -{}: parse error", *value, name));
    }
  }
  return parsed;
}

std::string FlagUsage() {
  std::string text = "Usage of orvaned:\n";
  for (const auto& def : Defs()) {
    text += fmt::format("  -{}{}{}\n    \t{}\n", def.name, def.kind.empty() ? "" : " ", def.kind, def.help);
  }
  return text;
}

}  // namespace orvane::daemon
