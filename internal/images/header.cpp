// Telling image types apart and reading image headers, before any pixel is decoded. Everything
// here reads bytes from outside, so every length and offset is checked before it is used.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cerrno>

#include "base/file.h"
#include "images/internal.h"

namespace orvane::images {
namespace {

// These readers check no bounds themselves, so the caller must already know that every byte they
// touch is there. The uint8_t casts keep a char above 0x7F from being sign-extended; bytes 34 12
// give 0x1234.
uint32_t U16le(std::string_view b, size_t at) { return uint8_t(b[at]) | uint8_t(b[at + 1]) << 8; }
uint32_t U24le(std::string_view b, size_t at) { return U16le(b, at) | uint32_t(uint8_t(b[at + 2])) << 16; }
// The top byte is widened to uint32_t before the shift by 24, since a value of 0x80 or more would
// not fit a signed int there.
uint32_t U32le(std::string_view b, size_t at) { return U24le(b, at) | uint32_t(uint8_t(b[at + 3])) << 24; }
uint32_t U16be(std::string_view b, size_t at) { return uint8_t(b[at]) << 8 | uint8_t(b[at + 1]); }
uint32_t U32be(std::string_view b, size_t at) { return U16be(b, at) << 16 | U16be(b, at + 2); }

constexpr std::string_view kPNGSignature = "\x89PNG\r\n\x1a\n";

// The size test comes first, so a buffer that is too short gives false and substr never sees a
// start past the end.
bool HasAt(std::string_view b, size_t at, std::string_view what) {
  return b.size() >= at + what.size() && b.substr(at, what.size()) == what;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values other than EOF, hence the cast for bytes above 0x7F.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Reads exactly n bytes at offset or fails as a truncated header.
orvane::Result<std::string> ReadExactly(const ReadAt& read, uint64_t offset, size_t n,
                                        std::string_view format) {
  // A ReadAt may hand back fewer bytes than asked. Turning that into an error here lets the format
  // readers index anything below n without further checks.
  std::string b = read(offset, n);
  if (b.size() < n) return Fail("{}: unexpected end of file", format);
  return b;
}

// The signature itself is matched by ReadConfig before this is called. The 26 bytes end exactly at
// the colour type: 8 of signature, 8 of chunk length and type, 4 each for width and height, then
// depth at 24 and type at 25.
orvane::Result<ImageConfig> PNGConfig(const ReadAt& read) {
  // Signature, then the IHDR chunk: length 13, type, width, height, depth, colour type.
  std::string b = TRY(ReadExactly(read, 0, 26, "png"));
  if (!HasAt(b, 12, "IHDR") || U32be(b, 8) != 13) return Fail("png: missing IHDR chunk");
  ImageConfig c{.width = U32be(b, 16), .height = U32be(b, 20), .format = "png"};
  if (c.width > INT32_MAX || c.height > INT32_MAX) return Fail("png: dimension overflow");
  int depth = uint8_t(b[24]);
  bool wide = depth == 16;
  bool small = depth == 1 || depth == 2 || depth == 4 || depth == 8;
  // Which depths are legal depends on the colour type: grey takes 1 to 16, a palette at most 8,
  // and the others just 8 or 16.
  switch (uint8_t(b[25])) {
    case 0:  // grey
      if (small || wide)
        c.model = wide ? ColorModel::Gray16 : ColorModel::Gray;
      else
        return Fail("png: bad bit depth {}", depth);
      break;
    case 2:  // true colour
      if (depth != 8 && !wide) return Fail("png: bad bit depth {}", depth);
      c.model = wide ? ColorModel::RGBA64 : ColorModel::RGBA;
      break;
    case 3:  // palette
      if (!small) return Fail("png: bad bit depth {}", depth);
      c.model = ColorModel::Paletted;
      break;
    case 4:  // grey with alpha
    case 6:  // true colour with alpha
      if (depth != 8 && !wide) return Fail("png: bad bit depth {}", depth);
      c.model = wide ? ColorModel::NRGBA64 : ColorModel::NRGBA;
      break;
    default:
      return Fail("png: bad colour type {}", uint8_t(b[25]));
  }
  return c;
}

// These markers carry no length field. Reading one after them would swallow the start of the next
// marker and put the walk out of step.
bool IsStandalone(uint8_t marker) { return marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8); }

// Walks the marker segments up to the frame header; only the segment headers are read.
orvane::Result<ImageConfig> JPEGConfig(const ReadAt& read) {
  // Skips the two-byte start marker that ReadConfig has already matched.
  uint64_t at = 2;
  for (;;) {
    std::string m = TRY(ReadExactly(read, at, 2, "jpeg"));
    if (uint8_t(m[0]) != 0xFF) return Fail("jpeg: missing 0xff marker start");
    uint8_t marker = uint8_t(m[1]);
    at += 2;
    if (marker == 0xFF) {  // fill byte: the marker comes next
      // Steps back one byte so that the second 0xFF is read again as a marker start. With FF FF C0
      // at offset 2, the next round reads FF C0 at offset 3.
      at -= 1;
      continue;
    }
    if (IsStandalone(marker)) continue;
    if (marker == 0xD9 || marker == 0xDA) return Fail("jpeg: no frame header before the image data");
    std::string len = TRY(ReadExactly(read, at, 2, "jpeg"));
    uint32_t n = U16be(len, 0);
    // The length counts its own two bytes, so a smaller value is malformed; refusing it also keeps
    // the walk moving past the length field.
    if (n < 2) return Fail("jpeg: short segment length");
    // C0 to CF are frame headers except C4 (Huffman tables), C8 (reserved) and CC (arithmetic
    // coding conditioning), which are skipped like other segments.
    if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
      // Only baseline (C0), extended sequential (C1) and progressive (C2) frames get past this.
      if (marker > 0xC2) return Fail("jpeg: unsupported coding process");
      // at still points to the length, so at + 2 is the sample precision. Height follows at f[1],
      // width at f[3] and the component count at f[5].
      std::string f = TRY(ReadExactly(read, at + 2, 6, "jpeg"));
      ImageConfig c{.width = U16be(f, 3), .height = U16be(f, 1), .format = "jpeg"};
      switch (uint8_t(f[5])) {
        case 1:
          c.model = ColorModel::Gray;
          break;
        case 3:
          c.model = ColorModel::YCbCr;
          break;
        case 4:
          c.model = ColorModel::CMYK;
          break;
        default:
          return Fail("jpeg: unsupported number of components");
      }
      return c;
    }
    // at is already past the marker and n includes the length field, so the sum is the next
    // marker: a segment marked at 2 with n = 16 leads to 4 + 16 = 20.
    at += n;
  }
}

orvane::Result<ImageConfig> WebPConfig(const ReadAt& read) {
  // "RIFF" size "WEBP", then the first chunk's type, size and the start of its data.
  std::string b = TRY(ReadExactly(read, 0, 30, "webp"));
  std::string_view chunk = std::string_view(b).substr(12, 4);
  // Chunk data starts at 20, after 12 bytes of RIFF header and 8 of chunk header. The 30 bytes
  // read leave 10 of data, just enough for the last fields used below.
  std::string_view data = std::string_view(b).substr(20);
  ImageConfig c{.format = "webp"};
  if (chunk == "VP8 ") {
    if (!HasAt(data, 3, "\x9d\x01\x2a")) return Fail("webp: bad VP8 start code");
    c.model = ColorModel::YCbCr;
    // The low 14 bits are the size; the top two hold a scaling hint and are masked off.
    c.width = U16le(data, 6) & 0x3FFF;
    c.height = U16le(data, 8) & 0x3FFF;
  } else if (chunk == "VP8L") {
    if (uint8_t(data[0]) != 0x2F) return Fail("webp: bad VP8L signature");
    // The four bytes after the signature pack width - 1 into the low 14 bits and height - 1 into
    // the next 14, so a 640 wide picture stores 639.
    uint32_t bits = U32le(data, 1);
    c.model = ColorModel::NRGBA;
    c.width = (bits & 0x3FFF) + 1;
    c.height = (bits >> 14 & 0x3FFF) + 1;
  } else if (chunk == "VP8X") {
    // Bit 0x10 of the flags says the picture has alpha. The canvas sizes that follow are 24-bit
    // values, again stored as one less.
    c.model = uint8_t(data[0]) & 0x10 ? ColorModel::NYCbCrA : ColorModel::YCbCr;
    c.width = int64_t(U24le(data, 4)) + 1;
    c.height = int64_t(U24le(data, 7)) + 1;
  } else {
    return Fail("webp: unknown chunk");
  }
  return c;
}

// Masks of one channel, shifted down to bit 0, widened to 8 bits.
uint8_t Channel(uint32_t pixel, uint32_t mask) {
  // Without this, countr_zero would give 32, and both the shift and the division by a zero max
  // below would be undefined.
  if (mask == 0) return 0;
  int shift = std::countr_zero(mask);
  uint32_t max = mask >> shift;
  // Scales the channel's own range to 0..255, rounding down: mask 0x7C00 has shift 10 and max 31,
  // so 31 becomes 255 and 16 becomes 131. The product is 64-bit because a wide mask times 255
  // overflows 32 bits.
  return static_cast<uint8_t>(uint64_t((pixel & mask) >> shift) * 255 / max);
}

}  // namespace

