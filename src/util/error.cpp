/*
 * Builds error values and answers questions about them by walking the chain of causes. Wrapping
 * copies the cause into a shared constant object, so copies of an error share one chain. Identity
 * and system code stay on the link that received them, which is why the queries search beyond the
 * outermost error.
 */
#include "util/error.h"

#include <atomic>

namespace util {

Error Error::Sentinel(std::string message) {
  // Ids start at 1 because 0 marks an ordinary error. The local static is ready on first use, even
  // while another file's globals are being initialised.
  static std::atomic<std::uint64_t> next{1};
  Error e(std::move(message));
  e.id_ = next.fetch_add(1);
  return e;
}

Error Error::System(std::string_view op, std::string_view path, std::error_code code) {
  std::string msg;
  if (path.empty()) {
    msg = fmt::format("{}: {}", op, code.message());
  } else {
    msg = fmt::format("{} {}: {}", op, path, code.message());
  }
  Error e(std::move(msg));
  e.code_ = code;
  return e;
}

Error Error::Around(std::string head, const Error& cause, std::string tail) {
  Error e(std::move(head));
  e.tail_ = std::move(tail);
  e.cause_ = std::make_shared<const Error>(cause);
  e.showCause_ = true;
  return e;
}

Error Error::Summary(std::string message, const Error& cause) {
  Error e(std::move(message));
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

std::string Error::Message() const {
  if (!showCause_) return head_ + tail_;
  return head_ + cause_->Message() + tail_;
}

bool Error::Is(const Error& target) const {
  // Without this check, two ordinary errors would match through their shared id of 0.
  if (target.id_ == 0) return false;
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->id_ == target.id_) return true;
  }
  return false;
}

bool Error::IsNotExist() const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->code_ == std::errc::no_such_file_or_directory) return true;
  }
  return false;
}

bool Error::IsPermission() const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->code_ == std::errc::permission_denied || e->code_ == std::errc::operation_not_permitted)
      return true;
  }
  return false;
}

}  // namespace util
