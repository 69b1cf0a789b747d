#include "store/json.h"

namespace orvane::store {
namespace {

void PutIf(Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

// A list that holds nothing is written as null, as it always has been; readers take null and
// [] alike.
template <typename T>
Json ListOrNull(const std::vector<T>& list) {
  return list.empty() ? Json(nullptr) : Json(list);
}

template <typename T>
void Read(const Json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) it->get_to(out);
}

void RequireObject(const Json& j) {
  if (!j.is_object()) throw nlohmann::json::type_error::create(302, "expected an object", &j);
}

}  // namespace

std::string Dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

void to_json(Json& j, const JobOptions& v) {
  j = Json::object();
  PutIf(j, "category", v.category);
  if (v.force) j["force"] = true;
  PutIf(j, "provided_text", v.providedText);
  if (v.asNote) j["as_note"] = true;
  PutIf(j, "note_title", v.noteTitle);
  PutIf(j, "merge_into", v.mergeInto);
  if (v.attempts != 0) j["attempts"] = v.attempts;
}

void to_json(Json& j, const Step& v) {
  j = Json{{"name", v.name}, {"state", v.state}, {"ms", v.ms}};
  PutIf(j, "detail", v.detail);
}

void to_json(Json& j, const JobResult& v) {
  j = Json{{"article_id", v.articleId}, {"seq", v.seq}, {"title", v.title}, {"author", v.author},
           {"category", v.category}};
  PutIf(j, "category_name", v.categoryName);
  j["directory"] = v.directory;
  j["word_count"] = v.wordCount;
  j["image_count"] = v.imageCount;
  j["images_failed"] = v.imagesFailed;
  j["one_liner"] = v.oneLiner;
  j["tags"] = ListOrNull(v.tags);
  j["commit"] = v.commit;
  j["pushed"] = v.pushed;
  j["warnings"] = ListOrNull(v.warnings);
  PutIf(j, "duplicate_of", v.duplicateOf);
  j["summarizer"] = v.summarizer;
  j["classifier"] = v.classifier;
}

void to_json(Json& j, const DecisionOption& v) {
  j = Json{{"id", v.id}, {"label", v.label}, {"action", v.action}};
  if (v.needsInput) j["needs_input"] = true;
}

void to_json(Json& j, const Decision& v) {
  j = Json{{"kind", v.kind}, {"prompt", v.prompt}, {"options", ListOrNull(v.options)}};
  PutIf(j, "ref", v.ref);
}

void to_json(Json& j, const Job& v) {
  j = Json{{"id", v.id},
           {"kind", v.kind},
           {"state", v.state},
           {"source", v.source},
           {"batch_id", v.batchId},
           {"url", v.url},
           {"text", v.text},
           {"options", v.options},
           {"connector_id", v.connectorId},
           {"chat_id", v.chatId},
           {"user_id", v.userId},
           {"message_id", v.messageId},
           {"reply_ref", v.replyRef},
           {"title", v.title},
           {"steps", Json(v.steps.empty() ? Json::array() : Json(v.steps))}};
  if (v.result) j["result"] = *v.result;
  if (v.decision) j["decision"] = *v.decision;
  j["error"] = v.error;
  j["tokens_in"] = v.tokensIn;
  j["tokens_out"] = v.tokensOut;
  j["notified"] = v.notified;
  j["created_at"] = v.createdAt;
  j["started_at"] = v.startedAt;
  j["finished_at"] = v.finishedAt;
}

void to_json(Json& j, const UsageTotals& v) {
  j = Json{{"calls", v.calls},
           {"prompt_tokens", v.promptTokens},
           {"completion_tokens", v.completionTokens},
           {"cached_tokens", v.cachedTokens},
           {"failed", v.failed}};
}

void to_json(Json& j, const UsageBucket& v) {
  j = Json{{"key", v.key},
           {"calls", v.calls},
           {"prompt_tokens", v.promptTokens},
           {"completion_tokens", v.completionTokens}};
}

void to_json(Json& j, const JobUsage& v) {
  j = Json{{"collected", v.collected},   {"tokens_in", v.tokensIn},
           {"tokens_out", v.tokensOut},  {"avg_per_job", v.avgPerJob},
           {"zero_token_jobs", v.zeroTokenJobs}, {"duplicate_jobs", v.duplicateJobs}};
}

void to_json(Json& j, const UsageSummary& v) {
  j = Json{{"totals", v.totals},
           {"by_day", Json(v.byDay.empty() ? Json::array() : Json(v.byDay))},
           {"by_role", Json(v.byRole.empty() ? Json::array() : Json(v.byRole))},
           {"by_model", Json(v.byModel.empty() ? Json::array() : Json(v.byModel))},
           {"jobs", v.jobs}};
}

void to_json(Json& j, const Conversation& v) {
  j = Json{{"id", v.id},
           {"title", v.title},
           {"origin", v.origin},
           {"connector_id", v.connectorId},
           {"chat_id", v.chatId},
           {"created_at", v.createdAt},
           {"updated_at", v.updatedAt}};
}

void to_json(Json& j, const Message& v) {
  j = Json{{"id", v.id},
           {"conv_id", v.convId},
           {"role", v.role},
           {"content", v.content},
           {"tool_calls", v.toolCalls},
           {"tool_call_id", v.toolCallId},
           {"name", v.name},
           {"tokens", v.tokens},
           {"created_at", v.createdAt}};
}

void to_json(Json& j, const ConnectorLog& v) {
  j = Json{{"id", v.id},         {"connector_id", v.connectorId}, {"ts", v.ts},
           {"direction", v.direction}, {"chat_id", v.chatId},     {"summary", v.summary}};
}

void from_json(const Json& j, JobOptions& v) {
  RequireObject(j);
  Read(j, "category", v.category);
  Read(j, "force", v.force);
  Read(j, "provided_text", v.providedText);
  Read(j, "as_note", v.asNote);
  Read(j, "note_title", v.noteTitle);
  Read(j, "merge_into", v.mergeInto);
  Read(j, "attempts", v.attempts);
}

void from_json(const Json& j, Step& v) {
  RequireObject(j);
  Read(j, "name", v.name);
  Read(j, "state", v.state);
  Read(j, "ms", v.ms);
  Read(j, "detail", v.detail);
}

void from_json(const Json& j, JobResult& v) {
  RequireObject(j);
  Read(j, "article_id", v.articleId);
  Read(j, "seq", v.seq);
  Read(j, "title", v.title);
  Read(j, "author", v.author);
  Read(j, "category", v.category);
  Read(j, "category_name", v.categoryName);
  Read(j, "directory", v.directory);
  Read(j, "word_count", v.wordCount);
  Read(j, "image_count", v.imageCount);
  Read(j, "images_failed", v.imagesFailed);
  Read(j, "one_liner", v.oneLiner);
  Read(j, "tags", v.tags);
  Read(j, "commit", v.commit);
  Read(j, "pushed", v.pushed);
  Read(j, "warnings", v.warnings);
  Read(j, "duplicate_of", v.duplicateOf);
  Read(j, "summarizer", v.summarizer);
  Read(j, "classifier", v.classifier);
}

void from_json(const Json& j, DecisionOption& v) {
  RequireObject(j);
  Read(j, "id", v.id);
  Read(j, "label", v.label);
  Read(j, "action", v.action);
  Read(j, "needs_input", v.needsInput);
}

void from_json(const Json& j, Decision& v) {
  RequireObject(j);
  Read(j, "kind", v.kind);
  Read(j, "prompt", v.prompt);
  Read(j, "options", v.options);
  Read(j, "ref", v.ref);
}

}  // namespace orvane::store
