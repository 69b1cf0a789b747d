// The e-mail connector against real servers: dovecot for IMAP over TLS with a Maildir of
// fixture mails, aiosmtpd for SMTP with STARTTLS, implicit TLS or none.
#include "connector/email.h"

#include <arpa/inet.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "base/mutex.h"
#include "connector/chat_test_util.h"
#include "connector/imap.h"
#include "testkit/testkit.h"

namespace orvane::connector {
namespace {

using namespace std::chrono_literals;
using testing::Accepting;
using testing::BackgroundRun;
using testing::FreePort;
using testing::ReadFile;
using testing::RecordingHost;
using testing::TestCA;
using testing::WaitFor;
namespace fs = std::filesystem;

// Sleeps only as often as the test allows; every sleep is recorded.
class GateClock final : public Clock {
 public:
  TimePoint Now() override { return std::chrono::system_clock::now(); }
  // The sleep is recorded before it blocks, so a test that sees Sleeps() reach 1 knows that the
  // first poll pass is over. The duration is not waited out; a permit or a cancelled context ends
  // the wait.
  bool Sleep(const Context& ctx, Duration d) override {
    MutexLock lock(mu_);
    sleeps_.push_back(d);
    cv_.notify_all();
    cv_.wait(lock, ctx.Token(), [&]() REQUIRES(mu_) { return permits_ > 0; });
    // Checked before the permit is taken, so that a cancelled sleep does not use one up.
    if (ctx.Done()) return false;
    --permits_;
    return true;
  }
  // Permits add up, so an Allow that comes before its Sleep is not lost.
  void Allow() {
    MutexLock lock(mu_);
    ++permits_;
    cv_.notify_all();
  }
  size_t Sleeps() {
    MutexLock lock(mu_);
    return sleeps_.size();
  }
  Duration Last() {
    MutexLock lock(mu_);
    return sleeps_.empty() ? Duration{} : sleeps_.back();
  }

