#pragma once

// The download engine: runs a batch of downloads with at most a given
// number of transfers in flight, skips files already present with the size
// that the server reports, retries failed fetches with growing waits and
// resumes broken ones where they stopped, and remembers the reported sizes
// in an optional size cache kept in one file.
//
// Each Download call is one batch (batch.cpp): one libcurl event loop on the
// calling thread drives every transfer, so a batch starts no thread, and
// everything it started has ended when the call returns. Files arrive under
// hidden temporary names and are renamed onto their final names only when
// complete; the batch flushes them to stable storage before it reports
// success.

#include <curl/curl.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "getter/ahead_queue.h"
#include "getter/batch_host.h"
#include "getter/downloader.h"
#include "getter/file_digests.h"
#include "getter/hash_record.h"
#include "getter/http.h"
#include "getter/local_name.h"
#include "getter/mirror_manifest.h"
#include "getter/rate_limit.h"
#include "getter/reserved_batch.h"
#include "getter/run_record.h"
#include "getter/size_cache.h"
#include "getter/stream_hasher.h"
#include "getter/transient_dirs.h"
#include "getter/validator_store.h"
#include "util/error.h"
#include "util/path_map.h"

namespace getter {

class Transport;
struct ResponseHead;
class Batch;

class CachedDownloader : public Downloader, private BatchHost {
 public:
  explicit CachedDownloader(std::shared_ptr<HttpClient> client);
  ~CachedDownloader() override;
  CachedDownloader(const CachedDownloader&) = delete;
  CachedDownloader& operator=(const CachedDownloader&) = delete;

  std::int64_t Complete() override;
  std::int64_t Failed() override;
  util::Status Download(const DownloadSlice& downloads, const std::string& destination, int workers,
                        int retry, bool verbose) override;
  Required DownloadRequired(const std::string& url, const std::string& file) override;
  void SetTotal(std::int64_t total) override;
  std::int64_t Total() override;
  void AddTransientDir(const std::string& dir) override;
  ByteCount Bytes() override;
  void SetPhase(std::string name) override { phase_ = std::move(name); }
  ReservedBatch Reserve(std::shared_ptr<const DownloadSlice> downloads, std::string destination,
                        int workers, int retry) override;
  util::Status Run(ReservedBatch& reserved, bool verbose) override;
  void Placed(const std::string& staged, const std::string& held) override;

  // What every batch so far did, by phase, and the items that failed.
  const RunRecord& Record() const { return record_; }
  // Where the engine tells of retries and resumed transfers: with
  // `verbose` one line for each; otherwise, unless `quiet`, one line the
  // first time an item of a batch needs another attempt.
  void SetNotes(std::function<void(std::string_view)> print, bool verbose, bool quiet);

  // Enables the size cache, kept in `path`/kSizeCacheFileName. An empty
  // path disables it. Call before the first batch. Unless SetRecordDir was
  // called, the record of hashed files is kept there too.
  void SetCacheDir(const std::string& path);
  // Keeps the record of hashed files in `path`/kHashRecordFileName, naming
  // the files below `path` relative to it, whether or not the size cache is
  // enabled: the record is what spares the manifest and --verify reading
  // unchanged files again. An empty path disables it. Call before the first
  // batch.
  void SetRecordDir(const std::string& path);

  // Size cache.
  bool isSizeCacheEnabled() const { return !cacheDir_.empty(); }
  util::Status loadSizeCache(const std::string& path);
  util::Status saveSizeCache(const std::string& path);
  std::pair<std::int64_t, bool> sizeCache(const std::string& path);
  void sizeCacheAdd(const std::string& path, std::int64_t fsize);
  // Drops the entry of a path whose file is missing, deleted or replaced.
  void sizeCacheForget(const std::string& path);

  // The most bytes per second that all batches together receive; 0 means
  // no limit. Call before the first batch. Without this call the engine
  // spends the budget of its client's options, shared with whatever else
  // was given them.
  void SetRateLimit(std::int64_t bytesPerSecond) { rate_ = RateLimit(bytesPerSecond); }

  // How many times a batch flushed the files it renamed into place.
  std::int64_t Flushes() const { return flushes_; }
  // Bytes of present files read to check them against their checksums or
  // to list them in the manifest.
  std::int64_t BytesVerified() const { return hashRecord_.BytesRead(); }

