// Mail text extraction, sender verification and the chat adapters' inbound decoding, as pure
// functions over fixture texts.
#include "connector/mailtext.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>

#include "connector/discord.h"
#include "connector/email_auth.h"
#include "connector/matrix.h"
#include "connector/slack.h"
#include "connector/telegram.h"
#include "connector/util.h"

namespace orvane::connector {
namespace {

// Feeds literal mails, HTML, header values and JSON events to the parsing functions and compares
// what comes back, so no server, account or running connector is needed. The larger tests walk a
// local table of cases and name the current one with SCOPED_TRACE. Headers supplies the common
// header block, and Nested builds on it to reach a chosen depth. The bounded memory test differs
// from the others: it runs each parse in a child process and learns the outcome from the exit
// code.
std::string Headers(std::string_view contentType, std::string_view extra = "") {
  // The last CRLF is the blank line that ends the header block, so a body can be appended directly
  // to the result. A header passed in extra must therefore bring its own CRLF, or it would swallow
  // that blank line.
  return "From: Owner <owner@example.com>\r\nSubject: s\r\nMIME-Version: 1.0\r\nContent-Type: " +
         std::string(contentType) + "\r\n" + std::string(extra) + "\r\n";
}

// Covers which parts count as text and how their bytes are decoded. In the quoted-printable case
// "=" at the end of a line is a soft break, so "a=" and "b" join into "ab". In the base64 case the
// line break and the spaces inside the data are skipped, and "aGVsbG8g" plus "d29ybGQ=" give
// "hello " and "world".
TEST(MailText, PartsEncodingsAndCharsets) {
  // Two bytes per character. The case with an unknown label expects these same four bytes back, so
  // the plain text is not valid UTF-8 in every case.
  std::string gbk = "\xd6\xd0\xce\xc4";  // "中文" in GBK
  // raw is a whole message with its headers; plain and html are the two texts expected from it,
  // empty where no part of that type counts.
  struct Case {
    std::string name, raw, plain, html;
  } cases[] = {
      {"alternative gives both",
       Headers("multipart/alternative; boundary=b") +
           "--b\r\nContent-Type: text/plain\r\n\r\nplain text\r\n--b\r\nContent-Type: "
           "text/html\r\n\r\n<p>html</p>\r\n--b--\r\n",
       "plain text", "<p>html</p>"},
      {"two plain parts joined",
       Headers("multipart/mixed; boundary=b") +
           "--b\r\nContent-Type: text/plain\r\n\r\none\r\n--b\r\nContent-Type: "
           "text/plain\r\n\r\ntwo\r\n--b--\r\n",
       "one\ntwo", ""},
      {"attachment ignored, inline kept",
       Headers("multipart/mixed; boundary=b") +
           "--b\r\nContent-Type: text/plain\r\nContent-Disposition: "
           "inline\r\n\r\nbody\r\n--b\r\nContent-Type: "
           "text/plain\r\nContent-Disposition: Attachment; filename=a.txt\r\n\r\nsecret\r\n--b--\r\n",
       "body", ""},
      {"quoted-printable",
       Headers("text/plain; charset=utf-8", "Content-Transfer-Encoding: quoted-printable\r\n") +
           "caf=C3=A9 https://example.org/a=\r\nb\r\n",
       "café https://example.org/ab\r\n", ""},
      {"base64 wrapped with stray spaces",
       Headers("text/plain; charset=utf-8", "Content-Transfer-Encoding: base64\r\n") +
           "aGVsbG8g\r\n d29y bGQ=\r\n",
       "hello world", ""},
      {"GBK converted", Headers("text/plain; charset=GBK") + gbk, "中文", ""},
      {"GB2312 label converted", Headers("text/plain; charset=\"gb2312\"") + gbk, "中文", ""},
      {"unknown label unchanged", Headers("text/plain; charset=x-unknown-thing") + gbk, gbk, ""},
      {"other types ignored", Headers("image/png") + "PNG", "", ""},
      {"forwarded inline text kept",
       Headers("text/plain; charset=utf-8") + "FYI\r\n\r\n---------- Forwarded message ---------\r\nFrom: A "
                                              "<a@b.c>\r\n\r\nhttps://example.org/f\r\n",
       "FYI\r\n\r\n---------- Forwarded message ---------\r\nFrom: A "
       "<a@b.c>\r\n\r\nhttps://example.org/f\r\n",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = ParseMail(c.raw);
    // ASSERT leaves the whole test, not just this case, because the lines below dereference m.
    ASSERT_TRUE(m) << m.error().Text();
    // Trimmed on both sides, since line ends around a part are not what these cases check. The
    // html expectation is compared as it stands, so it has to be written without outer blanks.
    EXPECT_EQ(TrimSpace(m->plain), TrimSpace(c.plain));
    EXPECT_EQ(TrimSpace(m->html), c.html);
  }
}

// A text part inside `levels` nested multiparts.
std::string Nested(int levels) {
  // The outermost multipart is level one, with boundary b0. levels has to be at least 1, because
  // the text part is placed under boundary b(levels - 1).
  std::string head = Headers("multipart/mixed; boundary=b0");
  std::string body;
  // Opens the inner multiparts, each as a part of the one before. For levels = 3 this writes a
  // part of b0 that declares b1, then a part of b1 that declares b2; for levels = 1 it writes
  // nothing.
  for (int i = 1; i < levels; ++i)
    body += "--b" + std::to_string(i - 1) + "\r\nContent-Type: multipart/mixed; boundary=b" +
            std::to_string(i) + "\r\n\r\n";
  body += "--b" + std::to_string(levels - 1) + "\r\nContent-Type: text/plain\r\n\r\ndeep\r\n";
  // Closes the boundaries from the inside out, b2, b1, b0 for three levels, so that each multipart
  // ends within its parent.
  for (int i = levels - 1; i >= 0; --i) body += "--b" + std::to_string(i) + "--\r\n";
  return head + body;
}

// Pins the two limits of the parser from both sides, then the header fields. Going over a limit is
// no error: the message still parses and only text is lost.
TEST(MailText, NestingDepthSizeCapAndHeaders) {
  auto six = ParseMail(Nested(6));
  ASSERT_TRUE(six);
  EXPECT_EQ(TrimSpace(six->plain), "deep");
  // One level more than the parser follows: the text part is left out, yet ParseMail succeeds.
  auto seven = ParseMail(Nested(7));
  ASSERT_TRUE(seven);
  EXPECT_EQ(seven->plain, "");

  // 3 MiB of body against a cap of 2 MiB. The size is compared exactly, so the cut falls on the
  // cap itself and nothing is added after it.
  std::string big(3 << 20, 'a');
  auto capped = ParseMail(Headers("text/plain") + big);
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->plain.size(), size_t{2} << 20);

  // One mail for several header rules: a repeated header, encoded words in UTF-8 and GBK, a folded
  // subject and blanks around the message id.
  auto m = ParseMail(
      "Authentication-Results: mx.example.net; dmarc=pass\r\nAuthentication-Results: evil; dmarc=fail\r\n"
      "From: =?utf-8?b?5byg5LiJ?= <Owner@Example.com>\r\nSubject: =?GBK?B?1tDOxA==?= and\r\n "
      "=?utf-8?q?more_words?=\r\n"
      "Message-ID:  <id-1@example.com> \r\n\r\nbody\r\n");
  ASSERT_TRUE(m);
  ASSERT_TRUE(m->from);
  EXPECT_EQ(m->from->name, "张三");
  // The address keeps its upper case letters; ignoring case is left to the code that compares
  // addresses.
  EXPECT_EQ(m->from->address, "Owner@Example.com");
  // The value is untrimmed, so the blank after the colon is still there. The second header, which
  // says fail, must not replace or extend the first.
  EXPECT_EQ(m->authResults.value_or(""), " mx.example.net; dmarc=pass");
  // The fold in the header becomes a single space, and the underscore in the Q-encoded word stands
  // for a space. The plain word "and" keeps the blanks on both its sides.
  EXPECT_EQ(m->subject, "中文 and more words");
  EXPECT_EQ(m->messageID, "<id-1@example.com>");

  auto raw = ParseMail("Subject: 中文 subject\r\n\r\nx");  // 8-bit headers as Chinese mail sends them
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->subject, "中文 subject");

