// Tools over the note library: reading (search, list, stats, read) and editing and maintenance
// (edit, category, recheck, audit, fix, git). The model never receives a whole article: it reads
// summaries, sections and keyword windows of bounded size.
#include <algorithm>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>

#include "agent/agent.h"
#include "agent/tools_internal.h"
#include "base/utf8.h"
#include "collect/collect.h"
#include "config/config.h"
#include "library/format/json.h"
#include "library/library.h"
#include "summarize/doc.h"
#include "textutil/runes.h"
#include "textutil/text.h"

namespace orvane::agent {
namespace {

using namespace std::chrono_literals;

// Lets the audit tool turn pages with offset over one report up to two minutes old, instead of
// examining the library again for each page.
constexpr auto kAuditMaxAge = 120s;
// Limits what the model is shown, not what is repaired; ToolFix reports the remainder as a number.
constexpr int kFixActionsShown = 15;

// Decodes UTF-8 so that an index is a character and not a byte, which lets FindWindows cut
// anywhere without splitting a Chinese character. The loop has no step of its own because
// utf8::Next moves i forward.
std::u32string Runes(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) out.push_back(utf8::Next(s, i));
  return out;
}

// The way back from Runes, used once a window has been cut.
std::string FromRunes(std::u32string_view s) {
  std::string out;
  for (char32_t c : s) utf8::Append(out, c);
  return out;
}

// Maps each character to exactly one other, so the result has the same length as the input.
// FindWindows depends on this when it uses one set of positions for both texts.
std::u32string LowerRunes(std::u32string_view s) {
  std::u32string out(s);
  for (auto& c : out) c = textutil::runes::ToLower(c);
  return out;
}

// The reference the model uses for an issue's article: its number when the article is still
// there, else the folder.
std::string IssueRef(library::Finding& lib, const library::Issue& issue, int folderChars) {
  if (!issue.articleID.empty()) {
    if (auto a = lib.Get(issue.articleID)) return fmt::format("#{}", a->seq);
  }
  // Can be empty when the issue names no folder either; ToolAudit then leaves "ref" out.
  return Cut(issue.directory, folderChars);
}

// Falls back to 20 when there is no configuration or the configured number is zero or negative, so
// the limit can't be switched off with 0. The category list and CheckNewCategory both ask here, so
// the limit the model reads is the one that is enforced.
int64_t CategoryLimit(const config::Manager* cfg) {
  if (!cfg) return 20;
  int64_t n = cfg->Get().collect.maxCategories;
  return n > 0 ? n : 20;
}

}  // namespace

// Unset fields are skipped to keep long lists short. Tags are written only on request: edit asks
// for them so the model can see its change, while list and peek do not.
JSON Row(const library::ArticleRef& a, RowOptions options) {
  JSON row = {{"seq", a.seq}, {"title", a.title}, {"cat", a.category}};
  if (!a.author.empty()) row["author"] = a.author;
  if (!a.collectedAt.empty()) row["date"] = a.collectedAt;
  if (a.wordCount != 0) row["words"] = a.wordCount;
  if (options.tags && !a.tags.empty()) row["tags"] = a.tags;
  return row;
}

