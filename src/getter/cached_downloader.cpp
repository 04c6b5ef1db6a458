#include "getter/cached_downloader.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "getter/batch.h"
#include "getter/transport.h"
#include "util/atomic_file.h"
#include "util/fs.h"
#include "util/interrupt.h"

namespace getter {
namespace {

// Bytes hashed since the record of hashed files was last written that make
// a batch's end write it (reading them again takes about a second).
constexpr std::int64_t kHashRecordSaveBytes = std::int64_t{1} << 30;

// Removes a file (never a directory); the error, if any, for the
// informational result of the required check.
std::shared_ptr<util::Error> removeFile(const std::string& path) {
  auto st = util::RemoveFile(path);
  if (st) return nullptr;
  return std::make_shared<util::Error>(st.error());
}

}  // namespace

CachedDownloader::CachedDownloader(std::shared_ptr<HttpClient> client)
    : client_(std::move(client)) {
  if (!client_) client_ = NewHttpClient();
  rate_ = client_->Options().rate;
  ahead_ = std::make_shared<AheadQueue>(AheadWork{
      .prepare =
          [this](const DownloadSlice& downloads, const std::string& destination,
                 const std::atomic<bool>& cancel) {
            return prepare(downloads, destination, cancel);
          },
      .make =
          [this](const Reservation& r, BatchListing listing) {
            return makeBatch(r.Downloads(), r.Destination(), r.Workers(), r.Retries(),
                             std::move(listing));
          },
      .placedThenDropped =
          [this](const std::vector<std::string>& destinations) { placedThenDropped(destinations); },
  });
}

CachedDownloader::~CachedDownloader() {
  dropAhead();
  saveHashRecord(/*dropStale=*/true);
  saveValidators();
}

void CachedDownloader::loadValidators() {
  if (validatorsLoaded_.load(std::memory_order_acquire) || !isSizeCacheEnabled()) return;
  std::lock_guard lk(validatorsLoadMu_);
  if (validatorsLoaded_.load(std::memory_order_relaxed)) return;
  validators_.Load(util::JoinPath({cacheDir_, kValidatorStoreFileName}));
  char* real = ::realpath(cacheDir_.c_str(), nullptr);
  if (real != nullptr) {
    cacheRoot_ = real;
    std::free(real);
  }
  validatorsLoaded_.store(true, std::memory_order_release);
}

void CachedDownloader::saveValidators() {
  if (validatorsLoaded_ && validators_.Changed() && isSizeCacheEnabled())
    (void)validators_.Save(util::JoinPath({cacheDir_, kValidatorStoreFileName}));
}

std::optional<std::string> CachedDownloader::validatorPrefix(const std::string& dir) {
  if (!validatorsLoaded_ || cacheRoot_.empty() || isTransientDir(dir)) return std::nullopt;
  char* real = ::realpath(dir.c_str(), nullptr);
  if (real == nullptr) return std::nullopt;
  std::string resolved = real;
  std::free(real);
  if (resolved == cacheRoot_) return "";
  const std::string root = cacheRoot_ == "/" ? "/" : cacheRoot_ + "/";
  if (resolved.starts_with(root)) return resolved.substr(root.size()) + "/";
  return resolved == "/" ? resolved : resolved + "/";
}

std::optional<std::string> CachedDownloader::validatorKey(const std::string& path) {
  const auto slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : path.substr(0, slash);
  auto prefix = validatorPrefix(dir);
  if (!prefix) return std::nullopt;
  return *prefix + path.substr(slash == std::string::npos ? 0 : slash + 1);
}

void CachedDownloader::Placed(const std::string& staged, const std::string& held) {
  auto it = staged_.find(staged);
  if (it == staged_.end()) return;
  const ResponseValidators v = std::move(it->second);
  staged_.erase(it);
  auto key = validatorKey(held);
  if (!key) return;
  struct stat st {};
  if (::lstat(held.c_str(), &st) != 0) {
    validators_.Forget(*key);
  } else {
    validators_.Put(*key, st, v);
  }
}

ConnectionPool::~ConnectionPool() {
  for (CURL* c : idle) curl_easy_cleanup(c);
  if (multi != nullptr) curl_multi_cleanup(multi);
}

std::shared_ptr<CachedDownloader> NewCachedDownloader(std::shared_ptr<HttpClient> client) {
  return std::make_shared<CachedDownloader>(std::move(client));
}

void CachedDownloader::SetTotal(std::int64_t total) {
  {
    std::unique_lock lk(lock_);
    total_ = total;
  }
  // A display started for the coming batch shows none of the last one's bytes.
  counters_.received.store(0, std::memory_order_relaxed);
  counters_.expected.store(0, std::memory_order_relaxed);
  counters_.growing.store(true, std::memory_order_relaxed);
}

std::int64_t CachedDownloader::Total() {
  std::shared_lock lk(lock_);
  return total_;
}

std::int64_t CachedDownloader::Complete() {
  std::shared_lock lk(lock_);
  return completed_;
}

std::int64_t CachedDownloader::Failed() {
  std::shared_lock lk(lock_);
  return failed_;
}

void CachedDownloader::AddCompleted(std::int64_t done, std::int64_t failed) {
  std::unique_lock lk(lock_);
  completed_ += done;
  failed_ += failed;
}

std::int64_t CachedDownloader::FilesDoneBefore() const {
  const PhaseTally before = record_.Total();
  return before.fetched + before.current;
}

void CachedDownloader::Replaced(const std::string& path) {
  std::lock_guard lk(damagedMu_);
  if (!damaged_.empty()) damaged_.erase(util::CleanPath(path));
}

void CachedDownloader::Hashed(const std::string& path, const struct stat& st,
                              const std::string& digest) {
  hashRecord_.Load();
  hashRecord_.Put(path, st, digest);
}

StreamHasher* CachedDownloader::Hasher(bool start) {
  if (!hasher_ && start) hasher_ = std::make_unique<StreamHasher>();
  return hasher_.get();
}

void CachedDownloader::Stage(const std::string& path, ResponseValidators validators) {
  staged_.insert_or_assign(path, std::move(validators));
}

void CachedDownloader::resetCompleted() {
  std::unique_lock lk(lock_);
  completed_ = 0;
  failed_ = 0;
}

util::Status CachedDownloader::loadSizeCache(const std::string& path) {
  if (path.empty()) return {};
  return sizes_.Load(path);
}

util::Status CachedDownloader::saveSizeCache(const std::string& path) {
  return sizes_.Save(path, [this](std::string_view file) { return transient_.Covers(file); });
}

std::pair<std::int64_t, bool> CachedDownloader::sizeCache(const std::string& path) {
  auto size = sizes_.Find(path);
  if (!size) return {0, false};
  return {*size, true};
}

void CachedDownloader::sizeCacheAdd(const std::string& path, std::int64_t fsize) {
  if (!transient_.Covers(path)) sizes_.Put(path, fsize);
}

void CachedDownloader::sizeCacheForget(const std::string& path) { sizes_.Forget(path); }

void CachedDownloader::AddTransientDir(const std::string& dir) {
  transient_.Add(dir);
  // What is below it leaves the file.
  const std::string clean = util::CleanPath(dir);
  sizes_.LeaveOut([&](std::string_view path) { return IsBelow(path, clean); });
}

void CachedDownloader::SetCacheDir(const std::string& path) {
  cacheDir_ = path;
  if (!recordDirSet_) hashRecord_.SetDir(path);
}

void CachedDownloader::SetRecordDir(const std::string& path) {
  hashRecord_.SetDir(path);
  recordDirSet_ = true;
}

util::Status CachedDownloader::Download(const DownloadSlice& downloads,
                                        const std::string& destination, int workers, int retry,
                                        bool /*verbose*/) {
  // A batch reserved for the same destination would not see what this one
  // places there.
  if (ahead_->Holds(destination)) {
    return util::Failf(
        "a batch into {} was run while one reserved for it waited: this is a fault of this "
        "program, not of the service or the network; please report it with the output of -v",
        destination);
  }
  noteBatchDir(destination);
  std::atomic<bool> never{false};
  auto listing = prepare(downloads, destination, never);
  if (!listing) return std::unexpected(listing.error());
  return runBatch(makeBatch(downloads, destination, workers, retry, std::move(*listing)),
                  /*reserved=*/false);
}

ReservedBatch CachedDownloader::Reserve(std::shared_ptr<const DownloadSlice> downloads,
                                        std::string destination, int workers, int retry) {
  if (!downloads) return {};
  noteBatchDir(destination);
  return ahead_->Reserve(std::move(downloads), std::move(destination), workers, retry);
}

util::Status CachedDownloader::Run(ReservedBatch& reserved, bool /*verbose*/) {
  auto taken = ahead_->Take(reserved);
  if (!taken) return std::unexpected(taken.error());
  return runBatch(std::move(taken->batch), /*reserved=*/true);
}

void CachedDownloader::dropAhead() { ahead_->DropAll(); }

void CachedDownloader::noteBatchDir(const std::string& destination) {
  // The manifest walks the directory links that a batch's files went through.
  std::string dir = util::CleanPath(destination);
  std::lock_guard lk(batchDirsMu_);
  if (std::ranges::find(batchDirs_, dir) == batchDirs_.end()) batchDirs_.push_back(std::move(dir));
}

void CachedDownloader::placedThenDropped(const std::vector<std::string>& destinations) {
  // What batches placed while they ran ahead reaches stable storage as the
  // files of a batch that ran do: one flush of the file system for all.
  const std::string* wrote = nullptr;
  for (const auto& d : destinations) {
    if (!isTransientDir(d)) wrote = &d;
  }
  if (wrote == nullptr) return;
  ++flushes_;
  (void)util::SyncFileSystemOf(*wrote);
}

util::Result<BatchListing> CachedDownloader::prepare(const DownloadSlice& downloads,
                                                     const std::string& destination,
                                                     const std::atomic<bool>& cancel) {
  auto listed = ListDestination(destination);
  if (!listed) return listed;
  BatchListing& listing = *listed;
  // A cache that cannot be read is written anew at the batch's end.
  if (isSizeCacheEnabled()) (void)sizes_.LoadOnce(util::JoinPath({cacheDir_, kSizeCacheFileName}));

  if (std::any_of(downloads.begin(), downloads.end(),
                  [](const getter::Download& d) { return d.SkipCache && !d.Head; }))
    loadValidators();
  if (std::any_of(downloads.begin(), downloads.end(),
                  [](const getter::Download& d) { return !d.Sha256.empty() && !d.Head; })) {
    verifyPresent(downloads, destination, listing, cancel);
  }
  confirmPresent(downloads, destination, listing, cancel);
  if (cancel.load(std::memory_order_acquire)) return util::Fail(util::Error("interrupted"));
  return listed;
}

std::unique_ptr<Batch> CachedDownloader::makeBatch(const DownloadSlice& downloads,
                                                   const std::string& destination, int workers,
                                                   int retry, BatchListing listing) {
  if (notes_.print) {
    for (const auto& line : listing.notes) notes_(line);
  }
  return std::make_unique<Batch>(static_cast<BatchHost&>(*this), downloads, destination, workers,
                                 retry, std::move(listing.files), std::move(listing.temporaries));
}

bool CachedDownloader::BatchesAhead(std::uint64_t& seen, std::vector<Batch*>& batches) {
  return ahead_->Ready(seen, batches);
}

util::Status CachedDownloader::runBatch(std::unique_ptr<Batch> batch, bool reserved) {
  resetCompleted();
  startLoadingHashRecord();
  const auto started = std::chrono::steady_clock::now();
  auto outcome = batch->Run();
  // The record is written when the engine is done with it; a batch that
  // hashed much writes it at once, so that a crash later in the run costs
  // the next run no more than a little reading. A batch that only fetched
  // again what every run fetches (the version file, the index) leaves that
  // to the end.
  if (!outcome.errors.empty() || hashRecord_.UnsavedBytes() >= kHashRecordSaveBytes)
    saveHashRecord();
  // The validators of what the batch placed: a run that ends early keeps
  // them for the next one.
  saveValidators();
  outcome.tally.seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  outcome.tally.bytes = counters_.received.load(std::memory_order_relaxed);
  if (reserved) outcome.tally.reservedBatches = 1;
  record_.Phase(phase_.empty() ? kIndexPhase : phase_).Add(outcome.tally);
  for (auto& f : outcome.failures) record_.failures.push_back(std::move(f));
  return batchEnd(batch->Destination(), outcome);
}

util::Status CachedDownloader::batchEnd(const std::string& destination,
                                        const Batch::Outcome& outcome) {
  // "Some errors occurred during download: <cause>.\nThis command should be
  // safe to re-run."
  auto downloadFailed = [](const util::Error& cause) {
    return std::unexpected(util::Error::Around("Some errors occurred during download: ", cause,
                                               ".\nThis command should be safe to re-run."));
  };
  // What the batch renamed into place reaches stable storage before the
  // batch returns, whatever its outcome: a later run trusts files it finds
  // at their size, so a failed or interrupted batch flushes them too. A
  // directory the run removes is left to its owner: what is kept of it is
  // flushed where it is placed.
  if (outcome.wroteFiles && !isTransientDir(destination)) {
    ++flushes_;
    auto synced = util::SyncFileSystemOf(destination);
    if (!synced && outcome.errors.empty()) return downloadFailed(synced.error());
  }
  if (!outcome.errors.empty()) {
    // A failure that a re-run cannot heal says what to do instead.
    if (!outcome.firstHint.empty())
      return std::unexpected(
          util::Error::Around("Some errors occurred during download: ", outcome.errors.front(),
                              ".\n" + outcome.firstHint));
    return downloadFailed(outcome.errors.front());
  }
  if (isSizeCacheEnabled()) (void)saveSizeCache(util::JoinPath({cacheDir_, kSizeCacheFileName}));
  return {};
}

void CachedDownloader::markDamaged(const std::string& path) {
  std::lock_guard lk(damagedMu_);
  damaged_.insert(util::CleanPath(path));
}

void CachedDownloader::confirmPresent(const DownloadSlice& downloads,
                                      const std::string& destination, BatchListing& prepared,
                                      const std::atomic<bool>& cancel) {
  if (!hashEverything_ || !hashRecord_.Kept() || isTransientDir(destination)) return;
  auto& listing = prepared.files;
  bool loaded = false;
  for (const auto& d : downloads) {
    if (cancel.load(std::memory_order_relaxed)) return;
    if (d.Head || d.SkipCache || !d.Sha256.empty()) continue;
    auto name = LocalFileName(d.URL);
    if (!name) continue;
    auto listed = listing.find(*name);
    if (listed == listing.end() || listed->second == kFetchAgain) continue;
    const std::string path = util::JoinPath({destination, *name});
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // The record is read only for a batch that finds files present.
    if (!loaded) {
      hashRecord_.Load();
      loaded = true;
    }
    if (hashRecord_.Lookup(path, st) || !hashRecord_.Recorded(path, st)) continue;
    bool damaged = false;
    if (auto digest = hashRecord_.Digest(path, st, /*statted=*/true, &damaged);
        digest || !damaged) {
      if (util::InterruptSignal() != 0) return;
      continue;  // still what was written, or unreadable: the batch's own check decides
    }
    // Replaced only by a whole new copy renamed over it, as a damaged
    // archive is.
    if (!notes_.quiet)
      prepared.notes.push_back(fmt::format("Fetching {} again: it changed since it was written",
                                           d.Label.empty() ? d.URL : d.Label));
    sizeCacheForget(path);
    markDamaged(path);
    listed->second = kFetchAgain;
  }
}

void CachedDownloader::verifyPresent(const DownloadSlice& downloads, const std::string& destination,
                                     BatchListing& prepared, const std::atomic<bool>& cancel) {
  auto& listing = prepared.files;
  hashRecord_.Load();
  auto same = [](std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             return std::tolower(static_cast<unsigned char>(x)) ==
                    std::tolower(static_cast<unsigned char>(y));
           });
  };
  for (const auto& d : downloads) {
    if (cancel.load(std::memory_order_relaxed)) return;
    if (d.Sha256.empty() || d.Head) continue;
    auto name = LocalFileName(d.URL);
    if (!name) continue;
    auto listed = listing.find(*name);
    if (listed == listing.end()) continue;
    const std::string path = util::JoinPath({destination, *name});
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      continue;  // not there, or no file: the batch's own check decides
    // The record spares a read only when it says the file holds the digest
    // asked for (and the run does not read every archive); anything else is
    // confirmed by reading the file.
    if (auto known = hashRecord_.Lookup(path, st);
        !readEveryArchive_ && known && same(*known, d.Sha256))
      continue;
    auto digest = hashRecord_.Read(path, st);
    if (!digest) {
      if (util::InterruptSignal() != 0) return;
      continue;  // unreadable: the batch's own check decides
    }
    // Only the digest asked for is recorded: a damaged copy's never is.
    if (!same(*digest, d.Sha256)) {
      markDamaged(path);
    } else {
      hashRecord_.Put(path, st, *digest);
      continue;
    }
    // Damaged: fetched again through a temporary file as every download,
    // and replaced only by a whole new copy renamed over it, so that a
    // fetch that fails leaves it where it is.
    if (!notes_.quiet)
      prepared.notes.push_back(
          fmt::format("Fetching {} again: its content does not match its checksum",
                      d.Label.empty() ? d.URL : d.Label));
    sizeCacheForget(path);
    listed->second = kFetchAgain;
  }
}