  auto noAuth = ParseMail("From: a@b.c, d@e.f\r\n\r\nx");
  ASSERT_TRUE(noAuth);
  // Absent and empty are different here: SenderVerified accepts a mail when it is given no header
  // at all, as its first case below shows.
  EXPECT_FALSE(noAuth->authResults);
  EXPECT_FALSE(noAuth->from);  // a list is not one sender
}

// The data segment of this process in bytes, 0 when the system does not tell.
size_t DataSize() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // "VmData:" is 7 characters long. strtoull skips the blanks after it and stops before the
    // unit, and the shift turns KiB into bytes: 2048 kB gives 2097152.
    if (line.starts_with("VmData:")) return std::strtoull(line.c_str() + 7, nullptr, 10) << 10;
  }
  // With 0 the limit set below is simply 256 MiB in total instead of 256 MiB on top of the present
  // use.
  return 0;
}

// Content-Type parameters as a hostile sender writes them. GMime serialises a parameter list
// again whenever something changes it, and its serialiser never ends on a parameter name of 70
// to 72 bytes: each mail is parsed in a child process whose heap may grow by 256 MiB, where
// GLib aborts on an allocation it cannot have, so a parse that asks for memory without end
// fails here at once rather than taking the machine's memory.
TEST(MailText, HostileParametersParseWithinBoundedMemory) {
  // In this style the child runs the test binary afresh up to the death test rather than carrying
  // on from a bare fork, so the tables below are built again in each child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string name72(72, 'n'), name71(71, 'n'), name70(70, 'n'), value(80, 'v');
  // latin1Name is only 36 bytes long in the mail, but each 0xFF read as Latin-1 takes two bytes in
  // UTF-8, which makes 72.
  std::string utf8Name, latin1Name(36, '\xff');
  for (int i = 0; i < 36; ++i) utf8Name += "é";  // 72 bytes
  // The sum is "bou" 3, then 31 times 2 for the 0xFF bytes, then "!dary" 5, together 70. The zero
  // byte is added as a string of length one because a literal converted to std::string would end
  // at it.
  const std::string fuzzed(                      // the fuzzer's find: 31 bytes 0xFF, read as Latin-1, make 70
      "Content-Type: multipart/aernative; bou" + std::string(31, '\xff') + "!dary=\x96" +
      std::string(1, '\0') + "\">");
  // Adds the blank line and a short body, so head must come without a final CRLF.
  auto hostile = [&](std::string_view head) { return std::string(head) + "\r\n\r\nbody\r\n"; };
  // An empty plain and a missing one differ: "" means the mail parsed but has no text to offer,
  // nothing means ParseMail itself must fail, as when the first header line has no colon.
  struct Case {
    std::string name, raw;
    std::optional<std::string> plain;  // nothing: no message, a clean failure
  } cases[] = {
      {"the fuzzer's 79 bytes", fuzzed, ""},
      {"ASCII name of 72 bytes, long value",
       hostile("Content-Type: multipart/mixed; " + name72 + "=" + value), ""},
      {"ASCII name of 71 bytes, 8-bit value", hostile("Content-Type: multipart/mixed; " + name71 + "=\x96"),
       ""},
      {"ASCII name of 70 bytes, 8-bit value", hostile("Content-Type: multipart/mixed; " + name70 + "=\x96"),
       ""},
      {"UTF-8 name of 72 bytes", hostile("Content-Type: multipart/mixed; " + utf8Name + "=" + value), ""},
      {"8-bit name read as 72 bytes", hostile("Content-Type: multipart/mixed; " + latin1Name + "=" + value),
       ""},
      {"among other parameters, quoted and folded",
       hostile("Content-Type: multipart/related; type=text/html;\r\n " + name72 + "=\"" + value +
               "\";\r\n start=x"),
       ""},
      {"continued value",
       hostile("Content-Type: multipart/mixed; " + name72 + "*0*=utf-8''%C3%A9; " + name72 + "*1=" + value),
       ""},
      {"header without a colon first",
       hostile("Content-Type multipart/mixed\r\nContent-Type: multipart/mixed; " + name72 + "=" + value),
       std::nullopt},
      {"header without a colon after",
       hostile("Content-Type: multipart/mixed; " + name72 + "=" + value + "\r\nContent-Type multipart/mixed"),
       ""},
      {"in a nested multipart",
       Headers("multipart/mixed; boundary=b") + "--b\r\nContent-Type: text/plain\r\n\r\nkept\r\n--b\r\n" +
           "Content-Type: multipart/alternative; " + name72 + "=" + value + "\r\n\r\nlost\r\n--b--\r\n",
       "kept"},
      {"in Content-Disposition",
       Headers("text/plain", "Content-Disposition: inline; " + name72 + "=" + value + "\r\n") + "body\r\n",
       "body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The block runs in the child, so the lowered limit ends with it and never touches the test
    // process. Expectations inside a child would not reach the parent; the result travels as exit
    // code 0 or 1, and the text on stderr appears in the failure report. An abort on a refused
    // allocation is no exit with code 0 and fails the case too. The empty pattern accepts whatever
    // stderr holds.
    EXPECT_EXIT(
        {
          rlimit limit{};
          limit.rlim_cur = limit.rlim_max = DataSize() + (size_t{256} << 20);
          setrlimit(RLIMIT_DATA, &limit);
          auto m = ParseMail(c.raw);
          std::optional<std::string> plain;
          if (m) plain = std::string(TrimSpace(m->plain));
          if (plain != c.plain) std::fprintf(stderr, "plain: %s\n", plain ? plain->c_str() : "(no message)");
          std::_Exit(plain == c.plain ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
  }
}

// Links are gathered apart from the text: a relative or mailto link keeps its words in the text
// but adds nothing to the list, and entities in href are decoded, so "&amp;" arrives as "&". A
// script tag written as self-closing still opens a script, which hides the rest of the input.
TEST(MailText, HTMLToText) {
  // links is compared in order and with its duplicates, so it must list each expected occurrence.
  struct Case {
    std::string name, html, text;
    std::vector<std::string> links;
  } cases[] = {
      {"head, style and script hidden",
       "<html><head><title>T</title></head><style>p{}</style><script>var "
       "a='<p>x</p>';</script><p>Body</p></html>",
       "Body",
       {}},
      {"links: absolute http(s) only, duplicates kept",
       "<a href=\"/rel\">rel</a> <a href=\"mailto:x@y\">mail</a> <a "
       "href=\"https://e.org/?a=1&amp;b=2\">one</a>"
       "<a HREF='http://e.org/x'>two</a><a href=\"https://e.org/?a=1&amp;b=2\">again</a><a "
       "href=\"HTTPS://up.org\">u</a>",
       "rel mail onetwoagainu",
       {"https://e.org/?a=1&b=2", "http://e.org/x", "https://e.org/?a=1&b=2"}},
      {"lines and blank runs",
       "a<br>b<li>c</li><div>d</div><p></p><p></p><p></p>e&nbsp;<br/>f&#x4E2D;&lt;&amp;",
       "a\nb\nc\n\nd\n\ne\nf中<&",
       {}},
      {"self-closing script hides what follows", "<p>before</p><script/>after", "before", {}},
      {"comments and doctype", "<!DOCTYPE html><!-- <p>gone</p> --><p>kept</p>", "kept", {}},
      {"broken markup", "<p>x</p><a href=\"http://t.co/", "x", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [text, links] = HTMLToText(c.html);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(links, c.links);
  }
  // No-break spaces have to become spaces before the lines are trimmed, or "a" and "b" would keep
  // them. The four line breaks are three blank lines, cut to one.
  EXPECT_EQ(CollapseBlank("  a \u00a0\n\n\n\n b\u00a0\n"), "a\n\nb");
}

// The piece before the first semicolon names the server and is skipped. After that a dmarc pass or
// fail decides, the last one winning; otherwise a dkim or spf pass counts only if its domain
// aligns with that of From. Either domain may be a subdomain of the other, but the match must fall
// on a dot: mail.example.com aligns with example.com, badexample.com does not.
TEST(SenderVerification, Verdicts) {
  // from is the address to verify. Without a domain in it the verdict is false even with
  // dmarc=pass, as the last case shows.
  struct Case {
    std::string name;
    std::optional<std::string> header;
    std::string from;
    bool want;
  } cases[] = {
      {"no header accepts", std::nullopt, "o@example.com", true},
      {"dmarc fail beats dkim pass", "mx; dkim=pass header.d=example.com; dmarc=fail", "o@example.com",
       false},
      {"dmarc pass alone", "mx; dmarc=pass", "o@example.com", true},
      {"later dmarc replaces earlier", "mx; dmarc=fail; dmarc=pass", "o@example.com", true},
      {"dkim subdomain aligns", "mx; dkim=pass header.d=mail.example.com", "o@example.com", true},
      {"from subdomain of dkim domain", "mx; dkim=pass header.d=example.com", "o@eu.example.com", true},
      {"spf unrelated domain", "mx; spf=pass smtp.mailfrom=x@other.net", "o@example.com", false},
      {"look-alike domain does not align", "mx; dkim=pass header.d=badexample.com", "o@example.com", false},
      {"comment between result and property",
       "mx; spf=pass (sender (really) permitted) smtp.mailfrom=bounce@example.com", "o@example.com", true},
      {"upper case and trailing dot and @domain", "mx; DKIM=PASS HEADER.I=@Example.COM.", "O@example.com",
       true},
      {"neutral is not pass", "mx; dkim=neutral header.d=example.com; spf=passed smtp.mailfrom=example.com",
       "o@example.com", false},
      {"dmarc none falls back to alignment", "mx; dmarc=none; spf=pass smtp.mailfrom=example.com",
       "o@example.com", true},
      {"the server id piece is skipped", "dkim=pass header.d=example.com", "o@example.com", false},
      {"empty from domain", "mx; dmarc=pass", "owner@", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SenderVerified(c.header, c.from), c.want);
  }
  // Nested comments are counted, so the text is dropped up to the bracket that closes the outer
  // one. A closing bracket with no opening one is dropped as well.
  EXPECT_EQ(StripComments("a(b(c)d)e)f"), "aef");
  // Blanks, angle brackets, quotes and the trailing dot all have to go, and the case is lowered,
  // so that domains can be compared as plain strings.
  EXPECT_EQ(AddrDomain(" <\"x@Mail.Example.ORG.\"> "), "mail.example.org");
}

// Each adapter gets raw JSON in its platform's form, both events it must accept and events it must
// ignore. Ignored events come back as nothing.
TEST(ChatInbound, TelegramSlackDiscordMatrix) {
  // Telegram: an emoji outside the basic plane counts two UTF-16 units.
  auto up = DecodeTelegramUpdate(
      R"({"update_id":5,"message":{"message_id":9,"from":{"id":1,"first_name":"A","last_name":"B"},)"
      R"("chat":{"id":-7,"type":"group"},"text":"😀 see https://e.org/x now",)"
      R"("entities":[{"type":"url","offset":7,"length":15},{"type":"text_link","offset":0,"length":2,"url":"https://t.me/"},)"
      R"({"type":"url","offset":40,"length":3},{"type":"bold","offset":0,"length":1}]}})");
  ASSERT_TRUE(up);
  EXPECT_EQ(up->updateID, 5);
  EXPECT_EQ(up->message.userName, "A B");
  // The emoji is 2 units and " see " is 5, so the link starts at offset 7 and is 15 units long.
  // The text_link brings its own url. The entity at offset 40 lies beyond the text and is dropped,
  // and bold is no link.
  EXPECT_EQ(up->message.links, (std::vector<std::string>{"https://e.org/x", "https://t.me/"}));
  auto caption = DecodeTelegramUpdate(
      R"({"update_id":6,"message":{"message_id":1,"from":{"id":1,"username":"u"},"chat":{"id":1,"type":"private"},)"
      R"("caption":"pic https://p.org","caption_entities":[{"type":"url","offset":4,"length":13}]}})");
  ASSERT_TRUE(caption);
  // A message without text uses its caption, and the offsets in caption_entities count from the
  // start of that caption.
  EXPECT_EQ(caption->message.text, "pic https://p.org");
  EXPECT_EQ(caption->message.userName, "u");
  EXPECT_EQ(caption->message.links, std::vector<std::string>{"https://p.org"});
  EXPECT_EQ(UTF16Slice("😀a", 1, 1), std::nullopt);  // inside a surrogate pair
  // Valid JSON, but an array where an update object is expected.
  EXPECT_FALSE(DecodeTelegramUpdate("[1]"));

  // Slack.
  EXPECT_EQ(
      SlackText(
          "<@U1> look <https://e.org/a?b=1&amp;c=2|label> and <http://x.org> <#C1|gen> <!here> &lt;ok&gt;"),
      "look https://e.org/a?b=1&c=2 and http://x.org   <ok>");
  auto mention = SlackEventInbound(
      R"({"event":{"type":"app_mention","user":"U2","text":"<@U1> hi","channel":"C1","channel_type":"channel","ts":"1.2"}})");
  ASSERT_TRUE(mention);
  // A mention in a channel is answered in a thread below it, so its own ts becomes the reply
  // reference. When the event already has a thread_ts, that one is used instead, as the next case
  // shows.
  EXPECT_EQ(mention->replyRef, "1.2");
  EXPECT_TRUE(mention->isGroup);
  EXPECT_EQ(mention->messageID, "C1:1.2");
  auto threaded = SlackEventInbound(
      R"({"event":{"type":"app_mention","user":"U2","text":"x","channel":"C1","ts":"1.3","thread_ts":"1.0"}})");
  EXPECT_EQ(threaded->replyRef, "1.0");
  auto dm = SlackEventInbound(
      R"({"event":{"type":"message","user":"U2","text":"x","channel":"D1","channel_type":"im","ts":"2"}})");
  ASSERT_TRUE(dm);
  // A direct message is answered in the conversation itself, so there is no thread to name.
  EXPECT_EQ(dm->replyRef, "");
  EXPECT_FALSE(dm->isGroup);
  // In order: channel talk that does not mention the bot, an edit, a message from a bot, another
  // event type, and JSON that is no object.
  for (
      const char* ignored :
      {R"({"event":{"type":"message","user":"U2","text":"x","channel":"C1","channel_type":"channel","ts":"2"}})",
       R"({"event":{"type":"message","subtype":"message_changed","user":"U2","channel":"D1","channel_type":"im","ts":"2"}})",
       R"({"event":{"type":"message","user":"U2","bot_id":"B1","channel":"D1","channel_type":"im","ts":"2"}})",
       R"({"event":{"type":"reaction_added","user":"U2","channel":"D1","ts":"2"}})", R"("x")"}) {
    EXPECT_FALSE(SlackEventInbound(ignored)) << ignored;
  }

  // Discord.
  auto guild = DiscordMessageInbound(
      R"({"id":"m1","channel_id":"c1","guild_id":"g1","content":"<@!B> https://e.org <@B>","author":{"id":"U","username":"u"},"mentions":[{"id":"B"}]})",
      "B");
  ASSERT_TRUE(guild);
  // Both spellings of the mention, <@!B> and <@B>, are removed before the text is trimmed.
  EXPECT_EQ(guild->text, "https://e.org");
  EXPECT_TRUE(guild->isGroup);
  // In a guild only a message that mentions the bot counts; the direct message further down needs
  // no mention.
  EXPECT_FALSE(DiscordMessageInbound(
      R"({"id":"m2","guild_id":"g1","content":"x","author":{"id":"U"},"mentions":[]})", "B"));
  // The bot's own message is ignored, and so is one from any other bot below, which keeps bots
  // from answering each other endlessly.
  EXPECT_FALSE(DiscordMessageInbound(R"({"id":"m3","content":"x","author":{"id":"B"}})", "B"));
  EXPECT_FALSE(DiscordMessageInbound(R"({"id":"m4","content":"x","author":{"id":"X","bot":true}})", "B"));
  auto direct =
      DiscordMessageInbound(R"({"id":"m5","channel_id":"d","content":" hi ","author":{"id":"U"}})", "B");
  ASSERT_TRUE(direct);
  EXPECT_FALSE(direct->isGroup);
  EXPECT_EQ(direct->text, "hi");

  // Matrix.
  EXPECT_EQ(MatrixPlain("> <@a:b> quoted\n> more\n\n\nnew text\n"), "new text");
  // Only a quote at the start is stripped; a line beginning with ">" further down belongs to the
  // message.
  EXPECT_EQ(MatrixPlain("plain\n> not a quote"), "plain\n> not a quote");
  EXPECT_EQ(
      MatrixLinks(
          R"(<a href="https://matrix.to/#/@u:x">u</a> <a href="https://e.org/?a=1&amp;b=2">l</a> <a href='https://single.org'>s</a>)"),
      std::vector<std::string>{"https://e.org/?a=1&b=2"});
  // Two invitations and four messages, with the owner given with blanks around it and in another
  // case than the first inviter, so the comparison must allow for both.
  auto sync = DecodeMatrixSync(
      R"({"next_batch":"s2","rooms":{"invite":{"!r1:x":{"invite_state":{"events":[{"type":"m.room.member","state_key":"@bot:x","sender":"@Owner:x","content":{"membership":"invite"}}]}},)"
      R"("!r2:x":{"invite_state":{"events":[{"type":"m.room.member","state_key":"@bot:x","sender":"@other:x","content":{"membership":"invite"}}]}}},)"
      R"("join":{"!j:x":{"timeline":{"events":[{"type":"m.room.message","sender":"@owner:x","event_id":"$1","content":{"msgtype":"m.text","body":"hi"}},)"
      R"({"type":"m.room.message","sender":"@bot:x","event_id":"$2","content":{"msgtype":"m.text","body":"mine"}},)"
      R"({"type":"m.room.message","sender":"@owner:x","event_id":"$3","content":{"msgtype":"m.image","body":"img"}},)"
      R"({"type":"m.room.message","sender":"@owner:x","event_id":"$4","content":{"msgtype":"m.notice","body":"note"}}]}}}}})",
      "@bot:x", " @owner:x ");
  ASSERT_TRUE(sync);
  EXPECT_EQ(sync->nextBatch, "s2");
  // The second room is left out because its invitation comes from someone who is not the owner.
  EXPECT_EQ(sync->joinRooms, std::vector<std::string>{"!r1:x"});
  // The bot's own message and the image are dropped; the text and the notice stay, in timeline
  // order. ASSERT guards the indexing below.
  ASSERT_EQ(sync->messages.size(), 2u);
  EXPECT_EQ(sync->messages[0].text, "hi");
  EXPECT_EQ(sync->messages[1].replyRef, "$4");
}

}  // namespace
}  // namespace orvane::connector