  // Hash every file as it streams in, for the manifest, not only those
  // whose digest is given. Call before the first batch.
  void SetHashEverything(bool on) { hashEverything_ = on; }
  // Reads every present file of an item with a digest to check it, even
  // when the record of hashed files says it holds that digest: damage that
  // left the file's size and times as they were is found too. Call before
  // the first batch.
  void SetReadEveryArchive(bool on) { readEveryArchive_ = on; }
  // Writes the manifest of `destination` (util::kManifestFileName): every file it
  // holds for the server with its size and SHA-256, also below the links
  // to directories that a batch's destination passed through. Files hashed
  // as they arrived or unchanged since they were last hashed are not read.
  // A file changed in place that no longer holds what the program wrote,
  // or found damaged and not fetched again, is left out: the manifest
  // never lists a digest the program cannot vouch for.
  // After an interrupt nothing is read: files whose digests are not known
  // are left out, and their number returned (0 otherwise).
  util::Result<std::int64_t> WriteManifest(const std::string& destination) {
    std::scoped_lock lk(batchDirsMu_, damagedMu_);
    return MirrorManifest(hashRecord_, batchDirs_, damaged_).Write(destination);
  }

 private:
  // ---- what its batches see of the engine ----
  const HttpClientOptions& Options() const override { return client_->Options(); }
  ConnectionPool& Pool() override { return pool_; }
  RateLimit& Rate() override { return rate_; }
  TransferCounters& Counters() override { return counters_; }
  void AddCompleted(std::int64_t done, std::int64_t failed) override;
  const EngineNotes& Notes() const override { return notes_; }
  ServiceSeen& Seen() override { return seen_; }
  std::int64_t FilesDoneBefore() const override;
  Required Decide(const std::string& path, const util::Result<ResponseHead>& head,
                  std::int64_t localSize) override {
    return decide(path, head, localSize);
  }
  void SizeKnown(const std::string& path, std::int64_t size) override { sizeCacheAdd(path, size); }
  void SizeUnknown(const std::string& path) override { sizeCacheForget(path); }
  void Replaced(const std::string& path) override;
  bool IsTransient(const std::string& path) override { return isTransient(path); }
  void Hashed(const std::string& path, const struct stat& st, const std::string& digest) override;
  bool HashEverything() const override { return hashEverything_; }
  StreamHasher* Hasher(bool start) override;
  ValidatorStore& Validators() override { return validators_; }
  std::optional<std::string> ValidatorPrefix(const std::string& dir) override {
    return validatorPrefix(dir);
  }
  std::optional<std::string> ValidatorKey(const std::string& path) override {
    return validatorKey(path);
  }
  void Stage(const std::string& path, ResponseValidators validators) override;
  bool BatchesAhead(std::uint64_t& seen, std::vector<Batch*>& batches) override;

  void resetCompleted();
  // What a batch of `downloads` needs to know of `destination`: the
  // directory listed, present files checked against their digests and the
  // record of hashed files. Safe on any thread; ends early once `cancel`
  // is set.
  util::Result<BatchListing> prepare(const DownloadSlice& downloads, const std::string& destination,
                                     const std::atomic<bool>& cancel);
  // The batch of a prepared list, on the thread that runs batches: the
  // preparation's notes are printed now.
  std::unique_ptr<Batch> makeBatch(const DownloadSlice& downloads, const std::string& destination,
                                   int workers, int retry, BatchListing listing);
  // Runs a batch; `reserved`: it was reserved before it ran.
  util::Status runBatch(std::unique_ptr<Batch> batch, bool reserved);
  // A batch's end: its files flushed, its first error (with what to do about
  // it), or the size cache saved.
  util::Status batchEnd(const std::string& destination, const Batch::Outcome& outcome);
  // The reserved batches will not run: their transfers stop.
  void dropAhead();
  void placedThenDropped(const std::vector<std::string>& destinations);
  // The manifest walks the directories the batches' files went through.
  void noteBatchDir(const std::string& destination);
  // The rest of the required check for `file`, whose local copy has
  // `localSize` bytes, once the HEAD request has been answered (or failed).
  Required decide(const std::string& file, const util::Result<ResponseHead>& head,
                  std::int64_t localSize);

  std::shared_ptr<HttpClient> client_;

