// The frame of the Feishu/Lark long connection: one Protocol Buffers message per binary
// WebSocket message. Only this one message type is ever exchanged, so it is coded by hand
// instead of pulling in a schema compiler and its runtime.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orvane::connector {

// Every malformed frame gives this one error; the caller ends the connection on it.
inline constexpr ErrorKind ErrPbMalformed{"protobuf 数据格式错误"};

struct PbHeader {
  std::string key;
  std::string value;
  bool operator==(const PbHeader&) const = default;
};

struct PbFrame {
  uint64_t seqID = 0;
  uint64_t logID = 0;
  int32_t service = 0;
  int32_t method = 0;  // 0 control (ping, pong), 1 data (events)
  std::vector<PbHeader> headers;
  std::string payloadEncoding;
  std::string payloadType;
  std::string payload;
  std::string logIDNew;

  bool operator==(const PbFrame&) const = default;

  // The value of the first header whose key equals `key` exactly; "" when there is none.
  std::string Header(std::string_view key) const;
};

// Encodes a frame into a fresh buffer, fields in number order.
std::string Marshal(const PbFrame& frame);

// Decodes `data` into `frame`. The frame is reset first, so nothing of an earlier value
// survives, also on failure. Unknown fields are skipped.
Status Unmarshal(std::string_view data, PbFrame& frame);

// Calls `visit` once per varint or length-delimited field: (field number, varint value, bytes).
// Fixed-width fields are skipped. A visitor error stops the walk and is returned unchanged.
using PbVisitor = std::function<Status(uint32_t field, uint64_t value, std::string_view bytes)>;
Status PbWalk(std::string_view data, const PbVisitor& visit);

}  // namespace orvane::connector
