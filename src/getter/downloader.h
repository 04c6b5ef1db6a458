#pragma once

// The download engine's public face: one file to fetch, the engine interface
// every command uses, and the small types that callers showing progress or
// printing messages share with it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace getter {

// One file of a batch.
struct Download {
  std::string URL;
  bool Head = false;       // send one HEAD request only, write nothing
  bool SkipCache = false;  // fetch even when the local copy is current
  // The SHA-256 digest (hexadecimal) that a fetched body must have; a body
  // with another digest is a broken transfer. Empty: not checked.
  std::string Sha256 = {};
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

class Downloader {
 public:
  virtual ~Downloader() = default;
  virtual std::int64_t Complete() = 0;
  virtual util::Status Download(const DownloadSlice& downloads, const std::string& destination,
                                int workers, int retry, bool verbose) = 0;
  // Whether `file` has to be fetched from `url`. The error is informational.
  struct Required {
    bool required = true;
    std::shared_ptr<util::Error> error;
  };
  virtual Required DownloadRequired(const std::string& url, const std::string& file) = 0;
  virtual void SetTotal(std::int64_t total) = 0;
  virtual std::int64_t Total() = 0;
  // Files below `dir` are the caller's temporary files, removed when it is
  // done with them: no size is remembered for them beyond the run.
  virtual void AddTransientDir(const std::string& dir) { (void)dir; }
};

}  // namespace getter
