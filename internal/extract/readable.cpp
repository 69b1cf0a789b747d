// The readable-content search.
//
// Paragraph-like nodes are scored by how much they read like prose (length, commas) and pass
// their score up to their parent and, in shrinking shares, to a few ancestors. Containers start
// from a bias by tag and by the words in their class and id, and lose what their links weigh.
// The best container, with those of its siblings that look like part of the same article,
// becomes the content, which is then cleaned of the clutter that articles carry. A page where
// that yields too little text is tried again with fewer removals.
#include "extract/readable.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/nesting.h"
#include "html/node.h"
#include "textutil/ascii.h"
#include "textutil/text.h"

namespace orvane::extract {

namespace {

using html::Node;

constexpr size_t kTopCandidates = 5;
constexpr int kCharThreshold = 500;
constexpr int kMinParagraphChars = 25;

// ---- small text helpers ----

using textutil::AsciiLower;
using textutil::IsAsciiSpace;
using textutil::OneOf;
using textutil::TrimAscii;

// White space runs (ASCII and no-break space) become one space; the ends are trimmed.
std::string Squash(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool space = false;
  for (size_t i = 0; i < s.size(); ++i) {
    bool nbsp = s[i] == '\xC2' && i + 1 < s.size() && s[i + 1] == '\xA0';
    if (IsAsciiSpace(s[i]) || nbsp) {
      space = true;
      if (nbsp) ++i;
      continue;
    }
    if (space && !out.empty()) out += ' ';
    space = false;
    out += s[i];
  }
  return out;
}

int WordCount(std::string_view s) {
  int words = 0;
  bool in = false;
  for (char c : s) {
    bool space = IsAsciiSpace(c);
    if (!space && !in) ++words;
    in = !space;
  }
  return words;
}

// Characters as a reader counts them: code points, with each run of white space as one.
struct TextCount {
  double chars = 0;
  int commas = 0;
};

TextCount CountText(std::string_view s) {
  TextCount t;
  bool space = true;  // leading white space does not count
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if ((c & 0xC0) == 0x80) continue;  // continuation byte
    if (IsAsciiSpace(s[i])) {
      if (!space) t.chars += 1;
      space = true;
      continue;
    }
    space = false;
    t.chars += 1;
    if (c == ',') {
      ++t.commas;
    } else if (s.compare(i, 3, "\xEF\xBC\x8C") == 0 || s.compare(i, 3, "\xE3\x80\x81") == 0) {  // ， 、
      ++t.commas;
    }
  }
  return t;
}

// ---- hints in class names and ids ----

const RE2& UnlikelyHint() {
  static const RE2 kRe(
      "(?i)ad-break|agegate|banner|breadcrumb|combx|comment|community|consent|cookie|cover-wrap|disqus|extra|"
      "footer|gdpr|header|legends|menu|modal|newsletter|pager|pagination|popup|recommend|related|remark|"
      "replies|"
      "rss|shoutbox|sidebar|skyscraper|social|sponsor|subscribe|supplemental|toolbar|yom-remote");
  return kRe;
}

const RE2& MaybeHint() {
  static const RE2 kRe("(?i)and|article|body|column|content|main|shadow");
  return kRe;
}

const RE2& PositiveHint() {
  static const RE2 kRe(
      "(?i)article|body|content|entry|hentry|h-entry|main|page|pagination|post|text|blog|story|rich_media");
  return kRe;
}

const RE2& NegativeHint() {
  static const RE2 kRe(
      "(?i)-ad-|hidden|^hid$| hid$| hid |^hid |banner|combx|comment|com-|contact|copyright|footer|gdpr|"
      "masthead|media|meta|outbrain|promo|recommend|related|scroll|share|shoutbox|sidebar|skyscraper|sponsor|"
      "shopping|tags|widget");
  return kRe;
}

const RE2& BylineHint() {
  static const RE2 kRe("(?i)byline|author|dateline|writtenby|p-author");
  return kRe;
}

const RE2& ShareHint() {
  static const RE2 kRe("(?i)(\\b|_)(share|sharedaddy)(\\b|_)");
  return kRe;
}

const RE2& VideoHost() {
  static const RE2 kRe(
      "(?i)//"
      "(www\\.)?((dailymotion|youtube|youtube-nocookie|player\\.vimeo|v\\.qq|bilibili|live\\.bilibili)\\.com|"
      "(archive|upload\\.wikimedia)\\.org|player\\.twitch\\.tv)");
  return kRe;
}

std::string ClassAndID(const Node& n) {
  std::string s(n.Attr("class"));
  s += ' ';
  s += n.Attr("id");
  return s;
}

// +25 or -25 for each of class and id that carries a positive or negative hint.
int ClassWeight(const Node& n) {
  int weight = 0;
  for (std::string_view attr : {n.Attr("class"), n.Attr("id")}) {
    if (attr.empty()) continue;
    re2::StringPiece piece(attr.data(), attr.size());
    if (RE2::PartialMatch(piece, NegativeHint())) weight -= 25;
    if (RE2::PartialMatch(piece, PositiveHint())) weight += 25;
  }
  return weight;
}

// ---- element classes ----

bool IsHeading(std::string_view tag) { return OneOf(tag, {"h1", "h2", "h3", "h4", "h5", "h6"}); }

// Elements that start a block of their own: a div holding none of them reads as a paragraph.
bool IsBlockish(std::string_view tag) {
  return OneOf(
      tag, {"address",  "article",    "aside",  "blockquote", "details", "dialog", "dd",   "div", "dl", "dt",
            "fieldset", "figcaption", "figure", "footer",     "form",    "h1",     "h2",   "h3",  "h4", "h5",
            "h6",       "header",     "hgroup", "hr",         "img",     "li",     "main", "nav", "ol", "p",
            "pre",      "section",    "table",  "ul",         "picture", "video"});
}

bool HasBlockChild(const Node& n) {
  for (const Node* c = n.FirstChild(); c != nullptr; c = c->NextSibling()) {
    if (c->IsElement() && IsBlockish(c->Tag())) return true;
  }
  return false;
}

bool InsideAny(const Node& n, std::initializer_list<std::string_view> tags) {
  for (const Node* p = n.Parent(); p != nullptr; p = p->Parent()) {
    if (p->IsElement() && OneOf(p->Tag(), tags)) return true;
  }
  return false;
}

// Names of formula markup: MathJax and KaTeX containers, math fallback pictures.
bool NamesFormula(const Node& n) {
  static const RE2 kRe("(?i)math|katex|formula|latex|equation");
  std::string_view cls = n.Attr("class");
  return !cls.empty() && RE2::PartialMatch(re2::StringPiece(cls.data(), cls.size()), kRe);
}

// A picture of a formula: pages draw formulas as images whose alt text is the TeX source,
// often marked aria-hidden because a hidden MathML copy serves screen readers. A reader sees
// the picture, so it is article text.
bool IsFormulaPicture(const Node& n) {
  if (!n.IsElement("img")) return false;
  if (NamesFormula(n)) return true;
  static const RE2 kTeX(R"(\\[A-Za-z]+)");
  std::string_view alt = n.Attr("alt");
  return RE2::PartialMatch(re2::StringPiece(alt.data(), alt.size()), kTeX);
}

// aria-hidden hides an element from screen readers, not from the eye. What it marks is mostly
// decoration (icons, duplicated labels), except the pictures that stand for formulas and the
// fallbacks shown in place of hidden markup.
bool SparedFromAriaHidden(const Node& n) {
  if (n.HasClass("fallback-image") || IsFormulaPicture(n)) return true;
  if (!n.HasChildren()) return false;
  bool formula = false;
  for (const Node* c = n.Next(&n); c != nullptr; c = c->Next(&n)) {
    if (c->IsText() && !TrimAscii(c->Data()).empty()) return false;
    formula = formula || IsFormulaPicture(*c);
  }
  return formula;
}

bool IsHidden(const Node& n) {
  if (n.HasAttr("hidden")) return true;
  if (n.Attr("aria-hidden") == "true" && !SparedFromAriaHidden(n)) return true;
  std::string style = AsciiLower(n.Attr("style"));
  if (style.empty()) return false;
  std::erase_if(style, [](char c) { return IsAsciiSpace(c); });
  return style.find("display:none") != std::string::npos ||
         style.find("visibility:hidden") != std::string::npos;
}

// An image whose width or height attribute says it is a button or an icon.
bool IconSized(const Node& img) {
  for (std::string_view attr : {"width", "height"}) {
    std::string_view v = TrimAscii(img.Attr(attr));
    if (v.empty() || v[0] < '0' || v[0] > '9') continue;
    int px = 0;
    for (size_t i = 0; i < v.size() && v[i] >= '0' && v[i] <= '9' && px <= 48; ++i)
      px = px * 10 + (v[i] - '0');
    if (px <= 48) return true;
  }
  return false;
}

// An image that shows the article, not a button, an icon or the face of a link to another
// page (the thumbnail of a teaser): neither a formula, nor declared icon-sized, nor inside a
// link that leads off the page. A link to the picture itself (full size, lightbox) still
// frames the picture.
bool IsArticlePicture(const Node& img) {
  if (!img.IsElement("img") || IsFormulaPicture(img) || IconSized(img)) return false;
  if (const Node* link = img.Closest("a"); link != nullptr) {
    static const RE2 kPictureFile(R"((?i)^#|\.(?:jpe?g|png|gif|webp|avif)(?:$|[?#]))");
    std::string_view href = TrimAscii(link->Attr("href"));
    if (!RE2::PartialMatch(re2::StringPiece(href.data(), href.size()), kPictureFile)) return false;
  }
  return true;
}

// Whether a part holds a picture of the article: a figure, a picture or video element, or an
// article picture. Share bars hold only buttons; figures whose class says they can be shared
// ("fig--has-shares") are pictures.
bool HoldsPicture(const Node& n) {
  for (const Node* c = &n; c != nullptr; c = c->Next(&n)) {
    if (!c->IsElement()) continue;
    const std::string& tag = c->Tag();
    if (tag == "figure" || tag == "picture" || tag == "video" || IsArticlePicture(*c)) return true;
  }
  return false;
}

// The article pictures in a part of the page that have an address of their own.
int CountPictures(const Node& n) {
  int count = 0;
  for (const Node* c = &n; c != nullptr; c = c->Next(&n)) {
    if (!IsArticlePicture(*c)) continue;
    for (std::string_view attr : {"data-src", "data-original", "data-lazy-src", "src"}) {
      std::string_view v = TrimAscii(c->Attr(attr));
      if (!v.empty() && !v.starts_with("data:")) {
        ++count;
        break;
      }
    }
  }
  return count;
}

// ---- tallies of a subtree ----

// What a subtree holds, as the scoring and the cleaning judge it.
struct Tally {
  double chars = 0;
  double linkChars = 0;  // in-page links ("#...") weigh less: they are often tables of contents
  double headingChars = 0;
  double itemChars = 0;
  int commas = 0;
  int paragraphs = 0;
  int images = 0;
  int items = 0;
  int inputs = 0;
  int embeds = 0;
  int formulas = 0;  // formulas drawn as pictures

