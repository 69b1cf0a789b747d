// Read-only looks through the capture machinery: what a link would give, and whether a stored
// article is still whole and still matches its page. Neither creates a job or changes the library,
// so both run on the caller's thread beside the worker.
#include <fmt/format.h>
#include <re2/re2.h>

#include "base/file.h"
#include "base/utf8.h"
#include "collect/pipeline.h"
#include "library/library.h"
#include "library/cache/search.h"
#include "textutil/runes.h"
#include "textutil/text.h"
#include "textutil/url.h"

namespace orvane::collect {
namespace {

constexpr int kExcerptChars = 240;
constexpr int64_t kShortTextChars = 80;
constexpr double kSameSimilarity = 0.85;

int64_t chars(std::string_view s) { return static_cast<int64_t>(utf8::Count(s)); }

bool isWeb(std::string_view link) { return textutil::runes::Lower(link).starts_with("http"); }

config::Config settings(const Deps& d) { return d.Cfg ? d.Cfg->Get() : config::Config{}; }

}  // namespace

Result<Preview> Collector::Peek(const Context& ctx, std::string_view link) {
  std::string url = textutil::CleanURL(link);
  if (url.empty()) return Fail("链接无法识别");
  Preview p{.URL = url, .Kind = std::string(fetch::KindOf(url))};
  auto lib = d_.Lib ? d_.Lib() : nullptr;
  if (lib) p.InLibrary = lib->LookupURL(url);

  fetch::Fetcher fetcher = NewFetcher(d_, settings(d_));
  FetcherCloser closer{fetcher};
  fetch::Outcome out = fetcher.Fetch(ctx, url);
  p.Verdict = out.verdict;
  p.Message = out.message;
  if (!out.OK()) return p;

  p.Method = out.page->method;
  auto art = extract::Extract(*out.page, url);
  if (!art) {
    p.Verdict = std::string(fetch::kVerdictEmpty);
    p.Message = "页面里没有找到正文";
    return p;
  }
  p.Title = art->title;
  p.Author = art->author;
  p.Source = art->source;
  p.Published = art->published;
  p.Words = CountCJK(art->markdown);
  p.Images = static_cast<int64_t>(art->images.size());
  p.Excerpt = textutil::Truncate(textutil::Squash(library::PlainText(art->markdown)), kExcerptChars);
  if (!p.InLibrary && lib) p.InLibrary = LookupSource(*lib, *art);
  return p;
}

Result<RecheckReport> Collector::Recheck(const Context& ctx, std::string_view id, bool online) {
  auto lib = d_.Lib ? d_.Lib() : nullptr;
  if (!lib) return Fail("还没有设置笔记库");
  library::ArticleRef a = TRY(lib->Get(id));
  RecheckReport r{.Seq = a.Seq, .Title = a.Title};
  std::filesystem::path folder = lib->AbsDir(a.Directory);
  for (const char* name : {"article.md", "metadata.toml", "summary.md"}) {
    std::error_code ec;
    if (!std::filesystem::exists(folder / name, ec) || ec) r.Issues.push_back(std::string("缺少文件 ") + name);
  }
  auto md = ReadFile(folder / "article.md");
  if (!md) {
    r.OK = false;
    return r;
  }
  if (!md->starts_with("# ")) r.Issues.push_back("article.md 开头不是「# 标题」");

  // Targets with a blank or a ")" are not image references of ours and are left alone.
  static const RE2 kImage(R"(!\[[^\]]*\]\(([^)\s]+)\))");
  int missing = 0, remote = 0;
  re2::StringPiece input(*md);
  std::string target;
  while (RE2::FindAndConsume(&input, kImage, &target)) {
    if (isWeb(target)) {
      ++remote;
      continue;
    }
    std::error_code ec;
    if (!std::filesystem::exists(folder / target, ec) || ec) ++missing;
  }
  if (missing > 0) r.Issues.push_back(fmt::format("{} 张图片文件缺失", missing));
  if (remote > 0) r.Issues.push_back(fmt::format("{} 张图片仍是远程链接（可重新收藏以保存到本地）", remote));

  std::string plain = library::PlainText(*md);
  if (chars(plain) < kShortTextChars) r.Issues.push_back("正文很短，可能没抓全");

  if (online) {
    r.Online = CompareOnline(ctx, a, plain, *md);
    if (r.Online->State == "gone") r.Issues.push_back("原文已被删除或无法访问（本地副本是唯一备份）");
    if (r.Online->State == "changed")
      r.Issues.push_back(fmt::format("原文与本地内容差异较大（相似度 {:.0f}%）", r.Online->Similarity * 100));
  }
  r.OK = r.Issues.empty();
  return r;
}

OnlineCheck Collector::CompareOnline(const Context& ctx, const library::ArticleRef& a, std::string_view plain,
                                     std::string_view markdown) {
  OnlineCheck c{.LocalChars = chars(plain)};
  if (!isWeb(a.URL)) {
    c.Note = "没有原文链接";
    return c;
  }
  fetch::Fetcher fetcher = NewFetcher(d_, settings(d_));
  FetcherCloser closer{fetcher};
  fetch::Outcome out = fetcher.Fetch(ctx, a.URL);
  if (out.verdict == fetch::kVerdictGone) {
    c.State = "gone";
    c.Note = out.message;
    return c;
  }
  if (!out.OK()) {
    c.State = out.verdict == fetch::kVerdictError ? "error" : "blocked";
    c.Note = out.message;
    return c;
  }
  auto art = extract::Extract(*out.page, a.URL);
  if (!art) {
    c.State = "error";
    c.Note = "原文页面解析失败";
    return c;
  }
  c.RemoteChars = chars(library::PlainText(art->markdown));
  c.Similarity = library::Similarity(markdown, art->markdown);
  c.State = c.Similarity >= kSameSimilarity ? "same" : "changed";
  return c;
}

}  // namespace orvane::collect
