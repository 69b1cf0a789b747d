/*
 * Gives each record a constexpr field table and derives decoding, equality and hashing from it.
 * Decode parses the text and lets the generic reader in decode_impl.h walk the table; a nested
 * record is read through its own table in the same way. The order of entries decides which failure
 * is reported first and the order in which fields are compared and hashed, so an edit to a table
 * can change all three. DecodeEvent parses a stream line once and reads it twice, first the
 * envelope and then the payload. The request forms go the other way and spell their snake_case
 * keys by hand, apart from the tables.
 */
#include "Core/records.h"

#include <functional>

#include "Core/decode_impl.h"
#include "textutil/graphemes.h"

namespace orvane::app {

using detail::Def;
using detail::Opt;
using detail::Req;
using detail::Schema;

// ---- field tables: read order, field names (the converted wire keys) and modes ----

#define FIELDS(T, ...)                                            \
  template <>                                                     \
  struct detail::Schema<T> {                                      \
    static constexpr auto kFields = std::make_tuple(__VA_ARGS__); \
  };

// A missing Req key fails with KeyNotFound and a null one with TypeMismatch; a missing or null Def
// key leaves the member at its initial value. Whether absence is accepted as an empty optional
// depends on the member being a std::optional, not on Opt: on a plain member, Opt would act like
// Req. Names must be spelled as Camel produces them, not as the member is: "article_id" arrives as
// "articleId" and is stored in articleID. Keys of the object that no entry names are ignored.
FIELDS(JobStep, Req("name", &JobStep::name), Req("state", &JobStep::state), Req("ms", &JobStep::ms),
       Opt("detail", &JobStep::detail))
FIELDS(JobOptions, Opt("category", &JobOptions::category), Opt("force", &JobOptions::force),
       Opt("providedText", &JobOptions::providedText), Opt("asNote", &JobOptions::asNote),
       Opt("noteTitle", &JobOptions::noteTitle), Opt("mergeInto", &JobOptions::mergeInto))
FIELDS(JobResult, Req("articleId", &JobResult::articleID), Req("seq", &JobResult::seq),
       Req("title", &JobResult::title), Req("author", &JobResult::author),
       Req("category", &JobResult::category), Opt("categoryName", &JobResult::categoryName),
       Req("directory", &JobResult::directory), Req("wordCount", &JobResult::wordCount),
       Req("imageCount", &JobResult::imageCount), Req("imagesFailed", &JobResult::imagesFailed),
       Req("oneLiner", &JobResult::oneLiner), Req("tags", &JobResult::tags),
       Req("commit", &JobResult::commit), Req("pushed", &JobResult::pushed),
       Req("warnings", &JobResult::warnings), Opt("duplicateOf", &JobResult::duplicateOf),
       Req("summarizer", &JobResult::summarizer), Req("classifier", &JobResult::classifier))
FIELDS(DecisionOption, Req("id", &DecisionOption::id), Req("label", &DecisionOption::label),
       Req("action", &DecisionOption::action), Opt("needsInput", &DecisionOption::needsInput))
FIELDS(Decision, Req("kind", &Decision::kind), Req("prompt", &Decision::prompt),
       Req("options", &Decision::options), Opt("ref", &Decision::ref))
FIELDS(Job, Req("id", &Job::id), Req("kind", &Job::kind), Req("state", &Job::state),
       Req("source", &Job::source), Req("batchId", &Job::batchID), Req("url", &Job::url),
       Req("text", &Job::text), Req("options", &Job::options), Req("connectorId", &Job::connectorID),
       Req("chatId", &Job::chatID), Req("userId", &Job::userID), Req("messageId", &Job::messageID),
       Req("replyRef", &Job::replyRef), Req("title", &Job::title), Req("steps", &Job::steps),
       Opt("result", &Job::result), Opt("decision", &Job::decision), Req("error", &Job::error),
       Req("tokensIn", &Job::tokensIn), Req("tokensOut", &Job::tokensOut), Req("notified", &Job::notified),
       Req("createdAt", &Job::createdAt), Req("startedAt", &Job::startedAt),
       Req("finishedAt", &Job::finishedAt))

FIELDS(Article, Req("id", &Article::id), Req("seq", &Article::seq), Req("title", &Article::title),
       Req("author", &Article::author), Req("category", &Article::category),
       Req("directory", &Article::directory), Req("url", &Article::url), Req("source", &Article::source),
       Req("wordCount", &Article::wordCount), Req("collectedAt", &Article::collectedAt),
       Req("published", &Article::published), Req("hasImages", &Article::hasImages),
       Req("summary", &Article::summary), Req("tags", &Article::tags))
FIELDS(ArticleList, Req("items", &ArticleList::items), Req("total", &ArticleList::total),
       Def("partial", &ArticleList::partial))
FIELDS(ArticleOut, Req("article", &ArticleOut::article))
FIELDS(SearchHit, Req("article", &SearchHit::article), Req("score", &SearchHit::score),
       Req("snippet", &SearchHit::snippet), Req("heading", &SearchHit::heading),
       Req("matches", &SearchHit::matches))
FIELDS(SearchOut, Req("hits", &SearchOut::hits), Req("indexing", &SearchOut::indexing),
       Def("partial", &SearchOut::partial))

FIELDS(JobListOut, Req("jobs", &JobListOut::jobs), Req("counts", &JobListOut::counts))
FIELDS(JobOut, Req("job", &JobOut::job))
FIELDS(RejectedURL, Req("url", &RejectedURL::url), Req("error", &RejectedURL::error))
FIELDS(SubmitTextOut, Req("jobs", &SubmitTextOut::jobs), Req("batchId", &SubmitTextOut::batchID),
       Req("rejected", &SubmitTextOut::rejected))
FIELDS(RemovedOut, Req("removed", &RemovedOut::removed))
FIELDS(LinkPreview, Req("url", &LinkPreview::url), Req("kind", &LinkPreview::kind),
       Req("verdict", &LinkPreview::verdict), Opt("message", &LinkPreview::message),
       Opt("method", &LinkPreview::method), Opt("title", &LinkPreview::title),
       Opt("author", &LinkPreview::author), Opt("source", &LinkPreview::source),
       Opt("published", &LinkPreview::published), Opt("words", &LinkPreview::words),
       Opt("images", &LinkPreview::images), Opt("excerpt", &LinkPreview::excerpt),
       Opt("inLibrary", &LinkPreview::inLibrary))

FIELDS(Handshake, Req("pid", &Handshake::pid), Req("port", &Handshake::port), Req("token", &Handshake::token),
       Req("version", &Handshake::version), Req("startedAt", &Handshake::startedAt))
FIELDS(SystemInfo, Req("version", &SystemInfo::version), Req("pid", &SystemInfo::pid),
       Req("startedAt", &SystemInfo::startedAt), Req("dataDir", &SystemInfo::dataDir),
       Req("platform", &SystemInfo::platform), Req("libraryReady", &SystemInfo::libraryReady),
       Req("libraryRoot", &SystemInfo::libraryRoot), Req("libraryError", &SystemInfo::libraryError),
       Req("indexing", &SystemInfo::indexing), Req("llmReady", &SystemInfo::llmReady),
       Req("agentReady", &SystemInfo::agentReady), Req("ocrAvailable", &SystemInfo::ocrAvailable),
       Req("eventSeq", &SystemInfo::eventSeq))
FIELDS(LogFile, Req("name", &LogFile::name), Req("source", &LogFile::source), Req("kind", &LogFile::kind),
       Req("date", &LogFile::date), Req("part", &LogFile::part), Req("size", &LogFile::size),
       Req("modifiedAt", &LogFile::modifiedAt))
FIELDS(LogFilesOut, Req("dir", &LogFilesOut::dir), Req("totalBytes", &LogFilesOut::totalBytes),
       Req("retainDays", &LogFilesOut::retainDays), Req("errorRetainDays", &LogFilesOut::errorRetainDays),
       Req("level", &LogFilesOut::level), Req("dates", &LogFilesOut::dates),
       Req("files", &LogFilesOut::files))
FIELDS(LogsOut, Req("lines", &LogsOut::lines))
FIELDS(LogCleanupOut, Req("removed", &LogCleanupOut::removed), Req("freedBytes", &LogCleanupOut::freedBytes))

FIELDS(EventEnvelope, Opt("seq", &EventEnvelope::seq), Req("type", &EventEnvelope::type),
       Opt("ts", &EventEnvelope::ts))
FIELDS(IndexingProgress, Req("done", &IndexingProgress::done), Req("total", &IndexingProgress::total))
FIELDS(PushState, Req("state", &PushState::state), Req("error", &PushState::error), Req("at", &PushState::at))
FIELDS(JobDeleted, Req("id", &JobDeleted::id))

FIELDS(UsageTotals, Req("calls", &UsageTotals::calls), Req("promptTokens", &UsageTotals::promptTokens),
       Req("completionTokens", &UsageTotals::completionTokens),
       Req("cachedTokens", &UsageTotals::cachedTokens), Req("failed", &UsageTotals::failed))
FIELDS(UsageBucket, Req("key", &UsageBucket::key), Req("calls", &UsageBucket::calls),
       Req("promptTokens", &UsageBucket::promptTokens),
       Req("completionTokens", &UsageBucket::completionTokens))
FIELDS(UsageJobs, Req("collected", &UsageJobs::collected), Req("tokensIn", &UsageJobs::tokensIn),
       Req("tokensOut", &UsageJobs::tokensOut), Req("avgPerJob", &UsageJobs::avgPerJob),
       Req("zeroTokenJobs", &UsageJobs::zeroTokenJobs), Req("duplicateJobs", &UsageJobs::duplicateJobs))
FIELDS(UsageSummary, Req("totals", &UsageSummary::totals), Req("byDay", &UsageSummary::byDay),
       Req("byRole", &UsageSummary::byRole), Req("byModel", &UsageSummary::byModel),
       Req("jobs", &UsageSummary::jobs))

FIELDS(Category, Req("id", &Category::id), Req("name", &Category::name),
       Req("description", &Category::description), Req("count", &Category::count))
FIELDS(StatBucket, Req("key", &StatBucket::key), Req("count", &StatBucket::count))
FIELDS(LibraryStats, Req("total", &LibraryStats::total), Req("words", &LibraryStats::words),
       Req("withImages", &LibraryStats::withImages), Req("last7Days", &LibraryStats::last7Days),
       Req("categories", &LibraryStats::categories), Req("byMonth", &LibraryStats::byMonth),
       Req("topAuthors", &LibraryStats::topAuthors), Req("topTags", &LibraryStats::topTags),
       Req("indexedDocs", &LibraryStats::indexedDocs))
FIELDS(LibraryInfo, Req("configured", &LibraryInfo::configured), Req("root", &LibraryInfo::root),
       Req("error", &LibraryInfo::error), Req("indexing", &LibraryInfo::indexing),
       Req("version", &LibraryInfo::version), Opt("stats", &LibraryInfo::stats))
FIELDS(LibraryCandidate, Req("path", &LibraryCandidate::path), Req("articles", &LibraryCandidate::articles),
       Req("isGit", &LibraryCandidate::isGit), Req("origin", &LibraryCandidate::origin))
FIELDS(DetectOut, Req("candidates", &DetectOut::candidates), Req("defaultRoot", &DetectOut::defaultRoot))
FIELDS(CategoriesOut, Req("categories", &CategoriesOut::categories))
FIELDS(MergeCategoryOut, Req("moved", &MergeCategoryOut::moved),
       Req("categories", &MergeCategoryOut::categories))

FIELDS(TOCItem, Req("id", &TOCItem::id), Req("level", &TOCItem::level), Req("title", &TOCItem::title))
FIELDS(Inline, Def("type", &Inline::type), Def("text", &Inline::text), Def("href", &Inline::href),
       Def("src", &Inline::src), Def("alt", &Inline::alt), Def("children", &Inline::children))
FIELDS(Block, Def("type", &Block::type), Def("id", &Block::id), Def("level", &Block::level),
       Def("inlines", &Block::inlines), Def("text", &Block::text), Def("lang", &Block::lang),
       Def("src", &Block::src), Def("alt", &Block::alt), Def("ordered", &Block::ordered),
       Def("start", &Block::start), Def("items", &Block::items), Def("children", &Block::children),
       Def("header", &Block::header), Def("rows", &Block::rows), Def("align", &Block::align))
FIELDS(ArticleDetail, Req("ref", &ArticleDetail::ref), Req("blocks", &ArticleDetail::blocks),
       Req("toc", &ArticleDetail::toc), Req("summaryBlocks", &ArticleDetail::summaryBlocks),
       Opt("markdown", &ArticleDetail::markdown), Opt("summaryMd", &ArticleDetail::summaryMd),
       Req("baseDir", &ArticleDetail::baseDir), Req("summaryMode", &ArticleDetail::summaryMode))

FIELDS(OnlineCheck, Req("state", &OnlineCheck::state), Req("similarity", &OnlineCheck::similarity),
       Req("localChars", &OnlineCheck::localChars), Req("remoteChars", &OnlineCheck::remoteChars),
       Opt("note", &OnlineCheck::note))
FIELDS(RecheckReport, Req("seq", &RecheckReport::seq), Req("title", &RecheckReport::title),
       Req("ok", &RecheckReport::ok), Req("issues", &RecheckReport::issues),
       Opt("online", &RecheckReport::online))
FIELDS(ResummarizeResult, Req("mode", &ResummarizeResult::mode), Req("summary", &ResummarizeResult::summary),
       Req("tags", &ResummarizeResult::tags), Opt("warning", &ResummarizeResult::warning))

FIELDS(AuditIssue, Req("kind", &AuditIssue::kind), Req("severity", &AuditIssue::severity),
       Opt("articleId", &AuditIssue::articleID), Req("directory", &AuditIssue::directory),
       Opt("title", &AuditIssue::title), Req("message", &AuditIssue::message),
       Opt("fixable", &AuditIssue::fixable))
FIELDS(AuditReport, Req("checkedAt", &AuditReport::checkedAt), Req("articles", &AuditReport::articles),
       Req("counts", &AuditReport::counts), Req("issues", &AuditReport::issues),
       Req("truncated", &AuditReport::truncated), Req("healthy", &AuditReport::healthy))
FIELDS(FixAction, Req("target", &FixAction::target), Req("detail", &FixAction::detail))
FIELDS(FixReport, Req("kind", &FixReport::kind), Req("dryRun", &FixReport::dryRun),
       Req("actions", &FixReport::actions), Req("applied", &FixReport::applied),
       Req("commit", &FixReport::commit))
FIELDS(GitStatus, Req("enabled", &GitStatus::enabled), Req("isRepo", &GitStatus::isRepo),
       Req("branch", &GitStatus::branch), Req("remote", &GitStatus::remote),
       Req("remoteUrl", &GitStatus::remoteURL), Req("hasUpstream", &GitStatus::hasUpstream),
       Req("ahead", &GitStatus::ahead), Req("behind", &GitStatus::behind), Req("dirty", &GitStatus::dirty),
       Req("lastCommit", &GitStatus::lastCommit), Req("lastSubject", &GitStatus::lastSubject),
       Req("push", &GitStatus::push))
FIELDS(SyncConflict, Def("title", &SyncConflict::title), Def("reason", &SyncConflict::reason))
FIELDS(GitSyncResult, Req("pulled", &GitSyncResult::pulled), Req("pushed", &GitSyncResult::pushed),
       Req("note", &GitSyncResult::note), Def("conflicts", &GitSyncResult::conflicts))
FIELDS(ClassifierReport, Req("docs", &ClassifierReport::docs),
       Req("categories", &ClassifierReport::categories), Req("looAccuracy", &ClassifierReport::looAccuracy),
       Req("margin", &ClassifierReport::margin), Req("coverage", &ClassifierReport::coverage),
       Req("precision", &ClassifierReport::precision))
FIELDS(ClassifierInfo, Req("available", &ClassifierInfo::available), Opt("report", &ClassifierInfo::report))

FIELDS(Conversation, Req("id", &Conversation::id), Req("title", &Conversation::title),
       Req("origin", &Conversation::origin), Req("connectorId", &Conversation::connectorID),
       Req("chatId", &Conversation::chatID), Req("createdAt", &Conversation::createdAt),
       Req("updatedAt", &Conversation::updatedAt))
FIELDS(ConversationsOut, Req("conversations", &ConversationsOut::conversations))
FIELDS(ChatMessage, Req("id", &ChatMessage::id), Req("convId", &ChatMessage::convID),
       Req("role", &ChatMessage::role), Req("content", &ChatMessage::content),
       Req("toolCalls", &ChatMessage::toolCalls), Req("toolCallId", &ChatMessage::toolCallID),
       Req("name", &ChatMessage::name), Req("tokens", &ChatMessage::tokens),
       Req("createdAt", &ChatMessage::createdAt))
FIELDS(MessagesOut, Req("conversation", &MessagesOut::conversation), Req("messages", &MessagesOut::messages))
FIELDS(StoredToolCall, Req("id", &StoredToolCall::id), Req("name", &StoredToolCall::name),
       Req("arguments", &StoredToolCall::arguments))
FIELDS(TokenUsage, Req("promptTokens", &TokenUsage::promptTokens),
       Req("completionTokens", &TokenUsage::completionTokens), Req("cachedTokens", &TokenUsage::cachedTokens))
FIELDS(AgentEvent, Req("type", &AgentEvent::type), Opt("convId", &AgentEvent::convID),
       Opt("delta", &AgentEvent::delta), Opt("id", &AgentEvent::id), Opt("name", &AgentEvent::name),
       Opt("args", &AgentEvent::args), Opt("ok", &AgentEvent::ok), Opt("result", &AgentEvent::result),
       Opt("text", &AgentEvent::text), Opt("usage", &AgentEvent::usage), Opt("message", &AgentEvent::message))

FIELDS(ConnectorOption, Req("value", &ConnectorOption::value), Req("label", &ConnectorOption::label))
// "options" is read before "default", the reverse of their order in the record.
FIELDS(ConnectorField, Req("key", &ConnectorField::key), Req("label", &ConnectorField::label),
       Req("type", &ConnectorField::type), Req("required", &ConnectorField::required),
       Req("secret", &ConnectorField::secret), Opt("placeholder", &ConnectorField::placeholder),
       Opt("help", &ConnectorField::help), Opt("options", &ConnectorField::options),
       Opt("default", &ConnectorField::defaultValue))
FIELDS(ConnectorKind, Req("id", &ConnectorKind::id), Req("name", &ConnectorKind::name),
       Req("region", &ConnectorKind::region), Req("description", &ConnectorKind::description),
       Opt("setup", &ConnectorKind::setup), Req("fields", &ConnectorKind::fields),
       Req("qrLogin", &ConnectorKind::qrLogin), Req("noOwner", &ConnectorKind::noOwner),
       Req("maxChars", &ConnectorKind::maxChars), Req("proxy", &ConnectorKind::proxy))
FIELDS(KindsOut, Req("kinds", &KindsOut::kinds))
FIELDS(Connector, Req("id", &Connector::id), Req("kind", &Connector::kind), Req("name", &Connector::name),
       Req("enabled", &Connector::enabled), Req("state", &Connector::state),
       Def("detail", &Connector::detail), Def("since", &Connector::since),
       Def("lastError", &Connector::lastError), Def("lastEventAt", &Connector::lastEventAt),
       Def("reconnects", &Connector::reconnects), Def("received", &Connector::received),
       Def("owner", &Connector::owner), Def("ownerName", &Connector::ownerName),
       Def("pairCode", &Connector::pairCode), Def("configured", &Connector::configured),
       Def("settings", &Connector::settings), Def("secretKeys", &Connector::secretKeys))
FIELDS(ConnectorsOut, Req("connectors", &ConnectorsOut::connectors))
FIELDS(ConnectorOut, Req("connector", &ConnectorOut::connector))
FIELDS(ConnectorLog, Req("id", &ConnectorLog::id), Req("connectorId", &ConnectorLog::connectorID),
       Req("ts", &ConnectorLog::ts), Req("direction", &ConnectorLog::direction),
       Req("chatId", &ConnectorLog::chatID), Req("summary", &ConnectorLog::summary))
FIELDS(ConnectorLogsOut, Req("logs", &ConnectorLogsOut::logs))
FIELDS(TestOut, Req("ok", &TestOut::ok), Req("error", &TestOut::error))
FIELDS(LoginSession, Req("id", &LoginSession::id), Req("qrContent", &LoginSession::qrContent),
       Req("expiresAt", &LoginSession::expiresAt))
FIELDS(LoginStartOut, Req("session", &LoginStartOut::session))
FIELDS(LoginStatus, Req("state", &LoginStatus::state), Req("message", &LoginStatus::message))
FIELDS(LoginPollOut, Req("status", &LoginPollOut::status))

FIELDS(GitSettings, Req("enabled", &GitSettings::enabled), Req("autoPush", &GitSettings::autoPush),
       Req("remote", &GitSettings::remote), Req("branch", &GitSettings::branch),
       Req("commitTemplate", &GitSettings::commitTemplate))
FIELDS(LibrarySettings, Req("root", &LibrarySettings::root), Req("git", &LibrarySettings::git))
FIELDS(CollectSettings, Req("summaryMode", &CollectSettings::summaryMode),
       Req("summaryInputChars", &CollectSettings::summaryInputChars),
       Req("imagePolicy", &CollectSettings::imagePolicy), Req("maxImageMb", &CollectSettings::maxImageMb),
       Req("headlessBrowser", &CollectSettings::headlessBrowser),
       Req("jinaFallback", &CollectSettings::jinaFallback),
       Req("classifyLlmFallback", &CollectSettings::classifyLLMFallback),
       Req("autoNewCategory", &CollectSettings::autoNewCategory),
       Req("maxCategories", &CollectSettings::maxCategories),
       Req("ackOnReceive", &CollectSettings::ackOnReceive))
FIELDS(NetworkSettings, Req("proxy", &NetworkSettings::proxy))
FIELDS(RouterSettings, Req("repeatWindowHours", &RouterSettings::repeatWindowHours))
FIELDS(LogSettings, Req("level", &LogSettings::level), Req("retainDays", &LogSettings::retainDays),
       Req("errorRetainDays", &LogSettings::errorRetainDays))
FIELDS(CoreSettings, Req("library", &CoreSettings::library), Req("collect", &CoreSettings::collect),
       Req("network", &CoreSettings::network), Req("router", &CoreSettings::router),
       Req("log", &CoreSettings::log))

FIELDS(Provider, Req("id", &Provider::id), Req("name", &Provider::name), Req("kind", &Provider::kind),
       Req("baseUrl", &Provider::baseURL), Req("models", &Provider::models),
       Req("headers", &Provider::headers), Req("useProxy", &Provider::useProxy),
       Req("hasKey", &Provider::hasKey))
FIELDS(RoleConfig, Req("provider", &RoleConfig::provider), Req("model", &RoleConfig::model),
       Req("maxTokens", &RoleConfig::maxTokens), Req("temperature", &RoleConfig::temperature))
FIELDS(ProvidersOut, Req("providers", &ProvidersOut::providers), Req("roles", &ProvidersOut::roles))
FIELDS(ModelsOut, Req("models", &ModelsOut::models))
FIELDS(ProviderTestOut, Req("ok", &ProviderTestOut::ok), Req("ms", &ProviderTestOut::ms),
       Req("reply", &ProviderTestOut::reply), Req("usage", &ProviderTestOut::usage),
       Req("error", &ProviderTestOut::error))

#undef FIELDS

template <typename T>
struct detail::Schema<EventPayload<T>> {
  // Written out by hand because FIELDS makes a full specialisation for one type, while this one
  // covers EventPayload of any T. Only "data" is read; the envelope's keys beside it are ignored.
  // Paths inside the payload start with that name, so a Job without a title fails with path "data"
  // and key "title".
  static constexpr auto kFields = std::make_tuple(Req("data", &EventPayload<T>::data));
};

// ---- equality and hashing by the field tables ----

namespace {

// Strings are compared through CanonicallyEqual and not byte by byte, so H has to hash a
// normalised form too. Changing one of the two without the other would let equal records hash
// differently.
bool Eq(const std::string& a, const std::string& b) { return textutil::CanonicallyEqual(a, b); }
// The scalar overloads are picked by exact type. A field of type int would convert equally well to
// int64_t, bool and double, so the call would be ambiguous and would not compile; such a field
// needs an overload of its own.
bool Eq(int64_t a, int64_t b) { return a == b; }
bool Eq(bool a, bool b) { return a == b; }
bool Eq(double a, double b) { return a == b; }  // 0 equals -0
template <typename E>
bool Eq(const Term<E>& a, const Term<E>& b) {
  return a == b;
}

// The container and record overloads call one another, for example a record holding a vector of
// records. Argument-dependent lookup does not enter an unnamed namespace, so a template body here
// finds only the overloads declared above it. That is why they are all declared before the first
// body; a new overload needs its declaration here as well.
template <typename T>
bool Eq(const std::optional<T>& a, const std::optional<T>& b);
template <typename T>
bool Eq(const std::vector<T>& a, const std::vector<T>& b);
template <typename V>
bool Eq(const std::map<std::string, V>& a, const std::map<std::string, V>& b);
// The constraint limits this overload to types with a field table. Without it the template would
// accept every type, and a type with neither a table nor its own overload would fail deep inside
// the body instead of at the call.
template <typename T>
  requires detail::HasSchema<T>
bool Eq(const T& a, const T& b);

template <typename T>
bool Eq(const std::optional<T>& a, const std::optional<T>& b) {
  // Presence is compared before the value, so an absent field differs from one that is present but
  // empty or zero.
  if (a.has_value() != b.has_value()) return false;
  // Two absent fields are equal. The || stops there, so neither empty optional is dereferenced.
  return !a.has_value() || Eq(*a, *b);
}

template <typename T>
bool Eq(const std::vector<T>& a, const std::vector<T>& b) {
  // The size check also keeps b[i] in range in the loop below. Position counts: ["a","b"] and
  // ["b","a"] are different.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!Eq(a[i], b[i])) return false;
  }
  return true;
}

template <typename V>
bool Eq(const std::map<std::string, V>& a, const std::map<std::string, V>& b) {
  if (a.size() != b.size()) return false;
  // With equal sizes and unique keys, finding every key of a in b is enough; no search in the
  // other direction is needed. Keys are matched by the map's own ordering, byte by byte, while the
  // values go through Eq and so may match by canonical equivalence.
  for (const auto& [k, v] : a) {
    auto it = b.find(k);
    if (it == b.end() || !Eq(v, it->second)) return false;
  }
  return true;
}

template <typename T>
  requires detail::HasSchema<T>
bool Eq(const T& a, const T& b) {
  // The && fold runs in table order and stops at the first difference. Only members named in the
  // table take part, so a member left out of it is invisible to both equality and hashing. Nested
  // records recurse through their own tables and not through their operator==.
  return std::apply([&](const auto&... f) { return (Eq(a.*(f.member), b.*(f.member)) && ...); },
                    Schema<T>::kFields);
}

size_t Mix(size_t seed, size_t h) { return seed ^ (h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2)); }

