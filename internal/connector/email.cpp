/*
 * Turns a mailbox into a chat channel: a long-running poll reads unseen mail over IMAP and hands
 * it to the host, and a separate send path answers by SMTP through libcurl. Run connects, then
 * alternates Poll and a clock sleep until it is cancelled or a command fails; Poll passes raw
 * messages to Deliver, which checks the sender and builds the Inbound. The replyRef that Deliver
 * packs from message id, bar and subject comes back through Send, where ComposeEmailReply unpacks
 * it to thread the answer. Both paths use the same settings and, under a mutex, the CA file
 * learned from the host.
 */
#include "connector/email.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <mutex>
#include <stop_token>

#include "base/mutex.h"
#include "base/scope_exit.h"
#include "connector/email_auth.h"
#include "connector/imap.h"
#include "connector/mailtext.h"
#include "connector/util.h"
#include "netguard/netguard.h"
#include "textutil/runes.h"

namespace orvane::connector {
namespace {

// Mails beyond this count stay unseen, so the next pass finds them: 25 waiting mails are taken as
// 20 and then 5.
constexpr int kMaxPerPass = 20;
constexpr int64_t kMaxMessage = 8 << 20;
constexpr const char* kLocalDomain = "orvane.local";

// The whole trimmed value has to be a positive number: "587" gives 587, while "", "0", "-3",
// "12abc" and a number too big for int give def. stoi stops at the first odd character, so
// comparing used with the length rejects "12abc".
int IntSetting(const Instance& inst, const char* key, int def) {
  std::string v(TrimSpace(SettingOf(inst.settings, key)));
  try {
    size_t used = 0;
    int n = v.empty() ? 0 : std::stoi(v, &used);
    if (used != v.size() || n < 1) return def;
    return n;
  } catch (const std::exception&) {
    return def;
  }
}

// CR and LF become one space apiece before trimming, so that text taken from a received mail
// cannot start a new header line.
std::string OneLine(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return std::string(TrimSpace(out));
}

bool IsDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::vector<std::string_view> Words(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    size_t start = i;
    while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// Encodes three bytes to four characters, then cuts the result into lines of 76, the last one
// ended by CR LF as well. 100 bytes give 136 characters, thus lines of 76 and 60. Empty data still
// yields one line end.
std::string Base64Lines(std::string_view data) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string enc;
  size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    uint32_t v = (static_cast<uint8_t>(data[i]) << 16) | (static_cast<uint8_t>(data[i + 1]) << 8) |
                 static_cast<uint8_t>(data[i + 2]);
    enc += kAlphabet[v >> 18];
    enc += kAlphabet[(v >> 12) & 63];
    enc += kAlphabet[(v >> 6) & 63];
    enc += kAlphabet[v & 63];
  }
  if (i < data.size()) {
    uint32_t v = static_cast<uint8_t>(data[i]) << 16;
    if (i + 1 < data.size()) v |= static_cast<uint8_t>(data[i + 1]) << 8;
    enc += kAlphabet[v >> 18];
    enc += kAlphabet[(v >> 12) & 63];
    enc += i + 1 < data.size() ? kAlphabet[(v >> 6) & 63] : '=';
    enc += '=';
  }
  std::string out;
  for (size_t at = 0; at < enc.size(); at += 76) out += enc.substr(at, 76) + "\r\n";
  if (enc.empty()) out = "\r\n";
  return out;
}

bool NeedsEncoding(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u > 0x7E;
  });
}

