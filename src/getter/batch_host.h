#pragma once

// What a batch sees of the engine that runs it: the run-wide transfer
// state it shares with the other batches (connections, the rate budget,
// the display's counters, what the service has shown of itself, where
// notes go) and what the engine knows of files (sizes, digests, validators).
// The engine implements it; a batch reaches nothing else of it.

#include <curl/curl.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "getter/downloader.h"
#include "getter/http.h"
#include "getter/rate_limit.h"
#include "getter/validator_store.h"
#include "util/error.h"

namespace getter {

class Batch;
class StreamHasher;
struct ResponseHead;

// The transfers' libcurl state, kept from one batch to the next so that
// connections and TLS sessions live as long as the run.
struct ConnectionPool {
  CURLM* multi = nullptr;
  std::vector<CURL*> idle;
  ConnectionPool() = default;
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;
  ~ConnectionPool();
};

// The running batch's bytes, written by the batch and read by the display
// without a lock.
struct TransferCounters {
  std::atomic<std::int64_t> received{0};
  std::atomic<std::int64_t> expected{0};
  std::atomic<bool> growing{false};  // some item's size is not known yet
};

// What the service has shown of itself in this run.
struct ServiceSeen {
  bool answered = false;  // some request got an HTTP answer
  bool served = false;    // and some a successful one (batch.h: Served)
  bool http2 = false;     // some answer came over HTTP/2
  bool http1 = false;     // and some over HTTP/1.x
};

// Where the engine tells of retries and resumed transfers: with `verbose`
// one line for each; otherwise, unless `quiet`, one line the first time an
// item of a batch needs another attempt.
struct EngineNotes {
  std::function<void(std::string_view)> print;
  bool verbose = false;
  bool quiet = false;
  void operator()(const std::string& line) const {
    if (print) print(line);
  }
};

class BatchHost {
 public:
  // ---- shared transfer state ----
  virtual const HttpClientOptions& Options() const = 0;
  virtual ConnectionPool& Pool() = 0;
  virtual RateLimit& Rate() = 0;
  virtual TransferCounters& Counters() = 0;
  // Adds `done` finished items, `failed` of which failed, to the display's.
  virtual void AddCompleted(std::int64_t done, std::int64_t failed) = 0;
  virtual const EngineNotes& Notes() const = 0;
  virtual ServiceSeen& Seen() = 0;
  // The files that the batches before this one fetched or found current.
  virtual std::int64_t FilesDoneBefore() const = 0;

  // ---- what the engine knows of files ----
  // Whether the file at `path`, whose copy has `localSize` bytes, must be
  // fetched, once its HEAD request has been answered (or failed).
  virtual Downloader::Required Decide(const std::string& path,
                                      const util::Result<ResponseHead>& head,
                                      std::int64_t localSize) = 0;
  // A copy written whole at `size` bytes now stands at `path`.
  virtual void SizeKnown(const std::string& path, std::int64_t size) = 0;
  // Nothing vouches for the size of the copy at `path` any more.
  virtual void SizeUnknown(const std::string& path) = 0;
  // A whole new copy replaced whatever stood at `path` (found damaged, say).
  virtual void Replaced(const std::string& path) = 0;
  // `path` lies below a directory the run removes: its files are on record
  // nowhere.
  virtual bool IsTransient(const std::string& path) = 0;
  // The file at `path` (its status `st`) holds the SHA-256 `digest`.
  virtual void Hashed(const std::string& path, const struct stat& st,
                      const std::string& digest) = 0;
  // Every file is hashed as it streams in, not only those whose digest is
  // given.
  virtual bool HashEverything() const = 0;
  // The thread that hashes bodies as they arrive, started when first asked
  // for; null from Hasher(false) while it has not been.
  virtual StreamHasher* Hasher(bool start) = 0;

  // ---- validators of the files that change in place ----
  virtual ValidatorStore& Validators() = 0;
  // The key prefix of the files of `dir` in the store; empty when they
  // have no entries.
  virtual std::optional<std::string> ValidatorPrefix(const std::string& dir) = 0;
  // The key of the file at `path`; empty as above.
  virtual std::optional<std::string> ValidatorKey(const std::string& path) = 0;
  // A copy fetched into a staging directory for a copy held elsewhere came
  // with `validators`, which go on record once its caller has placed it.
  virtual void Stage(const std::string& path, ResponseValidators validators) = 0;

  // ---- the batches named ahead ----
  // When they changed since `seen` (updated then): `batches` becomes the
  // reserved batches that are prepared, in the order they will run, up to
  // the first that is not; returns whether they changed. Never waits.
  virtual bool BatchesAhead(std::uint64_t& seen, std::vector<Batch*>& batches) = 0;

 protected:
  ~BatchHost() = default;
};

}  // namespace getter
