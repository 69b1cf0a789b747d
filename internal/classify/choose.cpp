/*
 * Builds a prompt from an article and the known categories, asks the model, and turns its
 * free-form reply into an existing category id or a proposal for a new one. Choose drives the
 * exchange: ChooseTask writes the question, ParseChoice reads the answer, and an unusable answer
 * is asked for once more. Replies are matched to categories by Pick, which compares normalised
 * forms, so case, quotes and separators do not matter. Usage and call counts add up over both
 * attempts and are returned on failure too.
 */
#include "classify/choose.h"

#include <fmt/format.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "textutil/runes.h"
#include "textutil/text.h"

namespace orvane::classify {

namespace runes = textutil::runes;
using json = nlohmann::json;

namespace {

constexpr std::string_view kSystem =
    "你是笔记库的分类助手。只依据给出的文章标题、摘要和标签判断它属于哪个分类，不要编造，也不要解释。";
// The keys here are the ones ParseChoice and ParseNew look for; a key renamed in the prompt must
// be renamed there as well.
constexpr std::string_view kNewFormat =
    "{\"new_category\":{\"id\":\"<小写英文单词，用连字符连接，不超过 3 个词>\",\"name\":\"<2-6 "
    "个字的名称>\",\"description\":\"<"
    "一句话说明这个分类收什么>\"}}";

std::string Join(const std::vector<std::string>& items, std::string_view sep, size_t limit = SIZE_MAX) {
  std::string out;
  for (size_t i = 0; i < items.size() && i < limit; ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

// Reads a value leniently: a string as it is, a list of strings by its first item, anything else
// as "". So ["travel","ai"] gives "travel", while ["travel",1] gives "".
std::string RawString(const json& v) {
  if (v.is_string()) return std::string(textutil::TrimSpace(v.get_ref<const std::string&>()));
  if (v.is_array() && !v.empty()) {
    for (const json& item : v)
      if (!item.is_string()) return "";  // only a list of strings counts
    return std::string(textutil::TrimSpace(v.front().get_ref<const std::string&>()));
  }
  return "";
}

// v is null when the reply had no such key. A bare string or list instead of an object is taken as
// the name, leaving the id empty.
std::optional<NewCategory> ParseNew(const json* v) {
  if (!v || v->is_null()) return std::nullopt;
  NewCategory nc;
  if (!v->is_object()) {
    nc.name = RawString(*v);
  } else {
    for (const auto& [key, value] : v->items()) {
      std::string k = runes::Lower(key);
      if (k == "id")
        nc.id = RawString(value);
      else if (k == "name")
        nc.name = RawString(value);
      else if (k == "desc" || k == "description")
        nc.description = RawString(value);
    }
  }
  // A description alone cannot identify a category, so it does not make a proposal.
  if (nc.id.empty() && nc.name.empty()) return std::nullopt;
  return nc;
}

// Lets "new_category", "newCategory" and "NEW_CATEGORY" all meet as "newcategory".
std::string KeyForm(std::string_view key) {
  std::string out;
  for (char c : runes::Lower(key))
    if (c != '_') out += c;
  return out;
}

}  // namespace

// Lowercases and trims, peels quotes, brackets and punctuation off both ends, then turns inner
// underscores and spaces into hyphens: " 《Tech_News 2》 " becomes "tech-news-2". Marks inside the
// text stay.
std::string NormCat(std::string_view text) {
  static constexpr std::u32string_view kStrip = U"\"'`“”‘’「」『』《》()（）[]【】.。,，;；:：";
  std::string low = runes::Lower(textutil::TrimSpace(text));
  // s is a view into low, so low must stay alive and unchanged while the ends are peeled. Peeling
  // goes by whole characters because many of the marks take several bytes.
  std::string_view s = low;
  while (!s.empty()) {
    runes::Rune r = runes::DecodeAt(s, 0);
    if (kStrip.find(r.cp) == std::u32string_view::npos) break;
    s.remove_prefix(r.len);
  }
  while (!s.empty()) {
    runes::Rune r = runes::DecodeLast(s);
    if (kStrip.find(r.cp) == std::u32string_view::npos) break;
    s.remove_suffix(r.len);
  }
  std::string out(s);
  for (char& c : out)
    if (c == '_' || c == ' ') c = '-';
  return out;
}

// An exact match against any id or name is tried over the whole list before containment, so the
// answer "ai-safety" finds that category and not "ai", which it also contains. The id is returned
// as stored, not in its normalised form.
std::string Pick(std::string_view answer, const std::vector<CategoryInfo>& categories) {
  std::string a = NormCat(answer);
  if (a.empty() || categories.empty()) return "";
  for (const CategoryInfo& c : categories)
    if (NormCat(c.id) == a || (!c.name.empty() && NormCat(c.name) == a)) return c.id;
  // A long answer is a sentence, not a name: containment would find anything in it.
  if (runes::Count(a) > 60) return "";
  const CategoryInfo* best = nullptr;
  size_t bestPos = 0, bestLen = 0;
  for (const CategoryInfo& c : categories)
    for (const std::string* text : {&c.id, &c.name}) {
      std::string n = NormCat(*text);
      // find() of an empty string succeeds at position 0, so a category without a name would
      // otherwise match every answer.
      if (n.empty()) continue;
      size_t pos = a.find(n);
      if (pos == std::string::npos) continue;
      // The earliest mention wins, then the longer one. "ai-safety or ai" holds both "ai" and
      // "ai-safety" at position 0, and 9 bytes beat 2. On a full tie the category listed first
      // stays.
      if (!best || pos < bestPos || (pos == bestPos && n.size() > bestLen)) {
        best = &c;
        bestPos = pos;
        bestLen = n.size();
      }
    }
  return best ? best->id : "";
}

namespace detail {

// The line opens with the id, since the prompt tells the model to copy the part before the
// bracket. A name equal to the id and a count of 0 are left out, and the brackets go when nothing
// is left inside.
std::string CatLine(const CategoryInfo& c) {
  std::string line = c.id;
  std::vector<std::string> inner;
  if (!c.name.empty() && c.name != c.id) inner.push_back(c.name);
  if (c.count >= 1) inner.push_back(fmt::format("{} 篇", c.count));
  if (!inner.empty()) line += "（" + Join(inner, "，") + "）";
  if (!c.description.empty()) line += "：" + c.description;
  if (!c.tags.empty())
    line += (c.description.empty() ? "：" : "；") + std::string("常见标签 ") + Join(c.tags, "、", 5);
  return line;
}

// The closing instructions take one of three forms: pick or propose, pick only, or, with no
// categories yet, propose the first one. Each asks for a JSON shape that ParseChoice reads.
std::string ChooseTask(const ChooseInput& in) {
  std::string out = "文章标题：" + textutil::Truncate(in.title, 120) + "\n";
  out += "摘要：" + textutil::Truncate(in.summary, 700) + "\n";
  if (!in.tags.empty()) out += "标签：" + Join(in.tags, "、") + "\n";
  if (!in.categories.empty()) {
    out += "\n分类列表（括号里是名称和已有篇数）：\n";
    for (const CategoryInfo& c : in.categories) out += "- " + CatLine(c) + "\n";
  } else {
    out += "\n库里还没有任何分类。\n";
  }
  if (!in.examples.empty()) {
    out += "\n库里与这篇最像的几篇文章，括号里是用户给它们定的分类，可以参考用户自己的分类习惯：\n";
    for (const Example& e : in.examples)
      out += "- 《" + textutil::Truncate(e.title, 40) + "》（" + e.category + "）\n";
  }
  if (!in.hints.empty())
    out += "\n本地分类器的倾向（仅供参考，以文章内容为准）：" + Join(in.hints, "、") + "\n";
  out += "\n";
  if (!in.categories.empty() && in.allowNew) {
    out += "判断规则：\n";
    out += "1. 绝大多数文章都应该放进已有分类：选最贴切的一个，只写它的 id（每行开头、括号前的那一段）。\n";
    out +=
        "2. "
        "只有这篇文章属于一个和所有已有分类都不同的主题领域，而且这个领域以后还会有更多文章时，才新建分类；已"
        "有分类里的细分话题不要新建，放进最接近的那个。\n";
    out += "3. 新分类要宽泛，是大主题，不要细到某个产品、某个人或这一篇文章。";
    // The number in use is the size of the list passed in, not a separate count.
    if (in.cap > 0)
      out += fmt::format("分类总数有上限（最多 {} 个，现有 {} 个），所以更要克制。", in.cap,
                         in.categories.size());
    out += "\n";
    out += "只输出一个 JSON 对象，不要代码围栏，不要其它文字。\n";
    out += "选已有分类：{\"category\":\"<id>\"}\n";
    out += "新建分类：" + std::string(kNewFormat) + "\n";
  } else if (!in.categories.empty()) {
    out += "请从分类列表里选最贴切的一个，只写它的 id（每行开头、括号前的那一段）。\n";
    out += "只输出一个 JSON 对象，不要代码围栏，不要其它文字：{\"category\":\"<id>\"}\n";
  } else {
    out +=
        "请为它建立第一个分类，分类要宽泛，是以后会收很多篇文章的大主题（例如「AI "
        "工程」「旅游」「理财」），不要细到某个产品、某个人或这一篇文章。\n";
    out += "只输出一个 JSON 对象，不要代码围栏，不要其它文字：\n";
    out += std::string(kNewFormat) + "\n";
  }
  return out;
}

// Tries the strictest reading first: complete JSON, then JSON salvaged from a broken reply, then
// plain text that names a category. Inside the JSON an existing category wins over a proposal, and
// a proposal counts only when allowNew is set.
orvane::Result<Choice> ParseChoice(std::string_view reply, const ChooseInput& in) {
  std::string j = summarize::ExtractJSON(reply);
  if (j.empty()) j = summarize::SalvageJSON(reply);
  if (j.empty()) {
    // No JSON at all: a reply that only names a category still answers the question.
    std::string id = Pick(summarize::StripThink(reply), in.categories);
    if (!id.empty()) return Choice{.category = id};
    return orvane::Fail("模型没有返回合法的 JSON");
  }
  json obj;
  try {
    obj = json::parse(j);
  } catch (const json::exception&) {
    return orvane::Fail("模型返回的 JSON 解析失败");  // the parser's own words mean nothing to the user
  }
  if (!obj.is_object()) return orvane::Fail("模型返回的 JSON 解析失败：not an object");
  std::string categoryText;
  // Points into obj, so obj has to outlive the ParseNew call that copies the fields out.
  const json* rawNew = nullptr;
  bool hadCategory = false;
  for (const auto& [key, value] : obj.items()) {
    std::string k = KeyForm(key);
    if (k == "category") {
      categoryText = RawString(value);
      hadCategory = hadCategory || !categoryText.empty();
    } else if (k == "newcategory") {
      rawNew = &value;
    }
  }
  if (std::string id = Pick(categoryText, in.categories); !id.empty()) return Choice{.category = id};
  std::optional<NewCategory> proposal = ParseNew(rawNew);
  if (in.allowNew && proposal) return Choice{.proposal = proposal};
  // Separates a reply that named something unusable, including a proposal that was not allowed,
  // from one that held no category at all.
  if (hadCategory || proposal) return orvane::Fail("模型给出的分类不在列表里");
  return orvane::Fail("模型返回的 JSON 里没有分类");
}

}  // namespace detail

// Only an unusable answer leads to a second attempt; a failed call ends the exchange at once with
// its own error. One request object serves both attempts, so a raised token limit carries over.
ChooseResult Choose(const Context& ctx, Completer& model, const ChooseInput& in) {
  logx::Log log = in.log ? *in.log : logx::Default();
  std::vector<std::string> hintList = in.hints;
  log.Info("classify choose start", {{"job", in.jobID},
                                     {"categories", in.categories.size()},
                                     {"allow_new", in.allowNew},
                                     {"hints", Join(hintList, ",")}});
  summarize::Request req;
  req.system = std::string(kSystem);
  req.messages = {{"user", detail::ChooseTask(in)}};
  req.maxTokens = 1200;
  req.json = true;
  req.quick = true;
  req.jobID = in.jobID;
  ChooseResult out;
  std::optional<Error> first;
  for (int attempt = 1; attempt <= 2; ++attempt) {
    auto start = std::chrono::steady_clock::now();
    auto ms = [&] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
          .count();
    };
    orvane::Result<summarize::Response> reply = model.Complete(ctx, "summary", req);
    if (!reply) {
      log.Warn("classify choose: model call failed",
               {{"job", in.jobID}, {"attempt", attempt}, {"ms", ms()}, {"err", reply.error()}});
      out.status = std::unexpected(reply.error());
      return out;
    }
    // Counted before parsing, so that replies which turn out unusable still show up in the totals.
    ++out.choice.modelCalls;
    out.choice.usage.prompt += reply->usage.prompt;
    out.choice.usage.completion += reply->usage.completion;
    out.choice.usage.cached += reply->usage.cached;
    // Parsing comes before the truncation check because a reply cut off late may still yield a
    // category.
    orvane::Result<Choice> parsed = detail::ParseChoice(reply->text, in);
    if (parsed) {
      // Only these two fields are copied: assigning the whole parsed choice would reset the usage
      // and call count gathered so far.
      out.choice.category = parsed->category;
      out.choice.proposal = parsed->proposal;
      log.Info("classify choose ok", {{"job", in.jobID},
                                      {"attempt", attempt},
                                      {"ms", ms()},
                                      {"category", out.choice.category},
                                      {"proposes_new", out.choice.proposal.has_value()}});
      return out;
    }
    Error why = parsed.error();
    bool truncated = reply->Truncated();
    if (truncated) {
      why = Error(fmt::format(
          "输出在 {} tokens 处被截断，没有拿到可用内容（推理模型会把额度花在思考上，可换成非推理模型）",
          req.maxTokens));
      // Doubled only after the message is built, so the message quotes the limit that was hit
      // (1200) and the next call gets 2400.
      req.maxTokens *= 2;
    }
    log.Warn("classify choose: answer unusable", {{"job", in.jobID},
                                                  {"attempt", attempt},
                                                  {"ms", ms()},
                                                  {"reply_chars", runes::Count(reply->text)},
                                                  {"truncated", truncated},
                                                  {"finish", reply->finishReason},
                                                  {"reason", why.Text()}});
    // When both answers are unusable the caller sees the reason for the first; the second is only
    // logged.
    if (!first) first = why;
  }
  out.status = std::unexpected(*first);
  return out;
}

}  // namespace orvane::classify