  std::shared_mutex lock_;  // guards total_, completed_ and failed_
  std::int64_t total_ = 0;
  std::int64_t completed_ = 0;
  std::int64_t failed_ = 0;  // of the completed items

  std::string cacheDir_;
  bool recordDirSet_ = false;  // the record of hashed files is kept where SetRecordDir said
  SizeCache sizes_;

  RateLimit rate_;
  std::int64_t flushes_ = 0;

  ConnectionPool pool_;
  TransferCounters counters_;

  std::string phase_;
  RunRecord record_;
  ServiceSeen seen_;

  // Present files of items with a digest that do not hold it (read to
  // tell, unless the record of hashed files says they hold it) are marked
  // kFetchAgain in `listing`, so that the batch fetches them again and
  // renames the new copy over them.
  void verifyPresent(const DownloadSlice& downloads, const std::string& destination,
                     BatchListing& listing, const std::atomic<bool>& cancel);
  // Reads the record of hashed files on a thread of its own while the
  // first batch waits for the network, when every file is hashed.
  void startLoadingHashRecord() {
    if (hashEverything_) hashRecord_.StartLoading();
  }
  void saveHashRecord(bool dropStale = false) { hashRecord_.Save(dropStale); }
  // Present files of items without a digest that changed since the program
  // wrote them and no longer hold what it wrote are marked kFetchAgain in
  // `listing`, as verifyPresent marks damaged archives. Files the record
  // knows nothing of are left to the batch's size check.
  void confirmPresent(const DownloadSlice& downloads, const std::string& destination,
                      BatchListing& listing, const std::atomic<bool>& cancel);
  // Marks the file at `path` damaged for the rest of the run: fetched
  // again, and left out of the manifest unless a whole new copy replaces it.
  void markDamaged(const std::string& path);
  // The files found damaged that no new copy has replaced yet, cleaned.
  std::mutex damagedMu_;  // guards damaged_
  std::unordered_set<std::string> damaged_;
  // Whether `path` lies below a directory given to AddTransientDir.
  bool isTransient(const std::string& path) const { return transient_.Covers(path); }
  // `dir` is one of those directories, or below one.
  bool isTransientDir(const std::string& dir) const { return transient_.CoversDir(dir); }
  // The validators of the copies of files that change in place, kept
  // beside the size cache and switched off with it: without them every such
  // file is asked for with a plain GET.
  ValidatorStore validators_;
  std::mutex validatorsLoadMu_;  // one load, from whichever thread prepares first
  std::atomic<bool> validatorsLoaded_{false};
  std::string cacheRoot_;  // cacheDir_ with links resolved, once loaded; "": not resolvable
  void loadValidators();
  void saveValidators();  // when they changed
  // The key in the store of the files of `dir`, to which a file's name is
  // added: its path relative to the cache directory, else (a directory
  // elsewhere) its absolute path; empty when the store is off, the
  // directory cannot be resolved or is one whose files get no entry.
  std::optional<std::string> validatorPrefix(const std::string& dir);
  // The key of the file at `path` in the store; empty as above.
  std::optional<std::string> validatorKey(const std::string& path);
  // The validators of files fetched into a staging directory for a copy
  // held elsewhere, by staged path, until the caller has placed them.
  std::unordered_map<std::string, ResponseValidators> staged_;
  FileDigests hashRecord_;  // the record of hashed files, and the files read
  bool hashEverything_ = false;
  bool readEveryArchive_ = false;
  // Hashes the bodies fetched for the manifest on a thread of its own;
  // started by the first batch that needs it.
  std::unique_ptr<StreamHasher> hasher_;
  EngineNotes notes_;
  TransientDirs transient_;  // directories whose files get no entry
  std::mutex batchDirsMu_;
  std::vector<std::string> batchDirs_;  // every batch's destination, cleaned

  std::mutex directMu_;  // serialises direct DownloadRequired calls
  std::unique_ptr<Transport> directTransport_;

  // The batches reserved to run next, in order: the running batch starts
  // the first ones' items in the slots it leaves free. Declared last: their
  // preparations and transfers use everything above.
  std::shared_ptr<AheadQueue> ahead_;
};

std::shared_ptr<CachedDownloader> NewCachedDownloader(std::shared_ptr<HttpClient> client);

}  // namespace getter