// RFC 2047 Q-encoded UTF-8 words of at most 75 characters, never splitting a character.
std::string QEncode(std::string_view s) {
  // The frame takes 12 of the 75 characters and leaves 63 for content. A three-byte character such
  // as E6 94 B6 becomes nine, "=E6=94=B6", so seven of them fill a word exactly.
  constexpr std::string_view kOpen = "=?utf-8?q?", kClose = "?=";
  std::vector<std::string> words;
  std::string cur;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte tells the length of the UTF-8 sequence; the clamp keeps a sequence cut off at
    // the end of s from reading past it.
    size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    n = std::min(n, s.size() - i);
    std::string piece;
    for (size_t k = 0; k < n; ++k) {
      unsigned char b = static_cast<unsigned char>(s[i + k]);
      if (b == ' ') {
        piece += '_';
      } else if (b >= 0x21 && b <= 0x7E && b != '=' && b != '?' && b != '_') {
        piece += static_cast<char>(b);
      } else {
        piece += fmt::format("={:02X}", b);
      }
    }
    // The word is closed before the piece that would overflow it, which keeps a character's bytes
    // together. The check on cur prevents an empty word.
    if (kOpen.size() + cur.size() + piece.size() + kClose.size() > 75 && !cur.empty()) {
      words.push_back(std::move(cur));
      cur.clear();
    }
    cur += piece;
    i += n;
  }
  if (!cur.empty() || words.empty()) words.push_back(std::move(cur));
  std::string out;
  for (size_t k = 0; k < words.size(); ++k) {
    if (k > 0) out += ' ';
    out += std::string(kOpen) + words[k] + std::string(kClose);
  }
  return out;
}

std::string RFC5322Date() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Sign and magnitude are split first so that neither division nor remainder is negative: -12600
  // seconds become -210 minutes, printed as -0330.
  long off = local.tm_gmtoff / 60;
  char sign = off < 0 ? '-' : '+';
  off = off < 0 ? -off : off;
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} {}{:02d}{:02d}", kDays[local.tm_wday],
                     local.tm_mday, kMonths[local.tm_mon], local.tm_year + 1900, local.tm_hour, local.tm_min,
                     local.tm_sec, sign, off / 60, off % 60);
}

bool IsLocalHost(std::string_view host) {
  if (host == "localhost") return true;
  std::string h(host);
  unsigned char buf[16];
  if (inet_pton(AF_INET, h.c_str(), buf) == 1) return buf[0] == 127;
  if (inet_pton(AF_INET6, h.c_str(), buf) == 1) {
    static const unsigned char kLoop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::equal(buf, buf + 16, kLoop);
  }
  return false;
}

// Data source for curl's upload callbacks. It views the message and does not copy it, so message
// and context have to outlive the transfer.
struct Upload {
  std::string_view data;
  size_t at = 0;
  const Context* ctx = nullptr;
  static size_t Read(char* out, size_t size, size_t n, void* self) {
    auto& u = *static_cast<Upload*>(self);
    size_t take = std::min(size * n, u.data.size() - u.at);
    std::memcpy(out, u.data.data() + u.at, take);
    u.at += take;
    return take;
  }
  // A nonzero result makes curl abort, which is how a cancelled context stops a transfer under
  // way.
  static int Progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Upload*>(self)->ctx->Done() ? 1 : 0;
  }
};

// One configured mailbox. inst_ and opt_ do not change after construction and need no lock; mu_
// guards what a run learns from its host, because Send needs the CA file too.
class Email final : public Connector {
 public:
  Email(Instance inst, EmailOptions opt) : inst_(std::move(inst)), opt_(std::move(opt)) {}
  Status Run(const Context& ctx, Host& host) override;
  Status Send(const Context& ctx, std::string_view chatID, std::string_view replyRef,
              std::string_view text) override;

 private:
  Status Poll(IMAPClient& c, Host& host);
  void Deliver(Host& host, std::string_view raw);
  Status SMTPSend(const Context& ctx, const std::string& from, const std::string& to,
                  const std::string& message);
  std::string ExtraCA() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return opt_.extraCA.empty() ? hostCA_ : opt_.extraCA;
  }
  void SetHost(Host* h) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    host_ = h;
    // Clearing the host leaves hostCA_ as it was, so a Send after the run has ended still uses the
    // same certificates.
    if (h) hostCA_ = h->HTTPClient(20s).Options().extraCA;
  }

  Instance inst_;
  EmailOptions opt_;
  Mutex mu_;
  Host* host_ GUARDED_BY(mu_) = nullptr;
  std::string hostCA_ GUARDED_BY(mu_);
};

