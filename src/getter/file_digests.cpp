/*
 * Answers digest requests from a record loaded once, and reads a file only when the record has no
 * match for its current status. The directory is set first, StartLoading may then begin the load
 * early, and Load must finish before Digest or Save is of use. loadMu_ serialises the loading,
 * while loaded_ lets later calls skip the lock.
 */
#include "getter/file_digests.h"

#include <cerrno>
#include <system_error>

#include "util/atomic_file.h"
#include "util/fs.h"
#include "util/sha256.h"

namespace getter {

FileDigests::~FileDigests() {
  // The loader thread fills record_ through this object, so it must end before the members go.
  if (loading_.valid()) loading_.wait();
}

void FileDigests::StartLoading() {
  if (dir_.empty() || loaded_.load(std::memory_order_acquire)) return;
  std::lock_guard lk(loadMu_);
  // Checked again under the lock, since another thread may have loaded or started meanwhile.
  if (loaded_.load(std::memory_order_relaxed) || loading_.valid()) return;
  record_.SetRoot(dir_);
  try {
    loading_ = std::async(
        std::launch::async,
        [this, path = util::JoinPath({dir_, kHashRecordFileName})] { record_.Load(path); });
  } catch (const std::system_error&) {
    // No thread: read when first needed.
  }
}

void FileDigests::Load() {
  if (loaded_.load(std::memory_order_acquire)) return;
  std::lock_guard lk(loadMu_);
  if (loaded_.load(std::memory_order_relaxed)) return;
  if (loading_.valid()) {
    // get() leaves loading_ invalid, so the destructor has nothing left to wait for.
    loading_.get();
  } else if (!dir_.empty()) {
    record_.SetRoot(dir_);
    record_.Load(util::JoinPath({dir_, kHashRecordFileName}));
  }
  // Pairs with the acquire loads, so a thread that skips the lock sees the filled record.
  loaded_.store(true, std::memory_order_release);
}

void FileDigests::Save(bool dropStale) {
  // Nothing is put in the record before it is loaded.
  if (!loaded_.load(std::memory_order_acquire) || dir_.empty()) return;
  if (dropStale) record_.DropStale();
  if (record_.Changed()) (void)record_.Save(util::JoinPath({dir_, kHashRecordFileName}));
}

util::Result<std::string> FileDigests::Digest(const std::string& path, struct stat& st,
                                              bool statted, bool* damaged) {
  // lstat does not follow links, so a symbolic link fails the regular-file test below.
  if (!statted && ::lstat(path.c_str(), &st) != 0)
    return util::Fail(util::Error::System("stat", path, errno));
  if (!S_ISREG(st.st_mode))
    return util::Fail(util::Error::Around("read " + path + ": ", util::errNotRegularFile, ""));
  if (auto known = record_.Lookup(path, st)) return *known;
  auto hashed = Read(path, st);
  if (!hashed) return hashed;
  // A file of the mirror changes only through the program, which records
  // what it writes: other bytes than those recorded are damage, never
  // taken as the file's digest.
  if (auto recorded = record_.Recorded(path, st); recorded && *recorded != *hashed) {
    if (damaged != nullptr) *damaged = true;
    return util::Failf("{} changed since it was written", path);
  }
  // Reached for a file without a recorded digest, or one whose bytes still match it under a
  // changed status.
  record_.Put(path, st, *hashed);
  return hashed;
}

util::Result<std::string> FileDigests::Read(const std::string& path, struct stat& st) {
  std::int64_t read = 0;
  auto digest = util::HashFile(path, st, read);
  bytesRead_.fetch_add(read, std::memory_order_relaxed);
  return digest;
}

}  // namespace getter
