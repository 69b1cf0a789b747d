#include <chrono>

#include "api/handle.h"
#include "api/ndjson.h"
#include "base/scope_exit.h"

namespace orvane::api {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// Each line has this long to reach the client; the bound moves with every line.
constexpr auto kLineDeadline = 30s;

struct EventsIn {
  int64_t since = 0;
  template <typename F>
  void Fields(F&& f) {
    f("since", since);
  }
};

struct HelloLine {
  int64_t seq = 0;
  int64_t ts = 0;
  std::string type = "hello";
  template <typename F>
  void Fields(F&& f) {
    f("seq", seq), f("ts", ts), f("type", type);
  }
};

struct PingLine {
  int64_t ts = 0;
  std::string type = "ping";
  template <typename F>
  void Fields(F&& f) {
    f("ts", ts), f("type", type);
  }
};

// The payload is JSON text already, so the line is put together here rather than re-encoded.
std::string EventLine(const Event& e) {
  std::string line = fmt::format(R"({{"seq":{},"type":{},"ts":{})", e.seq, json::detail::Dump(e.type), e.ts);
  if (!e.data.empty()) line += ",\"data\":" + e.data;
  line += "}";
  return line;
}

}  // namespace

NDJSON::NDJSON(httpx::ResponseWriter& w) : w_(&w) {
  // Not yet shared: no task has the stream before the constructor returns.
  w.Header().Set("Content-Type", "application/x-ndjson; charset=utf-8");
  w.Header().Set("X-Accel-Buffering", "no");
  w.SetWriteDeadline(SteadyClock::now() + kLineDeadline);
  w.WriteHeader(200);
  (void)w.Flush();  // the client has the status and headers before the first line
}

Status NDJSON::SendLine(std::string_view encoded) {
  MutexLock lock(mu_);
  w_->SetWriteDeadline(SteadyClock::now() + kLineDeadline);
  TRY(w_->Write(std::string(encoded) + "\n"));
  return w_->Flush();
}

std::unique_ptr<NDJSON> NewNDJSON(httpx::ResponseWriter& w) { return std::make_unique<NDJSON>(w); }

void Server::EventStream(httpx::ResponseWriter& w, const httpx::Request& r) const {
  EventsIn in;
  if (auto decoded = DecodeBody(r, in); !decoded) return WriteErr(w, decoded.error());
  if (!app_.events) return WriteErr(w, Error("event stream: no event bus"));

  // Declared first so that it goes last: the subscription ends after the closing log line.
  std::unique_ptr<EventQueue> queue = app_.events->Subscribe(in.since);
  auto out = NewNDJSON(w);
  if (!out->Send(HelloLine{.seq = app_.events->LastSeq(), .ts = UnixNow()})) return;
  app_.log.Info("event stream connected", {{"since", in.since}, {"seq", app_.events->LastSeq()}});

  auto opened = SteadyClock::now();
  ScopeExit closed([&] {
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(SteadyClock::now() - opened).count();
    app_.log.Info("event stream closed", {{"seconds", seconds}, {"client_gone", r.context.Done()}});
  });

  auto nextPing = SteadyClock::now() + app_.pingEvery;
  for (;;) {
    Event event;
    auto waited = queue->Next(r.context, nextPing, event);
    if (r.context.Done()) return;
    switch (waited) {
      case EventQueue::Wait::Closed:
        return;
      case EventQueue::Wait::Event:
        if (!out->SendLine(EventLine(event))) return;
        break;
      case EventQueue::Wait::TimedOut:
        if (SteadyClock::now() < nextPing) break;
        if (!out->Send(PingLine{.ts = UnixNow()})) return;
        nextPing += app_.pingEvery;
        if (nextPing <= SteadyClock::now()) nextPing = SteadyClock::now() + app_.pingEvery;
        break;
    }
  }
}

}  // namespace orvane::api
