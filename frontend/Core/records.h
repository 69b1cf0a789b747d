// The records of everything the core sends the app. Plain values: only decoding makes them (see
// decoder.h), and nothing changes one afterwards. Texts compare by canonical equivalence, doubles
// numerically, optionals by presence and value, lists in order, maps as sets of entries.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "Core/decoder.h"
#include "Core/term.h"

namespace orvane::app {

using Text = std::string;
using TextList = std::vector<std::string>;

// Records with equality declare it here; records with a hash also get Hash().
#define ORVANE_RECORD_EQ(T) friend bool operator==(const T& a, const T& b);
// Both macros only declare functions, and nothing here is defaulted, so the compiler will not pick
// up a new field by itself: extend operator== and Hash() by hand. Equal records must hash alike.
// Since texts are equal by canonical equivalence, "é" as one code point and as "e" plus a
// combining accent need the same hash, which hashing raw bytes would not give.
#define ORVANE_RECORD_HASH(T) \
  ORVANE_RECORD_EQ(T)         \
  size_t Hash() const;

// ---- jobs ----

struct JobStep {
  // The name doubles as the step's ID, so two steps of one job with the same name cannot be told
  // apart by ID(). The ID is a reference, so copy it if it must outlive the step.
  Term<jobs::Step> name;
  Term<jobs::StepState> state;
  int64_t ms = 0;
  std::optional<Text> detail;
  const Text& ID() const { return name.Text(); }
  ORVANE_RECORD_HASH(JobStep)
};

// Each field is optional because "not given" differs from "given as false or empty". An absent
// force and a force of false make two unequal records, so do not flatten them with value_or before
// comparing.
struct JobOptions {
  std::optional<Text> category;
  std::optional<bool> force;
  std::optional<Text> providedText;
  std::optional<bool> asNote;
  std::optional<Text> noteTitle;
  std::optional<Text> mergeInto;
  ORVANE_RECORD_HASH(JobOptions)
};

struct JobResult {
  Text articleID;
  int64_t seq = 0;
  Text title;
  Text author;
  Text category;
  std::optional<Text> categoryName;
  Text directory;
  int64_t wordCount = 0;
  int64_t imageCount = 0;
  int64_t imagesFailed = 0;
  Text oneLiner;
  TextList tags;
  Text commit;
  bool pushed = false;
  TextList warnings;
  std::optional<Text> duplicateOf;
  Term<jobs::Summarizer> summarizer;
  Text classifier;
  ORVANE_RECORD_HASH(JobResult)
};

struct DecisionOption {
  Text id;
  Text label;
  Text action;
  // Three states: absent, false and true. Testing the optional itself asks only whether the key
  // was present; dereference it to get the answer.
  std::optional<bool> needsInput;
  ORVANE_RECORD_HASH(DecisionOption)
};

struct Decision {
  Text kind;
  Text prompt;
  std::vector<DecisionOption> options;
  std::optional<Text> ref;
  ORVANE_RECORD_HASH(Decision)
};

// The same record serves job lists, single-job replies and the event stream, so a change to a
// field here reaches the users of JobListOut, JobOut and StreamEvent alike.
struct Job {
  Text id;
  Text kind;
  Term<jobs::State> state;
  Text source;
  Text batchID;
  Text url;
  Text text;
  JobOptions options;
  Text connectorID;
  Text chatID;
  Text userID;
  Text messageID;
  Text replyRef;
  Text title;
  std::vector<JobStep> steps;
  // The result and the decision are independent optionals. The type does not tie either to the
  // state, so test each one before reading it, whatever the state says.
  std::optional<JobResult> result;
  std::optional<Decision> decision;
  Text error;
  int64_t tokensIn = 0;
  int64_t tokensOut = 0;
  bool notified = false;
  // The three times default to 0. Check for that before subtracting: with startedAt at 1000 and
  // finishedAt still 0, the difference would be -1000, not a duration.
  int64_t createdAt = 0;
  int64_t startedAt = 0;
  int64_t finishedAt = 0;
  ORVANE_RECORD_HASH(Job)
};

// ---- articles ----

struct Article {
  Text id;
  int64_t seq = 0;
  Text title;
  Text author;
  Text category;
  Text directory;
  Text url;
  Text source;
  int64_t wordCount = 0;
  // Both dates of an article are texts, unlike the integer times of a Job, so the two cannot be
  // compared or sorted together without parsing.
  Text collectedAt;
  Text published;
  bool hasImages = false;
  Text summary;
  TextList tags;
  ORVANE_RECORD_HASH(Article)
};

struct ArticleList {
  std::vector<Article> items;
  // Carried apart from items, and nothing here makes it equal items.size(). Use items.size() for
  // walking the list and this for the stated total.
  int64_t total = 0;
  bool partial = false;  // the core answered before its rows held the whole library
};

struct ArticleOut {
  Article article;
};

// A hit borrows its ID from the article it embeds, so two hits on one article would share an ID
// even with different headings or snippets.
struct SearchHit {
  Article article;
  double score = 0;
  Text snippet;
  Text heading;
  int64_t matches = 0;
  const Text& ID() const { return article.id; }
};

struct SearchOut {
  std::vector<SearchHit> hits;
  bool indexing = false;
  bool partial = false;  // the full-text index did not hold every article yet
};

// ---- job call results ----

struct JobListOut {
  std::vector<Job> jobs;
  // Read a count with find(): at() throws for a missing state, and operator[] would insert a zero
  // into a record meant to stay unchanged. As unknown states are dropped, the sum can fall short:
  // 3 queued jobs and 2 in an unknown state add up to 3.
  std::map<jobs::State, int64_t> counts;  // a state this app does not know is left out
};

struct JobOut {
  Job job;
};

struct RejectedURL {
  Text url;
  Text error;
  ORVANE_RECORD_HASH(RejectedURL)
};

// One submission can fill both lists, so a non-empty jobs does not mean that every URL was taken;
// look at rejected as well.
struct SubmitTextOut {
  std::vector<Job> jobs;
  Text batchID;
  std::vector<RejectedURL> rejected;
};

struct RemovedOut {
  int64_t removed = 0;
};

struct LinkPreview {
  Text url;
  Text kind;
  Term<LinkVerdict> verdict;
  std::optional<Text> message;
  std::optional<Text> method;
  std::optional<Text> title;
  std::optional<Text> author;
  std::optional<Text> source;
  std::optional<Text> published;
  // An absent count means none was given, which is different from a count of 0. The same holds for
  // images.
  std::optional<int64_t> words;
  std::optional<int64_t> images;
  std::optional<Text> excerpt;
  std::optional<Article> inLibrary;
};

// ---- system, handshake and logs ----

struct Handshake {
  int64_t pid = 0;
  int64_t port = 0;
  Text token;
  Text version;
  int64_t startedAt = 0;
  ORVANE_RECORD_EQ(Handshake)
};

struct SystemInfo {
  Text version;
  // The pid and startedAt also appear in Handshake. An operating system may reuse a pid, so match
  // both values, not the pid alone, when deciding whether two records speak of the same process.
  int64_t pid = 0;
  int64_t startedAt = 0;
  Text dataDir;
  Text platform;
  bool libraryReady = false;
  Text libraryRoot;
  Text libraryError;
  bool indexing = false;
  bool llmReady = false;
  bool agentReady = false;
  bool ocrAvailable = false;
  int64_t eventSeq = 0;
  ORVANE_RECORD_EQ(SystemInfo)
};

struct LogFile {
  Text name;
  Text source;
  Text kind;
  Text date;
  int64_t part = 0;
  int64_t size = 0;
  int64_t modifiedAt = 0;
  const Text& ID() const { return name; }
  ORVANE_RECORD_HASH(LogFile)
};

struct LogFilesOut {
  Text dir;
  int64_t totalBytes = 0;
  int64_t retainDays = 0;
  int64_t errorRetainDays = 0;
  Text level;
  TextList dates;
  std::vector<LogFile> files;
};

struct LogsOut {
  TextList lines;
};

struct LogCleanupOut {
  int64_t removed = 0;
  int64_t freedBytes = 0;
};

// ---- event stream ----

struct EventEnvelope {
  // Optional so that an event without a sequence number is not mistaken for number 0. Check for
  // presence before ordering events by it.
  std::optional<int64_t> seq;
  Text type;
  std::optional<int64_t> ts;
};

// Nothing in the payload says what it holds, so T has to be chosen from the envelope's type.
template <typename T>
struct EventPayload {
  T data;
};

// The total can be 0, so guard the division when showing a share. Convert to floating point first:
// 30 of 120 is 25 percent, but 30 / 120 in integers is 0.
struct IndexingProgress {
  int64_t done = 0;
  int64_t total = 0;
  ORVANE_RECORD_EQ(IndexingProgress)
};

// The event stream and GitStatus::push use this same record, so the value from an event can take
// the place of the one in a status without conversion.
struct PushState {
  Term<PushStatus> state;
  Text error;
  int64_t at = 0;
  ORVANE_RECORD_EQ(PushState)
};

struct JobDeleted {
  Text id;
};

// ---- usage ----

struct UsageTotals {
  int64_t calls = 0;
  int64_t promptTokens = 0;
  int64_t completionTokens = 0;
  int64_t cachedTokens = 0;
  int64_t failed = 0;
  ORVANE_RECORD_EQ(UsageTotals)
};

// A bucket has no cached or failed counts, so summing buckets can give calls, prompt tokens and
// completion tokens but cannot rebuild a whole UsageTotals.
struct UsageBucket {
  Text key;
  int64_t calls = 0;
  int64_t promptTokens = 0;
  int64_t completionTokens = 0;
  const Text& ID() const { return key; }
  ORVANE_RECORD_HASH(UsageBucket)
};

struct UsageJobs {
  int64_t collected = 0;
  int64_t tokensIn = 0;
  int64_t tokensOut = 0;
  double avgPerJob = 0;
  int64_t zeroTokenJobs = 0;
  int64_t duplicateJobs = 0;
  ORVANE_RECORD_EQ(UsageJobs)
};

// Bucket keys serve as IDs within one list only. The three lists group by different things, so
// keep their keys apart when merging them into one view.
struct UsageSummary {
  UsageTotals totals;
  std::vector<UsageBucket> byDay;
  std::vector<UsageBucket> byRole;
  std::vector<UsageBucket> byModel;
  UsageJobs jobs;
};

// ---- library and categories ----

struct Category {
  Text id;
  Text name;
  Text description;
  int64_t count = 0;
  ORVANE_RECORD_HASH(Category)
};

struct StatBucket {
  Text key;
  int64_t count = 0;
  const Text& ID() const { return key; }
  ORVANE_RECORD_HASH(StatBucket)
};

struct LibraryStats {
  int64_t total = 0;
  int64_t words = 0;
  int64_t withImages = 0;
  int64_t last7Days = 0;
  std::vector<Category> categories;
  std::vector<StatBucket> byMonth;
  std::vector<StatBucket> topAuthors;
  std::vector<StatBucket> topTags;
  int64_t indexedDocs = 0;
  ORVANE_RECORD_EQ(LibraryStats)
};

struct LibraryInfo {
  bool configured = false;
  Text root;
  Text error;
  bool indexing = false;
  Text version;
  // Absent statistics are not the same as statistics full of zeros, which is what an empty library
  // would give.
  std::optional<LibraryStats> stats;
};

struct LibraryCandidate {
  Text path;
  int64_t articles = 0;
  bool isGit = false;
  Text origin;
  const Text& ID() const { return path; }
  ORVANE_RECORD_HASH(LibraryCandidate)
};

struct DetectOut {
  std::vector<LibraryCandidate> candidates;
  Text defaultRoot;
};

struct CategoriesOut {
  std::vector<Category> categories;
};

struct MergeCategoryOut {
  int64_t moved = 0;
  std::vector<Category> categories;
};

// ---- article detail and block trees ----

struct TOCItem {
  Text id;
  int64_t level = 0;
  Text title;
  ORVANE_RECORD_HASH(TOCItem)
};

// Blocks and inlines decode leniently: an absent or null key gives its empty value.
struct Inline {
  Text type;
  Text text;
  Text href;
  Text src;
  Text alt;
  // A vector of the type being defined is allowed since C++17, because Inline is complete before
  // any vector member is used. The tree owns its children by value, so copying a node copies
  // everything below it.
  std::vector<Inline> children;
};

// One flat record stands for every kind of block, with type telling them apart. Fields that a kind
// does not use keep their empty values, so an empty text or a level of 0 does not show whether the
// key was sent.
struct Block {
  Text type;
  Text id;
  int64_t level = 0;
  std::vector<Inline> inlines;
  Text text;
  Text lang;
  Text src;
  Text alt;
  bool ordered = false;
  int64_t start = 0;
  // The outer index picks the list item and the inner one a block within it: items[1][0] is the
  // first block of the second item. An item may hold no blocks, so check before taking the first.
  std::vector<std::vector<Block>> items;
  std::vector<Block> children;
  std::vector<std::vector<Inline>> header;
  // One level deeper than header: rows[r] has the shape of the whole header, rows[r][c] is one
  // cell, and rows[2][0][1] is the second inline in the first cell of the third row. Nothing
  // forces rows, header and align to have equal lengths, so check each index.
  std::vector<std::vector<std::vector<Inline>>> rows;
  TextList align;
};

struct ArticleDetail {
  // Despite its name this is a full Article held by value, not a reference, so it stays valid on
  // its own.
  Article ref;
  std::vector<Block> blocks;
  std::vector<TOCItem> toc;
  std::vector<Block> summaryBlocks;
  std::optional<Text> markdown;
  std::optional<Text> summaryMd;
  Text baseDir;
  Term<jobs::Summarizer> summaryMode;
};

// ---- recheck and resummarize ----

struct OnlineCheck {
  Text state;
  double similarity = 0;
  int64_t localChars = 0;
  int64_t remoteChars = 0;
  std::optional<Text> note;
};

struct RecheckReport {
  int64_t seq = 0;
  Text title;
  bool ok = false;
  TextList issues;
  std::optional<OnlineCheck> online;
};

struct ResummarizeResult {
  Term<jobs::Summarizer> mode;
  Text summary;
  TextList tags;
  std::optional<Text> warning;
};

// ---- health, git and classifier ----

struct AuditIssue {
  Text kind;
  Term<Severity> severity;
  std::optional<Text> articleID;
  Text directory;
  std::optional<Text> title;
  Text message;
  // A text, not a flag: testing the optional is true even when the text inside is empty.
  std::optional<Text> fixable;
  ORVANE_RECORD_HASH(AuditIssue)
};

struct AuditReport {
  int64_t checkedAt = 0;
  int64_t articles = 0;
  // The map itself orders and finds keys by their bytes, not by canonical equivalence, so a lookup
  // needs the exact spelling the core sent.
  std::map<Text, int64_t> counts;
  std::vector<AuditIssue> issues;
  bool truncated = false;
  bool healthy = false;
};

struct FixAction {
  Text target;
  Text detail;
  ORVANE_RECORD_HASH(FixAction)
};

struct FixReport {
  Text kind;
  bool dryRun = false;
  std::vector<FixAction> actions;
  int64_t applied = 0;
  Text commit;
};

struct GitStatus {
  bool enabled = false;
  bool isRepo = false;
  Text branch;
  Text remote;
  Text remoteURL;
  bool hasUpstream = false;
  // Check hasUpstream first, since ahead and behind are counted against an upstream branch;
  // without one, 0 and 0 do not mean "in step".
  int64_t ahead = 0;
  int64_t behind = 0;
  int64_t dirty = 0;
  Text lastCommit;
  Text lastSubject;
  PushState push;
  ORVANE_RECORD_EQ(GitStatus)
};

// A question a sync stopped at.
struct SyncConflict {
  Text title;
  Text reason;
};

struct GitSyncResult {
  bool pulled = false;
  bool pushed = false;
  Text note;
  std::vector<SyncConflict> conflicts;  // open questions: nothing was merged or pushed
};

struct ClassifierReport {
  int64_t docs = 0;
  int64_t categories = 0;
  double looAccuracy = 0;
  double margin = 0;
  double coverage = 0;
  double precision = 0;
  ORVANE_RECORD_EQ(ClassifierReport)
};

struct ClassifierInfo {
  bool available = false;
  std::optional<ClassifierReport> report;
};

// ---- assistant ----

struct Conversation {
  Text id;
  Text title;
  Text origin;
  Text connectorID;
  Text chatID;
  int64_t createdAt = 0;
  int64_t updatedAt = 0;
  ORVANE_RECORD_HASH(Conversation)
};

struct ConversationsOut {
  std::vector<Conversation> conversations;
};

struct ChatMessage {
  int64_t id = 0;
  Text convID;
  Text role;
  Text content;
  // Kept as raw JSON text, so two messages whose calls differ only in spacing are unequal.
  // ParseStoredToolCalls turns it into entries; an empty result can mean no calls or a text that
  // did not parse.
  Text toolCalls;
  Text toolCallID;
  Text name;
  int64_t tokens = 0;
  int64_t createdAt = 0;
  ORVANE_RECORD_HASH(ChatMessage)
};

struct MessagesOut {
  Conversation conversation;
  std::vector<ChatMessage> messages;
};

// One entry of the JSON text in ChatMessage::toolCalls (read without key conversion).
struct StoredToolCall {
  Text id;
  Text name;
  Text arguments;
  ORVANE_RECORD_HASH(StoredToolCall)
};
// The tool calls held in a message's text; a text that does not parse holds none.
std::vector<StoredToolCall> ParseStoredToolCalls(std::string_view json);

struct TokenUsage {
  int64_t promptTokens = 0;
  int64_t completionTokens = 0;
  int64_t cachedTokens = 0;
  ORVANE_RECORD_HASH(TokenUsage)
};

// One flat record for every kind of agent event: only type is required, and the other fields are
// present as the event brings them. Test each optional before reading it.
struct AgentEvent {
  Text type;
  std::optional<Text> convID;
  std::optional<Text> delta;
  std::optional<Text> id;
  std::optional<Text> name;
  std::optional<JSONValue> args;
  std::optional<bool> ok;
  std::optional<Text> result;
  std::optional<Text> text;
  std::optional<TokenUsage> usage;
  std::optional<Text> message;
};

// ---- connectors ----

struct ConnectorOption {
  Text value;
  Text label;
  ORVANE_RECORD_HASH(ConnectorOption)
};

struct ConnectorField {
  Text key;
  Text label;
  Text type;
  bool required = false;
  bool secret = false;
  std::optional<Text> placeholder;
  std::optional<Text> help;
  std::optional<Text> defaultValue;  // wire key "default"
  // An absent list and a present but empty one are different values and compare unequal.
  std::optional<std::vector<ConnectorOption>> options;
  const Text& ID() const { return key; }
  ORVANE_RECORD_HASH(ConnectorField)
};

struct ConnectorKind {
  Text id;
  Text name;
  Text region;
  Text description;
  std::optional<Text> setup;
  std::vector<ConnectorField> fields;
  bool qrLogin = false;
  bool noOwner = false;
  int64_t maxChars = 0;
  bool proxy = false;
  ORVANE_RECORD_HASH(ConnectorKind)
};

struct KindsOut {
  std::vector<ConnectorKind> kinds;
};

struct Connector {
  Text id;
  Text kind;
  Text name;
  bool enabled = false;
  Term<ConnectorStatus> state;
  Text detail;
  int64_t since = 0;
  Text lastError;
  int64_t lastEventAt = 0;
  int64_t reconnects = 0;
  int64_t received = 0;
  Text owner;
  Text ownerName;
  Text pairCode;
  bool configured = false;
  // Equality treats this as a set of entries, so Hash() must not depend on iteration order. A key
  // "é" sorts after "f" when precomposed but before it when written as "e" plus an accent, so two
  // equal maps can be walked in different orders.
  std::map<Text, Text> settings;
  TextList secretKeys;
  ORVANE_RECORD_HASH(Connector)
};

struct ConnectorsOut {
  std::vector<Connector> connectors;
};

struct ConnectorOut {
  Connector connector;
};

struct ConnectorLog {
  int64_t id = 0;
  Text connectorID;
  int64_t ts = 0;
  Text direction;
  Text chatID;
  Text summary;
  ORVANE_RECORD_HASH(ConnectorLog)
};

struct ConnectorLogsOut {
  std::vector<ConnectorLog> logs;
};

struct TestOut {
  bool ok = false;
  Text error;
};

struct LoginSession {
  Text id;
  Text qrContent;
  int64_t expiresAt = 0;
  ORVANE_RECORD_HASH(LoginSession)
};

struct LoginStartOut {
  LoginSession session;
};

struct LoginStatus {
  Text state;
  Text message;
  ORVANE_RECORD_HASH(LoginStatus)
};

struct LoginPollOut {
  LoginStatus status;
};

// ---- core settings ----

// One value of a request form: what a settings update carries for one key.
using ParamValue = std::variant<bool, int64_t, std::string>;
using Params = std::vector<std::pair<std::string, ParamValue>>;

struct GitSettings {
  bool enabled = false;
  bool autoPush = false;
  Text remote;
  Text branch;
  Text commitTemplate;
  // The section as the request of a settings update carries it: every key, every time.
  Params ToParams() const;
  ORVANE_RECORD_EQ(GitSettings)
};

struct LibrarySettings {
  Text root;
  GitSettings git;
  ORVANE_RECORD_EQ(LibrarySettings)
};

struct CollectSettings {
  Text summaryMode;
  int64_t summaryInputChars = 0;
  Text imagePolicy;
  int64_t maxImageMb = 0;
  Text headlessBrowser;
  bool jinaFallback = false;
  bool classifyLLMFallback = false;
  bool autoNewCategory = false;
  int64_t maxCategories = 0;
  bool ackOnReceive = false;
  // Params is a list of pairs, so it keeps the order in which keys are added and does not stop a
  // key from being added twice. A new setting needs its own entry there to reach the request.
  Params ToParams() const;
  ORVANE_RECORD_EQ(CollectSettings)
};

struct NetworkSettings {
  Text proxy;
  ORVANE_RECORD_EQ(NetworkSettings)
};

struct RouterSettings {
  int64_t repeatWindowHours = 0;
  ORVANE_RECORD_EQ(RouterSettings)
};

struct LogSettings {
  Text level;
  int64_t retainDays = 0;
  int64_t errorRetainDays = 0;
  ORVANE_RECORD_EQ(LogSettings)
};

// Each section has its own equality, so comparing section by section shows which part of an edited
// copy has changed.
struct CoreSettings {
  LibrarySettings library;
  CollectSettings collect;
  NetworkSettings network;
  RouterSettings router;
  LogSettings log;
  ORVANE_RECORD_EQ(CoreSettings)
};

// ---- model providers ----

struct Provider {
  Text id;
  Text name;
  Text kind;
  Text baseURL;
  TextList models;
  std::map<Text, Text> headers;
  bool useProxy = false;
  // Says only whether a key is held. The record has no field for the key itself, so a Provider
  // sent back cannot carry one.
  bool hasKey = false;
  ORVANE_RECORD_HASH(Provider)
};

struct RoleConfig {
  Text provider;
  Text model;
  int64_t maxTokens = 0;
  // Compared as a number, so 0.0 and -0.0 are equal although their bits differ, and Hash() has to
  // give both the same value.
  double temperature = 0;
  ORVANE_RECORD_HASH(RoleConfig)
};

struct ProvidersOut {
  std::vector<Provider> providers;
  // A role names its provider by text, and nothing here ties that text to an entry in providers,
  // so code that looks it up must handle a miss.
  std::map<Text, RoleConfig> roles;
};

struct ModelsOut {
  TextList models;
};

struct ProviderTestOut {
  bool ok = false;
  int64_t ms = 0;
  Text reply;
  TokenUsage usage;
  Text error;
};

// ---- one line of the event stream, read once ----

// The envelope of a stream line and, for the kinds of event the app follows, its data: a job
// created or updated, a job deleted, indexing progress, the push state, a connector's status.
// The data is absent for other kinds and when it does not read as its kind's record.
struct StreamEvent {
  EventEnvelope envelope;
  // The monostate comes first, so a default-made event holds no data. It covers both an unfollowed
  // kind and unreadable data; envelope.type tells which, and also tells a created job from an
  // updated one, as both arrive as Job. A new alternative needs handling in every std::visit over
  // this variant.
  std::variant<std::monostate, Job, JobDeleted, IndexingProgress, PushState, Connector> data;
};

// Parses the line once and reads the envelope and the data from that one document. Fails only
// when the envelope does not read.
Decoded<StreamEvent> DecodeEvent(std::string_view line);

#undef ORVANE_RECORD_EQ
#undef ORVANE_RECORD_HASH

}  // namespace orvane::app
