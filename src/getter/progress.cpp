/*
 * Runs a download while a display on its own thread shows the counters, and makes sure that thread
 * has ended before the caller prints anything further. Both forms of TrackedDownload go through
 * trackedRun, which differs only in the item count and the call that does the work. The two
 * threads meet in one DoneQueue that carries the outcome one way and the reply back, its state
 * guarded by one mutex.
 */
#include "getter/progress.h"

#include <fmt/format.h>

#include <system_error>
#include <thread>

namespace getter {

Ticker::Ticker(std::chrono::milliseconds period) : period_(period), next_(Clock::now() + period) {}

void Ticker::Advance() {
  next_ += period_;
  auto now = Clock::now();
  // With a period of 2 s and a tick due at 10, calling at 11 gives 12; calling at 15 gives 17, not
  // a burst of late ticks.
  if (next_ <= now) next_ = now + period_;
}

bool DoneQueue::Send(bool value) {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return !hasValue_ || closed_; });
  if (closed_) return false;
  hasValue_ = true;
  value_ = value;
  // Each value gets a number, so this sender knows that its own was taken even if another sender
  // has filled the slot again by the time it wakes.
  std::uint64_t mine = ++sent_;
  cv_.notify_all();
  cv_.wait(lk, [&] { return taken_ >= mine || closed_; });
  // Checked before the close: a value that was taken counts as delivered even when the queue
  // closed right after.
  if (taken_ >= mine) return true;
  hasValue_ = false;  // closed before anyone took it
  return false;
}

// Call with `mu_` held. Senders waiting for an empty slot and those waiting for their value to be
// taken share one condition variable, so all are woken.
std::optional<bool> DoneQueue::takeLocked() {
  if (!hasValue_) return std::nullopt;
  hasValue_ = false;
  ++taken_;
  cv_.notify_all();
  return value_;
}

std::optional<bool> DoneQueue::Receive() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return hasValue_ || closed_; });
  return takeLocked();
}

std::optional<bool> DoneQueue::ReceiveUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lk(mu_);
  // The wait's result is not needed: after a time-out takeLocked finds no value and returns empty.
  cv_.wait_until(lk, deadline, [&] { return hasValue_ || closed_; });
  if (closed_) return std::nullopt;
  return takeLocked();
}

void DoneQueue::Close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  cv_.notify_all();
}

bool DoneQueue::Closed() {
  std::lock_guard lk(mu_);
  return closed_;
}

ProgressDisplay::ProgressDisplay(Command& cmd, std::shared_ptr<ProgressSource> source,
                                 const progressBarFunc& progress, std::chrono::milliseconds tick,
                                 bool verbose, bool quiet) {
  // Without a started thread `thread_` is not joinable, which makes Finish and the destructor do
  // nothing.
  if (!progress) return;
  try {
    thread_ = std::thread(progress, std::ref(cmd), std::move(source),
                          std::make_shared<Ticker>(tick), done_, verbose, quiet);
  } catch (const std::system_error& e) {
    startError_ = e.what();
  }
}

ProgressDisplay::~ProgressDisplay() {
  if (!thread_.joinable()) return;
  // Must come before the join, or a display waiting on the queue might never return.
  done_->Close();
  thread_.join();
}

void ProgressDisplay::Finish(bool succeeded) {
  if (!thread_.joinable()) return;
  done_->Send(succeeded);
  // After a failure the display's reply is not awaited: closing the queue
  // releases it, and the join waits only for its last output.
  if (succeeded) done_->Receive();
  done_->Close();
  thread_.join();
}

namespace {

util::Status trackedRun(Command& cmd, const std::shared_ptr<Downloader>& dl,
                        const progressBarFunc& progress, std::size_t items,
                        const TrackedBatch& batch, const std::function<util::Status()>& run) {
  // Set before the display starts, so that its first look already finds the total.
  dl->SetTotal(static_cast<std::int64_t>(items));
  // The heading comes before the phase's first line of progress.
  if (!batch.quiet && !batch.startMessage.empty()) cmd.Println(batch.startMessage);
  ProgressDisplay display(cmd, dl, progress, batch.tick, batch.verbose, batch.quiet);
  if (!display.StartError().empty())
    cmd.Println(fmt::format("Warning: cannot show progress: {}", display.StartError()));
  dl->SetPhase(batch.phase);
  auto st = run();
  dl->SetPhase("");
  // Joins the display on success and failure alike, so the end message cannot mix with its output.
  display.Finish(st.has_value());
  if (!st) return st;
  if (!batch.quiet && !batch.endMessage.empty()) cmd.Println(batch.endMessage);
  return {};
}

}  // namespace

util::Status TrackedDownload(Command& cmd, const std::shared_ptr<Downloader>& dl,
                             const progressBarFunc& progress, const DownloadSlice& downloads,
                             const TrackedBatch& batch) {
  return trackedRun(cmd, dl, progress, downloads.size(), batch, [&] {
    return dl->Download(downloads, batch.destination, batch.workers, batch.retries, batch.verbose);
  });
}

util::Status TrackedDownload(Command& cmd, const std::shared_ptr<Downloader>& dl,
                             const progressBarFunc& progress, ReservedBatch& reserved,
                             const TrackedBatch& batch) {
  // An empty handle counts as 0 items and is still passed to Run, whose status decides the
  // outcome.
  const Reservation* r = reserved.Get();
  return trackedRun(cmd, dl, progress, r == nullptr ? 0 : r->Downloads().size(), batch,
                    [&] { return dl->Run(reserved, batch.verbose); });
}

}  // namespace getter