// Hashes the NFC form to agree with Eq: a letter with a combining accent and its single
// precomposed character are canonically equivalent, yet their bytes differ and would hash apart.
size_t H(const std::string& s) { return std::hash<std::string>{}(textutil::NFC(s)); }
size_t H(int64_t v) { return std::hash<int64_t>{}(v); }
size_t H(bool v) { return v ? 1 : 2; }
// Eq treats 0 and -0 as equal, so both are hashed as 0.0.
size_t H(double v) { return std::hash<double>{}(v == 0 ? 0.0 : v); }
template <typename E>
size_t H(const Term<E>& v) {
  // This keeps equal terms on equal hashes only as long as terms that compare equal also return
  // the same Text().
  return std::hash<std::string>{}(v.Text());
}

// Declared ahead of the bodies for the same lookup reason as the Eq overloads.
template <typename T>
size_t H(const std::optional<T>& v);
template <typename T>
size_t H(const std::vector<T>& v);
template <typename V>
size_t H(const std::map<std::string, V>& m);
template <typename T>
  requires detail::HasSchema<T>
size_t H(const T& r);

template <typename T>
size_t H(const std::optional<T>& v) {
  // Mixing with 1 marks the value as present. Where the library hashes the integer 0 to 0,
  // returning H(*v) alone would give a present 0 the same hash as an absent field.
  return v ? Mix(1, H(*v)) : 0;
}
template <typename T>
size_t H(const std::vector<T>& v) {
  // The length seeds the hash, so an empty vector still contributes a value. The cast is required:
  // a size_t would convert equally well to int64_t, bool and double, and the call to H would be
  // ambiguous.
  size_t h = H(static_cast<int64_t>(v.size()));
  // Each element is mixed into the running value, so the result depends on position, as Eq does.
  // For two elements a and b it is Mix(Mix(H(2), H(a)), H(b)).
  for (const T& e : v) h = Mix(h, H(e));
  return h;
}
template <typename V>
size_t H(const std::map<std::string, V>& m) {
  size_t sum = 0;  // independent of the order of the entries
  // Each key is mixed with its own value before the sum, so {"a":1,"b":2} and {"a":2,"b":1} add
  // different terms. The key is hashed by its raw bytes, without NFC, because Eq looks keys up by
  // raw bytes too. An empty map gives 0.
  for (const auto& [k, v] : m) sum += Mix(std::hash<std::string>{}(k), H(v));
  return sum;
}
template <typename T>
  requires detail::HasSchema<T>
