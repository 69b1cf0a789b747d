#include "Core/api_client.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>
#include <cmath>
#include <utility>

#include "Core/app_log.h"

namespace orvane::app {

namespace {

constexpr double kCallTimeout = 60;  // seconds without data
constexpr double kStreamTimeout = 3600;
constexpr int kCallTotalMs = 900 * 1000;  // whole transfer
// Seven days: 604,800 s × 1000 = 604,800,000 ms, which stays below the int limit of 2,147,483,647
// that Lines applies when it starts the timer.
constexpr int64_t kStreamTotalMs = int64_t(604800) * 1000;
constexpr int kSlowMs = 3000;
constexpr int kErrorBodyLimit = 65537;
constexpr qint64 kStreamSliceBytes = 64 * 1024;  // of a stream's answer, read at one turn

std::string Str(const QString& s) { return s.toStdString(); }

// Characters a path may hold as written; anything else forms no address.
bool PathUsable(const QString& path) {
  // A space, '?' or '#' is refused, so a path can't begin a query or fragment. '%' passes here;
  // Send's strict parsing then rejects a malformed escape such as "%zz".
  for (QChar c : path) {
    ushort u = c.unicode();
    bool ok = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
              QStringLiteral("-._~!$&'()*+,;=:@/%").contains(c);
    if (!ok) return false;
  }
  return true;
}

// JSON has no form for NaN or infinity and Qt would write null in their place, so Send refuses
// such parameters. The search goes through nested values: {"a": [1, NaN]} descends from object to
// array and fails on the second element.
bool JSONFinite(const QJsonValue& v) {
  if (v.isDouble()) return std::isfinite(v.toDouble());
  if (v.isArray()) {
    for (const QJsonValue& e : v.toArray()) {
      if (!JSONFinite(e)) return false;
    }
  }
  if (v.isObject()) {
    const QJsonObject o = v.toObject();
    for (auto it = o.begin(); it != o.end(); ++it) {
      if (!JSONFinite(it.value())) return false;
    }
  }
  return true;
}

// Network layer (1..99) and proxy (101..199) errors: the exchange itself broke.
bool TransportError(QNetworkReply::NetworkError e) { return e != QNetworkReply::NoError && int(e) < 200; }

// An answer with status 1 to 499 logs as Info, anything else as Warn: 404 is Info, while 503 or a
// status of 0 is Warn.
void LogFailed(const QString& path, int64_t ms, const APIError& err, int urlError) {
  LogLevel level = (err.status >= 1 && err.status <= 499) ? LogLevel::Info : LogLevel::Warn;
  AppLog::Log(level, "api call failed",
              {{"path", Str(path)},
               {"ms", ms},
               {"status", err.status},
               {"code", err.code},
               {"err", err.message},
               {"url_error", urlError}});
}

class ReplyHandle final : public CallHandle {
 public:
  explicit ReplyHandle(QNetworkReply* reply) : reply_(reply) {}
  void Cancel() override {
    // The flag goes up first because abort() emits finished before it returns: RoundTrip's handler
    // runs inside this call and tells a cancellation from a timeout by the flag. The call's
    // callback has therefore run by the time Cancel returns.
    cancelled_ = true;
    // Aborting a reply that has finished makes Qt signal its end a second time.
    if (reply_ && !reply_->isFinished()) reply_->abort();
  }
  bool Cancelled() const { return cancelled_; }

