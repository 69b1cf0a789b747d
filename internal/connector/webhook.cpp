/*
 * Accepts messages as JSON over HTTP and posts replies to a configured callback address.
 * WebhookKind checks an instance's settings and builds a Webhook, whose Run puts the Host in a
 * slot, listens, and waits until the context ends or the server fails. Meanwhile the server calls
 * Serve for its requests, which must pass the method, limiter, token and body checks in that order
 * before Host::Deliver. Send goes the other way and takes its HTTP client from the same slot, so
 * delivering and calling back both depend on a run in progress.
 */
#include "connector/webhook.h"

#include <arpa/inet.h>

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/mutex.h"
#include "base/nesting.h"
#include "connector/kindutil.h"
#include "connector/util.h"
#include "httpx/server.h"
#include "textutil/ascii.h"
#include "textutil/text.h"

namespace orvane::connector {
namespace {

constexpr size_t kBodyLimit = 1 << 20;
constexpr double kBucket = 10;

// A token bucket that only failed authentications drain. A request takes a token before its
// token is looked at and gives it back when it proves right: checking and spending in two steps
// would let every request in flight pass the check on the last token.
class FailLimiter {
 public:
  // Starts with a full bucket. refill is the divisor in Take, so it must not be zero.
  FailLimiter(Clock::TimePoint now, Duration refill) : last_(now), refill_(refill) {}
  bool Take(Clock::TimePoint now) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    // Tokens are worked out on demand, without a timer, and fractions count: with a refill of 6 s,
    // 3 s bring 0.5 of a token.
    double gained = std::chrono::duration<double>(now - last_) / std::chrono::duration<double>(refill_);
    tokens_ = std::min(kBucket, tokens_ + gained);
    // Moved on even when the request is refused; the time is not lost, since its gain is already
    // in tokens_. From an empty bucket, two calls 3 s apart see 0.5 and then 1.0, and the second
    // passes.
    last_ = now;
    if (tokens_ < 1) return false;
    tokens_ -= 1;
    return true;
  }
  void GiveBack() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    // Capped again because a refill in another request's Take may have filled the bucket since
    // this token was taken.
    tokens_ = std::min(kBucket, tokens_ + 1);
  }

 private:
  Mutex mu_;
  double tokens_ GUARDED_BY(mu_) = kBucket;
  Clock::TimePoint last_ GUARDED_BY(mu_);
  Duration refill_;
};

// The answer body: keys sorted, HTML-sensitive characters escaped, a trailing newline.
std::string Answer(bool ok, std::string_view error) {
  if (ok) return "{\"ok\":true}\n";
  // The error may quote what the sender sent, broken UTF-8 included: it is replaced, not thrown.
  std::string text =
      nlohmann::json(std::string(error)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // text is already a quoted JSON string, so it goes in without further quotes.
  return "{\"error\":" + textutil::EscapeJSONForHTML(text) + ",\"ok\":false}\n";
}

bool EqualBytes(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Differences are gathered over the whole length instead of stopping at the first, so the work
  // does not depend on where the bytes differ.
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// The first value of a query parameter, percent-decoded.
std::string QueryValue(std::string_view target, std::string_view name) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return "";
  std::string_view query = target.substr(q + 1);
  // Form decoding: "%41+b" becomes "A b". A '%' without two hexadecimal digits behind it is copied
  // as it stands, so "5%" stays "5%".
  auto decode = [](std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '+') {
        out += ' ';
      } else if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
                 std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
        out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      } else {
        out += s[i];
      }
    }
    return out;
  };
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    size_t eq = pair.find('=');
    // The name is decoded too before it is compared. The first match ends the search, even when it
    // has no '=' and so gives "".
    if (decode(pair.substr(0, eq)) == name)
      return eq == std::string_view::npos ? "" : decode(pair.substr(eq + 1));
    // Must come before remove_prefix: npos + 1 wraps to 0, which would remove nothing and repeat
    // the last pair forever.
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return "";
}

class Webhook final : public Connector {
 public:
  Webhook(Instance inst, std::shared_ptr<Clock> clock, Duration refill)
      : inst_(std::move(inst)), clock_(std::move(clock)), lim_(clock_->Now(), refill) {}

