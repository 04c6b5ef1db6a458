#pragma once

// The lock of a directory tree, so that one run changes a tree at a time
// while any number of runs may read it together: flock(2) on the file
// .vntl-lock in the tree's root, held through an open descriptor. The kernel
// releases it when the descriptor closes, also when the process is killed,
// so a lock never outlives its run and nothing is left to clean up.
//
// The file itself stays. Removing it while a run holds the lock would let
// the next run lock a new file of the same name beside the held one, so the
// lock is only counted as taken while the path still names the locked file.
//
// A run holding the lock exclusively writes its process ID into the file, so
// that a run turned away can say who is in the way; a run holding it shared
// clears it (an ID found then belongs to a holder that has ended).

#include <sys/types.h>

#include <string>
#include <string_view>

#include "util/atomic_file.h"
#include "util/error.h"

namespace util {

// The lock file's name in the root of the tree. It starts like the
// program's temporary files but is none: nothing may remove it.
inline constexpr std::string_view kLockFileName = ".vntl-lock";

class DirLock {
 public:
  enum class Access {
    readWrite,  // the file is created when missing
    readOnly,   // an existing file, on a tree that cannot be written
  };
  enum class Mode { exclusive, shared };

  // Opens `dir`/.vntl-lock. Refuses, naming it, a lock file that is not a
  // regular file of one link (a symbolic link is not followed). Other
  // failures are the system's error ("open <path>: ..."), whose Code() tells
  // a missing directory or a read-only file system apart.
  static Result<DirLock> Open(const std::string& dir, Access access);

  DirLock(DirLock&& other) noexcept;
  DirLock& operator=(DirLock&&) = delete;
  DirLock(const DirLock&) = delete;
  DirLock& operator=(const DirLock&) = delete;
  // Releases the lock; an exclusive holder clears its process ID first.
  ~DirLock();

  // Takes the lock without waiting: true when this object holds it now,
  // false while another holder is in the way (exclusive against anyone,
  // shared against an exclusive holder). Call again to retry.
  Result<bool> TryLock(Mode mode);
  bool Held() const { return held_; }

  // The process ID the exclusive holder wrote, or 0 when none can be read.
  pid_t RecordedHolder() const;

  const std::string& Path() const { return path_; }

 private:
  DirLock(File file, std::string path, Access access)
      : file_(std::move(file)), path_(std::move(path)), access_(access) {}
  static Result<File> openFile(const std::string& path, Access access);
  // Whether `path_` still names the open file.
  bool stillInPlace() const;
  // Writes this process's ID (exclusive) or clears the file (shared).
  void record() const;

  File file_;
  std::string path_;
  Access access_;
  bool held_ = false;
  bool exclusive_ = false;
};

}  // namespace util