 private:
  QPointer<QNetworkReply> reply_;
  bool cancelled_ = false;
};

// Stands in when no request was sent, so callers get a handle either way. Cancelling it does not
// hold back the error already queued.
class FailedHandle final : public CallHandle {
 public:
  void Cancel() override {}
};

QNetworkAccessManager* MakeSession(QObject* parent) {
  auto* nam = new QNetworkAccessManager(parent);
  nam->setProxy(QNetworkProxy::NoProxy);  // the system's proxy settings never apply to loopback
  // A 3xx comes back as it is and, not being a 2xx, ends as an error answer.
  nam->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
  // Replies are deleted by hand, in RoundTrip's finished handler and in LineStream::End.
  nam->setAutoDeleteReplies(false);
  return nam;
}

}  // namespace

// Streams get a session of their own because Qt runs only a few HTTP requests at a time per host
// and manager; long-lived streams would otherwise take places that calls need.
APIClient::APIClient(int64_t port, std::string token, ClientOptions options, QObject* parent)
    : QObject(parent),
      port_(port),
      token_(std::move(token)),
      options_(options),
      session_(MakeSession(this)),
      streamSession_(MakeSession(this)) {}

APIClient::~APIClient() = default;

// The client must not be used for new work from outside after this, as it may be gone at the next
// turn of the event loop. With calls still in flight, the last one to settle deletes it instead.
void APIClient::Retire() {
  if (retired_) return;
  retired_ = true;
  for (LineStream* stream : findChildren<LineStream*>(Qt::FindDirectChildrenOnly)) stream->Cancel();
  if (inflight_ == 0) deleteLater();
}

// Surrounding white space is ignored, so "null\n" counts, but an empty body or the quoted string
// "null" does not.
bool APIClient::IsJSONNull(const QByteArray& body) { return body.trimmed() == "null"; }

// Logs the size of the body but not its content. The false marks a real failure; true is kept for
// a call that its handle cancelled.
CallFailure APIClient::DecodeFailed(const QString& path, const DecodeError& error, int64_t bytes) {
  std::string detail = error.Describe();
  AppLog::Log(LogLevel::Error, "api response decode failed",
              {{"path", Str(path)}, {"detail", detail}, {"bytes", bytes}});
  return CallFailure{false, APIError::Decode(Str(path), detail)};
}

// The address is checked before the parameters, so a call with both wrong reports the address. On
// success the caller takes over the reply and must see to its deletion.
std::expected<QNetworkReply*, APIError> APIClient::Send(QNetworkAccessManager* session, const QString& path,
                                                        const QJsonObject& params,
                                                        std::optional<double> timeoutSeconds,
                                                        double defaultTimeout) {
  // The path is filled in last, so a '%' in it is not taken for a placeholder.
  QUrl url(QStringLiteral("http://127.0.0.1:%1/v1/%2").arg(port_).arg(path), QUrl::StrictMode);
  if (!PathUsable(path) || !url.isValid()) return std::unexpected(APIError::BadURL(Str(path)));
  if (!JSONFinite(QJsonValue(params))) return std::unexpected(APIError::BadParams(Str(path)));
  QNetworkRequest req(url);
  req.setRawHeader("Authorization", QByteArray("Bearer ") + QByteArray::fromStdString(token_));
  req.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/json"));
  req.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
  req.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
  double wait = timeoutSeconds.value_or(defaultTimeout);
  // This limit counts time without data, not the whole transfer. 60 s becomes 60,000 ms; the cap
  // keeps a huge value, say 3,000,000 s, within int before the cast.
  req.setTransferTimeout(static_cast<int>(std::min(wait * 1000.0, 2147483647.0)));
  return session->post(req, QJsonDocument(params).toJson(QJsonDocument::Compact));
}

std::shared_ptr<CallHandle> APIClient::RoundTrip(const QString& path, const QJsonObject& params,
                                                 std::optional<double> timeoutSeconds, RawDone done) {
  auto sent = Send(session_, path, params, timeoutSeconds, kCallTimeout);
  if (!sent) {
    // Building the request failed: nothing was sent and nothing is logged.
    QTimer::singleShot(0, this, [done, err = sent.error()] {
      done(std::unexpected(CallFailure{false, err}));
    });
    return std::make_shared<FailedHandle>();
  }
  QNetworkReply* reply = *sent;
  auto handle = std::make_shared<ReplyHandle>(reply);
  auto started = std::make_shared<QElapsedTimer>();
  started->start();
  // The timer is the reply's child and goes with it, so it can't fire on a deleted reply.
  auto* total = new QTimer(reply);
  total->setSingleShot(true);
  connect(total, &QTimer::timeout, reply, &QNetworkReply::abort);
  total->start(kCallTotalMs);
  auto timedOut = std::make_shared<bool>(false);
  connect(total, &QTimer::timeout, reply, [timedOut] { *timedOut = true; });
  ++inflight_;
  // The answer is handed over before a retired client may go, so a caller can still make its
  // next call on it from the callback.
  RawDone userDone = std::move(done);
  // The count drops only after the callback. On a retired client with one call in flight, a
  // callback that makes another raises the count to 2; the decrement leaves 1 and the client lives
  // until that answer too.
  auto deliverThenSettle = [this, userDone](CallResult<QByteArray> r) {
    userDone(std::move(r));
    if (--inflight_ == 0 && retired_) deleteLater();
  };
  auto settled = std::make_shared<bool>(false);
  connect(reply, &QNetworkReply::finished, this, [=, h = handle, done = deliverThenSettle] {
    // Every answer is delivered once, however often the reply reports its end.
    if (std::exchange(*settled, true)) return;
    // Deletion is deferred because this runs inside the reply's own signal and the reply is still
    // read below.
    reply->deleteLater();
    int64_t ms = started->elapsed();
    QNetworkReply::NetworkError netErr = reply->error();
    QVariant statusAttr = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // Tested before the transport case, since Qt's cancellation code also lies in the transport
    // range and would be reported as unreachable.
    if (netErr == QNetworkReply::OperationCanceledError && h->Cancelled()) {
      AppLog::Log(LogLevel::Debug, "api call cancelled", {{"path", Str(path)}, {"ms", ms}});
      return done(std::unexpected(CallFailure{true, {}}));
    }
    // HTTP error statuses give Qt codes from 201 up, so a 404 passes this test and is judged by
    // its status and body below.
    if (!statusAttr.isValid() || TransportError(netErr)) {
      std::string detail = netErr == QNetworkReply::NoError ? "响应无效"
                           : *timedOut                      ? "请求超时"
                                                            : Str(reply->errorString());
      // A cancelled reply whose handle was not cancelled was ended by a time limit, so Qt's own
      // text gives way to the timeout wording.
      if (netErr == QNetworkReply::OperationCanceledError && !*timedOut) detail = "请求超时";
      APIError err = APIError::Unreachable(detail);
      LogFailed(path, ms, err, int(netErr));
      return done(std::unexpected(CallFailure{false, err}));
    }
    int status = statusAttr.toInt();
    QByteArray body = reply->readAll();
    if (status >= 200 && status <= 299) {
      AppLog::Log(ms < kSlowMs ? LogLevel::Debug : LogLevel::Warn,
                  ms < kSlowMs ? "api call" : "api call slow",
                  {{"path", Str(path)}, {"ms", ms}, {"bytes", static_cast<int64_t>(body.size())}});
      return done(body);
    }
    APIError err = APIError::FromAnswer(status, std::string_view(body.constData(), size_t(body.size())));
    LogFailed(path, ms, err, 0);
    done(std::unexpected(CallFailure{false, err}));
  });
  return handle;
}

// ---- line streams ----

void LineStream::Cancel() {
  if (ended_) return;
  // onEnd still runs, before Cancel returns, and gets no error, just as when the core closes the
  // stream normally.
  cancelled_ = true;
  End(std::nullopt, false, {});
}

// The single way out of a stream. Setting ended_ before anything else makes later or nested calls
// harmless, such as a Cancel from within onEnd. An empty logError means the core closed the
// stream.
void LineStream::End(std::optional<APIError> error, bool log, const QString& logError) {
  if (ended_) return;
  ended_ = true;
  if (watchdog_) watchdog_->stop();
  if (log && path_ != QLatin1String("system/events")) {
    int64_t ms = started_.elapsed();
    if (logError.isEmpty()) {
      AppLog::Log(LogLevel::Debug, "api stream closed by the core", {{"path", Str(path_)}, {"ms", ms}});
    } else {
      AppLog::Log(LogLevel::Warn, "api stream failed",
                  {{"path", Str(path_)}, {"ms", ms}, {"err", Str(logError)}});
    }
  }
  if (reply_) {
    QNetworkReply* r = reply_;
    reply_ = nullptr;
    // abort() emits finished at once; cutting the connections first keeps this stream's handlers
    // out of it.
    r->disconnect(this);
    r->abort();
    r->deleteLater();
  }
  if (onEnd) onEnd(error);
  // Deferred deletion keeps the stream valid for the handlers still on the stack. Whoever holds
  // the pointer must drop it once onEnd has run.
  deleteLater();
}

// The client owns the stream, which deletes itself after its end. Set onLine and onEnd before
// returning to the event loop, since nothing is delivered earlier. Without a stall limit no
// watchdog runs.
LineStream* APIClient::Lines(const QString& path, const QJsonObject& params,
                             std::optional<double> stallTimeoutSeconds) {
  auto* stream = new LineStream(this);
  stream->path_ = path;
  stream->started_.start();
  stream->last_ = std::chrono::steady_clock::now();
  stream->stallSeconds_ = stallTimeoutSeconds;
  auto sent = Send(streamSession_, path, params, std::nullopt, kStreamTimeout);
  if (!sent) {
    // Queued so that the caller can attach onEnd to the returned stream before the error arrives.
    QTimer::singleShot(0, stream, [stream, err = sent.error()] {
      stream->End(err, true, QString::fromStdString(err.message));
    });
    return stream;
  }
  QNetworkReply* reply = *sent;
  stream->reply_ = reply;
  auto* total = new QTimer(reply);
  total->setSingleShot(true);
  total->start(static_cast<int>(std::min<int64_t>(kStreamTotalMs, 2147483647)));
  connect(total, &QTimer::timeout, reply, &QNetworkReply::abort);

  if (stallTimeoutSeconds) {
    stream->watchdog_ = new QTimer(stream);
    stream->watchdog_->setTimerType(Qt::PreciseTimer);
    // A stall shows at the first tick past the limit: with a 45 s limit and a tick every 5 s,
    // roughly 45 to 50 s after the last line. The clock starts at creation, so a core that never
    // answers stalls too.
    connect(stream->watchdog_, &QTimer::timeout, stream, [stream] {
      double elapsed =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - stream->last_).count();
      if (elapsed > *stream->stallSeconds_) {
        // The stream ends with the stall before the reader is cancelled, so the consumer sees
        // the stall and not the cancellation.
        stream->End(APIError::Stalled(static_cast<int64_t>(elapsed)), false, {});
      }
    });
    stream->watchdog_->start(static_cast<int>(options_.watchdogInterval.count()));
  }

