#pragma once

// The download engine: runs a batch of downloads on a bounded number of
// workers, skips files already present with the size that the server
// reports, retries failed fetches with growing waits, and remembers the
// reported sizes in an optional size cache kept in one file.
//
// Each worker is a long-lived thread with its own HTTP channel, so that its
// connection stays alive across items and batches: a batch with n workers
// opens at most n connections.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "getter/downloader.h"
#include "getter/http.h"
#include "util/error.h"

namespace getter {

class Transport;

// Name of the size-cache file in the cache directory.
inline constexpr std::string_view kSizeCacheFileName =
    "keldane-pm-offline-downloader-cache.fsizes.cbor";

// The local file name for a URL: the last element of its (decoded) path.
// Fails when the URL does not parse or names no usable file (an empty path,
// ".", ".." or "/"), since such a name would point at a directory.
util::Result<std::string> LocalFileName(const std::string& url);

class CachedDownloader : public Downloader {
 public:
  explicit CachedDownloader(std::shared_ptr<HttpClient> client);
  ~CachedDownloader() override;
  CachedDownloader(const CachedDownloader&) = delete;
  CachedDownloader& operator=(const CachedDownloader&) = delete;

  std::int64_t Complete() override;
  util::Status Download(const DownloadSlice& downloads, const std::string& destination, int workers,
                        int retry, bool verbose) override;
  Required DownloadRequired(const std::string& url, const std::string& file) override;
  void SetTotal(std::int64_t total) override;
  std::int64_t Total() override;

  // Enables the size cache, kept in `path`/kSizeCacheFileName. An empty
  // path disables it. Call before the first batch.
  void SetCacheDir(const std::string& path);

  // Size cache.
  bool isSizeCacheEnabled() const { return !cacheDir_.empty(); }
  util::Status loadSizeCache(const std::string& path);
  util::Status saveSizeCache(const std::string& path);
  std::pair<std::int64_t, bool> sizeCache(const std::string& path);
  void sizeCacheAdd(const std::string& path, std::int64_t fsize);

 private:
  void addCompleted(std::int64_t inc);
  void resetCompleted();
  Required check(Transport& transport, const std::string& url, const std::string& file, bool batch);
  util::Status download(Transport& transport, const std::string& url, const std::string& path);
  util::Status downloadRetry(Transport& transport, const std::string& url, const std::string& path,
                             int retries, bool skipCache);
  void runItem(Transport& transport, const getter::Download& item);
  void workerLoop(std::size_t index);
  void queueError(util::Error error);

  std::shared_ptr<HttpClient> client_;

  std::shared_mutex lock_;  // guards total_ and completed_
  std::int64_t total_ = 0;
  std::int64_t completed_ = 0;

  std::unordered_map<std::string, std::int64_t> filepaths_;  // listing of the batch's destination
  std::string cacheDir_;
  std::unordered_map<std::string, std::int64_t> filesizes_;
  std::shared_mutex fsLock_;  // guards filesizes_

  // The running batch, read by the workers once they have taken an item.
  std::string destination_;
  int retry_ = 1;

  // Worker pool. For a batch with n workers, the first n threads of the
  // pool take items in list order through the shared index `next_`: an
  // item starts only when one of the n is free, so at most n are in flight.
  std::mutex poolMu_;
  std::condition_variable workCv_;  // a new batch, or the pool stops
  std::condition_variable doneCv_;  // a worker finished its part of the batch
  const DownloadSlice* items_ = nullptr;
  std::atomic<std::size_t> next_{0};
  std::uint64_t generation_ = 0;  // counts batches
  std::size_t active_ = 0;        // workers of the running batch
  std::size_t busy_ = 0;          // of those, still working
  bool stopping_ = false;
  std::vector<std::thread> threads_;

  std::mutex errMu_;
  std::vector<util::Error> errors_;  // in the order the workers queued them

  std::mutex directMu_;  // serialises direct DownloadRequired calls
  std::unique_ptr<Transport> directTransport_;
};

std::shared_ptr<CachedDownloader> NewCachedDownloader(std::shared_ptr<HttpClient> client);

}  // namespace getter
