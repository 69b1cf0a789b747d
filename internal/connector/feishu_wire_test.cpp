// What the Feishu/Lark long connection carries: acknowledgements byte for byte, pong intervals,
// events split into parts and arriving out of order, and message contents.
#include "connector/feishu_wire.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace orvane::connector {
namespace {

using namespace std::chrono_literals;

std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

// The arguments are the zero-based index and then the count. Both are written as plain decimal
// text, so negative and absurd values reach Add as they would from the wire.
PbFrame Part(std::string id, int seq, int sum, std::string payload) {
  PbFrame f;
  f.method = 1;
  f.headers = {{"type", "event"},
               {"message_id", std::move(id)},
               {"sum", std::to_string(sum)},
               {"seq", std::to_string(seq)}};
  f.payload = std::move(payload);
  return f;
}

TEST(FeishuWire, AckCopiesTheFrameAndAddsHandlingTime) {
  PbFrame in;
  in.seqID = 5;
  in.logID = 6;
  in.service = 3;
  in.method = 1;
  in.headers = {{"type", "event"}};
  in.payload = "{}";
  // This is the protobuf encoding. 0x08, 0x10, 0x18 and 0x20 tag fields 1 to 4 as varints. Each
  // 0x2A opens one header with its length: 2 + 4 + 2 + 5 = 13 bytes (0x0D) for "type" and "event",
  // and 2 + 6 + 2 + 2 = 12 (0x0C) for "biz_rt" and "12". 0x42 tags the payload, which is 39 bytes
  // long. A changed success payload needs a new length here.
  std::string want = Bytes({0x08, 5, 0x10, 6, 0x18, 3, 0x20, 1, 0x2A, 0x0D, 0x0A, 4}) + "type" +
                     Bytes({0x12, 5}) + "event" + Bytes({0x2A, 0x0C, 0x0A, 6}) + "biz_rt" + Bytes({0x12, 2}) +
                     "12" + Bytes({0x42, 39}) + R"({"code":200,"headers":null,"data":null})";
  EXPECT_EQ(Marshal(FeishuAck(in, 12)), want);
}

TEST(FeishuWire, PongIntervalAndEventFrames) {
  // Method 0 is the default because pongs are read only from such frames. The last case passes 1
  // to show that a "pong" header alone is not enough.
  auto pong = [](std::string type, std::string payload, int method = 0) {
    PbFrame f;
    f.method = method;
    f.headers = {{"type", std::move(type)}};
    f.payload = std::move(payload);
    return f;
  };
  struct Case {
    const char* name;
    PbFrame frame;
    std::optional<int64_t> want;
  } cases[] = {
      {"in range", pong("pong", R"({"PingInterval":30})"), 30},
      {"too short", pong("pong", R"({"PingInterval":5})"), 10},
      {"too long", pong("pong", R"({"PingInterval":1000})"), 600},
      {"zero", pong("pong", R"({"PingInterval":0})"), std::nullopt},
      {"not a number", pong("pong", R"({"PingInterval":"30"})"), std::nullopt},
      {"not json", pong("pong", "{"), std::nullopt},
      {"no payload", pong("pong", ""), std::nullopt},
      {"a ping", pong("ping", R"({"PingInterval":30})"), std::nullopt},
      {"a data frame", pong("pong", R"({"PingInterval":30})", 1), std::nullopt},
  };
  // The table separates two rules: 5 is raised to the minimum of 10, but 0 yields nothing at all,
  // because values that are not positive are rejected before clamping.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FeishuPongInterval(c.frame), c.want);
  }

  struct TypeCase {
    std::vector<PbHeader> headers;
    bool event;
  } types[] = {{{}, true},
               {{{"type", "event"}}, true},
               {{{"type", "Event"}}, true},
               {{{"type", ""}}, true},
               {{{"type", "card"}}, false}};
  for (const auto& t : types) {
    PbFrame f;
    f.headers = t.headers;
    // An absent header and an empty one both count as an event, so the failure text is empty for
    // both.
    EXPECT_EQ(IsFeishuEventFrame(f), t.event) << (t.headers.empty() ? "" : t.headers[0].value);
  }
}

