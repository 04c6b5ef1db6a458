#pragma once

// One download budget for a whole run: the most body bytes per second that
// all transfers together may receive. A token bucket that holds at most
// half a second of budget, so that bursts stay short; a transfer that finds
// the bucket empty pauses until it fills again.
//
// A RateLimit is a handle: its copies share one bucket, so that the engine
// and the run's plain GETs, each given a copy, spend the one budget. The
// bucket is safe to use from several threads.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "util/error.h"

namespace getter {

class RateLimit {
 public:
  using Clock = std::chrono::steady_clock;

  // No limit.
  RateLimit() = default;
  // A new bucket; 0 means no limit.
  explicit RateLimit(std::int64_t bytesPerSecond);

  bool Limited() const { return bucket_ != nullptr; }
  std::int64_t BytesPerSecond() const;
  // Takes `n` bytes from the budget. False, and nothing taken, when the
  // budget is spent; a piece larger than what is left is taken whole and
  // paid back by the next waits.
  bool Take(std::size_t n);
  // How long until the budget has room again (zero when it has now).
  std::chrono::milliseconds Wait();
  // The largest piece of a body that a limited transfer should receive at
  // once: small pieces keep a run close to its budget.
  long Piece() const;

 private:
  struct Bucket;
  std::shared_ptr<Bucket> bucket_;  // null: no limit
};

// Reads a rate as curl does: a whole number of bytes per second with an
// optional suffix k/K, m/M or g/G (powers of 1024). Fails on anything else,
// including negative values and values too large to hold.
util::Result<std::int64_t> ParseRate(std::string_view text);

}  // namespace getter