  void Add(const Tally& o) {
    chars += o.chars;
    linkChars += o.linkChars;
    headingChars += o.headingChars;
    itemChars += o.itemChars;
    commas += o.commas;
    paragraphs += o.paragraphs;
    images += o.images;
    items += o.items;
    inputs += o.inputs;
    embeds += o.embeds;
    formulas += o.formulas;
  }
  double LinkDensity() const { return chars > 0 ? std::min(1.0, linkChars / chars) : 0; }
};

// Counts an element itself (its own tag) into a tally that already holds its children.
void CountOwnTag(const Node& n, Tally& t) {
  const std::string& tag = n.Tag();
  if (tag == "a") {
    double weight = n.Attr("href").starts_with("#") ? 0.3 : 1.0;
    t.linkChars = t.chars * weight;
  } else if (tag == "p") {
    ++t.paragraphs;
  } else if (tag == "img") {
    // A formula drawn as a picture reads as text: its alt text is the formula.
    if (IsFormulaPicture(n)) {
      t.chars += CountText(n.Attr("alt")).chars;
      ++t.formulas;
    } else {
      ++t.images;
    }
  } else if (tag == "li") {
    ++t.items;
    t.itemChars = t.chars;
  } else if (tag == "input" || tag == "select" || tag == "textarea" || tag == "button") {
    ++t.inputs;
  } else if (tag == "embed" || tag == "object" || tag == "iframe" || tag == "video") {
    ++t.embeds;
  } else if (IsHeading(tag)) {
    t.headingChars = t.chars;
  }
}

// Tallies of every element of a subtree, in one pass from the leaves up.
class Tallies {
 public:
  void Compute(const Node* root) {
    map_.clear();
    std::vector<const Node*> order;
    for (const Node* n = root; n != nullptr; n = n->Next(root)) order.push_back(n);
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
      const Node* n = *it;
      Tally own;
      if (n->IsText()) {
        TextCount tc = CountText(n->Data());
        own.chars = tc.chars;
        own.commas = tc.commas;
      } else if (n->IsElement()) {
        own = map_[n];  // the children's sum
        CountOwnTag(*n, own);
        map_[n] = own;
      } else {
        continue;
      }
      if (n != root && n->Parent() != nullptr) map_[n->Parent()].Add(own);
    }
  }
  const Tally& Of(const Node* n) const {
    static const Tally kEmpty;
    auto it = map_.find(n);
    return it == map_.end() ? kEmpty : it->second;
  }

 private:
  std::unordered_map<const Node*, Tally> map_;
};

// ---- metadata ----

struct Meta {
  std::string title, byline, siteName, excerpt, published;
};

bool IsArticleType(const nlohmann::json& type) {
  static const RE2 kRe(
      "Article|AdvertiserContentArticle|NewsArticle|AnalysisNewsArticle|AskPublicNewsArticle|"
      "BackgroundNewsArticle|"
      "OpinionNewsArticle|ReportageNewsArticle|ReviewNewsArticle|Report|SatiricalArticle|ScholarlyArticle|"
      "MedicalScholarlyArticle|SocialMediaPosting|BlogPosting|LiveBlogPosting|DiscussionForumPosting|"
      "TechArticle|"
      "APIReference");
  auto matches = [](const nlohmann::json& t) {
    return t.is_string() && RE2::FullMatch(t.get<std::string>(), kRe);
  };
  if (matches(type)) return true;
  if (type.is_array()) return std::any_of(type.begin(), type.end(), matches);
  return false;
}

std::string JSONText(const nlohmann::json& v) {
  return v.is_string() ? std::string(TrimAscii(v.get<std::string>())) : std::string();
}

// An author value: a name, a person object, or a list of them.
std::string AuthorNames(const nlohmann::json& v, int depth = 1) {
  if (TooDeep(depth)) return "";
  if (v.is_string()) return std::string(TrimAscii(v.get<std::string>()));
  if (v.is_object() && v.contains("name")) return JSONText(v["name"]);
  if (v.is_array()) {
    std::string out;
    for (const auto& a : v) {
      std::string name = AuthorNames(a, depth + 1);
      if (name.empty()) continue;
      if (!out.empty()) out += ", ";
      out += name;
    }
    return out;
  }
  return "";
}

const nlohmann::json* FindArticleObject(const nlohmann::json& v, int depth = 1) {
  if (TooDeep(depth)) return nullptr;
  if (v.is_array()) {
    for (const auto& item : v) {
      if (const auto* found = FindArticleObject(item, depth + 1)) return found;
    }
    return nullptr;
  }
  if (!v.is_object()) return nullptr;
  if (v.contains("@type") && IsArticleType(v["@type"])) return &v;
  if (v.contains("@graph")) return FindArticleObject(v["@graph"], depth + 1);
  return nullptr;
}

// Linked data larger than any real article's metadata is not read: parsed whole into a tree, it
// would take many times its size in memory.
constexpr size_t kMaxLinkedDataBytes = 512 * 1024;

size_t ChildTextBytes(const Node& n) {
  size_t bytes = 0;
  for (const Node* c = n.FirstChild(); c != nullptr; c = c->NextSibling()) bytes += c->Data().size();
  return bytes;
}

