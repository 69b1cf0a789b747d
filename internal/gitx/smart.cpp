/*
 * Turns git's smart protocol bytes into refs, pack data and push results. PktLength decodes the
 * length prefix for both readers: PktReader walks a buffer that is already complete, so a missing
 * byte is an error there, while UploadDemux buffers chunks and waits for the rest. ParseAdvert and
 * ParseReportStatus are loops over PktReader. UploadDemux moves only forward through its stages,
 * from acknowledgements to banded or raw pack data, and hands pack bytes to its sink during Feed;
 * Finish comes after the last chunk. Server text quoted in an error goes through Printable first.
 */
#include "gitx/smart.h"

#include <algorithm>

#include "textutil/ascii.h"

namespace orvane::gitx::smart {
namespace {

using textutil::HexValue;

std::string_view TrimLineEnd(std::string_view s) {
  if (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  return s;
}

// Keeps at most 200 bytes and turns control bytes and DEL into '?'. The loop variable is unsigned
// so that bytes from 0x80 up, as in UTF-8 text, compare as large values and pass unchanged.
std::string Printable(std::string_view s) {
  std::string out;
  for (unsigned char c : s.substr(0, 200)) out += c >= 0x20 && c != 0x7f ? static_cast<char>(c) : '?';
  return out;
}

}  // namespace

bool IsHexID(std::string_view s) {
  return s.size() == 40 && std::all_of(s.begin(), s.end(), [](char c) { return HexValue(c) >= 0; });
}

// The prefix counts its own four digits: "NAK\n" has 4 bytes, so it becomes "0008NAK\n".
std::string Pkt(std::string_view payload) { return fmt::format("{:04x}{}", payload.size() + 4, payload); }

Result<std::optional<size_t>> PktLength(std::string_view data) {
  // An empty optional means "not enough bytes yet", not an error: Drain waits on it,
  // PktReader::Next fails on it.
  if (data.size() < 4) return std::optional<size_t>{};
  size_t n = 0;
  for (int i = 0; i < 4; ++i) {
    int v = HexValue(data[i]);
    if (v < 0) return Fail("无效的协议数据：{}", Printable(data.substr(0, 4)));
    n = n * 16 + static_cast<size_t>(v);
  }
  // 0000 flush, 0001 delimiter, 0002 end of response: all carry no payload.
  if (n < 4) return std::optional<size_t>{4};
  // Four hex digits reach at most 65535, so n cannot overflow; this turns away 65521 to 65535.
  if (n > kMaxPkt) return Fail("无效的协议数据：行长 {}", n);
  return std::optional<size_t>{n};
}

Result<std::optional<std::string_view>> PktReader::Next() {
  auto len = TRY(PktLength(data_.substr(pos_)));
  // Also reached when called at the end of the buffer, hence the AtEnd check before each call.
  if (!len) return Fail("协议数据不完整");
  // The digits are looked at again because PktLength gives 4 both for a flush and for "0004",
  // which is a packet with an empty payload.
  auto head = data_.substr(pos_, 4);
  if (head == "0000" || head == "0001" || head == "0002") {
    pos_ += 4;
    return std::optional<std::string_view>{};
  }
  if (data_.size() - pos_ < *len) return Fail("协议数据不完整");
  auto payload = data_.substr(pos_ + 4, *len - 4);
  pos_ += *len;
  return std::optional<std::string_view>{payload};
}

Result<Advert> ParseAdvert(std::string_view body) {
  Advert ad;
  PktReader r(body);
  bool first = true;
  while (!r.AtEnd()) {
    auto pkt = TRY(r.Next());
    // A flush does not end the parse: the "# service=" preamble is followed by one, and the refs
    // come after it.
    if (!pkt) continue;
    std::string_view line = TrimLineEnd(*pkt);
    if (line.starts_with("# service=")) continue;
    if (line.starts_with("ERR ")) return Fail("远端：{}", Printable(line.substr(4)));
    std::string_view caps;
    if (auto nul = line.find('\0'); nul != std::string_view::npos) {
      caps = line.substr(nul + 1);
      line = line.substr(0, nul);
    }
    // 42 is the shortest ref line: 40 digits of id, a space and one character of name.
    if (line.size() < 42 || line[40] != ' ' || !IsHexID(line.substr(0, 40))) {
      return Fail("无效的引用公告：{}", Printable(line));
    }
    // Capabilities count only on the first ref line; the service line was skipped above without
    // clearing first.
    if (first) {
      first = false;
      size_t start = 0;
      while (start < caps.size()) {
        size_t sp = caps.find(' ', start);
        if (sp == std::string_view::npos) sp = caps.size();
        if (sp > start) {
          std::string cap(caps.substr(start, sp - start));
          if (cap.starts_with("symref=HEAD:")) ad.headTarget = cap.substr(12);
          // Stored under the bare name as well as whole, so that Has("agent") and
          // Has("agent=git/2") both hold. For a capability without '=' the two are equal and the
          // set keeps one.
          ad.caps.insert(cap.substr(0, cap.find('=')));
          ad.caps.insert(std::move(cap));
        }
        start = sp + 1;
      }
    }
    std::string name(line.substr(41));
    // Tested after the capabilities are taken, since an empty repository sends them on this
    // placeholder line. Other names ending in "^{}" give the object a tag points to and are no
    // refs of their own.
    if (name == "capabilities^{}" || name.ends_with("^{}")) continue;
    std::string id(line.substr(0, 40));
    std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return std::tolower(c); });
    ad.refs.emplace(std::move(name), std::move(id));
  }
  return ad;
}

