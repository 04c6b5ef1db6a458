#pragma once

// SHA-256 digests of many files at once, for checking package archives
// against their checksums: the files are independent, so they are hashed on
// all cores, each by one worker, read in large blocks into a buffer per
// worker (memory stays bounded whatever the file sizes). A counter of the
// bytes hashed so far feeds the progress display.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "getter/downloader.h"
#include "util/atomic_file.h"
#include "util/error.h"
#include "util/sha256.h"

namespace cmd {

// The processors this process may run on (at least 1).
int UsableCores();

// The files of one hashing run, given by number so that their paths need
// not all be held at once: how many there are, and the path and expected
// size of each (the size orders the work and feeds the progress total).
struct HashJob {
  std::size_t count = 0;
  std::function<std::string(std::size_t)> path;
  std::function<std::int64_t(std::size_t)> size;
  // Opens file `i` for reading, when the files are not simply opened by
  // their paths (util::File::OpenRegular); path(i) names it in messages.
  std::function<util::Result<util::File>(std::size_t)> open;
};

// Receives the digest of file `i` of a job, or why it could not be hashed.
// Called on the workers, once for each file, in no set order and from
// several threads at once (each with files of its own).
using HashedFunc =
    std::function<void(std::size_t i, const util::Result<util::Sha256Digest>& digest)>;

// Hashes every file of `job` on up to `workers` threads (the calling thread
// among them), largest first, handing each result to `each` as it comes.
// Adds the bytes it reads to `hashed` as it goes, and each file hashed whole
// to `filesDone` if given. A file that cannot be opened or read fails with
// the file system's error naming that file, such as "read /d/x.tar.gz: Is a
// directory"; a named pipe, a device or anything else that is not a regular
// file is refused unread ("read /d/x.tar.gz: not a regular file"). Without
// `keepGoing` the failing file of lowest number ends the run with its error
// (and is not handed over); with it, the failure goes to `each` and the
// other files are hashed. A signal (util::InterruptSignal) ends the run
// with "interrupted". When the run ends early, every worker stops at its
// next block.
util::Status HashEach(const HashJob& job, int workers, std::atomic<std::int64_t>& hashed,
                      std::atomic<std::int64_t>* filesDone, bool keepGoing, const HashedFunc& each);

// What the progress display reads while files are hashed, as it reads a
// download's counters: the files hashed of the files to hash, and the bytes
// hashed of the bytes to hash.
class HashCounter final : public getter::ProgressSource {
 public:
  std::int64_t Complete() override { return filesDone_.load(std::memory_order_relaxed); }
  std::int64_t Total() override { return total_.load(std::memory_order_relaxed); }
  void SetTotal(std::int64_t total) { total_.store(total, std::memory_order_relaxed); }
  void SetTotalBytes(std::int64_t bytes) { bytes_.store(bytes, std::memory_order_relaxed); }
  getter::ByteCount Bytes() override {
    return {hashed_.load(std::memory_order_relaxed), bytes_.load(std::memory_order_relaxed), false};
  }

  // What HashEach adds to as it goes: the bytes hashed and the files hashed
  // whole.
  std::atomic<std::int64_t>& HashedBytes() { return hashed_; }
  std::atomic<std::int64_t>& FilesDone() { return filesDone_; }

 private:
  std::atomic<std::int64_t> hashed_{0};
  std::atomic<std::int64_t> filesDone_{0};
  std::atomic<std::int64_t> total_{0};
  std::atomic<std::int64_t> bytes_{0};
};

}  // namespace cmd