 private:
  Mutex mu_;
  std::condition_variable_any cv_;
  std::vector<Duration> sleeps_ GUARDED_BY(mu_);
  int permits_ GUARDED_BY(mu_) = 0;
};

// An empty auth, subject or id leaves its header out. Without auth the mail passes SenderVerified
// for lack of a header, and without an id the connector has to invent one.
std::string Mail(std::string_view from, std::string_view auth, std::string_view subject, std::string_view id,
                 std::string_view body) {
  std::string m;
  if (!auth.empty()) m += "Authentication-Results: " + std::string(auth) + "\r\n";
  m += "From: " + std::string(from) + "\r\nTo: bot@example.com\r\n";
  if (!subject.empty()) m += "Subject: " + std::string(subject) + "\r\n";
  if (!id.empty()) m += "Message-ID: " + std::string(id) + "\r\n";
  m += "Date: Mon, 14 Dec 2026 10:00:00 +0000\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" +
       std::string(body) + "\r\n";
  return m;
}

// Gives each test its own directory, certificate authority and dovecot on a free port; tests that
// send also start an SMTP sink. The child processes are declared after dir_ and so are destroyed
// before the directory they work in.
class EmailServers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists("/usr/sbin/dovecot"))
      GTEST_SKIP() << "dovecot is not installed (scripts/setup installs it)";
    ca_.emplace(dir_.Path());
    ASSERT_TRUE(ca_->ok) << "openssl could not make a test certificate authority";
    StartDovecot();
  }
  void TearDown() override {
    // TearDown also runs after a skip, when there is no pid file. SIGTERM asks the master process
    // to shut down before the child handle is dropped.
    if (fs::exists(dir_ / "run/master.pid")) {
      std::string pid = ReadFile(dir_ / "run/master.pid");
      if (int p = std::atoi(pid.c_str()); p > 0) ::kill(p, SIGTERM);
    }
    dovecot_.reset();
    smtp_.reset();
  }

  void StartDovecot() {
    std::string d = dir_.Path().string();
    imapPort_ = FreePort();
    // A Maildir needs all three folders: mail arrives in new, moves to cur once the server has
    // taken it in, and tmp is for files still being written.
    for (auto sub : {"run", "state", "home/bot@example.com/Maildir/new", "home/bot@example.com/Maildir/cur",
                     "home/bot@example.com/Maildir/tmp"}) {
      fs::create_directories(dir_ / sub);
    }
    std::ofstream(dir_ / "passwd") << "bot@example.com:{PLAIN}s3cret::::::\n";
    // The server's own users read the account file and the mail folders.
    fs::permissions(dir_.Path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    // Under root the getpwnam call below may overwrite what pw points to; pw->pw_name is therefore
    // read in the other case alone.
    passwd* pw = ::getpwuid(::getuid());
    group* gr = ::getgrgid(::getgid());
    // Dovecot's login processes refuse to run as root; as root they take the package's users.
    bool root = ::getuid() == 0;
    // Nor may mail be kept as root: the mailbox then belongs to the package's user.
    uid_t mailUid = ::getuid();
    gid_t mailGid = ::getgid();
    if (root) {
      passwd* dv = ::getpwnam("dovecot");
      ASSERT_NE(dv, nullptr);
      mailUid = dv->pw_uid;
      mailGid = dv->pw_gid;
      // The iterator lists what is inside home but not home itself, hence the separate chown after
      // the loop.
      for (const auto& e : fs::recursive_directory_iterator(dir_ / "home")) {
        ASSERT_EQ(::chown(e.path().c_str(), mailUid, mailGid), 0);
      }
      ASSERT_EQ(::chown((dir_ / "home").c_str(), mailUid, mailGid), 0);
    }
    // Port 0 turns the plain IMAP listener off and leaves the TLS one. first_valid_uid is 0
    // because system accounts, such as the package's user, can lie below dovecot's usual minimum.
    // The empty chroot settings let the services start without root.
    std::ofstream(dir_ / "dovecot.conf")
        << "base_dir = " << d << "/run\nstate_dir = " << d << "/state\nlog_path = " << d << "/dovecot.log\n"
        << "protocols = imap\nlisten = 127.0.0.1\nssl = required\nssl_cert = <" << ca_->Cert()
        << "\nssl_key = <" << ca_->Key()
        << "\nssl_min_protocol = TLSv1.2\ndisable_plaintext_auth = no\nauth_mechanisms = plain\n"
        << "auth_failure_delay = 0\n"  // a refused login is answered at once
        << "default_login_user = " << (root ? "dovenull" : pw->pw_name)
        << "\ndefault_internal_user = " << (root ? "dovecot" : pw->pw_name)
        << "\ndefault_internal_group = " << (root ? "dovecot" : gr->gr_name)
        << "\nfirst_valid_uid = 0\nfirst_valid_gid = 0\n"
        << "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN username_format=%u " << d
        << "/passwd\n}\n"
        << "userdb {\n  driver = static\n  args = uid=" << mailUid << " gid=" << mailGid << " home=" << d
        << "/home/%u\n}\nmail_location = maildir:" << d << "/home/%u/Maildir\n"
        << "service imap-login {\n  chroot =\n  inet_listener imap {\n    port = 0\n  }\n  inet_listener "
           "imaps {\n"
        << "    port = " << imapPort_ << "\n    ssl = yes\n  }\n}\nservice anvil {\n  chroot =\n}\n";
    auto child = testkit::Child::Start({"/usr/sbin/dovecot", "-F", "-c", (dir_ / "dovecot.conf").string()});
    ASSERT_TRUE(child) << child.error().Text();
    dovecot_.emplace(std::move(*child));
    ASSERT_TRUE(WaitFor([&] { return Accepting(imapPort_); })) << ReadFile(dir_ / "dovecot.log");
  }

  // The sink in one mode; false when it could not start here.
  bool StartSMTP(const std::string& mode, uint16_t port) {
    fs::create_directories(dir_ / "out");
    auto child = testkit::Child::Start(
        {"/usr/bin/python3", std::string(ORVANE_SOURCE_DIR) + "/internal/connector/testdata/smtp_sink.py",
         mode, std::to_string(port), ca_->Cert(), ca_->Key(), (dir_ / "out").string(), "bot@example.com",
         "s3cret"});
    if (!child) return false;
    smtp_.emplace(std::move(*child));
    // Waits for the script's "ready" line, so that a test does not send before the sink is up.
    auto line = smtp_->ReadLine(testkit::kPatience);
    return line && *line == "ready";
  }

  void Drop(const std::string& name, const std::string& mail) {
    auto path = dir_ / "home/bot@example.com/Maildir/new" / name;
    std::ofstream(path, std::ios::binary) << mail;
    if (::getuid() == 0) {
      passwd* dv = ::getpwnam("dovecot");
      ASSERT_EQ(::chown(path.c_str(), dv->pw_uid, dv->pw_gid), 0);
    }
  }
  // Names of the mails the server has marked seen.
  std::vector<std::string> Seen() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_ / "home/bot@example.com/Maildir/cur")) {
      // Maildir keeps the flags after ":2," in the file name: "1.owner:2,S" counts as seen and is
      // returned as "1.owner". Searching from that mark on keeps a capital S in the name itself
      // from counting.
      std::string n = e.path().filename().string();
      auto flags = n.find(":2,");
      if (flags != std::string::npos && n.find('S', flags) != std::string::npos)
        out.push_back(n.substr(0, flags));
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // A complete configuration for the one account; extra overrides or adds settings. Tests that
  // send replace port 2525 with the sink's port.
  Instance Inst(std::map<std::string, std::string> extra = {}) {
    Instance inst{.id = "mail1",
                  .kind = "email",
                  .name = "mail",
                  .settings = {{"owner", "owner@example.com"},
                               {"username", "bot@example.com"},
                               {"imap_host", "127.0.0.1"},
                               {"imap_port", std::to_string(imapPort_)},
                               {"smtp_host", "127.0.0.1"},
                               {"smtp_port", "2525"}},
                  .secrets = {{"password", "s3cret"}}};
    for (auto& [k, v] : extra) inst.settings[k] = v;
    return inst;
  }
  // Returns null after recording the failure, so a caller has to check before using the result.
  // The connector gets the gate clock and the test authority.
  std::unique_ptr<Connector> Make(const Instance& inst) {
    auto conn = NewEmailKind({.clock = clock_, .extraCA = ca_->CAFile()})->New(inst);
    EXPECT_TRUE(conn) << conn.error().Text();
    return conn ? std::move(*conn) : nullptr;
  }

  testkit::TempDir dir_;
  std::optional<TestCA> ca_;
  uint16_t imapPort_ = 0;
  std::optional<testkit::Child> dovecot_;
  std::optional<testkit::Child> smtp_;
  std::shared_ptr<GateClock> clock_ = std::make_shared<GateClock>();
};