size_t H(const T& r) {
  size_t h = 0;
  // The comma fold is evaluated from left to right, so h passes through the fields in table order
  // and two fields that swap values usually change the result. Reordering a table therefore
  // changes the hashes. std::hash promises the same result only within one run of the program, so
  // the values must not be stored or sent.
  std::apply([&](const auto&... f) { ((h = Mix(h, H(r.*(f.member)))), ...); }, Schema<T>::kFields);
  return h;
}

}  // namespace

// The operator is defined outside the unnamed namespace so that other sources can link to it, and
// it hands over to the table-driven Eq. A record that appears only as a member of another needs no
// EQ of its own, since the outer comparison reaches it through its table.
#define EQ(T) \
  bool operator==(const T& a, const T& b) { return Eq(a, b); }
// Equality and hash come from the same table, which keeps the rule hashed containers rely on:
// records that compare equal have equal hashes. T must declare Hash() in its class, because this
// only supplies the body.
#define EQ_HASH(T) \
  EQ(T)            \
  size_t T::Hash() const { return H(*this); }

// These lines have to stay below the tables: a Schema specialisation must be declared before
// anything makes the compiler use it, and HasSchema has to see it. A type listed with EQ alone
// gets no Hash() body here, so a Hash() declared for it would fail at link time once called. Every
// field of a listed record needs a matching Eq overload, and with EQ_HASH a matching H overload
// too; otherwise its line does not compile.
EQ_HASH(JobStep)
EQ_HASH(JobOptions)
EQ_HASH(JobResult)
EQ_HASH(DecisionOption)
EQ_HASH(Decision)
EQ_HASH(Job)
EQ_HASH(Article)
EQ_HASH(RejectedURL)
EQ(Handshake)
EQ(SystemInfo)
EQ_HASH(LogFile)
EQ(IndexingProgress)
EQ(PushState)
EQ(UsageTotals)
EQ_HASH(UsageBucket)
EQ(UsageJobs)
EQ_HASH(Category)
EQ_HASH(StatBucket)
EQ(LibraryStats)
EQ_HASH(LibraryCandidate)
EQ_HASH(TOCItem)
EQ_HASH(AuditIssue)
EQ_HASH(FixAction)
EQ(GitStatus)
EQ(ClassifierReport)
EQ_HASH(Conversation)
EQ_HASH(ChatMessage)
EQ_HASH(StoredToolCall)
EQ_HASH(TokenUsage)
EQ_HASH(ConnectorOption)
EQ_HASH(ConnectorField)
EQ_HASH(ConnectorKind)
EQ_HASH(Connector)
EQ_HASH(ConnectorLog)
EQ_HASH(LoginSession)
EQ_HASH(LoginStatus)
EQ(GitSettings)
EQ(LibrarySettings)
EQ(CollectSettings)
EQ(NetworkSettings)
EQ(RouterSettings)
EQ(LogSettings)
EQ(CoreSettings)
EQ_HASH(Provider)
EQ_HASH(RoleConfig)

