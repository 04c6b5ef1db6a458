/*
 * Keeps reserved batches in order and prepares each on its own thread. Reserve() adds an entry,
 * Ready() turns the finished preparations at the front into batches, and Take() hands over the
 * first entry to run; drop() and DropAll() remove entries, and end() stops their work. mu_ guards
 * the list only and is released before a preparation is waited for. Each change raises
 * generation_, which lets Ready() return at once when nothing is new.
 */
#include "getter/ahead_queue.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

namespace getter {

class AheadQueue::Entry : public Reservation {
 public:
  Entry(std::shared_ptr<const DownloadSlice> downloads, std::string destination, int workers,
        int retries, std::weak_ptr<AheadQueue> queue)
      : Reservation(std::move(downloads), std::move(destination), workers, retries),
        queue_(std::move(queue)) {}

  // Take() claims the reservation, so a second Drop(), or one after the batch was taken to run,
  // ends here. If the queue is gone, its destructor has already ended the entry.
  void Drop() override {
    if (!Take()) return;
    if (auto queue = queue_.lock()) queue->drop(*this);
  }

  bool Of(const AheadQueue* queue) const { return queue_.lock().get() == queue; }

  std::atomic<bool> cancel{false};
  // The preparation on its thread: `done` once `listing` holds its result.
  std::future<void> preparing;
  // Stored with release after `listing` is written and loaded with acquire before it is read;
  // `listing` has no other guard while the thread runs.
  std::atomic<bool> done{false};
  util::Result<BatchListing> listing{BatchListing{}};
  // Made from the listing when a running batch took it up, or when it runs.
  std::unique_ptr<Batch> batch;