// Returns the file extension without a dot, or an empty string when nothing matches, which
// ImageFile takes as "not an image". Binary signatures are tried before the text search for SVG.
std::string DetectExt(std::string_view head) {
  head = head.substr(0, std::min<size_t>(head.size(), 1024));
  // The major brand sits right after "ftyp". Other files yield an empty view, which fails each
  // comparison below.
  auto brand = [&] {
    return head.size() >= 12 && HasAt(head, 4, "ftyp") ? head.substr(8, 4) : std::string_view();
  };
  if (head.size() >= 8 && head.starts_with(kPNGSignature)) return "png";
  if (head.starts_with("\xFF\xD8\xFF")) return "jpg";
  if (head.starts_with("GIF87a") || head.starts_with("GIF89a")) return "gif";
  if (head.size() >= 12 && head.starts_with("RIFF") && HasAt(head, 8, "WEBP")) return "webp";
  if (head.starts_with("BM")) return "bmp";
  if (brand() == "avif" || brand() == "avis") return "avif";
  if (brand().starts_with("hei") || brand() == "mif1") return "heic";
  // The explicit length is needed because the literals contain a zero byte, where a plain
  // string_view would stop.
  if (head.starts_with(std::string_view("II*\0", 4)) || head.starts_with(std::string_view("MM\0*", 4)))
    return "tiff";
  // SVG has no fixed signature and may open with a prolog or comments, so the tag is looked for
  // anywhere in the head. An "<html" there marks a web page that merely embeds one.
  std::string lower = Lower(head);
  if (lower.find("<svg") != std::string::npos && lower.find("<html") == std::string::npos) return "svg";
  return "";
}