#undef EQ
#undef EQ_HASH

// ---- request forms ----

Params GitSettings::ToParams() const {
  // The keys are the wire names, written by hand as the reverse of what the decoder does:
  // "auto_push" sent here comes back as "autoPush" in the GitSettings table. All five fields of
  // that table are sent. Nothing ties the two lists together at compile time, so a new field has
  // to be added in both places.
  return {{"enabled", enabled},
          {"auto_push", autoPush},
          {"remote", remote},
          {"branch", branch},
          {"commit_template", commitTemplate}};
}

// Sends all ten fields of the CollectSettings table. Each key must turn into the table's name
// under Camel, or a setting would be written under one name and read under another:
// "classify_llm_fallback" becomes "classifyLlmFallback", the name in the table, although the
// member is spelled classifyLLMFallback.
Params CollectSettings::ToParams() const {
  return {{"summary_mode", summaryMode},
          {"summary_input_chars", summaryInputChars},
          {"image_policy", imagePolicy},
          {"max_image_mb", maxImageMb},
          {"headless_browser", headlessBrowser},
          {"jina_fallback", jinaFallback},
          {"classify_llm_fallback", classifyLLMFallback},
          {"auto_new_category", autoNewCategory},
          {"max_categories", maxCategories},
          {"ack_on_receive", ackOnReceive}};
}

