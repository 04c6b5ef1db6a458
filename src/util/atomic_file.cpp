/*
 * Replaces files whole by writing a hidden sibling, flushing it and renaming it over the final
 * name, and opens files for reading only when they are regular. AtomicFile::Create, Write and
 * Commit run in that order; an object destroyed before its rename succeeded unlinks its temporary
 * file. WriteFileAtomic and CopyFile are both built on that sequence. File owns the descriptor
 * throughout, and failures travel back as Error values naming the path.
 */
#include "util/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

namespace util {
namespace {

// The root needs its own case: for "/x" the slash is at 0, and cutting there would give an empty
// name instead of "/".
std::string dirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

bool IsTempName(std::string_view name) { return name.substr(0, kTempPrefix.size()) == kTempPrefix; }

std::string TempPathFor(const std::string& path, std::string_view suffix) {
  // Built in one string of the exact size: a batch holds two of these for
  // each of its files.
  const std::size_t split = path.rfind('/') + 1;  // 0 without a slash
  std::string out;
  out.reserve(path.size() + kTempPrefix.size() + suffix.size());
  // For "a/b.txt" and ".tmp" the split is 2, which gives "a/.vntl-b.txt.tmp"; staying in the same
  // directory keeps the later rename within one file system.
  out.append(path, 0, split).append(kTempPrefix).append(path, split).append(suffix);
  return out;
}

const Error errNotRegularFile = Error::Sentinel("not a regular file");

Result<File> File::Open(const std::string& path, int flags, mode_t mode) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) return Fail(Error::System("open", path, errno));
  return File(fd);
}

