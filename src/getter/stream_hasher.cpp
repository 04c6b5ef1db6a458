/*
 * Computes SHA-256 digests of bodies that arrive in pieces, passing them through a queue to one
 * worker thread. Open starts a stream, Feed gathers its bytes into buffers and queues the full
 * ones, and Seal queues the rest as the last job, whose digest lands in done_ for Take or TakeAll.
 * One mutex and one condition variable serve the queue, its counters, the spare buffers and the
 * results. If the thread cannot start, Feed and Seal hash on the caller's thread.
 */
#include "getter/stream_hasher.h"

#include <algorithm>
#include <optional>
#include <system_error>
#include <utility>

#include "util/sha256.h"

namespace getter {

namespace {
constexpr std::size_t kPiece = 64 * 1024;  // the most bytes of a buffer handed over
constexpr std::size_t kSpares = 64;        // buffers kept for reuse
}  // namespace

// path, dev and ino need no lock: Seal writes them before it queues the last job, and the thread
// reads them only after taking that job.
struct StreamHasher::State {
  util::Sha256 digest;     // updated by the hashing thread only
  std::vector<char> fill;  // the caller's: bytes not yet handed over
  std::int64_t bytes = 0;  // the caller's, read by the thread once sealed
  bool abandoned = false;  // guarded by the hasher's mutex
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
};

StreamHasher::Stream::~Stream() { abandon(); }

StreamHasher::Stream::Stream(Stream&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), state_(std::move(other.state_)) {}

StreamHasher::Stream& StreamHasher::Stream::operator=(Stream&& other) noexcept {
  if (this != &other) {
    abandon();
    owner_ = std::exchange(other.owner_, nullptr);
    state_ = std::move(other.state_);
  }
  return *this;
}

std::shared_ptr<StreamHasher::State> StreamHasher::Stream::Release() {
  owner_ = nullptr;
  return std::move(state_);
}

// Only sets a flag: queued jobs share the state, and work() passes over them unhashed. It locks
// the owner's mutex, so the hasher must outlive its unsealed streams.
void StreamHasher::Stream::abandon() {
  if (state_ && owner_ != nullptr) {
    std::lock_guard lk(owner_->mu_);
    state_->abandoned = true;
  }
  state_.reset();
  owner_ = nullptr;
}

StreamHasher::StreamHasher(std::size_t maxQueued) : maxQueued_(maxQueued) {
  try {
    thread_ = std::thread(&StreamHasher::work, this);
  } catch (const std::system_error&) {
    // Without a thread of its own, bodies are hashed as they are fed.
  }
}

StreamHasher::~StreamHasher() {
  {
    std::lock_guard lk(mu_);
    // work() checks this before the queue, so jobs still waiting are dropped; their digests need a
    // TakeAll first.
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::vector<char> StreamHasher::freshBuffer() {
  if (!spare_.empty()) {
    auto buf = std::move(spare_.back());
    spare_.pop_back();
    return buf;
  }
  std::vector<char> buf;
  buf.reserve(kPiece);
  return buf;
}

StreamHasher::Stream StreamHasher::Open() {
  auto state = std::make_shared<State>();
  if (thread_.joinable()) {
    std::lock_guard lk(mu_);
    state->fill = freshBuffer();
  }
  return Stream(*this, std::move(state));
}

void StreamHasher::Feed(Stream& stream, const char* data, std::size_t n) {
  if (!stream) return;
  State& state = *stream.Shared();
  state.bytes += static_cast<std::int64_t>(n);
  if (!thread_.joinable()) {
    state.digest.Update(data, n);
    return;
  }
  while (n > 0) {
    // fill is below kPiece here, so each turn takes something: with 60 KiB held, 10 KiB more gives
    // 4 KiB to complete the piece and 6 KiB to start the next.
    const std::size_t take = std::min(n, kPiece - state.fill.size());
    state.fill.insert(state.fill.end(), data, data + take);
    data += take;
    n -= take;
    if (state.fill.size() >= kPiece) handOver(state, stream.Shared(), false);
  }
}

void StreamHasher::handOver(State& state, const std::shared_ptr<State>& owner, bool last) {
  // An empty queue accepts a piece of any size; otherwise one larger than maxQueued_ would wait
  // forever.
  std::unique_lock lk(mu_);
  // Back-pressure: the caller waits while the thread is too far behind.
  cv_.wait(lk, [&] { return queued_ + state.fill.size() <= maxQueued_ || jobs_.empty(); });
  queued_ += state.fill.size();
  if (last) ++sealed_;
  jobs_.push_back(Job{owner, std::move(state.fill), last});
  state.fill = last ? std::vector<char>() : freshBuffer();
  cv_.notify_all();
}

void StreamHasher::Seal(Stream& stream, std::string path, dev_t dev, ino_t ino) {
  if (!stream) return;
  std::shared_ptr<State> state = stream.Release();
  state->path = std::move(path);
  state->dev = dev;
  state->ino = ino;
  if (thread_.joinable()) {
    // Queued even when fill is empty, since the last job is what finishes the digest.
    handOver(*state, state, true);
    return;
  }
  auto hex = state->digest.Hex();
  std::lock_guard lk(mu_);
  done_.push_back(Digest{std::move(state->path), dev, ino, state->bytes, hex ? *hex : ""});
}

void StreamHasher::work() {
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [&] { return !jobs_.empty() || stopping_; });
    if (stopping_) return;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    queued_ -= job.data.size();
    const bool skip = job.state->abandoned;
    cv_.notify_all();
    // Hashing runs unlocked so that callers can queue meanwhile; one thread taking jobs in order
    // keeps each body's pieces in sequence.
    lk.unlock();
    std::optional<Digest> result;
    if (!skip) {
      State& state = *job.state;
      state.digest.Update(job.data.data(), job.data.size());
      if (job.last) {
        auto hex = state.digest.Hex();
        result = Digest{std::move(state.path), state.dev, state.ino, state.bytes, hex ? *hex : ""};
      }
    }
    lk.lock();
    job.data.clear();
    if (spare_.size() < kSpares && job.data.capacity() >= kPiece)
      spare_.push_back(std::move(job.data));
    if (job.last) {
      // Count and result change under one lock, so TakeAll cannot see zero before the digest is in
      // done_.
      --sealed_;
      if (result) done_.push_back(std::move(*result));
      cv_.notify_all();
    }
  }
}

std::vector<StreamHasher::Digest> StreamHasher::Take() {
  std::lock_guard lk(mu_);
  return std::exchange(done_, {});
}

std::vector<StreamHasher::Digest> StreamHasher::TakeAll() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return sealed_ == 0; });
  return std::exchange(done_, {});
}

}  // namespace getter