TEST(FeishuWire, PartsJoinInSlotOrder) {
  // The starting time is arbitrary, since Add looks only at differences between the times it is
  // given.
  Clock::TimePoint t0{};
  FeishuParts parts;
  PbFrame whole;
  whole.payload = "all";
  // Without a "sum" header the frame is not split, and its payload returns at once without
  // creating an entry.
  EXPECT_EQ(parts.Add(whole, t0), "all");

  EXPECT_EQ(parts.Add(Part("m", 1, 2, "B"), t0), std::nullopt);
  EXPECT_EQ(parts.Add(Part("m", 1, 2, "B"), t0), std::nullopt) << "a repeated part completes nothing";
  // Slot 0 arrives last yet comes first in the result. One second is well inside the age limit.
  EXPECT_EQ(parts.Add(Part("m", 0, 2, "A"), t0 + 1s), "AB");
  // Completion removes the entry, so the same id can be used again.
  EXPECT_EQ(parts.Pending(), 0u);

  // An entry made for two parts is discarded by a part that says three.
  EXPECT_EQ(parts.Add(Part("n", 0, 2, "x"), t0), std::nullopt);
  // The new count of three throws away the "x" already stored, so this part is the first of a
  // fresh entry and slot 0 has to be sent again.
  EXPECT_EQ(parts.Add(Part("n", 1, 3, "2"), t0), std::nullopt);
  EXPECT_EQ(parts.Add(Part("n", 0, 3, "1"), t0), std::nullopt);
  EXPECT_EQ(parts.Add(Part("n", 2, 3, "3"), t0), "123");

  // A part with an empty payload counts every time it arrives.
  EXPECT_EQ(parts.Add(Part("e", 0, 2, ""), t0), std::nullopt);
  // The slot was still empty, so the same part is counted twice and reaches the total of two. The
  // result holds an empty string, which is different from no result.
  EXPECT_EQ(parts.Add(Part("e", 0, 2, ""), t0), "");

  // A companion 31 seconds late finds the entry gone.
  EXPECT_EQ(parts.Add(Part("late", 0, 2, "A"), t0), std::nullopt);
  // At 31 seconds the entry holding "A" is swept before "B" is stored, so "B" opens a new entry
  // and waits for a slot 0 that does not come.
  EXPECT_EQ(parts.Add(Part("late", 1, 2, "B"), t0 + 31s), std::nullopt);
  // The one entry left is the new one holding "B".
  EXPECT_EQ(parts.Pending(), 1u);

  // Parts that cannot belong anywhere are dropped, also absurd counts from the service.
  EXPECT_EQ(parts.Add(Part("", 0, 2, "A"), t0 + 31s), std::nullopt);
  // Indexes run from 0 to sum - 1, so 2 of 2 is already out of range.
  EXPECT_EQ(parts.Add(Part("m", 2, 2, "A"), t0 + 31s), std::nullopt);
  EXPECT_EQ(parts.Add(Part("m", -1, 2, "A"), t0 + 31s), std::nullopt);
  // The count is refused before any slots are allocated, so this costs no memory.
  EXPECT_EQ(parts.Add(Part("m", 0, 2000000000, "A"), t0 + 31s), std::nullopt);
}