void ReadJSONLD(const Node& doc, Meta& meta) {
  for (const Node* s : doc.FindAllTag("script")) {
    if (AsciiLower(TrimAscii(s->Attr("type"))) != "application/ld+json") continue;
    // A script's content is text (its children are text nodes only).
    if (ChildTextBytes(*s) > kMaxLinkedDataBytes) continue;
    std::string text(TrimAscii(s->Text()));
    // Some pages wrap the data in a CDATA section for old XHTML readers.
    if (text.starts_with("<![CDATA[") && text.ends_with("]]>")) text = text.substr(9, text.size() - 12);
    // Data nested beyond any real page's is not read at all; the page itself still is.
    if (!CheckJSONNesting(text)) continue;
    auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (parsed.is_discarded()) continue;
    const nlohmann::json* article = FindArticleObject(parsed);
    if (article == nullptr) continue;
    const auto& a = *article;
    std::string name = a.contains("name") ? JSONText(a["name"]) : "";
    std::string headline = a.contains("headline") ? JSONText(a["headline"]) : "";
    // Pages fill both; the one the document title repeats is the article's own title.
    const Node* titleEl = doc.FindTag("title");
    std::string docTitle = titleEl != nullptr ? Squash(titleEl->Text()) : "";
    bool nameInTitle = !name.empty() && docTitle.find(name) != std::string::npos;
    bool headlineInTitle = !headline.empty() && docTitle.find(headline) != std::string::npos;
    meta.title = !headline.empty() && (headlineInTitle || !nameInTitle) ? headline : name;
    if (a.contains("author")) meta.byline = AuthorNames(a["author"]);
    if (a.contains("description")) meta.excerpt = JSONText(a["description"]);
    if (a.contains("publisher") && a["publisher"].is_object() && a["publisher"].contains("name")) {
      meta.siteName = JSONText(a["publisher"]["name"]);
    }
    if (a.contains("datePublished")) meta.published = JSONText(a["datePublished"]);
    return;
  }
}

// The first non-blank content of a meta element named (name or property) by any of the keys,
// taking keys in order of preference.
std::string MetaValue(const std::unordered_map<std::string, std::string>& metas,
                      std::initializer_list<std::string_view> keys) {
  for (std::string_view k : keys) {
    auto it = metas.find(std::string(k));
    if (it != metas.end() && !it->second.empty()) return it->second;
  }
  return "";
}

void ReadMetaTags(const Node& doc, Meta& meta) {
  std::unordered_map<std::string, std::string> metas;
  for (const Node* m : doc.FindAllTag("meta")) {
    std::string content(TrimAscii(m->Attr("content")));
    if (content.empty()) continue;
    for (std::string_view key : {m->Attr("name"), m->Attr("property"), m->Attr("itemprop")}) {
      // A property attribute may hold several names separated by spaces.
      std::string lowered = AsciiLower(key);
      size_t i = 0;
      while (i < lowered.size()) {
        size_t j = lowered.find(' ', i);
        if (j == std::string::npos) j = lowered.size();
        std::string one = lowered.substr(i, j - i);
        if (!one.empty()) metas.emplace(one, content);
        i = j + 1;
      }
    }
  }
  auto fill = [&](std::string& field, std::initializer_list<std::string_view> keys) {
    if (field.empty()) field = MetaValue(metas, keys);
  };
  fill(meta.title, {"dc:title", "dcterm:title", "og:title", "weibo:article:title", "weibo:webpage:title",
                    "title", "twitter:title", "parsely-title"});
  fill(meta.byline, {"dc:creator", "dcterm:creator", "author", "parsely-author"});
  fill(meta.excerpt, {"dc:description", "dcterm:description", "og:description", "weibo:article:description",
                      "weibo:webpage:description", "description", "twitter:description"});
  fill(meta.siteName, {"og:site_name"});
  fill(meta.published, {"article:published_time", "parsely-pub-date"});
}

// The document title without the site name that pages put before or after it.
std::string CleanDocumentTitle(const Node& doc) {
  const Node* titleEl = doc.FindTag("title");
  std::string original = titleEl != nullptr ? Squash(titleEl->Text()) : "";
  if (original.empty()) return "";
  std::string title = original;
  static const RE2 kSeparator("\\s[|\\-–—\\\\/>»]\\s");
  static const RE2 kBeforeLast("(.*)\\s[|\\-–—\\\\/>»]\\s.*");
  static const RE2 kAfterFirst("[^|\\-–—\\\\/>»]*[|\\-–—\\\\/>»]\\s(.*)");
  bool hadSeparator = RE2::PartialMatch(original, kSeparator);
  if (hadSeparator) {
    RE2::FullMatch(original, kBeforeLast, &title);
    if (WordCount(title) < 3) RE2::FullMatch(original, kAfterFirst, &title);
  } else if (original.find(": ") != std::string::npos) {
    // "Site: Title" unless a heading repeats the whole title.
    bool headingSaysAll = false;
    for (const char* tag : {"h1", "h2"}) {
      for (const Node* h : doc.FindAllTag(tag))
        headingSaysAll = headingSaysAll || Squash(h->Text()) == original;
    }
    if (!headingSaysAll) {
      title = original.substr(original.rfind(": ") + 2);
      if (WordCount(title) < 3) title = original.substr(original.find(": ") + 2);
      if (WordCount(original.substr(0, original.find(": "))) > 5) title = original;
    }
  } else if (original.size() > 150 || original.size() < 15) {
    auto h1s = doc.FindAllTag("h1");
    if (h1s.size() == 1) title = Squash(h1s[0]->Text());
  }
  title = Squash(title);
  int words = WordCount(title);
  if (words <= 4 && (!hadSeparator || words != WordCount(original) - 1)) title = original;
  return title;
}

// ---- boilerplate inside the article ----
//
// What news and blog pages put inside the article's container that is not the article: comment
// threads, captions and photo credits, bylines and date lines, teasers and lists of other
// stories, share bars with their counters, subscription and notification calls, skip links.
// Each kind is recognised by what pages of every make share: the words of class names and ids,
// and the short, formulaic texts these widgets carry. A rule fires only on a short stretch of
// text or on a part that holds a small share of the article's prose, so a page that names its
// article body oddly keeps its article.

// Class and id words. A name matches when a word of it (separated by spaces, "-" or "_")
// starts the way the pattern says, so "comments-area" is a comment thread and "commentary"
// is not.
const RE2& CommentNames() {
  static const RE2 kRe(
      R"((?i)(?:^|[\s_-])(?:comments?|commentlist|comment-?list|comments?-?(?:area|section|wrap|container|thread)|)"
      R"(disqus(?:_thread)?|respond|replies|discussion|conversation|coral-?talk|fb-comments)(?:$|[\s_-]))");
  return kRe;
}

// Any of the names below: most elements carry none, and one match rules them all out at once.
const RE2& CommentNames();
const RE2& CaptionNames();
const RE2& MetaNames();
const RE2& TeaserNames();
const RE2& ShareNames();
const RE2& CallNames();
const RE2& CrumbNames();
const RE2& AnyNames() {
  static const RE2 kRe = [] {
    std::string all;
    for (const RE2* one : {&CommentNames(), &CaptionNames(), &MetaNames(), &TeaserNames(), &ShareNames(),
                           &CallNames(), &CrumbNames()}) {
      if (!all.empty()) all += '|';
      all += "(?:" + one->pattern() + ")";
    }
    return all;
  }();
  return kRe;
}

const RE2& CaptionNames() {
  static const RE2 kRe(
      R"((?i)(?:^|[\s_-])(?:caption|captions|figcaption|credit|credits|photo-?credit|image-?credit|img-?credit|)"
      R"(media-?credit|wp-caption-text|image-?source|photo-?source|copyright)(?:$|[\s_-]))");
  return kRe;
}

const RE2& MetaNames() {
  static const RE2 kRe(
      R"((?i)(?:^|[\s_-])(?:byline|bylines|by-?line|author|authors|author-?name|timestamp|pub-?date|)"
      R"(publish(?:ed)?(?:-?date)?|posted(?:-?on)?|updated|date|datetime|entry-?meta|post-?meta|article-?meta|)"
      R"(story-?meta|meta-?data|contributors?)(?:$|[\s_-]))");
  return kRe;
}

const RE2& TeaserNames() {
  static const RE2 kRe(
      R"((?i)(?:^|[\s_-])(?:related|recommended|recommendations?|more-?stories|more-?articles|more-?from|)"
      R"(read-?more|readmore|read-?next|also-?like|you-?may|you-?might|popular|most-?popular|most-?read|)"
      R"(mostread|trending|taboola|outbrain|further-?reading|next-?article|up-?next|upnext|teasers?|recirc|)"
      R"(recirculation|author-?bio|user-?bio|author-?info|author-?box|about-?the-?author|contributor-?bio)(?:$|[\s_-]))");
  return kRe;
}

const RE2& ShareNames() {
  static const RE2 kRe(
      R"((?i)(?:^|[\s_-])(?:share|shares|sharing|sharebar|share-?bar|share-?buttons|share-?tools|sharedaddy|)"
      R"(addthis|sharethis|social|social-?share|social-?links|social-?media|socials)(?:$|[\s_-]))");
  return kRe;
}

const RE2& CallNames() {
  static const RE2 kRe(
      R"((?i)(?:^|[\s_-])(?:newsletter|newsletters|subscribe|subscription|subscriptions|signup|sign-?up|)"
      R"(membership|paywall|donate|donation|notifications?|push-?prompt|cta|call-?to-?action|promo)(?:$|[\s_-]))");
  return kRe;
}

