#include "getter/progress.h"

#include <thread>

namespace getter {

Ticker::Ticker(std::chrono::milliseconds period) : period_(period), next_(Clock::now() + period) {}

void Ticker::Advance() {
  next_ += period_;
  auto now = Clock::now();
  if (next_ <= now) next_ = now + period_;
}

bool DoneQueue::Send(bool value) {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return !hasValue_ || closed_; });
  if (closed_) return false;
  hasValue_ = true;
  value_ = value;
  std::uint64_t mine = ++sent_;
  cv_.notify_all();
  cv_.wait(lk, [&] { return taken_ >= mine || closed_; });
  if (taken_ >= mine) return true;
  hasValue_ = false;  // closed before anyone took it
  return false;
}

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

util::Status TrackedDownload(Command& cmd, const std::shared_ptr<Downloader>& dl,
                             const progressBarFunc& progress, const DownloadSlice& downloads,
                             const TrackedBatch& batch) {
  dl->SetTotal(static_cast<std::int64_t>(downloads.size()));
  auto ticker = std::make_shared<Ticker>(batch.tick);
  auto done = std::make_shared<DoneQueue>();
  if (progress) {
    // Detached: after a failed batch nobody waits for the display, and it
    // must not keep the process from ending.
    std::thread(progress, std::ref(cmd), dl, ticker, done, batch.verbose, batch.quiet).detach();
  }
  if (!batch.quiet && !batch.startMessage.empty()) cmd.Println(batch.startMessage);
  auto st = dl->Download(downloads, batch.destination, batch.workers, batch.retries, batch.verbose);
  if (progress) {
    done->Send(true);
    if (!st) {
      done->Close();
      return st;
    }
    done->Receive();
    done->Close();
  } else if (!st) {
    return st;
  }
  if (!batch.quiet && !batch.endMessage.empty()) cmd.Println(batch.endMessage);
  return {};
}

}  // namespace getter
