#pragma once

// The checksum step of the validate commands (--verify): after the presence
// checks have passed, every package archive they required is hashed, each
// distinct file once, and compared with the SHA-256 checksums of the records
// that name it.

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cmd/context.h"
#include "cmd/validate_hashing.h"
#include "getter/progress.h"
#include "util/error.h"

namespace cmd {

// The failure of a tree whose archives do not all match their checksums.
extern const util::Error errChecksum;

// The package archives of one packages directory that are to be checked.
class ArchiveList {
 public:
  // One distinct file and what the records that name it expect of it.
  struct Archive {
    std::string file;  // name within the directory
    std::int64_t size = 0;
    std::string package;  // name-version of the first record naming it
    // The distinct SHA-256 checksums of those records; empty when none of
    // them has one, and the archive then cannot be checked.
    std::vector<Sha256Digest> expected;
  };

  // `dir` is the directory's path, `relDir` the same relative to the
  // destination (used in messages).
  ArchiveList(std::string dir, std::string relDir)
      : dir_(std::move(dir)), relDir_(std::move(relDir)) {}

  // Notes a record requiring `file` (of `size` bytes) for the package
  // `package` (name-version), with the record's `checksum`. A checksum that
  // is not 64 hexadecimal digits does not count as a SHA-256 checksum.
  void Add(std::string_view file, std::int64_t size, std::string_view package,
           std::string_view checksum);

  const std::string& Dir() const { return dir_; }
  const std::string& RelDir() const { return relDir_; }
  // In the order in which the records first named them.
  const std::deque<Archive>& Archives() const { return archives_; }

 private:
  std::string dir_;
  std::string relDir_;
  std::deque<Archive> archives_;  // stable addresses: byFile_ views their names
  std::unordered_map<std::string_view, std::size_t> byFile_;
};

struct DamagedArchive {
  std::string package;   // name-version
  std::string path;      // relative to the destination
  std::string expected;  // the record's checksum, or several joined with " or "
  std::string actual;
};

struct ChecksumReport {
  std::int64_t matched = 0;             // archives that match a checksum of theirs
  std::int64_t unchecked = 0;           // archives without a SHA-256 checksum
  std::vector<DamagedArchive> damaged;  // in the order of the list
};

// Hashes the checkable archives of `archives` on `workers` threads and
// compares them. `progress`, when not empty, is shown while hashing (bytes
// hashed of the total), with `verbose` passed to it. A file that cannot be
// read fails the run with the file system's error.
util::Result<ChecksumReport> CheckArchives(CommandContext& cmd, const ArchiveList& archives,
                                           int workers, const getter::progressBarFunc& progress,
                                           bool verbose);

// The progress display for hashing: the console display when the command
// writes its progress to standard output and that is a terminal; none
// otherwise.
getter::progressBarFunc hashProgressFor(CommandContext& cmd);

// The step as the validate commands run it, with its messages; `where` is
// appended to them (" for 3.15/bioc", or empty). Fails with errChecksum when
// an archive is damaged.
util::Status verifyPackageChecksums(CommandContext& cmd, const ArchiveList& archives,
                                    std::string_view where, bool verbose,
                                    const getter::progressBarFunc& progress);

}  // namespace cmd