ByteCount CachedDownloader::Bytes() {
  return {counters_.received.load(std::memory_order_relaxed),
          counters_.expected.load(std::memory_order_relaxed),
          counters_.growing.load(std::memory_order_relaxed)};
}

void CachedDownloader::SetNotes(std::function<void(std::string_view)> print, bool verbose,
                                bool quiet) {
  notes_ = EngineNotes{std::move(print), verbose, quiet};
}

Downloader::Required CachedDownloader::DownloadRequired(const std::string& url,
                                                        const std::string& file) {
  std::lock_guard lk(directMu_);
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    auto err = util::Error::System("stat", file, errno);
    if (err.IsNotExist()) sizeCacheForget(file);
    return {true, std::make_shared<util::Error>(err)};
  }
  if (!directTransport_) directTransport_ = std::make_unique<Transport>(client_);
  return decide(file, directTransport_->Head(url), st.st_size);
}

Downloader::Required CachedDownloader::decide(const std::string& file,
                                              const util::Result<ResponseHead>& head,
                                              std::int64_t localSize) {
  // A local copy is deleted only on the service's positive word: a
  // successful answer with a valid length that differs. An outage (no
  // answer, an error status) leaves it in place; the fetch that follows
  // replaces it only with a whole new copy.
  if (!head) return {true, std::make_shared<util::Error>(head.error())};
  if (head->status > 0) seen_.answered = true;
  if (Served(head->status)) seen_.served = true;
  if (head->status < 200 || head->status >= 300) {
    return {true, std::make_shared<util::Error>(
                      util::Error(fmt::format("bad status code: {}", head->status)))};
  }
  auto remote = ParseContentLength(head->contentLength);
  if (!remote) return {true, std::make_shared<util::Error>(remote.error())};
  // The cache vouches for a copy written whole at the size the service still
  // reports, only while the copy still has that size: one cut short or
  // grown since (a failed copy, a repaired file system) is fetched again.
  if (isSizeCacheEnabled()) {
    auto cached = sizes_.Find(file);
    if (cached && *cached == *remote && localSize == *cached) return {false, nullptr};
  }
  if (localSize == *remote) return {false, nullptr};
  sizeCacheForget(file);
  return {true, removeFile(file)};
}

}  // namespace getter
