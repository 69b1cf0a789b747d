/*
 * Holds the conversation with the model: the prompt texts, the routine that asks and retries, and
 * the parsers that turn loosely formatted replies into a summary, fields and section conclusions.
 * Session::Ask sends the earlier messages plus the new prompt and lets the caller's accept
 * function judge the reply; a rejected reply is asked for once more. Parsers report an unusable
 * reply as empty text, an empty map or an ErrContent error. Ask reads the history but does not
 * extend it, so accepted exchanges have to be added elsewhere before the next question.
 */
#include "summarize/session.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <nlohmann/json.hpp>
#include <optional>

#include "summarize/doc.h"
#include "textutil/runes.h"
#include "textutil/text.h"

namespace orvane::summarize::detail {

namespace runes = textutil::runes;
using json = nlohmann::json;

namespace {

// For a line that is nothing but a label; the colon is optional because the whole line has to
// match.
const RE2& LabelLineRe() {
  static const RE2 kRe(R"(^(?:摘要|内容摘要|文章摘要|总结|概括|Summary)\s*[:：]?$)");
  return kRe;
}
// Here the colon is required, or a sentence that merely begins with 总结 would lose its first word.
const RE2& LabelPrefixRe() {
  static const RE2 kRe(R"(^(?:摘要|内容摘要|文章摘要|总结|概括|Summary)\s*[:：]\s*)");
  return kRe;
}
// The section number may come in ASCII or full-width digits: models answering in Chinese write
// either, and both mean the same section.
const RE2& SectionLineRe() {
  // After at most three digits a bracket, a separator or a space must follow, so "2. text" and
  // "［２］text" match while "58% of" and "2024年" do not.
  static const RE2 kRe(
      R"(^[\[［【(（]?(\d{1,3}|[０-９]{1,3})(?:[\]］】)）]|\s*[｜|:：.、\-—–]|\s)\s*[｜|:：.、\-—–]*\s*(\S.*)$)");
  return kRe;
}

constexpr std::u32string_view kSentenceEnds = U"。！？；.!?;";

// Removes every leading character that belongs to the set (both as UTF-8 text).
std::string_view TrimLeftRunes(std::string_view s, std::u32string_view set) {
  // Steps by whole characters, because set members such as "•" take several bytes in UTF-8.
  size_t i = 0;
  while (i < s.size()) {
    runes::Rune r = runes::DecodeAt(s, i);
    if (set.find(r.cp) == std::u32string_view::npos) break;
    i += r.len;
  }
  return s.substr(i);
}

// Only doubled markers go; a single "*" or "_" may belong to a name or a formula.
std::string RemoveEmphasis(std::string_view s) {
  std::string out(s);
  static const RE2 kRe(R"(\*\*|__|~~)");
  RE2::GlobalReplace(&out, kRe, "");
  return out;
}

// Marks an error as being about the reply's content, the kind that Hopeless does not treat as
// final.
orvane::Error Content(std::string_view text) { return orvane::Error(ErrContent, std::string(text)); }

// Accepts an array or one string with a point per line. Array items that are blank or not strings
// are skipped, and any other JSON type gives an empty list.
std::vector<std::string> RawList(const json& v) {
  std::vector<std::string> out;
  if (v.is_array()) {
    for (const json& item : v)
      if (item.is_string()) {
        std::string_view s = textutil::TrimSpace(item.get_ref<const std::string&>());
        if (!s.empty()) out.emplace_back(s);
      }
  } else if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    size_t i = 0;
    while (i < s.size()) {
      size_t end = s.find_first_of("\r\n", i);
      if (end == std::string::npos) end = s.size();
      if (end > i) out.push_back(s.substr(i, end - i));
      // Jumps over a whole run of line breaks, so "a\r\n\r\nb" gives two items and no empty one.
      i = s.find_first_not_of("\r\n", end);
      if (i == std::string::npos) break;
    }
  }
  return out;
}

// A model may wrap the single value in an array; then the first usable item is taken.
std::string RawString(const json& v) {
  if (v.is_string()) return std::string(textutil::TrimSpace(v.get_ref<const std::string&>()));
  std::vector<std::string> list = RawList(v);
  return list.empty() ? "" : list.front();
}

// A single tag item that is really a list written as one string.
std::vector<std::string> SplitTags(std::vector<std::string> list) {
  // With two or more items the model did use a list, and a comma inside an item is left alone.
  if (list.size() != 1) return list;
  static constexpr std::u32string_view kSeparators = U",;、，；";
  std::vector<std::string> pieces;
  std::string current;
  const std::string& s = list.front();
  for (size_t i = 0; i < s.size();) {
    runes::Rune r = runes::DecodeAt(s, i);
    if (kSeparators.find(r.cp) != std::u32string_view::npos) {
      if (!current.empty()) pieces.push_back(std::move(current));
      // A moved-from string has unspecified content, so it is emptied before the next piece is
      // collected.
      current.clear();
    } else {
      current.append(s, i, r.len);
    }
    i += r.len;
  }
  if (!current.empty()) pieces.push_back(std::move(current));
  if (pieces.size() > 1) return pieces;
  return list;
}

// Lets one_liner, oneLiner and OneLiner all arrive as "oneliner".
std::string LowerNoUnderscore(std::string_view key) {
  std::string out;
  for (char c : runes::Lower(key))
    if (c != '_') out += c;
  return out;
}

// Whether a reply holds prose at all. Gateways and proxies that fail sometimes pass on an HTML
// page or raw bytes with a success status; such a reply is no summary, however long.
bool Readable(std::string_view reply) {
  // A letter or "!" must follow the "<", so a comparison such as "a < 5" is not taken for a tag.
  static const RE2 kTag(R"(</?[A-Za-z!][^<>]{0,300}>)");
  std::string bare(reply);
  size_t tags = static_cast<size_t>(RE2::GlobalReplace(&bare, kTag, ""));
  size_t letters = 0, visible = 0, odd = 0;
  for (size_t i = 0; i < reply.size();) {
    runes::Rune r = runes::DecodeAt(reply, i);
    i += r.len;
    if (runes::IsSpace(r.cp)) continue;
    ++visible;
    // Counts replacement and control characters; tabs and line breaks were already skipped as
    // space.
    if (r.cp == 0xFFFD || (r.cp < 0x20) || (r.cp >= 0x7F && r.cp <= 0x9F)) ++odd;
  }
  // Letters are counted after the tags are removed, so tag names do not pass for prose.
  size_t bareVisible = 0;
  for (size_t i = 0; i < bare.size();) {
    runes::Rune r = runes::DecodeAt(bare, i);
    i += r.len;
    if (runes::IsSpace(r.cp)) continue;
    ++bareVisible;
    if (runes::IsLetter(r.cp)) ++letters;
  }
  // More than one odd character in 20 rejects the reply: of 100 visible ones 5 pass and 6 do not.
  // A reply without letters, such as an empty one, is rejected too.
  if (letters == 0 || odd * 20 > visible) return false;
  // Markup that outweighs the words around it is a page, not a summary.
  return tags == 0 || bareVisible * 2 > visible;
}

}  // namespace

