// The pieces of git's smart protocol the in-process engine speaks itself: pkt-line framing, the
// reference advertisement, the upload-pack answer (acknowledgements, then the pack, possibly
// multiplexed on side bands) and the receive-pack status report. Everything here reads bytes
// that came from a server, so every reader bounds itself and fails cleanly on bad input.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orvane::gitx::smart {

inline constexpr std::string_view kFlush = "0000";
// The largest pkt-line the protocol allows, length prefix included.
inline constexpr size_t kMaxPkt = 65520;

// One pkt-line with its payload; "0000" for an empty payload would be a flush, so callers only
// frame non-empty payloads.
std::string Pkt(std::string_view payload);

// Reads pkt-lines from a complete buffer.
class PktReader {
 public:
  explicit PktReader(std::string_view data) : data_(data) {}
  // The next payload; nullopt for a flush (or delimiter) packet; an error for bad framing or a
  // buffer that ends inside a packet. Check AtEnd() first.
  Result<std::optional<std::string_view>> Next();
  bool AtEnd() const { return pos_ >= data_.size(); }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

// Length of the pkt-line at the start of data: the total length, 4 for a flush; nullopt when
// the prefix is incomplete; an error for a malformed prefix.
Result<std::optional<size_t>> PktLength(std::string_view data);

struct Advert {
  std::map<std::string, std::string> refs;  // full name -> 40-hex id
  std::set<std::string> caps;               // capability names, "symref=..." etc. kept whole
  std::string headTarget;                   // from "symref=HEAD:<target>", empty when absent
  bool Has(std::string_view cap) const { return caps.contains(std::string(cap)); }
};

// Parses a reference advertisement, with or without the "# service=" preamble of smart HTTP.
// An empty repository advertises only its capabilities and gives no refs.
Result<Advert> ParseAdvert(std::string_view body);

// Demultiplexes an upload-pack answer as it arrives: acknowledgement lines first, then the pack
// (on band 1 with a side band, raw without); progress (band 2) is dropped; band 3 and "ERR"
// lines end the answer with the server's message.
class UploadDemux {
 public:
  using Sink = std::function<Status(std::string_view packBytes)>;
  UploadDemux(bool sideBand, Sink sink) : sideBand_(sideBand), sink_(std::move(sink)) {}
  Status Feed(std::string_view chunk);
  // The answer ended: an error when it stopped inside a packet.
  Status Finish();

 private:
  Status Drain();
  enum class Stage { Acks, Bands, Raw, Done };
  bool sideBand_;
  Sink sink_;
  Stage stage_ = Stage::Acks;
  std::string buf_;
};

struct PushReport {
  std::string unpack;                       // "ok" or the server's reason
  std::map<std::string, std::string> refs;  // ref -> "ok" or the reason after "ng"
  std::vector<std::string> messages;        // what the server wrote on band 2 (its hooks' words)
  bool Ok() const;
  std::string Text() const;  // the failures, for messages
};

// The receive-pack status report, sent bare or on band 1 of a side band.
Result<PushReport> ParseReportStatus(std::string_view body, bool sideBand);

bool IsHexID(std::string_view s);

}  // namespace orvane::gitx::smart
