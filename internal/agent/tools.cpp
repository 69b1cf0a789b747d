// The tool table: registration, direct and model calls, argument decoding, article references.
#include <boost/stacktrace.hpp>
#include <nlohmann/json.hpp>

#include "agent/agent.h"
#include "agent/tools_internal.h"
#include "base/nesting.h"
#include "base/utf8.h"
#include "library/library.h"
#include "textutil/ascii.h"
#include "textutil/runes.h"
#include "textutil/text.h"

namespace orvane::agent {
namespace {

// Results longer than this reach the model cut, marked as cut.
constexpr size_t kMaxResultChars = 6000;

std::string_view KindName(const nlohmann::json& v) {
  if (v.is_object()) return "object";
  if (v.is_array()) return "array";
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "boolean";
  if (v.is_number()) return "number";
  return "null";
}

// Builds the message shared by the typed getters. A string given for an integer field "offset"
// reads: cannot decode string into field "offset" of type integer.
Error Mismatch(const nlohmann::json& v, std::string_view key, std::string_view want) {
  return Error(fmt::format("cannot decode {} into field \"{}\" of type {}", KindName(v), key, want));
}

}  // namespace

// Holds the decoded arguments. The value starts as an empty object and Parse hands out nothing but
// objects, so Find can look up and walk keys without checking the type.
struct Args::Impl {
  nlohmann::json value = nlohmann::json::object();
  // The value under key: the exact key first, else one that differs only in ASCII case.
  const nlohmann::json* Find(std::string_view key) const {
    auto it = value.find(std::string(key));
    if (it != value.end()) return &*it;
    // Reached only without an exact match. The walk follows the container's sorted key order, so
    // if "KIND" and "Kind" are both present and "kind" is asked for, "KIND" wins.
    for (auto i = value.begin(); i != value.end(); ++i) {
      if (textutil::AsciiLower(i.key()) == textutil::AsciiLower(key)) return &*i;
    }
    return nullptr;
  }
};

Args::Args() : impl_(std::make_unique<Impl>()) {}
Args::~Args() = default;
Args::Args(Args&&) noexcept = default;
Args& Args::operator=(Args&&) noexcept = default;

// Turns raw argument text into Args. Blank text counts as an empty object, so a tool without
// required arguments can be called with nothing.
Result<Args> Args::Parse(std::string_view raw) {
  std::string_view text = textutil::TrimSpace(raw);
  if (text.empty()) text = "{}";
  // Depth is measured on the raw text, before the parser builds a tree from it.
  if (TooDeep(text, kMaxArgDepth)) return Fail("arguments nested too deeply");
  Args args;
  // With exceptions switched off, a syntax error comes back as a discarded value, which the next
  // check turns into an ordinary failure.
  args.impl_->value = nlohmann::json::parse(text, nullptr, false);
  if (args.impl_->value.is_discarded()) return Fail("invalid JSON");
  if (!args.impl_->value.is_object()) {
    return Fail("cannot decode {} into the arguments of type object", KindName(args.impl_->value));
  }
  return args;
}

// An explicit null counts as absent, in line with the getters.
bool Args::Has(std::string_view key) const {
  const auto* v = impl_->Find(key);
  return v && !v->is_null();
}

// A missing or null value succeeds and leaves out untouched, so whatever the caller put there
// beforehand acts as the default. Only a value of the wrong type fails. The other getters follow
// the same rule.
Status Args::Get(std::string_view key, std::string& out) const {
  const auto* v = impl_->Find(key);
  if (!v || v->is_null()) return Ok();
  if (!v->is_string()) return Fail(Mismatch(*v, key, "string"));
  out = v->get<std::string>();
  return Ok();
}

Status Args::Get(std::string_view key, int64_t& out) const {
  const auto* v = impl_->Find(key);
  if (!v || v->is_null()) return Ok();
  // The parser stores non-negative integers as unsigned and negative ones as signed, so both forms
  // need a branch. A number written as 3.0 is a float and fails as a mismatch.
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    out = v->get<int64_t>();
    return Ok();
  }
  if (v->is_number_unsigned()) {
    auto n = v->get<uint64_t>();
    // Without this check, 9223372036854775808 would turn negative in the cast.
    if (n > static_cast<uint64_t>(INT64_MAX)) return Fail(Mismatch(*v, key, "integer (out of range)"));
    out = static_cast<int64_t>(n);
    return Ok();
  }
  return Fail(Mismatch(*v, key, "integer"));
}

