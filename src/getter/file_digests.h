#pragma once

// The SHA-256 digests of the run's files: the record of hashed files
// (hash_record.h) as the run keeps it, read once from where it is kept (on
// a thread of its own when asked for early) and written back when it
// changed, and the files read when the record cannot vouch for them.

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "getter/hash_record.h"
#include "util/error.h"

namespace getter {

// Safe to use from several threads once its directory is set: a batch
// records what it hashes while the next one, prepared ahead, looks files up.
class FileDigests {
 public:
  FileDigests() = default;
  FileDigests(const FileDigests&) = delete;
  FileDigests& operator=(const FileDigests&) = delete;
  // A record still being read is waited for; it is not written.
  ~FileDigests();

  // Keeps the record in `dir`/kHashRecordFileName, naming the files below
  // `dir` relative to it. An empty `dir` keeps none. Call before the first
  // load.
  void SetDir(const std::string& dir) { dir_ = dir; }
  // Whether the record is kept anywhere.
  bool Kept() const { return !dir_.empty(); }

  // Starts reading the record on a thread of its own, unless it was read or
  // is being read; Load takes it over. Without a thread it is read when
  // first needed.
  void StartLoading();
  // Reads the record, or waits for the reading started; once only. Nothing
  // is put in the record or looked up in it before.
  void Load();
  // Writes the record when it changed; `dropStale` (at the run's end)
  // first drops the entries of files gone or changed since. A record never
  // read is not written.
  void Save(bool dropStale = false);

  // As HashRecord's.
  std::optional<std::string> Lookup(const std::string& path, const struct stat& st) const {
    return record_.Lookup(path, st);
  }
  std::optional<std::string> Recorded(const std::string& path, const struct stat& st) const {
    return record_.Recorded(path, st);
  }
  void Put(const std::string& path, const struct stat& st, std::string_view digest) {
    record_.Put(path, st, digest);
  }
  std::int64_t UnsavedBytes() const { return record_.UnsavedBytes(); }

  // The SHA-256 of the regular file at `path` (its status into `st`): from
  // the record when the file is unchanged since it was hashed, else read
  // now. A file never hashed, or put there by a rename, is recorded; the
  // file hashed, changed in place since, is recorded again only when it
  // still holds the digest recorded (it was touched), and is otherwise
  // damaged: it fails, `*damaged` is set, and its digest is never recorded.
  // `statted`: `st` already holds the file's status, taken without following
  // a link.
  util::Result<std::string> Digest(const std::string& path, struct stat& st, bool statted = false,
                                   bool* damaged = nullptr);
  // The SHA-256 of the regular file at `path`, read now whatever the record
  // says; nothing is recorded.
  util::Result<std::string> Read(const std::string& path, struct stat& st);
  // Bytes of files read by Digest and Read.
  std::int64_t BytesRead() const { return bytesRead_.load(std::memory_order_relaxed); }

 private:
  std::string dir_;
  HashRecord record_;
  std::mutex loadMu_;  // guards loading_, the one load of the record
  std::atomic<bool> loaded_{false};
  std::future<void> loading_;  // record_ is the loader's until it is taken
  std::atomic<std::int64_t> bytesRead_{0};
};

}  // namespace getter
