// A new model summary for an article already in the library.
#include <fmt/format.h>

#include "base/file.h"
#include "collect/internal.h"
#include "collect/pipeline.h"
#include "library/format/metadata.h"
#include "library/library.h"
#include "summarize/doc.h"
#include "summarize/summarize.h"

namespace orvane::collect {

// When the model gives no summary, this still returns a value, with the mode and warning filled in
// and the library untouched. Errors are for a missing library, model, article or text, and for a
// failed write.
Result<ResummarizeResult> Collector::Resummarize(const Context& ctx, std::string_view id) {
  auto lib = d_.lib ? d_.lib() : nullptr;
  if (!lib) return Fail("还没有设置笔记库");
  if (!d_.llm || !d_.llm->Configured("summary")) return Fail(Error(std::string(kNoSummaryModel)));
  library::ArticleRef ref = TRY(lib->Get(id));
  auto folder = lib->AbsDir(ref.directory);
  auto md = ReadFile(folder / "article.md");
  if (!md) return WrapFail(md.error(), "读取正文失败");
  extract::Article art;
  art.title = ref.title;
  art.author = ref.author;
  art.url = ref.url;
  art.source = ref.source;
  // The metadata file overrides the library's record. An empty title there is ignored, but an
  // empty author, url or source does replace the record's value.
  if (auto meta = library::format::ReadMeta(folder / "metadata.toml")) {
    if (!meta->title.empty()) art.title = meta->title;
    art.author = meta->author;
    art.url = meta->url;
    art.source = meta->source;
    art.description = meta->summary;
  }
  art.markdown = *md;
  summarize::Doc doc = summarize::ParseDoc(*md);
  config::Config cfg = d_.cfg ? d_.cfg->Get() : config::Config{};
  logx::Log log = log_.With({{"article", ref.id}});
  log.Info("resummarize start", {{"seq", ref.seq}, {"chars", static_cast<int64_t>(md->size())}});
  summarize::Result sum = summarize::Summarize(
      ctx, d_.llm.get(), art, doc,
      {.mode = summarize::Mode::LLM,
       .inputChars = static_cast<int>(cfg.collect.summaryInputChars),
       .tagCandidates = TagCandidates([&](int limit) { return lib->TagVocabulary(limit); }, {}, 60),
       .log = log});
  ResummarizeResult out{
      .mode = sum.Made(), .summary = sum.ArticleSummary(), .tags = sum.tags, .warning = sum.warning};
  // Summarize can return a summary the model did not write. Stopping here keeps it from replacing
  // the stored one.
  if (!sum.FromModel()) {
    log.Warn("resummarize failed, library left unchanged", {{"warning", sum.warning}});
    return out;
  }
  int images = 0;
  std::error_code ec;
  // A missing images folder sets ec, so the loop does not run and the count stays 0. An error
  // while stepping ends the count early instead of throwing.
  for (auto it = std::filesystem::directory_iterator(folder / "images", ec);
       !ec && it != std::filesystem::end(it); it.increment(ec))
    ++images;
  std::string summaryMD = summarize::RenderSummaryMD(
      art, doc, sum,
      {.words = CountCJK(*md), .savedImages = images, .linkedImages = 0, .collectedAt = ref.collectedAt});
  // The stored summary and tags are the same values the caller gets back in out.
  if (auto st = lib->RewriteSummary(ctx, ref.id, summaryMD, out.summary, out.tags); !st) {
    log.Error("resummarize: write back failed", {{"err", st.error()}});
    return std::unexpected(st.error());
  }
  log.Info("resummarize done", {{"tags", static_cast<int64_t>(out.tags.size())}});
  return out;
}

}  // namespace orvane::collect
