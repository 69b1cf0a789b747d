/*
 * Turns the contents of long-connection frames into inbound messages and builds the
 * acknowledgement for a data frame. A payload passes through FeishuParts::Add, which holds split
 * events back until they are complete, and the whole text then goes to FeishuEventInbound, which
 * reads the message body through FeishuContent. JSON is parsed without exceptions behind a nesting
 * check, and a missing or mistyped field reads as empty, so malformed input ends as an empty value
 * or no result. The pending parts are the only state kept between calls.
 */
#include "connector/feishu_wire.h"

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>

#include "base/nesting.h"
#include "textutil/ascii.h"
#include "textutil/runes.h"
#include "textutil/text.h"

namespace orvane::connector {
namespace {

using JSON = nlohmann::json;

// The comparison is strict, so an entry exactly 30 seconds old survives. Expiry is checked only
// when Add is called.
constexpr auto kPartMaxAge = std::chrono::seconds(30);

// A header's decimal value; 0 when absent or not a number.
int64_t HeaderInt(const PbFrame& frame, std::string_view key) {
  std::string v = frame.Header(key);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // The number must fill the whole value: "2x", an empty string and an out-of-range number all
  // give 0, while "-1" gives -1, so callers check for negatives.
  if (ec != std::errc() || end != v.data() + v.size()) return 0;
  return n;
}

std::string StringAt(const JSON& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// The result points into obj, so the parsed document must outlive it.
const JSON* ObjectAt(const JSON& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_object()) return nullptr;
  return &*it;
}

// Frames nested deeper than any reader walks safely read as invalid.
JSON Parse(std::string_view text) {
  // The check must precede the parse. A discarded value is not an object, so the helpers above
  // treat it like a document without fields.
  if (!CheckJSONNesting(text)) return JSON(JSON::value_t::discarded);
  return JSON::parse(text, nullptr, false);
}

// Removes the service's mention placeholders: "@_user_" followed by digits.
std::string DropMentions(std::string_view text) {
  constexpr std::string_view kMark = "@_user_";
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    if (text.substr(i, kMark.size()) == kMark) {
      size_t j = i + kMark.size();
      while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
      // At least one digit is needed: "@_user_12 hi" becomes " hi", while a bare "@_user_" stays
      // in the text.
      if (j > i + kMark.size()) {
        i = j;
        continue;
      }
    }
    out.push_back(text[i++]);
  }
  return out;
}

FeishuText PostContent(const JSON& doc) {
  FeishuText out;
  if (!doc.is_object()) return out;
  const JSON* post = &doc;
  if (!doc.contains("content")) {
    // A post keyed by language: the first value that is itself a post.
    for (const auto& [key, value] : doc.items()) {
      // Objects iterate in sorted key order, so "en_us" is chosen before "zh_cn" whatever order
      // the service sent. If no value matches, post still points at the whole document.
      if (value.is_object() && value.contains("content")) {
        post = &value;
        break;
      }
    }
  }
  std::vector<std::string> lines;
  std::string title = StringAt(*post, "title");
  if (!textutil::TrimSpace(title).empty()) lines.push_back(title);
  auto content = post->find("content");
  if (content != post->end() && content->is_array()) {
    for (const auto& para : *content) {
      if (!para.is_array()) continue;
      std::string line;
      for (const auto& el : para) {
        std::string tag = StringAt(el, "tag");
        // Other elements, such as "at" mentions, add neither text nor links.
        if (tag != "text" && tag != "a") continue;
        line += StringAt(el, "text");
        if (tag == "a") {
          std::string href = StringAt(el, "href");
          if (!href.empty()) out.links.push_back(std::move(href));
        }
      }
      // A paragraph that is blank after trimming adds no line, though links found in it are kept.
      std::string_view trimmed = textutil::TrimSpace(line);
      if (!trimmed.empty()) lines.emplace_back(trimmed);
    }
  }
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.text += "\n";
    out.text += lines[i];
  }
  return out;
}

}  // namespace

int64_t ClampFeishuPing(int64_t seconds) { return std::clamp<int64_t>(seconds, 10, 600); }

PbFrame FeishuAck(const PbFrame& received, int64_t bizRtMillis) {
  PbFrame ack = received;
  ack.headers.push_back({"biz_rt", std::to_string(bizRtMillis)});
  ack.payload = R"({"code":200,"headers":null,"data":null})";
  return ack;
}