// Where the page sits in the site and what it is filed under: breadcrumb trails, category and
// tag lines, the kicker above a headline.
const RE2& CrumbNames() {
  static const RE2 kRe(
      R"((?i)(?:^|[\s_-])(?:breadcrumbs?|bread-?crumbs?|crumbs?|crumb-?trail|breadcrumb-?trail|categor(?:y|ies)|)"
      R"(cat-?links|tag-?links|tags|tag-?list|post-?tags|entry-?tags|filed-?under|kicker|eyebrow|rubric|)"
      R"(section-?label|topics?)(?:$|[\s_-]))");
  return kRe;
}

// Texts of a short block, lower-cased only for ASCII by the patterns' (?i).
const RE2& MetaText() {
  static const RE2 kRe(
      R"((?i)^(?:by|written by|words by|story by|text by|reporting by|additional reporting by|)"
      R"(researched(?: and written)? by|edited by|editing by|compiled by|posted(?: on| by| at)?|)"
      R"(published(?: on| at)?|updated(?: on| at)?|last updated(?: on| at)?|last modified(?: on)?|)"
      R"(first published(?: on)?)\b[\s:]+\S)");
  return kRe;
}

const RE2& CaptionText() {
  static const RE2 kRe(
      R"((?i)^[\(\[]?\s*(?:photo|photos|photograph|image|images|picture|pictures|foto|fotos|bild|)"
      R"(illustration|graphic|video|credit|credits|source|artist|photo credit|image credit)\s*(?::|by\b|credit\b|/))");
  return kRe;
}

const RE2& TeaserHeading() {
  static const RE2 kRe(
      R"((?i)^(?:read more|more to read|more from|more on this|more stories|more in|you may also like|)"
      R"(you might also like|you may like|related|related stories|related articles|related posts|related content|)"
      R"(related coverage|related reading|most popular|most read|most viewed|popular|trending|recommended|)"
      R"(recommended for you|further reading|also read|read next|what to read next|up next|don't miss|)"
      R"(editor's picks|editors' picks|top stories|latest news|latest stories|more news)\b)");
  return kRe;
}

const RE2& TeaserLead() {
  static const RE2 kRe(
      R"((?i)^(?:read more|read also|also read|related|see also|more|recommended|further reading|watch|listen)\s*[:»›>|-])");
  return kRe;
}

const RE2& CallText() {
  static const RE2 kRe(
      R"((?i)(?:sign up (?:for|to)|subscribe (?:to|now|today|for)|become a (?:member|subscriber|supporter|patron)|)"
      R"(already a (?:member|subscriber)|support (?:our|independent) journalism|get (?:the|our) .{0,40}newsletter|)"
      R"((?:our|the|free|daily|weekly) newsletter|in your inbox|turn on (?:desktop )?notifications|enable (?:push )?notifications|)"
      R"(get notifications|join our mailing list|follow us on|log in to (?:comment|continue)|)"
      R"(create a free account|start your free trial))");
  return kRe;
}

// The label of a line that files the article ("Filed under: Politics, Local").
const RE2& CategoryText() {
  static const RE2 kRe(
      R"((?i)^(?:filed under|categor(?:y|ies)|tags?|tagged(?: with| as)?|topics?|sections?|more (?:on|about))\s*[:：]?\s*\S|)"
      R"(^(?:分类|标签|栏目|类别)\s*[:：])");
  return kRe;
}

// The text of a link that leads to the rest of another article: the tail of a teaser.
const RE2& ReadMoreText() {
  static const RE2 kRe(
      R"((?i)^(?:read (?:more|on|the (?:full|whole|rest of the) (?:story|article|post|review)|full (?:story|article|post))|)"
      R"(continue reading|keep reading|more|full story|view (?:the )?(?:full )?(?:post|article|story)|)"
      R"(阅读全文|阅读更多|查看全文|查看更多|继续阅读|全文|更多)[\s.…»›→>]*$)");
  return kRe;
}

const RE2& SkipText() {
  static const RE2 kRe(
      R"((?i)^(?:skip|jump) to (?:the )?(?:main )?(?:content|article|navigation|main|story|search)\b)");
  return kRe;
}

// Labels of share buttons; "strong" ones say sharing by themselves, the others only beside them.
bool ShareWord(std::string_view w, bool& strong) {
  static constexpr std::string_view kStrong[] = {"share",    "shares",  "sharing",   "tweet",
                                                 "facebook", "twitter", "linkedin",  "pinterest",
                                                 "whatsapp", "reddit",  "flipboard", "telegram"};
  static constexpr std::string_view kWeak[] = {"shared", "pin",  "email",     "e-mail",   "mail",    "print",
                                               "copy",   "link", "messenger", "comments", "comment", "save",
                                               "tumblr", "x",    "sms",       "this",     "article", "on",
                                               "k",      "m",    "|",         "·",        "•"};
  if (std::find(std::begin(kStrong), std::end(kStrong), w) != std::end(kStrong)) {
    strong = true;
    return true;
  }
  return std::find(std::begin(kWeak), std::end(kWeak), w) != std::end(kWeak);
}

// A block of nothing but share-button labels and counters ("Share 1.2k Tweet Email").
bool ShareCounterText(std::string_view text) {
  bool strong = false;
  size_t i = 0;
  while (i < text.size()) {
    size_t j = text.find(' ', i);
    if (j == std::string_view::npos) j = text.size();
    std::string w = AsciiLower(text.substr(i, j - i));
    bool number = !w.empty() && std::all_of(w.begin(), w.end(), [](char c) {
      return (c >= '0' && c <= '9') || c == '.' || c == ',' || c == 'k' || c == 'm';
    });
    if (!number && !ShareWord(w, strong)) return false;
    i = j + 1;
  }
  return strong;
}

class Cleaner {
 public:
  Cleaner(Node& content, double articleProse, const std::unordered_map<const Node*, double>& prose)
      : content_(content), prose_(prose) {
    tallies_.Compute(&content);
    total_ = tallies_.Of(&content).chars;
    guard_ = std::max(0.2 * articleProse, 1.0);
    teaserGuard_ = std::max(0.5 * articleProse, 1.0);
  }

  void Run() {
    DropTeaserRuns();
    std::vector<Node*> doomed;
    for (Node* n = content_.FirstChild(); n != nullptr;) {
      if (n->IsElement() && Boilerplate(*n)) {
        doomed.push_back(n);
        n = n->NextSkipChildren(&content_);
        continue;
      }
      if ((n->IsElement("p") && SizeOf(n).chars >= kLeadChars) ||
          (n->IsText() && CountText(n->Data()).chars >= kLeadChars)) {
        proseSeen_ = true;
      }
      n = n->Next(&content_);
    }
    for (Node* n : doomed) n->Detach();
    removed_ = removed_ || !doomed.empty();
    DropTeaserSections();
    // What the cleaning took from the end may leave its heading behind.
    if (removed_) DropDanglingEnd();
  }

  // A heading or a rule left last, once what it announced is gone, heads nothing.
  void DropDanglingEnd() {
    for (int i = 0; i < 8; ++i) {
      const Node* last = nullptr;
      for (const Node* n = content_.FirstChild(); n != nullptr; n = n->Next(&content_)) {
        if ((n->IsText() && !TrimAscii(n->Data()).empty()) ||
            (n->IsElement() && OneOf(n->Tag(), {"hr", "img", "picture", "video", "iframe", "math"}))) {
          last = n;
        }
      }
      if (last == nullptr) return;
      Node* end = last->IsElement("hr") ? const_cast<Node*>(last) : nullptr;
      for (const Node* p = last; end == nullptr && p != nullptr && p != &content_; p = p->Parent()) {
        if (p->IsElement() && IsHeadingLike(*p)) end = const_cast<Node*>(p);
      }
      if (end == nullptr) return;
      end->Detach();
    }
  }

 private:
  const Tally& SizeOf(const Node* n) const { return tallies_.Of(n); }
  double ProseOf(const Node* n) const {
    auto it = prose_.find(n);
    return it == prose_.end() ? 0 : it->second;
  }
  // A part too small to be the article itself, whatever its names say.
  bool Small(const Node& n) const { return ProseOf(&n) < guard_ && SizeOf(&n).chars < 0.5 * total_; }
  // A teaser ends in a link to another article, which says more than any name: it only has to
  // be smaller than the article. Short articles stand beside teasers of their own length.
  bool SmallerThanArticle(const Node& n) const {
    return ProseOf(&n) < teaserGuard_ && SizeOf(&n).chars < 0.5 * total_;
  }
  double LinkDensity(const Node* n) const { return SizeOf(n).LinkDensity(); }