// Follows one conversation from mailbox to answer. Of the three mails the first passes on DMARC,
// the second has an aligned DKIM pass that its DMARC fail overrules, and the third does not match
// the owner in the server's search, so it is neither read nor flagged.
TEST_F(EmailServers, OwnerMailIsDeliveredSpoofIsDroppedBothMarkedSeenAndTheReplyIsThreaded) {
  Drop("1.owner", Mail("Owner <owner@example.com>", "mx.example.net; dmarc=pass header.from=example.com",
                       "Re: Read this", "<m1@example.com>", "Look: https://example.org/a?x=1"));
  Drop("2.spoof",
       Mail("Owner <OWNER@example.com>", "mx.example.net; dkim=pass header.d=example.com; dmarc=fail",
            "Pay now", "<m2@evil.test>", "https://evil.test/"));
  Drop("3.other", Mail("Stranger <someone@else.test>", "", "Hi", "<m3@else.test>", "https://else.test/"));
  RecordingHost host(ca_->CAFile());
  auto conn = Make(Inst({{"poll_seconds", "5"}}));
  ASSERT_TRUE(conn);
  BackgroundRun run(*conn, host);
  // The first sleep follows a complete pass, so the checks below see its final result without a
  // race.
  ASSERT_TRUE(WaitFor([&] { return clock_->Sleeps() >= 1; })) << ReadFile(dir_ / "dovecot.log");
  EXPECT_EQ(clock_->Last(), 15s);  // "5" is raised to the floor
  EXPECT_EQ(host.Statuses(), std::vector<std::string>{"connected|bot@example.com"});

  auto got = host.Delivered();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].chatID, "owner@example.com");
  EXPECT_EQ(got[0].userID, "owner@example.com");
  EXPECT_EQ(got[0].userName, "Owner");
  EXPECT_EQ(got[0].messageID, "<m1@example.com>");
  EXPECT_EQ(got[0].text, "Re: Read this\n\nLook: https://example.org/a?x=1");
  EXPECT_TRUE(got[0].urls.empty());  // plain text: links stay in the text
  EXPECT_EQ(got[0].replyRef, "<m1@example.com>|Re: Read this");
  EXPECT_EQ(host.Logs(),
            std::vector<std::string>{
                "sys|owner@example.com|邮件没有通过发件人验证（DMARC / DKIM / SPF），疑似冒充，已忽略"});
  // The server filtered the stranger out; only the owner's mails were read and marked.
  EXPECT_EQ(Seen(), (std::vector<std::string>{"1.owner", "2.spoof"}));
  // Cancels the run while it waits in the gate clock; the context's error has to come through
  // unchanged.
  ASSERT_TRUE(run.Stop().error().Is(ErrCanceled));

  // The answer goes out through STARTTLS, authenticated, threaded to the owner's mail.
  uint16_t port = FreePort();
  ASSERT_TRUE(StartSMTP("starttls", port));
  // This connector has not run and so has no CA file from a host; the options supply the test
  // authority.
  auto sender = Make(Inst({{"smtp_port", std::to_string(port)}}));
  ASSERT_TRUE(sender->Send(Context(), got[0].chatID, got[0].replyRef, "✅ 已收藏"));
  std::string sent = ReadFile(dir_ / "out/msg-1.eml");
  EXPECT_NE(sent.find("X-Rcpt: owner@example.com"), std::string::npos) << sent;
  EXPECT_NE(sent.find("X-Mail-From: bot@example.com"), std::string::npos);
  EXPECT_NE(sent.find("X-Auth: True"), std::string::npos);
  EXPECT_NE(sent.find("X-TLS: True"), std::string::npos);
  // The owner's subject already began with "Re: ", and the answer carries it once.
  EXPECT_NE(sent.find("Subject: Re: Read this\r\n"), std::string::npos) << sent;
  EXPECT_NE(sent.find("In-Reply-To: <m1@example.com>\r\nReferences: <m1@example.com>\r\n"),
            std::string::npos);
  // The text is 13 bytes in UTF-8: four groups of three and one byte over, hence 20 characters
  // ending in "==".
  EXPECT_NE(sent.find("\r\n\r\n4pyFIOW3suaUtuiXjw==\r\n"), std::string::npos) << sent;
  EXPECT_EQ(ReadFile(dir_ / "out/auth.log"), "PLAIN ok tls=True\n");
}

