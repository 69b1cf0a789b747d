/*
 * Pins down how chat text is read, using tables of input and expected result for commands and
 * decision replies, and single checks for links, hashes and integers. The functions take nothing
 * but their arguments, so no router, store or clock is set up. Router::Process tries ParseCommand
 * before it looks at links, note length or the assistant, so a changed row here changes which of
 * those rules gets a message.
 */
#include "router/parse.h"

#include <gtest/gtest.h>

namespace orvane::router {
namespace {

// A slash word matches in any case, but a bare word must match exactly: "/HELP" is help while
// "Help" is ordinary text. An unknown slash word still comes back as a command under its own name,
// whereas a bare word run together with its argument, as in "搜索缓存", gives nothing.
TEST(ParseCommand, Table) {
  struct Case {
    std::string text;
    std::optional<Command> want;
  } cases[] = {
      {"/", Command{"help", ""}},
      {"／", Command{"help", ""}},
      {"//  ", Command{"help", ""}},
      {"/HELP", Command{"help", ""}},
      {"/help@orvane_bot", Command{"help", ""}},
      {"/@orvane_bot", Command{"@orvane_bot", ""}},
      {"/r 3", Command{"recent", "3"}},
      {"／latest", Command{"recent", ""}},
      {"/s  缓存 一致性 ", Command{"search", "缓存 一致性"}},
      {"/find x", Command{"search", "x"}},
      {"/?", Command{"help", ""}},
      {"/start", Command{"help", ""}},
      {"/stat", Command{"stats", ""}},
      {"/view 12", Command{"show", "12"}},
      {"/categories", Command{"cats", ""}},
      {"/recheck 12 online", Command{"recheck", "12 online"}},
      {"/unknown", Command{"unknown", ""}},
      {"/recent https://a.example/x", Command{"recent", "https://a.example/x"}},
      {"#983", Command{"show", "983"}},
      {"#abc", std::nullopt},
      {"#", std::nullopt},
      {"搜索 缓存", Command{"search", "缓存"}},
      {"搜：：缓存", Command{"search", "缓存"}},
      {"搜 :: 缓存 ", Command{"search", "缓存"}},
      {"查找 x", Command{"search", "x"}},
      {"检索：x", Command{"search", "x"}},
      {"搜索缓存", std::nullopt},
      {"搜:缓存", std::nullopt},
      {"help", Command{"help", ""}},
      {"Help", std::nullopt},
      {"？", Command{"help", ""}},
      {"帮助", Command{"help", ""}},
      {"最近", Command{"recent", ""}},
      {"统计", Command{"stats", ""}},
      {"分类", Command{"cats", ""}},
      {"  状态 ", Command{"status", ""}},
      {"撤回", Command{"undo", ""}},
      {"撤销", Command{"undo", ""}},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"hello there", std::nullopt},
  };
  // Compares name and arguments together, and prints the input so a failing row can be found.
  for (const auto& c : cases) EXPECT_EQ(ParseCommand(c.text), c.want) << c.text;
}

TEST(MatchOption, Table) {
  store::Decision three{
      .options = {{.id = "1", .label = "重试", .action = "retry"},
                  {.id = "2", .label = "贴正文", .action = "provide_text", .needsInput = true},
                  {.id = "3", .label = "跳过", .action = "skip"}}};
  // These options carry no labels, so a word reply can only match through the action.
  store::Decision note{.options = {{.id = "1", .action = "save_note"}, {.id = "2", .action = "skip"}}};
  // With link_only and skip as the choices, a plain yes such as "好的" picks nothing.
  store::Decision noYes{.options = {{.id = "1", .action = "link_only"}, {.id = "2", .action = "skip"}}};
  struct Case {
    const store::Decision* d;
    std::string reply;
    std::optional<std::string> want;  // the chosen option's id
  } cases[] = {
      {&three, "2", "2"},
      {&three, "２", "2"},
      {&three, " 2 。", "2"},
      {&three, " 2。 ", "2"},
      {&three, "2!", "2"},
      {&three, "０", std::nullopt},
      {&three, "4", std::nullopt},
      {&three, "跳过", "3"},
      {&three, "NO", "3"},
      {&three, "不用", "3"},
      {&three, "不用了", std::nullopt},
      {&three, "再试一次", "1"},
      {&three, "正文", "2"},
      {&three, "OK", "1"},
      {&three, "好的！", "1"},
      {&three, "替换", std::nullopt},  // a row without its action ends the search
      {&note, "收藏", "1"},
      {&note, "取消", "2"},
      {&noYes, "好的", std::nullopt},
      {&noYes, "链接", "1"},
      {&noYes, "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = MatchOption(*c.d, c.reply);
    // Compares ids only; no match stays distinct from an option whose id is empty.
    EXPECT_EQ(got ? std::optional<std::string>(got->id) : std::nullopt, c.want) << c.reply;
  }
}

TEST(Links, UniqueStripAndHash) {
  // Four links go in and two come out: "a.example/x" is cleaned to the https form, and the given
  // links keep their place ahead of those in the text.
  auto links =
      UniqueURLs({"https://a.example/x", "a.example/x"}, "看 https://b.example/y 和 https://a.example/x");
  EXPECT_EQ(links, (std::vector<std::string>{"https://a.example/x", "https://b.example/y"}));
  // Only the ends are trimmed, so the spaces on both sides of the removed link remain.
  EXPECT_EQ(StripURLs("  看 https://b.example/y 评论 ", {"https://b.example/y"}), "看  评论");
  EXPECT_EQ(HashOf("a  b\n c"), HashOf("a b c"));
  EXPECT_EQ(HashOf("x").size(), 16u);
  EXPECT_EQ(ParseInt("-12"), -12);
  // Beyond the int64_t maximum of 9223372036854775807, the result is nothing, not a clamped
  // number.
  EXPECT_EQ(ParseInt("99999999999999999999"), std::nullopt);
  EXPECT_EQ(ParseInt("1 2"), std::nullopt);
}

}  // namespace
}  // namespace orvane::router
