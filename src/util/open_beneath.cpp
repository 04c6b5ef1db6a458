#include "util/open_beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "util/printable.h"

namespace util {

const Error errLinkNotFollowed = Error::Sentinel("a link, not followed");

namespace {

constexpr int kReadFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

std::vector<std::string_view> components(std::string_view rel) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0; start <= rel.size();) {
    const std::size_t end = std::min(rel.find('/', start), rel.size());
    if (end > start && rel.substr(start, end - start) != ".")
      parts.push_back(rel.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// The error for `rel`, which leads through a link: the first link on the
// way, found one component at a time, and what it points to (read with
// readlinkat, never opened).
Error linkError(int dirFd, std::string_view rel, std::string_view shown) {
  const std::vector<std::string_view> parts = components(rel);
  std::size_t whole = parts.empty() ? 0 : parts.size() - 1;  // the length of the path, cleaned
  for (std::string_view part : parts) whole += part.size();
  std::string prefix;
  std::string link = std::string(rel);
  std::string target = "?";
  for (std::string_view part : parts) {
    if (!prefix.empty()) prefix += '/';
    prefix += part;
    struct stat st {};
    if (::fstatat(dirFd, prefix.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) break;
    if (!S_ISLNK(st.st_mode)) continue;
    link = prefix;
    std::string buf(4096, '\0');
    const ssize_t n = ::readlinkat(dirFd, prefix.c_str(), buf.data(), buf.size());
    if (n >= 0) target.assign(buf.data(), static_cast<std::size_t>(n));
    break;
  }
  // The file itself is the link when the first link is the whole path.
  const std::string named = link == prefix && prefix.size() == whole
                                ? "-> " + Printable(target)
                                : Printable(link) + " -> " + Printable(target);
  return Error::Around("open " + Printable(shown) + ": ",
                       Error::Around("", errLinkNotFollowed, " (" + named + ")"), "");
}

// The error for a path that would lead out of the directory.
Error outsideError(std::string_view shown) {
  return Error("open " + Printable(shown) + ": the path leads out of the directory");
}

// The regular file `fd` is, as File::OpenRegular checks it.
Result<File> regular(int fd, std::string_view shown, struct stat* status) {
  File file(fd);
  const std::string path = Printable(shown);
  struct stat st {};
  if (::fstat(file.Fd(), &st) != 0) return Fail(Error::System("stat", path, errno));
  if (S_ISDIR(st.st_mode)) {
    return Fail(Error::Summary(Error::System("read", path, EISDIR).Message(), errNotRegularFile));
  }
  if (!S_ISREG(st.st_mode))
    return Fail(Error::Around("read " + path + ": ", errNotRegularFile, ""));
  const int flags = ::fcntl(file.Fd(), F_GETFL);
  if (flags < 0 || ::fcntl(file.Fd(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return Fail(Error::System("fcntl", path, errno));
  }
  if (status != nullptr) *status = st;
  return file;
}

}  // namespace

Result<File> OpenBeneathByComponents(int dirFd, std::string_view rel, std::string_view shown,
                                     struct stat* status) {
  const std::vector<std::string_view> parts = components(rel);
  if (parts.empty()) return Fail(Error::System("open", Printable(shown), EISDIR));
  File dir;  // the directory reached so far; dirFd itself at first
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string part(parts[i]);
    if (part == "..") return Fail(outsideError(shown));
    const bool last = i + 1 == parts.size();
    const int at = dir.IsOpen() ? dir.Fd() : dirFd;
    const int flags =
        last ? kReadFlags | O_NOFOLLOW : O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    const int fd = ::openat(at, part.c_str(), flags);
    if (fd < 0) {
      const int err = errno;
      struct stat st {};
      if ((err == ELOOP || err == ENOTDIR) &&
          ::fstatat(at, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        return Fail(linkError(dirFd, rel, shown));
      }
      return Fail(Error::System("open", Printable(shown), err));
    }
    if (last) return regular(fd, shown, status);
    dir = File(fd);
  }
  return Fail(
      Error::System("open", Printable(shown), ENOENT));  // not reached: the last part returns
}

Result<File> OpenBeneath(int dirFd, std::string_view rel, bool followLinks, std::string_view shown,
                         struct stat* status) {
  const std::string path(rel);
  if (followLinks) {
    const int fd = ::openat(dirFd, path.c_str(), kReadFlags);
    if (fd < 0) return Fail(Error::System("open", Printable(shown), errno));
    return regular(fd, shown, status);
  }
  open_how how{};
  how.flags = kReadFlags;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, dirFd, path.c_str(), &how, sizeof how);
  if (fd >= 0) return regular(static_cast<int>(fd), shown, status);
  const int err = errno;
  // No openat2 here (an older kernel, or a filter that refuses it).
  if (err == ENOSYS || err == EPERM || err == E2BIG || err == EINVAL) {
    return OpenBeneathByComponents(dirFd, rel, shown, status);
  }
  if (err == EXDEV) return Fail(outsideError(shown));
  if (err == ELOOP) return Fail(linkError(dirFd, rel, shown));
  return Fail(Error::System("open", Printable(shown), err));
}

}  // namespace util
