#include "cmd/validate/hashing.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "util/atomic_file.h"
#include "util/interrupt.h"

namespace cmd {
namespace {

// Large enough that a read costs little next to hashing what it returns,
// small enough to stay in the processor's cache until it is hashed.
constexpr std::size_t kBlockSize = 256 * 1024;

using MdPtr = std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// A worker that gave up its file because the run is ending.
const util::Error errStopped = util::Error::Sentinel("stopped");

// Whether the workers are to give up: another one failed, or a signal came.
bool stopping(const std::atomic<bool>& stop) {
  return stop.load(std::memory_order_relaxed) || util::InterruptSignal() != 0;
}

// Hashes one file with `ctx`, reading through `buffer`. Before each block it
// looks at `stop` and the signal flag and gives up (errStopped) when either
// is set, so that a run ends within one block's time however large the file.
util::Status hashFile(const HashJob& job, std::size_t i, const EVP_MD* md, EVP_MD_CTX* ctx,
                      unsigned char* buffer, std::atomic<std::int64_t>& hashed,
                      util::Sha256Digest& digest, const std::atomic<bool>& stop) {
  const std::string path = job.path(i);
  auto file = job.open ? job.open(i) : util::File::OpenRegular(path);
  if (!file) return std::unexpected(file.error());
  (void)::posix_fadvise(file->Fd(), 0, 0, POSIX_FADV_SEQUENTIAL);
  if (EVP_DigestInit_ex(ctx, md, nullptr) != 1)
    return util::Fail("sha256: cannot set up the digest");
  for (;;) {
    if (stopping(stop)) return util::Fail(errStopped);
    auto n = file->Read(buffer, kBlockSize, path);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    if (EVP_DigestUpdate(ctx, buffer, *n) != 1) {
      return util::Fail("sha256: digest update failed");
    }
    hashed.fetch_add(static_cast<std::int64_t>(*n), std::memory_order_relaxed);
  }
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx, digest.data(), &len) != 1 || len != digest.size()) {
    return util::Fail("sha256: digest final failed");
  }
  return {};
}

}  // namespace

int UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

namespace {

struct Work {
  std::int64_t size;
  std::size_t i;
};

// Largest first: the files that start last are the small ones, so the
// workers run out of work at about the same time. The sizes are asked for
// once each, before the sort.
std::vector<Work> largestFirst(const HashJob& job) {
  std::vector<Work> order(job.count);
  for (std::size_t i = 0; i < job.count; ++i) order[i] = {job.size(i), i};
  std::stable_sort(order.begin(), order.end(),
                   [](const Work& a, const Work& b) { return a.size > b.size; });
  return order;
}

// The failure of the file of lowest index among those that failed; the
// first failure tells every worker to stop.
class FirstFailure {
 public:
  void Note(std::size_t index, util::Error error) {
    std::lock_guard lock(mu_);
    if (!failure_ || index < failure_->first) failure_.emplace(index, std::move(error));
    stop_.store(true, std::memory_order_relaxed);
  }
  const std::atomic<bool>& Stop() const { return stop_; }
  // Read once the workers are joined.
  const std::optional<std::pair<std::size_t, util::Error>>& Failure() const { return failure_; }

 private:
  std::mutex mu_;
  std::optional<std::pair<std::size_t, util::Error>> failure_;
  std::atomic<bool> stop_{false};
};

// Runs `work` on the calling thread and on up to `workers` - 1 more, no more
// than `count` in all, and joins them.
template <class Fn>
void runOnWorkers(int workers, std::size_t count, const Fn& work) {
  const std::size_t threads = std::min(static_cast<std::size_t>(std::max(workers, 1)), count) - 1;
  std::vector<std::jthread> helpers;
  helpers.reserve(threads);
  for (std::size_t t = 0; t < threads; ++t) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer threads than asked for: the ones running share the work
    }
  }
  work();
}

}  // namespace

util::Status HashEach(const HashJob& job, int workers, std::atomic<std::int64_t>& hashed,
                      std::atomic<std::int64_t>* filesDone, bool keepGoing,
                      const HashedFunc& each) {
  if (job.count == 0) return {};
  const std::vector<Work> order = largestFirst(job);
  // Fetched once rather than looked up again for every file by every worker.
  MdPtr md(EVP_MD_fetch(nullptr, "SHA256", nullptr), EVP_MD_free);
  if (!md) return util::Fail("sha256: the digest is not available");

  std::atomic<std::size_t> next{0};
  FirstFailure failure;
  auto work = [&] {
    MdCtxPtr ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    auto buffer = std::make_unique_for_overwrite<unsigned char[]>(kBlockSize);
    for (;;) {
      if (stopping(failure.Stop())) return;
      const std::size_t k = next.fetch_add(1, std::memory_order_relaxed);
      if (k >= order.size()) return;
      const std::size_t i = order[k].i;
      if (!ctx) {
        failure.Note(i, util::Error("sha256: cannot set up the digest"));
        return;
      }
      util::Sha256Digest digest{};
      if (auto st =
              hashFile(job, i, md.get(), ctx.get(), buffer.get(), hashed, digest, failure.Stop());
          !st) {
        if (st.error().Is(errStopped)) return;
        if (!keepGoing) {
          failure.Note(i, st.error());
          return;
        }
        each(i, util::Result<util::Sha256Digest>(std::unexpected(st.error())));
      } else {
        each(i, util::Result<util::Sha256Digest>(digest));
      }
      if (filesDone != nullptr) filesDone->fetch_add(1, std::memory_order_relaxed);
    }
  };
  runOnWorkers(workers, job.count, work);

  if (failure.Failure()) return util::Fail(failure.Failure()->second);
  return util::CheckInterrupt();
}

}  // namespace cmd