  auto deliver = [stream](std::string_view line) {
    // onLine may cancel the stream in the middle of a slice; the lines left in that slice are then
    // dropped.
    if (stream->ended_) return;
    // Only a delivered line resets the stall clock; bytes of an unfinished line do not.
    stream->last_ = std::chrono::steady_clock::now();
    if (stream->onLine) stream->onLine(QByteArray(line.data(), static_cast<qsizetype>(line.size())));
  };

  // A burst (thousands of events at once) is taken a slice at a time, so the window keeps
  // answering in between; the end of the answer takes whatever is left.
  stream->readSlice_ = [stream, reply, deliver] {
    stream->sliceQueued_ = false;
    if (stream->ended_) return;
    QByteArray data = reply->read(kStreamSliceBytes);
    stream->splitter_.Feed(std::string_view(data.constData(), size_t(data.size())), deliver);
    // A burst of 200 KiB takes four turns: three of 64 KiB and one of 8 KiB. ended_ is checked
    // again because a line just delivered may have closed the stream.
    if (stream->ended_ || reply->bytesAvailable() <= 0) return;
    stream->sliceQueued_ = true;
    QTimer::singleShot(0, stream, [stream] {
      if (stream->sliceQueued_) stream->readSlice_();
    });
  };
  connect(reply, &QNetworkReply::readyRead, stream, [stream, reply] {
    if (stream->ended_) return;
    if (!stream->headSeen_) {
      stream->headSeen_ = true;
      stream->status_ = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    }
    if (stream->status_ >= 200 && stream->status_ <= 299) {
      // A queued turn will pick up the new bytes itself, so reading here as well would defeat the
      // slicing.
      if (!stream->sliceQueued_) stream->readSlice_();
      return;
    }
    // An error answer: only its first 65537 bytes go to the envelope.
    stream->errorBody_ += reply->read(kErrorBodyLimit - stream->errorBody_.size());
    if (stream->errorBody_.size() >= kErrorBodyLimit) {
      APIError err = APIError::FromAnswer(
          stream->status_,
          std::string_view(stream->errorBody_.constData(), size_t(stream->errorBody_.size())));
      stream->End(err, true, QString::fromStdString(err.message));
    }
  });

