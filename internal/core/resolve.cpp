// Sync conflicts decided by the assistant's model: the open conflicts go out as JSON with a fixed
// instruction, the decisions come back as they are. Checking them against the conflicts and
// asking again is the library sync's work.
#include <nlohmann/json.hpp>

#include "core/core.h"
#include "library/library.h"
#include "llm/llm.h"

namespace orvane::core {
namespace {

// The keys and kinds named here must agree with what UnitJSON writes and DecodeDecisions reads, so
// a renamed key has to change in both places. The raw string ends at the first ASCII closing
// parenthesis followed by a double quote, a pair the text itself must therefore not contain.
constexpr std::string_view kResolverInstruction =
    R"(你是 Orvane 的同步冲突解决助手。Orvane 是一个个人知识库，收藏的文章保存在一个 git 仓库里，手机上和电脑上各有一份副本。两台设备在不同时间改动了同一处内容，自动合并失败了，现在由你决定如何合并。

每个冲突都有三个版本："base"（共同祖先）、"ours"（本地）和 "theirs"（远端副本）。每个冲突都必须给出一个决定。

"choice" 只能是以下三个值之一："ours" 保留本地版本；"theirs" 采用远端版本；"merged" 把两边有价值的内容合成一个新版本，写在 "content" 里。

原则：两边都改了有价值的内容时，优先合并：标题取更完整的写法，标签取并集，摘要取信息更多的一边；一边只是格式或空白不同时，选有实质改动的一边。不要丢失信息，也不要编造两个版本里都没有的内容。同一篇文章的 "metadata.toml" 和 "collection_index.json" 里同名的字段（例如标题和标签）必须得到一致的结果。"（已删除）" 表示那一边删除了该项；另一边有实质改动时，通常保留改动。

"merged" 的 "content" 怎么写：kind 为 "hunk"（一段文本）时，写出替换冲突块的完整文本，保持该块的缩进、换行、语法（TOML 必须仍是合法的键和带引号的值行）和行尾；"before" 和 "after" 只是上下文，不要在 "content" 里重复它们。kind 为 "index_field"（目录条目的一个字段）时，字段值是文本就写不带引号的新文本，是数组或对象就写合法的 JSON。kind 为 "file" 和 "index_entry" 时只能选 "ours" 或 "theirs"，不能选 "merged"。

"reason" 用一句中文说明这个决定，它会写进合并提交。

带有 "hint" 的冲突表示上一次对它的回答无效，请按 "hint" 的说明改正。

只输出一个 JSON 对象，不要输出任何其它内容，格式如：{"decisions":[{"id":"c1","choice":"merged","content":"……","reason":"……"}]})";

// Ordered JSON keeps the keys as written, id and kind first. The three versions are sent even when
// empty, while before, after and hint are left out: the instruction reads a hint as the sign of an
// invalid earlier answer, so an empty one would mislead the model.
nlohmann::ordered_json UnitJSON(const library::ConflictUnit& u) {
  nlohmann::ordered_json j = {{"id", u.id},         {"kind", library::ToText(u.kind)},
                              {"path", u.path},     {"title", u.title},
                              {"reason", u.reason}, {"base", u.base},
                              {"ours", u.ours},     {"theirs", u.theirs}};
  if (!u.before.empty()) j["before"] = u.before;
  if (!u.after.empty()) j["after"] = u.after;
  if (!u.hint.empty()) j["hint"] = u.hint;
  return j;
}

// {"decisions": [...]} with the library's Decision keys; other keys are ignored, a value of the
// wrong type is an error, a missing or null list is an empty one.
Status DecodeDecisions(std::string_view object, std::vector<library::Decision>& out) {
  // With exceptions turned off, malformed text gives a discarded value, which becomes an ordinary
  // error status.
  auto doc = nlohmann::json::parse(object, nullptr, false);
  if (doc.is_discarded()) return Fail("invalid JSON");
  if (!doc.is_object()) return Fail("cannot decode {} into the decisions object", doc.type_name());
  auto list = doc.find("decisions");
  if (list == doc.end() || list->is_null()) return Ok();
  if (!list->is_array()) return Fail("cannot decode {} into the decisions list", list->type_name());
  for (const auto& item : *list) {
    if (item.is_null()) {
      // A null item still counts as a decision, a default-constructed one.
      out.emplace_back();
      continue;
    }
    if (!item.is_object()) return Fail("cannot decode {} into a decision", item.type_name());
    library::Decision d;
    // Pairing each key with its field lets the four strings share one check. A missing or null
    // value leaves the field at its default, but an id of 1 instead of "1" fails the whole
    // decoding with "cannot decode number into the decision field".
    for (auto [key, field] : {std::pair{"id", &d.id}, std::pair{"choice", &d.choice},
                              std::pair{"content", &d.content}, std::pair{"reason", &d.reason}}) {
      auto v = item.find(key);
      if (v == item.end() || v->is_null()) continue;
      if (!v->is_string())
        return Fail("cannot decode {} into the decision field \"{}\"", v->type_name(), key);
      *field = v->get<std::string>();
    }
    out.push_back(std::move(d));
  }
  return Ok();
}

}  // namespace

Result<std::vector<library::Decision>> App::ResolveConflicts(
    const Context& ctx, const std::vector<library::ConflictUnit>& units) {
  // Checked before anything is encoded, so without a configured "agent" model no request is made.
  if (!models_ || !models_->Configured("agent")) return Fail(library::ErrNoResolver);
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& u : units) list.push_back(UnitJSON(u));
  // Compact output with Chinese left as UTF-8 rather than escaped. The replace handler turns
  // broken UTF-8 from an article into U+FFFD, where the default handler would throw.
  std::string encoded = list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);

  llm::Request req{.system = std::string(kResolverInstruction),
                   .messages = {{.role = "user", .content = "冲突清单（JSON）：\n" + encoded}},
                   .temperature = 0.1};
  std::vector<library::Decision> decisions;
  // The decisions arrive through the captured vector, not through the return value, of which only
  // the status is read below. The status returned here tells CompleteJSON whether the object could
  // be decoded.
  auto out = models_->CompleteJSON(ctx, "agent", std::move(req), [&](std::string_view object) {
    return DecodeDecisions(object, decisions);
  });
  if (!out.status) {
    return Fail(Prefixed("agent 没能给出有效的决定：", out.status.error()));
  }
  return decisions;
}

}  // namespace orvane::core
