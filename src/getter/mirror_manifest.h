#pragma once

// The manifest of a destination (util::kManifestFileName): every file it
// holds for the server, with its size and SHA-256, written by every get run
// so that a carried copy can be proven whole on the other side (also with
// `sha256sum -c`).

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "getter/file_digests.h"
#include "util/error.h"

namespace getter {

class MirrorManifest {
 public:
  // What the manifest takes from the run: the digests of its files, the
  // directories its batches placed files in (cleaned), whose links from
  // the destination are walked through, and the files found damaged that
  // no new copy replaced (cleaned), which are left out.
  MirrorManifest(FileDigests& digests, const std::vector<std::string>& batchDirs,
                 const std::unordered_set<std::string>& damaged)
      : digests_(digests), batchDirs_(batchDirs), damaged_(damaged) {}

  // Writes the manifest of `destination`: every file it holds for the
  // server with its size and SHA-256, also below the links to directories
  // that a batch's destination passed through, in the byte order of their
  // relative paths. Files whose digests the record knows unchanged are not
  // read; a file that cannot be read, or no longer holds what the program
  // wrote, is left out. A manifest that would not change is not written
  // again. After an interrupt nothing is read: files whose digests are not
  // known are left out, and their number returned (0 otherwise). The record
  // of hashed files is written at the end.
  util::Result<std::int64_t> Write(const std::string& destination);

 private:
  // Whether a batch's destination is the directory `link` (a path below
  // the destination) or lies below it.
  bool batchPassedThrough(const std::string& link) const;
  // The digest the manifest lists for the file at `path` (its status
  // `st`); none for a file left out (counted in `leftOut` when the run was
  // asked to stop before its digest was known), or an error that ends the
  // manifest (an interrupt while reading).
  util::Result<std::optional<std::string>> listedDigest(const std::string& path, struct stat& st,
                                                        bool stopping, std::int64_t& leftOut);

  FileDigests& digests_;
  const std::vector<std::string>& batchDirs_;
  const std::unordered_set<std::string>& damaged_;
};

}  // namespace getter
