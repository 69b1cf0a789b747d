/*
 * Runs a conversation with the core's agent, one streamed turn at a time. Launch() appends a turn
 * and opens the stream, Handle() adds each decoded line to the last turn, and FinishTurn() closes
 * it. While streaming_ is set, new messages are turned away. generation_ ties the stream's
 * callbacks to their turn, so late lines from a stopped stream are ignored.
 */
#include "Views/Health/health_fix_chat.h"

#include <QJsonArray>
#include <QSettings>
#include <QUuid>

#include "App/app_model.h"
#include "Core/api_client.h"
#include "textutil/runes.h"

namespace orvane::app {
namespace {

constexpr const char* kStepsKey = "orvane.assistant.maxSteps";
constexpr const char* kNoModel = "还没有配置助手模型。请到「设置 → 模型」里添加模型，并指定给「助手」。";

}  // namespace

HealthFixChat::HealthFixChat(AppModel& app, QObject* parent) : QObject(parent), app_(app) {}

HealthFixChat::~HealthFixChat() {
  if (stream_) stream_->Cancel();
}

int HealthFixChat::MaxSteps() {
  int v = QSettings().value(QLatin1String(kStepsKey), 0).toInt();
  // Accepts 50, 100 or 200; a missing setting or a value such as 75 gives 50.
  return v == 50 || v == 100 || v == 200 ? v : 50;
}

void HealthFixChat::StartHealthFix(const std::vector<std::string>& kinds, const std::string& label) {
  // A health fix can only be the first turn of a chat.
  if (streaming_ || !turns_.empty()) return;
  QJsonArray k;
  for (const std::string& kind : kinds) k.append(QString::fromStdString(kind));
  Launch(label, QJsonObject{{"mode", "health_fix"}, {"kinds", k}, {"message", ""}});
}

void HealthFixChat::Send() {
  std::string text(textutil::runes::TrimSpace(draft_));
  // Returns before the draft is cleared, so text typed during a running turn is kept.
  if (text.empty() || streaming_) return;
  draft_.clear();
  Send(text);
}

void HealthFixChat::Send(const std::string& message) {
  if (streaming_) return;
  QJsonObject params{{"message", QString::fromStdString(message)}, {"max_steps", MaxSteps()}};
  // The id arrives in a conversation or done event; until then messages go out without one.
  if (convId_) params["conv_id"] = QString::fromStdString(*convId_);
  Launch(message, params);
}

void HealthFixChat::Stop() {
  if (stream_) {
    // The stream's end is no longer this turn's: the generation moves on first.
    ++generation_;
    LineStream* s = stream_;
    stream_ = nullptr;
    s->Cancel();
  }
  if (streaming_) FinishTurn();
}

void HealthFixChat::Launch(const std::string& user, const QJsonObject& params) {
  FixTurn t;
  t.user = user;
  t.streaming = true;
  turns_.push_back(std::move(t));
  streaming_ = true;
  // The turn is in place before listeners hear of it, so they can draw it at once.
  Tick();
  emit streamingChanged(true);
  const int64_t gen = ++generation_;
  APIClient* api = app_.api();
  if (api == nullptr) {
    turns_.back().error = APIError::Unreachable(kCoreNotReady).message;
    FinishTurn();
    return;
  }
  LineStream* s = api->Lines(QStringLiteral("agent/chat"), params, std::nullopt);
  stream_ = s;
  QPointer<HealthFixChat> self(this);
  s->onLine = [self, gen](const QByteArray& line) {
    if (self && self->generation_ == gen) self->Handle(line);
  };
  s->onEnd = [self, gen](const std::optional<APIError>& error) {
    if (!self || self->generation_ != gen) return;
    self->stream_ = nullptr;
    if (error && !self->turns_.empty()) {
      self->turns_.back().error = error->code == "no_model" ? std::string(kNoModel) : error->message;
    }
    self->FinishTurn();
  };
}

void HealthFixChat::Handle(const QByteArray& line) {
  if (turns_.empty()) return;
  auto ev = Decode<AgentEvent>(std::string_view(line.constData(), static_cast<size_t>(line.size())));
  if (!ev) return;
  FixTurn& t = turns_.back();
  if (ev->type == "conversation" || ev->type == "done") {
    if (ev->convId) convId_ = *ev->convId;
  } else if (ev->type == "text") {
    std::string delta = ev->delta.value_or("");
    // Text extends the last segment unless that is a tool run. The events "a", "b", a call, "c"
    // give three segments: "ab", the run, "c".
    if (!t.segments.empty() && !t.segments.back().run) {
      t.segments.back().text += delta;
    } else {
      t.segments.push_back(FixSegment{delta, std::nullopt});
    }
  } else if (ev->type == "tool_call") {
    FixToolRun run;
    run.id = ev->id ? *ev->id : QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
    run.name = ev->name.value_or("");
    if (ev->args) {
      run.args = ev->args->Compact(200);
      if (run.args == "{}") run.args.clear();
    }
    t.segments.push_back(FixSegment{{}, std::move(run)});
  } else if (ev->type == "tool_result") {
    if (ev->id) {
      for (FixSegment& s : t.segments) {
        if (s.run && s.run->id == *ev->id) {
          // A result that does not say whether it succeeded counts as a success.
          s.run->state = ev->ok.value_or(true) ? FixToolRun::State::Ok : FixToolRun::State::Failed;
          s.run->result = ev->result.value_or("");
          break;
        }
      }
    }
  } else if (ev->type == "usage") {
    if (ev->usage) {
      // Usage adds up over the turn: events with 100 and 40 prompt tokens give 140.
      if (!t.usage) {
        t.usage = *ev->usage;
      } else {
        t.usage->promptTokens += ev->usage->promptTokens;
        t.usage->completionTokens += ev->usage->completionTokens;
        t.usage->cachedTokens += ev->usage->cachedTokens;
      }
    }
  } else if (ev->type == "error") {
    // Records the message but leaves the turn open; it closes when the stream ends.
    t.error = ev->message.value_or("出错了");
  }
  Tick();
}

void HealthFixChat::FinishTurn() {
  // Cleared before the signals, so a listener can send the next message from its slot.
  streaming_ = false;
  if (!turns_.empty()) turns_.back().streaming = false;
  Tick();
  emit streamingChanged(false);
}

void HealthFixChat::Tick() {
  ++tick_;
  emit ticked();
}

}  // namespace orvane::app
