#include "base/error.h"

namespace orvane {

std::string Error::Text() const {
  std::string text = node_->message;
  for (const Node* n = node_->cause.get(); n != nullptr; n = n->cause.get()) {
    text += ": ";
    text += n->message;
  }
  return text;
}

bool Error::Is(const ErrorKind& kind) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n->kind == &kind) return true;
  }
  return false;
}

}  // namespace orvane