// Shows kMaxPerPass from outside: the first pass takes 20 mails, and since those are flagged by
// then, the second finds the other 5.
TEST_F(EmailServers, TwentyFiveMailsTakeTwoPasses) {
  for (int i = 0; i < 25; ++i) {
    Drop(fmt::format("{:02d}.m", i), Mail("owner@example.com", "", fmt::format("n{}", i), "", "text"));
  }
  RecordingHost host(ca_->CAFile());
  auto conn = Make(Inst());
  BackgroundRun run(*conn, host);
  ASSERT_TRUE(WaitFor([&] { return clock_->Sleeps() >= 1; }));
  EXPECT_EQ(clock_->Last(), 60s);
  EXPECT_EQ(host.Delivered().size(), 20u);
  EXPECT_EQ(Seen().size(), 20u);
  // One permit lets one sleep return; the second pass then ends in the next sleep, which blocks
  // again.
  clock_->Allow();
  ASSERT_TRUE(WaitFor([&] { return clock_->Sleeps() >= 2; }));
  auto got = host.Delivered();
  ASSERT_EQ(got.size(), 25u);
  // Without a Message-ID the id is "mail-" plus 16 hex digits, 21 characters in all.
  EXPECT_TRUE(got[24].messageID.starts_with("mail-")) << got[24].messageID;
  EXPECT_EQ(got[24].messageID.size(), 21u);
}

