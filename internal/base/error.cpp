/*
 * Walks an error's chain of causes from the outermost link inwards to render it, match an identity
 * or flatten it under a prefix.
 */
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

Error Prefixed(std::string_view prefix, const Error& cause) {
  std::string text = std::string(prefix) + cause.Text();
  for (const Error::Node* n = cause.node_.get(); n != nullptr; n = n->cause.get()) {
    // The new error has no cause, so Is matches only this kind; kinds deeper in the chain are
    // dropped.
    if (n->kind) return Error(*n->kind, std::move(text));
  }
  return Error(std::move(text));
}

}  // namespace orvane
