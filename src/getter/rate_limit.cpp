#include "getter/rate_limit.h"

#include <algorithm>
#include <charconv>
#include <limits>

namespace getter {

RateLimit::RateLimit(std::int64_t bytesPerSecond)
    : rate_(std::max<std::int64_t>(bytesPerSecond, 0)), last_(Clock::now()) {}

void RateLimit::refill() {
  auto now = Clock::now();
  double seconds = std::chrono::duration<double>(now - last_).count();
  last_ = now;
  tokens_ = std::min(tokens_ + seconds * static_cast<double>(rate_),
                     std::max(static_cast<double>(rate_) / 2, 1.0));
}

bool RateLimit::Take(std::size_t n) {
  if (!Limited()) return true;
  refill();
  if (tokens_ <= 0) return false;
  tokens_ -= static_cast<double>(n);
  return true;
}

std::chrono::milliseconds RateLimit::Wait() {
  if (!Limited()) return std::chrono::milliseconds(0);
  refill();
  if (tokens_ > 0) return std::chrono::milliseconds(0);
  double ms = (-tokens_ + 1) * 1000.0 / static_cast<double>(rate_);
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(ms, 1e9)) + 1);
}

util::Result<std::int64_t> ParseRate(std::string_view text) {
  auto bad = [&] { return util::Failf("invalid rate \"{}\"", text); };
  if (text.empty()) return bad();
  std::int64_t unit = 1;
  std::string_view digits = text;
  switch (text.back()) {
    case 'k':
    case 'K':
      unit = 1024;
      break;
    case 'm':
    case 'M':
      unit = 1024 * 1024;
      break;
    case 'g':
    case 'G':
      unit = 1024 * 1024 * 1024;
      break;
    default:
      break;
  }
  if (unit != 1) digits.remove_suffix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(),
                                     [](char c) { return c >= '0' && c <= '9'; }))
    return bad();
  std::int64_t n = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || p != digits.data() + digits.size()) return bad();
  if (n > std::numeric_limits<std::int64_t>::max() / unit) return bad();
  return n * unit;
}

}  // namespace getter