// The result is all or nothing. If the text does not parse, is not an array, or has one element
// without an "id", the list comes back empty, and the elements read before the failure are
// dropped. The caller cannot tell this from an array that holds no calls.
std::vector<StoredToolCall> ParseStoredToolCalls(std::string_view json) {
  // A bare vector can be the root type because ReadDocument just calls the ReadValue overload that
  // fits. With conversion off, keys must equal the table names exactly; "id", "name" and
  // "arguments" contain no underscore, so the result is the same either way.
  auto calls = detail::DecodeDocument<std::vector<StoredToolCall>>(json, /*convertKeys=*/false);
  return calls ? std::move(*calls) : std::vector<StoredToolCall>{};
}

// ---- the decoder's entry points ----

Decoded<StreamEvent> DecodeEvent(std::string_view line) {
  // The parsed document is kept for both reads below, so the text is scanned only once. Broken
  // JSON fails the whole event.
  auto doc = detail::ParseDocument(line);
  if (!doc) return std::unexpected(doc.error());
  // Only "type" is required, since "seq" and "ts" are optional. "data" has no entry in the
  // envelope's table, so a bad payload cannot fail this step.
  auto envelope = detail::ReadDocument<EventEnvelope>(*doc);
  if (!envelope) return std::unexpected(envelope.error());
  StreamEvent event{std::move(*envelope), {}};
  // Reads the payload as T and stores it only on success. A failure is dropped on purpose of the
  // result type: {"type":"job.deleted","data":{}} has no id, so event.data keeps its default while
  // the function still returns an event. Callers have to allow for an envelope without its
  // payload.
  auto read = [&]<typename T>() {
    if (auto payload = detail::ReadDocument<EventPayload<T>>(*doc)) event.data = std::move(payload->data);
  };
  // Refers into event.envelope and stays valid through the branches, because read assigns only
  // event.data.
  const std::string& type = event.envelope.type;
  if (type == "job.created" || type == "job.updated") {
    // T appears in no argument and cannot be deduced, so the lambda's call operator has to be
    // named to pass it.
    read.operator()<Job>();
  } else if (type == "job.deleted") {
    read.operator()<JobDeleted>();
  } else if (type == "library.indexing") {
    read.operator()<IndexingProgress>();
  } else if (type == "git.push") {
    read.operator()<PushState>();
  } else if (type == "connector.status") {
    // Only id, kind, name, enabled and state are required of a connector, so a short status
    // message still decodes. The other fields fall back to their defaults when missing or null,
    // but a value of the wrong kind still loses the payload.
    read.operator()<Connector>();
  }
  // A type not listed above is no error: the event is returned with its envelope filled and data
  // at its default.
  return event;
}