Result<File> File::OpenRegular(const std::string& path, struct stat* status) {
  // O_NOCTTY keeps a terminal device at this path from becoming the controlling terminal.
  auto file = Open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!file) return file;
  struct stat st {};
  if (::fstat(file->Fd(), &st) != 0) return Fail(Error::System("stat", path, errno));
  // Opening a directory read-only succeeds, so the error is made here. EISDIR supplies only the
  // words: the result has the sentinel as its cause and no system code.
  if (S_ISDIR(st.st_mode)) {
    return Fail(Error::Summary(Error::System("read", path, EISDIR).Message(), errNotRegularFile));
  }
  if (!S_ISREG(st.st_mode))
    return Fail(Error::Around("read " + path + ": ", errNotRegularFile, ""));
  // Reads of a regular file never wait anyway; the flag goes so that the
  // descriptor behaves as any other.
  const int flags = ::fcntl(file->Fd(), F_GETFL);
  if (flags < 0 || ::fcntl(file->Fd(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return Fail(Error::System("fcntl", path, errno));
  }
  if (status != nullptr) *status = st;
  return file;
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    // Without this reset both objects would close the same descriptor.
    other.fd_ = -1;
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

Status File::Close(const std::string& path) {
  if (fd_ < 0) return {};
  int rc = ::close(fd_);
  // Cleared whatever close returned, so that the destructor cannot close the number again after
  // another open has reused it.
  fd_ = -1;
  // After EINTR the descriptor is gone on Linux; the data was handed over.
  if (rc != 0 && errno != EINTR) return Fail(Error::System("close", path, errno));
  return {};
}

Result<std::size_t> File::Read(void* data, std::size_t size, const std::string& path) const {
  for (;;) {
    ssize_t n = ::read(fd_, data, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return Fail(Error::System("read", path, errno));
  }
}

Result<std::size_t> File::ReadUpTo(void* data, std::size_t size, const std::string& path) const {
  char* p = static_cast<char*>(data);
  std::size_t got = 0;
  while (got < size) {
    auto n = Read(p + got, size - got, path);
    if (!n) return n;
    // A short read alone does not end the loop; only a read of 0 bytes means the end of the file.
    if (*n == 0) break;
    got += *n;
  }
  return got;
}

Status File::WriteAll(const void* data, std::size_t size, const std::string& path) const {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd_, p, size);
    if (n < 0) {
      // Interrupted before any byte was written, so the same range is tried again.
      if (errno == EINTR) continue;
      return Fail(Error::System("write", path, errno));
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

Result<AtomicFile> AtomicFile::Create(const std::string& path, mode_t mode) {
  std::string temp = TempPathFor(path, kWriterSuffix);
  if (auto st = RemoveFile(temp); !st) return std::unexpected(st.error());
  // O_EXCL makes the open fail if the name has reappeared since the removal, so data never goes
  // into a file that already existed.
  auto file = File::Open(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
  if (!file) return std::unexpected(file.error());
  return AtomicFile(path, std::move(temp), std::move(*file));
}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : path_(std::move(other.path_)),
      temp_(std::move(other.temp_)),
      file_(std::move(other.file_)),
      committed_(other.committed_) {
  other.committed_ = true;  // the moved-from object owns nothing
}

AtomicFile::~AtomicFile() {
  if (committed_) return;
  // Assigning an empty File closes the descriptor before the name is removed.
  file_ = File();
  ::unlink(temp_.c_str());
}

Status AtomicFile::Commit() {
  // The data must be on disk before the rename; otherwise a power cut could leave the final name
  // pointing at incomplete content. A failure up to and including the rename leaves the old file
  // in place and the temporary one to the destructor.
  if (::fdatasync(file_.Fd()) != 0) return Fail(Error::System("fdatasync", temp_, errno));
  if (auto st = file_.Close(temp_); !st) return st;
  if (auto st = Rename(temp_, path_); !st) return st;
  // Set before the directory flush because the temporary name is already gone. If SyncDir then
  // fails, Commit reports an error although the new content stands at the final name.
  committed_ = true;
  return SyncDir(dirOf(path_));
}

bool SameBytes(const std::string& path, const std::string& part, std::int64_t size) {
  constexpr std::int64_t kMostCompared = std::int64_t{64} << 20;
  struct stat st {};
  // The cheap checks come first: a different size settles the answer without opening either file.
  if (size > kMostCompared || ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size != size)
    return false;
  struct stat opened {};
  auto a = File::OpenRegular(path, &opened);
  auto b = File::OpenRegular(part);
  // OpenRegular follows links and runs after lstat, so device and inode confirm that the file
  // opened is the one examined.
  if (!a || !b || opened.st_ino != st.st_ino || opened.st_dev != st.st_dev) return false;
  std::vector<char> x(64 * 1024), y(64 * 1024);
  for (;;) {
    // ReadUpTo fills the buffer except at the end, so differing counts mean differing lengths. Two
    // equal files of 100,000 bytes compare 65,536, then 34,464, then 0 bytes.
    auto n = a->ReadUpTo(x.data(), x.size(), path);
    auto m = b->ReadUpTo(y.data(), y.size(), part);
    if (!n || !m || *n != *m || std::memcmp(x.data(), y.data(), *n) != 0) return false;
    if (*n == 0) return true;  // both ended together
  }
}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  auto file = AtomicFile::Create(path, mode);
  if (!file) return std::unexpected(file.error());
  if (auto st = file->Write(data); !st) return st;
  return file->Commit();
}

Status CopyFile(const std::string& from, const std::string& to, mode_t mode) {
  struct stat fromStat {};
  auto source = File::OpenRegular(from, &fromStat);
  if (!source) {
    // Only this kind of failure is reworded; a missing or unreadable source keeps its system error
    // and code.
    if (source.error().Is(errNotRegularFile))
      return Fail(fmt::format("{} is not a regular file", from));
    return std::unexpected(source.error());
  }
  // The copy onto itself (a cache directory inside the destination tree)
  // has nothing to do.
  struct stat toStat {};
  // stat follows links, so a destination that is a link to the source also counts as the same
  // file. When stat fails, as for a missing destination, the copy goes ahead.
  if (::stat(to.c_str(), &toStat) == 0 && toStat.st_dev == fromStat.st_dev &&
      toStat.st_ino == fromStat.st_ino) {
    return {};
  }
  auto out = AtomicFile::Create(to, mode);
  if (!out) return std::unexpected(out.error());
  std::vector<char> buf(256 * 1024);
  for (;;) {
    auto n = source->Read(buf.data(), buf.size(), from);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    // An early return here drops the unfinished copy through the destructor of AtomicFile, leaving
    // the destination untouched.
    if (auto st = out->Write(std::string_view(buf.data(), *n)); !st) return st;
  }
  return out->Commit();
}

Status Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    // The system error is kept as text only, so IsNotExist and IsPermission are false for a failed
    // rename.
    return Failf("rename {} {}: {}", from, to,
                 std::error_code(errno, std::generic_category()).message());
  }
  return {};
}

Status RemoveFile(const std::string& path) {
  // Counting ENOENT as success lets Create call this without first checking for a leftover.
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return Fail(Error::System("remove", path, errno));
}

Status SyncDir(const std::string& dir) {
  // O_DIRECTORY makes the open fail on anything but a directory.
  auto file = File::Open(dir, O_RDONLY | O_DIRECTORY);
  if (!file) return std::unexpected(file.error());
  // Some file systems cannot sync a directory; that is no failure of ours.
  if (::fsync(file->Fd()) != 0 && errno != EINVAL && errno != EROFS)
    return Fail(Error::System("fsync", dir, errno));
  return file->Close(dir);
}

Status SyncFile(const std::string& path) {
  auto file = File::OpenRegular(path);
  if (!file) return std::unexpected(file.error());
  if (::fdatasync(file->Fd()) != 0 && errno != EINVAL && errno != EROFS)
    return Fail(Error::System("fdatasync", path, errno));
  return file->Close(path);
}

Status SyncFileSystemOf(const std::string& path) {
  // Any descriptor names the file system; a named pipe there does not wait.
  auto file = File::Open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!file) return std::unexpected(file.error());
  if (::syncfs(file->Fd()) != 0) return Fail(Error::System("syncfs", path, errno));
  return file->Close(path);
}

}  // namespace util