// Finds passages around the words of a query, ignoring case. A passage needs one of the words, not
// all of them. Results come section by section, and within a section word by word, so they don't
// follow the order of the text strictly. max covers all sections and words together, which means
// early sections can use it up.
JSON FindWindows(std::string_view markdown, std::string_view query, int max, int radius) {
  JSON out = JSON::array();
  summarize::Doc doc = summarize::ParseDoc(markdown);
  struct Blob {
    std::string heading;
    std::string text;
  };
  std::vector<Blob> blocks;
  std::string lead(textutil::TrimSpace(summarize::CleanBody(doc.lead)));
  // Text before the first heading is searched too, under an empty heading; a blank lead is left
  // out.
  if (!lead.empty()) blocks.push_back({"", lead});
  for (const auto& s : doc.sections) blocks.push_back({s.title, summarize::CleanBody(s.body)});

  std::vector<std::u32string> terms;
  // Folded in the same way as the text below, or a capital letter in the query would never match.
  std::u32string q = LowerRunes(Runes(query));
  // Splits at white space. "  Foo  bar " gives "foo" and "bar"; the length test at the end of the
  // loop stops trailing spaces from adding an empty word, which would match everywhere.
  for (size_t i = 0; i < q.size();) {
    while (i < q.size() && textutil::runes::IsSpace(q[i])) ++i;
    size_t start = i;
    while (i < q.size() && !textutil::runes::IsSpace(q[i])) ++i;
    if (i > start) terms.push_back(q.substr(start, i - start));
  }
  // max has to be tested here, because the loop below compares it only after adding a window and
  // would return one even for zero.
  if (terms.empty() || max <= 0) return out;

  for (const auto& b : blocks) {
    std::u32string text = Runes(b.text);
    // Simple case mapping keeps every character in place, so positions in the folded text are
    // positions in the original.
    std::u32string folded = LowerRunes(text);
    // Each word starts again from the top of the section, so a passage that holds two of the words
    // can be returned twice.
    for (const auto& term : terms) {
      size_t pos = 0;
      while (pos <= folded.size()) {
        size_t at = folded.find(term, pos);
        if (at == std::u32string::npos) break;
        // The comparison comes first because these are unsigned numbers: with a radius of 140, a
        // hit at 100 must start at 0, while 100 - 140 would wrap round to a huge value. A hit at
        // 200 starts at 60.
        size_t from = at > static_cast<size_t>(radius) ? at - radius : 0;
        // A two-character word at 200 with radius 140 ends at 342, so the window runs from 60 to
        // 342; near the end of the section it stops at the last character.
        size_t to = std::min(folded.size(), at + term.size() + radius);
        // Found in the folded text but cut from the original, so the model sees the true upper and
        // lower case.
        out.push_back(JSON{{"heading", b.heading},
                           {"text", std::string(textutil::TrimSpace(
                                        FromRunes(std::u32string_view(text).substr(from, to - from))))}});
        if (static_cast<int>(out.size()) >= max) return out;
        // Continues after the window, so further hits already visible in it are not listed again.
        // After a window that ends at 342, the next hit may be at 350; its own window reaches back
        // to 210, so neighbours can still overlap. The at + 1 guarantees that the search moves
        // forward.
        pos = std::max(to, at + 1);
      }
    }
  }
  return out;
}

// Returns short extracts with each article's number; the model follows up with read when it needs
// more.
void Registry::ToolSearch() {
  Add({.name = "search",
       .description = "全文检索笔记库（标题、摘要、正文），返回命中的文章与片段。",
       .schema = Obj(
           {{.name = "query", .type = "string", .description = "检索词，多个词用空格分隔", .required = true},
            {.name = "category", .type = "string", .description = "限定分类 id（可选）"},
            {.name = "limit", .type = "integer", .description = "条数，默认 6，最多 15"}}),
       .run = [this](const Context& ctx, const Trust*, std::string_view raw) -> Result<JSON> {
         std::string query, category;
         int64_t limit = 0;
         TRY(Decode(raw, [&](const Args& a) {
           return First(a.Get("query", query), a.Get("category", category), a.Get("limit", limit));
         }));
         std::shared_ptr<library::Reading> lib = TRY(this->Lib());
         if (limit <= 0) limit = 6;
         // Together with the line above this keeps limit between 1 and 15, so the narrowing to int
         // below can't lose anything.
         if (limit >= 16) limit = 15;
         auto hits = TRY(lib->Search(ctx, query, category, static_cast<int>(limit)));
         JSON list = JSON::array();
         for (const auto& h : hits) {
           JSON hit = {{"seq", h.article.seq}, {"title", h.article.title}, {"cat", h.article.category}};
           if (!h.heading.empty()) hit["heading"] = h.heading;
           if (!h.snippet.empty()) hit["snippet"] = Cut(h.snippet, 160);
           list.push_back(std::move(hit));
         }
         // The number of hits returned under the limit, not of all matches in the library.
         return JSON{{"count", hits.size()}, {"hits", std::move(list)}};
       }});
}