// A refused login has to carry a fatal message, and a missing folder must not. Run is called
// directly, because the cases here fail while connecting and do not reach the sleep, which would
// block.
TEST_F(EmailServers, RefusedLoginIsFatalAndAMissingFolderIsRetried) {
  RecordingHost host(ca_->CAFile());
  // The missing folder first: after a refused login the server holds back this machine's next
  // logins for a few seconds.
  auto missing = Make(Inst({{"folder", "No Such Folder"}}))->Run(Context(), host);
  ASSERT_FALSE(missing);
  EXPECT_FALSE(FatalMessage(missing.error()));
  EXPECT_TRUE(missing.error().Text().starts_with("打开文件夹 No Such Folder 失败：NO "))
      << missing.error().Text();

  Instance wrong = Inst();
  // The quote and the backslash test IMAPQuote as well: with wrong escaping the command would be
  // malformed, and the server would answer BAD instead of NO.
  wrong.secrets["password"] = "wrong\"pass\\";
  auto st = Make(wrong)->Run(Context(), host);
  ASSERT_FALSE(st);
  auto fatal = FatalMessage(st.error());
  ASSERT_TRUE(fatal) << st.error().Text();
  EXPECT_TRUE(fatal->starts_with("邮箱登录失败（请检查账号与授权码）：NO ")) << *fatal;

  // Without the test authority the server's certificate is refused.
  auto untrusted = NewEmailKind({.clock = clock_})->New(Inst());
  RecordingHost plainHost;
  auto refused = (*untrusted)->Run(Context(), plainHost);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Text().starts_with("连接 IMAP 失败：")) << refused.error().Text();
}

// Drives IMAPClient without the connector, which allows odd commands and a look at the raw
// responses.
TEST_F(EmailServers, TheClientsTagsLiteralsAndCompletions) {
  auto stream = DialTLS({.host = "127.0.0.1", .port = imapPort_, .extraCA = ca_->CAFile()});
  ASSERT_TRUE(stream) << stream.error().Text() << ReadFile(dir_ / "dovecot.log");
  IMAPClient c(std::move(*stream));
  // The server speaks first; its greeting has to be read before the first command.
  ASSERT_TRUE(c.ReadLine());
  // The line break would add a second command. The client refuses before it writes, which Sent()
  // staying at 0 shows.
  EXPECT_FALSE(c.Exec("NOOP\r\nLOGOUT"));
  EXPECT_EQ(c.Sent(), 0);
  ASSERT_TRUE(c.Exec("LOGIN " + IMAPQuote("bot@example.com") + " " + IMAPQuote("s3cret")));
  ASSERT_TRUE(c.Exec("SELECT " + IMAPQuote("INBOX")));
  EXPECT_EQ(c.Sent(), 2);
  auto bad = c.Exec("FROB");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("BAD ")) << bad.error().Text();
  // The mail arrives after SELECT, so the NOOP gives the server a chance to notice it in the open
  // folder.
  Drop("9.lit", Mail("owner@example.com", "", "lit", "<l@x>", "hello"));
  ASSERT_TRUE(c.Exec("NOOP"));
  auto fetched = c.Exec("UID FETCH 1:* (BODY.PEEK[])");
  ASSERT_TRUE(fetched) << fetched.error().Text();
  ASSERT_EQ(fetched->size(), 1u);
  // The literal holds the mail itself, while line keeps what surrounded it, with the {n} length
  // marker removed and the closing parenthesis joined on.
  EXPECT_TRUE((*fetched)[0].literal.starts_with("From: owner@example.com\r\n")) << (*fetched)[0].literal;
  EXPECT_TRUE((*fetched)[0].line.ends_with(")")) << (*fetched)[0].line;
  EXPECT_EQ((*fetched)[0].line.find('{'), std::string::npos);
  c.Logout();
}

std::optional<std::string> NonLoopbackAddress() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::string> out;
  for (ifaddrs* a = list; a && !out; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    auto* in = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
    if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
    char buf[INET_ADDRSTRLEN];
    out = inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
  }
  ::freeifaddrs(list);
  return out;
}