std::string Preamble(std::string_view digest) {
  std::string out =
      "下面是一篇文章的结构化摘录：标题、导语，以及各章节的开头和含数字的关键句；方括号里的 [n] "
      "是章节编号。\n———\n";
  out += digest;
  out += "\n———\n";
  return out;
}

// The keys named here are the ones ParseFields looks for, so both have to change together.
std::string FieldsTask(const std::vector<std::string>& tagCandidates) {
  std::string out =
      "现在只输出一个 JSON 对象，不要代码围栏，不要任何其它文字。字段：\n"
      "- one_liner：一句话概括核心论点，≤100 字，不要以“本文”“文章”开头。\n"
      "- key_points：字符串数组，4-8 条「关键判断与数据」，每条 ≤70 "
      "字，必须包含具体信息（数字、名称或结论）。\n"
      "- tags：字符串数组，5-8 "
      "个标签，优先用「备选标签」里已有的词（写法保持一致，不要改大小写或换说法），其余用简短名词，不要整句。"
      "\n"
      "格式：{\"one_liner\":\"…\",\"key_points\":[\"…\",\"…\"],\"tags\":[\"…\",\"…\"]}\n";
  if (!tagCandidates.empty()) {
    out += "\n备选标签：";
    // Caps the candidates at 40 to keep the prompt short; those further back are not offered, so
    // the order matters.
    for (size_t i = 0; i < tagCandidates.size() && i < 40; ++i) {
      if (i) out += "、";
      out += tagCandidates[i];
    }
    out += "\n";
  }
  return out;
}