void Registry::ToolList() {
  Add({.name = "list",
       .description = "按条件列出文章（分类/标签/作者/收藏日期），默认按收藏时间倒序。",
       .schema = Obj({{.name = "category", .type = "string", .description = "分类 id"},
                      {.name = "tag", .type = "string", .description = "标签"},
                      {.name = "author", .type = "string", .description = "作者"},
                      {.name = "since", .type = "string", .description = "收藏日期起点 YYYY-MM-DD"},
                      {.name = "sort",
                       .type = "string",
                       .description = "排序",
                       .enumValues = {"new", "old", "title", "words"}},
                      {.name = "limit", .type = "integer", .description = "条数，默认 10，最多 30"},
                      {.name = "offset", .type = "integer", .description = "偏移"}}),
       .run = [this](const Context&, const Trust*, std::string_view raw) -> Result<JSON> {
         library::ListQuery q;
         std::string sort;
         // Arguments are read straight into the query, so one that the model leaves out keeps the
         // default of ListQuery.
         TRY(Decode(raw, [&](const Args& a) {
           return First(a.Get("category", q.category), a.Get("tag", q.tag), a.Get("author", q.author),
                        a.Get("since", q.since), a.Get("sort", sort), a.Get("limit", q.limit),
                        a.Get("offset", q.offset));
         }));
         std::shared_ptr<library::Reading> lib = TRY(this->Lib());
         // Translates the short words of the schema into the library's sort names. Anything else,
         // including no sort at all, leaves the query's own default in place.
         if (sort == "new")
           q.sort = "collected_desc";
         else if (sort == "old")
           q.sort = "collected_asc";
         else if (sort == "title")
           q.sort = "title";
         else if (sort == "words")
           q.sort = "words_desc";
         // Runs after Decode so that it also corrects a zero or negative number from the model: 0
         // becomes 10, and 100 becomes 30.
         if (q.limit <= 0) q.limit = 10;
         q.limit = std::min<int64_t>(q.limit, 30);
         auto page = TRY(lib->List(q));
         JSON items = JSON::array();
         for (const auto& a : page.items) items.push_back(Row(a));
         // "total" is the figure the library gives with the page, not the length of "items", so
         // the model can judge whether to go on with offset.
         return JSON{{"items", std::move(items)}, {"total", page.total}};
       }});
}

void Registry::ToolStats() {
  Add({.name = "stats",
       .description = "笔记库统计：总数、字数、近 7 天新增、分类分布、热门标签与作者。",
       .schema = Obj({}),
       .run = [this](const Context&, const Trust*, std::string_view) -> Result<JSON> {
         std::shared_ptr<library::Reading> lib = TRY(this->Lib());
         auto st = TRY(lib->GetStats());
         JSON cats = JSON::array();
         for (const auto& c : st.categories) {
           JSON m = {{"id", c.id}, {"n", c.count}};
           // A name equal to the id would tell the model nothing new, so it is left out here and
           // in the category tool.
           if (!c.name.empty() && c.name != c.id) m["name"] = c.name;
           cats.push_back(std::move(m));
         }
         // Writes each entry as one short string, such as "name(12)", and stops after max entries.
         auto buckets = [](const std::vector<library::StatBucket>& list, size_t max) {
           // Starts as null and turns into an array at the first push_back, so an empty list is
           // written as null and not as [].
           JSON out = nullptr;
           for (size_t i = 0; i < list.size() && i < max; ++i)
             out.push_back(fmt::format("{}({})", list[i].key, list[i].count));
           return out;
         };
         return JSON{{"categories", std::move(cats)},
                     {"last_7_days", st.last7Days},
                     {"top_authors", buckets(st.topAuthors, 8)},
                     {"top_tags", buckets(st.topTags, 12)},
                     {"total", st.total},
                     {"with_images", st.withImages},
                     {"words", st.words}};
       }});
}

