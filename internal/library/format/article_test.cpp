#include "library/format/article.h"

#include <gtest/gtest.h>

namespace orvane::library::format {
namespace {

// Decides whether the app says two articles have "the same title and author", and whether two
// jobs collecting at once wait for each other, so each branch of the rule is pinned down here.
TEST(MatchTitles, TheSameArticleByItsByline) {
  struct Case {
    const char* name;
    Byline a, b;
    TitleMatch want;
  } cases[] = {
      {"same title and author", BylineOf("机器学习入门", "张三"), BylineOf("机器学习入门", "张三"),
       TitleMatch::SameAuthor},
      {"case, width, spaces and punctuation do not count", BylineOf("Cache Design: notes!", "Zhang San"),
       BylineOf("cache design notes", "ＺＨＡＮＧ  san"), TitleMatch::SameAuthor},
      {"same title, another author", BylineOf("机器学习入门", "张三"), BylineOf("机器学习入门", "李四"),
       TitleMatch::OtherAuthor},
      {"an author on one side only", BylineOf("机器学习入门", "张三"), BylineOf("机器学习入门", ""),
       TitleMatch::AuthorUnknown},
      {"an author of punctuation only is none", BylineOf("机器学习入门", "张三"),
       BylineOf("机器学习入门", " - "), TitleMatch::AuthorUnknown},
      {"no author on either side", BylineOf("机器学习入门", ""), BylineOf("机器学习入门", ""),
       TitleMatch::AuthorUnknown},
      {"another title, same author", BylineOf("机器学习入门", "张三"), BylineOf("机器学习进阶", "张三"),
       TitleMatch::None},
      {"empty titles, same author", BylineOf("", "张三"), BylineOf("", "张三"), TitleMatch::None},
      {"titles of punctuation only, same author", BylineOf("？！", "张三"), BylineOf("...", "张三"),
       TitleMatch::None},
      {"a title on one side only", BylineOf("机器学习入门", "张三"), BylineOf("", "张三"), TitleMatch::None},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MatchTitles(c.a, c.b), c.want) << c.name;
    EXPECT_EQ(MatchTitles(c.b, c.a), c.want) << c.name << " (the other way round)";
  }
}

}  // namespace
}  // namespace orvane::library::format