// Sixteen bytes choose the format, then that format's reader starts again from its own offsets. It
// knows fewer types than DetectExt: GIF, AVIF, HEIC, TIFF and SVG end as an unknown format.
orvane::Result<ImageConfig> ReadConfig(const ReadAt& read) {
  std::string head = read(0, 16);
  if (head.starts_with(kPNGSignature)) return PNGConfig(read);
  if (head.starts_with("\xFF\xD8")) return JPEGConfig(read);
  if (head.size() >= 12 && head.starts_with("RIFF") && HasAt(head, 8, "WEBP")) return WebPConfig(read);
  if (head.starts_with("BM")) {
    BmpLayout l = TRY(ReadBmp(read));
    return ImageConfig{.model = l.bitsPerPixel <= 8 ? ColorModel::Paletted
                                : l.bands == 4      ? ColorModel::NRGBA
                                                    : ColorModel::RGBA,
                       .width = l.width,
                       .height = l.height,
                       .format = "bmp"};
  }
  return Fail("image: unknown format");
}

orvane::Result<ImageConfig> ReadConfig(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail("open {}: {}", file.string(), ErrnoText(errno));
  // Header reads are small and mostly close together; one window of the file serves most.
  constexpr size_t kWindow = 64 << 10;
  std::string window;
  uint64_t windowAt = 0;
  auto read = [&](uint64_t offset, size_t n) {
    // The window is refilled whenever the range is not wholly inside it, and then starts at the
    // requested offset. A read at 70000 after a first window of 65536 bytes moves it to 70000.
    if (offset < windowAt || offset + n > windowAt + window.size()) {
      window.resize(std::max(n, kWindow));
      ssize_t got = offset > INT64_MAX ? -1 : ::pread(fd, window.data(), window.size(), off_t(offset));
      // A failed read leaves an empty window, so callers see it as a file that ended early.
      window.resize(got > 0 ? size_t(got) : 0);
      windowAt = offset;
    }
    uint64_t from = offset - windowAt;
    return from >= window.size() ? std::string() : window.substr(size_t(from), n);
  };
  // Errors are carried in config rather than returned at once, so the descriptor is closed for
  // either outcome.
  auto config = ReadConfig(read);
  ::close(fd);
  return config;
}