 private:
  std::weak_ptr<AheadQueue> queue_;
};

namespace {

// A reservation misused by the program itself.
util::Error fault(const Reservation* r, std::string_view what) {
  return util::Error(fmt::format(
      "the batch into {} {}: this is a fault of this program, not of the service or the network; "
      "please report it with the output of -v",
      r == nullptr ? std::string("(none)") : r->Destination(), what));
}

}  // namespace

AheadQueue::AheadQueue(AheadWork work) : work_(std::move(work)) {}

AheadQueue::~AheadQueue() { DropAll(); }

ReservedBatch AheadQueue::Reserve(std::shared_ptr<const DownloadSlice> downloads,
                                  std::string destination, int workers, int retries) {
  if (!downloads) return {};
  auto entry = std::make_shared<Entry>(std::move(downloads), std::move(destination), workers,
                                       retries, weak_from_this());
  try {
    // The thread holds plain pointers to the queue and the entry, so neither may go before it
    // ends. Take() and end() wait for it for this reason.
    entry->preparing = std::async(std::launch::async, [this, e = entry.get()] {
      e->listing = work_.prepare(e->Downloads(), e->Destination(), e->cancel);
      e->done.store(true, std::memory_order_release);
      generation_.fetch_add(1, std::memory_order_acq_rel);
    });
  } catch (const std::system_error&) {
    // No thread: prepared when it runs.
  }
  {
    std::lock_guard lk(mu_);
    entries_.push_back(entry);
  }
  // The preparation may have finished and raised the count before the entry was in the list.
  // Raising it again here makes Ready() look once more.
  generation_.fetch_add(1, std::memory_order_acq_rel);
  return ReservedBatch(std::move(entry));
}

bool AheadQueue::Ready(std::uint64_t& seen, std::vector<Batch*>& ready) {
  // Read before the list is copied: a change that comes in between raises the count past `seen`
  // and is picked up by the next call.
  const std::uint64_t now = generation_.load(std::memory_order_acquire);
  if (now == seen) return false;
  seen = now;
  std::vector<std::shared_ptr<Entry>> entries;
  {
    std::lock_guard lk(mu_);
    entries = entries_;
  }
  ready.clear();
  for (const auto& e : entries) {
    if (!e->batch) {
      // Stops instead of skipping, to keep the order: if the second of three is unfinished, only
      // the first is given. A failed preparation stops here too, and its error comes out of
      // Take().
      if (!e->done.load(std::memory_order_acquire) || !e->listing) break;
      // The listing is moved out, so this may happen once per entry; the test of `batch` sees to
      // that. The entry still owns the batch, and `ready` only borrows it.
      e->batch = work_.make(*e, std::move(*e->listing));
    }
    ready.push_back(e->batch.get());
  }
  return true;
}

util::Result<AheadQueue::Taken> AheadQueue::Take(ReservedBatch& reserved) {
  auto* entry = dynamic_cast<Entry*>(reserved.Get());
  if (entry == nullptr || !entry->Of(this))
    return std::unexpected(fault(reserved.Get(), "was not reserved with this engine"));
  std::shared_ptr<Entry> owned;
  {
    std::lock_guard lk(mu_);
    // Held, first in line and removed are settled under one lock, so two callers cannot take the
    // same entry.
    if (!entry->Held()) return std::unexpected(fault(entry, "was dropped or has run"));
    auto first = entries_.begin();
    if (first == entries_.end() || first->get() != entry)
      return std::unexpected(
          fault(entry, fmt::format("was run before the one into {}, reserved before it",
                                   first == entries_.end() ? "?" : (*first)->Destination())));
    owned = std::move(*first);
    entries_.erase(first);
    (void)entry->Take();
  }
  generation_.fetch_add(1, std::memory_order_acq_rel);
  Taken taken;
  if (owned->preparing.valid()) owned->preparing.wait();
  if (!owned->batch) {
    // Still false after the wait when no thread could be started, so the preparation runs here, on
    // the caller's thread.
    if (!owned->done.load(std::memory_order_acquire))
      owned->listing = work_.prepare(owned->Downloads(), owned->Destination(), owned->cancel);
    // The entry has already left the queue, so a failure does not block the reservation behind it.
    if (!owned->listing) return std::unexpected(owned->listing.error());
    owned->batch = work_.make(*owned, std::move(*owned->listing));
  }
  taken.batch = std::move(owned->batch);
  taken.keep = std::move(owned);
  return taken;
}

bool AheadQueue::Holds(const std::string& destination) {
  std::lock_guard lk(mu_);
  return std::ranges::any_of(entries_,
                             [&](const auto& e) { return e->Destination() == destination; });
}

void AheadQueue::drop(Entry& entry) {
  std::vector<std::shared_ptr<Entry>> owned;
  {
    std::lock_guard lk(mu_);
    auto it = std::ranges::find_if(entries_, [&](const auto& e) { return e.get() == &entry; });
    // Take() or DropAll() removed the entry first and now answers for ending it.
    if (it == entries_.end()) return;
    owned.push_back(std::move(*it));
    entries_.erase(it);
  }
  generation_.fetch_add(1, std::memory_order_acq_rel);
  end(owned);
}

void AheadQueue::DropAll() {
  std::vector<std::shared_ptr<Entry>> entries;
  {
    std::lock_guard lk(mu_);
    entries.swap(entries_);
  }
  if (entries.empty()) return;
  generation_.fetch_add(1, std::memory_order_acq_rel);
  // Marks each reservation as taken, so that a later Drop() through its handle does nothing.
  for (auto& e : entries) (void)e->Take();
  end(entries);
}

void AheadQueue::end(const std::vector<std::shared_ptr<Entry>>& entries) {
  // Every preparation is told to stop before any is waited for.
  for (const auto& e : entries) e->cancel.store(true, std::memory_order_release);
  std::vector<std::string> placed;
  for (const auto& e : entries) {
    if (e->preparing.valid()) e->preparing.wait();
    // No batch was made from this entry, so no transfer was started for it and there is nothing to
    // abandon.
    if (!e->batch) continue;
    e->batch->Abandon();
    if (e->batch->WroteFiles()) placed.push_back(e->Destination());
    e->batch.reset();
  }
  // Called after the loop, when all these batches are abandoned and destroyed.
  if (!placed.empty()) work_.placedThenDropped(placed);
}

}  // namespace getter