// All four parts start with the article's number, title and category, then add their own keys.
// Each has a bound on the text it returns or gives only headings, and a part that is not
// recognised is treated as summary.
void Registry::ToolRead() {
  Add({.name = "read",
       .description = "读取一篇文章。默认只返回摘要；part=toc 查看目录，part=section 读第 n 节，part=find "
                      "在全文里找关键词附近的段落。不会返回全文。",
       .schema = Obj(
           {{.name = "ref", .type = "string", .description = "文章序号（如 983）或 id", .required = true},
            {.name = "part",
             .type = "string",
             .description = "读取内容，默认 summary",
             .enumValues = {"summary", "toc", "section", "find"}},
            {.name = "n", .type = "integer", .description = "part=section 时的章节序号（从 1 开始，见 toc）"},
            {.name = "q", .type = "string", .description = "part=find 时的关键词"},
            {.name = "max_chars", .type = "integer", .description = "返回字数上限，默认 1500，最多 4000"}}),
       .run = [this](const Context&, const Trust*, std::string_view raw) -> Result<JSON> {
         std::string ref, part, q;
         int64_t n = 0, maxChars = 0;
         TRY(Decode(raw, [&](const Args& a) {
           return First(a.Get("ref", ref), a.Get("part", part), a.Get("n", n), a.Get("q", q),
                        a.Get("max_chars", maxChars));
         }));
         std::shared_ptr<library::Reading> lib = TRY(this->Lib());
         auto article = TRY(library::ResolveRef(*lib, ref));
         auto content = TRY(lib->ReadContent(article.id));
         // 0 or less becomes 1500, and 9000 becomes 4000. The limit applies to summary and
         // section; find has bounds of its own.
         if (maxChars <= 0) maxChars = 1500;
         maxChars = std::min<int64_t>(maxChars, 4000);
         JSON out = {{"seq", article.seq}, {"title", article.title}, {"cat", article.category}};
         summarize::Doc doc = summarize::ParseDoc(content.markdown);
         // Does two things: it returns the shortened text and also writes "truncated" into out.
         // The flag is taken from the full length, before the cut, so text of exactly maxChars
         // characters is not marked as cut.
         auto clip = [&](const std::string& text) {
           out["truncated"] = utf8::Count(text) > static_cast<size_t>(maxChars);
           return textutil::TruncateRaw(text, static_cast<int>(maxChars));
         };
         if (part == "find") {
           // A blank q would give no terms and an empty result that looks like "not found", so it
           // is reported as a mistake in the call.
           if (textutil::TrimSpace(q).empty()) return Fail("part=find 需要关键词 q");
           // At most five passages, each with up to 140 characters on either side of the word.
           out["matches"] = FindWindows(content.markdown, q, 5, 140);
         } else if (part == "section") {
           auto count = static_cast<int64_t>(doc.sections.size());
           // Must come before the index below. Sections are numbered from 1 for the model, so a
           // call that omits n arrives with 0 and fails here, with the real number of sections in
           // the message.
           if (n < 1 || n > count) return Fail("章节序号超出范围（共 {} 节，先用 part=toc 查看）", count);
           const auto& s = doc.sections[n - 1];
           std::string text = summarize::CleanBody(s.body);
           out["n"] = n;
           out["section"] = s.title;
           // Done without clip, which would put "truncated" ahead of "text".
           out["text"] = textutil::TruncateRaw(text, static_cast<int>(maxChars));
           out["truncated"] = utf8::Count(text) > static_cast<size_t>(maxChars);
         } else if (part == "toc") {
           JSON items = JSON::array();
           for (size_t i = 0; i < doc.sections.size(); ++i) {
             const auto& s = doc.sections[i];
             // The number is i + 1, the one part=section expects. The size is that of the raw
             // body, while section returns the cleaned body, so the two lengths can differ.
             items.push_back(
                 JSON{{"n", i + 1}, {"level", s.level}, {"title", s.title}, {"chars", utf8::Count(s.body)}});
           }
           out["sections"] = std::move(items);
         } else {
           std::string summary(textutil::TrimSpace(content.summaryMd));
           // The article's stored summary stands in when the summary text in the content is blank.
           if (summary.empty()) summary = article.summary;
           out["author"] = article.author;
           out["source"] = article.source;
           out["url"] = article.url;
           out["date"] = article.collectedAt;
           out["words"] = article.wordCount;
           out["tags"] = article.tags;
           // The right side of an assignment runs first, so clip has already added its key by the
           // time "summary" is created.
           out["summary"] = clip(summary);
           // clip wrote "truncated" before "summary"; keep the documented order.
           JSON truncated = out["truncated"];
           out.erase("truncated");
           out["truncated"] = truncated;
           out["sections"] = doc.sections.size();
         }
         return out;
       }});
}

