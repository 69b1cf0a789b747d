// The app's only way to talk to the core: POST requests with a JSON body to the loopback API,
// authorised with the bearer token of the core's handshake. Every failure reaches the caller as one
// APIError (or as a cancellation, which is never shown); every call is written to the app log.
// Callbacks run on the thread the client lives on (the main thread), and never after the client
// is gone.
#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Core/api_error.h"
#include "Core/decoder.h"
#include "Core/line_splitter.h"

class QNetworkAccessManager;
class QNetworkReply;
class QTimer;

namespace orvane::app {

// A failed call: the error to show, or a cancellation that callers treat as nothing to report.
struct CallFailure {
  bool cancelled = false;
  APIError error;
};
template <typename T>
using CallResult = std::expected<T, CallFailure>;

// A call in flight; cancelling it ends it with a cancellation.
class CallHandle {
 public:
  virtual ~CallHandle() = default;
  virtual void Cancel() = 0;
};

// One line stream: each non-empty line is handed to onLine; onEnd comes once, with no error for
// a normal end (the core closed the answer, or the stream was cancelled).
class LineStream : public QObject {
  Q_OBJECT
 public:
  std::function<void(const QByteArray& line)> onLine;
  std::function<void(const std::optional<APIError>& error)> onEnd;

  // The consumer is done: the request is cancelled and the stream ends normally.
  void Cancel();
  bool Ended() const { return ended_; }

 private:
  friend class APIClient;
  explicit LineStream(QObject* parent) : QObject(parent) {}
  void End(std::optional<APIError> error, bool log, const QString& logError);

  QString path_;
  QPointer<QNetworkReply> reply_;
  QTimer* watchdog_ = nullptr;
  std::chrono::steady_clock::time_point last_;
  std::optional<double> stallSeconds_;
  QElapsedTimer started_;
  LineSplitter splitter_;
  // Takes a slice of what the answer has brought and, when more waits, comes back for it on the
  // next turn of the event loop.
  std::function<void()> readSlice_;
  bool sliceQueued_ = false;
  QByteArray errorBody_;
  int status_ = 0;
  bool headSeen_ = false;
  bool ended_ = false;
  bool cancelled_ = false;
};

struct ClientOptions {
  // How often a stream's watchdog looks at the time since the last line.
  std::chrono::milliseconds watchdogInterval{5000};
};

class APIClient : public QObject {
  Q_OBJECT
 public:
  APIClient(int64_t port, std::string token, ClientOptions options = {}, QObject* parent = nullptr);
  ~APIClient() override;

  int64_t Port() const { return port_; }

  // The owner is done with this client: its streams end at once (as a cancellation) and it goes
  // away once the calls still running have delivered their answers.
  void Retire();
  // Calls sent and not answered yet (line streams not counted).
  int InFlight() const { return inflight_; }

  using RawDone = std::function<void(CallResult<QByteArray>)>;
  // The body of a 2xx answer as it came. timeoutSeconds replaces the 60 s wait for data.
  std::shared_ptr<CallHandle> RoundTrip(const QString& path, const QJsonObject& params,
                                        std::optional<double> timeoutSeconds, RawDone done);

  // The answer decoded into a record.
  template <typename T>
  std::shared_ptr<CallHandle> Post(const QString& path, const QJsonObject& params,
                                   std::optional<double> timeoutSeconds,
                                   std::function<void(CallResult<T>)> done) {
    return RoundTrip(path, params, timeoutSeconds, [path, done = std::move(done)](CallResult<QByteArray> r) {
      if (!r) return done(std::unexpected(r.error()));
      auto rec = Decode<T>(std::string_view(r->constData(), static_cast<size_t>(r->size())));
      if (!rec) return done(std::unexpected(DecodeFailed(path, rec.error(), r->size())));
      done(std::move(*rec));
    });
  }

  // As Post, but an answer that is JSON null gives none instead of a failure.
  template <typename T>
  std::shared_ptr<CallHandle> PostOptional(const QString& path, const QJsonObject& params,
                                           std::optional<double> timeoutSeconds,
                                           std::function<void(CallResult<std::optional<T>>)> done) {
    return RoundTrip(path, params, timeoutSeconds, [path, done = std::move(done)](CallResult<QByteArray> r) {
      if (!r) return done(std::unexpected(r.error()));
      if (IsJSONNull(*r)) return done(std::optional<T>());
      auto rec = Decode<T>(std::string_view(r->constData(), static_cast<size_t>(r->size())));
      if (!rec) return done(std::unexpected(DecodeFailed(path, rec.error(), r->size())));
      done(std::optional<T>(std::move(*rec)));
    });
  }

  // Follows an answer of one JSON object per line. With a stall limit, a stream without a
  // non-empty line for longer than the limit ends with the "stalled" error.
  LineStream* Lines(const QString& path, const QJsonObject& params,
                    std::optional<double> stallTimeoutSeconds);

  // Logs the failure and makes the error of a typed answer that did not decode.
  static CallFailure DecodeFailed(const QString& path, const DecodeError& error, int64_t bytes);
  static bool IsJSONNull(const QByteArray& body);

 private:
  std::expected<QNetworkReply*, APIError> Send(QNetworkAccessManager* session, const QString& path,
                                               const QJsonObject& params,
                                               std::optional<double> timeoutSeconds, double defaultTimeout);

  int64_t port_;
  std::string token_;
  ClientOptions options_;
  QNetworkAccessManager* session_;
  QNetworkAccessManager* streamSession_;
  int inflight_ = 0;
  bool retired_ = false;
};

}  // namespace orvane::app
