/*
 * Keeps one chat's state and turns requests to the core into changes the views can draw. Both
 * sends and the health fix end in Launch, which appends a turn and opens a line stream; HandleLine
 * folds arriving lines into the last turns, and RunEnded closes the turn. The Run object shared by
 * the model and the stream callbacks decides whether an event still counts: once detached, it can
 * no longer alter the turns. State changes are announced through Changed, and request callbacks
 * hold a QPointer because a reply can arrive after the model is gone.
 */
#include "Views/Assistant/chat_model.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QSettings>
#include <QUuid>

#include "App/app_model.h"
#include "Core/api_client.h"
#include "Util/qt_text.h"
#include "textutil/text.h"

namespace orvane::app {
namespace {

constexpr const char* kNoModel = "还没有配置助手模型。请到「设置 → 模型」里添加模型，并指定给「助手」。";

std::string NewUUID() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString(); }

// Completions default to an empty function, and calling an empty std::function throws.
void Call(const ChatModel::Done& done) {
  if (done) done();
}

}  // namespace

// One answer stream: its handle, and whether the model has let go of it (stopped, or replaced).
struct ChatModel::Run {
  QPointer<LineStream> stream;
  // Goes from false to true once and is never reset, so a run that was let go cannot become live
  // again.
  bool detached = false;
};

ChatModel::ChatModel(AppModel& app, Options options, QObject* parent)
    : QObject(parent), app_(app), options_(options) {}

ChatModel::~ChatModel() {
  // The answer of a model that is gone has nowhere to go: the turn stops in the core too.
  if (run_) {
    // The QPointer in the callbacks is cleared only in ~QObject, so it still passes here; the flag
    // is what keeps a line or end arriving during Cancel away from the turns.
    run_->detached = true;
    if (run_->stream) run_->stream->Cancel();
  }
}

ChatModel& ChatModel::Of(AppModel& app) {
  static const QString kName = QStringLiteral("orvane.chat");
  // The object name is the lookup key, so the search finds the model made by an earlier call; the
  // app as parent owns it.
  if (auto* found = app.findChild<ChatModel*>(kName, Qt::FindDirectChildrenOnly)) return *found;
  auto* made = new ChatModel(app, Options{.refreshesList = true}, &app);
  made->setObjectName(kName);
  return *made;
}

int ChatModel::MaxSteps() {
  return MaxStepsFrom(QSettings().value(QLatin1String(kMaxStepsKey), 0).toLongLong());
}

// Emits only on a real change and after the assignment, so a slot reading the model sees the new
// value. Setting streaming_ to false twice gives one signal.
template <typename T>
void ChatModel::Set(T& slot, T value, Property p) {
  if (slot == value) return;
  slot = std::move(value);
  emit Changed(p);
}

// Every assignment of the turns tells the views, equal or not.
void ChatModel::SetTurns(std::vector<ChatTurn> turns) {
  turns_ = std::move(turns);
  emit Changed(Property::Turns);
}

void ChatModel::Tick() {
  ++tick_;
  emit Changed(Property::Tick);
}

void ChatModel::SetDraft(std::string draft) { Set(draft_, std::move(draft), Property::Draft); }

void ChatModel::LoadConversations(Done done) {
  APIClient* api = app_.API();
  // Without a client this ends quietly, unlike opening, deleting or renaming, which report the
  // failure.
  if (api == nullptr) return Call(done);
  QJsonObject body{{"origin", "app"}, {"limit", 100}};
  api->Post<ConversationsOut>(QStringLiteral("agent/conversations"), body, std::nullopt,
                              [self = QPointer(this), done](CallResult<ConversationsOut> r) {
                                // A failed load keeps the list the user is looking at.
                                if (self && r)
                                  self->Set(self->conversations_, std::move(r->conversations),
                                            Property::Conversations);
                                Call(done);
                              });
}