// Decides whether an article may be put in a category that may not exist yet. Existing categories
// pass even when the limit is reached, so a full library can still be sorted; only a new one can
// be refused.
Status Registry::CheckNewCategory(library::Finding& lib, std::string_view text) const {
  if (lib.FindCategory(text).second) return Ok();
  // The place for unsorted articles needs no slot, so it is allowed before any counting, and the
  // count below leaves it out as well.
  if (library::SanitizeCategory(text) == "uncategorized") return Ok();
  auto cats = TRY(lib.Categories());
  int64_t used = 0;
  for (const auto& c : cats) {
    // Categories without articles do not use up a slot.
    if (c.count >= 1 && c.id != "uncategorized") ++used;
  }
  int64_t limit = CategoryLimit(d_.cfg);
  // Tests for room for one more: with a limit of 20, 19 in use lets the new one in, and 20 in use
  // refuses it.
  if (used >= limit) {
    return Fail(
        "分类已有 {} 个，到了上限 "
        "{}，不能再新建「{}」：请放进已有分类，或者先和用户商量合并一些相近的分类（category 工具）",
        used, limit, text);
  }
  return Ok();
}

void Registry::ToolEdit() {
  Add({.name = "edit",
       .description = "修改一篇文章的元数据（标题、作者、分类、标签、一句话摘要；改分类会移动文章目录），"
                      "或用 delete=true 把文章移入回收站（之后还能找回）。",
       .schema = Obj({{.name = "ref", .type = "string", .description = "文章序号或 id", .required = true},
                      {.name = "title", .type = "string", .description = "新标题"},
                      {.name = "author", .type = "string", .description = "新作者"},
                      {.name = "category",
                       .type = "string",
                       .description = "目标分类（id 或名称）。优先放进已有分类；新建分类受数量上限限制"},
                      {.name = "tags", .type = "array", .description = "新标签（整体替换）"},
                      {.name = "summary", .type = "string", .description = "新的一句话摘要"},
                      {.name = "delete", .type = "boolean", .description = "移入回收站"}}),
       .run = [this](const Context& ctx, const Trust*, std::string_view raw) -> Result<JSON> {
         std::string ref;
         // Its fields tell "not given" from "given but empty": an omitted title stays as it is,
         // while an empty one counts as a change and goes on to Update.
         library::ArticlePatch patch;
         bool del = false;
         TRY(Decode(raw, [&](const Args& a) {
           return First(a.Get("ref", ref), a.Get("title", patch.title), a.Get("author", patch.author),
                        a.Get("category", patch.category), a.Get("tags", patch.tags),
                        a.Get("summary", patch.summary), a.Get("delete", del));
         }));
         std::shared_ptr<library::Editing> lib = TRY(this->Lib());
         auto article = TRY(library::ResolveRef(*lib, ref));
         // Deletion comes first and returns, so new values sent in the same call are ignored.
         if (del) {
           TRY(lib->Delete(ctx, article.id));
           return JSON{
               {"deleted", article.seq}, {"note", "已移入回收站（.orvane/trash）"}, {"title", article.title}};
         }
         // Only tests whether fields were given, not whether they differ from the stored values.
         if (!patch.title && !patch.author && !patch.category && !patch.tags && !patch.summary) {
           return Fail("没有要修改的字段");
         }
         // Has to run before Update, so that a refused category leaves the article untouched,
         // including the other fields of the same call.
         if (patch.category) TRY(CheckNewCategory(*lib, *patch.category));
         auto updated = TRY(lib->Update(ctx, article.id, patch));
         // Built from what Update returns; article still holds the values from before the change.
         return JSON{{"updated", Row(updated, {.tags = true})}};
       }});
}

