#include "textutil/names.h"

#include <gtest/gtest.h>

namespace orvane::textutil {
namespace {

TEST(DirName, CleansTitles) {
  struct Case {
    std::string title, want;
  } cases[] = {
      {"  Hello World  ", "HelloWorld"},
      {"a/b\\c", "a-b-c"},
      {"a - /b", "a-b"},  // spaces go first, then the "/" after the title's own "-" adds nothing
      {"...", "untitled"},
      {"", "untitled"},
      {"con", "_con"},
      {"aux.txt", "_aux.txt"},
      {"标题：副标题", "标题-副标题"},
      {"Q: why? <draft> | \"x\"", "Q-why-draft-x"},
      {"tab\there\nand\u200Bzero\uFEFFwidth", "tabhereandzerowidth"},
      {"bell\x07"
       "char\x7f",
       "bell-char"},
      {"-.leading and trailing.-", "leadingandtrailing"},
      {"emoji 🙂 & co.", "emoji🙂&co"},
  };
  for (const auto& c : cases) EXPECT_EQ(DirName(c.title), c.want) << c.title;
}

TEST(DirName, CutsAt48CodePoints) {
  std::string chinese;
  for (int i = 0; i < 60; ++i) chinese += "字";
  std::string name = DirName(chinese);
  EXPECT_EQ(name.size(), 144u);  // 48 characters of three bytes

  // A cut that leaves a "-" or "." at the end trims it again.
  std::string title = std::string(47, 'x') + "/yyyy";
  EXPECT_EQ(DirName(title), std::string(47, 'x'));
}

TEST(WindowsReserved, DeviceNames) {
  for (const char* name :
       {"CON", "con", "com1 ", "Lpt9.log", "nul.tar.gz", "CONIN$", "conout$", "PRN", "aux"})
    EXPECT_TRUE(WindowsReserved(name)) << name;
  for (const char* name : {"COM10", "COM0", "LPT0", "CONSOLE", "con_", "", "x.con", " con"})
    EXPECT_FALSE(WindowsReserved(name)) << name;
}

}  // namespace
}  // namespace orvane::textutil
