#pragma once

// The download engine's public face: one file to fetch, the engine interface
// every command uses, and the small types that callers showing progress or
// printing messages share with it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace getter {

class ReservedBatch;

// One file of a batch.
struct Download {
  std::string URL;
  bool Head = false;  // send one HEAD request only, write nothing
  // The file changes in place (a version file, an index, a checkpoint
  // file, a list, rules): it is asked for on every run, with a conditional
  // GET carrying the validator of the copy held when one is known (304
  // keeps the copy, 200 replaces it), else with a plain GET; never with a
  // HEAD request first.
  bool SkipCache = false;
  // The SHA-256 digest (hexadecimal) that a fetched body must have; a body
  // with another digest is a broken transfer. Empty: not checked.
  std::string Sha256 = {};
  // The file's size as its record gives it, for the progress display and
  // a dry run's summary; -1 when unknown.
  std::int64_t Size = -1;
  // What the file is to a person, such as "ggplot2 3.4.0", for messages
  // that name it; empty: its URL says it.
  std::string Label = {};
  // With SkipCache, for a file that arrives in a staging directory and is
  // put in place by the caller: the path of the copy held. The conditional
  // GET carries that copy's validator; a 304 leaves nothing in the staging
  // directory. Empty: the copy held is the one in the batch's destination.
  std::string Held = {};
  // With SkipCache: asked for with a plain GET even when the validator of
  // the copy held is known, because that copy is known to be bad (it does
  // not decode); a 304 could only keep it.
  bool Plain = false;
};

// A list of downloads; SortDownloads orders it by URL, byte by byte.
using DownloadSlice = std::vector<Download>;
void SortDownloads(DownloadSlice& downloads);

// Where the engine's callers print their messages: one line per call.
class Command {
 public:
  virtual ~Command() = default;
  virtual void Println(std::string_view line) = 0;
};

// Bytes of the running batch, for the progress display: what has arrived,
// and what the batch's files to fetch are known to hold (the records'
// sizes, else the lengths learned as transfers start, when `growing`).
struct ByteCount {
  std::int64_t received = 0;
  std::int64_t expected = 0;
  bool growing = false;
};

// What a progress display reads, from a thread of its own: how many items
// the running work has (Total), how many have ended (Complete) and failed,
// and its bytes. A download engine is one; so is anything else that shows
// progress the same way (hashing files, say).
class ProgressSource {
 public:
  virtual ~ProgressSource() = default;
  virtual std::int64_t Total() = 0;
  virtual std::int64_t Complete() = 0;
  // Of the items Complete counts, those that failed.
  virtual std::int64_t Failed() { return 0; }
  virtual ByteCount Bytes() { return {}; }
};

class Downloader : public ProgressSource {
 public:
  virtual util::Status Download(const DownloadSlice& downloads, const std::string& destination,
                                int workers, int retry, bool verbose) = 0;
  // Whether `file` has to be fetched from `url`. The error is informational.
  struct Required {
    bool required = true;
    std::shared_ptr<util::Error> error;
  };
  virtual Required DownloadRequired(const std::string& url, const std::string& file) = 0;
  virtual void SetTotal(std::int64_t total) = 0;
  // Files below `dir` are the caller's temporary files, removed when it is
  // done with them: no size is remembered for them beyond the run.
  virtual void AddTransientDir(const std::string& dir) { (void)dir; }
  // The name of the phase that the next batches belong to, for the run's
  // summary ("packages", "READMEs"); empty: the run's small index files.
  virtual void SetPhase(std::string name) { (void)name; }
  // Reserves the batch of `downloads` into `destination` that a later
  // Run will run (reserved_batch.h): an engine that can prepares it on a
  // thread of its own and starts its first transfers in the slots that the
  // batch running before it leaves free. Nothing of it stands under a final
  // name unless whole, and when its handle is dropped (the caller ends the
  // run before Run: a failure, an interrupt) its transfers stop; a failed
  // batch drops nothing, the caller decides. No batch run in between may
  // write into `destination`: that is an error. Safe to call from any thread; no file is read
  // on the calling thread. This engine prepares nothing in advance: the
  // batch runs as Download would run it.
  virtual ReservedBatch Reserve(std::shared_ptr<const DownloadSlice> downloads,
                                std::string destination, int workers, int retry);
  // Runs the reserved batch, as Download runs a list. An error, and no
  // batch run, when `batch` is not held (never reserved, dropped, or run
  // already); with an engine that prepares batches in advance also when
  // it was reserved with another engine or is not the first one held:
  // reserved batches run in the order they were reserved.
  virtual util::Status Run(ReservedBatch& batch, bool verbose);
  // The caller put `staged`, a file that a batch fetched for a Download
  // with Held, in place at `held` (renamed it there, or kept `held` because
  // it holds the same bytes): the validator of the answer belongs to it now.
  virtual void Placed(const std::string& staged, const std::string& held) {
    (void)staged;
    (void)held;
  }
};

}  // namespace getter
