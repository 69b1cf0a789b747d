// Errors as values: a message, an optional cause and an optional identity.
//
//   Result<Config> Load(const fs::path& p) {
//     auto text = TRY(ReadFile(p));                 // propagates the error
//     if (text.empty()) return Fail("empty file");
//     ...
//   }
//   return Wrap(err, "create {}", path);            // "create /x: <cause>"
//   if (IsError(err, store::ErrNotFound)) ...       // identity through the chain
#pragma once

#include <fmt/format.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace orvane {

// The identity of a sentinel error. Declare one per sentinel:
//   inline constexpr ErrorKind ErrNotFound{"not found"};
// Errors compare by the address of their kind, never by text.
class ErrorKind {
 public:
  constexpr explicit ErrorKind(std::string_view text) : text_(text) {}
  ErrorKind(const ErrorKind&) = delete;
  ErrorKind& operator=(const ErrorKind&) = delete;
  constexpr std::string_view Text() const { return text_; }

 private:
  std::string_view text_;
};

class Error {
 public:
  explicit Error(std::string message) : node_(std::make_shared<Node>(std::move(message), nullptr, nullptr)) {}
  Error(const ErrorKind& kind)  // NOLINT: a sentinel converts to its error
      : node_(std::make_shared<Node>(std::string(kind.Text()), &kind, nullptr)) {}
  Error(const ErrorKind& kind, std::string message)
      : node_(std::make_shared<Node>(std::move(message), &kind, nullptr)) {}
  Error(std::string message, Error cause)
      : node_(std::make_shared<Node>(std::move(message), nullptr, std::move(cause.node_))) {}

  // This error's own message, without its causes.
  const std::string& Message() const { return node_->message; }
  // The whole chain: "message: cause: cause's cause".
  std::string Text() const;
  // The kind of this link of the chain, if it has one.
  const ErrorKind* Kind() const { return node_->kind; }
  bool HasCause() const { return node_->cause != nullptr; }
  Error Cause() const { return Error(node_->cause); }
  // True when this error or any of its causes has the given identity.
  bool Is(const ErrorKind& kind) const;

 private:
  struct Node {
    Node(std::string m, const ErrorKind* k, std::shared_ptr<const Node> c)
        : message(std::move(m)), kind(k), cause(std::move(c)) {}
    std::string message;
    const ErrorKind* kind;
    std::shared_ptr<const Node> cause;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  friend Error Prefixed(std::string_view prefix, const Error& cause);

  std::shared_ptr<const Node> node_;
};

inline bool IsError(const Error& err, const ErrorKind& kind) { return err.Is(kind); }

// A value or the error that prevented it. Never dropped silently: a call whose result does not
// matter says so with (void).
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  Result(const Base& other) : Base(other) {}        // NOLINT: a plain expected converts
  Result(Base&& other) : Base(std::move(other)) {}  // NOLINT: a plain expected converts
};
using Status = Result<void>;

// The error of work that stopped part-way but still has something to show: the error and what
// was made before it. It passes on as a plain Error (TRY drops the partial value).
template <typename P>
struct PartialError {
  Error error;
  P partial;
  operator Error() const { return error; }  // NOLINT: passes on as its error
  std::string Text() const { return error.Text(); }
  bool Is(const ErrorKind& kind) const { return error.Is(kind); }
};

// A value, or an error with the part of the value made before it. P is what a failure carries
// (T itself, or std::optional<T> when a failure may come with nothing).
template <typename T, typename P = T>
class [[nodiscard]] PartialResult : public std::expected<T, PartialError<P>> {
 public:
  using Base = std::expected<T, PartialError<P>>;
  using Base::Base;
  // The value on success, else what the failure carries.
  const T& ValueOrPartial() const&
    requires std::is_same_v<T, P>
  {
    return this->has_value() ? this->value() : this->error().partial;
  }
  // Ok, or the error without its partial value.
  Status AsStatus() const {
    if (this->has_value()) return {};
    return std::unexpected(this->error().error);
  }
};

// A failure with what was made so far: return FailWith(err, report);
template <typename P>
std::unexpected<PartialError<std::decay_t<P>>> FailWith(Error err, P&& partial) {
  return std::unexpected(PartialError<std::decay_t<P>>{std::move(err), std::forward<P>(partial)});
}

inline Status Ok() { return {}; }

// An error result from a message: Fail("bad {}", x).
template <typename... Args>
std::unexpected<Error> Fail(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected(Error(fmt::format(format, std::forward<Args>(args)...)));
}
inline std::unexpected<Error> Fail(Error err) { return std::unexpected(std::move(err)); }
inline std::unexpected<Error> Fail(const ErrorKind& kind) { return std::unexpected(Error(kind)); }

// An error with a formatted message and a cause; renders as "message: cause".
template <typename... Args>
Error Wrap(Error cause, fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...), std::move(cause));
}

// Wrap as an error result, for `return WrapFail(err, "open {}", p);`.
template <typename... Args>
std::unexpected<Error> WrapFail(Error cause, fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected(Wrap(std::move(cause), format, std::forward<Args>(args)...));
}

// "<prefix><cause's text>" as one message, for texts whose cause does not follow ": " (a Chinese
// full-width colon, say). The first identity found in the cause's chain is kept.
Error Prefixed(std::string_view prefix, const Error& cause);

}  // namespace orvane

// Evaluates a Result-returning expression; on error returns it from the enclosing function,
// otherwise yields the value (nothing for Status).
#define TRY(...)                                                                            \
  ({                                                                                        \
    auto&& orvane_try_result_ = (__VA_ARGS__);                                              \
    if (!orvane_try_result_) return std::unexpected(std::move(orvane_try_result_).error()); \
    std::move(orvane_try_result_).value();                                                  \
  })

// As TRY, but the error is wrapped: TRY_WRAP(Open(p), "open {}", p).
#define TRY_WRAP(expr, ...)                                                                       \
  ({                                                                                              \
    auto&& orvane_try_result_ = (expr);                                                           \
    if (!orvane_try_result_)                                                                      \
      return std::unexpected(::orvane::Wrap(std::move(orvane_try_result_).error(), __VA_ARGS__)); \
    std::move(orvane_try_result_).value();                                                        \
  })

template <>
struct fmt::formatter<orvane::Error> : fmt::formatter<std::string> {
  auto format(const orvane::Error& err, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(err.Text(), ctx);
  }
};