Status Email::Run(const Context& ctx, Host& host) {
  // Has to come before ExtraCA below, which may return the host's CA file.
  SetHost(&host);
  ScopeExit clear([this] { SetHost(nullptr); });
  auto client = TRY(IMAPConnect(inst_, ExtraCA()));
  // Scope exits run in reverse: the stop callback is removed, then Logout runs, then the client is
  // destroyed. Removing the callback waits for one running on another thread, so Interrupt cannot
  // reach a client that is gone.
  ScopeExit closeClient([&c = *client] { c.Logout(); });
  // A command blocked in a read returns at once when the run is cancelled.
  std::stop_callback onCancel(ctx.Token(), [&c = *client] { c.Stream().Interrupt(); });

  host.Status(State::Connected, TrimSpace(SettingOf(inst_.settings, "username")));
  Duration interval = std::max<Duration>(std::chrono::seconds(IntSetting(inst_, "poll_seconds", 60)), 15s);
  while (true) {
    // Cancelling interrupts the stream and makes Poll fail; the context's own error is returned in
    // its place, which keeps a stop apart from a broken connection.
    if (auto st = Poll(*client, host); !st) {
      if (ctx.Done()) return ctx.Err();
      return st;
    }
    if (!opt_.clock->Sleep(ctx, interval)) return ctx.Err();
  }
}

// Makes one pass over the unseen mail. The \Seen flag on the server is the sole record of what was
// handled, whether delivered, rejected or oversized, and keeps it out of the next search.
Status Email::Poll(IMAPClient& c, Host& host) {
  std::string owner(TrimSpace(SettingOf(inst_.settings, "owner")));
  // A line break would end the IMAP command early. The error is fatal because a retry would meet
  // the same setting.
  if (owner.find_first_of("\r\n") != std::string::npos) return Fail(FatalError("所有者邮箱格式不正确"));
  auto found = TRY(c.Exec("UID SEARCH UNSEEN FROM " + IMAPQuote(owner)));
  std::vector<std::string> ids;
  for (const auto& r : found) {
    std::string_view line = r.line;
    // Other untagged answers can come along with the result. A bare "* SEARCH" means no hits, and
    // substr(8) of it is empty.
    if (line != "* SEARCH" && !line.starts_with("* SEARCH ")) continue;
    for (auto w : Words(line.substr(8))) ids.emplace_back(w);
  }
  int handled = 0;
  for (const auto& id : ids) {
    if (handled++ >= kMaxPerPass) break;
    if (!IsDigits(id)) continue;
    int64_t size = 0;
    // The size is asked for first so that an oversized mail is not downloaded. If that fails or
    // the answer holds no number, size stays 0 and the mail is fetched.
    if (auto sized = c.Exec("UID FETCH " + id + " (RFC822.SIZE)")) {
      for (const auto& r : *sized) {
        size_t at = r.line.find("RFC822.SIZE ");
        if (at == std::string::npos) continue;
        // 12 is the length of "RFC822.SIZE ": from "(UID 7 RFC822.SIZE 4096)" the digits 4096 are
        // cut out. At most 17 digits are accepted, which stoll can hold.
        size_t start = at + 12, end = start;
        while (end < r.line.size() && std::isdigit(static_cast<unsigned char>(r.line[end]))) ++end;
        if (end > start && end - start < 18) size = std::stoll(r.line.substr(start, end - start));
      }
    }
    if (size > kMaxMessage) {
      host.Logf(Direction::Sys, owner, "邮件超过 8MB，已跳过");
      (void)c.Exec("UID STORE " + id + " +FLAGS (\\Seen)");
      continue;
    }
    // PEEK leaves the mail unseen, so a connection lost before the STORE below means that it is
    // read again later and not lost.
    auto body = TRY(c.Exec("UID FETCH " + id + " (BODY.PEEK[])"));
    std::string message;
    for (const auto& r : body) {
      if (!r.literal.empty()) message = r.literal;
    }
    if (!message.empty()) Deliver(host, message);
    TRY(c.Exec("UID STORE " + id + " +FLAGS (\\Seen)"));
  }
  return Ok();
}

