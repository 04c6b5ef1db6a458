// The manifest of a destination: every file it holds for the server, with
// its size and SHA-256, written by every get run so that a carried copy can
// be proven whole on the other side (also with `sha256sum -c`).
//
//   # vntl-offline-downloader: ... check with: sha256sum -c SHA256SUMS
//   # <size> <path>
//   <digest>  <path>
//
// Paths are relative to the destination root and sorted, so a run that
// changed nothing writes the same bytes again.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "getter/cached_downloader.h"
#include "getter/interrupt.h"
#include "util/atomic_file.h"
#include "util/fs.h"
#include "util/read_file.h"

namespace getter {
namespace {

// Files of the destination that are the program's own bookkeeping, not the
// server's data.
bool bookkeeping(std::string_view rel, std::string_view name) {
  if (util::IsTempName(name) || name.ends_with(".backup")) return true;
  if (rel.find('/') != std::string_view::npos) return false;
  return name == kManifestFileName || name == kSizeCacheFileName || name == kHashRecordFileName;
}

// The regular files below `dir` (relative paths, '/'-separated, with their
// status), without following links.
util::Status listFiles(const std::string& root, const std::string& rel,
                       std::vector<std::pair<std::string, struct stat>>& out) {
  const std::string dir = rel.empty() ? root : util::JoinPath({root, rel});
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return util::Fail(util::Error::System("open", dir, errno));
  std::vector<std::pair<std::string, struct stat>> entries;
  errno = 0;
  while (dirent* ent = ::readdir(d)) {
    std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    const std::string child = rel.empty() ? std::string(name) : rel + "/" + std::string(name);
    if (bookkeeping(child, name) || name.find('\n') != std::string_view::npos) continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)) entries.emplace_back(child, st);
  }
  ::closedir(d);
  for (auto& [child, status] : entries) {
    if (auto st = CheckInterrupt(); !st) return st;
    if (S_ISDIR(status.st_mode)) {
      if (auto st = listFiles(root, child, out); !st) return st;
    } else {
      out.emplace_back(std::move(child), status);
    }
  }
  return {};
}

}  // namespace

util::Status CachedDownloader::WriteManifest(const std::string& destination) {
  loadHashRecord();
  std::vector<std::pair<std::string, struct stat>> files;
  if (auto st = listFiles(destination, "", files); !st) return st;
  std::sort(files.begin(), files.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out =
      "# vntl-offline-downloader: every file of this mirror, its size and SHA-256; check with: "
      "sha256sum -c " +
      std::string(kManifestFileName) + "\n";
  for (auto& [rel, st] : files) {
    if (auto stop = CheckInterrupt(); !stop) return stop;
    const std::string path = util::JoinPath({destination, rel});
    auto digest = fileDigest(path, st, /*statted=*/true);
    if (!digest) {
      if (InterruptSignal() != 0) return std::unexpected(digest.error());
      continue;  // gone or unreadable: not listed as whole
    }
    out += fmt::format("# {} {}\n{}  {}\n", st.st_size, rel, *digest, rel);
  }
  if (hashRecord_.Changed() && isSizeCacheEnabled())
    (void)hashRecord_.Save(util::JoinPath({cacheDir_, kHashRecordFileName}));
  // A run that changed nothing leaves the manifest as it is.
  const std::string path = util::JoinPath({destination, kManifestFileName});
  if (auto old = util::ReadFile(path); old && *old == out) return {};
  return util::WriteFileAtomic(path, out, 0644);
}

}  // namespace getter
