#pragma once

// Hashes the bodies of transfers on a thread of its own while they stream
// in: the event loop only copies each piece into a buffer and hands full
// buffers over. A body is sealed once it stands whole under its final name;
// its digest is collected afterwards, with the file it belongs to, so the
// loop never waits for the hashing of a file before it goes on.
//
// The buffers handed over and not yet hashed are bounded: a loop that runs
// ahead of the hashing thread waits for it there.

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace getter {

class StreamHasher {
 public:
  // The SHA-256 of a sealed body and the file it was sealed with.
  struct Digest {
    std::string path;
    dev_t dev = 0;
    ino_t ino = 0;
    std::int64_t bytes = 0;
    std::string sha256;  // empty when it could not be computed
  };

  struct State;
  // One body being hashed. Dropped before it is sealed, its buffers are
  // thrown away unhashed.
  class Stream {
   public:
    Stream() = default;
    // The hasher's own: what it knows of the body (State is opaque to
    // everyone else).
    Stream(StreamHasher& owner, std::shared_ptr<State> state)
        : owner_(&owner), state_(std::move(state)) {}
    ~Stream();
    Stream(Stream&& other) noexcept;
    Stream& operator=(Stream&& other) noexcept;
    explicit operator bool() const { return state_ != nullptr; }
    const std::shared_ptr<State>& Shared() const { return state_; }
    // Hands the body's state over (sealed): the stream holds nothing after.
    std::shared_ptr<State> Release();

   private:
    void abandon();
    StreamHasher* owner_ = nullptr;
    std::shared_ptr<State> state_;
  };

  explicit StreamHasher(std::size_t maxQueued = std::size_t{8} << 20);
  ~StreamHasher();
  StreamHasher(const StreamHasher&) = delete;
  StreamHasher& operator=(const StreamHasher&) = delete;

  Stream Open();
  void Feed(Stream& stream, const char* data, std::size_t n);
  // The body is whole and stands at `path` (device and inode as given).
  void Seal(Stream& stream, std::string path, dev_t dev, ino_t ino);
  // The digests of sealed bodies that are done by now.
  std::vector<Digest> Take();
  // Waits until every sealed body is done, then takes their digests.
  std::vector<Digest> TakeAll();

 private:
  struct Job {
    std::shared_ptr<State> state;
    std::vector<char> data;
    bool last = false;
  };
  void handOver(State& state, const std::shared_ptr<State>& owner, bool last);
  std::vector<char> freshBuffer();  // with mu_ held
  void work();

  const std::size_t maxQueued_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  std::size_t queued_ = 0;  // bytes in jobs_
  int sealed_ = 0;          // sealed bodies not yet done
  bool busy_ = false;       // the thread is hashing a job taken from jobs_
  bool stopping_ = false;
  std::vector<std::vector<char>> spare_;
  std::vector<Digest> done_;
  std::thread thread_;  // not joinable: every body is hashed on the caller's thread
};

}  // namespace getter
