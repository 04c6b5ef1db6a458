#include "cmd/validate/hashing.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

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

util::Status HashEach(const HashJob& job, int workers, std::atomic<std::int64_t>& hashed,
                      std::atomic<std::int64_t>* filesDone, bool keepGoing,
                      const HashedFunc& each) {
  if (job.count == 0) return {};

  // Largest first: the files that start last are the small ones, so the
  // workers run out of work at about the same time. The sizes are asked
  // for once each, before the sort.
  struct Work {
    std::int64_t size;
    std::size_t i;
  };
  std::vector<Work> order(job.count);
  for (std::size_t i = 0; i < job.count; ++i) order[i] = {job.size(i), i};
  std::stable_sort(order.begin(), order.end(),
                   [](const Work& a, const Work& b) { return a.size > b.size; });

  // Fetched once rather than looked up again for every file by every worker.
  MdPtr md(EVP_MD_fetch(nullptr, "SHA256", nullptr), EVP_MD_free);
  if (!md) return util::Fail("sha256: the digest is not available");

  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
  std::mutex failureMu;
  std::optional<std::pair<std::size_t, util::Error>> failure;  // the failing file of lowest index
  auto fail = [&](std::size_t index, util::Error error) {
    std::lock_guard lock(failureMu);
    if (!failure || index < failure->first) failure.emplace(index, std::move(error));
    stop.store(true, std::memory_order_relaxed);
  };

  auto work = [&] {
    MdCtxPtr ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    auto buffer = std::make_unique_for_overwrite<unsigned char[]>(kBlockSize);
    for (;;) {
      if (stopping(stop)) return;
      const std::size_t k = next.fetch_add(1, std::memory_order_relaxed);
      if (k >= order.size()) return;
      const std::size_t i = order[k].i;
      if (!ctx) {
        fail(i, util::Error("sha256: cannot set up the digest"));
        return;
      }
      util::Sha256Digest digest{};
      if (auto st = hashFile(job, i, md.get(), ctx.get(), buffer.get(), hashed, digest, stop);
          !st) {
        if (st.error().Is(errStopped)) return;
        if (!keepGoing) {
          fail(i, st.error());
          return;
        }
        each(i, util::Result<util::Sha256Digest>(std::unexpected(st.error())));
      } else {
        each(i, util::Result<util::Sha256Digest>(digest));
      }
      if (filesDone != nullptr) filesDone->fetch_add(1, std::memory_order_relaxed);
    }
  };

  const std::size_t threads =
      std::min(static_cast<std::size_t>(std::max(workers, 1)), job.count) - 1;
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
  helpers.clear();  // joins

  if (failure) return util::Fail(failure->second);
  return util::CheckInterrupt();
}

}  // namespace cmd
