#pragma once

// A batch named before it runs: the caller reserves it with the engine
// (Downloader::Reserve), holds the handle, and later passes it back to run
// it (Downloader::Run) or drops it. Meanwhile an engine that can may
// prepare it (list its destination, check present files) on a thread of
// its own and start its first transfers in the slots that the batch
// running before it leaves free. Batches reserved with one engine run in
// the order they were reserved; running one out of that order, or one
// that was dropped or has run, is an error, never a silent fallback.

#include <atomic>
#include <memory>
#include <string>

#include "getter/downloader.h"

namespace getter {

// What the caller and the engine share of one reservation. An engine that
// prepares batches in advance derives its own state from it.
class Reservation {
 public:
  // `downloads` is not null.
  Reservation(std::shared_ptr<const DownloadSlice> downloads, std::string destination, int workers,
              int retries)
      : downloads_(std::move(downloads)),
        destination_(std::move(destination)),
        workers_(workers),
        retries_(retries) {}
  virtual ~Reservation() = default;
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;

  const DownloadSlice& Downloads() const { return *downloads_; }
  const std::string& Destination() const { return destination_; }
  int Workers() const { return workers_; }
  int Retries() const { return retries_; }
  // Neither run nor dropped yet.
  bool Held() const { return held_.load(std::memory_order_acquire); }
  // The engine takes it to run it: false when it was not held.
  bool Take() { return held_.exchange(false, std::memory_order_acq_rel); }
  // Ends it without running it; what it started stops. From the thread
  // that runs the engine's batches.
  virtual void Drop() { held_.store(false, std::memory_order_release); }

 private:
  std::shared_ptr<const DownloadSlice> downloads_;
  std::string destination_;
  int workers_ = 1;
  int retries_ = 1;
  std::atomic<bool> held_{true};
};

// The caller's handle: move-only; a handle that goes away still held drops
// its reservation. An empty handle holds nothing.
class ReservedBatch {
 public:
  ReservedBatch() = default;
  explicit ReservedBatch(std::shared_ptr<Reservation> reservation)
      : reservation_(std::move(reservation)) {}
  ~ReservedBatch() { Drop(); }
  ReservedBatch(ReservedBatch&&) noexcept = default;
  ReservedBatch& operator=(ReservedBatch&& other) noexcept {
    if (this != &other) {
      Drop();
      reservation_ = std::move(other.reservation_);
    }
    return *this;
  }
  ReservedBatch(const ReservedBatch&) = delete;
  ReservedBatch& operator=(const ReservedBatch&) = delete;

  // A reservation is held: reserved, and neither run nor dropped.
  bool Held() const { return reservation_ && reservation_->Held(); }
  // The reservation, for the engine that made it; null for an empty handle.
  Reservation* Get() const { return reservation_.get(); }
  // Drops the reservation (if held) and empties the handle.
  void Drop() {
    if (reservation_ && reservation_->Held()) reservation_->Drop();
    reservation_.reset();
  }

 private:
  std::shared_ptr<Reservation> reservation_;
};

}  // namespace getter
