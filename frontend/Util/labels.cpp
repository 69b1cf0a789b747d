/*
 * Turns the core's words into Chinese labels by two routes. Job steps, job states and connector
 * states arrive as Terms and go through a switch over their enum; the other vocabularies arrive as
 * plain text and are searched for in constant tables. Both routes end in a Lookup overload that
 * hands an unrecognised word back, so a new word from the core shows up untranslated instead of
 * vanishing. Results are owned strings and stay valid after the argument is gone.
 */
#include "Util/labels.h"

#include <utility>

namespace orvane::app::Labels {
namespace {

using Row = std::pair<std::string_view, std::string_view>;

// The match is exact and the first row wins: "mcp" gives "MCP", while "Mcp" comes back as it is.
// The array size is deduced, so a row can be added without touching a count.
template <size_t N>
std::string Lookup(const Row (&table)[N], std::string_view value) {
  for (const Row& row : table) {
    if (row.first == value) return std::string(row.second);
  }
  return std::string(value);
}

// A word of the job vocabulary: its label by the value, or the word itself when it is not one
// this app knows.
template <typename E>
std::string Lookup(const Term<E>& term, std::string_view (*label)(E)) {
  if (const auto& v = term.Known()) return std::string(label(*v));
  return term.Text();
}

// The switch has no default, so a compiler that warns about unhandled enumerators can point at a
// step added without a label. The return after it covers values outside the cases.
std::string_view StepLabel(jobs::Step step) {
  switch (step) {
    case jobs::Step::Normalize:
      return "识别链接";
    case jobs::Step::Fetch:
      return "抓取网页";
    case jobs::Step::Extract:
      return "提取正文";
    case jobs::Step::DedupURL:
      return "链接判重";
    case jobs::Step::DedupSource:
      return "来源判重";
    case jobs::Step::Images:
      return "下载图片";
    case jobs::Step::Verify:
      return "校验内容";
    case jobs::Step::DedupContent:
      return "内容判重";
    case jobs::Step::Classify:
      return "分类";
    case jobs::Step::Summarize:
      return "摘要";
    case jobs::Step::Write:
      return "写入笔记库";
    case jobs::Step::Git:
      return "同步 Git";
  }
  return jobs::Text(step);
}

std::string_view ConnectorStateLabel(ConnectorStatus state) {
  switch (state) {
    case ConnectorStatus::Connected:
      return "已连接";
    case ConnectorStatus::Connecting:
      return "连接中";
    case ConnectorStatus::Error:
      return "出错，重试中";
    case ConnectorStatus::CircuitOpen:
      return "已熔断";
    case ConnectorStatus::Stopped:
      return "未启用";
  }
  // Reached only by an enum value outside the cases, which gets an empty label here; an
  // unrecognised word never comes this far, since Lookup returns its text first.
  return "";
}

std::string_view JobStateLabel(jobs::State state) {
  switch (state) {
    case jobs::State::Queued:
      return "排队中";
    case jobs::State::Running:
      return "进行中";
    case jobs::State::Done:
      return "已收藏";
    // This label differs from Done's by one final character, which turns "collected" into
    // "collected before".
    case jobs::State::Duplicate:
      return "已收藏过";
    case jobs::State::Failed:
      return "失败";
    case jobs::State::NeedsDecision:
      return "待决策";
    case jobs::State::Cancelled:
      return "已取消";
    case jobs::State::Interrupted:
      return "已中断";
  }
  return jobs::Text(state);
}

constexpr Row kSources[] = {
    {"ui", "应用内"},         {"cli", "命令行"},      {"mcp", "MCP"},
    {"shortcut", "快捷指令"}, {"webhook", "Webhook"}, {"connector", "聊天"},
};

constexpr Row kClassifiers[] = {
    {"local", "本地分类"},   {"llm", "模型分类"},  {"manual", "指定分类"},
    {"created", "新建分类"}, {"fallback", "暂放"}, {"default", "未分类"},
};

// The key "default" also stands in kClassifiers with another label, so the tables cannot be merged
// into one.
constexpr Row kRoles[] = {
    {"default", "默认"},
    {"summary", "摘要 / 分类"},
    {"agent", "助手"},
    {"test", "连通测试"},
};

// The keys missing_summary and summary_missing are separate findings, a summary that is lacking
// and one that is empty, so neither row is a repeat of the other.
constexpr Row kAuditKinds[] = {
    {"category_mismatch", "分类与目录不一致"},
    {"count_mismatch", "篇数统计不一致"},
    {"dir_missing", "目录缺失"},
    {"dir_not_in_index", "目录未入索引"},
    {"duplicate_source", "来源重复"},
    {"duplicate_title", "标题重复"},
    {"image_missing", "图片缺失"},
    {"metadata_mismatch", "元数据不一致"},
    {"missing_article", "缺少正文文件"},
    {"missing_metadata", "缺少元数据文件"},
    {"missing_summary", "缺少摘要"},
    {"summary_missing", "摘要为空"},
    {"tags_missing", "缺少关键词"},
    {"no_url", "没有原文链接"},
    {"stray_file", "多余文件"},
    {"url_index_junk", "链接索引含无效项"},
    {"url_index_stale", "链接索引过期"},
    {"url_not_indexed", "链接未入索引"},
};

// No key is shared with kAuditKinds, so a repair passed to AuditKind comes back as the raw word.
constexpr Row kFixKinds[] = {
    {"recount", "重算篇数"},
    {"add_orphans", "把孤立目录加入索引"},
    {"prune_url_index", "清理链接索引里的无效项"},
    {"fill_url_index", "补全链接索引"},
    {"remove_ds_store", "删除 .DS_Store"},
    {"rename_summary_typo", "修正 summary 文件名"},
    {"rebuild_metadata", "按索引重建元数据"},
    {"align_category", "分类以所在目录为准"},
    {"restore_missing", "从 Git 历史恢复"},
    {"drop_dead_entries", "移除失效条目"},
};

constexpr Row kTools[] = {
    {"collect", "收藏文章"},       {"note", "记笔记"},       {"search", "搜索"},
    {"list", "列出文章"},          {"stats", "统计"},        {"read", "读取文章"},
    {"edit", "修改文章"},          {"category", "管理分类"}, {"recheck", "复查文章"},
    {"recollect", "重新抓取替换"}, {"audit", "体检笔记库"},  {"fix", "修复笔记库"},
    {"git", "Git 同步"},           {"peek", "预览链接"},     {"jobs", "查看任务"},
    {"ocr", "识别图片文字"},
};

}  // namespace

std::string Step(const Term<jobs::Step>& value) { return Lookup(value, StepLabel); }
std::string JobState(const Term<jobs::State>& value) { return Lookup(value, JobStateLabel); }
std::string Source(std::string_view value) {
  // This check has to come before the search: the table has no empty key, and Lookup would return
  // the empty text as it is.
  if (value.empty()) return "—";
  return Lookup(kSources, value);
}
std::string Classifier(std::string_view value) { return Lookup(kClassifiers, value); }
std::string ConnectorState(const Term<ConnectorStatus>& value) { return Lookup(value, ConnectorStateLabel); }
std::string Role(std::string_view value) { return Lookup(kRoles, value); }
std::string AuditKind(std::string_view value) { return Lookup(kAuditKinds, value); }
std::string FixKind(std::string_view value) { return Lookup(kFixKinds, value); }
std::string Tool(std::string_view value) { return Lookup(kTools, value); }

}  // namespace orvane::app::Labels