Status UploadDemux::Feed(std::string_view chunk) {
  // Raw pack data has no framing left to find, so it skips the buffer.
  if (stage_ == Stage::Raw) return sink_(chunk);
  buf_.append(chunk);
  return Drain();
}

Status UploadDemux::Drain() {
  size_t pos = 0;
  while (stage_ != Stage::Done && pos < buf_.size()) {
    std::string_view rest = std::string_view(buf_).substr(pos);
    if (stage_ == Stage::Raw) {
      TRY(sink_(rest));
      pos = buf_.size();
      break;
    }
    // Must precede PktLength, which would reject "PACK" because 'P' is no hex digit. With fewer
    // than four bytes buffered neither applies and the loop waits.
    if (stage_ == Stage::Acks && !sideBand_ && rest.starts_with("PACK")) {
      stage_ = Stage::Raw;
      continue;
    }
    auto len = PktLength(rest);
    if (!len) return Fail(len.error());
    if (!*len || rest.size() < **len) break;  // wait for more
    std::string_view head = rest.substr(0, 4);
    std::string_view payload = rest.substr(4, **len - 4);
    pos += **len;
    bool special = head == "0000" || head == "0001" || head == "0002";
    // A banded payload starts with its band number, so pack data on band 1 cannot be mistaken for
    // this line.
    if (payload.starts_with("ERR ")) return Fail("远端：{}", Printable(TrimLineEnd(payload.substr(4))));
    if (stage_ == Stage::Acks) {
      if (special || payload.starts_with("NAK") || payload.starts_with("ACK ") ||
          payload.starts_with("shallow ") || payload.starts_with("unshallow ")) {
        continue;
      }
      // With a side band, the first packet that is no acknowledgement already belongs to the
      // bands; it falls through and is handled in this same pass.
      if (!sideBand_) return Fail("无效的协议数据：{}", Printable(payload.substr(0, 40)));
      stage_ = Stage::Bands;
    }
    // Side-band packets.
    if (special) {
      stage_ = Stage::Done;
      break;
    }
    if (payload.empty()) continue;
    switch (payload[0]) {
      case 1:
        TRY(sink_(payload.substr(1)));
        break;
      case 2:
        break;
      case 3:
        return Fail("远端：{}", Printable(TrimLineEnd(payload.substr(1))));
      default:
        return Fail("无效的协议数据：未知的数据通道 {}",
                    static_cast<int>(static_cast<unsigned char>(payload[0])));
    }
  }
  // Erased once after the loop, because rest and payload are views into buf_. What remains is the
  // start of a packet still to be completed.
  buf_.erase(0, pos);
  return Ok();
}

