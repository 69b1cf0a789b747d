/*
 * Checks the image code from the bytes up: BMP layouts and decoding first, then header reading
 * across the formats, then the cost estimate and the memory gate, and last the whole re-encoding
 * on files in a temporary directory. The early tests keep their files as strings and hand them to
 * the readers through a callback, so no disk is involved. BMP input is built field by field, while
 * the other formats come mostly from the image helpers and are sometimes damaged afterwards. The
 * gate tests use threads and wait on the queue length before each next step, because their results
 * depend on the order of arrival.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "images/internal.h"
#include "images/memgate.h"
#include "images/testutil.h"
#include "testkit/testkit.h"

namespace orvane::images {
namespace {

using namespace std::chrono_literals;
using namespace testutil;

// Mimics reading from a file: a read that crosses the end comes back short, and one at or past the
// end comes back empty. The check comes first because substr throws when the offset lies beyond
// the string.
std::string FromString(const std::string& bytes, uint64_t offset, size_t n) {
  return offset >= bytes.size() ? std::string() : bytes.substr(size_t(offset), n);
}

orvane::Result<ImageConfig> ConfigOf(const std::string& bytes) {
  return ReadConfig([&](uint64_t offset, size_t n) { return FromString(bytes, offset, n); });
}

// ---- BMP files written by hand, the way other programs lay them out

void Put16(std::string& s, size_t at, uint32_t v) { s[at] = char(v), s[at + 1] = char(v >> 8); }
// Low half first, so the value ends up little-endian as BMP wants it. The four bytes must already
// exist, since Put16 overwrites and never grows the string.
void Put32(std::string& s, size_t at, uint32_t v) { Put16(s, at, v), Put16(s, at + 2, v >> 16); }

struct BmpSpec {
  int32_t width;
  int32_t height;  // negative: top row first
  int bpp;
  std::string pixels;   // rows as stored, padded to 4 bytes
  std::string palette;  // blue, green, red, 0 per entry
  uint32_t compression = 0;
  std::vector<uint32_t> masks;
  // Decides where MakeBMP puts the masks: from 52 bytes on they sit inside this header, below that
  // they follow it.
  uint32_t infoSize = 40;
};

// Lays the parts out in file order: a 14-byte file header, the info header, loose masks, palette,
// pixels. The values are not checked against each other, which lets the tests build broken files.
std::string MakeBMP(const BmpSpec& s) {
  std::string info(s.infoSize, '\0');
  Put32(info, 0, s.infoSize);
  Put32(info, 4, uint32_t(s.width));
  Put32(info, 8, uint32_t(s.height));
  Put16(info, 12, 1);
  Put16(info, 14, uint32_t(s.bpp));
  Put32(info, 16, s.compression);
  // The number of palette entries, at four bytes each: a palette of 8 bytes gives 2.
  if (s.infoSize >= 40) Put32(info, 32, uint32_t(s.palette.size() / 4));
  std::string masks;
  // The four zero bytes must be appended before Put32 has room to write the mask over them.
  for (uint32_t m : s.masks) masks += std::string(4, '\0'), Put32(masks, masks.size() - 4, m);
  // Three masks fill bytes 40 to 51 and four fill 40 to 55, so the replacement keeps the header's
  // length when infoSize is 52 or 56 to match. Clearing the string afterwards keeps the masks from
  // being written a second time and from shifting the pixel offset.
  if (s.infoSize >= 52) info.replace(40, masks.size(), masks), masks.clear();
  std::string head(14, '\0');
  head[0] = 'B', head[1] = 'M';
  size_t offset = head.size() + info.size() + masks.size() + s.palette.size();
  Put32(head, 2, uint32_t(offset + s.pixels.size()));
  Put32(head, 10, uint32_t(offset));
  return head + info + masks + s.palette + s.pixels;
}

std::string Px(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out += char(b);
  return out;
}

// Runs the two steps of the decoder, layout and then pixels, on a file in memory. An error from
// either step is returned, so callers cannot tell which one refused.
orvane::Result<std::vector<uint8_t>> DecodeBMPBytes(const std::string& file, int* bands = nullptr) {
  auto layout = TRY(ReadBmp([&](uint64_t offset, size_t n) { return FromString(file, offset, n); }));
  // A layout too large to hold must be refused before a single pixel is written.
  uint64_t bytes = uint64_t(layout.width) * uint64_t(layout.height) * uint64_t(layout.bands);
  // Above 16,777,216 bytes the vector stays empty and the decoder gets a null pointer, so it must
  // refuse by itself. The product cannot wrap: even two sides of 0x7FFFFFFF with 4 bands stay just
  // below 2^64.
  std::vector<uint8_t> out(bytes <= (1u << 24) ? bytes : 0);
  TRY(DecodeBmp(file, layout, out.empty() ? nullptr : out.data()));
  if (bands) *bands = layout.bands;
  return out;
}

TEST(BMP, DecodesTheCommonLayouts) {
  struct Case {
    const char* name;
    BmpSpec spec;
    std::vector<uint8_t> want;  // top row first
    int bands = 3;
  };
  // Stored pixels are blue, green, red, while the wanted ones are red, green, blue. In the first
  // case a row of 3 pixels takes 9 bytes and is padded to 12, and the second stored row comes out
  // on top. In the 1-bit case 0xA0 is 1010 0000, so the three pixels pick entries 1, 0, 1: white,
  // black, white.
  std::vector<Case> cases = {
      {"24 bits, bottom row first, rows padded",
       {3, 2, 24, Px({0, 0, 255, 0, 255, 0, 255, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 0, 0})},
       {3, 2, 1, 6, 5, 4, 9, 8, 7, 255, 0, 0, 0, 255, 0, 0, 0, 255}},
      {"24 bits, top row first", {1, -2, 24, Px({10, 20, 30, 0, 40, 50, 60, 0})}, {30, 20, 10, 60, 50, 40}},
      {"8-bit palette",
       {2, 1, 8, Px({1, 0, 0, 0}), Px({255, 0, 0, 0, 0, 0, 255, 0})},
       {255, 0, 0, 0, 0, 255}},
      {"1-bit palette",
       {3, 1, 1, Px({0xA0, 0, 0, 0}), Px({0, 0, 0, 0, 255, 255, 255, 0})},
       {255, 255, 255, 0, 0, 0, 255, 255, 255}},
      {"palette index past the palette is black", {1, 1, 8, Px({7, 0, 0, 0}), Px({9, 9, 9, 0})}, {0, 0, 0}},
      {"16 bits, 5-5-5", {2, 1, 16, Px({0x00, 0x7C, 0x1F, 0x00})}, {255, 0, 0, 0, 0, 255}},
      {"16 bits, 5-6-5 masks",
       {1, 1, 16, Px({0xE0, 0x07, 0, 0}), "", 3, {0xF800, 0x07E0, 0x001F}},
       {0, 255, 0}},
      {"32 bits, alpha ignored without masks", {1, 1, 32, Px({0x33, 0x22, 0x11, 0x00})}, {0x11, 0x22, 0x33}},
      {"32 bits with an alpha mask",
       {1, 1, 32, Px({0x33, 0x22, 0x11, 0x80}), "", 3, {0xFF0000, 0xFF00, 0xFF, 0xFF000000}, 56},
       {0x11, 0x22, 0x33, 0x80},
       4},
  };
  for (const auto& c : cases) {
    int bands = 0;
    auto got = DecodeBMPBytes(MakeBMP(c.spec), &bands);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.name;
    EXPECT_EQ(bands, c.bands) << c.name;
  }
}

TEST(BMP, RefusesWhatItCannotRead) {
  // Each row is 6 bytes padded to 8, so 16 bytes are exactly enough. Cutting the last byte
  // therefore removes only padding, and the file must still be refused.
  std::string whole = MakeBMP({2, 2, 24, std::string(16, '\0')});
  struct Case {
    const char* name;
    std::string file;
  } cases[] = {
      {"pixels cut short", whole.substr(0, whole.size() - 1)},
      {"run-length coded", MakeBMP({2, 2, 8, std::string(8, '\0'), std::string(1024, '\0'), 1})},
      {"no width", MakeBMP({0, 2, 24, ""})},
      {"odd header size",
       [&] {
         std::string f = whole;
         // Byte 14 is where the info header starts, with its own size; 44 replaces the valid 40.
         Put32(f, 14, 44);
         return f;
       }()},
      {"pixel offset past the end",
       [&] {
         std::string f = whole;
         // Byte 10 of the file header holds the offset of the pixels.
         Put32(f, 10, 0xFFFFFFF0);
         return f;
       }()},
      {"huge rows", MakeBMP({0x7FFFFFFF, 0x7FFFFFFF, 32, ""})},
  };
  for (const auto& c : cases) EXPECT_FALSE(DecodeBMPBytes(c.file)) << c.name;
}

// ---- headers

TEST(Header, ReadsSizeFormatAndColourModel) {
  // Multiplying by 257 stretches 8 bits over 16, as 255 * 257 = 65535. The result is cast back to
  // 16-bit integers and marked RGB16 so that it is saved as a 16-bit PNG.
  auto rgb16 = (Gradient(8, 6, 4).cast(VIPS_FORMAT_USHORT) * 257)
                   .cast(VIPS_FORMAT_USHORT)
                   .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_RGB16));
  auto grey = Gradient(8, 6).extract_band(0).copy(
      vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_B_W));
  // The expected model follows what the header tells, not the picture's content: the lossless WebP
  // in an extended container counts as YCbCr, the bare one as NRGBA. The bare header stores each
  // side less one, hence 29 for a width of 30. A BMP height of -4 must be reported as 4.
  struct Case {
    const char* name;
    std::string bytes;
    ImageConfig want;
  } cases[] = {
      {"png rgb", PNG(Gradient(30, 20)), {ColorModel::RGBA, 30, 20, "png"}},
      {"png rgba 16-bit", PNG(rgb16), {ColorModel::NRGBA64, 8, 6, "png"}},
      {"png grey", PNG(grey), {ColorModel::Gray, 8, 6, "png"}},
      {"jpeg colour", JPEG(Gradient(30, 20)), {ColorModel::YCbCr, 30, 20, "jpeg"}},
      {"jpeg grey", JPEG(grey), {ColorModel::Gray, 8, 6, "jpeg"}},
      {"webp lossy", WebP(Gradient(30, 20), false), {ColorModel::YCbCr, 30, 20, "webp"}},
      {"webp lossless", WebP(Gradient(30, 20), true), {ColorModel::YCbCr, 30, 20, "webp"}},  // inside VP8X
      {"webp lossless, bare",
       std::string("RIFF\0\0\0\0WEBPVP8L\0\0\0\0\x2f", 21) + Px({29, 0xC0, 0x04, 0, 0, 0, 0, 0, 0}),
       {ColorModel::NRGBA, 30, 20, "webp"}},
      {"webp lossy with alpha", WebP(Gradient(30, 20, 4), false), {ColorModel::NYCbCrA, 30, 20, "webp"}},
      {"bmp", MakeBMP({5, -4, 24, std::string(64, '\0')}), {ColorModel::RGBA, 5, 4, "bmp"}},
      {"bmp palette",
       MakeBMP({5, 4, 8, std::string(32, '\0'), std::string(8, '\0')}),
       {ColorModel::Paletted, 5, 4, "bmp"}},
  };
  for (const auto& c : cases) {
    auto got = ConfigOf(c.bytes);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(got->format, c.want.format) << c.name;
    EXPECT_EQ(got->width, c.want.width) << c.name;
    EXPECT_EQ(got->height, c.want.height) << c.name;
    EXPECT_EQ(int(got->model), int(c.want.model)) << c.name;
  }
}

TEST(Header, JPEGFrameAfterLargeSegmentsAndFillBytes) {
  std::string jpeg = JPEG(Gradient(33, 17));
  // A JPEG segment's length counts its own two bytes, so 60000 bytes of filling give 60002, stored
  // high byte first.
  std::string app(2 + 60000, 'x');
  app[0] = char(60002 >> 8), app[1] = char(60002 & 0xFF);
  std::string padded = jpeg.substr(0, 2);
  // Three such segments put about 180 kB before the frame header, so a reader that looks only at
  // the start of the file would miss the size.
  for (int i = 0; i < 3; ++i) padded += "\xFF\xE5" + app;
  // The copy skips the start marker, already written, and the 0xFF of the next marker. Of the
  // three 0xFF bytes added, the last stands in for that one and the other two are fill.
  padded += "\xFF\xFF\xFF" + jpeg.substr(3);  // fill bytes before the next marker
  auto got = ConfigOf(padded);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->width, 33);
  EXPECT_EQ(got->height, 17);
}

TEST(Header, RefusesUnreadableHeaders) {
  std::string png = PNG(Gradient(4, 4));
  // The PNG cut at 20 bytes still has its width but has lost its height. Strings with zero bytes
  // inside need an explicit length, or they would end at the first zero.
  for (std::string bytes :
       {std::string("\x89PNG\r\n\x1a\n", 8), png.substr(0, 20), std::string("GIF89a....."),
        std::string("\xFF\xD8\xFF\xD9"), std::string("\xFF\xD8\xFF\xC3\x00\x0B\x08\x00\x01\x00\x01\x01", 12),
        std::string("RIFF\0\0\0\0WEBPVP8 ", 16), std::string("")}) {
    EXPECT_FALSE(ConfigOf(bytes)) << testing::PrintToString(bytes);
  }
}

// ---- cost and the memory gate

TEST(Cost, EstimatesPeakMemory) {
  constexpr int64_t kNever = std::numeric_limits<int64_t>::max();
  struct Case {
    ColorModel model;
    int64_t w, h;
    const char* format;
    int64_t want;
  } cases[] = {
      {ColorModel::YCbCr, 4000, 3000, "jpeg", 228'000'000},
      {ColorModel::NRGBA, 6000, 6000, "png", 502'400'000},
      {ColorModel::NRGBA, 8000, 8000, "png", 716'800'000},
      {ColorModel::RGBA, 1200, 800, "webp", 23'040'000},
      {ColorModel::RGBA64, 100, 100, "png", 100 * 100 * 8 + 20 * 100 * 100},
      {ColorModel::Gray16, 100, 100, "png", 100 * 100 * 4 + 20 * 100 * 100},
      {ColorModel::RGBA, 100'000, 10, "png", kNever},
      {ColorModel::RGBA, 0, 10, "bmp", kNever},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CompressCost(c.model, c.w, c.h, c.format, 1600), c.want)
        << c.w << "x" << c.h << " " << c.format;
  }
}

TEST(Cost, TargetSizeTruncates) {
  struct Case {
    int64_t w, h, wantW, wantH;
  } cases[] = {{5000, 100, 1600, 32}, {3000, 2000, 1600, 1066}, {100, 5000, 32, 1600}, {100000, 1, 1600, 1}};
  for (const auto& c : cases) {
    Size got = TargetSize(c.w, c.h, 1600);
    EXPECT_EQ(got.width, c.wantW) << c.w << "x" << c.h;
    EXPECT_EQ(got.height, c.wantH) << c.w << "x" << c.h;
  }
}

TEST(MemGate, AdmitsByEstimateWithinAThirdOfTheLimit) {
  MemGate gate(int64_t{1} << 30);
  EXPECT_EQ(gate.Capacity(), 357'913'941);
  auto jpeg = gate.Admit(Context(), 228'000'000);
  ASSERT_TRUE(jpeg && jpeg->Admitted());
  EXPECT_EQ(jpeg->Weight(), 228'000'000);
  // The next request takes the whole capacity and has no deadline, so it would wait forever if
  // this weight were still held.
  jpeg->Release();

  auto large = gate.Admit(Context(), 502'400'000);
  ASSERT_TRUE(large && large->Admitted());
  EXPECT_EQ(large->Weight(), 357'913'941);  // alone: nothing else fits beside it
  // A zero timeout turns having to wait into an immediate error, so the test can see that the gate
  // is full without blocking.
  auto beside = gate.Admit(Context().WithTimeout(0s), 1);
  EXPECT_TRUE(!beside && IsError(beside.error(), ErrDeadlineExceeded));
  large->Release();

  // Too large for the gate is not an error: the call succeeds at once with a permit that is not
  // admitted, which the caller must check.
  auto huge = gate.Admit(Context(), 716'800'000);
  ASSERT_TRUE(huge);
  EXPECT_FALSE(huge->Admitted());
  EXPECT_TRUE(MemGate(0).Admit(Context(), 536'870'912)->Admitted());  // no limit set: 1 GiB
}

TEST(MemGate, ServesInOrderOfArrival) {
  MemGate gate(int64_t{1} << 30);
  // Leaves 57,913,941 free: too little for another 300,000,000 but enough for the small request of
  // 10,000,000.
  auto first = gate.Admit(Context(), 300'000'000);
  ASSERT_TRUE(first);

  // The second large request waits; a small one that would fit now must wait behind it.
  std::atomic<bool> secondIn{false};
  std::jthread second([&] {
    // The permit lives only inside this lambda, so its weight is given back when the thread ends.
    auto p = gate.Admit(Context(), 300'000'000);
    secondIn = p && p->Admitted();
  });
  while (gate.Waiting() < 1) std::this_thread::yield();
  auto small = gate.Admit(Context().WithTimeout(0s), 10'000'000);
  EXPECT_FALSE(small);

  // A cancelled waiter leaves the queue without taking anything.
  Context cancel = Context().WithCancel();
  std::jthread quitter([&] { EXPECT_TRUE(IsError(gate.Admit(cancel, 1).error(), ErrCanceled)); });
  while (gate.Waiting() < 2) std::this_thread::yield();
  // Cancelled only after the queue shows two waiters; otherwise the request might end before it
  // ever queued, and leaving the queue would go untested.
  cancel.Cancel();
  quitter.join();
  EXPECT_EQ(gate.Waiting(), 1);

  first->Release();
  // Joined before the checks, so that the flag is set and the second permit is gone by the time
  // the full capacity is asked for.
  second.join();
  EXPECT_TRUE(secondIn);
  EXPECT_EQ(gate.Waiting(), 0);
  EXPECT_TRUE(gate.Admit(Context(), 357'913'941)->Admitted());  // all given back
}

// ---- re-encoding

struct Reencode : testing::Test {
  testkit::TempDir dir;
  // The default limit on the longest side is 1600, which the sizes expected below rely on.
  Options opts = WithDefaults({});

  std::filesystem::path Save(const std::string& name, const std::string& bytes) {
    WriteFile(dir / name, bytes);
    return dir / name;
  }
  static vips::VImage Open(const std::filesystem::path& p) { return vips::VImage::new_from_file(p.c_str()); }
};

TEST_F(Reencode, ScalesLargeImagesToTheLongestSide) {
  // The last case lies under the limit and must keep its size, as images are never scaled up.
  struct Case {
    int w, h, wantW, wantH;
  } cases[] = {{3000, 2000, 1600, 1066}, {5000, 100, 1600, 32}, {1200, 800, 1200, 800}};
  for (const auto& c : cases) {
    auto file = Save("image_1.png", PNG(Gradient(c.w, c.h)));
    Compressed got = CompressImage(Context(), file, "png", opts);
    ASSERT_TRUE(got.replaced) << c.w << "x" << c.h;
    EXPECT_EQ(got.file, "image_1.webp");
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(std::filesystem::file_size(dir / "image_1.webp"), uint64_t(got.bytes));
    auto out = Open(dir / "image_1.webp");
    EXPECT_EQ(out.width(), c.wantW);
    EXPECT_EQ(out.height(), c.wantH);
    // The cases share one file name, so a result left here could pass for the output of the next
    // one.
    std::filesystem::remove(dir / "image_1.webp");
  }
}

TEST_F(Reencode, EveryReencodableFormatBecomesWebP) {
  std::string bmpPixels;
  // A row of 64 pixels takes 192 bytes, already a multiple of 4, so no padding is needed.
  for (int i = 0; i < 64 * 64; ++i) bmpPixels += Px({i % 256, 0, 255 - i % 256});
  struct Case {
    const char* ext;
    std::string bytes;
  } cases[] = {
      {"bmp", MakeBMP({64, 64, 24, bmpPixels})},
      {"png", PNG(Gradient(64, 64, 4))},
      {"jpg", JPEG(Gradient(400, 300), 100)},
  };
  for (const auto& c : cases) {
    auto file = Save(std::string("image_2.") + c.ext, c.bytes);
    auto got = CompressImageToWebp(Context(), file, c.ext, opts);
    ASSERT_TRUE(got) << c.ext << ": " << got.error().Text();
    EXPECT_TRUE(got->written) << c.ext;
    auto out = Open(dir / "image_2.webp");
    EXPECT_EQ(out.width(), c.ext == std::string("jpg") ? 400 : 64) << c.ext;
    std::filesystem::remove(dir / "image_2.webp");
  }
}

TEST_F(Reencode, WebPThatShrinksOverwritesItself) {
  // Noise compresses badly without loss, which leaves the lossy version plenty of room to be
  // smaller. Here the new name equals the old one, so the file is replaced and must not be removed
  // afterwards.
  std::string lossless = WebP(Noise(200, 200), true);
  auto file = Save("image_3.webp", lossless);
  Compressed got = CompressImage(Context(), file, "webp", opts);
  ASSERT_TRUE(got.replaced);
  EXPECT_EQ(got.file, "image_3.webp");
  std::string now = ReadAll(file);
  EXPECT_LT(now.size(), lossless.size());
  EXPECT_EQ(int64_t(now.size()), got.bytes);
}

TEST_F(Reencode, KeepsTheDownloadWhenNothingIsGained) {
  std::string bomb = PNG(Gradient(4, 4));
  // A PNG keeps its width at byte 16 and its height at byte 20, both big-endian. 0x000186A0 is
  // 100,000, above the 65536 the cost estimate accepts, so the image is turned away at the gate
  // before any decoding.
  for (size_t at : {16, 20}) bomb.replace(at, 4, Px({0, 1, 0x86, 0xA0}));  // ten billion pixels promised
  struct Case {
    const char* name;
    const char* ext;
    std::string bytes;
    // True when the call must return an error; false when it succeeds but reports that nothing was
    // written. Either way the download stays as it was.
    bool fails;
  } cases[] = {
      {"well compressed jpeg", "jpg", JPEG(Noise(64, 64), 5), false},
      {"gif", "gif", "GIF89a" + std::string(100, '\0'), false},
      {"svg", "svg", "<?xml version=\"1.0\"?><svg></svg>" + std::string(1000, ' '), false},
      {"tiff", "tiff", PNG(Gradient(300, 300)), false},  // only the extension decides
      {"decompression bomb", "png", bomb, false},
      {"truncated png", "png", PNG(Noise(300, 300)).substr(0, 5000), true},
      {"not an image", "png", "hello", true},
  };
  for (const auto& c : cases) {
    auto file = Save(std::string("image_4.") + c.ext, c.bytes);
    auto got = CompressImageToWebp(Context(), file, c.ext, opts);
    EXPECT_EQ(!got, c.fails) << c.name << ": " << (got ? "ok" : got.error().Text());
    EXPECT_FALSE(got && got->written) << c.name;
    EXPECT_EQ(ReadAll(file), c.bytes) << c.name;
    EXPECT_FALSE(std::filesystem::exists(dir / "image_4.webp")) << c.name;
    // The same file goes through the outer call too, which turns ordinary errors into an answer
    // with nothing replaced.
    EXPECT_FALSE(CompressImage(Context(), file, c.ext, opts).replaced) << c.name;
    std::filesystem::remove(file);
  }
}

TEST_F(Reencode, FailedWriteLeavesTheOriginal) {
  std::string png = PNG(Gradient(500, 500));
  auto file = Save("image_5.png", png);
  std::filesystem::create_directory(dir / "image_5.webp");  // the new file cannot take its name
  auto got = CompressImageToWebp(Context(), file, "png", opts);
  EXPECT_FALSE(got);
  EXPECT_EQ(ReadAll(file), png);
  // Also catches a temporary file that the failed write did not clean up.
  for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
    EXPECT_TRUE(entry.path().filename() == "image_5.png" || entry.path().filename() == "image_5.webp")
        << "left behind: " << entry.path();
  }
}

TEST_F(Reencode, EndedContextLeavesTheOriginal) {
  auto file = Save("image_6.png", PNG(Gradient(500, 500)));
  // Cancelled before the call: the header is still read, as that step takes no context, and the
  // error comes from a later step that does.
  Context ended = Context().WithCancel();
  ended.Cancel();
  auto got = CompressImageToWebp(ended, file, "png", opts);
  EXPECT_TRUE(!got && IsError(got.error(), ErrCanceled));
  EXPECT_TRUE(std::filesystem::exists(file));
}

}  // namespace
}  // namespace orvane::images
