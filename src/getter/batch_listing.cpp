/*
 * Reads a directory in one pass and sorts its entries by name alone into temporaries and other
 * files; an interrupt or a read error discards the partial listing.
 */
#include "getter/batch_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string_view>

#include "util/atomic_file.h"
#include "util/fs.h"
#include "util/interrupt.h"

namespace getter {

util::Result<BatchListing> ListDestination(const std::string& destination) {
  struct stat st {};
  // Follows links, so a link to a directory is accepted.
  if (::stat(destination.c_str(), &st) != 0) {
    auto err = util::Error::System("stat", destination, errno);
    return std::unexpected(
        util::Wrapf(err, "something went wrong with destination {}", destination));
  }
  if (!S_ISDIR(st.st_mode)) return util::Failf("destination {} must be a directory", destination);

  BatchListing listing;
  DIR* dir = ::opendir(destination.c_str());
  if (dir == nullptr) return util::Fail(util::Error::System("open", destination, errno));
  int dfd = ::dirfd(dir);
  // readdir returns null both at the end and on failure; only errno tells them apart.
  errno = 0;
  while (dirent* ent = ::readdir(dir)) {
    if (util::InterruptSignal() != 0) break;
    std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    struct stat est {};
    std::int64_t size = 0;
    // An entry whose status cannot be read, say one just removed, is still listed, with size 0.
    if (::fstatat(dfd, ent->d_name, &est, AT_SYMLINK_NOFOLLOW) == 0) size = est.st_size;
    (util::IsTempName(name) ? listing.temporaries : listing.files).emplace(name, size);
    errno = 0;
  }
  // Saved first, since closedir may overwrite it.
  int err = errno;
  ::closedir(dir);
  // An interrupted loop can leave err at 0, so without this check a partial listing would pass as
  // whole.
  if (auto interrupted = util::CheckInterrupt(); !interrupted)
    return std::unexpected(interrupted.error());
  if (err != 0) return util::Fail(util::Error::System("readdirent", destination, err));
  return listing;
}

}  // namespace getter
