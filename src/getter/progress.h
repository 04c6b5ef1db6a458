#pragma once

// What a caller that shows progress shares with the progress display: a
// ticker, the done queue (an unbuffered channel on which the caller hands
// over its done signal and the display hands back its reply), the type of a
// progress function, and TrackedDownload, the whole caller's side of a
// progress-tracked download.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "getter/downloader.h"
#include "getter/reserved_batch.h"
#include "util/error.h"

namespace getter {

// Ticks every period. The display waits on the done queue until the next
// tick; ticks that were missed are dropped, not delivered late.
class Ticker {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Ticker(std::chrono::milliseconds period = std::chrono::seconds(2));

  Clock::time_point Next() const { return next_; }
  // Takes the pending tick: the next one is one period later (or, when
  // ticks were missed, one period from now).
  void Advance();
  void Stop() { stopped_ = true; }
  bool Stopped() const { return stopped_; }

 private:
  std::chrono::milliseconds period_;
  Clock::time_point next_;
  bool stopped_ = false;
};

// An unbuffered channel of bool: a Send completes only when a receiver has
// taken the value. Close ends the channel: pending and later Sends return
// false at once, and receivers get nothing. A caller that stops listening
// closes the queue, so the other side never stays blocked.
class DoneQueue {
 public:
  bool Send(bool value);
  // Waits for a value; empty when the queue was closed.
  std::optional<bool> Receive();
  // Waits for a value until `deadline`; empty on time-out or close.
  std::optional<bool> ReceiveUntil(std::chrono::steady_clock::time_point deadline);
  void Close();
  bool Closed();

 private:
  std::optional<bool> takeLocked();
  std::mutex mu_;
  std::condition_variable cv_;
  bool hasValue_ = false;
  bool value_ = false;
  bool closed_ = false;
  std::uint64_t sent_ = 0;
  std::uint64_t taken_ = 0;
};

// A progress display: the command (for printing), what it shows the
// counters of (an engine, or hashing files), the ticker, the done queue,
// verbose and quiet.
using progressBarFunc = std::function<void(Command& cmd, std::shared_ptr<ProgressSource> source,
                                           std::shared_ptr<Ticker> t, std::shared_ptr<DoneQueue> d,
                                           bool verbose, bool quiet)>;

// One run of a progress display on a thread of its own, for as long as the
// object lives. Finish tells the display that the work ended and, after a
// success, waits for its reply, after which it writes nothing more; without
// Finish the done queue is closed, which ends the display at once. Either
// way its thread is joined before the object goes away, so it never writes
// after that. An empty `progress` shows nothing; a display that cannot get
// a thread leaves the work to run unseen, and StartError says why.
class ProgressDisplay {
 public:
  ProgressDisplay(Command& cmd, std::shared_ptr<ProgressSource> source,
                  const progressBarFunc& progress, std::chrono::milliseconds tick, bool verbose,
                  bool quiet);
  ~ProgressDisplay();
  ProgressDisplay(const ProgressDisplay&) = delete;
  ProgressDisplay& operator=(const ProgressDisplay&) = delete;

  void Finish(bool succeeded);
  const std::string& StartError() const { return startError_; }

 private:
  std::shared_ptr<DoneQueue> done_ = std::make_shared<DoneQueue>();
  std::string startError_;
  std::thread thread_;  // declared last: joined before the queue goes
};

struct TrackedBatch {
  std::string destination;
  std::string phase = {};  // the name of the run's phase it belongs to (Downloader::SetPhase)
  int workers = 1;
  int retries = 1;
  bool verbose = false;      // given to the display and to the batch
  bool quiet = false;        // given to the display; also suppresses both messages
  std::string startMessage;  // printed before the batch unless empty or quiet
  std::string endMessage;    // printed after the display's last output unless empty or quiet
  std::chrono::milliseconds tick = std::chrono::seconds(2);
};

// A progress-tracked download: SetTotal with the number of items, a new
// ticker and done queue, the display on a thread of its own, the start
// message, the batch, the done signal; on failure the batch's error at once
// (the display is not waited for and cannot hold up the process), else the
// display's reply and then the end message. An empty `progress` shows
// nothing.
util::Status TrackedDownload(Command& cmd, const std::shared_ptr<Downloader>& dl,
                             const progressBarFunc& progress, const DownloadSlice& downloads,
                             const TrackedBatch& batch);
// The same for a reserved batch (Downloader::Run): its destination,
// workers and retries are those it was reserved with.
util::Status TrackedDownload(Command& cmd, const std::shared_ptr<Downloader>& dl,
                             const progressBarFunc& progress, ReservedBatch& reserved,
                             const TrackedBatch& batch);

}  // namespace getter
