#pragma once

// One batch of the download engine: every item of one Download call, driven
// by one libcurl event loop on the calling thread. Items start strictly in
// list order while fewer than `workers` transfers are in flight; an item
// waiting before its next attempt holds no slot. Nothing outlives Run, with
// one exception: the batches reserved to run next (Downloader::Reserve) may
// start their first items in the slots this one leaves free at its tail;
// those transfers go on in the engine's connections and each reserved
// batch takes its own over when it runs.
//
// An item's file is written to ".vntl-<name>.part" beside its final name
// and renamed onto it when complete. A transfer that breaks after some
// bytes arrived is resumed with a Range request guarded by If-Range (the
// first answer's ETag, else its Last-Modified); attempts that made the file
// grow do not use up the item's attempts. For larger files the validator is
// kept in ".vntl-<name>.meta", so that a later run can resume what an
// interrupted or killed one left.

#include <curl/curl.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "getter/downloader.h"
#include "getter/failure_advice.h"
#include "getter/run_record.h"
#include "util/error.h"

namespace getter {

class BatchHost;

class Batch {
 public:
  // `listing`: the other files in `destination`, by name, with their sizes
  // (kFetchAgain for a file to be fetched again and replaced only by a
  // whole new copy); `temporaries`: the hidden temporary files found there.
  Batch(BatchHost& engine, const DownloadSlice& items, std::string destination, int workers,
        int retries, std::unordered_map<std::string, std::int64_t> listing,
        std::unordered_map<std::string, std::int64_t> temporaries);
  ~Batch();
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;

  struct Outcome {
    std::vector<util::Error> errors;  // in the order the items failed
    bool wroteFiles = false;          // some file was renamed into place
    std::string firstHint;            // the first error is final: what to do about it
    PhaseTally tally;                 // its counts (bytes and time: the caller's)
    std::vector<FailedItem> failures;
  };
  // Runs every item to its end (or until an interrupt) and returns.
  Outcome Run();
  // Ends a batch that will not run: its transfers started ahead stop, and
  // what they fetched so far stays only where a later run can resume it.
  void Abandon();
  // Some file was renamed into place.
  bool WroteFiles() const;
  const std::string& Destination() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The size in a batch's listing of a present file that is fetched again
// whatever its size, and kept until a whole new copy replaces it.
inline constexpr std::int64_t kFetchAgain = -1;

// Suffixes of the temporary files of one item.
inline constexpr const char* kPartSuffix = ".part";
inline constexpr const char* kMetaSuffix = ".meta";

}  // namespace getter
