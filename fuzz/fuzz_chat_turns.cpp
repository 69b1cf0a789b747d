// The assistant screen takes the lines of the core's chat stream, the stored messages of a
// conversation and the model's answer text as they come. Whatever the bytes: applying lines never
// breaks a turn's shape (text never follows text, text ids rise), stored messages rebuild turns
// without a crash, and the answer's HTML never carries markup the text did not earn (every "<"
// of the text arrives escaped; lists and fenced code bring only their own frames).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Core/records.h"
#include "Views/Assistant/assistant_text.h"
#include "Views/Assistant/chat_turns.h"

namespace {

void CheckShape(const orvane::app::ChatTurn& t) {
  using orvane::app::ChatSegment;
  int64_t lastText = -1;
  bool prevText = false;
  for (const ChatSegment& s : t.segments) {
    bool text = s.kind == ChatSegment::Kind::Text;
    if (text && prevText) __builtin_trap();
    if (text) {
      if (s.textID <= lastText || s.textID >= t.nextTextID) __builtin_trap();
      lastText = s.textID;
    }
    prevText = text;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvane::app;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  int n = 0;
  IDMaker ids = [&n] { return "id" + std::to_string(n++); };

  // The input as stream lines, applied to one turn.
  std::vector<ChatTurn> turns(1);
  size_t start = 0;
  while (start <= input.size()) {
    size_t end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    (void)ApplyLine(turns, input.substr(start, end - start), ids);
    start = end + 1;
  }
  CheckShape(turns[0]);

  // The input as a stored message list.
  if (auto out = Decode<MessagesOut>(input)) {
    for (const ChatTurn& t : TurnsFrom(out->messages, ids)) CheckShape(t);
  }

  // The input as answer text: no raw "<" but the tags the renderer itself writes.
  std::string html = AssistantHTML(input);
  size_t lt = 0;
  static const std::string_view kTags[] = {"<span ", "</span>", "<br>", "<b>", "</b>", "<i>", "</i>", "<s>",
                                           "</s>", "<code>", "</code>", "<a href=\"", "</a>",
                                           // a fenced code block's frame and a list item's line
                                           "<table ", "</table>", "<tr>", "</tr>", "<td>", "</td>", "<pre ",
                                           "</pre>", "<div style=\"margin-left:", "</div>"};
  while ((lt = html.find('<', lt)) != std::string::npos) {
    bool known = false;
    for (std::string_view tag : kTags) known = known || std::string_view(html).substr(lt).starts_with(tag);
    if (!known) __builtin_trap();
    ++lt;
  }
  return 0;
}