  bool Boilerplate(Node& n) {
    const std::string& tag = n.Tag();
    const Tally& size = SizeOf(&n);
    std::string names = ClassAndID(n);
    bool named = names.size() > 1 && RE2::PartialMatch(names, AnyNames());
    if (tag == "a") {
      return n.Attr("href").starts_with("#") && size.chars <= 40 && SkipText().ok() &&
             RE2::PartialMatch(Squash(n.Text()), SkipText());
    }
    if (named && RE2::PartialMatch(names, CommentNames()) && Small(n)) return true;
    if ((tag == "figcaption" || (named && size.chars <= 400 && RE2::PartialMatch(names, CaptionNames()))) &&
        !HoldsImage(n) && n.FindTag("h2") == nullptr && n.FindTag("h3") == nullptr) {
      if (tag == "figcaption" || Small(n)) {
        GiveCaptionToImage(n);
        return true;
      }
    }
    if (named && size.chars <= 200 && !HoldsImage(n) && !InSentence(n) &&
        RE2::PartialMatch(names, MetaNames())) {
      return true;
    }
    if (named && Small(n) && (LinkDensity(&n) > 0.3 || size.chars <= 300) &&
        RE2::PartialMatch(names, TeaserNames())) {
      return true;
    }
    if (named && size.chars <= 500 && !HoldsPicture(n) && RE2::PartialMatch(names, ShareNames())) return true;
    if (named && size.chars <= 600 && Small(n) && RE2::PartialMatch(names, CallNames())) return true;
    if (named && size.chars <= 200 && !InSentence(n) && Small(n) && RE2::PartialMatch(names, CrumbNames())) {
      return true;
    }
    if (IsTeaser(n)) return true;
    if (size.chars > 300 || HoldsImage(n)) return false;

    // Short blocks judged by their text.
    if (!IsBlock(tag)) return false;
    std::string text = Squash(n.Text());
    if (text.empty()) return false;
    if (size.chars <= 150 && RE2::PartialMatch(text, MetaText()) && !BylineSentence(text)) return true;
    if (size.chars <= 200 && RE2::PartialMatch(text, CaptionText())) return true;
    if (size.chars <= 250 && RE2::PartialMatch(text, CallText())) return true;
    if (size.chars <= 200 && LinkDensity(&n) >= 0.5 && RE2::PartialMatch(text, TeaserLead())) return true;
    if (size.chars <= 30 &&
        OneOf(AsciiLower(text), {"read more", "read more »", "continue reading", "more »"})) {
      return true;
    }
    if (size.chars <= 120 && ShareCounterText(text)) return true;
    if (size.chars <= 60 && RE2::PartialMatch(text, SkipText())) return true;
    if (size.chars <= 150 && LinkDensity(&n) >= 0.3 && RE2::PartialMatch(text, CategoryText())) return true;
    // Cells of a table are its data, whatever they hold.
    if (InsideAny(n, {"table"})) return false;
    if (size.chars <= 200 && LinkTrail(n)) return true;
    // Above the first paragraph, under the title: a short line made only of a link or two files
    // the article (its section, its categories), it does not start it.
    if (!proseSeen_ && size.chars <= 60 && LinkDensity(&n) >= 0.9 && !InSentence(n) && Small(n) &&
        !OneOf(tag, {"ul", "ol", "li", "dd"}) && n.FindAllTag("a").size() <= 3) {
      return true;
    }
    return false;
  }

  // A teaser of another article: a short block holding a link to the rest of it ("Read more"),
  // usually after a heading and a paragraph of summary.
  bool IsTeaser(const Node& n) const {
    if (!OneOf(n.Tag(), {"div", "article", "section", "li", "p", "aside", "header"})) return false;
    const Tally& size = SizeOf(&n);
    if (size.chars > 800 || size.linkChars <= 0 || size.paragraphs > 3 || !SmallerThanArticle(n))
      return false;
    // The link ends the block: a "read more" inside a sentence is the sentence's own.
    static const RE2 kWords(R"([^\s.…»›→>|)\]])");
    const Node* last = nullptr;
    for (const Node* c = n.FirstChild(); c != nullptr; c = c->Next(&n)) {
      if (c->IsText() && RE2::PartialMatch(c->Data(), kWords)) last = c;
    }
    const Node* link = last != nullptr ? last->Closest("a") : nullptr;
    return link != nullptr && link->IsInside(&n) && IsReadMoreLink(*link);
  }

  bool IsReadMoreLink(const Node& a) const {
    std::string_view href = TrimAscii(a.Attr("href"));
    if (href.empty() || href.starts_with("#") || href.starts_with("javascript:")) return false;
    if (SizeOf(&a).chars > 40) return false;
    return RE2::PartialMatch(Squash(a.Text()), ReadMoreText());
  }

  // A row of links with nothing but separators between them ("Home › News › Local"), or with
  // the page's own title as the last, unlinked step of the trail.
  bool LinkTrail(const Node& n) const {
    // List items and cells are entries of their own (references, link lists), not a trail.
    if (OneOf(n.Tag(), {"ul", "ol", "li", "dd"}) || HasBlockChild(n)) return false;
    static const RE2 kSeparators(R"(^[\s›»>/|·•→,;:\-–—]*$)");
    static const RE2 kStep(R"([›»>/→|·•])");
    static const RE2 kLeadingStep(R"(^[›»>/→])");
    int links = 0;
    std::string gap;       // text since the last link
    bool stepped = false;  // the gap before the last link held a trail step
    for (const Node* c = n.FirstChild(); c != nullptr;) {
      if (c->IsElement("a")) {
        if (!RE2::FullMatch(gap, kSeparators)) return false;
        stepped = RE2::PartialMatch(gap, kStep);
        gap.clear();
        ++links;
        c = c->NextSkipChildren(&n);
        continue;
      }
      if (c->IsText()) gap += c->Data();
      c = c->Next(&n);
    }
    if (links < 2 || LinkDensity(&n) < 0.5) return false;
    if (RE2::FullMatch(gap, kSeparators)) return stepped || RE2::PartialMatch(gap, kStep);
    // The last step, unlinked: the trail's separator also stands before it.
    return (stepped || RE2::PartialMatch(gap, kStep)) && CountText(gap).chars <= 80 &&
           RE2::PartialMatch(Squash(gap), kLeadingStep);
  }

  // Teasers laid out flat: a link to the rest of another article standing alone after the
  // paragraph (and the heading) that sum it up.
  void DropTeaserRuns() {
    std::vector<Node*> doomed;
    for (Node* n = content_.FirstChild(); n != nullptr; n = n->Next(&content_)) {
      if (!n->IsElement() || n->Parent() == nullptr) continue;
      const Tally& size = SizeOf(n);
      if (size.chars > 40 || !OneOf(n->Tag(), {"p", "div", "a"})) continue;
      const Node* link = n->IsElement("a") ? n : n->FindTag("a");
      if (link == nullptr || !IsReadMoreLink(*link) || SizeOf(link).chars < 0.8 * size.chars) continue;
      std::vector<Node*> run{n};
      double chars = size.chars;
      int blocks = 0;
      for (Node* s = n->PrevElementSibling(); s != nullptr; s = s->PrevElementSibling()) {
        if (IsHeadingLike(*s)) {
          run.push_back(s);
          chars += SizeOf(s).chars;
          break;
        }
        if (++blocks > 3 || SizeOf(s).chars > 500) break;
        run.push_back(s);
        chars += SizeOf(s).chars;
      }
      if (run.size() < 2 || chars >= teaserGuard_) continue;
      doomed.insert(doomed.end(), run.begin(), run.end());
    }
    // A heading over nothing but teasers ("Elsewhere") goes with them.
    std::unordered_set<const Node*> gone(doomed.begin(), doomed.end());
    for (Node* h = content_.FirstChild(); h != nullptr && !gone.empty(); h = h->Next(&content_)) {
      if (!h->IsElement() || !IsHeadingLike(*h) || gone.count(h) != 0) continue;
      int teasers = 0;
      bool other = false;
      for (const Node* s = h->NextElementSibling(); s != nullptr && !other; s = s->NextElementSibling()) {
        if (IsHeadingLike(*s) && s->Tag() <= h->Tag() && gone.count(s) == 0) break;
        if (gone.count(s) != 0) {
          ++teasers;
        } else {
          other = true;
        }
      }
      if (teasers > 0 && !other) doomed.push_back(h);
    }
    for (Node* n : doomed) {
      if (n->Parent() != nullptr) n->Detach();
    }
    removed_ = removed_ || !doomed.empty();
  }

