#include "util/dir_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "util/fs.h"

namespace util {

Result<File> DirLock::openFile(const std::string& path, Access access) {
  auto refuse = [&](std::string_view why) {
    return Failf("refusing the lock file {}: {}", path, why);
  };
  // Non-blocking, so that a FIFO put in its place cannot hold the run up.
  const int flags =
      (access == Access::readWrite ? O_RDWR | O_CREAT : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK;
  auto file = File::Open(path, flags, 0644);
  if (!file) {
    const std::error_code code = file.error().Code();
    struct stat st {};
    if (code == std::errc::is_a_directory ||
        (code == std::errc::too_many_symbolic_link_levels && ::lstat(path.c_str(), &st) == 0 &&
         S_ISLNK(st.st_mode))) {
      return refuse("it is not a regular file");
    }
    return file;
  }
  struct stat st {};
  if (::fstat(file->Fd(), &st) != 0) return Fail(Error::System("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return refuse("it is not a regular file");
  // The process ID is written into it: never into a file that has another
  // name elsewhere.
  if (st.st_nlink != 1) return refuse("it has more than one link");
  return file;
}

Result<DirLock> DirLock::Open(const std::string& dir, Access access) {
  std::string path = JoinPath({dir, kLockFileName});
  auto file = openFile(path, access);
  if (!file) return std::unexpected(file.error());
  return DirLock(std::move(*file), std::move(path), access);
}

DirLock::DirLock(DirLock&& other) noexcept
    : file_(std::move(other.file_)),
      path_(std::move(other.path_)),
      access_(other.access_),
      held_(other.held_),
      exclusive_(other.exclusive_) {
  other.held_ = false;
}

DirLock::~DirLock() {
  // The next holder writes its own ID; clearing this one keeps a run that
  // is turned away by a shared holder from naming a process long gone.
  if (held_ && exclusive_ && access_ == Access::readWrite) (void)::ftruncate(file_.Fd(), 0);
  // Closing the descriptor (file_) releases the lock.
}

bool DirLock::stillInPlace() const {
  struct stat named {};
  struct stat open {};
  if (::lstat(path_.c_str(), &named) != 0 || ::fstat(file_.Fd(), &open) != 0) return false;
  return named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

Result<bool> DirLock::TryLock(Mode mode) {
  const int operation = (mode == Mode::exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
  for (;;) {
    if (::flock(file_.Fd(), operation) != 0) {
      if (errno == EINTR) continue;
      if (errno == EWOULDBLOCK) return false;
      return Fail(Error::System("flock", path_, errno));
    }
    if (stillInPlace()) break;
    // The file was removed or replaced since it was opened: what counts is
    // the file the path names now. Closing the old descriptor releases the
    // lock taken on it.
    auto file = openFile(path_, access_);
    if (!file) return std::unexpected(file.error());
    file_ = std::move(*file);
  }
  held_ = true;
  exclusive_ = mode == Mode::exclusive;
  record();
  return true;
}

void DirLock::record() const {
  if (access_ != Access::readWrite) return;
  // The ID only helps a message of a run turned away; a failure to write it
  // (a full disk) takes nothing from the lock itself, so it is not reported.
  if (::ftruncate(file_.Fd(), 0) != 0 || !exclusive_) return;
  const std::string text = std::to_string(::getpid()) + "\n";
  (void)::pwrite(file_.Fd(), text.data(), text.size(), 0);
}

pid_t DirLock::RecordedHolder() const {
  char buf[32];
  ssize_t n = ::pread(file_.Fd(), buf, sizeof buf, 0);
  if (n <= 0) return 0;
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(buf, buf + n, pid);
  if (ec != std::errc() || pid <= 0 || end == buf + n || *end != '\n') return 0;
  return pid;
}

}  // namespace util
