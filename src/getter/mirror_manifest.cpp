// The manifest's form:
//
//   # vntl-offline-downloader: ... check with: sha256sum -c SHA256SUMS
//   # <size> <path>
//   <digest>  <path>
//   # <size> <escaped path>     a name with '\', LF or CR, escaped as
//   \<digest>  <escaped path>   sha256sum escapes it
//
// Paths are relative to the destination root and sorted, so a run that
// changed nothing writes the same bytes again.

#include "getter/mirror_manifest.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "getter/hash_record.h"
#include "getter/size_cache.h"
#include "getter/validator_store.h"
#include "util/atomic_file.h"
#include "util/fs.h"
#include "util/interrupt.h"
#include "util/sha256sums.h"

namespace getter {
namespace {

// Files of the destination that are the program's own bookkeeping, not the
// server's data.
bool bookkeeping(bool atRoot, std::string_view name) {
  if (util::IsTempName(name) || name.ends_with(".backup")) return true;
  if (!atRoot) return false;
  return name == util::kManifestFileName || name == kSizeCacheFileName ||
         name == kHashRecordFileName || name == kValidatorStoreFileName;
}

// One directory's entries, their names side by side in one string: a
// mirror's package directory holds most of its files.
class DirectoryListing {
 public:
  struct Entry {
    std::uint32_t nameAt = 0;
    std::uint32_t nameLength = 0;
    struct stat st {};
  };

  void Add(std::string_view name, const struct stat& st) {
    entries_.push_back(Entry{static_cast<std::uint32_t>(names_.size()),
                             static_cast<std::uint32_t>(name.size()), st});
    names_ += name;
  }
  std::string_view Name(const Entry& e) const { return {names_.data() + e.nameAt, e.nameLength}; }

  // In the order of the paths they lead to: a directory's name sorts as if
  // followed by '/', so walking the sorted entries depth first visits the
  // files in the byte order of their whole relative paths.
  void Sort() {
    std::sort(entries_.begin(), entries_.end(),
              [this](const Entry& a, const Entry& b) { return Key(a) < Key(b); });
  }
  const std::vector<Entry>& Entries() const { return entries_; }

 private:
  // The name, with a directory's '/' after it, compared without building it.
  struct SortKey {
    std::string_view name;
    bool dir;
    bool operator<(const SortKey& o) const {
      const std::size_t n = std::min(name.size(), o.name.size());
      if (int c = name.substr(0, n).compare(o.name.substr(0, n)); c != 0) return c < 0;
      auto at = [](const SortKey& k, std::size_t i) -> int {
        if (i < k.name.size()) return static_cast<unsigned char>(k.name[i]);
        return i == k.name.size() && k.dir ? '/' : -1;
      };
      return at(*this, n) < at(o, n);
    }
  };
  SortKey Key(const Entry& e) const { return {Name(e), S_ISDIR(e.st.st_mode)}; }

