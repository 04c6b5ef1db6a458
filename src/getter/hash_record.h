#pragma once

// The record of what was hashed: for each file whose SHA-256 digest the
// program computed (as it streamed in, or by reading it), the digest and the
// file's size, modification and change times, device and inode then. A
// file that still has all of them is taken to hold the same bytes and is
// not read again. A mirror's files change only through the program, which
// replaces a file by renaming a new one over it: the same file (device and
// inode) changed in place holds what the program wrote only while its
// bytes still give the digest recorded, and is otherwise damaged. Files are named by their
// paths relative to the record's root (the destination), so that every
// spelling of the destination finds the same entries. Kept in the
// destination root as plain text: a first line naming the format, then one
// file a line:
//
//   <digest> <size> <mtime ns> <ctime ns> <device> <inode> <check> <path>
//
// where <check> is 8 hexadecimal digits over the rest of the line, so that
// a line damaged on disk counts as nothing recorded. A record in the form
// of earlier versions (no first line) counts as nothing recorded: its files
// are hashed once more.

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/path_map.h"
#include "util/sha256.h"

namespace getter {

inline constexpr std::string_view kHashRecordFileName =
    "keldane-pm-offline-downloader-cache.hashes";

// Safe to use from several threads once its root is set: a batch records
// what it hashes while the next one, prepared ahead, looks files up.
class HashRecord {
 public:
  // Files below `root` are recorded by their paths relative to it; others
  // are not recorded. Without a root, paths are recorded as given.
  void SetRoot(const std::string& root);

  // Reads the record at `path`; a missing or unreadable file, one of an
  // earlier form, or lines that do not parse or whose check fails, count as
  // nothing recorded.
  void Load(const std::string& path);
  // Writes the record to `path` through a temporary file and a rename.
  util::Status Save(const std::string& path);
  // Drops the entries of files (below the root) that are gone or replaced
  // by another file; marks the record changed when any went. The entry of a
  // file changed in place since it was hashed stays: it is what tells a
  // later run that the file is damaged.
  void DropStale();

  // The digest recorded for `path` when the file still has the size,
  // modification and change times, device and inode in `st`.
  std::optional<std::string> Lookup(const std::string& path, const struct stat& st) const;
  // The digest recorded for `path` while its file, with status `st`, is the
  // one that was hashed (same device and inode), whatever its size and
  // times now: what the program wrote into the file that is there. A file
  // put there by a rename, or a mirror copied elsewhere, has none.
  std::optional<std::string> Recorded(const std::string& path, const struct stat& st) const;
  // `digest` is 64 hexadecimal digits, in either case; anything else is not
  // recorded.
  void Put(const std::string& path, const struct stat& st, std::string_view digest);
  void Forget(const std::string& path);
  bool Changed() const;
  // Bytes of the files whose digests were put since the record was last
  // loaded or saved: what a run that ends without saving would read again.
  std::int64_t UnsavedBytes() const;

 private:
  // The digest as its 32 bytes, not as text: a record of a large mirror
  // holds one for every file.
  struct Entry {
    util::Sha256Digest digest{};
    std::int64_t size = 0;
    std::int64_t mtimeNs = 0;
    std::int64_t ctimeNs = 0;
    std::uint64_t dev = 0;
    std::uint64_t inode = 0;
    // The file with status `st` is still the one hashed.
    bool Describes(const struct stat& st) const;
  };
  // The name `path` is recorded under, if any.
  std::optional<std::string> key(const std::string& path) const;

  std::string root_;       // set before the record is shared
  mutable std::mutex mu_;  // guards what follows
  util::PathMap<Entry> entries_;
  bool changed_ = false;
  std::int64_t unsavedBytes_ = 0;
};

}  // namespace getter