void Registry::ToolCategory() {
  Add({.name = "category",
       .description =
           "管理分类：action=list 列出全部分类（id、名称、说明、篇数）和数量上限；set 修改分类的名称或说明；"
           "merge 把 from 的全部文章并入 to（to 不存在时相当于把 from 改名），from 随之消失；"
           "delete 删除一个没有文章的分类。分类数量有上限，相近的分类宜合并，不要为一两篇文章新建分类。",
       .schema = Obj({{.name = "action",
                       .type = "string",
                       .description = "操作",
                       .enumValues = {"list", "set", "merge", "delete"},
                       .required = true},
                      {.name = "id", .type = "string", .description = "set / delete：分类 id 或名称"},
                      {.name = "name", .type = "string", .description = "set：新的显示名（不填保持不变）"},
                      {.name = "description",
                       .type = "string",
                       .description = "set：一句话说明这个分类收什么（不填保持不变）"},
                      {.name = "from", .type = "string", .description = "merge：要并入别处的分类"},
                      {.name = "to", .type = "string", .description = "merge：目标分类"}}),
       .run = [this](const Context& ctx, const Trust*, std::string_view raw) -> Result<JSON> {
         std::string action, id, from, to;
         // Optional, unlike the other arguments, because set must tell an omitted name from an
         // empty one.
         std::optional<std::string> name, description;
         TRY(Decode(raw, [&](const Args& a) {
           return First(a.Get("action", action), a.Get("id", id), a.Get("name", name),
                        a.Get("description", description), a.Get("from", from), a.Get("to", to));
         }));
         std::shared_ptr<library::Editing> lib = TRY(this->Lib());
         if (action == "list") {
           JSON cats = JSON::array();
           for (const auto& c : TRY(lib->Categories())) {
             JSON m = {{"id", c.id}, {"n", c.count}};
             if (!c.name.empty() && c.name != c.id) m["name"] = c.name;
             if (!c.description.empty()) m["description"] = c.description;
             cats.push_back(Sorted(m));
           }
           return JSON{{"categories", std::move(cats)}, {"limit", CategoryLimit(d_.cfg)}};
         }
         if (action == "set") {
           // The model may send an id or a name; cat is what the rest of the action uses, and it
           // is also what the result reports.
           auto [cat, found] = lib->FindCategory(id);
           if (!found) return Fail("没有这个分类：{}", id);
           if (!name && !description) return Fail("没有要修改的字段");
           // SetCategoryInfo takes both values at once, so the stored ones are read first and then
           // replaced by what was given. With only a new name, the old description is written
           // back; without this step it would be lost.
           std::string curName, curDesc;
           for (const auto& c : TRY(lib->Categories())) {
             if (c.id == cat) curName = c.name, curDesc = c.description;
           }
           if (name) curName = *name;
           if (description) curDesc = *description;
           TRY(lib->SetCategoryInfo(ctx, cat, curName, curDesc));
           return JSON{{"description", curDesc}, {"name", curName}, {"updated", cat}};
         }
         if (action == "merge") {
           int moved = TRY(lib->MergeCategory(ctx, from, to));
           // Repeats from and to as the model wrote them; "moved" is the count reported by the
           // library.
           return JSON{{"into", to}, {"merged", from}, {"moved", moved}};
         }
         if (action == "delete") {
           // The tool does not count articles itself; if DeleteCategory refuses, its error is
           // returned to the model.
           TRY(lib->DeleteCategory(ctx, id));
           return JSON{{"deleted", id}};
         }
         return Fail("未知的 action：{}", textutil::Quote(action));
       }});
}

// The check itself is done by the collector; the library is used here only to turn the ref into an
// article id. That happens first, so a wrong ref is reported even when no collector is running.
void Registry::ToolRecheck() {
  Add({.name = "recheck",
       .description =
           "复查一篇已收藏的文章：文件和图片是否完整；online=true 时重新抓取原文，对比内容是否一致、"
           "原文是否已被删除。不消耗模型 token。",
       .schema = Obj({{.name = "ref", .type = "string", .description = "文章序号或 id", .required = true},
                      {.name = "online", .type = "boolean", .description = "是否联网对比原文，默认 false"}}),
       .run = [this](const Context& ctx, const Trust*, std::string_view raw) -> Result<JSON> {
         std::string ref;
         bool online = false;
         TRY(Decode(raw, [&](const Args& a) { return First(a.Get("ref", ref), a.Get("online", online)); }));
         std::shared_ptr<library::Finding> lib = TRY(this->Lib());
         auto article = TRY(library::ResolveRef(*lib, ref));
         // Without a collector nothing can fetch or compare; the core always attaches one.
         if (!d_.col) return Fail("收藏器未启动");
         auto r = TRY(d_.col->Recheck(ctx, article.id, online));
         JSON out = {{"seq", r.seq}, {"title", r.title}, {"ok", r.ok}, {"issues", r.issues}};
         // Looks at the result and not at the online argument: the comparison is shown only when
         // Recheck supplies one.
         if (r.online) {
           JSON o = {{"state", collect::ToText(r.online->state)},
                     {"similarity", r.online->similarity},
                     {"local_chars", r.online->localChars},
                     {"remote_chars", r.online->remoteChars}};
           if (!r.online->note.empty()) o["note"] = r.online->note;
           out["online"] = std::move(o);
         }
         return out;
       }});
}

