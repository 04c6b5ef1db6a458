#pragma once

// Writing files so that a reader, a crash or a power cut never sees half of
// one: a new version is written under a hidden temporary name in the same
// directory, flushed, and renamed over the final name. A final name is never
// opened for writing, so a symbolic link standing there is replaced, not
// followed.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"

namespace util {

// Every temporary file the program leaves in a destination starts with
// this, so that people, later runs and the validate commands recognise it.
inline constexpr std::string_view kTempPrefix = ".vntl-";
// The suffix of a whole-file writer's temporary (AtomicFile).
inline constexpr std::string_view kWriterSuffix = ".tmp";

bool IsTempName(std::string_view name);

// The hidden temporary name beside `path`: its directory, then
// ".vntl-" + its base name + `suffix`.
std::string TempPathFor(const std::string& path, std::string_view suffix);

// What File::OpenRegular refuses: something other than a regular file where
// one was to be read. Errors that are (Is) this one say what was found.
extern const Error errNotRegularFile;

// An open file descriptor, closed when the object goes away: the one way
// the program holds a file open. Errors name the path they were given.
class File {
 public:
  // Opens `path` with the open(2) `flags` (close-on-exec is always added)
  // and, for a file that is created, the permission `mode` less the umask.
  // A failure is the system's error, "open <path>: ...".
  static Result<File> Open(const std::string& path, int flags, mode_t mode = 0);

  // Opens `path` (following symbolic links) for reading, only if it is a
  // regular file: the way the program opens every file it reads. The open
  // does not wait, so that a named pipe or a device standing in place of a
  // file cannot hold the program (and its signals) in open or read; what is
  // checked is the descriptor, so it is what is read. A directory fails as
  // "read <path>: Is a directory", any other non-regular file as "read
  // <path>: not a regular file"; both are errNotRegularFile. `status`, when
  // given, receives the file's status.
  static Result<File> OpenRegular(const std::string& path, struct stat* status = nullptr);

  File() = default;
  // Takes over a descriptor that is already open.
  explicit File(int fd) : fd_(fd) {}
  File(File&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  int Fd() const { return fd_; }
  bool IsOpen() const { return fd_ >= 0; }
  // Reads at most `size` bytes, as one read(2) interrupted by no signal;
  // 0 at the end of the file.
  Result<std::size_t> Read(void* data, std::size_t size, const std::string& path) const;
  // Reads `size` bytes, or fewer only at the end of the file.
  Result<std::size_t> ReadUpTo(void* data, std::size_t size, const std::string& path) const;
  // Writes all of `data`, retrying short writes.
  Status WriteAll(const void* data, std::size_t size, const std::string& path) const;
  Status WriteAll(std::string_view data, const std::string& path) const {
    return WriteAll(data.data(), data.size(), path);
  }
  // Closes now; a failed close is reported (it can mean the data never
  // reached the disk).
  Status Close(const std::string& path);

 private:
  int fd_ = -1;
};

// A new version of the file at `path`, under construction.
class AtomicFile {
 public:
  // Creates the temporary file with permission `mode` (less the umask). A
  // temporary file of the same name left by an earlier, killed run is
  // removed first.
  static Result<AtomicFile> Create(const std::string& path, mode_t mode);

  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&&) = delete;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  // Removes the temporary file unless Commit succeeded.
  ~AtomicFile();

  int Fd() const { return file_.Fd(); }
  const std::string& TempPath() const { return temp_; }
  Status Write(std::string_view data) { return file_.WriteAll(data, temp_); }
  // Flushes the data to stable storage, closes the file and renames it onto
  // the final name, then flushes the directory entry.
  Status Commit();

 private:
  AtomicFile(std::string path, std::string temp, File file)
      : path_(std::move(path)), temp_(std::move(temp)), file_(std::move(file)) {}
  std::string path_;
  std::string temp_;
  File file_;
  bool committed_ = false;
};

// Writes `data` as the whole new content of `path`, atomically and durably.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// Copies the regular file `from` to `to` through the atomic writer, the copy
// with permission `mode` (less the umask). The source is opened once
// (File::OpenRegular) and only looked at through its descriptor, so what is
// checked is what is copied; anything else fails as "<from> is not a regular
// file". A `to` that is `from` itself is left as it is.
Status CopyFile(const std::string& from, const std::string& to, mode_t mode);

// Whether `path` is a regular file (not followed through a link) holding
// the bytes of the file at `part`, which has `size` of them. Files of more
// than 64 MiB are not compared (false).
bool SameBytes(const std::string& path, const std::string& part, std::int64_t size);

// Renames `from` onto `to`; errors name both.
Status Rename(const std::string& from, const std::string& to);

// Removes a file; a missing file is no error, and directories are never
// removed.
Status RemoveFile(const std::string& path);

// Flushes the directory entry changes of `dir` to stable storage.
Status SyncDir(const std::string& dir);

// Flushes the data of the regular file `path` to stable storage.
Status SyncFile(const std::string& path);

// Flushes every file and directory of the file system that holds `path`
// to stable storage (one call for a whole batch of files).
Status SyncFileSystemOf(const std::string& path);

}  // namespace util