  connect(reply, &QNetworkReply::finished, stream, [stream, reply, deliver] {
    if (stream->ended_) return;
    QNetworkReply::NetworkError netErr = reply->error();
    QVariant statusAttr = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (netErr == QNetworkReply::OperationCanceledError && stream->cancelled_) {
      stream->End(std::nullopt, false, {});
      return;
    }
    if (!statusAttr.isValid() || TransportError(netErr)) {
      QString text = netErr == QNetworkReply::NoError ? QStringLiteral("响应无效") : reply->errorString();
      if (netErr == QNetworkReply::OperationCanceledError) text = QStringLiteral("请求超时");
      stream->End(APIError::Unreachable(Str(text)), true, text);
      return;
    }
    int status = statusAttr.toInt();
    // An error answer shorter than the limit is completed here, because the readyRead handler ends
    // the stream only when the limit is reached.
    if (status < 200 || status > 299) {
      stream->errorBody_ += reply->read(kErrorBodyLimit - stream->errorBody_.size());
      APIError err = APIError::FromAnswer(
          status, std::string_view(stream->errorBody_.constData(), size_t(stream->errorBody_.size())));
      stream->End(err, true, QString::fromStdString(err.message));
      return;
    }
    // Disarms a slice turn still queued, as everything left is read now in one go.
    stream->sliceQueued_ = false;
    QByteArray rest = reply->readAll();
    stream->splitter_.Feed(std::string_view(rest.constData(), size_t(rest.size())), deliver);
    // Must come before End, after which deliver drops every line.
    stream->splitter_.Finish(deliver);
    stream->End(std::nullopt, true, {});
  });
  return stream;
}

}  // namespace orvane::app