// Goes through the issues of one report, keeps those of the wanted kind and returns a page of
// them. Its "next_offset" is meant to be sent back as offset for the following page.
void Registry::ToolAudit() {
  Add({.name = "audit",
       .description = "只读体检整个笔记库（索引与目录是否一致、元数据、图片引用、孤立目录等），返回各类问题的"
                      "数量和具体问题；"
                      "ref 是文章序号或目录，fix 是 fix 工具能处理的修复类型。kind 只看一类，offset 翻页。",
       .schema = Obj({{.name = "limit", .type = "integer", .description = "返回的问题条数，默认 12，最多 30"},
                      {.name = "kind", .type = "string", .description = "只看这一类问题，如 duplicate_title"},
                      {.name = "offset", .type = "integer", .description = "跳过前 n 条（翻页）"}}),
       .run = [this](const Context& ctx, const Trust*, std::string_view raw) -> Result<JSON> {
         int64_t limit = 0, offset = 0;
         std::string kind;
         // A malformed argument should not stop a read-only look: go on with what was read.
         (void)Decode(raw, [&](const Args& a) {
           // First evaluates all three reads before it reports a failure, so a badly typed limit
           // does not keep kind and offset from being used.
           return First(a.Get("limit", limit), a.Get("kind", kind), a.Get("offset", offset));
         });
         std::shared_ptr<library::Editing> lib = TRY(this->Lib());
         auto report = TRY(lib->AuditCached(ctx, kAuditMaxAge));
         if (limit <= 0) limit = 12;
         limit = std::min<int64_t>(limit, 30);
         // A negative offset would otherwise shift the page test below and shorten the page.
         offset = std::max<int64_t>(offset, 0);
         JSON issues = JSON::array();
         // Counts matching issues over the whole report, also those outside the page; the test for
         // a further page needs that number.
         int64_t kept = 0;
         for (const auto& issue : report->issues) {
           // Compared as text, so an unknown kind is no error: it simply matches no issue.
           if (!kind.empty() && library::ToText(issue.kind) != kind) continue;
           ++kept;
           // With offset 12 and limit 12, issues 13 to 24 are written. The loop skips the rest
           // instead of stopping, so that kept goes on counting.
           if (kept <= offset || kept > offset + limit) continue;
           JSON i = {{"kind", library::ToText(issue.kind)}, {"sev", library::ToText(issue.severity)}};
           std::string ref = IssueRef(*lib, issue, 80);
           if (!ref.empty()) i["ref"] = ref;
           i["msg"] = Cut(issue.message, 140);
           // Present only when a repair exists; the text is the kind that the fix tool takes.
           if (issue.fixable) i["fix"] = library::ToText(*issue.fixable);
           issues.push_back(std::move(i));
         }
         // Read now, because issues is moved into the result below and can't be asked for its size
         // afterwards.
         int64_t taken = static_cast<int64_t>(issues.size());
         // By the kinds' texts, in their order, as the model has always read them.
         std::map<std::string, int64_t> counts;
         for (const auto& [k, n] : report->counts) counts.emplace(library::ToText(k), n);
         int64_t total = 0;
         if (!kind.empty()) {
           auto it = counts.find(kind);
           // The report's own count can be higher than the number of issues it lists, so the
           // larger one is used: 50 listed and 80 counted give 80. A kind missing from the counts
           // falls back to kept.
           total = std::max(kept, it == counts.end() ? 0 : it->second);
         } else {
           for (const auto& [k, n] : counts) total += n;
         }
         JSON out = {{"articles", report->articles},
                     {"counts", std::move(counts)},
                     {"healthy", report->healthy},
                     {"issues", std::move(issues)}};
         // With 30 matches, offset 12 and 12 taken, 30 > 24, so the next page starts at 24. That
         // page takes 6, 30 > 30 is false, and the key is left out, which tells the model to stop.
         if (kept > offset + taken) out["next_offset"] = offset + taken;
         out["total_issues"] = total;
         if (report->truncated) out["truncated"] = true;
         return out;
       }});
}