  // Inline elements are judged with the block they stand in, never alone inside a sentence.
  static bool IsBlock(std::string_view tag) {
    return OneOf(tag, {"p", "div", "li", "section", "header", "h4", "h5", "h6", "dd", "address", "ul", "ol"});
  }

  // "By the end of the year, ..." opens a sentence, not a byline.
  static bool BylineSentence(std::string_view text) {
    bool by = text.size() > 3 && (text[0] == 'B' || text[0] == 'b') && (text[1] == 'y' || text[1] == 'Y') &&
              text[2] == ' ';
    return by && (text.size() > 80 || (text[3] >= 'a' && text[3] <= 'z') || text.ends_with('?'));
  }

  // An inline element sharing its paragraph with more text: part of a sentence.
  bool InSentence(const Node& n) const {
    const Node* p = n.Parent();
    return p != nullptr && p->IsElement("p") && SizeOf(p).chars > 1.5 * SizeOf(&n).chars;
  }

  static bool HoldsImage(const Node& n) {
    for (const Node* c = &n; c != nullptr; c = c->Next(&n)) {
      if (c->IsElement() && (c->Tag() == "img" || c->Tag() == "picture" || c->Tag() == "video")) return true;
    }
    return false;
  }

  // A caption describes its picture: an image without a text of its own takes it as its alt.
  void GiveCaptionToImage(const Node& caption) {
    const Node* holder = caption.Parent();
    if (holder == nullptr) return;
    if (const Node* figure = caption.Closest("figure")) holder = figure;
    Node* img = holder->FindTag("img");
    if (img == nullptr || !Squash(img->Attr("alt")).empty()) return;
    std::string text = Squash(caption.Text());
    if (!text.empty()) img->SetAttr("alt", text);
  }

  // A heading that announces other stories ("Most popular", "You may also like"), with the
  // lists and link blocks after it up to the next heading or prose paragraph.
  void DropTeaserSections() {
    std::vector<Node*> doomed;
    for (Node* h = content_.FirstChild(); h != nullptr; h = h->Next(&content_)) {
      if (!h->IsElement() || !IsHeadingLike(*h)) continue;
      std::string text = Squash(h->Text());
      if (text.empty() || text.size() > 60 || !RE2::PartialMatch(text, TeaserHeading())) continue;
      doomed.push_back(h);
      for (Node* s = h->NextElementSibling(); s != nullptr; s = s->NextElementSibling()) {
        if (IsHeadingLike(*s)) break;
        bool links = LinkDensity(s) >= 0.5 || s->Tag() == "ul" || s->Tag() == "ol";
        if (!links || !Small(*s)) break;
        doomed.push_back(s);
      }
    }
    for (Node* n : doomed) {
      if (n->Parent() != nullptr) n->Detach();
    }
    removed_ = removed_ || !doomed.empty();
  }

  static bool IsHeadingLike(const Node& n) {
    const std::string& t = n.Tag();
    return t.size() == 2 && t[0] == 'h' && t[1] >= '1' && t[1] <= '6';
  }

  static constexpr double kLeadChars = 100;  // a paragraph this long starts the article's text

  Node& content_;
  const std::unordered_map<const Node*, double>& prose_;
  Tallies tallies_;
  double total_ = 0;
  double guard_ = 1;
  double teaserGuard_ = 1;
  bool proseSeen_ = false;
  bool removed_ = false;  // the cleaning took something out
};

// ---- the search ----

struct Flags {
  bool stripUnlikely = true;
  bool weightClasses = true;
  bool cleanConditionally = true;
};

class Search {
 public:
  Search(const Context& ctx, const Node& doc, Flags flags) : ctx_(ctx), doc_(doc), flags_(flags) {}

  // The content element, or nullptr; the text of a byline found in the page, if any; the
  // pictures the article's part of the page showed and those the content kept.
  Node* Run(std::string& byline, std::pair<int, int>& pictures);

 private:
  Node* WorkingCopy();
  void Prune(Node* root, std::string& byline);
  bool IsUnlikely(const Node& n) const;
  bool LooksLikeByline(const Node& n) const;

  void ScoreParagraphs(Node* root);
  void ScoreText(const Node* parent, double chars, int commas);
  double& Candidate(const Node* n);
  Node* PickTop(Node* root);
  Node* GatherSections(Node* top, const Node* root) const;
  double Prose(const Node* n) const;
  Node* Assemble(Node* top);
  bool JoinsArticle(const Node& sibling, const Node& top, double threshold) const;

  void Clean(Node* content);
  bool ShouldDrop(const Node& n, const Tally& t) const;
  bool RemoveConditionally(const Node& n, const Tally& t) const;
  bool IsDataTable(const Node& table) const;

  const Context& ctx_;
  const Node& doc_;
  Flags flags_;
  Tallies tallies_;
  std::unordered_map<const Node*, double> scores_;
  std::unordered_map<const Node*, double> prose_;  // characters of scored paragraphs inside
  std::vector<const Node*> candidateOrder_;
};

Node* Search::WorkingCopy() {
  const Node* body = doc_.FindTag("body");
  if (body == nullptr) body = doc_.FindTag("html");
  if (body == nullptr) return nullptr;
  return body->Clone();
}

// A sibling that is another entry of a listing beside `part`: built the same way (same tag and
// class) and headed by a link to its own page. Blog pages and news streams show the posts
// before and after the article like this; sections of one article have headings that link
// nowhere.
bool IsOtherEntry(const Node& sibling, const Node& part) {
  if (&sibling == &part || sibling.Tag() != part.Tag() || sibling.Attr("class") != part.Attr("class"))
    return false;
  if (part.Attr("class").empty() && !OneOf(part.Tag(), {"article", "li"})) return false;
  for (const char* tag : {"h1", "h2", "h3", "h4"}) {
    const Node* h = sibling.FindTag(tag);
    if (h == nullptr) continue;
    const Node* a = h->FindTag("a");
    if (a == nullptr) a = h->Closest("a");
    if (a == nullptr) return false;
    std::string_view href = TrimAscii(a->Attr("href"));
    return !href.empty() && !href.starts_with("#") &&
           Squash(a->Text()).size() * 2 >= Squash(h->Text()).size();
  }
  return false;
}

// Whether `part` stands among other entries of a listing under `parent`.
bool AmongEntries(const Node& part) {
  const Node* parent = part.Parent();
  if (parent == nullptr) return false;
  for (const Node* s = parent->FirstChild(); s != nullptr; s = s->NextSibling()) {
    if (s->IsElement() && IsOtherEntry(*s, part)) return true;
  }
  return false;
}

// Navigation by its tag or role: never article text, whatever the retries relax.
bool IsNavigation(const Node& n) {
  return n.Tag() == "nav" || OneOf(n.Attr("role"), {"menu", "menubar", "complementary", "navigation", "alert",
                                                    "alertdialog", "dialog"});
}

// Names that say navigation, ads, comments and the like, unless they also say content.
bool Search::IsUnlikely(const Node& n) const {
  if (OneOf(n.Tag(), {"body", "a", "html", "article", "main"})) return false;
  std::string hints = ClassAndID(n);
  if (hints.size() <= 1) return false;
  if (!RE2::PartialMatch(hints, UnlikelyHint()) || RE2::PartialMatch(hints, MaybeHint())) return false;
  // Formula containers carry the names of their menus and toolbars ("CtxtMenu").
  if (NamesFormula(n)) return false;
  return !InsideAny(n, {"table", "code", "pre"});
}

bool Search::LooksLikeByline(const Node& n) const {
  std::string names = ClassAndID(n);
  bool author =
      n.Attr("rel") == "author" || AsciiLower(n.Attr("itemprop")).find("author") != std::string::npos;
  if (!author && !RE2::PartialMatch(names, BylineHint())) return false;
  std::string text = Squash(n.Text());
  if (text.empty() || text.size() >= 100) return false;
  // A dateline ("OSLO —") opening the first sentence of a paragraph names a place, not a writer.
  static const RE2 kDatelineOnly("(?i)byline|author|writtenby|p-author");
  if (author || RE2::PartialMatch(names, kDatelineOnly)) return true;
  const Node* p = n.Parent();
  return p == nullptr || !p->IsElement("p") || Squash(p->Text()).size() <= 2 * text.size();
}

