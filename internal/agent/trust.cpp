// The user's own words and the gate every model tool call passes. The model reads articles, web
// excerpts and job records that others wrote; only what the user typed can ask for links to be
// fetched, files to be read, articles to be deleted or categories to be changed.
#include <array>
#include <nlohmann/json.hpp>

#include "agent/agent.h"
#include "agent/tools_internal.h"
#include "library/library.h"
#include "textutil/runes.h"
#include "textutil/text.h"
#include "textutil/url.h"

namespace orvane::agent {
namespace {

// Entries are matched as substrings of lower-cased text, so Latin ones must be written in lower
// case; "remove" also matches "Removed".
constexpr std::array<std::string_view, 17> kDeleteWords{
    "删",   "移除",   "清掉",   "清除",  "清理",    "扔掉",  "丢掉",     "去掉",   "不要了",
    "销毁", "delete", "remove", "trash", "discard", "purge", "clean up", "get rid"};

// Cut-off stems cover several forms: "categor" matches category and categories, "reorgani" matches
// reorganize and reorganise.
constexpr std::array<std::string_view, 16> kCategoryWords{
    "分类",   "类别",    "合并",  "并入",   "归并",     "归类",     "整理", "改名",
    "重命名", "categor", "merge", "rename", "organize", "organise", "tidy", "reorgani"};

constexpr std::array<std::string_view, 7> kHealthTools{"audit",   "fix",       "read", "edit",
                                                       "recheck", "recollect", "git"};

// A null trust lifts the restriction: it counts as having mentioned the words. Otherwise one match
// anywhere in the user's text is enough.
template <size_t N>
bool Mentions(const Trust* trust, const std::array<std::string_view, N>& words) {
  if (!trust) return true;
  std::string lower = textutil::runes::Lower(trust->text);
  for (auto w : words) {
    if (lower.find(w) != std::string::npos) return true;
  }
  return false;
}

// The fields the gate looks at, read leniently: a value of the wrong type reads as absent.
struct CallFields {
  std::string kind;
  std::string action;
  // Optional, so that an absent dry_run can be told from an explicit false.
  std::optional<bool> dryRun;
  bool del = false;
};

// Arguments that do not parse give the defaults, which match none of the predicates below.
CallFields ReadFields(std::string_view args) {
  CallFields f;
  auto parsed = Args::Parse(args);
  if (!parsed) return f;
  (void)parsed->Get("kind", f.kind);
  (void)parsed->Get("action", f.action);
  (void)parsed->Get("dry_run", f.dryRun);
  (void)parsed->Get("delete", f.del);
  return f;
}

// Only an explicit dry_run of false counts as dropping; when it is absent or true the call is not
// treated as a removal.
bool DropsEntries(std::string_view name, const CallFields& f) {
  return name == "fix" && library::ParseRepairKind(f.kind) == library::RepairKind::DropDeadEntries &&
         f.dryRun.has_value() && !*f.dryRun;
}
bool ChangesCategories(std::string_view name, const CallFields& f) {
  return name == "category" && (f.action == "merge" || f.action == "delete");
}
bool RemovesContent(std::string_view name, const CallFields& f) {
  return (name == "edit" && f.del) || DropsEntries(name, f);
}

}  // namespace

// Both sides are compared as SourceKey results, the form TrustFrom stores. An empty key matches
// nothing.
bool UserGaveURL(const Trust* trust, std::string_view link) {
  if (!trust) return true;
  std::string key = textutil::SourceKey(link);
  return !key.empty() && trust->urls.contains(key);
}

bool UserGavePath(const Trust* trust, std::string_view path) {
  if (!trust) return true;
  std::string_view p = textutil::TrimSpace(path);
  // The empty check is needed because find on an empty string succeeds in any text.
  return !p.empty() && trust->text.find(p) != std::string::npos;
}

bool UserAskedDelete(const Trust* trust) { return Mentions(trust, kDeleteWords); }
bool UserAskedCategories(const Trust* trust) { return Mentions(trust, kCategoryWords); }

Trust TrustFrom(const std::vector<llm::Message>& history) {
  Trust t;
  for (const auto& m : history) {
    // The newline keeps the end of one message from running into the start of the next and forming
    // a word, path or link nobody typed.
    if (m.role == "user") t.text += m.content + "\n";
  }
  for (const auto& link : textutil::ExtractURLs(t.text)) {
    std::string key = textutil::SourceKey(link);
    if (!key.empty()) t.urls.insert(std::move(key));
  }
  return t;
}

bool HealthTool(std::string_view name) {
  return std::find(kHealthTools.begin(), kHealthTools.end(), name) != kHealthTools.end();
}

// Returns the refusal as JSON, or nullopt to let the call run. The checks go in order and the
// first refusal wins. A null trust lifts only the word checks; the health rules and the delete
// count still apply.
std::optional<std::string> Gate(std::string_view name, std::string_view args, const GateInput& in,
                                const Trust* trust, int& deletes) {
  CallFields f = ReadFields(args);
  if (in.health && !HealthTool(name)) return R"({"error":"体检修复任务不能使用这个工具"})";
  // In a health task a user reply takes the place of the delete words.
  if (in.health && !in.userReplied && (name == "recollect" || RemovesContent(name, f))) {
    return R"({"error":"这个操作必须先经用户确认：请在回答里写清要做什么、涉及哪几篇，然后结束本轮，等用户回复同意后再执行"})";
  }
  if (!in.health && RemovesContent(name, f) && !UserAskedDelete(trust)) {
    return R"({"error":"用户还没有要求删除或清理：先在回答里说明要删哪几篇、为什么，等用户明确同意后再做"})";
  }
  if (ChangesCategories(name, f) && !UserAskedCategories(trust)) {
    return R"({"error":"用户还没有要求调整分类：先在回答里说明要合并或删除哪个分类、为什么，等用户明确同意后再做"})";
  }
  // Only edit calls with delete set are counted. Starting from 0, five pass and the sixth is
  // refused; refused calls do not raise the count.
  bool deleting = name == "edit" && f.del;
  if (deleting && deletes >= 5) {
    return R"({"error":"本轮已经删除了不少文章，先停下：请在回答里说明情况，让用户确认后在下一轮继续"})";
  }
  if (deleting) ++deletes;
  return std::nullopt;
}

}  // namespace orvane::agent
