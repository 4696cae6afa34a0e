// Errors are values: a message, an optional kind that callers test for, and the wrapped cause.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace qb {

// Data carried by an error of a kind with fields (a node error names its node). Callers find it
// with as<T>() anywhere in the chain.
class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
};

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, std::shared_ptr<const ErrorDetail> detail)
      : message_(std::move(message)), detail_(std::move(detail)) {}

  // A fixed error value: is(err, ErrX) matches it, or any error wrapping it, by identity.
  static Error sentinel(std::string message);
  // "text: cause", keeping the cause recognisable by kind.
  static Error wrapping(std::string text, Error cause);
  // A full message that already holds the cause's text somewhere inside (a %w not at the end).
  static Error withCause(std::string message, Error cause);

  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }
  const ErrorDetail* detail() const { return detail_.get(); }

 private:
  std::string message_;
  std::shared_ptr<const ErrorDetail> detail_;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error e) {
  return std::unexpected<Error>(std::move(e));
}

template <class... Args>
Error errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// wrap(cause, "reading {}", path) -> "reading PATH: cause".
template <class... Args>
Error wrap(Error cause, fmt::format_string<Args...> f, Args&&... args) {
  return Error::wrapping(fmt::format(f, std::forward<Args>(args)...), std::move(cause));
}

// True when err or any error it wraps is the fixed value target.
bool is(const Error& err, const Error& target);

// The first detail of type T in the chain, or nullptr.
template <class T>
const T* as(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (auto* d = dynamic_cast<const T*>(e->detail())) return d;
  }
  return nullptr;
}

}  // namespace qb

template <>
struct fmt::formatter<qb::Error> : fmt::formatter<std::string_view> {
  auto format(const qb::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
