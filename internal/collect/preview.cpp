// Read-only looks through the capture machinery: what a link would give, and whether a stored
// article is still whole and still matches its page. Neither creates a job or changes the library,
// so both run on the caller's thread beside the worker.
#include <fmt/format.h>
#include <re2/re2.h>

#include "base/file.h"
#include "base/scope_exit.h"
#include "base/utf8.h"
#include "collect/internal.h"
#include "collect/pipeline.h"
#include "library/library.h"
#include "osutil/osutil.h"
#include "textutil/markdown_text.h"
#include "textutil/runes.h"
#include "textutil/text.h"
#include "textutil/url.h"

namespace orvane::collect {
namespace {

// Largest length handed to Truncate for a preview's excerpt.
constexpr int kExcerptChars = 240;
// Measured on the plain text, without markup. The test is strict: 79 characters raise the
// short-text issue, 80 do not.
constexpr size_t kShortTextChars = 80;
// Inclusive: a similarity of 0.85 is Same, 0.84 is Changed. Stricter than kAlikeContent (0.6), so
// a page at 0.7 can count as the same article there and still be reported as changed here.
constexpr double kSameSimilarity = 0.85;

bool IsWeb(std::string_view link) { return textutil::runes::Lower(link).starts_with("http"); }

config::Config Settings(const Deps& d) { return d.cfg ? d.cfg->Get() : config::Config{}; }

}  // namespace

// Fails only for an unusable link or an ended context. A page that cannot be fetched or holds no
// article still gives a Preview, whose verdict and message say why and whose article fields stay
// unset.
Result<Preview> Collector::Peek(const Context& ctx, std::string_view link) {
  // A large page's tree should not stay resident after its preview, as after a job.
  ScopeExit trim([] { (void)osutil::TrimHeapOver(0); });
  std::string url = textutil::CleanURL(link);
  if (url.empty()) return Fail("链接无法识别");
  Preview p{.url = url, .kind = std::string(fetch::ToText(fetch::KindOf(url)))};
  // An unset getter and a null library mean the same here: the preview goes on without a library
  // match.
  auto lib = d_.lib ? d_.lib() : nullptr;
  if (lib) p.inLibrary = lib->LookupURL(url);

  fetch::Fetcher fetcher = NewFetcher(Settings(d_), d_.workDir, d_.resolve, d_.pageLimit);
  // Declared after the fetcher, so on every return it is destroyed first, while the fetcher still
  // exists.
  FetcherCloser closer{fetcher};
  fetch::Outcome out = fetcher.Fetch(ctx, url);
  p.verdict = fetch::ToText(out.verdict);
  p.message = out.message;
  if (!out.OK()) return p;

  p.method = out.page->method;
  auto art = extract::Extract(ctx, *out.page, url);
  // Must come before the test of art: an extraction cut short by cancellation would otherwise be
  // reported as a page without text.
  TRY(ctx.Err());
  if (!art) {
    p.verdict = fetch::ToText(fetch::Verdict::Empty);
    p.message = "页面里没有找到正文";
    return p;
  }
  p.title = art->title;
  p.author = art->author;
  p.source = art->source;
  p.published = art->published;
  p.words = CountCJK(art->markdown);
  p.images = static_cast<int64_t>(art->images.size());
  p.excerpt = textutil::Truncate(textutil::Squash(textutil::PlainText(art->markdown)), kExcerptChars);
  // Second chance once the page has been read: the article's own data may match where the link did
  // not. A match by link stands.
  if (!p.inLibrary && lib) p.inLibrary = LookupSource(*lib, *art);
  return p;
}

// Gathers every problem it finds instead of stopping at the first. Only a missing library or an
// unknown id is an error.
Result<RecheckReport> Collector::Recheck(const Context& ctx, std::string_view id, bool online) {
  auto lib = d_.lib ? d_.lib() : nullptr;
  if (!lib) return Fail("还没有设置笔记库");
  library::ArticleRef a = TRY(lib->Get(id));
  RecheckReport r{.seq = a.seq, .title = a.title};
  std::filesystem::path folder = lib->AbsDir(a.directory);
  for (const char* name : {"article.md", "metadata.toml", "summary.md"}) {
    std::error_code ec;
    if (!std::filesystem::exists(folder / name, ec) || ec)
      r.issues.push_back(std::string("缺少文件 ") + name);
  }
  auto md = ReadFile(folder / "article.md");
  if (!md) {
    // Set by hand because the file can exist and still be unreadable, which leaves the issue list
    // empty.
    r.ok = false;
    return r;
  }
  if (!md->starts_with("# ")) r.issues.push_back("article.md 开头不是「# 标题」");

  // Targets with a blank or a ")" are not image references of ours and are left alone.
  static const RE2 kImage(R"(!\[[^\]]*\]\(([^)\s]+)\))");
  int missing = 0, remote = 0;
  re2::StringPiece input(*md);
  std::string target;
  // Each match moves input forward over the text held in md. References are counted, not files:
  // one missing image used twice adds 2.
  while (RE2::FindAndConsume(&input, kImage, &target)) {
    if (IsWeb(target)) {
      ++remote;
      continue;
    }
    std::error_code ec;
    if (!std::filesystem::exists(folder / target, ec) || ec) ++missing;
  }
  if (missing > 0) r.issues.push_back(fmt::format("{} 张图片文件缺失", missing));
  if (remote > 0) r.issues.push_back(fmt::format("{} 张图片仍是远程链接（可重新收藏以保存到本地）", remote));

  std::string plain = textutil::PlainText(*md);
  if (Chars(plain) < kShortTextChars) r.issues.push_back("正文很短，可能没抓全");

  // Only Gone and Changed become issues. A blocked or failed check says nothing about the stored
  // copy and leaves ok alone.
  if (online) {
    r.online = CompareOnline(ctx, a, plain, *md);
    if (r.online->state == OnlineState::Gone)
      r.issues.push_back("原文已被删除或无法访问（本地副本是唯一备份）");
    if (r.online->state == OnlineState::Changed)
      r.issues.push_back(fmt::format("原文与本地内容差异较大（相似度 {:.0f}%）", r.online->similarity * 100));
  }
  r.ok = r.issues.empty();
  return r;
}

std::string_view ToText(OnlineState state) {
  switch (state) {
    case OnlineState::Skipped:
      return "skipped";
    case OnlineState::Gone:
      return "gone";
    case OnlineState::Blocked:
      return "blocked";
    case OnlineState::Error:
      return "error";
    case OnlineState::Same:
      return "same";
    case OnlineState::Changed:
      return "changed";
  }
  // Reached only by a value outside the enumerators. With no default case, compilers can warn when
  // a new state is not handled.
  return "skipped";
}

// Without a web link the state keeps its default and nothing is fetched. Lengths are counted on
// plain text, while similarity compares the Markdown of both sides.
OnlineCheck Collector::CompareOnline(const Context& ctx, const library::ArticleRef& a, std::string_view plain,
                                     std::string_view markdown) {
  OnlineCheck c{.localChars = static_cast<int64_t>(Chars(plain))};
  if (!IsWeb(a.url)) {
    c.note = "没有原文链接";
    return c;
  }
  fetch::Fetcher fetcher = NewFetcher(Settings(d_), d_.workDir, d_.resolve, d_.pageLimit);
  FetcherCloser closer{fetcher};
  fetch::Outcome out = fetcher.Fetch(ctx, a.url);
  // Tested before OK(), since the general branch below would turn Gone into Blocked.
  if (out.verdict == fetch::Verdict::Gone) {
    c.state = OnlineState::Gone;
    c.note = out.message;
    return c;
  }
  if (!out.OK()) {
    c.state = out.verdict == fetch::Verdict::Error ? OnlineState::Error : OnlineState::Blocked;
    c.note = out.message;
    return c;
  }
  auto art = extract::Extract(ctx, *out.page, a.url);
  if (!art) {
    c.state = OnlineState::Error;
    c.note = "原文页面解析失败";
    return c;
  }
  c.remoteChars = static_cast<int64_t>(Chars(textutil::PlainText(art->markdown)));
  c.similarity = textutil::Similarity(markdown, art->markdown);
  c.state = c.similarity >= kSameSimilarity ? OnlineState::Same : OnlineState::Changed;
  return c;
}

}  // namespace orvane::collect