  std::vector<Entry> entries_;
  std::string names_;
};

using EachFile = std::function<util::Status(const std::string& rel, struct stat& st)>;
// Whether the link at `rel` (to a directory) is walked through.
using FollowLink = std::function<bool(const std::string& rel)>;

// Every regular file below `root` (relative paths, '/'-separated, with
// their status), without following links other than those `follow`
// names, in the byte order of their relative paths; one directory's
// entries are held at a time. `above`: the directories being walked, by
// device and inode, so that a link back to one of them is not walked again.
// With `stopping`, an interrupt does not end the walk.
util::Status walkFiles(const std::string& root, const std::string& rel, const EachFile& each,
                       const FollowLink& follow, bool stopping,
                       std::vector<std::pair<dev_t, ino_t>>& above) {
  const std::string dir = rel.empty() ? root : util::JoinPath({root, rel});
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return util::Fail(util::Error::System("open", dir, errno));
  struct stat self {};
  const bool entered = ::fstat(::dirfd(d), &self) == 0;
  if (entered) above.emplace_back(self.st_dev, self.st_ino);
  DirectoryListing listing;
  errno = 0;
  while (dirent* ent = ::readdir(d)) {
    std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    if (bookkeeping(rel.empty(), name)) continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // A directory link the run itself wrote through holds files of the
    // mirror: its directory is listed as if it stood there.
    if (S_ISLNK(st.st_mode) &&
        follow(rel.empty() ? std::string(name) : rel + "/" + std::string(name))) {
      struct stat target {};
      if (::fstatat(::dirfd(d), ent->d_name, &target, 0) == 0 && S_ISDIR(target.st_mode) &&
          std::ranges::find(above, std::pair(target.st_dev, target.st_ino)) == above.end())
        st = target;
    }
    if (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)) listing.Add(name, st);
  }
  ::closedir(d);
  listing.Sort();
  for (const auto& entry : listing.Entries()) {
    if (!stopping) {
      if (auto st = util::CheckInterrupt(); !st) return st;
    }
    const std::string_view name = listing.Name(entry);
    std::string child = rel.empty() ? std::string(name) : rel + "/" + std::string(name);
    struct stat st = entry.st;
    auto walked = S_ISDIR(st.st_mode) ? walkFiles(root, child, each, follow, stopping, above)
                                      : each(child, st);
    if (!walked) return walked;
  }
  if (entered) above.pop_back();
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
  // its end, none on an error.
  std::size_t readAll(char* data, std::size_t size) {
    auto n = old_.ReadUpTo(data, size, path_);
    return n ? *n : 0;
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

// The manifest's lines for one file. A name with a backslash, a line feed
// or a carriage return is written escaped, as sha256sum writes it; its
// size line gives it the same way.
std::string checksumLines(const std::string& rel, std::int64_t size, const std::string& digest) {
  if (!util::ChecksumNameNeedsEscape(rel))
    return fmt::format("# {} {}\n{}  {}\n", size, rel, digest, rel);
  const std::string name = util::EscapeChecksumName(rel);
  return fmt::format("# {} {}\n\\{}  {}\n", size, name, digest, name);
}

}  // namespace

util::Result<std::int64_t> MirrorManifest::Write(const std::string& destination) {
  digests_.Load();
  // A run asked to stop reads nothing more: it lists the files whose
  // digests it knows and leaves the others out.
  const bool stopping = util::InterruptSignal() != 0;
  std::int64_t leftOut = 0;
  // A run that changed nothing leaves the manifest as it is.
  ChangedFile manifest(util::JoinPath({destination, util::kManifestFileName}));
  if (auto st = manifest.Add("# vntl-offline-downloader: every file of this mirror, its size and "
                             "SHA-256; check with: sha256sum -c " +
                             std::string(util::kManifestFileName) + "\n");
      !st)
    return std::unexpected(st.error());
  const std::string root = util::CleanPath(destination);
  std::vector<std::pair<dev_t, ino_t>> above;
  auto listed = walkFiles(
      destination, "",
      [&](const std::string& rel, struct stat& st) -> util::Status {
        auto digest = listedDigest(util::JoinPath({destination, rel}), st, stopping, leftOut);
        if (!digest) return std::unexpected(digest.error());
        if (!*digest) return {};
        return manifest.Add(checksumLines(rel, st.st_size, **digest));
      },
      [&](const std::string& rel) {
        return batchPassedThrough(util::JoinPath({root, rel}));
      },
      stopping, above);
  if (!listed) return std::unexpected(listed.error());
  digests_.Save(/*dropStale=*/true);
  if (auto st = manifest.Finish(); !st) return std::unexpected(st.error());
  return leftOut;
}

bool MirrorManifest::batchPassedThrough(const std::string& link) const {
  return std::ranges::any_of(batchDirs_, [&](const std::string& dir) {
    return dir == link || (dir.starts_with(link) && dir[link.size()] == '/');
  });
}

util::Result<std::optional<std::string>> MirrorManifest::listedDigest(const std::string& path,
                                                                      struct stat& st,
                                                                      bool stopping,
                                                                      std::int64_t& leftOut) {
  // A damaged file that no new copy replaced is not vouched for: it is
  // left out, as one that cannot be read is.
  if (!damaged_.empty() && damaged_.contains(util::CleanPath(path))) return std::nullopt;
  util::Result<std::string> digest = util::Fail("not hashed");
  if (!stopping) {
    digest = digests_.Digest(path, st, /*statted=*/true);
  } else if (auto known = digests_.Lookup(path, st)) {
    digest = std::move(*known);
  } else {
    ++leftOut;
    return std::nullopt;
  }
  if (!digest) {
    if (util::InterruptSignal() != 0 && !stopping) return std::unexpected(digest.error());
    return std::nullopt;  // gone, unreadable or damaged: not listed as whole
  }
  return std::move(*digest);
}

}  // namespace getter
