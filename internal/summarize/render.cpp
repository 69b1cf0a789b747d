/*
 * Writes summary.md from the article's metadata, its parsed sections and the summary result. Parts
 * without content are left out, except the one-line heading and the closing notes, which are
 * always printed. The structure table is worked out again from the document, and the conclusions
 * are joined to it by section number.
 */
#include <fmt/format.h>

#include "summarize/summarize.h"
#include "textutil/runes.h"
#include "textutil/text.h"

namespace orvane::summarize {

namespace {

std::string OneLine(std::string_view text) { return textutil::Squash(text); }

// A bare "|" would end the cell early and shift the columns, so "a|b" becomes "a\|b".
std::string Cell(std::string_view text) {
  std::string out;
  for (char c : OneLine(text)) {
    if (c == '|')
      out += "\\|";
    else
      out += c;
  }
  return out;
}

}  // namespace

std::string RenderSummaryMD(const extract::Article& article, const Doc& doc, const Result& result,
                            const RenderInfo& info) {
  namespace runes = textutil::runes;
  std::string out = "# " + article.title + "\n\n";

  out += "## 一句话\n";
  // Falls back to the full summary; with neither, the heading stands over an empty line.
  if (!textutil::TrimSpace(result.oneLiner).empty())
    out += OneLine(result.oneLiner);
  else if (!textutil::TrimSpace(result.summary).empty())
    out += OneLine(result.summary);
  out += "\n\n";

  // Must be the same selection that numbered the digest, or conclusions land beside the wrong
  // titles.
  std::vector<SectionRef> refs = detail::TableSections(doc.sections, doc.topLevel);
  if (!refs.empty()) {
    int chapters = 0, subs = 0;
    for (const SectionRef& r : refs) (r.level == doc.topLevel ? chapters : subs)++;
    out += fmt::format("## 结构（{} 章", chapters);
    if (subs >= 1) out += fmt::format("，含 {} 个小节", subs);
    out += "）\n| 章 | 主题 | 关键结论 |\n| --- | --- | --- |\n";
    int k = 0;
    // The label counts chapters and differs from r.n: levels 2, 3, 2 give 01, 01 小节, 02 for the
    // sections 1, 2, 3.
    for (const SectionRef& r : refs) {
      std::string label;
      if (r.level == doc.topLevel)
        label = fmt::format("{:02d}", ++k);
      else
        label = fmt::format("{:02d} 小节", k);
      auto note = result.sectionNotes.find(r.n);
      std::string noteCell =
          note == result.sectionNotes.end() || note->second.empty() ? "—" : Cell(note->second);
      out += fmt::format("| {} | {} | {} |\n", label, Cell(r.title), noteCell);
    }
    out += "\n";
  }

  if (!result.keyPoints.empty()) {
    out += "## 关键判断与数据\n";
    for (const std::string& p : result.keyPoints) out += "- " + OneLine(p) + "\n";
    out += "\n";
  }

  out += "## 成文说明\n";
  std::string source = article.source;
  // The author is not repeated when the source already contains the name.
  if (!article.author.empty() && source.find(article.author) == std::string::npos)
    source += "（作者：" + article.author + "）";
  if (!source.empty()) out += "- 来源：" + source + "\n";
  if (article.url.starts_with("http")) out += "- 原文：" + article.url + "\n";
  std::string date;
  if (!article.published.empty()) date = "发布：" + article.published + "；";
  if (!info.collectedAt.empty()) date += "收藏：" + info.collectedAt;
  // Without a collection date the separator is left dangling. It takes several bytes, hence the
  // size of the literal.
  if (date.ends_with("；")) date.resize(date.size() - std::string_view("；").size());
  if (!date.empty()) out += "- " + date + "\n";
  std::string images = "无配图";
  if (info.savedImages + info.linkedImages > 0) {
    images = fmt::format("图片 {} 张已保存到本地", info.savedImages);
    if (info.linkedImages >= 1) images += fmt::format("，另有 {} 张保留原链接", info.linkedImages);
  }
  out += fmt::format("- 篇幅：约 {} 字；{}\n", info.words, images);
  if (result.FromModel())
    out +=
        fmt::format("- 摘要方式：模型归纳（{} 次调用，输入 {} / 输出 {} tokens），章节标题与统计由程序生成\n",
                    result.calls, result.promptTokens, result.completionTokens);
  else
    out += "- 摘要方式：生成失败，可在 Orvane 里点「重新生成摘要」重试\n";
  return out;
}

}  // namespace orvane::summarize
