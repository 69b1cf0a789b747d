#include "core/core.h"

namespace orvane::core {

// On the desktop the library is a folder the user picks; there is no local copy to download
// or to throw away, so these requests get fixed answers and change nothing.

CloneState App::CloneStatus() const { return CloneState{}; }

Status App::StartClone() {
  return Fail(Error(ErrPhoneOnly, "只有手机端需要克隆笔记库：桌面端直接选择已有的笔记库目录即可"));
}

void App::CancelClone() {}

Status App::ResetLocalLibrary(const Context&, bool) {
  return Fail(Error(ErrPhoneOnly, "只有手机端有本地副本可以重置"));
}

}  // namespace orvane::core
