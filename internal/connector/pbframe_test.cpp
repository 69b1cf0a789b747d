// The long-connection frame codec against hand-written wire bytes.
#include "connector/pbframe.h"

#include <gtest/gtest.h>

#include <string>

namespace orvane::connector {
namespace {

// Built byte by byte so that zero bytes stay in the string; a plain C string literal would be cut
// at the first one.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

// Each case is checked in both directions: the frame must encode to exactly these bytes, and the
// bytes must decode to an equal frame. In the ping case the header length 0x0C is 2 + 4 + 2 + 4:
// tag and length, "type", tag and length, "ping".
TEST(PbFrame, EncodesToExactBytes) {
  PbFrame ping;
  ping.service = 3;
  ping.headers = {{"type", "ping"}};
  PbFrame empty;
  empty.headers = {{"", ""}};
  PbFrame negative;
  negative.service = -1;
  PbFrame emptyPayload;  // empty texts and payload are not written at all
  emptyPayload.payload = "";
  // logID and service stay zero yet still appear on the wire, while the empty header list leaves
  // no 0x2A at all. 300 covers a varint of two bytes.
  PbFrame full;
  full.seqID = 300;
  full.method = 1;
  full.payloadEncoding = "e";
  full.payloadType = "t";
  full.payload = "{}";
  full.logIDNew = "n";
  struct Case {
    const char* name;
    PbFrame frame;
    std::string want;
  } cases[] = {
      {"zero", PbFrame{}, Bytes({0x08, 0, 0x10, 0, 0x18, 0, 0x20, 0})},
      {"ping", ping,
       Bytes({0x08, 0, 0x10, 0, 0x18, 3, 0x20, 0, 0x2A, 0x0C, 0x0A, 4}) + "type" + Bytes({0x12, 4}) + "ping"},
      {"empty header", empty, Bytes({0x08, 0, 0x10, 0, 0x18, 0, 0x20, 0, 0x2A, 4, 0x0A, 0, 0x12, 0})},
      {"negative service", negative,
       Bytes({0x08, 0, 0x10, 0, 0x18, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x20, 0})},
      {"empty payload", emptyPayload, Bytes({0x08, 0, 0x10, 0, 0x18, 0, 0x20, 0})},
      {"all fields", full,
       Bytes({0x08, 0xAC, 0x02, 0x10, 0, 0x18, 0, 0x20, 1, 0x32, 1}) + "e" + Bytes({0x3A, 1}) + "t" +
           Bytes({0x42, 2}) + "{}" + Bytes({0x4A, 1}) + "n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Marshal(c.frame), c.want);
    PbFrame back;
    ASSERT_TRUE(Unmarshal(c.want, back));
    EXPECT_EQ(back, c.frame);
  }
}

// Input that is odd but well formed must decode without an error. Tags read as number << 3 | wire
// type: 0x60 and 0x62 are field 12 as varint and bytes, 0x09 and 0x0D are field 1 in fixed 64 and
// 32 bits. The method bytes make 1 + (0x10 << 28) = 2^32 + 1, whose low 32 bits are 1.
TEST(PbFrame, DecodesLeniently) {
  struct Case {
    const char* name;
    std::string in;
    PbFrame want;
  } cases[] = {
      {"empty input", "", PbFrame{}},
      // field 12 as varint and as bytes, a fixed 64-bit and a fixed 32-bit field: all skipped
      {"unknown and fixed fields skipped",
       Bytes({0x60, 5, 0x62, 2, 'a', 'b', 0x09, 1, 2, 3, 4, 5, 6, 7, 8, 0x0D, 1, 2, 3, 4, 0x08, 7}),
       PbFrame{.seqID = 7}},
      {"last of a repeated field wins", Bytes({0x08, 1, 0x08, 2}), PbFrame{.seqID = 2}},
      {"bytes for a number store zero", Bytes({0x08, 5, 0x0A, 1, 'x'}), PbFrame{}},
      {"varint for a text stores empty", Bytes({0x30, 0x01, 0x40, 0x01}), PbFrame{}},
      {"varint for a header appends an empty one", Bytes({0x28, 1}), PbFrame{.headers = {{"", ""}}}},
      {"low 32 bits of method", Bytes({0x20, 0x81, 0x80, 0x80, 0x80, 0x10}), PbFrame{.method = 1}},
      {"field number 0 skipped", Bytes({0x00, 9, 0x02, 1, 'z'}), PbFrame{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PbFrame got;
    // None of the inputs sets logIDNew, so this text would survive and fail the comparison if
    // Unmarshal did not reset the frame.
    got.logIDNew = "stale";
    ASSERT_TRUE(Unmarshal(c.in, got));
    EXPECT_EQ(got, c.want);
  }
}

TEST(PbFrame, RepeatedHeadersKeepOrderAndLookupFindsFirst) {
  // Each 0x0B covers 2 + 4 + 2 + 3 = 11 bytes of key and value; the last header has 2 + 1 + 3 = 6.
  std::string in = Bytes({0x2A, 0x0B, 0x0A, 4}) + "type" + Bytes({0x12, 3}) + "one" +
                   Bytes({0x2A, 0x0B, 0x0A, 4}) + "type" + Bytes({0x12, 3}) + "two" +
                   Bytes({0x2A, 0x06, 0x0A, 1}) + "k" + Bytes({0x1A, 1, 'x'});  // header field 3 skipped
  PbFrame f;
  ASSERT_TRUE(Unmarshal(in, f));
  ASSERT_EQ(f.headers.size(), 3u);
  EXPECT_EQ(f.Header("type"), "one");
  EXPECT_EQ(f.headers[1].value, "two");
  // This header exists but has no value, so the lookup answers just as it does for an absent key.
  EXPECT_EQ(f.Header("k"), "");
  EXPECT_EQ(f.Header("Type"), "");
  EXPECT_EQ(f.Header("absent"), "");
}

// Every case must stop with the same error, wherever the damage sits. In the eleven byte varint
// the tenth byte, 0x81, is already refused because it exceeds 1. In the last case the outer length
// of 2 is right, but the inner field asks for 5 bytes with none left, so the error has to come out
// through the nested walk.
TEST(PbFrame, MalformedInputFailsWithOneError) {
  struct Case {
    const char* name;
    std::string in;
  } cases[] = {
      {"tag ends mid varint", Bytes({0x80})},
      {"value ends mid varint", Bytes({0x08, 0xFF})},
      {"value has no bytes", Bytes({0x08})},
      {"tenth byte overflows", Bytes({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02})},
      {"eleven byte varint", Bytes({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x81, 0x00})},
      {"length beyond input", Bytes({0x42, 5, 'a', 'b', 'c'})},
      {"length ends mid varint", Bytes({0x42, 0x80})},
      {"fixed 64 truncated", Bytes({0x09, 1, 2, 3, 4, 5, 6, 7})},
      {"fixed 32 truncated", Bytes({0x0D, 1, 2, 3})},
      {"start group", Bytes({0x0B})},
      {"end group", Bytes({0x0C})},
      {"wire type 6", Bytes({0x0E})},
      {"wire type 7", Bytes({0x0F})},
      {"bad inside a header", Bytes({0x2A, 2, 0x0A, 5})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PbFrame f;
    auto st = Unmarshal(c.in, f);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(ErrPbMalformed));
    EXPECT_EQ(st.error().Text(), "protobuf 数据格式错误");
  }
}

TEST(PbFrame, WalkReportsFieldsAndStopsOnVisitorError) {
  // Field 1 = 7, field 8 = "hi", a fixed 32-bit field and field 2 = 9. The visits follow wire
  // order, not number order, and the fixed field leaves no entry.
  std::string in = Bytes({0x08, 7, 0x42, 2, 'h', 'i', 0x0D, 1, 2, 3, 4, 0x10, 9});
  std::vector<std::tuple<uint32_t, uint64_t, std::string>> seen;
  ASSERT_TRUE(PbWalk(in, [&](uint32_t f, uint64_t v, std::string_view b) -> Status {
    seen.emplace_back(f, v, std::string(b));
    return Ok();
  }));
  std::vector<std::tuple<uint32_t, uint64_t, std::string>> want = {{1, 7, ""}, {8, 0, "hi"}, {2, 9, ""}};
  EXPECT_EQ(seen, want);

  // The input holds three fields a visitor would see, so a count of one proves that the walk ended
  // at the first error.
  int calls = 0;
  auto st = PbWalk(in, [&](uint32_t, uint64_t, std::string_view) -> Status {
    ++calls;
    return Fail("stop here");
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "stop here");
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace orvane::connector