void ChatModel::Open(const std::string& id, Done done) {
  // Choosing the conversation already shown keeps its turns and any running answer; with no turns
  // yet it is loaded again.
  if (currentID_ == id && !turns_.empty()) return Call(done);
  // Must come before the id changes: a later line of the old stream could carry its conversation
  // id and switch currentID_ back.
  Stop();
  Set(currentID_, std::optional<std::string>(id), Property::CurrentID);
  Set(loadingHistory_, true, Property::LoadingHistory);
  APIClient* api = app_.API();
  if (api == nullptr) {
    app_.Report(CallFailure{false, APIError::Unreachable(kCoreNotReady)});
    Set(loadingHistory_, false, Property::LoadingHistory);
    return Call(done);
  }
  QJsonObject body{{"conv_id", Q(id)}, {"limit", 400}};
  api->Post<MessagesOut>(QStringLiteral("agent/messages"), body, std::nullopt,
                         [self = QPointer(this), id, done](CallResult<MessagesOut> r) {
                           if (!self) return Call(done);
                           if (!r) {
                             self->app_.Report(r.error());
                           } else if (self->currentID_ == id) {
                             self->SetTurns(TurnsFrom(r->messages, NewUUID));
                             // Set before Tick, so a listener to that signal already finds the
                             // transcript pinned.
                             self->pinnedToBottom_ = true;
                             self->Tick();
                           }
                           // An answer for a conversation the user has left is dropped.
                           self->Set(self->loadingHistory_, false, Property::LoadingHistory);
                           Call(done);
                         });
}

void ChatModel::Delete(const std::string& id, Done done) {
  APIClient* api = app_.API();
  if (api == nullptr) {
    app_.Report(CallFailure{false, APIError::Unreachable(kCoreNotReady)});
    return Call(done);
  }
  api->RoundTrip(QStringLiteral("agent/delete_conversation"), QJsonObject{{"conv_id", Q(id)}}, std::nullopt,
                 [self = QPointer(this), id, done](CallResult<QByteArray> r) {
                   if (!self) return Call(done);
                   if (!r) {
                     self->app_.Report(r.error());
                     return Call(done);
                   }
                   // Compared when the reply arrives, not when the delete was asked for, since the
                   // user may have opened another conversation meanwhile.
                   if (self->currentID_ == id) {
                     self->Stop();
                     self->Set(self->currentID_, std::optional<std::string>(), Property::CurrentID);
                     self->SetTurns({});
                   }
                   // The completion is handed on, so it runs after the list reload rather than
                   // right after the delete.
                   self->LoadConversations(done);
                 });
}

void ChatModel::Rename(const std::string& id, const std::string& title, Done done) {
  std::string trimmed(textutil::TrimSpace(title));
  // A blank title such as "  " sends no request and keeps the old one; " Trip " is sent as "Trip".
  if (trimmed.empty()) return Call(done);
  APIClient* api = app_.API();
  if (api == nullptr) {
    app_.Report(CallFailure{false, APIError::Unreachable(kCoreNotReady)});
    return Call(done);
  }
  api->RoundTrip(QStringLiteral("agent/rename"), QJsonObject{{"conv_id", Q(id)}, {"title", Q(trimmed)}},
                 std::nullopt, [self = QPointer(this), done](CallResult<QByteArray> r) {
                   if (!self) return Call(done);
                   if (!r) {
                     self->app_.Report(r.error());
                     return Call(done);
                   }
                   self->LoadConversations(done);
                 });
}

void ChatModel::Send() {
  std::string text(textutil::TrimSpace(draft_));
  // Returning before the draft is cleared keeps what the user typed while an answer is still
  // running.
  if (text.empty() || streaming_) return;
  SetDraft({});
  Send(text);
}

void ChatModel::Send(const std::string& message) {
  if (streaming_) return;
  QJsonObject params{{"message", Q(message)}, {"max_steps", MaxSteps()}};
  // A new chat sends no conv_id; the id comes back in a stream line and HandleLine stores it, so
  // the next message continues the same conversation.
  if (currentID_) params.insert(QStringLiteral("conv_id"), Q(*currentID_));
  Launch(message, params);
}

void ChatModel::StartHealthFix(const std::vector<std::string>& kinds, const std::string& label) {
  // Starts only in an empty chat. The label is shown as the user's text but is not sent; the core
  // gets the kinds and an empty message.
  if (streaming_ || !turns_.empty()) return;
  QJsonArray list;
  for (const std::string& k : kinds) list.append(Q(k));
  Launch(label, QJsonObject{{"mode", "health_fix"}, {"kinds", list}, {"message", ""}});
}