// Planning and repairing are the same library call with a different flag, and the result has the
// same form for both, so the model can show the plan before it asks for the real run.
void Registry::ToolFix() {
  Add({.name = "fix",
       .description = "自动修复库问题（audit 里标注 fix 的那些）。默认 dry_run=true 只返回计划，确认后再 "
                      "dry_run=false 执行。",
       .schema = Obj({{.name = "kind",
                       .type = "string",
                       .description = "修复类型",
                       .enumValues = {"recount", "add_orphans", "prune_url_index", "fill_url_index",
                                      "remove_ds_store", "rename_summary_typo", "rebuild_metadata",
                                      "align_category", "restore_missing", "drop_dead_entries"},
                       .required = true},
                      {.name = "dry_run", .type = "boolean", .description = "只预演，默认 true"}}),
       .run = [this](const Context& ctx, const Trust*, std::string_view raw) -> Result<JSON> {
         std::string kind;
         // Keeps "not given" apart from false, so that leaving the argument out gives a plan and
         // changes are made only on an explicit false.
         std::optional<bool> dryRun;
         TRY(Decode(raw,
                    [&](const Args& a) { return First(a.Get("kind", kind), a.Get("dry_run", dryRun)); }));
         std::shared_ptr<library::Editing> lib = TRY(this->Lib());
         auto fixed = lib->Fix(ctx, kind, dryRun.value_or(true));
         if (!fixed) return Fail(fixed.error().error);
         JSON actions = JSON::array();
         for (size_t i = 0; i < fixed->actions.size() && i < kFixActionsShown; ++i) {
           actions.push_back(
               JSON{{"target", fixed->actions[i].target}, {"detail", fixed->actions[i].detail}});
         }
         // The size is made signed before subtracting: 40 actions give 25 more, while 10 give -5,
         // which becomes 0. Unsigned numbers would wrap round instead.
         int64_t more = std::max<int64_t>(0, static_cast<int64_t>(fixed->actions.size()) - kFixActionsShown);
         // "dry_run" and "kind" are taken from the library's result and not from the arguments, so
         // they describe the run that took place.
         return JSON{{"actions", std::move(actions)},
                     {"applied", fixed->applied},
                     {"commit", fixed->commit},
                     {"dry_run", fixed->dryRun},
                     {"kind", library::ToText(fixed->kind)},
                     {"more", more}};
       }});
}

void Registry::ToolGit() {
  Add({.name = "git",
       .description = "笔记库的 Git 状态（分支、领先/落后、未提交的改动、推送状态），或手动同步"
                      "（能快进时拉取，本地有领先的提交时推送）。",
       .schema = Obj({{.name = "action",
                       .type = "string",
                       .description = "status（默认）或 sync",
                       .enumValues = {"status", "sync"}}}),
       .run = [this](const Context& ctx, const Trust*, std::string_view raw) -> Result<JSON> {
         // Stays empty when the arguments can't be read, and the call then answers with the
         // status. Only the exact word "sync" starts a sync.
         std::string action;
         (void)Decode(raw, [&](const Args& a) { return a.Get("action", action); });
         std::shared_ptr<library::Syncing> lib = TRY(this->Lib());
         // The library's to_json fills a plain nlohmann::json, which keeps its keys sorted; it is
         // converted to the tools' JSON type on return.
         nlohmann::json out;
         if (action == "sync") {
           auto synced = lib->GitSync(ctx);
           // A sync can fail as a whole and then returns just the error text; the status branch
           // has no such failure to handle.
           if (!synced) return Fail(synced.error().error);
           library::to_json(out, *synced);
         } else {
           library::to_json(out, lib->GitStatus(ctx));
         }
         return JSON(out);
       }});
}

}  // namespace orvane::agent