  Status Run(const Context& ctx, Host& host) override;
  Status Send(const Context& ctx, std::string_view chatID, std::string_view replyRef,
              std::string_view text) override;

  void Serve(httpx::ResponseWriter& w, const httpx::Request& r);

 private:
  bool Authorized(const httpx::Request& r) const;

  Instance inst_;
  std::shared_ptr<Clock> clock_;
  FailLimiter lim_;
  HostSlot host_;
};

bool Webhook::Authorized(const httpx::Request& r) const {
  std::string candidate;
  std::string_view auth = r.headers.Get("Authorization");
  // Only this exact prefix is removed. Any other non-empty Authorization value becomes the
  // candidate whole, and the two sources below are then not consulted.
  if (auth.size() > 6 && auth.starts_with("Bearer ")) auth.remove_prefix(7);
  candidate = std::string(TrimSpace(auth));
  if (candidate.empty()) candidate = std::string(r.headers.Get("X-Token"));
  if (candidate.empty()) candidate = QueryValue(r.target, "token");
  auto it = inst_.secrets.find("token");
  // An empty candidate is refused before the comparison, so it cannot match an empty stored token.
  if (candidate.empty() || it == inst_.secrets.end()) return false;
  return EqualBytes(candidate, it->second);
}

void Webhook::Serve(httpx::ResponseWriter& w, const httpx::Request& r) {
  // The time for the answer counts from here and so includes the delivery to the host.
  w.SetWriteDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(30));
  auto answer = [&](int status, bool ok, std::string_view error = "") {
    w.Header().Set("Content-Type", "application/json; charset=utf-8");
    w.WriteHeader(status);
    (void)w.Write(Answer(ok, error));
  };
  if (r.method != "POST") return answer(405, false, "请使用 POST");
  // While the bucket is empty even a right token gets 429, because the token has not been looked
  // at yet.
  if (!lim_.Take(clock_->Now())) return answer(429, false, "令牌错误次数过多，请稍后再试");
  if (!Authorized(r)) return answer(401, false, "令牌无效");
  // Given back as soon as the token proves right, so a 400 or 503 further down costs the sender
  // nothing.
  lim_.GiveBack();
  // Looked at only after the token, so a sender without one learns nothing about its body.
  if (r.bodyStatus != httpx::BodyStatus::Complete) return answer(400, false, "请求体不是有效的 JSON");
  auto req = DecodeWebhookRequest(r.body);
  if (!req) return answer(400, false, "请求体不是有效的 JSON");
  std::vector<std::string> links = req->urls;
  // The single url goes last: urls [a, b] with url c are delivered as a, b, c.
  if (!req->url.empty()) links.push_back(req->url);
  if (TrimSpace(req->text).empty() && links.empty()) return answer(400, false, "需要 text 或 url");
  Host* host = host_.Get();
  // The slot is empty while no run holds it, for instance when a request meets a run that is
  // ending.
  if (!host) return answer(503, false, "连接器未就绪");
  // A missing message id is replaced by 16 random hexadecimal digits, so two identical posts
  // without an id arrive as two different messages.
  host->Deliver(Inbound{.chatID = req->chatID.empty() ? "webhook" : req->chatID,
                        .userID = "webhook",
                        .messageID = req->messageID.empty() ? RandHex(8) : req->messageID,
                        .text = req->text,
                        .urls = std::move(links)});
  answer(200, true);
}

