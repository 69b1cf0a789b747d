/*
 * Encodes and decodes one message type in the protobuf wire format. Marshal writes numbers and
 * texts through PutVarint and PutBytes, while Unmarshal lets PbWalk split the input into fields
 * and stores them from a callback. A header is itself a small message, so Unmarshal runs a second
 * PbWalk over its bytes. Truncated input and undefined wire types end in ErrPbMalformed, which TRY
 * passes outward.
 */
#include "connector/pbframe.h"

namespace orvane::connector {
namespace {

// Seven bits go out per byte, lowest first, with the top bit set while more follow: 300 gives 0x2C
// | 0x80 = 0xAC, then 300 >> 7 = 0x02. Zero still takes one byte.
void PutVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

void PutBytes(std::string& out, uint8_t tag, std::string_view bytes) {
  out.push_back(static_cast<char>(tag));
  PutVarint(out, bytes.size());
  out.append(bytes);
}

// Reads one varint at `pos`; at most ten bytes, and the tenth may only carry the top bit.
Result<uint64_t> GetVarint(std::string_view data, size_t& pos) {
  uint64_t v = 0;
  for (int i = 0; i < 10; ++i) {
    if (pos >= data.size()) return Fail(ErrPbMalformed);
    auto b = static_cast<uint8_t>(data[pos++]);
    // The tenth byte is shifted by 63, so anything above its lowest bit would drop out of the
    // result unnoticed.
    if (i == 9 && b > 1) return Fail(ErrPbMalformed);
    v |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) return v;
  }
  return Fail(ErrPbMalformed);
}

}  // namespace

std::string PbFrame::Header(std::string_view key) const {
  for (const auto& h : headers) {
    if (h.key == key) return h.value;
  }
  return "";
}

std::string Marshal(const PbFrame& frame) {
  std::string out;
  // A tag byte is field number << 3 | wire type, so 0x08 is field 1 as a varint. The four numbers
  // are written even when zero, unlike the empty texts below.
  out.push_back(0x08);
  PutVarint(out, frame.seqID);
  out.push_back(0x10);
  PutVarint(out, frame.logID);
  // Signed 32-bit fields are sign-extended, so a negative value takes ten bytes.
  out.push_back(0x18);
  PutVarint(out, static_cast<uint64_t>(static_cast<int64_t>(frame.service)));
  out.push_back(0x20);
  PutVarint(out, static_cast<uint64_t>(static_cast<int64_t>(frame.method)));
  std::string scratch;
  for (const auto& h : frame.headers) {
    // The length precedes the content, so a header is built aside first; clearing keeps the
    // previous header's bytes out of this one.
    scratch.clear();
    PutBytes(scratch, 0x0A, h.key);
    PutBytes(scratch, 0x12, h.value);
    PutBytes(out, 0x2A, scratch);
  }
  if (!frame.payloadEncoding.empty()) PutBytes(out, 0x32, frame.payloadEncoding);
  if (!frame.payloadType.empty()) PutBytes(out, 0x3A, frame.payloadType);
  if (!frame.payload.empty()) PutBytes(out, 0x42, frame.payload);
  if (!frame.logIDNew.empty()) PutBytes(out, 0x4A, frame.logIDNew);
  return out;
}

Status PbWalk(std::string_view data, const PbVisitor& visit) {
  size_t pos = 0;
  while (pos < data.size()) {
    uint64_t tag = TRY(GetVarint(data, pos));
    auto field = static_cast<uint32_t>(tag >> 3);
    // Without this, field number 2^32 + 1 would be cut to 1 by the cast and taken for field 1.
    if (tag >> 3 > UINT32_MAX) field = 0;  // out of range of any known field: skipped below
    switch (tag & 7) {
      case 0: {
        uint64_t v = TRY(GetVarint(data, pos));
        TRY(visit(field, v, {}));
        break;
      }
      case 2: {
        uint64_t n = TRY(GetVarint(data, pos));
        // Compared by subtraction because pos + n could wrap for a huge n, while pos never exceeds
        // the size.
        if (n > data.size() - pos) return Fail(ErrPbMalformed);
        // The bytes are a view into `data`, so a visitor that keeps them must copy.
        TRY(visit(field, 0, data.substr(pos, n)));
        pos += n;
        break;
      }
      case 1:
        if (data.size() - pos < 8) return Fail(ErrPbMalformed);
        pos += 8;
        break;
      case 5:
        if (data.size() - pos < 4) return Fail(ErrPbMalformed);
        pos += 4;
        break;
      default:  // groups and undefined wire types
        return Fail(ErrPbMalformed);
    }
  }
  return Ok();
}

Status Unmarshal(std::string_view data, PbFrame& frame) {
  frame = PbFrame{};
  return PbWalk(data, [&frame](uint32_t field, uint64_t v, std::string_view b) -> Status {
    switch (field) {
      case 1:
        // The wire type is not checked here: a length-delimited field 1 arrives with v = 0 and
        // stores zero.
        frame.seqID = v;
        break;
      case 2:
        frame.logID = v;
        break;
      case 3:
        frame.service = static_cast<int32_t>(static_cast<uint32_t>(v));
        break;
      case 4:
        frame.method = static_cast<int32_t>(static_cast<uint32_t>(v));
        break;
      case 5: {
        PbHeader h;
        TRY(PbWalk(b, [&h](uint32_t f, uint64_t, std::string_view hb) -> Status {
          if (f == 1) h.key = std::string(hb);
          if (f == 2) h.value = std::string(hb);
          return Ok();
        }));
        frame.headers.push_back(std::move(h));
        break;
      }
      case 6:
        frame.payloadEncoding = std::string(b);
        break;
      case 7:
        frame.payloadType = std::string(b);
        break;
      case 8:
        frame.payload = std::string(b);
        break;
      case 9:
        frame.logIDNew = std::string(b);
        break;
      default:
        break;  // unknown fields are ignored, not kept
    }
    return Ok();
  });
}

}  // namespace orvane::connector