void ChatModel::Launch(const std::string& user, const QJsonObject& params) {
  ChatTurn t;
  t.id = NewUUID();
  t.user = user;
  t.streaming = true;
  // The turn is added before the client is checked, because SetError writes to the last turn and
  // needs one to hold a failure.
  turns_.push_back(std::move(t));
  emit Changed(Property::Turns);
  Set(streaming_, true, Property::Streaming);
  pinnedToBottom_ = true;
  Tick();

  // Callers launch only while nothing streams, so an older run is already finished or stopped.
  if (run_) run_->detached = true;
  auto run = std::make_shared<Run>();
  run_ = run;
  APIClient* api = app_.API();
  if (api == nullptr) return RunEnded(run, APIError::Unreachable(kCoreNotReady));
  // No stall limit: a turn may think or run tools for minutes.
  LineStream* stream = api->Lines(QStringLiteral("agent/chat"), params, std::nullopt);
  run->stream = stream;
  // Each callback captures its own run, so a late event is judged by that run's flag even when
  // run_ already points to a newer one.
  stream->onLine = [self = QPointer(this), run](const QByteArray& line) {
    if (self) self->HandleLine(run, line);
  };
  stream->onEnd = [self = QPointer(this), run](const std::optional<APIError>& error) {
    if (self) self->RunEnded(run, error);
  };
}

void ChatModel::HandleLine(const std::shared_ptr<Run>& run, const QByteArray& line) {
  if (run->detached) return;
  // In place: a long conversation is not copied for every piece of text.
  LineEffect effect =
      ApplyLine(turns_, std::string_view(line.constData(), static_cast<size_t>(line.size())), NewUUID);
  // A line that could not be decoded raises no signal and leaves the conversation id alone.
  if (!effect.decoded) return;
  emit Changed(Property::Turns);
  if (effect.convID) Set(currentID_, std::optional<std::string>(effect.convID), Property::CurrentID);
  Tick();
}

void ChatModel::RunEnded(const std::shared_ptr<Run>& run, const std::optional<APIError>& error) {
  // A stopped run was finished by Stop; it must not mark a newer turn.
  if (!run->detached) {
    // For the code no_model the core's message is replaced by a hint to add a model in the
    // settings and assign it to the assistant.
    if (error) SetError(error->code == "no_model" ? std::string(kNoModel) : error->message);
    FinishTurn();
    run->detached = true;
  }
  // If run A was stopped and B started, A's late end must leave run_ pointing to B, or Stop could
  // no longer cancel B.
  if (run_ == run) run_.reset();
  if (options_.refreshesList) LoadConversations();
}

void ChatModel::FinishTurn() {
  Set(streaming_, false, Property::Streaming);
  if (!turns_.empty()) {
    turns_.back().streaming = false;
    emit Changed(Property::Turns);
  }
  Tick();
}

void ChatModel::SetError(const std::string& text) {
  if (turns_.empty()) return;
  turns_.back().error = text;
  emit Changed(Property::Turns);
}

void ChatModel::Stop() {
  if (run_) {
    // The local copy keeps the run alive should its end callback clear run_ during Cancel.
    std::shared_ptr<Run> run = run_;
    run->detached = true;
    // Closing the stream ends the turn in the core as well.
    if (run->stream) run->stream->Cancel();
    run_.reset();
  }
  // The turn is finished here at once, since RunEnded skips that for a detached run.
  if (streaming_) FinishTurn();
}

void ChatModel::Retry() {
  if (streaming_ || turns_.empty()) return;
  const ChatTurn& last = turns_.back();
  // Only a failed turn can be retried; an answer the user stopped carries no error from Stop.
  if (!last.error || textutil::TrimSpace(last.user).empty()) return;
  // Copied first, because pop_back destroys the turn that last refers to.
  std::string user = last.user;
  turns_.pop_back();
  emit Changed(Property::Turns);
  Send(user);
}

void ChatModel::NewConversation() {
  // Stopping first keeps a late line from restoring the old id; with the id empty, the next
  // message starts a new conversation.
  Stop();
  Set(currentID_, std::optional<std::string>(), Property::CurrentID);
  SetTurns({});
}

}  // namespace orvane::app