TEST_F(EmailServers, APasswordNeverCrossesAnUnencryptedLinkToAnotherHost) {
  uint16_t port = FreePort();
  ASSERT_TRUE(StartSMTP("plain", port));
  // The local host may take the password in the clear.
  auto local = Make(Inst({{"smtp_port", std::to_string(port)}}));
  ASSERT_TRUE(local->Send(Context(), "owner@example.com", "", "test"));
  std::string sent = ReadFile(dir_ / "out/msg-1.eml");
  EXPECT_NE(sent.find("Subject: Orvane\r\n"), std::string::npos) << sent;
  EXPECT_EQ(sent.find("In-Reply-To"), std::string::npos);
  EXPECT_EQ(ReadFile(dir_ / "out/auth.log"), "PLAIN ok tls=False\n");

  auto address = NonLoopbackAddress();
  if (!address) GTEST_SKIP() << "no address besides loopback to play another host";
  smtp_.reset();
  // The first half's log is removed, so that finding one later would point to a login at the
  // second server.
  fs::remove(dir_ / "out/auth.log");
  uint16_t anyPort = FreePort();
  ASSERT_TRUE(StartSMTP("plain-any", anyPort));
  auto remote = Make(Inst({{"smtp_host", *address}, {"smtp_port", std::to_string(anyPort)}}));
  auto st = remote->Send(Context(), "owner@example.com", "", "test");
  ASSERT_FALSE(st);
  // The first half showed that a login leaves this file, so its absence means that none took
  // place.
  EXPECT_FALSE(fs::exists(dir_ / "out/auth.log")) << ReadFile(dir_ / "out/auth.log");
  EXPECT_FALSE(fs::exists(dir_ / "out/msg-2.eml"));
}

TEST(EmailKind, SettingsChecksAndReplyComposition) {
  auto kind = NewEmailKind();
  Instance inst{.settings = {{"owner", "o@x"}, {"username", "b@x"}, {"imap_host", "i"}, {"smtp_host", "s"}},
                .secrets = {{"password", "p"}}};
  EXPECT_TRUE(kind->New(inst));
  for (const char* key : {"owner", "username", "imap_host", "smtp_host"}) {
    Instance blank = inst;
    // Blanks alone have to count as missing, because the value is trimmed before the check.
    blank.settings[key] = "  ";
    auto r = kind->New(blank);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "请填写完整的邮箱配置");
  }
  inst.secrets.clear();
  EXPECT_EQ(kind->New(inst).error().Text(), "请填写邮箱密码或授权码");

  // The first row drops one "Re: " and adds one, which leaves the subject unchanged. In the last,
  // CR and LF turn into two spaces, written "__", so the Bcc text stays inside the subject and
  // does not become a header.
  struct Case {
    std::string replyRef, subjectLine;
    bool threaded;
  } cases[] = {
      {"<a@x>|Re: Re: hello", "Subject: Re: Re: hello\r\n", true},
      {"<a@x>|hello", "Subject: Re: hello\r\n", true},
      {"<a@x>|", "Subject: Re: Orvane\r\n", true},
      {"", "Subject: Orvane\r\n", false},
      {"<a@x>|收藏\r\nBcc: x@evil", "Subject: =?utf-8?q?Re:_=E6=94=B6=E8=97=8F__Bcc:_x@evil?=\r\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.replyRef);
    // The spaces around the user name and the display name before the owner's address both have to
    // vanish.
    auto r = ComposeEmailReply(" bot@mail.example ", "Owner <owner@example.com>", c.replyRef, "");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->recipient, "owner@example.com");
    EXPECT_EQ(r->sender, "bot@mail.example");
    EXPECT_NE(r->message.find(c.subjectLine), std::string::npos) << r->message;
    EXPECT_EQ(r->message.find("In-Reply-To: <a@x>\r\nReferences: <a@x>\r\n") != std::string::npos,
              c.threaded);
    EXPECT_TRUE(r->message.starts_with("From: \"Orvane\" <bot@mail.example>\r\nTo: <owner@example.com>\r\n"));
    EXPECT_NE(r->message.find("@mail.example>\r\n"), std::string::npos);
    // An empty text still gives one empty body line: the three line ends close the last header,
    // the blank line and the body.
    EXPECT_TRUE(r->message.ends_with("Content-Transfer-Encoding: base64\r\n\r\n\r\n"));
  }
  auto bad = ComposeEmailReply("b@x", "not an address", "", "x");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("收件地址无效：")) << bad.error().Text();
  // 100 bytes are 33 groups of three and one byte over, thus 34 * 4 = 136 characters, split into
  // 76 and 60 with CR LF after both.
  auto longer = ComposeEmailReply("b@x", "o@x", "", std::string(100, 'a'));
  ASSERT_TRUE(longer);
  std::string body = longer->message.substr(longer->message.find("\r\n\r\n") + 4);
  std::string line1 = body.substr(0, body.find("\r\n"));
  EXPECT_EQ(line1.size(), 76u);
  EXPECT_TRUE(line1.starts_with("YWFh"));
  EXPECT_EQ(body.size(), 76u + 2 + 60 + 2);
  EXPECT_TRUE(body.ends_with("=\r\n"));
}