// Tells whether further steps are pointless. A failed model call or a used-up output limit is
// final, a badly formed answer is not, and no error at all gives false.
bool Hopeless(const Error* err) {
  if (!err) return false;
  if (err->Is(ErrExhausted)) return true;
  return !err->Is(ErrContent);
}

std::string CutAtSentence(std::string_view text) {
  size_t cut = std::string_view::npos;
  for (size_t i = 0; i < text.size();) {
    runes::Rune r = runes::DecodeAt(text, i);
    i += r.len;
    // Remembers the position after the last sentence end, so the mark itself is kept.
    if (kSentenceEnds.find(r.cp) != std::u32string_view::npos) cut = i;
  }
  if (cut == std::string_view::npos) return std::string(text);
  std::string_view candidate = text.substr(0, cut);
  // Gives up the unfinished rest only if at least half the text remains: of 100 characters a cut
  // at 50 is taken, while one at 49 returns the text whole.
  if (Chars(candidate) * 2 >= Chars(text)) return std::string(candidate);
  return std::string(text);
}

// Joins the reply into one paragraph without thinking, fences, labels and markup. An empty result
// means that the reply holds no usable summary.
std::string CleanSummary(std::string_view reply, bool truncated) {
  std::string stripped = StripThink(reply);
  if (!Readable(stripped)) return "";
  std::string joined;
  for (std::string_view raw : Lines(stripped)) {
    std::string_view line = textutil::TrimSpace(raw);
    if (line.empty() || line.starts_with("```")) continue;
    // The leading markers go first: "**摘要：**" becomes "摘要：**" and then "摘要：", which the label
    // check below can recognise.
    std::string cleaned = RemoveEmphasis(TrimLeftRunes(line, U"#>-*•· "));
    std::string_view t = textutil::TrimSpace(cleaned);
    if (t.empty() || RE2::FullMatch(t, LabelLineRe())) continue;
    if (!joined.empty()) joined += ' ';
    joined += t;
  }
  re2::StringPiece rest(joined);
  // Handles a label that shares its line with the text, which the check for whole label lines lets
  // through.
  if (RE2::Consume(&rest, LabelPrefixRe())) joined = std::string(rest.data(), rest.size());
  std::string text(textutil::TrimSpace(joined));
  if (Chars(text) > 1200) text = CutAtSentence(textutil::TruncateRaw(text, 1200));
  if (truncated && !text.empty()) {
    text = CutAtSentence(text);
    // If no sentence end could be kept, the ellipsis shows the reader that the text breaks off.
    char32_t last = runes::DecodeLast(text).cp;
    if (kSentenceEnds.find(last) == std::u32string_view::npos) return text + "…";
  }
  return text;
}

orvane::Result<Fields> ParseFields(std::string_view reply) {
  std::string j = ExtractJSON(reply);
  // Second chance for a reply without a complete object, such as one that stopped at the output
  // limit inside an array.
  if (j.empty()) j = SalvageJSON(reply);
  if (j.empty()) return std::unexpected(Content("模型没有返回合法的 JSON"));
  json obj;
  try {
    obj = json::parse(j);
  } catch (const json::exception&) {
    // The parser's own message means nothing to the user who reads this reason.
    return std::unexpected(Content("模型返回的 JSON 解析失败"));
  }
  if (!obj.is_object()) return std::unexpected(Content("模型返回的 JSON 解析失败：not an object"));
  Fields f;
  // Unknown keys are ignored, and a missing one leaves its field empty; the reply fails only if
  // all fields are empty.
  for (const auto& [key, value] : obj.items()) {
    std::string k = LowerNoUnderscore(key);
    if (k == "oneliner")
      f.oneLiner = RawString(value);
    else if (k == "keypoints")
      f.keyPoints = RawList(value);
    else if (k == "tags")
      f.tags = SplitTags(RawList(value));
  }
  if (f.Empty()) return std::unexpected(Content("模型返回的 JSON 里没有有用的字段"));
  return f;
}

