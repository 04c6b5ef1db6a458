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
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "getter/cached_downloader.h"
#include "getter/interrupt.h"
#include "util/atomic_file.h"
#include "util/fs.h"

namespace getter {
namespace {

// Files of the destination that are the program's own bookkeeping, not the
// server's data.
bool bookkeeping(std::string_view rel, std::string_view name) {
  if (util::IsTempName(name) || name.ends_with(".backup")) return true;
  if (rel.find('/') != std::string_view::npos) return false;
  return name == kManifestFileName || name == kSizeCacheFileName || name == kHashRecordFileName;
}

// A file of the listing: its path relative to the root and what the record
// of hashed files compares (the rest of its status is not kept: a listing
// of a large mirror holds one for every file).
struct Listed {
  std::string rel;
  mode_t mode = 0;
  off_t size = 0;
  struct timespec mtime {};
  ino_t inode = 0;

  Listed(std::string r, const struct stat& st)
      : rel(std::move(r)),
        mode(st.st_mode),
        size(st.st_size),
        mtime(st.st_mtim),
        inode(st.st_ino) {}
  struct stat Status() const {
    struct stat st {};
    st.st_mode = mode;
    st.st_size = size;
    st.st_mtim = mtime;
    st.st_ino = inode;
    return st;
  }
};

// The regular files below `dir` (relative paths, '/'-separated, with their
// status), without following links.
util::Status listFiles(const std::string& root, const std::string& rel, std::vector<Listed>& out) {
  const std::string dir = rel.empty() ? root : util::JoinPath({root, rel});
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return util::Fail(util::Error::System("open", dir, errno));
  std::vector<Listed> entries;
  errno = 0;
  while (dirent* ent = ::readdir(d)) {
    std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    std::string child = rel.empty() ? std::string(name) : rel + "/" + std::string(name);
    if (bookkeeping(child, name) || name.find('\n') != std::string_view::npos) continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)) entries.emplace_back(std::move(child), st);
  }
  ::closedir(d);
  for (auto& entry : entries) {
    if (auto st = CheckInterrupt(); !st) return st;
    if (S_ISDIR(entry.mode)) {
      if (auto st = listFiles(root, entry.rel, out); !st) return st;
    } else {
      out.push_back(std::move(entry));
    }
  }
  return {};
}

// The new text of a file that is rewritten only when it changes, given
// piece by piece and compared with the current file as it comes: only a
// difference starts a new version, which first receives the part that
// matched, copied from the current file. Neither version is held whole.
class ChangedFile {
 public:
  explicit ChangedFile(std::string path) : path_(std::move(path)) {
    if (auto file = util::File::OpenRegular(path_)) old_ = std::move(*file);
    buf_.reserve(kPiece);
  }

  util::Status Add(std::string_view text) {
    buf_ += text;
    return buf_.size() >= kPiece ? flush() : util::Status{};
  }

  // Writes the new version, unless the current file holds the same bytes.
  util::Status Finish() {
    if (auto st = flush(); !st) return st;
    if (!next_) {
      char extra = 0;
      if (old_.IsOpen() && readAll(&extra, 1) == 0) return {};
      if (auto st = diverge(); !st) return st;
    }
    return next_->Commit();
  }

 private:
  static constexpr std::size_t kPiece = 256 * 1024;

  util::Status flush() {
    if (!next_) {
      std::string current(buf_.size(), '\0');
      if (old_.IsOpen() && readAll(current.data(), current.size()) == current.size() &&
          current == buf_) {
        matched_ += buf_.size();
        buf_.clear();
        return {};
      }
      if (auto st = diverge(); !st) return st;
    }
    if (auto st = next_->Write(buf_); !st) return st;
    buf_.clear();
    return {};
  }

  // Bytes of the current file from where the comparison stands; fewer at
  // its end or on an error.
  std::size_t readAll(char* data, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
      auto n = old_.Read(data + got, size - got, path_);
      if (!n || *n == 0) break;
      got += *n;
    }
    return got;
  }

  // Starts the new version with the bytes that matched so far.
  util::Status diverge() {
    auto file = util::AtomicFile::Create(path_, 0644);
    if (!file) return std::unexpected(file.error());
    next_.emplace(std::move(*file));
    std::string piece;
    for (std::size_t done = 0; done < matched_;) {
      piece.resize(std::min(kPiece, matched_ - done));
      const ssize_t n = ::pread(old_.Fd(), piece.data(), piece.size(), static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return util::Fail(util::Error::System("read", path_, n < 0 ? errno : EIO));
      piece.resize(static_cast<std::size_t>(n));
      if (auto st = next_->Write(piece); !st) return st;
      done += piece.size();
    }
    return {};
  }

  std::string path_;
  util::File old_;
  std::size_t matched_ = 0;  // leading bytes of the current file that the new text repeats
  std::optional<util::AtomicFile> next_;
  std::string buf_;
};

}  // namespace

util::Status CachedDownloader::WriteManifest(const std::string& destination) {
  loadHashRecord();
  std::vector<Listed> files;
  if (auto st = listFiles(destination, "", files); !st) return st;
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.rel < b.rel; });
  // A run that changed nothing leaves the manifest as it is.
  ChangedFile manifest(util::JoinPath({destination, kManifestFileName}));
  if (auto st = manifest.Add("# vntl-offline-downloader: every file of this mirror, its size and "
                             "SHA-256; check with: sha256sum -c " +
                             std::string(kManifestFileName) + "\n");
      !st)
    return st;
  for (const auto& file : files) {
    if (auto stop = CheckInterrupt(); !stop) return stop;
    const std::string path = util::JoinPath({destination, file.rel});
    struct stat st = file.Status();
    auto digest = fileDigest(path, st, /*statted=*/true);
    if (!digest) {
      if (InterruptSignal() != 0) return std::unexpected(digest.error());
      continue;  // gone or unreadable: not listed as whole
    }
    if (auto added =
            manifest.Add(fmt::format("# {} {}\n{}  {}\n", st.st_size, file.rel, *digest, file.rel));
        !added)
      return added;
  }
  if (hashRecord_.Changed() && isSizeCacheEnabled())
    (void)hashRecord_.Save(util::JoinPath({cacheDir_, kHashRecordFileName}));
  return manifest.Finish();
}

}  // namespace getter
