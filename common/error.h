// Error values: a one-line message and, for wrapped errors, the cause it was
// built from. Results travel as std::expected; no exception crosses a library
// boundary.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace velvane {

class [[nodiscard]] Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  // An error whose message already holds the cause's text, keeping the cause
  // attached so callers can inspect it ("resources not supported").
  Error(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

  // "prefix: <cause message>", with the cause attached.
  static Error Wrap(std::string_view prefix, Error cause) {
    std::string message(prefix);
    message += ": ";
    message += cause.message();
    return Error(std::move(message), std::move(cause));
  }

  const std::string& message() const noexcept { return message_; }
  // The wrapped cause, or nullptr for an error made from text alone.
  const Error* cause() const noexcept { return cause_.get(); }
  // The innermost error of the chain (this one when nothing is wrapped).
  const Error& root() const noexcept {
    const Error* e = this;
    while (e->cause_) e = e->cause_.get();
    return *e;
  }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(Error error) { return std::unexpected<Error>(std::move(error)); }
inline std::unexpected<Error> FailWrap(std::string_view prefix, Error cause) {
  return std::unexpected<Error>(Error::Wrap(prefix, std::move(cause)));
}

// The text of errno value `err` ("No such file or directory").
std::string ErrnoText(int err);
// "<what>: <errno text>" as an error, for system-call failures.
Error SystemError(std::string_view what, int err);

}  // namespace velvane
