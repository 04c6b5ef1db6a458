#pragma once

// The validate commands' check of the whole tree in one pass (--verify when
// the destination has a SHA256SUMS, or --missing-list is given): every check
// of every version and repository type runs whatever the ones before it
// found, every problem is noted, the files are hashed together at the end
// (on all cores, largest first) against the records' checksums and the
// digests SHA256SUMS lists, and the run ends by printing the problems grouped
// by kind and failing with the error of the first kind found.
//
// The checks take paths relative to the destination. Their errors are the
// ones that end the run at once: an interrupt, or a status query that fails
// for another reason than a missing path (the tree cannot be looked at).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/run/context.h"
#include "cmd/validate/checksums.h"
#include "cmd/validate/manifest.h"
#include "cmd/validate/problems.h"
#include "cranifest/metadata/checkpoint.h"
#include "getter/progress.h"
#include "util/error.h"

namespace cmd {

class WholeTreeCheck {
 public:
  // `manifest` is what ReadManifest gave for `dest`: a manifest that cannot
  // be read or is refused is a damaged SHA256SUMS, and the tree is then
  // checked as without one.
  WholeTreeCheck(CommandContext& cmd, std::string dest,
                 util::Result<std::optional<Manifest>> manifest);

  const ProblemList& Problems() const { return problems_; }
  // A mark to tell later whether checks noted problems since.
  std::size_t Mark() const { return problems_.Size(); }
  bool FoundSince(std::size_t mark) const { return problems_.Size() != mark; }

  // The content of `<schemaDir>/version.txt` (trimmed), or nothing when the
  // file is missing or unreadable (a problem).
  std::optional<std::string> MajorVersion(const std::string& schemaDir);
  // The directory `dir` exists.
  util::Status Directory(const std::string& dir);
  // `baseDir` and its packages, checkpoints and readme sub-directories exist
  // (the sub-directories are not looked for when `baseDir` is missing).
  util::Status Directories(const std::string& baseDir);
  // The regular file `path` exists.
  util::Status File(const std::string& path);
  // distros/v1 exists and holds a distros.json that parses as JSON.
  util::Status Distros();
  // The checkpoint index `dir`/checkpoints.json, or nothing when it is
  // missing or cannot be decoded (a problem).
  std::optional<metadata::CheckpointIndex> Index(const std::string& dir);
  // Each checkpoint file the index names below `dir` exists.
  util::Status Snapshots(const std::string& dir, const metadata::CheckpointIndex& index);
  // What the package checks use of the package record of an action.
  struct PackageRecord {
    std::string_view name;
    std::string_view version;  // the version's text
    std::string_view checksum;
    std::string_view readme;  // the README's extension; empty: none
  };
  // Reads each checkpoint file of the index in turn (one in memory at a
  // time, its actions decoded one by one) and hands the record of each
  // action of it that needs a package file to `each`, once the whole file
  // has decoded: a checkpoint that cannot be decoded is a problem and
  // contributes nothing; a missing one was noted by Snapshots. Should a file
  // give `actions` twice, the last list counts.
  util::Status EachPackageAction(const std::string& dir, const metadata::CheckpointIndex& index,
                                 const std::function<util::Status(const PackageRecord&)>& each);
  // The package archive `path` of the package `label` (name-version) exists;
  // it is then hashed against `checksum`.
  util::Status Package(const std::string& path, const std::string& label,
                       std::string_view checksum);
  // The README `path` exists.
  util::Status Readme(const std::string& path);

  // Every file SHA256SUMS lists exists (and is hashed); nothing without one.
  util::Status Listed();
  // Hashes the package archives and the listed files, with `progress` shown
  // meanwhile; each one that does not match, or cannot be read, is damaged.
  util::Status Verify(const getter::progressBarFunc& progress);
  // Prints what was found: the counts of what matched on a whole tree, the
  // problems grouped by kind otherwise (each one into the run report too);
  // then the run's verdict.
  util::Status Finish();
  // The paths of the missing and damaged files, in the order found.
  std::vector<std::string> Paths() const;

 private:
  // Whether `path` is there (its size then into `size`, when given): false
  // when it or a directory above it is missing; the error of a query that
  // failed otherwise.
  util::Result<bool> exists(std::string_view path, std::int64_t* size = nullptr) const;
  std::string full(std::string_view path) const;

  CommandContext& cmd_;
  std::string dest_;
  std::optional<Manifest> manifest_;
  ProblemList problems_;
  ArchiveList hashes_;
  ChecksumReport counts_;
};

// The rest of a validate command once its flags are checked: the lock on
// the destination (held until it returns), then, with --verify and a
// SHA256SUMS or --missing-list, `wholeTree` in one pass; otherwise
// `firstFailure`, the checks in order until the first that fails (the
// paths it found missing or damaged into its argument). Either way the
// --missing-list file is written from the verdict. When package archives
// are found damaged in a tree that a get run wrote (it holds the record of
// hashed files that get runs keep), a line names the repair: `getCommand`
// ("get cran") run again with --verify=all.
util::Status RunValidation(
    CommandContext& cmd, std::string_view getCommand,
    const std::function<util::Status(WholeTreeCheck&)>& wholeTree,
    const std::function<util::Status(std::vector<std::string>&)>& firstFailure);

}  // namespace cmd