// A server that never ends a line, or piles literal upon literal into one answer, ends the
// command with an error long before memory runs out.
TEST(IMAPClientLimits, EndlessLinesAndAnswersAreCut) {
  // Serves `head`, then `unit` repeated `times` times, then `tail`, produced as it is read.
  class Generated final : public IMAPStream {
   public:
    Generated(std::string head, std::string unit, size_t times, std::string tail)
        : head_(std::move(head)), unit_(std::move(unit)), times_(times), tail_(std::move(tail)) {}
    // Works out the part from at_, the position in the imagined whole, so 100 MiB can be served
    // from a unit of 1 MiB. A read may span several parts; at the end it returns fewer bytes, then
    // 0.
    Result<size_t> Read(char* buf, size_t n) override {
      size_t got = 0;
      while (got < n) {
        const std::string* part = at_ < head_.size() ? &head_ : nullptr;
        size_t offset = at_;
        size_t body = unit_.size() * times_;
        // The subtractions cannot wrap: without a part chosen, at_ is past the head, and the next
        // branch is reached when it is past the repeated units too.
        if (!part && at_ - head_.size() < body) {
          part = &unit_;
          offset = (at_ - head_.size()) % unit_.size();
        } else if (!part && at_ - head_.size() - body < tail_.size()) {
          part = &tail_;
          offset = at_ - head_.size() - body;
        }
        if (!part) break;
        size_t take = std::min(n - got, part->size() - offset);
        std::memcpy(buf + got, part->data() + offset, take);
        got += take;
        at_ += take;
      }
      return got;
    }
    Status Write(std::string_view) override { return Ok(); }
    void SetDeadline(TimePoint) override {}
    void Interrupt() override {}

   private:
    std::string head_, unit_;
    size_t times_;
    std::string tail_;
    size_t at_ = 0;
  };
  const std::string mib(1 << 20, 'x');
  struct Case {
    std::string name;
    std::unique_ptr<IMAPStream> stream;
    std::string error;
  };
  // The tails complete the command under tag A1, so a client without limits would report success
  // and fail the test. The second case adds 200 pieces of 64 KiB, about 12.5 MiB of line text,
  // between one-byte literals. The third keeps its lines short but brings 100 MiB of literals,
  // which meets a different limit with its own error.
  Case cases[3] = {
      {"endless line", std::make_unique<Generated>("* OK ", mib, 100, "\r\nA1 OK\r\n"), "IMAP 响应行过长"},
      {"endless continued line",
       std::make_unique<Generated>("* 1 FETCH (BODY[] {1}\r\nx", " {1}\r\ny" + std::string(1 << 16, 'z'), 200,
                                   ")\r\nA1 OK\r\n"),
       "IMAP 响应行过长"},
      {"endless literals",
       std::make_unique<Generated>("", "* 1 FETCH (BODY[] {1048576}\r\n" + mib + ")\r\n", 100, "A1 OK\r\n"),
       "IMAP 响应过大"},
  };
  for (auto& c : cases) {
    IMAPClient client(std::move(c.stream));
    auto res = client.Exec("UID FETCH 1 (BODY.PEEK[])");
    ASSERT_FALSE(res) << c.name;
    EXPECT_EQ(res.error().Text(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace orvane::connector
