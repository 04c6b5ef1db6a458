#pragma once

// The record of what was hashed: for each file whose SHA-256 digest the
// program computed (as it streamed in, or by reading it), the digest and the
// file's size, modification time and inode then. A file that still has all
// three is taken to hold the same bytes and is not read again; any change
// makes it unknown. Kept in the destination root beside the size cache, as
// plain text, one file a line: "<digest> <size> <mtime ns> <inode> <path>".

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/path_map.h"

namespace getter {

inline constexpr std::string_view kHashRecordFileName =
    "keldane-pm-offline-downloader-cache.hashes";

class HashRecord {
 public:
  // Reads the record at `path`; a missing or unreadable file, or lines that
  // do not parse, count as nothing recorded.
  void Load(const std::string& path);
  // Writes the record to `path` through a temporary file and a rename.
  util::Status Save(const std::string& path);

  // The digest recorded for `path` when the file still has the size,
  // modification time and inode in `st`.
  std::optional<std::string> Lookup(const std::string& path, const struct stat& st) const;
  // `digest` is 64 hexadecimal digits, in either case; anything else is not
  // recorded.
  void Put(const std::string& path, const struct stat& st, std::string_view digest);
  void Forget(const std::string& path);
  bool Changed() const { return changed_; }
  // Bytes of the files whose digests were put since the record was last
  // loaded or saved: what a run that ends without saving would read again.
  std::int64_t UnsavedBytes() const { return unsavedBytes_; }

 private:
  // The digest as its 32 bytes, not as text: a record of a large mirror
  // holds one for every file.
  struct Entry {
    std::array<unsigned char, 32> digest{};
    std::int64_t size = 0;
    std::int64_t mtimeNs = 0;
    std::uint64_t inode = 0;
  };
  util::PathMap<Entry> entries_;
  bool changed_ = false;
  std::int64_t unsavedBytes_ = 0;
};

// The lower-case hexadecimal SHA-256 digest of the regular file at `path`,
// read in pieces; adds the bytes read to `bytesRead`. Stops with
// "interrupted" when the program is asked to stop.
util::Result<std::string> HashFile(const std::string& path, struct stat& st,
                                   std::int64_t& bytesRead);

}  // namespace getter
