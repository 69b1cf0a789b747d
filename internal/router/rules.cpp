// The rules that answer a pending decision or take awaited text, and those that turn links and
// long texts into collection jobs.
#include <fmt/format.h>

#include "jobs/decisions.h"
#include "jobs/jobs.h"
#include "router/parse.h"
#include "router/router.h"
#include "textutil/hash.h"
#include "textutil/runes.h"
#include "textutil/text.h"

namespace orvane::router {
namespace {

constexpr size_t kMaxLinks = 10;
constexpr size_t kProvidedTextChars = 600;
constexpr size_t kHintMaxChars = 12;
constexpr size_t kAwaitedMinChars = 40;

// Turns an option's action into the line sent once the decision is accepted. A word that does not
// parse gets the general "processing" line, and so does ProvideText.
std::string Confirmation(std::string_view word) {
  auto action = jobs::ParseDecisionAction(word);
  if (!action) return "⏳ 好的，处理中…";
  switch (*action) {
    case jobs::DecisionAction::Skip:
      return "好的，已跳过。";
    case jobs::DecisionAction::Retry:
      return "⏳ 好的，重新处理中…";
    case jobs::DecisionAction::Replace:
      return "⏳ 好的，用新版本替换旧的…";
    case jobs::DecisionAction::ForceNew:
      return "⏳ 好的，按新文章收藏…";
    case jobs::DecisionAction::LinkOnly:
      return "⏳ 好的，只保存链接…";
    case jobs::DecisionAction::SaveNote:
      return "⏳ 好的，正在存成笔记…";
    case jobs::DecisionAction::ProvideText:
      break;
  }
  return "⏳ 好的，处理中…";
}

// A job with an open question counts as stopped although it is not terminal: it waits for the
// user, so Recollect may start a new one for the same link.
bool NoLongerRunning(jobs::State state) {
  return jobs::Terminal(state) || state == jobs::State::NeedsDecision;
}

// The fingerprint of a message for the repeat check. Links that came outside the text (link
// entities, attachments) take part too, or every link-only message with an empty text would
// look like the one before it.
std::string MessageHash(const std::string& text, const Inbound& msg) {
  // Links are appended in the order they arrived, so an empty text with links a and b is hashed as
  // " a b", and the same links in another order give a different fingerprint.
  if (msg.urls.empty()) return HashOf(text);
  std::string all = text;
  for (const auto& link : msg.urls) all += " " + link;
  return HashOf(all);
}

Error NoCollector() { return Error("收藏功能暂不可用"); }

// Submits a job that collects an article again in place of its stored version, from the chat
// message that asked for it.
Result<store::Job> SubmitReplacement(Collector* col, const Inbound& msg, SubmitRequest req) {
  // The caller fills in the link and options; the fields below tie the job to the message that
  // asked, not to the one that first brought the article.
  if (col == nullptr) return Fail(NoCollector());
  req.source = "im";
  req.connectorID = msg.connectorID;
  req.chatID = msg.chatID;
  req.userID = msg.userID;
  req.messageID = msg.messageID;
  req.replyRef = msg.replyRef;
  return col->Submit(req);
}

// The stored article a settled job names: the one it wrote, or the one it found already stored.
std::string ArticleOf(const store::Job& job) {
  // An empty answer means no article is known yet. NameArticle then drops the name, and Recollect
  // passes an empty mergeInto.
  if (!job.result) return "";
  return !job.result->duplicateOf.empty() ? job.result->duplicateOf : job.result->articleID;
}

}  // namespace

// lastReplyKind holds either a kind or "kind:articleID", so "duplicate:a1" yields "duplicate";
// without a colon the whole string is the kind. The view points into st and is valid only until
// lastReplyKind changes.
std::string_view Router::ReplyKind(const store::ChatState& st) {
  std::string_view kind = st.lastReplyKind;
  return kind.substr(0, kind.find(':'));
}

// Splits at the first colon, so an ID that contains colons stays whole. A bare kind such as
// "collect" yields an empty view.
std::string_view Router::NamedArticle(const store::ChatState& st) {
  std::string_view kind = st.lastReplyKind;
  auto colon = kind.find(':');
  return colon == std::string_view::npos ? std::string_view() : kind.substr(colon + 1);
}

void Router::NameArticle(store::ChatState& st, std::string_view articleID) {
  // The kind is copied first because ReplyKind returns a view into the string that the next line
  // overwrites.
  std::string kind(ReplyKind(st));
  st.lastReplyKind = articleID.empty() ? kind : kind + ":" + std::string(articleID);
}

// ---- decisions ----

bool Router::HandlePending(const Context& ctx, store::ChatState& st, const std::string& text,
                           const std::vector<std::string>& links, const Inbound& msg) {
  // Returns true when the message has been dealt with and false when it should be handled as an
  // ordinary one. The job is read afresh because it may have moved on since the question was
  // asked; a stale ID is dropped so that it cannot capture later numbers.
  auto job = d_.db->GetJob(st.pendingJobID);
  if (!job || job->state != jobs::State::NeedsDecision || !job->decision) {
    st.pendingJobID.clear();
    return false;
  }
  if (auto opt = MatchOption(*job->decision, text)) {
    // Cleared before the decision is made, so the question is closed for this chat even if Decide
    // reports an error.
    st.pendingJobID.clear();
    if (opt->needsInput) {
      // Nothing is decided yet: the job stays in NeedsDecision and only the chat moves on, so that
      // HandleAwaiting takes the body from a later message.
      st.awaitingInputJobID = job->id;
      Reply(ctx, "好的，请把正文直接发给我（发「取消」放弃）。", msg);
      return true;
    }
    // A missing collector is turned into an error result, so it reaches the user through the same
    // reply as a failed Decide.
    auto decided = d_.col ? d_.col->Decide(job->id, opt->id, "") : Result<store::Job>(Fail(NoCollector()));
    if (!decided)
      Reply(ctx, "⚠️ " + decided.error().Text(), msg);
    else
      Reply(ctx, Confirmation(opt->action), msg);
    return true;
  }
  if (!links.empty()) return false;  // the links are collected; the question stays open
  size_t n = Chars(text);
  // Only a short text that is no command is taken for a mistyped answer: with three options, a
  // stray "ok" gets the hint 1-3. Thirteen characters or more pass through as a normal message and
  // the question stays open.
  if (!ParseCommand(text) && n >= 1 && n <= kHintMaxChars) {
    Reply(ctx, fmt::format("请回复选项前的数字（1-{}）。", job->decision->options.size()), msg);
    return true;
  }
  return false;
}

bool Router::HandleAwaiting(const Context& ctx, store::ChatState& st, const std::string& text,
                            const std::vector<std::string>& links, const Inbound& msg) {
  auto job = d_.db->GetJob(st.awaitingInputJobID);
  if (!job || job->state != jobs::State::NeedsDecision || !job->decision) {
    st.awaitingInputJobID.clear();
    return false;
  }
  // Both pointers refer into the local job, so they last only as long as it does. Either may stay
  // null, as a question need not offer these options.
  const store::DecisionOption* skip = nullptr;
  const store::DecisionOption* provide = nullptr;
  for (const auto& opt : job->decision->options) {
    auto action = jobs::ParseDecisionAction(opt.action);
    if (action == jobs::DecisionAction::Skip) skip = &opt;
    if (action == jobs::DecisionAction::ProvideText) provide = &opt;
  }
  // Tested before the text is considered as a body, or the cancel word itself would be submitted
  // as the article. Skip is preferred because it answers the question the job is waiting on;
  // Cancel is for questions without such an option.
  if (IsCancelWord(text)) {
    st.awaitingInputJobID.clear();
    if (d_.col) {
      if (skip)
        (void)d_.col->Decide(job->id, skip->id, "");
      else
        (void)d_.col->Cancel(job->id);
    }
    Reply(ctx, "好的，已取消。", msg);
    return true;
  }
  // A command or an empty message leaves the wait in place, so the user can run a command first
  // and send the body afterwards.
  if (text.empty() || ParseCommand(text)) return false;
  // A link with fewer than 40 characters around it is a new link to collect, and the wait
  // continues. A link inside 500 characters of prose is taken as the body, and the full text is
  // passed on with the link in it.
  if (!links.empty() && Chars(StripURLs(text, links)) < kAwaitedMinChars) return false;
  st.awaitingInputJobID.clear();
  if (!provide) return false;
  auto decided =
      d_.col ? d_.col->Decide(job->id, provide->id, text) : Result<store::Job>(Fail(NoCollector()));
  if (!decided)
    Reply(ctx, "⚠️ " + decided.error().Text(), msg);
  else
    Reply(ctx, "⏳ 收到，正在处理…", msg);
  return true;
}

// ---- links, notes, repeats ----

std::optional<store::Job> Router::Repeated(const store::ChatState& st, const std::string& hash) {
  // Needs both the same fingerprint and a recorded job. A message that produced no job leaves
  // these fields alone, so sending it again is a fresh attempt.
  if (st.lastTextHash != hash || st.lastJobID.empty()) return std::nullopt;
  // After an all-duplicates answer the recorded job belongs to an earlier message; that message
  // is simply answered with the stored articles again.
  if (ReplyKind(st) == "duplicate") return std::nullopt;
  // lastTextAt is in seconds: a window of 24 hours allows 86400, the limit included. A repeat does
  // not move lastTextAt, so the window is not extended by sending the same message over and over.
  if (Now() - st.lastTextAt > RepeatWindowHours() * 3600) return std::nullopt;
  auto job = d_.db->GetJob(st.lastJobID);
  if (!job) return std::nullopt;
  // In these states the earlier attempt stored nothing, so the same message is a request to try
  // again.
  if (job->state == jobs::State::Failed || job->state == jobs::State::Cancelled ||
      job->state == jobs::State::Interrupted || job->state == jobs::State::NeedsDecision)
    return std::nullopt;
  return *job;
}

void Router::CollectUrLs(const Context& ctx, store::ChatState& st, const std::string& text,
                         std::vector<std::string> links, const Inbound& msg) {
  std::string note;
  if (links.size() > kMaxLinks) {
    // Keeps the first ten. The fingerprint below is taken from the message rather than this list,
    // so the cut does not affect the repeat check.
    links.resize(kMaxLinks);
    note = fmt::format("（一次最多处理 {} 条，其余已忽略）", kMaxLinks);
  }
  std::string hash = MessageHash(text, msg);
  if (auto job = Repeated(st, hash)) {
    ++st.repeatCount;
    // TmplRepeat offers to collect again, and naming the article lets Recollect find it. While the
    // job has no result the name stays empty and Recollect falls back to lastJobID.
    NameArticle(st, ArticleOf(*job));
    Reply(ctx, TmplRepeat(*job), msg);
    return;
  }
  auto lib = Lib();
  int stored = 0;
  if (lib) {
    std::vector<library::ArticleRef> found;
    for (const auto& link : links)
      if (auto a = lib->LookupURL(link)) found.push_back(*a);
    stored = static_cast<int>(found.size());
    // Holds only if each link is already stored. With two of three stored, the flow goes on and
    // submits all three; the acknowledgement just mentions the two.
    if (found.size() == links.size()) {
      st.lastTextHash = hash;
      st.lastTextAt = Now();
      st.lastReplyKind = "duplicate";
      st.repeatCount = 0;
      // The answer names these articles and no job: the words that act on the article just named
      // must not reach back to an earlier message's job.
      st.lastJobID.clear();
      // With several articles none is named, since a follow-up such as "collect again" could not
      // tell which one is meant.
      if (found.size() == 1) NameArticle(st, found.front().id);
      Reply(ctx, TmplAllDuplicates(found) + note, msg);
      return;
    }
  }
  store::JobOptions options;
  // Surrounding text can be matched to an article only when there is a single link. From 600
  // characters on it goes along as provided text; a shorter remark is not passed on.
  if (links.size() == 1) {
    std::string rest = StripURLs(text, links);
    if (Chars(rest) >= kProvidedTextChars) options.providedText = std::move(rest);
  }
  if (AckOnReceive()) Reply(ctx, TmplAck(static_cast<int>(links.size()), stored) + note, msg);

  // One ID shared by the jobs of this message, while each job still has an ID of its own.
  std::string batch = textutil::NewID();
  std::string lastJob;
  for (const auto& link : links) {
    // Stops submitting once the context is done; jobs already submitted are still recorded below.
    if (ctx.Done()) break;
    auto job = d_.col ? d_.col->Submit(SubmitRequest{.url = link,
                                                     .source = "im",
                                                     .batchID = batch,
                                                     .connectorID = msg.connectorID,
                                                     .chatID = msg.chatID,
                                                     .userID = msg.userID,
                                                     .messageID = msg.messageID,
                                                     .replyRef = msg.replyRef,
                                                     .options = options})
                      : Result<store::Job>(Fail(NoCollector()));
    if (!job) {
      Reply(ctx, "❌ " + link + "：" + job.error().Text(), msg);
      continue;
    }
    lastJob = job->id;
  }
  // If no link was accepted the chat state stays as it was, so sending the message again is not
  // mistaken for a repeat.
  if (lastJob.empty()) return;
  st.lastTextHash = hash;
  st.lastTextAt = Now();
  // The last accepted job stands for the whole message: Repeated and Recollect look at this one
  // only.
  st.lastJobID = lastJob;
  st.lastReplyKind = "collect";
  st.repeatCount = 0;
}

void Router::CollectText(const Context& ctx, store::ChatState& st, const std::string& text,
                         const Inbound& msg) {
  std::string hash = MessageHash(text, msg);
  if (auto job = Repeated(st, hash)) {
    ++st.repeatCount;
    NameArticle(st, ArticleOf(*job));
    Reply(ctx, TmplRepeat(*job), msg);
    return;
  }
  // No batch ID is set, because a text makes a single job.
  auto job = d_.col ? d_.col->Submit(SubmitRequest{.text = text,
                                                   .source = "im",
                                                   .connectorID = msg.connectorID,
                                                   .chatID = msg.chatID,
                                                   .userID = msg.userID,
                                                   .messageID = msg.messageID,
                                                   .replyRef = msg.replyRef})
                    : Result<store::Job>(Fail(NoCollector()));
  if (!job) {
    Reply(ctx, "❌ " + job.error().Text(), msg);
    return;
  }
  // Recorded only after Submit has succeeded, so a note that failed can be sent again at once.
  st.lastTextHash = hash;
  st.lastTextAt = Now();
  st.lastJobID = job->id;
  st.lastReplyKind = "text";
  st.repeatCount = 0;
}

void Router::Recollect(const Context& ctx, store::ChatState& st, const Inbound& msg) {
  if (auto named = NamedArticle(st); !named.empty()) {
    // Passed as a new string because RecollectArticle first strips the name from st, which is the
    // storage that named points into.
    RecollectArticle(ctx, st, std::string(named), msg);
    return;
  }
  auto old =
      st.lastJobID.empty() ? Result<store::Job>(Fail(store::ErrNotFound)) : d_.db->GetJob(st.lastJobID);
  if (!old) {
    Reply(ctx, "没有可以重新收藏的上一条。", msg);
    return;
  }
  // Replacing a job that is still running would put two jobs to work on the same link.
  if (!NoLongerRunning(old->state)) {
    Reply(ctx, "上一条还在处理中。", msg);
    return;
  }
  if (old->url.empty()) {
    Reply(ctx, "上一条是文字笔记，没有原文链接可以重新抓取。", msg);
    return;
  }
  auto job = SubmitReplacement(
      d_.col.get(), msg,
      SubmitRequest{
          .url = old->url,
          .text = old->text,
          .options = {.category = old->options.category, .force = true, .mergeInto = ArticleOf(*old)}});
  if (!job) {
    Reply(ctx, "❌ " + job.error().Text(), msg);
    return;
  }
  st.lastJobID = job->id;
  // Restarts the repeat window while keeping the fingerprint, so the original message sent again
  // is checked against the new job.
  st.lastTextAt = Now();
  Reply(ctx, "⏳ 好的，重新抓取并替换旧版本…", msg);
}

void Router::RecollectArticle(const Context& ctx, store::ChatState& st, std::string articleID,
                              const Inbound& msg) {
  // Said once: the words then mean the job they start, whose answer names the new version.
  NameArticle(st, "");
  auto lib = Lib();
  // A missing library is treated like a missing article, so both get the same reply.
  auto article = lib ? lib->Get(articleID) : Result<library::ArticleRef>(Fail(store::ErrNotFound));
  if (!article) {
    Reply(ctx, "没有可以重新收藏的上一条。", msg);
    return;
  }
  if (!textutil::runes::Lower(article->url).starts_with("http")) {
    Reply(ctx, fmt::format("#{}《{}》没有原文链接，没法重新抓取。", article->seq, article->title), msg);
    return;
  }
  auto job = SubmitReplacement(
      d_.col.get(), msg,
      SubmitRequest{.url = article->url,
                    .options = {.category = article->category, .force = true, .mergeInto = article->id}});
  if (!job) {
    Reply(ctx, "❌ " + job.error().Text(), msg);
    return;
  }
  st.lastJobID = job->id;
  st.lastTextAt = Now();
  // Numbers shift when articles are removed, so the answer names the article by its title too.
  Reply(ctx, fmt::format("⏳ 好的，重新抓取并替换 #{}《{}》…", article->seq, article->title), msg);
}

}  // namespace orvane::router
