// Local summaries of generated articles of about 10 KB, 200 KB and 2 MB: parsing the Markdown,
// the extraction with tags and section notes, the digest the model would be shown, and
// summary.md. Time per article and peak memory. Reports; asserts nothing.
//
//   summarize_bench [RUNS]   (runs per size, default 20; the 2 MB article runs a quarter as often)
#include <fmt/format.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>

#include "summarize/summarize.h"

namespace {

using namespace orvane;
using Clock = std::chrono::steady_clock;

// Chinese and English paragraphs with figures, headings at two levels, code blocks, tables and
// images, repeated with varying numbers until the size is reached.
std::string Article(size_t bytes) {
  std::string md = "# 生成的长文\n\n这是一篇用来测量本地摘要速度的文章，收录于 2026 年。\n\n";
  for (int chapter = 1; md.size() < bytes; ++chapter) {
    md += fmt::format("## 第 {} 章 城市与数据\n\n", chapter);
    md += fmt::format("第 {} 章的开头说明了要点：去年的投入增长了 {}%，覆盖 {} 个社区。", chapter,
                      chapter % 40 + 3, chapter * 7);
    md += "这一段继续讨论背景，没有具体数字，只是铺陈上下文和观点。The team shipped version " +
          std::to_string(chapter) + ".2 to 1,200 users in March. ";
    md += "More context follows here without figures, to pad the paragraph the way real prose does.\n\n";
    for (int sub = 1; sub <= 2; ++sub) {
      md += fmt::format("### {}.{} 细节\n\n", chapter, sub);
      md += "![图](orvane-img:1)\n\n| 项目 | 数值 |\n|---|---|\n| 成本 | " + std::to_string(chapter * 13) +
            " 万元 |\n\n";
      md += "```python\n";
      for (int line = 0; line < 12; ++line)
        md += fmt::format("value_{} = compute({})\n", line, line * chapter);
      md += "```\n\n";
      md += "> 引用一句话作为小结，说明这一节的结论。\n\n";
    }
  }
  return md;
}

long PeakKB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return 0;
}
long CurrentKB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::stoi(argv[1]) : 20;
  fmt::print("local summary (parse, extraction, digest at 30000 characters, summary.md)\n");
  for (size_t size : {size_t{10'000}, size_t{200'000}, size_t{2'000'000}}) {
    std::string md = Article(size);
    extract::Article article;
    article.title = "生成的长文";
    article.url = "https://example.com/a";
    summarize::SummarizeOptions opts;
    opts.mode = summarize::Mode::Extractive;
    opts.tagCandidates = {"城市", "数据", "成本", "python", "社区"};
    int n = size >= 2'000'000 ? std::max(1, runs / 4) : runs;
    double best = 1e18;
    long rssBefore = CurrentKB();
    std::ofstream("/proc/self/clear_refs") << "5";
    size_t digestChars = 0, outBytes = 0;
    for (int i = 0; i < n; ++i) {
      auto start = Clock::now();
      summarize::Doc doc = summarize::ParseDoc(md);
      summarize::Result r = summarize::Summarize(Context(), nullptr, article, doc, opts);
      summarize::Digest digest = summarize::BuildDigest(article.title, doc, 0);
      std::string out = summarize::RenderSummaryMD(article, doc, r, {});
      best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      digestChars = digest.text.size();
      outBytes = out.size();
    }
    fmt::print(
        "  {:>9} bytes: {:8.2f} ms (best of {}), peak memory +{:.1f} MiB, digest {} bytes, summary.md {} "
        "bytes\n",
        md.size(), best, n, static_cast<double>(PeakKB() - rssBefore) / 1024, digestChars, outBytes);
  }
  return 0;
}