// Each use defines the specialisation of the Decode template that decoder.h only declares. Keeping
// the bodies here spares callers the JSON library's header. Key conversion is on, the default of
// DecodeDocument. A type used with Decode but missing from the list below leaves an undefined
// symbol at link time.
#define DECODE(T)                               \
  template <>                                   \
  Decoded<T> Decode<T>(std::string_view json) { \
    return detail::DecodeDocument<T>(json);     \
  }

// Lists the types that can be the root of a document. A record met only inside others, such as
// TOCItem, needs a table but no line here. To add a root type, write its table first and then its
// line here. The EventPayload lines cover the same five payload types that DecodeEvent reads, for
// callers that want the payload alone and need to see its error.
DECODE(Job)
DECODE(JobStep)
DECODE(Decision)
DECODE(Article)
DECODE(ArticleList)
DECODE(ArticleOut)
DECODE(SearchOut)
DECODE(JobListOut)
DECODE(JobOut)
DECODE(SubmitTextOut)
DECODE(RemovedOut)
DECODE(LinkPreview)
DECODE(Handshake)
DECODE(SystemInfo)
DECODE(LogFilesOut)
DECODE(LogsOut)
DECODE(LogCleanupOut)
DECODE(EventEnvelope)
DECODE(EventPayload<Job>)
DECODE(EventPayload<JobDeleted>)
DECODE(EventPayload<IndexingProgress>)
DECODE(EventPayload<PushState>)
DECODE(EventPayload<Connector>)
DECODE(UsageSummary)
DECODE(LibraryInfo)
DECODE(DetectOut)
DECODE(CategoriesOut)
DECODE(MergeCategoryOut)
DECODE(ArticleDetail)
DECODE(Block)
DECODE(RecheckReport)
DECODE(ResummarizeResult)
DECODE(AuditReport)
DECODE(FixReport)
DECODE(GitStatus)
DECODE(GitSyncResult)
DECODE(ClassifierInfo)
DECODE(ConversationsOut)
DECODE(MessagesOut)
DECODE(AgentEvent)
DECODE(KindsOut)
DECODE(Connector)
DECODE(ConnectorsOut)
DECODE(ConnectorOut)
DECODE(ConnectorLogsOut)
DECODE(TestOut)
DECODE(LoginStartOut)
DECODE(LoginPollOut)
DECODE(CoreSettings)
DECODE(ProvidersOut)
DECODE(Provider)
DECODE(ModelsOut)
DECODE(ProviderTestOut)

#undef DECODE

}  // namespace orvane::app
