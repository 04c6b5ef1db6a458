#pragma once

// The engine's reserved batches (reserved_batch.h), in the order they will
// run. Each is prepared (its destination listed, its present files
// checked) on a thread of its own as soon as it is reserved, so that the
// loop of the batch running meanwhile never waits for the file system: it
// only picks up, between its steps, the reserved batches whose preparation
// has ended, and starts their items in the slots it leaves free.

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "getter/batch.h"
#include "getter/batch_listing.h"
#include "getter/reserved_batch.h"
#include "util/error.h"

namespace getter {

// What the engine does for its queue.
struct AheadWork {
  // Lists `destination` and checks the present files of `downloads`; on any
  // thread, several at once. Ends early, with an error, once `cancel` is set.
  std::function<util::Result<BatchListing>(const DownloadSlice& downloads,
                                           const std::string& destination,
                                           const std::atomic<bool>& cancel)>
      prepare;
  // The batch of a prepared reservation, on the thread that runs batches.
  std::function<std::unique_ptr<Batch>(const Reservation& reserved, BatchListing listing)> make;
  // Batches dropped after they had started placed files in these
  // destinations (one call for all that one drop ended).
  std::function<void(const std::vector<std::string>& destinations)> placedThenDropped;
};

class AheadQueue : public std::enable_shared_from_this<AheadQueue> {
 public:
  explicit AheadQueue(AheadWork work);
  // Drops what is still held; waits for every preparation.
  ~AheadQueue();
  AheadQueue(const AheadQueue&) = delete;
  AheadQueue& operator=(const AheadQueue&) = delete;

  // From any thread: reserves the batch and starts preparing it. Without a
  // thread for it, it is prepared when it runs.
  ReservedBatch Reserve(std::shared_ptr<const DownloadSlice> downloads, std::string destination,
                        int workers, int retries);

  // From the running batch's loop, between its steps: when anything changed
  // since `seen` (updated then), `ready` becomes the reserved batches
  // prepared, in order, up to the first that is not (or failed), made into
  // batches now; returns whether it changed. Never waits for a preparation.
  bool Ready(std::uint64_t& seen, std::vector<Batch*>& ready);

  // The batch that `reserved` runs, taken out of the queue: prepared
  // ahead, or prepared now. An error when `reserved` is not held, is not
  // this queue's, or is not the first held, or when its preparation failed
  // (the error a batch prepared now would have). `keep` holds its list
  // while the batch runs.
  struct Taken {
    std::unique_ptr<Batch> batch;
    std::shared_ptr<const Reservation> keep;
  };
  util::Result<Taken> Take(ReservedBatch& reserved);

  // Some held reservation writes into `destination`.
  bool Holds(const std::string& destination);
  // Every reservation is dropped: its transfers stop.
  void DropAll();

  // One reservation of this queue.
  class Entry;

 private:
  void drop(Entry& entry);
  // Ends what `entries` started (with mu_ not held), their preparations
  // too.
  void end(const std::vector<std::shared_ptr<Entry>>& entries);

  AheadWork work_;
  std::mutex mu_;  // guards entries_
  std::vector<std::shared_ptr<Entry>> entries_;
  std::atomic<std::uint64_t> generation_{0};
};

}  // namespace getter