// Removes what is never article text: scripts and styles, hidden elements, form controls,
// navigation, and (when asked) elements whose names say they are ads, comments and the like.
void Search::Prune(Node* root, std::string& byline) {
  std::vector<Node*> doomed;
  for (Node* n = root; n != nullptr;) {
    bool drop = false;
    if (n->IsComment()) {
      drop = true;
    } else if (n->IsElement() && n != root) {
      const std::string& tag = n->Tag();
      drop = OneOf(tag, {"script", "style", "noscript", "template", "link", "meta", "button", "input",
                         "select", "textarea", "dialog"}) ||
             IsHidden(*n) || IsNavigation(*n) || (flags_.stripUnlikely && IsUnlikely(*n));
      if (!drop && byline.empty() && LooksLikeByline(*n)) {
        byline = Squash(n->Text());
        drop = true;
      }
    }
    if (drop) {
      doomed.push_back(n);
      n = n->NextSkipChildren(root);
    } else {
      n = n->Next(root);
    }
  }
  for (Node* n : doomed) n->Detach();
}

double& Search::Candidate(const Node* n) {
  auto [it, fresh] = scores_.try_emplace(n, 0.0);
  if (fresh) {
    candidateOrder_.push_back(n);
    const std::string& tag = n->Tag();
    double base = 0;
    if (tag == "div") {
      base = 5;
    } else if (OneOf(tag, {"pre", "td", "blockquote"})) {
      base = 3;
    } else if (OneOf(tag, {"address", "ol", "ul", "dl", "dd", "dt", "li", "form"})) {
      base = -3;
    } else if (IsHeading(tag) || tag == "th") {
      base = -5;
    }
    if (flags_.weightClasses) base += ClassWeight(*n);
    it->second = base;
  }
  return it->second;
}

// Gives a paragraph's score to its parent, half of it to the grandparent, and a third of the
// distance further up to three more ancestors.
void Search::ScoreText(const Node* parent, double chars, int commas) {
  if (parent == nullptr || chars < kMinParagraphChars) return;
  for (const Node* a = parent; a != nullptr; a = a->Parent()) prose_[a] += chars;
  double score = 1 + commas + std::min(std::floor(chars / 100), 3.0);
  int level = 0;
  for (const Node* a = parent; a != nullptr && a->IsElement() && level < 5; a = a->Parent(), ++level) {
    double divider = level == 0 ? 1 : level == 1 ? 2 : level * 3;
    Candidate(a) += score / divider;
  }
}

void Search::ScoreParagraphs(Node* root) {
  for (Node* n = root; n != nullptr; n = n->Next(root)) {
    if (!n->IsElement()) continue;
    const std::string& tag = n->Tag();
    bool divLike = OneOf(tag, {"div", "section", "article", "main", "center", "font", "span"});
    if (OneOf(tag, {"section", "h2", "h3", "h4", "h5", "h6", "p", "td", "pre"}) &&
        !(divLike && HasBlockChild(*n))) {
      const Tally& t = tallies_.Of(n);
      ScoreText(n->Parent(), t.chars, t.commas);
      continue;
    }
    if (!divLike || tag == "span") continue;
    if (!HasBlockChild(*n)) {
      // A div of plain inline content reads as a paragraph of its parent.
      const Tally& t = tallies_.Of(n);
      ScoreText(n->Parent(), t.chars, t.commas);
      continue;
    }
    // Inline content between the blocks of a div: paragraphs without a tag, split at
    // double line breaks.
    double chars = 0;
    int commas = 0;
    int brs = 0;
    auto flush = [&] {
      ScoreText(n, chars, commas);
      chars = 0;
      commas = 0;
    };
    for (const Node* c = n->FirstChild(); c != nullptr; c = c->NextSibling()) {
      if (c->IsElement("br")) {
        if (++brs == 2) flush();
        continue;
      }
      if (c->IsText() && TrimAscii(c->Data()).empty()) continue;
      brs = 0;
      if (c->IsElement() && IsBlockish(c->Tag())) {
        flush();
        continue;
      }
      if (c->IsText()) {
        TextCount tc = CountText(c->Data());
        chars += tc.chars;
        commas += tc.commas;
      } else if (c->IsElement()) {
        chars += tallies_.Of(c).chars;
        commas += tallies_.Of(c).commas;
      }
    }
    flush();
  }
}

Node* Search::PickTop(Node* root) {
  std::vector<std::pair<double, const Node*>> ranked;
  for (const Node* c : candidateOrder_) {
    double score = scores_[c] * (1 - tallies_.Of(c).LinkDensity());
    scores_[c] = score;
    ranked.emplace_back(score, c);
  }
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  if (ranked.size() > kTopCandidates) ranked.resize(kTopCandidates);
  if (ranked.empty() || ranked[0].second == root || ranked[0].second->Tag() == "html") return nullptr;

  auto* top = const_cast<Node*>(ranked[0].second);
  double topScore = ranked[0].first;

  // When several strong candidates sit in one container, the article is that container.
  std::vector<const Node*> strong;
  for (size_t i = 1; i < ranked.size(); ++i) {
    if (ranked[i].first >= topScore * 0.75) strong.push_back(ranked[i].second);
  }
  if (strong.size() >= 3) {
    const Node* child = top;
    for (Node* p = top->Parent(); p != nullptr && p != root && p->IsElement(); child = p, p = p->Parent()) {
      if (AmongEntries(*child)) break;
      int holding = 0;
      for (const Node* s : strong) holding += s->IsInside(p) ? 1 : 0;
      if (holding >= 3) {
        top = p;
        break;
      }
    }
  }

  // Climb while the parent scores close to the container itself: it holds more of the article.
  double lastScore = scores_.count(top) ? scores_[top] : 0;
  double threshold = lastScore / 3;
  for (const Node *p = top->Parent(), *child = top; p != nullptr && p != root && p->IsElement();
       child = p, p = p->Parent()) {
    if (AmongEntries(*child)) break;
    auto it = scores_.find(p);
    if (it == scores_.end()) continue;
    if (it->second < threshold) break;
    if (it->second > lastScore) {
      top = const_cast<Node*>(p);
      break;
    }
    lastScore = it->second;
  }

  top = GatherSections(top, root);

  // A container that is its parent's only child stands for the parent.
  while (top->Parent() != nullptr && top->Parent() != root && top->Parent()->IsElement() &&
         top->Parent()->ChildElements().size() == 1) {
    top = top->Parent();
  }
  return top;
}

double Search::Prose(const Node* n) const {
  auto it = prose_.find(n);
  return it == prose_.end() ? 0 : it->second;
}

// Articles are often split into sections, each in wrappers of its own, between figures and
// pull quotes, so the best container holds only one part. An ancestor that holds clearly more
// prose, and is itself still mostly prose and few links, holds the whole article.
Node* Search::GatherSections(Node* top, const Node* root) const {
  constexpr int kMaxClimb = 8;
  double base = Prose(top);
  Node* best = top;
  int level = 0;
  const Node* child = top;
  for (Node* p = top->Parent(); p != nullptr && p != root && p->IsElement() && level < kMaxClimb;
       child = p, p = p->Parent(), ++level) {
    if (AmongEntries(*child)) break;
    const Tally& t = tallies_.Of(p);
    double prose = Prose(p);
    if (t.chars <= 0 || prose / t.chars < 0.6 || t.LinkDensity() > 0.2) break;
    if (prose >= base * 1.25) best = p;
  }
  return best;
}

bool Search::JoinsArticle(const Node& sibling, const Node& top, double threshold) const {
  if (&sibling == &top) return true;
  if (IsOtherEntry(sibling, top)) return false;
  double bonus = 0;
  auto topScore = scores_.find(&top);
  if (!sibling.Attr("class").empty() && sibling.Attr("class") == top.Attr("class") &&
      topScore != scores_.end()) {
    bonus = topScore->second * 0.2;
  }
  auto it = scores_.find(&sibling);
  if (it != scores_.end() && it->second + bonus >= threshold) return true;
  if (sibling.Tag() != "p") return false;
  const Tally& t = tallies_.Of(&sibling);
  double density = t.LinkDensity();
  if (t.chars > 80) return density < 0.25;
  std::string text = Squash(sibling.Text());
  return t.chars > 0 && density == 0 && (text.ends_with('.') || text.ends_with("\xE3\x80\x82"));  // 。
}

