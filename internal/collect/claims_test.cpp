#include "collect/claims.h"

#include <gtest/gtest.h>

#include <string>

namespace orvane::collect {
namespace {

// A job waits for an earlier claim only when the two articles are one: the same title by the same
// named author, or texts much alike. Waiting for anything else would hold up unrelated jobs.
TEST(ContentClaims, AJobWaitsOnlyForTheSameArticle) {
  const std::string text = "缓存让常用的数据离计算更近，读取更快；并发写入时要用锁保护一致性。";
  const std::string other = "园艺入门：花卉的浇水、施肥与修剪方法，以及四季里各自要注意的事情。";
  struct Side {
    std::string title, author, markdown;
  };
  struct Case {
    const char* name;
    Side earlier, later;
    bool waits;
  } cases[] = {
      {"same title and author, other texts",
       {"机器学习入门", "张三", text},
       {"机器学习 入门", "张三", other},
       true},
      {"other titles, the same text", {"第一个标题", "", text}, {"第二个标题", "", text}, true},
      {"same title, another author", {"机器学习入门", "张三", text}, {"机器学习入门", "李四", other}, false},
      {"an author on one side only", {"机器学习入门", "张三", text}, {"机器学习入门", "", other}, false},
      {"no titles, the same author", {"", "张三", text}, {"", "张三", other}, false},
  };
  for (const Case& c : cases) {
    ContentClaims claims;
    ContentClaims::Claim first = claims.Take(c.earlier.title, c.earlier.author, c.earlier.markdown);
    ContentClaims::Claim second = claims.Take(c.later.title, c.later.author, c.later.markdown);
    // Called off beforehand, so a wait ends at once; beforeWait tells that there was one.
    Context ctx = Context().WithCancel();
    ctx.Cancel();
    bool waited = false;
    Status st = claims.WaitForEarlier(ctx, second, [&] { waited = true; });
    EXPECT_EQ(waited, c.waits) << c.name;
    EXPECT_EQ(st.has_value(), !c.waits) << c.name;
    // The earlier claim never waits for the later one.
    EXPECT_TRUE(claims.WaitForEarlier(ctx, first)) << c.name;
  }
}

}  // namespace
}  // namespace orvane::collect
