#include "getter/cached_downloader.h"

#include <curl/curl.h>
#include <dirent.h>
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
}

CachedDownloader::~CachedDownloader() {
  dropAhead();
  saveHashRecord(/*dropStale=*/true);
  saveValidators();
}

void CachedDownloader::loadValidators() {
  if (validatorsLoaded_ || !isSizeCacheEnabled()) return;
  validatorsLoaded_ = true;
  validators_.Load(util::JoinPath({cacheDir_, kValidatorStoreFileName}));
  char* real = ::realpath(cacheDir_.c_str(), nullptr);
  if (real != nullptr) {
    cacheRoot_ = real;
    std::free(real);
  }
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

bool CachedDownloader::NameMoreAhead() {
  if (!aheadSource_) return false;
  const std::size_t named = ahead_.size();
  aheadSource_();
  return ahead_.size() != named;
}

std::vector<Batch*> CachedDownloader::BatchesAhead() {
  std::vector<Batch*> batches;
  batches.reserve(ahead_.size());
  for (const auto& a : ahead_) batches.push_back(a.batch.get());
  return batches;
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
  auto st = runBatch(downloads, destination, workers, retry);
  // A run that goes no further starts nothing new.
  if (!st) dropAhead();
  return st;
}

void CachedDownloader::DownloadNext(std::shared_ptr<const DownloadSlice> downloads,
                                    const std::string& destination, int workers, int retry) {
  if (!downloads) return;
  // A destination that cannot be listed now gets its error when its batch
  // runs; until then nothing starts ahead.
  auto batch = prepare(*downloads, destination, workers, retry);
  if (!batch) return;
  ahead_.push_back(Ahead{std::move(downloads), destination, workers, retry, std::move(*batch)});
}

void CachedDownloader::dropAhead() {
  // What they placed while they ran ahead reaches stable storage as the
  // files of a batch that ran do: one flush of the file system for all.
  const Ahead* wrote = nullptr;
  for (auto& a : ahead_) {
    a.batch->Abandon();
    if (a.batch->WroteFiles() && !isTransientDir(a.destination)) wrote = &a;
  }
  if (wrote != nullptr) {
    ++flushes_;
    (void)util::SyncFileSystemOf(wrote->destination);
  }
  ahead_.clear();
}

util::Result<std::unique_ptr<Batch>> CachedDownloader::prepare(const DownloadSlice& downloads,
                                                               const std::string& destination,
                                                               int workers, int retry) {
  struct stat st {};
  if (::stat(destination.c_str(), &st) != 0) {
    auto err = util::Error::System("stat", destination, errno);
    return std::unexpected(
        util::Wrapf(err, "something went wrong with destination {}", destination));
  }
  if (!S_ISDIR(st.st_mode)) return util::Failf("destination {} must be a directory", destination);
  // The manifest walks the directory links that a batch's files went through.
  if (std::string dir = util::CleanPath(destination);
      std::ranges::find(batchDirs_, dir) == batchDirs_.end())
    batchDirs_.push_back(std::move(dir));

  // One listing of the destination: the sizes of the files in it, and the
  // temporary files that earlier runs left there.
  std::unordered_map<std::string, std::int64_t> listing;
  std::unordered_map<std::string, std::int64_t> temporaries;
  {
    DIR* dir = ::opendir(destination.c_str());
    if (dir == nullptr) return util::Fail(util::Error::System("open", destination, errno));
    int dfd = ::dirfd(dir);
    errno = 0;
    while (dirent* ent = ::readdir(dir)) {
      if (util::InterruptSignal() != 0) break;
      std::string_view name = ent->d_name;
      if (name == "." || name == "..") continue;
      struct stat est {};
      std::int64_t size = 0;
      if (::fstatat(dfd, ent->d_name, &est, AT_SYMLINK_NOFOLLOW) == 0) size = est.st_size;
      (util::IsTempName(name) ? temporaries : listing).emplace(name, size);
      errno = 0;
    }
    int err = errno;
    ::closedir(dir);
    if (auto st2 = util::CheckInterrupt(); !st2) return std::unexpected(st2.error());
    if (err != 0) return util::Fail(util::Error::System("readdirent", destination, err));
  }

  // A cache that cannot be read is written anew at the batch's end.
  if (isSizeCacheEnabled() && sizes_.Stale())
    (void)sizes_.Load(util::JoinPath({cacheDir_, kSizeCacheFileName}));

  if (std::any_of(downloads.begin(), downloads.end(),
                  [](const getter::Download& d) { return d.SkipCache && !d.Head; }))
    loadValidators();
  if (std::any_of(downloads.begin(), downloads.end(),
                  [](const getter::Download& d) { return !d.Sha256.empty() && !d.Head; })) {
    verifyPresent(downloads, destination, listing);
  }
  confirmPresent(downloads, destination, listing);
  return std::make_unique<Batch>(static_cast<BatchHost&>(*this), downloads, destination, workers,
                                 retry, std::move(listing), std::move(temporaries));
}

util::Status CachedDownloader::runBatch(const DownloadSlice& downloads,
                                        const std::string& destination, int workers, int retry) {
  resetCompleted();
  std::shared_ptr<const DownloadSlice> keep;  // the list of a batch named ahead, while it runs
  std::unique_ptr<Batch> batch;
  if (!ahead_.empty() && ahead_.front().downloads.get() == &downloads &&
      ahead_.front().destination == destination && ahead_.front().workers == workers &&
      ahead_.front().retries == retry) {
    batch = std::move(ahead_.front().batch);
    keep = std::move(ahead_.front().downloads);
    ahead_.pop_front();
  } else {
    // A batch named ahead may not share this one's destination: its
    // listing would not show what this one places there.
    if (std::any_of(ahead_.begin(), ahead_.end(),
                    [&](const Ahead& a) { return a.destination == destination; }))
      dropAhead();
    auto prepared = prepare(downloads, destination, workers, retry);
    if (!prepared) return std::unexpected(prepared.error());
    batch = std::move(*prepared);
  }
  const std::string cachePath =
      isSizeCacheEnabled() ? util::JoinPath({cacheDir_, kSizeCacheFileName}) : "";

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
  {
    PhaseTally& phase = record_.Phase(phase_.empty() ? kIndexPhase : phase_);
    outcome.tally.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    outcome.tally.bytes = counters_.received.load(std::memory_order_relaxed);
    phase.Add(outcome.tally);
    for (auto& f : outcome.failures) record_.failures.push_back(std::move(f));
  }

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
  if (isSizeCacheEnabled()) (void)saveSizeCache(cachePath);
  return {};
}

void CachedDownloader::markDamaged(const std::string& path) {
  damaged_.insert(util::CleanPath(path));
}

void CachedDownloader::confirmPresent(const DownloadSlice& downloads,
                                      const std::string& destination,
                                      std::unordered_map<std::string, std::int64_t>& listing) {
  if (!hashEverything_ || !hashRecord_.Kept() || isTransientDir(destination)) return;
  bool loaded = false;
  for (const auto& d : downloads) {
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
      notes_(fmt::format("Fetching {} again: it changed since it was written",
                         d.Label.empty() ? d.URL : d.Label));
    sizeCacheForget(path);
    markDamaged(path);
    listed->second = kFetchAgain;
  }
}

void CachedDownloader::verifyPresent(const DownloadSlice& downloads, const std::string& destination,
                                     std::unordered_map<std::string, std::int64_t>& listing) {
  hashRecord_.Load();
  auto same = [](std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             return std::tolower(static_cast<unsigned char>(x)) ==
                    std::tolower(static_cast<unsigned char>(y));
           });
  };
  for (const auto& d : downloads) {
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
      notes_(fmt::format("Fetching {} again: its content does not match its checksum",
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