// Turns one raw mail into an Inbound. It reports nothing back: a mail that cannot be parsed, has
// no From or fails the sender check is dropped, and Poll still marks it seen.
void Email::Deliver(Host& host, std::string_view raw) {
  auto mail = ParseMail(raw);
  if (!mail || !mail->from) return;
  std::string sender = textutil::runes::Lower(mail->from->address);
  if (!SenderVerified(mail->authResults, mail->from->address)) {
    host.Logf(Direction::Sys, sender, "邮件没有通过发件人验证（DMARC / DKIM / SPF），疑似冒充，已忽略");
    return;
  }
  std::string body;
  std::vector<std::string> links;
  // The plain part is preferred for the body, yet links are still taken from the HTML part, since
  // the plain version may lack their targets. With plain text alone, links stays empty.
  if (!TrimSpace(mail->plain).empty()) {
    body = std::string(TrimSpace(mail->plain));
    if (!mail->html.empty()) links = HTMLToText(mail->html).second;
  } else if (!mail->html.empty()) {
    std::tie(body, links) = HTMLToText(mail->html);
  }
  // The outer trim removes the blank line when the subject or the body is empty.
  std::string text(TrimSpace(std::string(TrimSpace(mail->subject)) + "\n\n" + body));
  std::string id = mail->messageID.empty() ? "mail-" + RandHex(8) : mail->messageID;
  host.Deliver(Inbound{.chatID = sender,
                       .userID = sender,
                       .userName = mail->from->name,
                       .messageID = id,
                       .text = text,
                       .urls = std::move(links),
                       .replyRef = id + "|" + mail->subject,
                       .isGroup = false});
}

Status Email::Send(const Context& ctx, std::string_view chatID, std::string_view replyRef,
                   std::string_view text) {
  auto reply = TRY(ComposeEmailReply(SettingOf(inst_.settings, "username"), chatID, replyRef, text));
  return SMTPSend(ctx, reply.sender, reply.recipient, reply.message);
}

