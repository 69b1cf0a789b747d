/*
 * Converts store records to JSON objects and back through to_json and from_json overloads, which
 * nlohmann finds by argument-dependent lookup; a Job pulls in its options, steps, result and
 * decision that way. The JSON type keeps insertion order, so the order of statements is the order
 * of keys in the text Dump makes. The parts of a Job can be read back, while Job itself and the
 * usage, conversation, message and log records are only written here. Readers fill a struct in
 * place, so hand them a freshly constructed one.
 */
#include "store/json.h"

namespace orvane::store {
namespace {

void PutIf(JSON& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

// A list that holds nothing is written as null, as it always has been; readers take null and
// [] alike.
template <typename T>
JSON ListOrNull(const std::vector<T>& list) {
  return list.empty() ? JSON(nullptr) : JSON(list);
}

template <typename T>
void Read(const JSON& j, const char* key, T& out) {
  auto it = j.find(key);
  // The null test must come before get_to, which throws when asked to turn null into a string or a
  // vector; ListOrNull writes exactly such a null for an empty list.
  if (it != j.end() && !it->is_null()) it->get_to(out);
}

// Has to run before the Read calls: find on an array, number or string returns end(), so without
// this check such a value would pass as a record full of defaults.
void RequireObject(const JSON& j) {
  if (!j.is_object()) throw nlohmann::json::type_error::create(302, "expected an object", &j);
}

}  // namespace

std::string Dump(const JSON& j) { return j.dump(-1, ' ', false, JSON::error_handler_t::replace); }

void to_json(JSON& j, const JobOptions& v) {
  // Every key below is optional, so without this line default options would leave j as it came,
  // normally null, and RequireObject would reject that on reading. Default options give {}, and
  // attempts = 1 alone gives {"attempts":1}.
  j = JSON::object();
  PutIf(j, "category", v.category);
  if (v.force) j["force"] = true;
  PutIf(j, "provided_text", v.providedText);
  if (v.asNote) j["as_note"] = true;
  PutIf(j, "note_title", v.noteTitle);
  PutIf(j, "merge_into", v.mergeInto);
  if (v.attempts != 0) j["attempts"] = v.attempts;
  PutIf(j, "write_digest", v.writeDigest);
}

void to_json(JSON& j, const Step& v) {
  j = JSON{{"name", v.name}, {"state", v.state}, {"ms", v.ms}};
  PutIf(j, "detail", v.detail);
}

void to_json(JSON& j, const JobResult& v) {
  j = JSON{{"article_id", v.articleID},
           {"seq", v.seq},
           {"title", v.title},
           {"author", v.author},
           {"category", v.category}};
  // The initializer list stops above so that category_name, when present, lands right after
  // category; adding it later would move the key towards the end.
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
  PutIf(j, "replaced", v.replaced);
}

void to_json(JSON& j, const DecisionOption& v) {
  j = JSON{{"id", v.id}, {"label", v.label}, {"action", v.action}};
  if (v.needsInput) j["needs_input"] = true;
}

void to_json(JSON& j, const Decision& v) {
  j = JSON{{"kind", v.kind}, {"prompt", v.prompt}, {"options", ListOrNull(v.options)}};
  PutIf(j, "ref", v.ref);
}

// An absent result or decision leaves its key out, while an empty error is still written as "".
// Empty steps become [], not the null that ListOrNull would give, and options with nothing set
// become {}.
void to_json(JSON& j, const Job& v) {
  j = JSON{{"id", v.id},
           {"kind", v.kind},
           {"state", v.state},
           {"source", v.source},
           {"batch_id", v.batchID},
           {"url", v.url},
           {"text", v.text},
           {"options", v.options},
           {"connector_id", v.connectorID},
           {"chat_id", v.chatID},
           {"user_id", v.userID},
           {"message_id", v.messageID},
           {"reply_ref", v.replyRef},
           {"title", v.title},
           {"steps", JSON(v.steps.empty() ? JSON::array() : JSON(v.steps))}};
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

void to_json(JSON& j, const UsageTotals& v) {
  j = JSON{{"calls", v.calls},
           {"prompt_tokens", v.promptTokens},
           {"completion_tokens", v.completionTokens},
           {"cached_tokens", v.cachedTokens},
           {"failed", v.failed}};
}

void to_json(JSON& j, const UsageBucket& v) {
  j = JSON{{"key", v.key},
           {"calls", v.calls},
           {"prompt_tokens", v.promptTokens},
           {"completion_tokens", v.completionTokens}};
}

void to_json(JSON& j, const JobUsage& v) {
  j = JSON{{"collected", v.collected},           {"tokens_in", v.tokensIn},
           {"tokens_out", v.tokensOut},          {"avg_per_job", v.avgPerJob},
           {"zero_token_jobs", v.zeroTokenJobs}, {"duplicate_jobs", v.duplicateJobs}};
}

void to_json(JSON& j, const UsageSummary& v) {
  j = JSON{{"totals", v.totals},
           {"by_day", JSON(v.byDay.empty() ? JSON::array() : JSON(v.byDay))},
           {"by_role", JSON(v.byRole.empty() ? JSON::array() : JSON(v.byRole))},
           {"by_model", JSON(v.byModel.empty() ? JSON::array() : JSON(v.byModel))},
           {"jobs", v.jobs}};
}

void to_json(JSON& j, const Conversation& v) {
  j = JSON{{"id", v.id},
           {"title", v.title},
           {"origin", v.origin},
           {"connector_id", v.connectorID},
           {"chat_id", v.chatID},
           {"created_at", v.createdAt},
           {"updated_at", v.updatedAt}};
}

void to_json(JSON& j, const Message& v) {
  // toolCalls already holds JSON text and goes out as a plain string, so Dump escapes its quotes
  // and a reader has to parse it a second time.
  j = JSON{{"id", v.id},           {"conv_id", v.convID},       {"role", v.role},
           {"content", v.content}, {"tool_calls", v.toolCalls}, {"tool_call_id", v.toolCallID},
           {"name", v.name},       {"tokens", v.tokens},        {"created_at", v.createdAt}};
}

void to_json(JSON& j, const ConnectorLog& v) {
  j = JSON{{"id", v.id},          {"connector_id", v.connectorID}, {"ts", v.ts}, {"direction", v.direction},
           {"chat_id", v.chatID}, {"summary", v.summary}};
}

// A throw part way leaves the earlier fields set: {"category":"a","force":"yes"} fills category
// and then fails on force, so v should not be used after an exception.
void from_json(const JSON& j, JobOptions& v) {
  RequireObject(j);
  Read(j, "category", v.category);
  Read(j, "force", v.force);
  Read(j, "provided_text", v.providedText);
  Read(j, "as_note", v.asNote);
  Read(j, "note_title", v.noteTitle);
  Read(j, "merge_into", v.mergeInto);
  Read(j, "attempts", v.attempts);
  Read(j, "write_digest", v.writeDigest);
}

void from_json(const JSON& j, Step& v) {
  RequireObject(j);
  Read(j, "name", v.name);
  Read(j, "state", v.state);
  Read(j, "ms", v.ms);
  Read(j, "detail", v.detail);
}

void from_json(const JSON& j, JobResult& v) {
  RequireObject(j);
  Read(j, "article_id", v.articleID);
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
  Read(j, "replaced", v.replaced);
}

void from_json(const JSON& j, DecisionOption& v) {
  RequireObject(j);
  Read(j, "id", v.id);
  Read(j, "label", v.label);
  Read(j, "action", v.action);
  Read(j, "needs_input", v.needsInput);
}

void from_json(const JSON& j, Decision& v) {
  RequireObject(j);
  Read(j, "kind", v.kind);
  Read(j, "prompt", v.prompt);
  // Elements go straight to the DecisionOption reader, where null is not skipped: "options":null
  // leaves the list as it was, but "options":[null] throws.
  Read(j, "options", v.options);
  Read(j, "ref", v.ref);
}

}  // namespace orvane::store