TEST(FeishuWire, MessageContents) {
  // In these initializer lists, a list made only of pairs that start with a string becomes an
  // object and any other list becomes an array, so the number of braces matters. The second
  // paragraph holds only a mention and must not add an empty line.
  nlohmann::json post = {{"zh_cn",
                          {{"title", "T"},
                           {"content",
                            {{{{"tag", "text"}, {"text", "see "}},
                              {{"tag", "a"}, {"text", "link"}, {"href", "https://a.example/x"}}},
                             {{{"tag", "at"}, {"user_id", "u1"}}}}}}}};
  // Here "content" is at the top level, without a language key. The blank title gives no line, and
  // the first paragraph gives a link but no text, so " x " trimmed to "x" is all that remains.
  nlohmann::json plainPost = {{"title", " "},
                              {"content",
                               {{{{"tag", "a"}, {"text", ""}, {"href", "https://b.example/"}}},
                                {{{"tag", "text"}, {"text", " x "}}}}}};
  struct Case {
    const char* name;
    std::string type;
    std::string content;
    FeishuText want;
  } cases[] = {
      {"text", "text", R"({"text":"hi there"})", {"hi there", {}}},
      {"text not json", "text", "hi", {}},
      {"post keyed by language", "post", post.dump(), {"T\nsee link", {"https://a.example/x"}}},
      {"post with blank title", "post", plainPost.dump(), {"x", {"https://b.example/"}}},
      {"post not an object", "post", "[1]", {}},
      {"picture", "image", R"({"image_key":"k"})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Content that does not parse gives empty text, not the raw string: "hi" is not valid JSON, so
    // nothing of it is returned.
    auto got = FeishuContent(c.type, c.content);
    EXPECT_EQ(got.text, c.want.text);
    EXPECT_EQ(got.links, c.want.links);
  }
}

TEST(FeishuWire, EventsBecomeMessages) {
  // The content argument is itself JSON text and is stored as a string, so it is encoded twice and
  // has to be parsed a second time after the event.
  auto event = [](std::string senderType, std::string chatID, std::string chatType, std::string msgType,
                  std::string content, std::string eventType = "im.message.receive_v1") {
    nlohmann::json j = {{"header", {{"event_type", eventType}}},
                        {"event",
                         {{"sender", {{"sender_id", {{"open_id", "ou_1"}}}, {"sender_type", senderType}}},
                          {"message",
                           {{"message_id", "om_1"},
                            {"chat_id", chatID},
                            {"chat_type", chatType},
                            {"message_type", msgType},
                            {"content", content}}}}}};
    return j.dump();
  };
  auto in = FeishuEventInbound(event("user", "oc_1", "group", "text", R"({"text":"@_user_1 hello"})"));
  ASSERT_TRUE(in);
  EXPECT_EQ(in->chatID, "oc_1");
  EXPECT_EQ(in->userID, "ou_1");
  EXPECT_EQ(in->messageID, "om_1");
  EXPECT_EQ(in->replyRef, "om_1");
  EXPECT_EQ(in->text, "hello");
  EXPECT_TRUE(in->isGroup);
  // The event has no display name, so the field stays empty.
  EXPECT_TRUE(in->userName.empty());

  // Also covers an empty sender type, which is accepted like "user".
  auto picture = FeishuEventInbound(event("", "oc_1", "p2p", "image", R"({"image_key":"k"})"));
  ASSERT_TRUE(picture) << "a message without text is still delivered";
  EXPECT_EQ(picture->text, "");
  EXPECT_FALSE(picture->isGroup);

  // The first three differ from an accepted event in one value each. The last has the right event
  // type but an array where the message object belongs, which must give no result instead of
  // throwing.
  struct Dropped {
    const char* name;
    std::string payload;
  } dropped[] = {
      {"from an app", event("app", "oc_1", "group", "text", R"({"text":"x"})")},
      {"no chat", event("user", "", "group", "text", R"({"text":"x"})")},
      {"other event", event("user", "oc_1", "group", "text", R"({"text":"x"})", "im.chat.updated_v1")},
      {"not json", "{"},
      {"wrong shapes", R"({"header":{"event_type":"im.message.receive_v1"},"event":{"message":[1]}})"},
  };
  for (const auto& d : dropped) EXPECT_FALSE(FeishuEventInbound(d.payload)) << d.name;
}

}  // namespace
}  // namespace orvane::connector