std::optional<int64_t> FeishuPongInterval(const PbFrame& frame) {
  if (frame.method != 0 || frame.Header("type") != "pong" || frame.payload.empty()) return std::nullopt;
  JSON doc = Parse(frame.payload);
  if (!doc.is_object()) return std::nullopt;
  auto it = doc.find("PingInterval");
  // Rejects 30.0 and "30": only a JSON integer counts.
  if (it == doc.end() || !it->is_number_integer()) return std::nullopt;
  auto v = it->get<int64_t>();
  // Tested before clamping, otherwise 0 would become an interval of 10 seconds instead of meaning
  // no change.
  if (v <= 0) return std::nullopt;
  return ClampFeishuPing(v);
}

bool IsFeishuEventFrame(const PbFrame& frame) {
  std::string type = textutil::AsciiLower(frame.Header("type"));
  return type.empty() || type == "event";
}

std::optional<std::string> FeishuParts::Add(const PbFrame& frame, Clock::TimePoint now) {
  std::erase_if(parts_, [now](const auto& kv) { return now - kv.second.created > kPartMaxAge; });
  int64_t sum = HeaderInt(frame, "sum");
  // An absent or unreadable count reads as 0, so such a frame passes as unsplit, as does a count
  // of 1.
  if (sum < 2) return frame.payload;
  int64_t seq = HeaderInt(frame, "seq");
  std::string id = frame.Header("message_id");
  // The range check keeps the slot index below valid, and without an id the parts could not be
  // matched to each other.
  if (id.empty() || seq < 0 || seq >= sum) return std::nullopt;
  // The service splits events into a handful of parts; a larger count is not worth memory.
  constexpr int64_t kMaxParts = 1024;
  if (sum > kMaxParts) return std::nullopt;
  auto it = parts_.find(id);
  // A different count for a known id starts over: the chunks collected so far are discarded and
  // the age restarts.
  if (it == parts_.end() || it->second.chunks.size() != static_cast<size_t>(sum)) {
    Part fresh;
    fresh.chunks.resize(static_cast<size_t>(sum));
    // Later parts do not renew this, so the 30 seconds run from the first part.
    fresh.created = now;
    it = parts_.insert_or_assign(id, std::move(fresh)).first;
  }
  Part& p = it->second;
  auto& slot = p.chunks[static_cast<size_t>(seq)];
  // An empty payload leaves the slot empty, so every copy of such a part counts again.
  if (slot.empty()) ++p.got;
  // A repeated part overwrites its slot without raising the count, unless the slot was empty.
  slot = frame.payload;
  if (p.got < p.chunks.size()) return std::nullopt;
  std::string whole;
  for (const auto& c : p.chunks) whole += c;
  // p refers into this entry, so the chunks must be joined before it is erased.
  parts_.erase(it);
  return whole;
}

FeishuText FeishuContent(std::string_view messageType, std::string_view content) {
  if (messageType == "text") {
    return FeishuText{.text = StringAt(Parse(content), "text"), .links = {}};
  }
  if (messageType == "post") return PostContent(Parse(content));
  return {};
}

std::optional<router::Inbound> FeishuEventInbound(std::string_view payload) {
  JSON doc = Parse(payload);
  const JSON* header = ObjectAt(doc, "header");
  if (header == nullptr || StringAt(*header, "event_type") != "im.message.receive_v1") return std::nullopt;
  const JSON* event = ObjectAt(doc, "event");
  if (event == nullptr) return std::nullopt;
  const JSON* sender = ObjectAt(*event, "sender");
  const JSON* message = ObjectAt(*event, "message");
  std::string senderType = sender ? StringAt(*sender, "sender_type") : "";
  // A missing sender type is accepted; any named type other than "user" is dropped.
  if (!senderType.empty() && senderType != "user") return std::nullopt;
  if (message == nullptr) return std::nullopt;
  router::Inbound in;
  in.messageID = StringAt(*message, "message_id");
  in.chatID = StringAt(*message, "chat_id");
  // Both ids are required, as the message id also becomes the reply reference. A missing user id
  // does not stop delivery.
  if (in.messageID.empty() || in.chatID.empty()) return std::nullopt;
  if (sender != nullptr) {
    if (const JSON* sid = ObjectAt(*sender, "sender_id")) in.userID = StringAt(*sid, "open_id");
  }
  auto body = FeishuContent(StringAt(*message, "message_type"), StringAt(*message, "content"));
  // Trimming comes after the mentions are dropped: "@_user_1 hello" leaves " hello". The result
  // may be empty, and the message is still returned.
  in.text = std::string(textutil::TrimSpace(DropMentions(body.text)));
  in.urls = std::move(body.links);
  in.replyRef = in.messageID;
  in.isGroup = StringAt(*message, "chat_type") == "group";
  return in;
}

}  // namespace orvane::connector
