/*
 * Gathers what a validate run finds wrong and turns that one list into console lines, report
 * entries and the error the run fails with. Add keeps the first problem noted for a path, and the
 * reading methods walk the list in that order, so the first problem decides both the first printed
 * group and the run's error. Console and report share their wording through the same small
 * helpers. The missing list is written last, once the verdict is settled.
 */
#include "cmd/validate/problems.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "cmd/validate/checks.h"
#include "cmd/validate/checksums.h"
#include "util/atomic_file.h"
#include "util/printable.h"

namespace cmd {
namespace {

// The first search drops the file name, the second keeps what follows the slash before it:
// "v3/2/packages/x.tar.gz" gives "packages". A path without a slash gives an empty name.
std::string_view parentName(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  path = path.substr(0, slash);
  const std::size_t before = path.rfind('/');
  return before == std::string_view::npos ? path : path.substr(before + 1);
}

std::string noun(Item item, std::size_t count) {
  const bool one = count == 1;
  switch (item) {
    case Item::Directory:
      return one ? "directory" : "directories";
    case Item::Snapshot:
      return one ? "snapshot" : "snapshots";
    case Item::PackageArchive:
      return one ? "package archive" : "package archives";
    case Item::Readme:
      return one ? "README" : "READMEs";
    case Item::Binary:
      return one ? "binary" : "binaries";
    case Item::RuleFile:
      return one ? "rule file" : "rule files";
    case Item::File:
      break;
  }
  return one ? "file" : "files";
}

// The kind of a problem in the report.
std::string_view faultKind(Fault fault) {
  switch (fault) {
    case Fault::Missing:
      return "missing";
    case Fault::Damaged:
      return "damaged";
    case Fault::Link:
      return "link";
    case Fault::Changed:
      break;
  }
  return "changed";
}

// What follows the noun in a line that tells problems of a kind.
std::string faultPhrase(Fault fault, std::size_t count) {
  if (fault == Fault::Link)
    return count == 1 ? "behind a link, not followed" : "behind links, not followed";
  if (fault == Fault::Changed) return "changed since SHA256SUMS was written (run get again)";
  return std::string(faultKind(fault));
}

}  // namespace

Item ItemAt(std::string_view path) {
  // The two top-level prefixes are tested before the parent, so "bin/packages/x" is a binary, not
  // a package archive.
  if (path.starts_with("bin/")) return Item::Binary;
  if (path.starts_with("sysreqs/")) return Item::RuleFile;
  const std::string_view parent = parentName(path);
  if (parent == "packages") return Item::PackageArchive;
  if (parent == "readme") return Item::Readme;
  // "v3/2/checkpoints/5.json" is a snapshot; the index "v3/2/checkpoints.json" has the parent "2"
  // and stays a plain file.
  if (parent == "checkpoints" && path.ends_with(".json")) return Item::Snapshot;
  return Item::File;
}

const util::Error& ErrorFor(Item item, Fault fault) {
  if (fault == Fault::Link) return errLinks;
  if (fault == Fault::Changed) return errChanged;
  if (fault == Fault::Damaged) {
    return item == Item::PackageArchive || item == Item::Binary ? errChecksum : errDamaged;
  }
  // Only Missing gets this far; the other faults have returned above.
  switch (item) {
    case Item::PackageArchive:
    case Item::Binary:
      return errPkg;
    case Item::Readme:
      return errReadme;
    default:
      return errInvalid;
  }
}

bool ProblemList::Add(TreeProblem problem) {
  // The set takes its own copy of the path before the problem is moved into the list. A later
  // problem for the same path is dropped even when its fault differs.
  if (!paths_.insert(problem.path).second) return false;
  problems_.push_back(std::move(problem));
  return true;
}

std::vector<std::string> ProblemList::Lines(bool verbose) const {
  struct Group {
    Item item;
    Fault fault;
    // Pointers into problems_, good for this call because nothing is added to the list meanwhile.
    std::vector<const TreeProblem*> members;
  };
  std::vector<Group> groups;
  for (const TreeProblem& p : problems_) {
    auto same = [&](const Group& g) { return g.item == p.item && g.fault == p.fault; };
    auto it = std::ranges::find_if(groups, same);
    // insert may reallocate the groups, so the iterator is taken from its result.
    if (it == groups.end()) it = groups.insert(groups.end(), Group{p.item, p.fault, {}});
    it->members.push_back(&p);
  }
  std::vector<std::string> lines;
  for (const Group& g : groups) {
    lines.push_back(fmt::format("{} {} {}{}", g.members.size(), noun(g.item, g.members.size()),
                                faultPhrase(g.fault, g.members.size()), verbose ? ":" : ""));
    if (!verbose) continue;
    for (const TreeProblem* p : g.members)
      lines.push_back(fmt::format("  {}{}", util::Printable(p->path), p->detail));
  }
  return lines;
}

std::optional<util::Error> ProblemList::FirstError() const {
  if (problems_.empty()) return std::nullopt;
  return ErrorFor(problems_.front().item, problems_.front().fault);
}

std::vector<Problem> ProblemList::ForReport() const {
  std::vector<Problem> out;
  out.reserve(problems_.size());
  for (const TreeProblem& p : problems_) {
    // Worded with a count of 1, as an entry tells a single problem. The message has the printable
    // path, the last field the path unaltered.
    out.push_back({std::string(faultKind(p.fault)),
                   fmt::format("{} {}: {}{}", noun(p.item, 1), faultPhrase(p.fault, 1),
                               util::Printable(p.path), p.detail),
                   p.path});
  }
  return out;
}

util::Status EndWithMissingList(CommandContext& cmd, const std::string& file, util::Status verdict,
                                const std::vector<std::string>& paths) {
  // A passing run with no paths still goes on and writes an empty file, replacing a list left by
  // an earlier run.
  if (file.empty() || (!verdict && paths.empty())) return verdict;
  std::string text;
  // Views into `paths`, which outlives the set.
  std::unordered_set<std::string_view> listed;
  for (const std::string& path : paths) {
    if (listed.insert(path).second) text += path + "\n";
  }
  auto written = util::WriteFileAtomic(file, text, 0644);
  if (written) return verdict;
  util::Error failure =
      util::Error::Wrap(fmt::format("cannot write the missing list {}", file), written.error());
  // Only a passing verdict gives way to the write failure; a failing one keeps its own error, and
  // the write failure is just printed.
  if (verdict) return util::Fail(failure);
  cmd.Println(failure.Message());
  return verdict;
}

}  // namespace cmd
