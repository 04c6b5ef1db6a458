#pragma once

// Errors are values that carry their own words and, when they wrap another
// error, that error as their cause. The full text is composed when it is
// asked for: the words around the cause's full text ("<context>: <cause>",
// "<cause> when getting <url>"). Fixed error values ("sentinels") have an
// identity of their own, so that callers can ask whether an error is, or
// wraps, one.

#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

namespace util {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : head_(std::move(message)) {}

  // A fixed error value with an identity of its own (compared with Is).
  static Error Sentinel(std::string message);

  // An error from the operating system, such as "open /x: no such file or
  // directory". The code is kept so that callers can tell a missing path or a
  // denied permission apart from other failures.
  static Error System(std::string_view op, std::string_view path, std::error_code code);
  static Error System(std::string_view op, std::string_view path, int errnum) {
    return System(op, path, std::error_code(errnum, std::generic_category()));
  }

  // "<context>: <cause>".
  static Error Wrap(std::string context, const Error& cause) {
    return Around(std::move(context) + ": ", cause, "");
  }
  // "<head><cause><tail>", such as "<cause> when getting <url>".
  static Error Around(std::string head, const Error& cause, std::string tail);
  // "<message>" alone; the cause stays attached for Is, IsNotExist and
  // IsPermission but is not shown.
  static Error Summary(std::string message, const Error& cause);

  // The full text: this error's words with its cause's full text.
  std::string Message() const;
  const Error* Cause() const { return cause_.get(); }
  std::error_code Code() const { return code_; }

  // True when this error, or one of its causes, is the sentinel `target`.
  bool Is(const Error& target) const;
  // True when this error or one of its causes carries a system error that
  // means the path does not exist / permission was denied.
  bool IsNotExist() const;
  bool IsPermission() const;

 private:
  std::string head_;  // the words before the cause (all of them without one)
  std::string tail_;  // the words after the cause
  std::shared_ptr<const Error> cause_;
  bool showCause_ = false;
  std::error_code code_;
  std::uint64_t id_ = 0;  // non-zero for sentinels and their copies
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(const Error& e) { return std::unexpected(e); }

template <typename... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected(Error(fmt::format(f, std::forward<Args>(args)...)));
}

// "<formatted context>: <cause>", for the "...: %w" messages.
template <typename... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return Error::Wrap(fmt::format(f, std::forward<Args>(args)...), cause);
}

}  // namespace util

template <>
struct fmt::formatter<util::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const util::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};
