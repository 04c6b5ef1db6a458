#pragma once

// The checksum step of the validate commands (--verify): after the presence
// checks have passed, every package archive they required is hashed, each
// distinct file once, and compared with the SHA-256 checksums of the records
// that name it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/run/context.h"
#include "cmd/validate/hashing.h"
#include "cmd/validate/manifest.h"
#include "getter/progress.h"
#include "util/error.h"
#include "util/name_index.h"
#include "util/sha256.h"

namespace cmd {

// The failure of a tree whose archives do not all match their checksums.
extern const util::Error errChecksum;

// The package archives of one packages directory that are to be checked.
// A check of the whole tree uses one list for every file it hashes: the
// destination as the directory, paths below it as the names, and for the
// files SHA256SUMS lists the digest it gives. A tree has hundreds of
// thousands of them, so each is held compactly: its name and package as
// views of text the list keeps in blocks, or of the manifest's paths; its
// record checksums in one pool of raw digests; what SHA256SUMS gives for it
// as the number of the manifest's entry.
class ArchiveList {
 public:
  // One distinct file and what the records that name it expect of it.
  struct Archive {
    std::string_view file;  // name within the directory
    std::int64_t size = 0;
    std::string_view package;  // name-version of the first record naming it
    // The distinct SHA-256 checksums of those records; empty when none of
    // them has one, and the archive then cannot be checked against them.
    std::span<const util::Sha256Digest> expected;
    // The digest and size (-1: not given) SHA256SUMS lists for the file.
    std::optional<util::Sha256Digest> listed;
    std::int64_t listedSize = -1;
  };

  // `dir` is the directory's path, `relDir` the same relative to the
  // destination (used in messages). `manifest`, for a check of the whole
  // tree, is its SHA256SUMS, kept for at least as long as the list: names it
  // lists are then viewed there rather than copied, and AddListed names its
  // entries.
  ArchiveList(std::string dir, std::string relDir, const Manifest* manifest = nullptr)
      : dir_(std::move(dir)), relDir_(std::move(relDir)), manifest_(manifest) {}
  ArchiveList(const ArchiveList&) = delete;
  ArchiveList& operator=(const ArchiveList&) = delete;

  // Notes a record requiring `file` (of `size` bytes) for the package
  // `package` (name-version), with the record's `checksum`. A checksum that
  // is not 64 hexadecimal digits does not count as a SHA-256 checksum.
  void Add(std::string_view file, std::int64_t size, std::string_view package,
           std::string_view checksum);
  // Notes that the file of the manifest's entry `entry` is there, with
  // `size` bytes on disk.
  void AddListed(std::size_t entry, std::int64_t size);

  // The files are to be opened below `root`, the destination (Dir() is
  // `root`/RelDir()), by their paths relative to it, so that what is read
  // lies beneath it: a symbolic link on the way is not followed unless the
  // command's --follow-links says so (util::OpenBeneath). Without a root
  // each file is opened by its path.
  void ReadBeneath(std::string root) { root_ = std::move(root); }
  const std::string& Root() const { return root_; }

  // Sets room aside for `archives`, so that a list that grows within it is
  // never copied.
  void Reserve(std::size_t archives) { archives_.reserve(archives); }

  const std::string& Dir() const { return dir_; }
  const std::string& RelDir() const { return relDir_; }
  // The archives, in the order in which the records first named them.
  std::size_t Size() const { return archives_.size(); }
  Archive operator[](std::size_t i) const;

 private:
  static constexpr std::uint32_t kNone = UINT32_MAX;
  struct Held {
    std::string_view file;
    std::string_view package;
    std::int64_t size;
    std::uint32_t expectedAt;  // the first of `expectedCount` in expected_
    std::uint32_t expectedCount;
    std::uint32_t listed;  // the manifest's entry, or kNone
  };

  std::uint32_t entry(std::string_view file, std::int64_t size);
  // The name as kept elsewhere, or else copied.
  std::string_view keep(std::string_view name);
  // `text` copied into blocks_.
  std::string_view copy(std::string_view text);

  std::string dir_;
  std::string relDir_;
  std::string root_;
  const Manifest* manifest_;
  std::vector<Held> archives_;
  util::NameIndex byFile_;
  std::vector<util::Sha256Digest> expected_;
  // Copied text, in blocks that never move once made.
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* free_ = nullptr;
  std::size_t left_ = 0;  // bytes free at free_
};

struct DamagedArchive {
  std::string package;  // name-version; empty for a file no record names
  std::string path;     // relative to the destination
  // The record's checksum, or several joined with " or "; SHA256SUMS's
  // digest when the file matches its records (or has none) but not that.
  std::string expected;
  std::string actual;                     // empty when the file could not be read
  std::int64_t size = 0;                  // on disk
  std::int64_t listedSize = -1;           // in SHA256SUMS, when it gives one
  std::optional<util::Error> unreadable;  // why the file could not be hashed
  bool onlyListed = false;                // only SHA256SUMS's digest is not matched
};

struct ChecksumReport {
  std::int64_t matched = 0;             // archives that match a checksum of their records
  std::int64_t unchecked = 0;           // archives without a SHA-256 checksum or a listed digest
  std::int64_t listedMatched = 0;       // files that match the digest SHA256SUMS lists
  std::vector<DamagedArchive> damaged;  // in the order of the list
};

// Hashes the checkable archives of `archives` on `workers` threads and
// compares them: a file with both record checksums and a listed digest has
// to match one of the former and the latter. `progress`, when not empty, is
// shown while hashing (bytes hashed of the total), with `verbose` passed to
// it. A file that cannot be read (or, below a root, is reached through a
// link not followed: util::errLinkNotFollowed) fails the run with its
// error, unless `keepGoing` is set: then it counts as damaged, with its
// error, and is never read.
util::Result<ChecksumReport> CheckArchives(CommandContext& cmd, const ArchiveList& archives,
                                           int workers, const getter::progressBarFunc& progress,
                                           bool verbose, bool keepGoing = false);

// The progress display for hashing: the console display when the command
// writes its progress to standard output and that is a terminal; none
// otherwise.
getter::progressBarFunc HashProgressFor(CommandContext& cmd);

// The step as the validate commands run it, with its messages; `where` is
// appended to them (" for 3.15/bioc", or empty). Fails with errChecksum when
// an archive is damaged.
util::Status VerifyPackageChecksums(CommandContext& cmd, const ArchiveList& archives,
                                    std::string_view where, bool verbose,
                                    const getter::progressBarFunc& progress);

}  // namespace cmd
