// The smart-protocol readers on answers as servers write them, and on broken ones.
#include "gitx/smart.h"

#include <gtest/gtest.h>

namespace orvane::gitx::smart {
namespace {

const std::string kA(40, 'a');
const std::string kB(40, 'b');

TEST(Smart, AdvertisementWithServicePreambleAndCapabilities) {
  // The NUL is appended as a character, since inside a literal it would end the string there.
  std::string body =
      Pkt("# service=git-upload-pack\n") + std::string(kFlush) +
      Pkt(kA + " HEAD" + '\0' + "multi_ack side-band-64k filter symref=HEAD:refs/heads/main agent=git/2\n") +
      Pkt(kA + " refs/heads/main\n") + Pkt(kB + " refs/tags/v1\n") + Pkt(kA + " refs/tags/v1^{}\n") +
      std::string(kFlush);
  auto ad = ParseAdvert(body);
  ASSERT_TRUE(ad.has_value()) << ad.error().Text();
  // HEAD, main and v1 are counted; the peeled "refs/tags/v1^{}" line is dropped.
  EXPECT_EQ(ad->refs.size(), 3u);
  EXPECT_EQ(ad->refs.at("refs/heads/main"), kA);
  EXPECT_EQ(ad->headTarget, "refs/heads/main");
  EXPECT_TRUE(ad->Has("filter"));
  // The server sent "symref=HEAD:..."; the bare name is found because both forms are stored.
  EXPECT_TRUE(ad->Has("symref"));
  EXPECT_FALSE(ad->Has("no-progress"));

  // Forty zeros are valid hex digits, so the line parses and gives its capabilities, while its
  // name keeps it out of refs.
  auto empty = ParseAdvert(Pkt(std::string(40, '0') + " capabilities^{}" + '\0' + "report-status\n") +
                           std::string(kFlush));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->refs.empty());
  EXPECT_TRUE(empty->Has("report-status"));
}

TEST(Smart, BrokenInputIsAnError) {
  // In order: a prefix that is not hex, a packet announcing 16 bytes where 9 exist, a well-framed
  // line too short for an id, the server's own error, and a length of 65535, above kMaxPkt.
  for (std::string bad : {std::string("00zz"), std::string("0010short"), Pkt("not a ref line\n"),
                          Pkt("ERR access denied\n"), std::string("ffff") + std::string(10, 'x')}) {
    EXPECT_FALSE(ParseAdvert(bad).has_value()) << bad;
  }
}

TEST(Smart, UploadAnswerIsDemultiplexedInAnyChunking) {
  // The length is given because the bytes contain NULs: 4 for PACK, 4 for the number and 11 for
  // the text make 19.
  std::string pack = std::string("PACK\x00\x00\x00\x02 pack bytes", 19);
  // The band byte is a literal of its own, or the 'c' of "counting" would be read as another digit
  // of the hex escape. The pack is split after 7 bytes, so the sink has to receive both parts in
  // order.
  std::string answer = Pkt("NAK\n") + Pkt(std::string("\x02") + "counting objects\n") +
                       Pkt("\x01" + pack.substr(0, 7)) + Pkt("\x01" + pack.substr(7)) + std::string(kFlush);
  // Steps of 1 and 3 cut even the four-digit prefixes apart; 1000 delivers the whole 63-byte
  // answer at once.
  for (size_t step : {1u, 3u, 7u, 1000u}) {
    std::string got;
    UploadDemux d(true, [&](std::string_view b) {
      got.append(b);
      return Ok();
    });
    for (size_t i = 0; i < answer.size(); i += step) ASSERT_TRUE(d.Feed(answer.substr(i, step)).has_value());
    ASSERT_TRUE(d.Finish().has_value());
    EXPECT_EQ(got, pack) << step;
  }
  // Without a side band the pack follows the acknowledgement raw.
  std::string raw;
  UploadDemux plain(false, [&](std::string_view b) {
    raw.append(b);
    return Ok();
  });
  // The acknowledgement and the pack arrive in one chunk, so the change to raw happens inside a
  // single Drain.
  ASSERT_TRUE(plain.Feed(Pkt("NAK\n") + pack).has_value());
  EXPECT_EQ(raw, pack);

  struct {
    std::string answer;
    std::string error;
  } failures[] = {{Pkt("ERR upload-pack: not our ref " + kA + "\n"), "远端：upload-pack: not our ref " + kA},
                  {Pkt("NAK\n") + Pkt("\x03"
                                      "fatal: oops\n"),
                   "远端：fatal: oops"},
                  {Pkt("NAK\n") + Pkt("\x07x"), "无效的协议数据：未知的数据通道 7"}};
  // Exact texts are compared, which also checks that the server's trailing line feed is gone.
  for (const auto& f : failures) {
    UploadDemux d(true, [](std::string_view) { return Ok(); });
    auto st = d.Feed(f.answer);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(), f.error);
  }
  // Half a length prefix is no error while more may come, so Feed succeeds and only Finish reports
  // the cut.
  UploadDemux cut(true, [](std::string_view) { return Ok(); });
  ASSERT_TRUE(cut.Feed(Pkt("NAK\n") + "00").has_value());
  EXPECT_FALSE(cut.Finish().has_value());
}

TEST(Smart, ReportStatus) {
  std::string ok = Pkt("unpack ok\n") + Pkt("ok refs/heads/main\n") + std::string(kFlush);
  auto rep = ParseReportStatus(ok, false);
  ASSERT_TRUE(rep.has_value());
  EXPECT_TRUE(rep->Ok());
  // The report's own flush travels inside the band 1 packet; the second flush ends the outer
  // stream.
  auto banded = ParseReportStatus(Pkt("\x01" + ok) + std::string(kFlush), true);
  ASSERT_TRUE(banded.has_value());
  EXPECT_TRUE(banded->Ok());

  auto ng = ParseReportStatus(
      Pkt("unpack ok\n") + Pkt("ng refs/heads/main pre-receive hook declined\n") + std::string(kFlush),
      false);
  ASSERT_TRUE(ng.has_value());
  EXPECT_FALSE(ng->Ok());
  EXPECT_EQ(ng->Text(), "[rejected] refs/heads/main (pre-receive hook declined)");
  // What the server's hooks wrote comes on band 2, between progress lines ending in a return.
  std::string report =
      Pkt("unpack ok\n") + Pkt("ng refs/heads/main pre-receive hook declined\n") + std::string(kFlush);
  // "Resolving deltas: 50%" ends in a carriage return and is dropped; the next packet holds two
  // lines and gives two messages.
  auto said = ParseReportStatus(Pkt("\x02Resolving deltas: 50%\r") + Pkt("\x02no pushes\ntoday\n") +
                                    Pkt("\x01" + report) + std::string(kFlush),
                                true);
  ASSERT_TRUE(said.has_value());
  EXPECT_EQ(said->messages, (std::vector<std::string>{"no pushes", "today"}));
  // An empty body parses without error, but unpack stays empty, so the push does not count as
  // accepted.
  auto nothing = ParseReportStatus("", false);
  ASSERT_TRUE(nothing.has_value());
  EXPECT_FALSE(nothing->Ok());
}

}  // namespace
}  // namespace orvane::gitx::smart