Status Args::Get(std::string_view key, bool& out) const {
  const auto* v = impl_->Find(key);
  if (!v || v->is_null()) return Ok();
  if (!v->is_boolean()) return Fail(Mismatch(*v, key, "boolean"));
  out = v->get<bool>();
  return Ok();
}

Status Args::Get(std::string_view key, std::vector<std::string>& out) const {
  const auto* v = impl_->Find(key);
  if (!v || v->is_null()) return Ok();
  if (!v->is_array()) return Fail(Mismatch(*v, key, "array of strings"));
  // Collected separately so that a bad element halfway through leaves out unchanged.
  std::vector<std::string> items;
  for (const auto& item : *v) {
    if (item.is_null()) {
      // A null element becomes an empty string, which keeps the later elements at their positions.
      items.emplace_back();
      continue;
    }
    if (!item.is_string()) return Fail(Mismatch(item, key, "array of strings"));
    items.push_back(item.get<std::string>());
  }
  out = std::move(items);
  return Ok();
}

// Parses raw and passes the result to read, which pulls out the fields. Failures from either step
// get the same prefix, so the caller sees one kind of argument error.
Status Decode(std::string_view raw, const std::function<Status(const Args&)>& read) {
  auto args = Args::Parse(raw);
  if (!args) return Fail(Prefixed("参数格式错误：", args.error()));
  if (auto st = read(*args); !st) return Fail(Prefixed("参数格式错误：", st.error()));
  return Ok();
}

std::string EncodeCompact(const JSON& value) {
  // The replace handler substitutes invalid UTF-8 bytes; the default handler would throw on them.
  return textutil::EscapeJSONForHTML(value.dump(-1, ' ', false, JSON::error_handler_t::replace));
}

// Nesting of exactly max is still accepted.
bool TooDeep(std::string_view raw, int max) { return JSONNesting(raw) > max; }

// ---- schema ----

nlohmann::json Param::Descriptor() const {
  nlohmann::json d = {{"type", type}, {"description", description}};
  if (!enumValues.empty()) d["enum"] = enumValues;
  // Array parameters are described as lists of strings, the only element type the array getter
  // accepts.
  if (type == "array") d["items"] = {{"type", "string"}};
  return d;
}

