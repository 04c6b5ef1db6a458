/*
 * Holds the transfers that share a bucket to a common byte rate by letting the balance go below
 * zero and making later takers wait until time has paid it back. Take and Wait both refill from
 * the clock first, under the bucket's mutex, so no timer thread is needed.
 */
#include "getter/rate_limit.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <mutex>

namespace getter {

struct RateLimit::Bucket {
  explicit Bucket(std::int64_t bytesPerSecond) : rate(bytesPerSecond), last(Clock::now()) {}

  // Adds what the time since the last call earned, up to half a second's
  // worth. Called with `mu` held.
  void refill() {
    auto now = Clock::now();
    double seconds = std::chrono::duration<double>(now - last).count();
    last = now;
    // At 1000 bytes per second, 0.2 s earns 200 and the balance stops at 500. The floor of 1 keeps
    // very low rates able to hold a whole byte.
    tokens = std::min(tokens + seconds * static_cast<double>(rate),
                      std::max(static_cast<double>(rate) / 2, 1.0));
  }

  const std::int64_t rate;
  std::mutex mu;  // guards tokens and last
  double tokens = 0;
  Clock::time_point last;
};

RateLimit::RateLimit(std::int64_t bytesPerSecond) {
  if (bytesPerSecond > 0) bucket_ = std::make_shared<Bucket>(bytesPerSecond);
}

std::int64_t RateLimit::BytesPerSecond() const { return bucket_ ? bucket_->rate : 0; }

bool RateLimit::Take(std::size_t n) {
  if (!bucket_) return true;
  std::lock_guard lock(bucket_->mu);
  bucket_->refill();
  if (bucket_->tokens <= 0) return false;
  // May go negative: with 100 left, taking 1000 leaves -900.
  bucket_->tokens -= static_cast<double>(n);
  return true;
}

std::chrono::milliseconds RateLimit::Wait() {
  if (!bucket_) return std::chrono::milliseconds(0);
  std::lock_guard lock(bucket_->mu);
  bucket_->refill();
  if (bucket_->tokens > 0) return std::chrono::milliseconds(0);
  // Aims one byte above zero, as Take refuses at exactly zero. A balance of -900 at 1000 per
  // second gives 901 ms, plus 1 for the fraction the cast drops. The cap keeps the cast in range.
  double ms = (-bucket_->tokens + 1) * 1000.0 / static_cast<double>(bucket_->rate);
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(ms, 1e9)) + 1);
}

long RateLimit::Piece() const {
  constexpr std::int64_t kLargest = 128 * 1024;
  if (!bucket_) return static_cast<long>(kLargest);
  // A sixteenth of a second's budget: 160000 gives 10000, while 8000 would give 500 and is raised
  // to 1024.
  return static_cast<long>(std::clamp<std::int64_t>(bucket_->rate / 16, 1024, kLargest));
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
  // Checked by hand because from_chars would accept a minus sign; a lone suffix such as "k" fails
  // here as well.
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return bad();
  std::int64_t n = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || p != digits.data() + digits.size()) return bad();
  // Dividing first avoids overflow in the product: with "g" the largest number accepted is
  // 8589934591.
  if (n > std::numeric_limits<std::int64_t>::max() / unit) return bad();
  return n * unit;
}

}  // namespace getter
