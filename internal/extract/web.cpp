// Any other web page: the readable-content search finds the article, the converter turns it
// into Markdown, and the page's main containers stand in when the search finds too little.
#include "extract/internal.h"
#include "extract/readable.h"
#include "fetch/fetch.h"
#include "html/node.h"
#include "textutil/ascii.h"
#include "textutil/text.h"

namespace orvane::extract {

namespace {

constexpr size_t kFallbackBelow = 80;  // characters of body that call for the fallback
// Once the body is this long the fallback tries no further containers; between the two limits it
// still looks for a longer one.
constexpr size_t kFallbackEnough = 200;

size_t BodySize(const htmlmd::Conversion& c) { return CharCount(textutil::TrimSpace(c.markdown)); }

// Fewer pictures than this around the article are not worth a warning when they go: an author's
// portrait or a banner beside the text is often all there is.
constexpr int kPicturesWorthWarning = 3;

}  // namespace

std::string PicturesDroppedWarning(int shown, int kept) {
  return "正文图片可能不全：页面上的 " + std::to_string(shown) + " 张图片只保留了 " + std::to_string(kept) +
         " 张";
}

namespace {}  // namespace

// Removes navigation, forms, side matter and the like below root. The tree itself changes, so a
// caller must first read whatever it still needs from those parts. root is never removed, because
// the walk starts at the node after it.
void PruneBoilerplate(html::Node& root) {
  std::vector<html::Node*> doomed;
  for (html::Node* n = root.Next(&root); n != nullptr;) {
    if (n->IsElement()) {
      std::string_view role = n->Attr("role");
      const std::string& tag = n->Tag();
      if (tag == "nav" || tag == "form" || tag == "aside" || tag == "dialog" || tag == "footer" ||
          tag == "iframe" || role == "navigation" || role == "banner" || role == "complementary" ||
          role == "contentinfo") {
        // Only noted here, as detaching now would cut the walk off from the next node. Skipping
        // the children keeps nested matches off the list; they leave with their ancestor.
        doomed.push_back(n);
        n = n->NextSkipChildren(&root);
        continue;
      }
    }
    n = n->Next(&root);
  }
  for (html::Node* n : doomed) n->Detach();
}

Result<Article> FromWeb(const Context& ctx, const fetch::Page& page, std::string_view url) {
  auto parsed = page.Doc(ctx);
  // Checked before the result, so a cancelled context reports its own error instead of
  // ErrNoContent.
  TRY(ctx.Err());
  if (!parsed || *parsed == nullptr) return Fail(ErrNoContent);
  html::Node& doc = **parsed;
  std::string host = HostOf(page.url);
  if (host.empty()) host = HostOf(url);

  Readable found = ReadArticle(ctx, doc);
  TRY(ctx.Err());
  // Without content the search's title, byline and other finds are discarded too, leaving the meta
  // tags below to supply them.
  if (found.content == nullptr) found = Readable{};

  Article a;
  a.kind = "web";
  a.title = FirstNonEmpty(
      {found.title, MetaContent(doc, "og:title"), MetaContent(doc, "twitter:title"), fetch::TitleOf(&doc)});
  a.author = CleanByline(
      FirstNonEmpty({found.byline, MetaContent(doc, "author"), MetaContent(doc, "article:author")}));
  std::string site = FirstNonEmpty({found.siteName, MetaContent(doc, "og:site_name")});
  a.account = site;
  if (!site.empty() && !host.empty() && !textutil::AsciiEqualFold(site, host)) {
    a.source = site + "（" + host + "）";
  } else {
    a.source = !host.empty() ? host : site;
  }
  a.description =
      FirstNonEmpty({found.excerpt, MetaContent(doc, "og:description"), MetaContent(doc, "description")});
  if (found.published) {
    a.published = FmtTime(*found.published);
  } else if (std::string p =
                 FirstNonEmpty({MetaContent(doc, "article:published_time"),
                                MetaContent(doc, "og:article:published_time"), MetaContent(doc, "pubdate")});
             !p.empty()) {
    a.published = ParseLooseTime(p);
  }

  htmlmd::Conversion body;
  if (found.content != nullptr) body = htmlmd::Convert(ctx, *found.content, page.url);
  TRY(ctx.Err());
  // Half is enough: 5 of 10 kept gives 10 < 10 and no warning, 4 of 10 gives 8 < 10 and warns. A
  // short body is left out because the fallback may replace it, and these counts describe only the
  // search's result.
  if (BodySize(body) >= kFallbackBelow && found.pagePictures >= kPicturesWorthWarning &&
      found.keptPictures * 2 < found.pagePictures) {
    a.warnings.push_back(PicturesDroppedWarning(found.pagePictures, found.keptPictures));
  }
  if (BodySize(body) < kFallbackBelow) {
    for (const char* tag : {"article", "main", "body"}) {
      html::Node* container = fetch::FindTag(&doc, tag);
      if (container == nullptr) continue;
      PruneBoilerplate(*container);
      htmlmd::Conversion c = htmlmd::Convert(ctx, *container, page.url);
      TRY(ctx.Err());
      // Only a strictly longer text replaces the body. With 50 characters from the search, 150 in
      // article and 120 in main, article's text stays, and body is still tried because 150 is
      // below 200.
      if (BodySize(c) > BodySize(body)) body = std::move(c);
      if (BodySize(body) >= kFallbackEnough) break;
    }
    // Given for the search's own short text as well, when no container beat it.
    if (!body.markdown.empty()) a.warnings.push_back("正文识别置信度较低");
  }
  if (textutil::TrimSpace(body.markdown).empty()) return Fail(ErrNoContent);
  a.markdown = StripLeadingTitle(body.markdown, a.title);
  a.images = std::move(body.images);
  a.stats = std::move(body.stats);
  return a;
}

}  // namespace orvane::extract