Status Webhook::Run(const Context& ctx, Host& host) {
  // Declared before the server, so it is destroyed after it and the slot stays filled while the
  // server shuts down.
  HostSlot::Hold hold(host_, host);

  std::string listen = SettingOf(inst_.settings, "listen");
  if (listen.empty()) listen = "127.0.0.1";
  std::string port = SettingOf(inst_.settings, "port");
  if (port.empty()) port = "8787";
  // For status and error texts only; the server gets the bare address. An IPv6 address needs
  // brackets to set off the port: "::1" becomes "[::1]:8787".
  std::string address = (listen.find(':') != std::string::npos ? "[" + listen + "]" : listen) + ":" + port;

  uint16_t portNumber = 0;
  // The length and digit tests come before stoi, which could otherwise throw on letters or a
  // number too large for int. "99999" passes both and fails the range test.
  bool portOK = !port.empty() && port.size() <= 5 && std::all_of(port.begin(), port.end(), ::isdigit) &&
                std::stoi(port) <= 65535;
  if (!portOK) return Fail("监听 {} 失败：invalid port {}", address, Quote(port));
  portNumber = static_cast<uint16_t>(std::stoi(port));

  // A server that stops serving on its own ends the run with its error, so the runner shows the
  // connector as not connected and starts it again, rather than claiming a listener that is gone.
  Context running = ctx.WithCancel();
  // Shared with the failure callback, which keeps its own reference and so does not depend on this
  // frame.
  auto failure = std::make_shared<std::pair<Mutex, std::optional<std::string>>>();
  httpx::Options opts{.headerTimeout = std::chrono::seconds(10),
                      .idleTimeout = std::chrono::seconds(60),
                      .bodyTimeout = std::chrono::seconds(30),
                      .maxHeaderBytes = 65536,
                      .maxBodyBytes = kBodyLimit,
                      .base = ctx,
                      .onFailure = [running, failure](std::string_view text) {
                        {
                          MutexLock lock(failure->first);
                          // Stored before the cancel below, so the text is there when the waiting
                          // loop wakes up.
                          failure->second = std::string(text);
                        }
                        running.Cancel();
                      }};
  auto server = httpx::Server::Listen(
      listen, portNumber, [this](httpx::ResponseWriter& w, const httpx::Request& r) { Serve(w, r); }, opts);
  if (!server) return Fail("监听 {} 失败：{}", address, server.error().Text());
  // Reported only once the port is bound; a failed Listen has already returned.
  host.Status(State::Connected, address);
  while (!running.Done()) running.SleepFor(std::chrono::hours(1));
  (*server)->Stop(std::chrono::seconds(3));
  // running also ends when ctx does, so ctx itself tells the two cases apart: still alive means
  // that the server failed.
  if (!ctx.Done()) {
    MutexLock lock(failure->first);
    return Fail("{}", failure->second.value_or("http: server stopped"));
  }
  return ctx.Err();
}

Status Webhook::Send(const Context& ctx, std::string_view chatID, std::string_view, std::string_view text) {
  std::string callback(TrimSpace(SettingOf(inst_.settings, "callback_url")));
  // The callback is optional; without one the reply is dropped and counts as sent, even when no
  // run is in progress.
  if (callback.empty()) return Ok();
  Host* host = host_.Get();
  if (!host) return Fail("Webhook 未就绪");
  nlohmann::json body = {{"chat_id", std::string(chatID)}, {"text", std::string(text)}};
  auto res = DoJSON(ctx, host->HTTPClient(20s), JSONCall{.method = "POST", .url = callback, .body = &body});
  if (res.error) return Fail(*res.error);
  return Ok();
}

class WebhookKind final : public Kind {
 public:
  WebhookKind(std::shared_ptr<Clock> clock, Duration refill) : clock_(std::move(clock)), refill_(refill) {}

  KindInfo Info() const override {
    // The defaults for port and listen are repeated as fallbacks in Run, and the one for listen
    // also in New; change them together.
    return KindInfo{
        .id = "webhook",
        .name = "Webhook",
        .region = "global",
        .description = "本地 HTTP 入口：iOS 快捷指令、脚本、浏览器书签脚本等都可以 POST 链接进来收藏。",
        .setup =
            "POST http://127.0.0.1:端口/ ，请求头 Authorization: Bearer <token>，JSON 体 {\"url\": "
            "\"https://…\"} "
            "或 {\"text\": \"…\"}。需要给手机用时，请自行用反向代理/内网穿透暴露该端口。",
        .fields =
            {
                {.key = "port",
                 .label = "端口",
                 .type = FieldType::Number,
                 .required = true,
                 .defaultValue = "8787"},
                {.key = "listen",
                 .label = "监听地址",
                 .type = FieldType::Text,
                 .help = "默认只监听本机；改成 0.0.0.0 会暴露到局域网",
                 .defaultValue = "127.0.0.1"},
                {.key = "token",
                 .label = "访问令牌",
                 .type = FieldType::Secret,
                 .required = true,
                 .secret = true},
                {.key = "callback_url",
                 .label = "结果回调地址（可选）",
                 .type = FieldType::URL,
                 .help = "处理结果会 POST {chat_id,text} 到这里"},
            },
        .qrLogin = false,
        .noOwner = true,
        .maxChars = 3000,
        .proxy = false,
    };
  }