// Builds the JSON schema text for a tool's parameters. The required list is left out when no
// parameter is mandatory.
std::string Obj(const std::vector<Param>& params) {
  nlohmann::json schema = {{"type", "object"}, {"properties", nlohmann::json::object()}};
  nlohmann::json required = nlohmann::json::array();
  for (const auto& p : params) {
    schema["properties"][p.name] = p.Descriptor();
    if (p.required) required.push_back(p.name);
  }
  if (!required.empty()) schema["required"] = required;
  return schema.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// ---- registry ----

Registry::Registry(Deps deps) : d_(std::move(deps)) {
  ToolCollect();
  ToolNote();
  ToolSearch();
  ToolList();
  ToolStats();
  ToolRead();
  ToolEdit();
  ToolCategory();
  ToolRecheck();
  ToolAudit();
  ToolFix();
  ToolGit();
  ToolPeek();
  ToolJobs();
  ToolRecollect();
  // Registered only when the dependency is set; otherwise the tool is not in the table.
  if (d_.ocr) ToolOCR();
}

void Registry::Add(Tool tool) {
  // The size before the push is the index the new tool will get. Adding a name twice redirects
  // lookups to the later tool, while the earlier one stays in tools_.
  by_[tool.name] = tools_.size();
  tools_.push_back(std::move(tool));
}

const Tool* Registry::Find(std::string_view name) const {
  auto it = by_.find(name);
  return it == by_.end() ? nullptr : &tools_[it->second];
}

// Runs a tool and returns its value uncut. Exceptions thrown by the tool are logged and become a
// failure, so they do not reach the caller.
Result<JSON> Registry::Run(const Context& ctx, std::string_view name, std::string_view args,
                           const Trust* trust) const {
  const Tool* tool = Find(name);
  if (!tool) return Fail("unknown tool {}", textutil::Quote(name));
  if (textutil::TrimSpace(args).empty()) args = "{}";
  try {
    return tool->run(ctx, trust, args);
  } catch (const std::exception& e) {
    d_.log.Error("tool panic", {{"tool", tool->name},
                                {"recover", std::string(e.what())},
                                {"stack", boost::stacktrace::to_string(boost::stacktrace::stacktrace())}});
    return Fail("工具 {} 内部错误：{}", tool->name, e.what());
  } catch (...) {
    d_.log.Error("tool panic", {{"tool", tool->name},
                                {"recover", std::string("unknown exception")},
                                {"stack", boost::stacktrace::to_string(boost::stacktrace::stacktrace())}});
    return Fail("工具 {} 内部错误：{}", tool->name, "unknown exception");
  }
}

Result<JSON> Registry::Run(const Context& ctx, std::string_view name, std::string_view args) const {
  return Run(ctx, name, args, nullptr);
}

// Wraps Run for callers that need text: every failure becomes a JSON object with an error field
// and a false flag.
CallResult Registry::Call(const Context& ctx, std::string_view name, std::string_view args,
                          const Trust* trust) const {
  if (!Find(name)) return {R"({"error":"unknown tool"})", false};
  auto value = Run(ctx, name, args, trust);
  if (!value) return {EncodeCompact(JSON{{"error", value.error().Text()}}), false};
  std::string text;
  try {
    text = EncodeCompact(*value);
  } catch (const std::exception&) {
    return {R"({"error":"encode failed"})", false};
  }
  // The limit counts characters, not bytes, so Chinese text is not cut early. The marker comes on
  // top of the limit, and a cut result is no longer complete JSON, yet it still counts as a
  // success.
  if (utf8::Count(text) > kMaxResultChars)
    text = textutil::TruncateRaw(text, kMaxResultChars) + "…[truncated]";
  return {std::move(text), true};
}

// Tells two cases apart: no library source was supplied at all, or the source currently yields no
// library.
Result<std::shared_ptr<library::Assisting>> Registry::Lib() const {
  if (!d_.lib) return Fail("笔记库未配置");
  auto lib = d_.lib();
  if (!lib) return Fail("还没有设置笔记库");
  return lib;
}

// Accepts an optional sign followed by decimal digits only. Spaces, a lone sign and empty text
// give nullopt.
std::optional<int64_t> ParseInt(std::string_view text) {
  if (text.empty()) return std::nullopt;
  size_t i = 0;
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    i = 1;
  }
  if (i == text.size()) return std::nullopt;
  int64_t n = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    // Tests before multiplying, since signed overflow is undefined. With n at 922337203685477580,
    // a next digit of 7 passes and 8 is refused. The limit applies before the sign, so INT64_MIN
    // is refused too.
    if (n > (INT64_MAX - (text[i] - '0')) / 10) return std::nullopt;
    n = n * 10 + (text[i] - '0');
  }
  return negative ? -n : n;
}

// Rebuilds an object with its keys in byte order. Only the top level is sorted; nested objects are
// copied as they are, and a non-object comes back unchanged.
JSON Sorted(const JSON& object) {
  if (!object.is_object()) return object;
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  JSON out = JSON::object();
  for (const auto& k : keys) out[k] = object.at(k);
  return out;
}

std::string Cut(std::string_view text, int n) { return textutil::Truncate(text, n); }

}  // namespace orvane::agent
