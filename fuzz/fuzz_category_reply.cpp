// Any bytes as the model's answer to the category question: the reader never crashes, and what
// it accepts is a category of the list or, only when allowed, a proposal with an id or a name.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "classify/choose.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvane::classify;
  const std::string_view reply(reinterpret_cast<const char*>(data), size);
  ChooseInput in;
  in.categories = {{"ai", "AI 工程", "", 3, {}}, {"travel", "旅游", "", 1, {}}, {"ai-safety", "", "", 0, {}}};
  for (bool allowNew : {false, true}) {
    in.allowNew = allowNew;
    auto choice = detail::ParseChoice(reply, in);
    if (!choice) continue;
    if (!choice->category.empty()) {
      bool known = false;
      for (const CategoryInfo& c : in.categories) known = known || c.id == choice->category;
      if (!known || choice->proposal) __builtin_trap();
    } else if (!allowNew || !choice->proposal ||
               (choice->proposal->id.empty() && choice->proposal->name.empty())) {
      __builtin_trap();
    }
  }
  (void)NormCat(reply);
  return 0;
}