// Sends one message in a single blocking curl transfer. Port 465 selects TLS from the first byte;
// another port starts in the clear and upgrades by STARTTLS.
Status Email::SMTPSend(const Context& ctx, const std::string& from, const std::string& to,
                       const std::string& message) {
  std::string host(TrimSpace(SettingOf(inst_.settings, "smtp_host")));
  int port = IntSetting(inst_, "smtp_port", 465);
  // An IPv6 address needs brackets to keep its colons apart from the port: ::1 and 587 give
  // [::1]:587.
  std::string hostPort =
      (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
  bool implicitTLS = port == 465;
  // The path names the client in its greeting.
  std::string url = (implicitTLS ? "smtps://" : "smtp://") + hostPort + "/localhost";
  std::string password = SettingOf(inst_.secrets, "password");
  std::string ca = ExtraCA();

  netguard::CurlGlobalInit();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), curl_easy_cleanup);
  if (!handle) return Fail("cannot start an SMTP transfer");
  CURL* c = handle.get();
  Upload upload{.data = message, .ctx = &ctx};
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> rcpt(
      curl_slist_append(nullptr, ("<" + to + ">").c_str()), curl_slist_free_all);
  char errorText[CURL_ERROR_SIZE] = {};
  std::string mailFrom = "<" + from + ">";
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // An empty string also turns off a proxy set by environment variables.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, 20000L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 80000L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorText);
  // A password only ever crosses an encrypted connection, unless the server is this machine.
  curl_easy_setopt(c, CURLOPT_USE_SSL,
                   long(implicitTLS || !IsLocalHost(host) ? CURLUSESSL_ALL : CURLUSESSL_TRY));
  curl_easy_setopt(c, CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // CAINFO replaces curl's default bundle, so the system's directory is named as well to keep
  // public servers verifiable.
  if (!ca.empty()) {
    curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(c, CURLOPT_CAPATH, "/etc/ssl/certs");
  }
  curl_easy_setopt(c, CURLOPT_USERNAME, from.c_str());
  curl_easy_setopt(c, CURLOPT_PASSWORD, password.c_str());
  // Limits the login to PLAIN, which sends the password itself; that is why the TLS rule above
  // matters.
  curl_easy_setopt(c, CURLOPT_LOGIN_OPTIONS, "AUTH=PLAIN");
  curl_easy_setopt(c, CURLOPT_MAIL_FROM, mailFrom.c_str());
  curl_easy_setopt(c, CURLOPT_MAIL_RCPT, rcpt.get());
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(c, CURLOPT_READFUNCTION, &Upload::Read);
  curl_easy_setopt(c, CURLOPT_READDATA, &upload);
  // Progress callbacks are off by default; without this line Upload::Progress is not called and a
  // cancel does not stop the transfer.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &Upload::Progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &upload);
  CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_OK) return Ok();
  if (auto st = ctx.Err(); !st) return st;
  std::string why = errorText[0] ? errorText : curl_easy_strerror(rc);
  // A timeout counts as a failed connection if it struck while connecting, which is told from the
  // text: "onnect" matches both "Connection" and "connect".
  if (rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_COULDNT_CONNECT ||
      (rc == CURLE_OPERATION_TIMEDOUT && why.find("onnect") != std::string::npos)) {
    return Fail("连接 SMTP 失败：{}", why);
  }
  return Fail("smtp: {}", why);
}

class EmailKind final : public Kind {
 public:
  explicit EmailKind(EmailOptions opt) : opt_(std::move(opt)) {
    if (!opt_.clock) opt_.clock = SystemClock();
  }
  // The defaults for smtp_port and poll_seconds repeat the fallbacks that SMTPSend and Run pass to
  // IntSetting, so a change has to be made in both places.
  KindInfo Info() const override {
    return KindInfo{
        .id = "email",
        .name = "Email",
        .region = "global",
        .description =
            "给自己的收藏邮箱发邮件（正文放链接或笔记），结果会回信给你。建议使用专用邮箱或文件夹。",
        .setup =
            "填写 IMAP/SMTP 服务器和账号；Gmail/Outlook/QQ 邮箱等需要使用「应用专用密码 / 授权码」。"
            "「所有者」填你用来发信的邮箱地址，只有它发来的邮件会被处理。",
        .fields =
            {
                {.key = "owner",
                 .label = "所有者邮箱",
                 .type = FieldType::Text,
                 .required = true,
                 .placeholder = "me@example.com",
                 .help = "只处理这个地址发来的邮件"},
                {.key = "username",
                 .label = "账号",
                 .type = FieldType::Text,
                 .required = true,
                 .placeholder = "bot@example.com"},
                {.key = "password",
                 .label = "密码 / 授权码",
                 .type = FieldType::Secret,
                 .required = true,
                 .secret = true},
                {.key = "imap_host",
                 .label = "IMAP 服务器",
                 .type = FieldType::Text,
                 .required = true,
                 .placeholder = "imap.example.com"},
                {.key = "imap_port",
                 .label = "IMAP 端口（SSL）",
                 .type = FieldType::Number,
                 .defaultValue = "993"},
                {.key = "smtp_host",
                 .label = "SMTP 服务器",
                 .type = FieldType::Text,
                 .required = true,
                 .placeholder = "smtp.example.com"},
                {.key = "smtp_port",
                 .label = "SMTP 端口",
                 .type = FieldType::Number,
                 .help = "465 为 SSL，587 为 STARTTLS",
                 .defaultValue = "465"},
                {.key = "folder", .label = "收件文件夹", .type = FieldType::Text, .defaultValue = "INBOX"},
                {.key = "poll_seconds",
                 .label = "检查间隔（秒）",
                 .type = FieldType::Number,
                 .defaultValue = "60"},
            },
        .qrLogin = false,
        .noOwner = false,
        .maxChars = 8000,
        .proxy = false,
    };
  }
  // Checks for presence alone. Blanks count as missing, except in the password, where a space may
  // belong to it. Bad numbers are not refused here; for smtp_port and poll_seconds IntSetting
  // falls back to the default.
  Result<std::unique_ptr<Connector>> New(const Instance& inst) const override {
    for (const char* key : {"owner", "username", "imap_host", "smtp_host"}) {
      if (TrimSpace(SettingOf(inst.settings, key)).empty()) return Fail("请填写完整的邮箱配置");
    }
    if (SettingOf(inst.secrets, "password").empty()) return Fail("请填写邮箱密码或授权码");
    return std::make_unique<Email>(inst, opt_);
  }

