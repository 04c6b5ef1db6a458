#pragma once

// What a validate run found wrong with the tree, file by file: collected by
// a check of the whole tree, printed grouped by kind ("3 package archives
// missing"), handed to the run report, and written as the list of paths to
// copy again (--missing-list).

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "cmd/run/context.h"
#include "cmd/run/run_report.h"
#include "util/error.h"

namespace cmd {

// What a path of the tree holds, as far as a problem with it goes.
enum class Item {
  Directory,
  Snapshot,        // a checkpoint file
  PackageArchive,  // below a packages directory
  Readme,          // below a readme directory
  Binary,          // below bin/
  RuleFile,        // below sysreqs/
  File,            // anything else: version files, indexes, distros, configuration
};

// Link: the path leads through a symbolic link, which was not followed.
// Changed: the file does not hold the digest SHA256SUMS lists, but it was
// modified after the manifest was written (its modification time is later
// than the manifest's), as by a get run that did not reach its end: the
// manifest is behind the tree, which a get run brings up to date.
enum class Fault { Missing, Damaged, Link, Changed };

// The item at `path` (relative to the destination), told by where it lies.
Item ItemAt(std::string_view path);

struct TreeProblem {
  Item item;
  Fault fault;
  std::string path;  // relative to the destination
  // Follows the path where it is named: " (abc-1.0)", ": expected ...";
  // printable as it is (what came from the tree written util::Printable).
  std::string detail;
};

// The problems of one run, in the order found, at most one per path.
class ProblemList {
 public:
  // Notes a problem unless one was noted for the same path; whether it was.
  bool Add(TreeProblem problem);
  bool Missing(Item item, std::string path, std::string detail = {}) {
    return Add({item, Fault::Missing, std::move(path), std::move(detail)});
  }
  bool Damaged(Item item, std::string path, std::string detail) {
    return Add({item, Fault::Damaged, std::move(path), std::move(detail)});
  }

  bool Has(std::string_view path) const { return paths_.contains(path); }
  std::size_t Size() const { return problems_.size(); }
  const std::vector<TreeProblem>& All() const { return problems_; }

  // One line per kind, in the order of each kind's first problem:
  // "3 package archives missing", "1 file behind a link, not followed";
  // with `verbose` that line ends in ":" and
  // an indented line naming each problem follows it.
  std::vector<std::string> Lines(bool verbose) const;
  // The run's error: that of the first kind found (errInvalid, errPkg,
  // errReadme, errChecksum, errDamaged, errLinks or errChanged); nothing without
  // problems.
  std::optional<util::Error> FirstError() const;
  // One report entry per problem: kind "missing", "damaged", "link" or
  // "changed", and the message "package archive missing: <path> (abc-1.0)".
  // Paths are written util::Printable here and in Lines; a detail is
  // written so when it is made.
  std::vector<Problem> ForReport() const;

 private:
  std::vector<TreeProblem> problems_;
  // Looked up by a view of a path, without a copy of it.
  struct PathHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view path) const {
      return std::hash<std::string_view>{}(path);
    }
  };
  std::unordered_set<std::string, PathHash, std::equal_to<>> paths_;
};

// The error a problem of `item` and `fault` fails a run with.
const util::Error& ErrorFor(Item item, Fault fault);

// The ending of a validate run with --missing-list FILE (`file`, "" when the
// flag is absent): unless the run ended without a verdict on the tree (an
// error, such as an interrupt, while `paths` is empty), writes `paths` one a
// line (each once) to `file` through a temporary file and a rename. Returns `verdict`;
// a list that cannot be written is printed, and fails a run that passed.
util::Status EndWithMissingList(CommandContext& cmd, const std::string& file, util::Status verdict,
                                const std::vector<std::string>& paths);

}  // namespace cmd