std::map<int, std::string> ParseSectionLines(std::string_view reply, const std::set<int>& numbered) {
  std::map<int, std::string> notes;
  std::string stripped = StripThink(reply);
  for (std::string_view raw : Lines(stripped)) {
    std::string cleaned = RemoveEmphasis(TrimLeftRunes(textutil::TrimSpace(raw), U"-*•> "));
    std::string_view line = textutil::TrimSpace(cleaned);
    std::string digits, conclusion;
    if (!RE2::FullMatch(line, SectionLineRe(), &digits, &conclusion)) continue;
    int n = 0;
    for (size_t i = 0; i < digits.size();) {
      runes::Rune r = runes::DecodeAt(digits, i);
      i += r.len;
      // Full-width digits have higher code points than ASCII ones, so one comparison picks the
      // right zero: "１２" gives 1, then 1 * 10 + 2 = 12. Three digits at most cannot overflow.
      n = n * 10 + static_cast<int>(r.cp >= U'０' ? r.cp - U'０' : r.cp - U'0');
    }
    std::string_view text = textutil::TrimSpace(conclusion);
    // Drops numbers the model was not given and conclusions under two characters. For a repeated
    // number the first line wins.
    if (!numbered.contains(n) || Chars(text) < 2 || notes.contains(n)) continue;
    notes[n] = textutil::Truncate(text, 100);
  }
  return notes;
}

// Makes at most two attempts with the same messages. The limit is in output tokens, and the
// counters cover rejected replies too, since those also cost tokens.
orvane::Status Session::Ask(std::string_view step, std::string_view prompt, int64_t limit, bool jsonFlag,
                            const Accept& accept) {
  std::vector<Message> messages = history;
  // The article goes only into the first question; later ones rely on the history to carry it.
  messages.push_back({"user", history.empty() ? preamble_ + std::string(prompt) : std::string(prompt)});
  std::optional<Error> first;
  for (int attempt = 1; attempt <= 2; ++attempt) {
    Request req;
    req.system = std::string(kSystemText);
    req.messages = messages;
    req.maxTokens = limit;
    req.json = jsonFlag;
    req.cache = true;
    req.quick = true;
    req.jobID = jobID_;
    auto start = std::chrono::steady_clock::now();
    auto ms = [&] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
          .count();
    };
    orvane::Result<Response> reply = model_.Complete(ctx_, "summary", req);
    // A failed call is returned at once without a second attempt, and it is not counted in calls.
    if (!reply) {
      log_.Warn(
          "summarize step: model call failed",
          {{"job", jobID_}, {"step", step}, {"attempt", attempt}, {"ms", ms()}, {"err", reply.error()}});
      return std::unexpected(reply.error());
    }
    ++calls;
    promptTokens += reply->usage.prompt;
    completionTokens += reply->usage.completion;
    cachedTokens += reply->usage.cached;
    bool truncated = reply->Truncated();
    // The reply is judged even when it was cut off, so a truncated one with usable content still
    // counts as a success.
    orvane::Status st = accept(reply->text, truncated);
    int64_t replyChars = static_cast<int64_t>(Chars(reply->text));
    if (st) {
      log_.Info("summarize step ok", {{"job", jobID_},
                                      {"step", step},
                                      {"attempt", attempt},
                                      {"ms", ms()},
                                      {"reply_chars", replyChars},
                                      {"truncated", truncated}});
      return {};
    }
    Error why = st.error();
    // For a cut-off reply the output limit is the real cause, so it replaces the reason given by
    // accept. The message names the limit just used before it is doubled, for example 2000 and
    // then 4000 for the second attempt.
    if (truncated) {
      why = Error(
          ErrExhausted,
          fmt::format(
              "输出在 {} tokens 处被截断，没有拿到可用内容（推理模型会把额度花在思考上，可换成非推理模型）",
              limit));
      limit *= 2;
    }
    log_.Warn("summarize step: answer unusable", {{"job", jobID_},
                                                  {"step", step},
                                                  {"attempt", attempt},
                                                  {"ms", ms()},
                                                  {"reply_chars", replyChars},
                                                  {"truncated", truncated},
                                                  {"finish", reply->finishReason},
                                                  {"reason", why.Message()},
                                                  {"next", attempt == 1 ? "ask again" : "give up"}});
    // The caller gets the reason of the first attempt; that of the second appears only in the log.
    if (!first) first = why;
  }
  // The loop ends here only after two rejected replies, so first is set.
  return std::unexpected(*first);
}

}  // namespace orvane::summarize::detail