 private:
  EmailOptions opt_;
};

}  // namespace

namespace detail {
// The qualified name matters: an unqualified call would find this very function and recurse.
std::shared_ptr<const Kind> NewEmailKind() { return connector::NewEmailKind(); }
}  // namespace detail

std::shared_ptr<const Kind> NewEmailKind(EmailOptions options) {
  return std::make_shared<EmailKind>(std::move(options));
}

// Builds the envelope addresses and the full message. The reference is split at its first bar, so
// the subject may contain bars itself. Without a bar the reply starts a new thread, titled
// "Orvane".
Result<EmailReply> ComposeEmailReply(std::string_view username, std::string_view chatID,
                                     std::string_view replyRef, std::string_view text) {
  auto to = ParseMailAddress(chatID);
  if (!to) return Fail(Prefixed("收件地址无效：", to.error()));
  std::string sender(TrimSpace(username));
  std::string subject = "Orvane", refID;
  if (size_t bar = replyRef.find('|'); bar != std::string_view::npos) {
    refID = OneLine(replyRef.substr(0, bar));
    std::string answered = OneLine(replyRef.substr(bar + 1));
    // One leading "Re: " is removed before one is added, so the prefix does not grow with each
    // answer: "Re: hello" and "hello" both give "Re: hello".
    if (answered.starts_with("Re: ")) answered = std::string(TrimSpace(answered.substr(4)));
    subject = answered.empty() ? "Re: Orvane" : "Re: " + answered;
  }
  // The last '@' splits off the domain for the Message-ID; a user name without one gets
  // kLocalDomain.
  size_t at = sender.rfind('@');
  std::string domain = at == std::string::npos ? kLocalDomain : sender.substr(at + 1);
  // Neither address may carry a line break into the headers.
  std::string recipient = OneLine(to->address);
  std::string msg;
  msg += "From: \"Orvane\" <" + OneLine(sender) + ">\r\n";
  msg += "To: <" + recipient + ">\r\n";
  msg += "Subject: " + (NeedsEncoding(subject) ? QEncode(subject) : subject) + "\r\n";
  msg += "Date: " + RFC5322Date() + "\r\n";
  msg += "Message-ID: <" + RandHex(12) + "@" + OneLine(domain) + ">\r\n";
  if (!refID.empty()) {
    msg += "In-Reply-To: " + refID + "\r\n";
    msg += "References: " + refID + "\r\n";
  }
  msg += "MIME-Version: 1.0\r\n";
  msg += "Content-Type: text/plain; charset=UTF-8\r\n";
  msg += "Content-Transfer-Encoding: base64\r\n";
  msg += "\r\n";
  msg += Base64Lines(text);
  return EmailReply{.sender = sender, .recipient = recipient, .message = std::move(msg)};
}

}  // namespace orvane::connector
