// summary.md of two long articles, made locally and through a scripted model conversation,
// checked against files in testdata. ORVANE_UPDATE_GOLDEN=1 rewrites the files after a deliberate
// change; review the diff before committing it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/utf8.h"
#include "summarize/scripted_completer.h"
#include "summarize/summarize.h"

namespace orvane::summarize {
namespace {

using test::ScriptedCompleter;

// Ends in a slash because file names are appended directly.
const std::string kDir = std::string(ORVANE_SOURCE_DIR) + "/internal/summarize/testdata/";

// Binary mode keeps line endings as stored, so the comparison is byte for byte. A file that cannot
// be opened reads as empty text, so a missing golden file shows up as a difference.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// In update mode the file is overwritten and nothing is compared, so such a run says nothing about
// whether the output was right.
void CheckGolden(const std::string& name, const std::string& got) {
  std::string path = kDir + name;
  // Only the presence of the variable counts; setting it to 0 or to an empty value also rewrites
  // the files.
  if (std::getenv("ORVANE_UPDATE_GOLDEN")) {
    std::ofstream(path, std::ios::binary) << got;
    return;
  }
  EXPECT_EQ(got, ReadFile(path)) << "golden file " << name << " differs";
}

// What one test needs about an article: the metadata, the parsed text and the word count for the
// length line.
struct Article {
  extract::Article meta;
  Doc doc;
  int words = 0;
};

// The file must begin with a "# " title line, since the title is cut out by position. The other
// metadata is fixed so that the rendered output is the same on every run.
Article Load(const std::string& file) {
  std::string md = ReadFile(kDir + file);
  Article a;
  a.doc = ParseDoc(md);
  // Skips "# " and stops before the line break: in "# Abc\n" the break is at 5, so 5 - 2 = 3
  // characters are taken.
  a.meta.title = md.substr(2, md.find('\n') - 2);
  a.meta.url = "https://example.com/posts/" + file;
  a.meta.source = "示例博客";
  a.meta.author = "林工";
  a.meta.published = "2026-03-08";
  // The word count the collector prints: CJK ideographs.
  for (size_t i = 0; i < md.size();) {
    char32_t c = utf8::Next(md, i);
    // Latin letters, digits and punctuation are not counted, so an English article gets a count
    // near zero.
    if (c >= 0x4E00 && c <= 0x9FFF) ++a.words;
  }
  return a;
}

// One saved and no linked image exercises the image text without its second half. The collection
// date is fixed, or the golden files would change daily.
RenderInfo Info(const Article& a) {
  return {.words = a.words, .savedImages = 1, .linkedImages = 0, .collectedAt = "2026-12-14"};
}

TEST(Golden, ExtractiveSummaries) {
  for (std::string name : {"long_zh", "long_en"}) {
    SCOPED_TRACE(name);
    Article a = Load(name + ".md");
    SummarizeOptions opts;
    opts.mode = Mode::Extractive;
    // One list in both languages serves both articles.
    opts.tagCandidates = {"日志", "成本", "存储", "frost", "Station", "data"};
    // No completer is passed, so this path has to work without a model.
    Result r = Summarize(Context(), nullptr, a.meta, a.doc, opts);
    ASSERT_FALSE(r.FromModel());
    std::string md = RenderSummaryMD(a.meta, a.doc, r, Info(a));
    // The renderer prints this line whenever the result is not from the model, also when
    // extractive mode was asked for as it is here.
    EXPECT_NE(md.find("摘要方式：生成失败"), std::string::npos);
    CheckGolden(name + ".extractive.summary.md", md);
  }
}

// Replies are played back in the order they are pushed: summary, fields, section conclusions. An
// extra or missing call would shift every later reply to the wrong step.
TEST(Golden, ChineseThroughTheModel) {
  Article a = Load("long_zh.md");
  ScriptedCompleter model;
  // The thinking block, the label line and the bold markers all have to be gone from the rendered
  // summary.
  model.Push(ScriptedCompleter::Reply(
      "<think>先看导语和各章节。</think>\n摘要：\n**团队用 9 个月把日志开销从每月 4.2 万元降到 1.1 "
      "万元**，做法依次是：① 按来源和查询统计，发现网关 DEBUG "
      "日志占写入量 58% 且从未被查询；② 调低默认级别、按请求采样 5%、统一字段名，写入量当周降低 "
      "47%，常用查询从 3.8 秒降到 1.2 秒；③ "
      "冷热分层存储，把存储费用从 2.6 万元降到 0.7 万元。代价是偶发问题更难复现、冷数据检索变慢。",
      "stop", 2100, 260));
  // The fields reply stops at its output limit in the middle of the tag list.
  model.Push(
      ScriptedCompleter::Reply("{\"one_liner\":\"先量化再删减，小团队把日志成本降到原来的四分之一\",\"key_"
                               "points\":[\"1. 网关 DEBUG 日志占写入量 58%，90 天内从未被查询\","
                               "\"2. 默认级别调到 INFO 后写入量当周降低 47%\",\"• 正常请求采样 "
                               "5%，出错请求全部保留\",\"冷热分层后存储费用从每月 2.6 万元降到 0.7 万元\"],"
                               "\"tags\":[\"日志\",\"成本\",\"#存储\",\"采样\",\"可观测",
                               "length", 2300, 2000));
  // Section conclusions numbered in full-width digits, with a repeated and an unknown number.
  model.Push(
      ScriptedCompleter::Reply("１｜网关 DEBUG 日志占 58%，先量化才知道钱花在哪\n"
                               "２｜网关一家占写入量 58%\n"
                               "３｜90 天里只有 12% 的索引被查询过\n"
                               "４｜默认级别调到 INFO，写入量当周降 47%\n"
                               "５｜正常请求采样 5%，出错请求全留\n"
                               "６｜统一字段名后查询从 3.8 秒降到 1.2 秒\n"
                               "７｜7 天内热存储，90 天后删除，存储费降到 0.7 万元\n"
                               "８｜采样让偶发问题难复现，冷数据检索变慢\n"
                               "２｜重复的编号被忽略\n"
                               "９｜不存在的章节\n",
                               "stop", 2400, 180));
  SummarizeOptions opts;
  opts.tagCandidates = {"日志", "成本", "存储"};
  opts.inputChars = 800;  // smaller than the article: the digest shortens the long sections
  opts.jobID = "golden-zh";
  Result r = Summarize(Context(), &model, a.meta, a.doc, opts);
  ASSERT_TRUE(r.FromModel());
  // The fields reply was cut off, yet there is no warning: what could be rescued from it was
  // accepted.
  EXPECT_EQ(r.warning, "");
  // One call per step. Asking again after the cut-off reply would have made it four and used up
  // the reply meant for the sections.
  EXPECT_EQ(r.calls, 3);
  // The fifth tag was cut in the middle of its string and is lost, and "#存储" has lost its "#".
  EXPECT_EQ(r.tags, (std::vector<std::string>{"日志", "成本", "存储", "采样"}));
  // Ten lines came back; the second line for 2 and the unknown 9 are dropped, which leaves 8.
  EXPECT_EQ(r.sectionNotes.size(), 8u);
  std::string md = RenderSummaryMD(a.meta, a.doc, r, Info(a));
  // Sums over the three replies: 2100 + 2300 + 2400 = 6800 and 260 + 2000 + 180 = 2440.
  EXPECT_NE(md.find("- 摘要方式：模型归纳（3 次调用，输入 6800 / 输出 2440 tokens）"), std::string::npos);
  CheckGolden("long_zh.llm.summary.md", md);
  // What the model was shown.
  CheckGolden("long_zh.llm.prompt.txt", model.requests[0].messages[0].content);
}

TEST(Golden, EnglishThroughTheModel) {
  Article a = Load("long_en.md");
  ScriptedCompleter model;
  // This time the summary sits in a code fence, with its label on the same line as the text.
  model.Push(ScriptedCompleter::Reply(
      "```\nSummary: A volunteer network of 14 valley weather stations, 11 still reporting after three "
      "years, shows that "
      "cheap hardware fails (6 of 14 within a year, mostly from water), that $240 stations with proper "
      "shields run 22 "
      "months without faults, and that a $150 server is enough. The data reached 96.4% completeness in 2023 "
      "and serves "
      "growers, a school and a road crew; frost alerts saved one orchard about $12,000.\n```",
      "stop", 1500, 120));
  // Here the JSON has prose around it, key_points is one string with line breaks instead of an
  // array, and two tags differ only in case.
  model.Push(
      ScriptedCompleter::Reply("Here is the JSON you asked for:\n{\"one_liner\": \"Better hardware and "
                               "telling people early made a volunteer "
                               "weather network useful\", \"key_points\": \"6 of 14 cheap stations failed "
                               "within a year\\n$240 stations ran 22 "
                               "months without a fault\\n96.4% of readings delivered in 2023\", \"tags\": "
                               "[\"weather\", \"Volunteers\", "
                               "\"volunteers\", \"sensors\"]}\nLet me know if you need more.",
                               "stop", 1600, 90));
  // Four ways to write the number: brackets, bold with a dot, parentheses, and a list item with a
  // colon. Sections 3 and 5 to 10 get no line, which must not spoil the others.
  model.Push(
      ScriptedCompleter::Reply("[1] Cheap stations failed within a year; better ones last\n"
                               "**2.** Water caused most failures and warm readings\n"
                               "(4) Data goes to a $150 server; 96.4% delivered in 2023\n"
                               "- 11: Started using alerts after a word at the market\n",
                               "stop", 1700, 80));
  // No tag candidates and no input limit are set, so this run covers the defaults.
  SummarizeOptions opts;
  opts.jobID = "golden-en";
  Result r = Summarize(Context(), &model, a.meta, a.doc, opts);
  ASSERT_TRUE(r.FromModel());
  EXPECT_EQ(r.warning, "");
  std::string md = RenderSummaryMD(a.meta, a.doc, r, Info(a));
  EXPECT_NE(md.find("摘要方式：模型归纳"), std::string::npos);
  CheckGolden("long_en.llm.summary.md", md);
}

}  // namespace
}  // namespace orvane::summarize
