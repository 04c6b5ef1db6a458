#pragma once

// One download budget for a whole run: the most body bytes per second that
// all transfers together may receive. A token bucket that holds at most
// half a second of budget, so that bursts stay short; a transfer that finds
// the bucket empty pauses until it fills again.

#include <chrono>
#include <cstdint>
#include <string_view>

#include "util/error.h"

namespace getter {

class RateLimit {
 public:
  using Clock = std::chrono::steady_clock;

  // 0 means no limit.
  explicit RateLimit(std::int64_t bytesPerSecond = 0);

  bool Limited() const { return rate_ > 0; }
  std::int64_t BytesPerSecond() const { return rate_; }
  // Takes `n` bytes from the budget. False, and nothing taken, when the
  // budget is spent; a piece larger than what is left is taken whole and
  // paid back by the next waits.
  bool Take(std::size_t n);
  // How long until the budget has room again (zero when it has now).
  std::chrono::milliseconds Wait();

 private:
  void refill();
  std::int64_t rate_;
  double tokens_ = 0;
  Clock::time_point last_;
};

// Reads a rate as curl does: a whole number of bytes per second with an
// optional suffix k/K, m/M or g/G (powers of 1024). Fails on anything else,
// including negative values and values too large to hold.
util::Result<std::int64_t> ParseRate(std::string_view text);

}  // namespace getter