orvane::Result<BmpLayout> ReadBmp(const ReadAt& read) {
  // File header (14 bytes), then the size of the info header that follows.
  std::string b = TRY(ReadExactly(read, 0, 18, "bmp"));
  if (!b.starts_with("BM")) return Fail("bmp: invalid format");
  uint32_t infoSize = U32le(b, 14);
  // The size decides where fields and masks lie, so unlisted ones are refused; this also bounds
  // the read that follows.
  if (infoSize != 12 && infoSize != 40 && infoSize != 52 && infoSize != 56 && infoSize != 108 &&
      infoSize != 124) {
    return Fail("bmp: unsupported header size {}", infoSize);
  }
  std::string info = TRY(ReadExactly(read, 14, infoSize, "bmp"));
  BmpLayout l{.pixelOffset = U32le(b, 10)};
  uint32_t compression = 0;
  uint32_t colorsUsed = 0;
  // The oldest header has 16-bit unsigned sizes, three-byte palette entries and no compression
  // field.
  if (infoSize == 12) {
    l.width = U16le(info, 4);
    l.height = U16le(info, 6);
    l.bitsPerPixel = int(U16le(info, 10));
    l.paletteEntry = 3;
  } else {
    l.width = int32_t(U32le(info, 4));
    l.height = int32_t(U32le(info, 8));
    l.bitsPerPixel = int(U16le(info, 14));
    compression = U32le(info, 16);
    colorsUsed = U32le(info, 32);
  }
  // A negative height means the rows are stored from the top down; the sign is kept as a flag and
  // the size made positive.
  if (l.height < 0) {
    l.height = -l.height;
    l.topDown = true;
  }
  if (l.width <= 0 || l.height <= 0) return Fail("bmp: bad dimensions");

  int bpp = l.bitsPerPixel;
  bool masked = compression == 3 || compression == 6;  // bit fields, with alpha for 6
  if (compression != 0 && !(masked && (bpp == 16 || bpp == 32))) {
    return Fail("bmp: unsupported compression {} at {} bits", compression, bpp);
  }
  switch (bpp) {
    case 1:
    case 4:
    case 8: {
      uint32_t max = 1u << bpp;
      // Zero means a full table, and a count beyond what the depth can index is cut: at 4 bits, 0
      // and 300 both become 16 while 5 stays 5.
      l.paletteSize = int(colorsUsed == 0 || colorsUsed > max ? max : colorsUsed);
      l.paletteOffset = 14 + infoSize;
      return l;
    }
    case 16:
      // Default 5-5-5 masks in red, green, blue order, in force unless the file brings its own
      // below.
      l.masks[0] = 0x7C00, l.masks[1] = 0x03E0, l.masks[2] = 0x001F;
      break;
    case 24:
      return l;
    case 32:
      l.masks[0] = 0xFF0000, l.masks[1] = 0xFF00, l.masks[2] = 0xFF;
      break;
    default:
      return Fail("bmp: unsupported {} bits per pixel", bpp);
  }
  if (masked) {
    // The masks close a short info header or stand inside a longer one.
    size_t count = compression == 6 || infoSize >= 56 ? 4 : 3;
    // Headers of 52 bytes or more hold the masks from byte 40 on. After a 40-byte header they are
    // separate bytes, at file offset 54.
    std::string m =
        infoSize >= 52 ? info.substr(40) : TRY(ReadExactly(read, 14 + infoSize, count * 4, "bmp"));
    // The size bound matters for a 52-byte header with compression 6: four masks are wanted but
    // only 12 bytes remain, so the alpha mask keeps its default.
    for (size_t i = 0; i < count && i * 4 + 4 <= m.size(); ++i) l.masks[i] = U32le(m, i * 4);
    if (l.masks[3] != 0) l.bands = 4;
  }
  return l;
}

