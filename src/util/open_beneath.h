#pragma once

// Opening a file named by a path relative to a directory so that what is
// read lies beneath that directory: no symbolic link on the way is followed
// (unless the caller says to), so a link in a carried tree cannot make the
// program read, and report on, a file elsewhere on the system.

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "util/atomic_file.h"
#include "util/error.h"

namespace util {

// A path that leads through a symbolic link that was not followed. The
// error wraps it as "a link, not followed (<link> -> <target>)", the link
// being the path of the first link on the way (relative to the directory,
// the whole path when the file itself is one) and its target as the link
// holds it, both written Printable; the target is never opened.
extern const Error errLinkNotFollowed;

// Opens `rel` below the directory `dirFd` for reading, only if it is a
// regular file (as File::OpenRegular, whose errors it gives, naming the
// file `shown`, such as the path of the directory joined with `rel`).
// `rel` is '/'-separated and relative. Without `followLinks` the path is
// resolved without following a link (openat2 with RESOLVE_BENEATH and
// RESOLVE_NO_SYMLINKS where the kernel has it, else one component at a time
// with O_NOFOLLOW): a link on the way fails as "open <shown>: " followed by
// errLinkNotFollowed's text, and a ".." as "open <shown>: the path leads
// out of the directory". With it, links are followed wherever they lead.
// `status`, when given, receives the file's status.
Result<File> OpenBeneath(int dirFd, std::string_view rel, bool followLinks, std::string_view shown,
                         struct stat* status = nullptr);

// OpenBeneath without links, one component at a time: what it does on a
// kernel without openat2.
Result<File> OpenBeneathByComponents(int dirFd, std::string_view rel, std::string_view shown,
                                     struct stat* status = nullptr);

}  // namespace util