// The container and the siblings that belong with it, moved into a new element.
Node* Search::Assemble(Node* top) {
  Node* content = top->Owner().CreateElement("div");
  Node* parent = top->Parent();
  if (parent == nullptr) {
    content->AppendChild(top);
    return content;
  }
  double threshold = std::max(10.0, (scores_.count(top) ? scores_[top] : 0) * 0.2);
  for (Node* s : parent->ChildElements()) {
    if (!JoinsArticle(*s, *top, threshold)) continue;
    // Table parts and list items make no sense on their own.
    if (s != top && OneOf(s->Tag(), {"td", "th", "tr", "tbody", "thead", "tfoot", "li", "dd", "dt"}))
      s->SetTag("div");
    content->AppendChild(s);
  }
  return content;
}

bool Search::IsDataTable(const Node& table) const {
  if (table.Attr("role") == "presentation" || table.Attr("datatable") == "0") return false;
  if (!table.Attr("summary").empty()) return true;
  if (const Node* cap = table.FindTag("caption"); cap != nullptr && cap->HasChildren()) return true;
  for (const char* tag : {"col", "colgroup", "tfoot", "thead", "th"}) {
    if (table.FindTag(tag) != nullptr) return true;
  }
  if (table.FindAllTag("table").size() > 1) return false;  // a layout table holding tables
  size_t rows = table.FindAllTag("tr").size();
  size_t maxColumns = 0;
  for (const Node* tr : table.FindAllTag("tr")) {
    size_t cols = 0;
    for (const Node* c : tr->ChildElements()) cols += c->IsElement("td") || c->IsElement("th") ? 1 : 0;
    maxColumns = std::max(maxColumns, cols);
  }
  if (rows == 1 || maxColumns == 1) return false;
  return rows >= 10 || maxColumns > 4 || rows * maxColumns > 10;
}

// Whether a container inside the content is clutter, judged by what it holds.
bool Search::RemoveConditionally(const Node& n, const Tally& t) const {
  const std::string& tag = n.Tag();
  if (tag == "table" && IsDataTable(n)) return false;
  if (InsideAny(n, {"pre", "code"})) return false;
  if (tag == "table" && InsideAny(n, {"table"})) return false;
  int weight = flags_.weightClasses ? ClassWeight(n) : 0;
  if (weight < 0) return true;
  if (t.commas >= 10) return false;
  // A container whose text is nearly all list items reads as a list.
  bool isList = tag == "ul" || tag == "ol" || (t.chars > 0 && t.itemChars / t.chars > 0.9);
  double linkDensity = t.LinkDensity();
  double headingDensity = t.chars > 0 ? t.headingChars / t.chars : 0;
  bool inFigure = InsideAny(n, {"figure"});
  int images = t.images;
  int paragraphs = t.paragraphs;
  int items = t.items - 100;
  if (images > 1 && paragraphs < images * 0.5 && !inFigure) return true;
  if (!isList && items > paragraphs) return true;
  if (t.inputs > paragraphs / 3.0) return true;
  // A short text is clutter unless it is a formula set apart from the prose.
  if (!isList && headingDensity < 0.9 && t.chars < 25 && (images == 0 || images > 2) && !inFigure &&
      t.formulas == 0)
    return true;
  if (!isList && weight < 25 && linkDensity > 0.2) return true;
  if (weight >= 25 && linkDensity > 0.5) return true;
  if ((t.embeds == 1 && t.chars < 75) || t.embeds > 1) {
    // Embedded players of known video sites are kept; the converter knows what to do with them.
    for (const Node* e = &n; e != nullptr; e = e->Next(&n)) {
      if (e->IsElement() && OneOf(e->Tag(), {"iframe", "embed", "object", "video"}) &&
          RE2::PartialMatch(std::string(e->Attr("src")), VideoHost())) {
        return false;
      }
    }
    return true;
  }
  return false;
}

// Tidies the assembled content: drops share bars, forms, footers and containers that are
// mostly links or pictures, and empty paragraphs.
void Search::Clean(Node* content) {
  // Bottom-up, so a container is judged by what is left inside it once its parts are cleaned.
  std::vector<Node*> order;
  for (Node* n = content; n != nullptr; n = n->Next(content)) order.push_back(n);
  // A part that holds a good share of the article's prose is the article, whatever its name.
  double prose = 0;
  for (const Node* c = content->FirstChild(); c != nullptr; c = c->NextSibling()) prose += Prose(c);
  double protectedProse = std::max(0.2 * prose, 1.0);
  std::unordered_map<const Node*, Tally> tally;
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    Node* n = *it;
    Tally own;
    if (n->IsText()) {
      TextCount tc = CountText(n->Data());
      own.chars = tc.chars;
      own.commas = tc.commas;
    } else if (n->IsElement()) {
      own = tally[n];
      CountOwnTag(*n, own);
      if (n != content && Prose(n) < protectedProse && ShouldDrop(*n, own)) {
        n->Detach();
        continue;
      }
    } else {
      continue;
    }
    if (n != content && n->Parent() != nullptr) tally[n->Parent()].Add(own);
  }
}

bool Search::ShouldDrop(const Node& n, const Tally& t) const {
  const std::string& tag = n.Tag();
  if (OneOf(tag, {"footer", "aside", "fieldset", "object", "embed"})) return true;
  if (tag == "iframe") return !RE2::PartialMatch(std::string(n.Attr("src")), VideoHost());
  if (t.chars < 500 && !HoldsPicture(n) && RE2::PartialMatch(ClassAndID(n), ShareHint())) return true;
  if ((tag == "h1" || tag == "h2") && flags_.weightClasses && ClassWeight(n) < 0) return true;
  if (tag == "p" && t.chars == 0 && t.images == 0 && t.embeds == 0) return true;
  if (flags_.cleanConditionally && OneOf(tag, {"form", "table", "ul", "ol", "div", "section", "header"})) {
    return RemoveConditionally(n, t);
  }
  return false;
}

Node* Search::Run(std::string& byline, std::pair<int, int>& pictures) {
  // Each pass walks the page once; a search nobody waits for ends between them.
  Node* root = WorkingCopy();
  if (root == nullptr || ctx_.Done()) return nullptr;
  Prune(root, byline);
  if (ctx_.Done()) return nullptr;
  tallies_.Compute(root);
  ScoreParagraphs(root);
  if (ctx_.Done()) return nullptr;
  Node* top = PickTop(root);
  Node* content;
  if (top != nullptr) {
    content = Assemble(top);
  } else {
    // Nothing stands out: the whole page is the article.
    content = root->Owner().CreateElement("div");
    for (Node* c : root->Children()) content->AppendChild(c);
  }
  // Measured only where an article stood out: a whole page also shows logos and banners.
  pictures = {top != nullptr ? CountPictures(*content) : 0, 0};
  if (ctx_.Done()) return nullptr;
  Clean(content);
  double articleProse = 0;
  for (const Node* c = content->FirstChild(); c != nullptr; c = c->NextSibling()) articleProse += Prose(c);
  Cleaner(*content, articleProse, prose_).Run();
  if (pictures.first > 0) pictures.second = CountPictures(*content);
  return content;
}

double TextChars(const Node& n) {
  double chars = 0;
  for (const Node* c = &n; c != nullptr; c = c->Next(&n)) {
    if (c->IsText()) chars += CountText(c->Data()).chars;
  }
  return chars;
}

std::string FirstParagraph(const Node& content) {
  for (const Node* p : content.FindAllTag("p")) {
    std::string text = Squash(p->Text());
    if (!text.empty()) return text;
  }
  return "";
}

}  // namespace

Readable ReadArticle(const Context& ctx, const html::Node& doc) {
  Meta meta;
  ReadJSONLD(doc, meta);
  ReadMetaTags(doc, meta);

  Readable r;
  r.title = !meta.title.empty() ? meta.title : CleanDocumentTitle(doc);
  r.siteName = meta.siteName;
  r.excerpt = meta.excerpt;
  if (!meta.published.empty()) r.published = ParseTime(meta.published);

  // Each retry removes less; the first attempt with enough text wins, else the one with most.
  static constexpr Flags kAttempts[] = {
      {true, true, true}, {false, true, true}, {false, false, true}, {false, false, false}};
  double bestChars = -1;
  std::string bestByline;
  for (const Flags& flags : kAttempts) {
    std::string byline = meta.byline;
    std::pair<int, int> pictures;
    Node* content = Search(ctx, doc, flags).Run(byline, pictures);
    if (content == nullptr) break;
    double chars = TextChars(*content);
    if (chars > bestChars) {
      bestChars = chars;
      r.content = content;
      bestByline = byline;
      r.pagePictures = pictures.first;
      r.keptPictures = pictures.second;
    }
    if (chars >= kCharThreshold) break;
  }
  r.byline = bestByline;
  if (r.content != nullptr && r.excerpt.empty()) r.excerpt = FirstParagraph(*r.content);
  return r;
}

}  // namespace orvane::extract