Status UploadDemux::Finish() {
  // Raw data has no packet to be cut short, and after the closing flush leftover bytes do not
  // matter.
  if (stage_ == Stage::Raw || stage_ == Stage::Done) return Ok();
  if (!buf_.empty()) return Fail("协议数据不完整");
  return Ok();
}

bool PushReport::Ok() const {
  if (unpack != "ok") return false;
  // all_of is true for an empty map, so a report that names no ref has to be refused here.
  if (refs.empty()) return false;
  return std::all_of(refs.begin(), refs.end(), [](const auto& kv) { return kv.second == "ok"; });
}

std::string PushReport::Text() const {
  std::string out;
  if (unpack != "ok") out = "unpack " + (unpack.empty() ? std::string("没有回应") : unpack);
  for (const auto& [ref, status] : refs) {
    if (status == "ok") continue;
    if (!out.empty()) out += "; ";
    out += "[rejected] " + ref + " (" + status + ")";
  }
  if (out.empty() && refs.empty()) out = "远端没有确认引用的更新";
  return out;
}

Result<PushReport> ParseReportStatus(std::string_view body, bool sideBand) {
  std::string inner, said;
  if (sideBand) {
    // Unwraps the outer packets first: band 1 carries the report's own pkt-lines, which may be
    // split across packets at any byte, so they are joined before being parsed.
    PktReader r(body);
    while (!r.AtEnd()) {
      auto pkt = TRY(r.Next());
      if (!pkt) break;
      if (pkt->empty()) continue;
      if (pkt->starts_with("ERR ")) return Fail("远端：{}", Printable(TrimLineEnd(pkt->substr(4))));
      if ((*pkt)[0] == 1)
        inner.append(pkt->substr(1));
      else if ((*pkt)[0] == 2)
        said.append(pkt->substr(1));
      else if ((*pkt)[0] == 3)
        return Fail("远端：{}", Printable(TrimLineEnd(pkt->substr(1))));
    }
    // body now views inner, which has to outlive the second reader below.
    body = inner;
  }
  PushReport rep;
  // Progress lines end in a carriage return, messages in a line feed; only words are kept.
  for (size_t start = 0; start < said.size() && rep.messages.size() < 20;) {
    size_t end = said.find_first_of("\r\n", start);
    if (end == std::string::npos) end = said.size();
    std::string line = Printable(TrimLineEnd(std::string_view(said).substr(start, end - start)));
    // Text that ends without either terminator counts as a message.
    bool progress = end < said.size() && said[end] == '\r';
    if (!progress && !line.empty()) rep.messages.push_back(line);
    start = end + 1;
  }
  PktReader r(body);
  while (!r.AtEnd()) {
    auto pkt = TRY(r.Next());
    if (!pkt) break;
    std::string_view line = TrimLineEnd(*pkt);
    if (line.starts_with("ERR ")) return Fail("远端：{}", Printable(line.substr(4)));
    if (line.starts_with("unpack ")) {
      rep.unpack = Printable(line.substr(7));
    } else if (line.starts_with("ok ")) {
      rep.refs[Printable(line.substr(3))] = "ok";
    } else if (line.starts_with("ng ")) {
      auto rest = line.substr(3);
      // Only the first space separates ref from reason, so the reason keeps its own spaces; a line
      // without one gets "rejected".
      auto sp = rest.find(' ');
      std::string ref = Printable(rest.substr(0, sp));
      rep.refs[ref] = sp == std::string_view::npos ? "rejected" : Printable(rest.substr(sp + 1));
    }
  }
  return rep;
}

}  // namespace orvane::gitx::smart