// Expects a layout filled by ReadBmp and an out buffer of width * height * bands bytes. Pixels are
// written top row first, in red, green, blue and optional alpha order, with no row padding.
Status DecodeBmp(std::string_view file, const BmpLayout& l, uint8_t* out) {
  const int bpp = l.bitsPerPixel;
  // Rows are padded to whole 32-bit words: 5 pixels of 24 bits are 120 bits, (120 + 31) / 32 = 4
  // words, so 16 bytes.
  const uint64_t stride = (uint64_t(l.width) * bpp + 31) / 32 * 4;
  // Dividing the remaining bytes by the height avoids a stride * height product that could
  // overflow. The offset is tested first so that the subtraction cannot wrap.
  if (l.pixelOffset > file.size() || stride > (file.size() - l.pixelOffset) / uint64_t(l.height)) {
    return Fail("bmp: unexpected end of file");
  }
  std::string_view palette;
  if (bpp <= 8) {
    uint64_t bytes = uint64_t(l.paletteSize) * l.paletteEntry;
    if (l.paletteOffset > file.size() || bytes > file.size() - l.paletteOffset)
      return Fail("bmp: truncated palette");
    palette = file.substr(l.paletteOffset, bytes);
  }
  const size_t bands = size_t(l.bands);
  for (int64_t row = 0; row < l.height; ++row) {
    // Unless topDown is set, the file's first row is the bottom one: with height 3, row 0 lands at
    // y = 2.
    int64_t y = l.topDown ? row : l.height - 1 - row;
    std::string_view src = file.substr(l.pixelOffset + uint64_t(row) * stride, stride);
    uint8_t* dst = out + uint64_t(y) * uint64_t(l.width) * bands;
    for (int64_t x = 0; x < l.width; ++x, dst += bands) {
      if (bpp <= 8) {
        int perByte = 8 / bpp;
        uint8_t byte = uint8_t(src[size_t(x / perByte)]);
        // The leftmost pixel is in the highest bits. At 4 bits, x = 0 shifts by 4 and x = 1 by 0.
        int shift = 8 - bpp * int(x % perByte + 1);
        size_t index = size_t(byte >> shift & ((1 << bpp) - 1));
        // An index past the palette shows black rather than failing the image.
        bool known = index < size_t(l.paletteSize);
        size_t at = index * size_t(l.paletteEntry);
        // Palette entries are stored blue, green, red, so the bytes are taken in reverse.
        dst[0] = known ? uint8_t(palette[at + 2]) : 0;
        dst[1] = known ? uint8_t(palette[at + 1]) : 0;
        dst[2] = known ? uint8_t(palette[at]) : 0;
      } else if (bpp == 24) {
        size_t at = size_t(x) * 3;
        dst[0] = uint8_t(src[at + 2]), dst[1] = uint8_t(src[at + 1]), dst[2] = uint8_t(src[at]);
      } else {
        uint32_t pixel = bpp == 16 ? U16le(src, size_t(x) * 2) : U32le(src, size_t(x) * 4);
        for (size_t c = 0; c < bands; ++c) dst[c] = Channel(pixel, l.masks[c]);
      }
    }
  }
  return Ok();
}

}  // namespace orvane::images