  Result<std::unique_ptr<Connector>> New(const Instance& inst) const override {
    auto token = inst.secrets.find("token");
    if (token == inst.secrets.end() || token->second.empty()) return Fail("请设置访问令牌");
    // Same fallback as in Run, so the check below judges the address that will be bound.
    std::string listen = SettingOf(inst.settings, "listen");
    if (listen.empty()) listen = "127.0.0.1";
    if (!IsLoopbackListen(listen) && token->second.size() < 16) {
      return Fail("监听的不是本机地址时，访问令牌至少需要 16 个字符");
    }
    // Each connector has its own limiter, so building a new one starts again with a full bucket.
    return std::make_unique<Webhook>(inst, clock_ ? clock_ : SystemClock(), refill_);
  }

 private:
  std::shared_ptr<Clock> clock_;
  Duration refill_;
};

// Go-like decoding of a string field: null leaves it alone, anything but a string fails.
bool TakeString(const nlohmann::json& v, std::string& out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

}  // namespace

namespace detail {
std::shared_ptr<const Kind> NewWebhookKind() { return connector::NewWebhookKind(); }
}  // namespace detail

std::shared_ptr<const Kind> NewWebhookKind(std::shared_ptr<Clock> clock, Duration refill) {
  return std::make_shared<WebhookKind>(std::move(clock), refill);
}

bool IsLoopbackListen(std::string_view listen) {
  std::string_view t = TrimSpace(listen);
  // The one host name accepted. Others are not resolved: they fail both address parses below and
  // count as not loopback.
  if (t == "localhost") return true;
  while (!t.empty() && (t.front() == '[' || t.front() == ']')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == '[' || t.back() == ']')) t.remove_suffix(1);
  std::string host(t);
  unsigned char buf[16];
  if (inet_pton(AF_INET, host.c_str(), buf) == 1) return buf[0] == 127;
  if (inet_pton(AF_INET6, host.c_str(), buf) == 1) {
    static const unsigned char kLoop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(buf, buf + 16, kLoop)) return true;
    return std::equal(buf, buf + 12, kMapped) && buf[12] == 127;
  }
  return false;
}

Result<WebhookRequest> DecodeWebhookRequest(std::string_view body) {
  // Comes before the parse, so text nested too deeply is refused before a tree is built from it.
  TRY(CheckJSONNesting(body));
  nlohmann::json v;
  try {
    v = nlohmann::json::parse(body);
  } catch (const std::exception& e) {
    return Fail("{}", e.what());
  }
  WebhookRequest req;
  // A bare null gives an empty request, which Serve then refuses for having neither text nor url.
  if (v.is_null()) return req;
  if (!v.is_object()) return Fail("not an object");
  // Keys match in any ASCII case and are visited in sorted order, capitals first: in
  // {"url":"a","URL":"b"} the "URL" entry is read first and "a" wins. Unknown keys are skipped,
  // whatever their type.
  for (const auto& [key, value] : v.items()) {
    bool ok = true;
    if (textutil::AsciiEqualFold(key, "text")) {
      ok = TakeString(value, req.text);
    } else if (textutil::AsciiEqualFold(key, "url")) {
      ok = TakeString(value, req.url);
    } else if (textutil::AsciiEqualFold(key, "chat_id")) {
      ok = TakeString(value, req.chatID);
    } else if (textutil::AsciiEqualFold(key, "message_id")) {
      ok = TakeString(value, req.messageID);
    } else if (textutil::AsciiEqualFold(key, "urls")) {
      if (value.is_null()) {
        // Unlike the string fields, a null here empties the list, so it also drops links read
        // under another spelling of the key.
        req.urls.clear();
      } else if (!value.is_array()) {
        ok = false;
      } else {
        req.urls.clear();
        for (const auto& item : value) {
          std::string s;
          if (!item.is_string()) return Fail("urls holds a non-string");
          req.urls.push_back(item.get<std::string>());
        }
      }
    }
    if (!ok) return Fail("{} has the wrong type", key);
  }
  return req;
}

}  // namespace orvane::connector
