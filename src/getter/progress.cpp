#include "getter/progress.h"

#include <fmt/format.h>

#include <system_error>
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
  // The heading comes before the phase's first line of progress.
  if (!batch.quiet && !batch.startMessage.empty()) cmd.Println(batch.startMessage);
  auto ticker = std::make_shared<Ticker>(batch.tick);
  auto done = std::make_shared<DoneQueue>();
  // The display is joined on every path, so it never writes after this
  // function has returned. Without a thread for it the batch runs unseen.
  std::thread display;
  if (progress) {
    try {
      display = std::thread(progress, std::ref(cmd), dl, ticker, done, batch.verbose, batch.quiet);
    } catch (const std::system_error& e) {
      cmd.Println(fmt::format("Warning: cannot show progress: {}", e.what()));
    }
  }
  struct Join {
    std::thread& thread;
    DoneQueue& done;
    ~Join() {
      if (!thread.joinable()) return;
      done.Close();
      thread.join();
    }
  } join{display, *done};

  dl->SetPhase(batch.phase);
  auto st = dl->Download(downloads, batch.destination, batch.workers, batch.retries, batch.verbose);
  dl->SetPhase("");
  if (display.joinable()) {
    done->Send(st.has_value());
    // After a failure the display's reply is not awaited: closing the queue
    // releases it, and the join above waits only for its last output.
    if (st) done->Receive();
    done->Close();
    display.join();
  }
  if (!st) return st;
  if (!batch.quiet && !batch.endMessage.empty()) cmd.Println(batch.endMessage);
  return {};
}

}  // namespace getter
