// Markdown from the reader service: a few header lines, then the page as Markdown.
#include <re2/re2.h>

#include "extract/internal.h"
#include "textutil/text.h"
#include "textutil/url.h"

namespace orvane::extract {

namespace {

// The gap after the colon may hold only spaces and tabs. With \s an empty field would swallow the
// line break and take the next line as its value; as written, "Title:" above "Author: X" leaves
// the title empty.
const RE2& HeaderField() {
  static const RE2 kRe("(?m)^(Title|URL Source|Published Time|Description|Author):[ \\t]*(.*)$");
  return kRe;
}

const RE2& MarkdownImage() {
  static const RE2 kRe("!\\[([^\\]]*)\\]\\(\\s*<?([^)\\s>]+)>?(?:\\s+\"[^\"]*\")?\\s*\\)");
  return kRe;
}

const RE2& ImageNumberPrefix() {
  static const RE2 kRe("^(?i)image\\s*\\d*\\s*:?\\s*");
  return kRe;
}

// "URL Source" is matched but not used. A field that occurs twice keeps its last value.
void ReadHeader(std::string_view header, Article& a) {
  re2::StringPiece input(header.data(), header.size());
  std::string name, value;
  while (RE2::FindAndConsume(&input, HeaderField(), &name, &value)) {
    value = textutil::TrimSpace(value);
    if (name == "Title") {
      a.title = value;
    } else if (name == "Author") {
      a.author = CleanByline(value);
    } else if (name == "Description") {
      a.description = value;
    } else if (name == "Published Time") {
      a.published = ParseLooseTime(value);
    }
  }
}

// Remote images become numbered placeholders; relative or odd addresses stay as written.
std::string NumberImages(std::string_view markdown, std::vector<htmlmd::Image>& images) {
  std::string out;
  re2::StringPiece input(markdown.data(), markdown.size());
  re2::StringPiece match[3];
  size_t pos = 0;
  while (pos <= markdown.size() &&
         MarkdownImage().Match(input, pos, markdown.size(), RE2::UNANCHORED, match, 3)) {
    // The match points into the memory of markdown itself, so subtracting the two pointers gives
    // an offset.
    size_t start = match[0].data() - markdown.data();
    size_t end = start + match[0].size();
    out.append(markdown.substr(pos, start - pos));
    std::string address(match[2].data(), match[2].size());
    if (address.size() < 4 || !address.starts_with("http")) {
      out.append(markdown.substr(start, end - start));
    } else {
      std::string alt(match[1].data(), match[1].size());
      RE2::Replace(&alt, ImageNumberPrefix(), "");
      alt = textutil::TrimSpace(alt);
      // The bare word can survive the prefix removal: "Image 1: image" is cut to "image", which
      // describes nothing, so the alt is emptied.
      if (alt.size() == 5 && (alt[0] | 0x20) == 'i' && (alt[1] | 0x20) == 'm' && (alt[2] | 0x20) == 'a' &&
          (alt[3] | 0x20) == 'g' && (alt[4] | 0x20) == 'e') {
        alt.clear();
      }
      // Numbers start at 1 and follow the order of the text. The entry is built before the
      // brackets are swapped below, so only the placeholder gets the changed alt, where a "["
      // could upset the Markdown.
      htmlmd::Image image{static_cast<int>(images.size()) + 1, address, alt};
      for (char& c : alt) {
        if (c == '[') c = '(';
        if (c == ']') c = ')';
      }
      out += "![" + alt + "](" + std::string(htmlmd::kImagePlaceholder) + std::to_string(image.index) + ")";
      images.push_back(std::move(image));
    }
    pos = end;
  }
  if (pos < markdown.size()) out.append(markdown.substr(pos));
  return out;
}

}  // namespace

Result<Article> FromJina(std::string_view body, std::string_view url) {
  constexpr std::string_view kMarker = "Markdown Content:";
  std::string_view header, markdown = body;
  if (size_t at = body.find(kMarker); at != std::string_view::npos) {
    header = body.substr(0, at);
    markdown = body.substr(at + kMarker.size());
  }
  Article a;
  a.kind = "jina";
  ReadHeader(header, a);
  std::vector<htmlmd::Image> images;
  std::string md = NumberImages(textutil::TrimSpace(markdown), images);
  // Counted in characters, after numbering and before the title heading is removed: 99 Chinese
  // characters fail, while 100, which take 300 bytes, pass.
  if (CharCount(md) < 100) return Fail(ErrNoContent);
  // Needs the title, so the header must have been read by now.
  a.markdown = StripLeadingTitle(md, a.title);
  // The size has to be read before the vector is moved away.
  a.stats.imageRefs = static_cast<int>(images.size());
  a.images = std::move(images);
  a.source = textutil::IsWeChatArticle(url) ? "微信公众号" : HostOf(url);
  a.warnings.push_back("内容来自 Jina Reader，排版可能不完整");
  return a;
}

}  // namespace orvane::extract
