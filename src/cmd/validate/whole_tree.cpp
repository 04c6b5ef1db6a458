#include "cmd/validate/whole_tree.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>

#include "cmd/run/destination_lock.h"
#include "cmd/run/schema.h"
#include "cmd/validate/checks.h"
#include "cmd/validate/hashing.h"
#include "getter/hash_record.h"
#include "util/fs.h"
#include "util/interrupt.h"
#include "util/open_beneath.h"
#include "util/printable.h"
#include "util/sha256sums.h"

namespace cmd {
namespace {

// The detail of a problem for a file that could not be read or decoded: the
// error's text, which names paths made from the tree's own records (such as
// a checkpoint's id), written printable.
std::string because(const util::Error& error) { return ": " + util::Printable(error.Message()); }

// The verdict, its text written printable when it holds a byte a terminal
// could act on (a path made from the tree's records), its identity kept.
util::Status printableVerdict(util::Status verdict) {
  if (verdict) return verdict;
  const std::string text = verdict.error().Message();
  const bool plain = std::ranges::all_of(text, [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b >= 0x20 && b < 0x7f;
  });
  if (plain) return verdict;
  return util::Fail(util::Error::Summary(util::Printable(text), verdict.error()));
}

}  // namespace

WholeTreeCheck::WholeTreeCheck(CommandContext& cmd, std::string dest,
                               util::Result<std::optional<Manifest>> manifest)
    : cmd_(cmd),
      dest_(std::move(dest)),
      manifest_(manifest ? std::move(*manifest) : std::optional<Manifest>()),
      hashes_(dest_, "", manifest_ ? &*manifest_ : nullptr) {
  hashes_.ReadBeneath(dest_);
  if (manifest) {
    // The files of a tree are, as a rule, the ones its manifest lists.
    if (manifest_) hashes_.Reserve(manifest_->size());
  } else {
    problems_.Damaged(Item::File, std::string(util::kManifestFileName),
                      ": " + manifest.error().Message());
  }
}

std::string WholeTreeCheck::full(std::string_view path) const {
  return util::JoinPath({dest_, path});
}

util::Result<bool> WholeTreeCheck::exists(std::string_view path, std::int64_t* size) const {
  auto st = StatPath(full(path), size);
  if (st) return true;
  // A file where a directory is expected hides what should be below it.
  if (st.error().IsNotExist() || st.error().Code() == std::errc::not_a_directory) return false;
  return util::Fail(util::Wrapf(st.error(), "error validating {}", path));
}

std::optional<std::string> WholeTreeCheck::MajorVersion(const std::string& schemaDir) {
  auto major = ReadMajorVersion(full(schemaDir));
  if (major) return std::move(*major);
  const std::string path = util::JoinPath({schemaDir, "version.txt"});
  if (major.error().IsNotExist()) {
    problems_.Missing(Item::File, path);
  } else {
    problems_.Damaged(Item::File, path, because(major.error()));
  }
  return std::nullopt;
}

util::Status WholeTreeCheck::Directory(const std::string& dir) {
  auto there = exists(dir);
  if (!there) return util::Fail(there.error());
  if (!*there) problems_.Missing(Item::Directory, dir);
  return {};
}

util::Status WholeTreeCheck::Directories(const std::string& baseDir) {
  auto there = exists(baseDir);
  if (!there) return util::Fail(there.error());
  if (!*there) {
    problems_.Missing(Item::Directory, util::CleanPath(baseDir));
    return {};
  }
  for (std::string_view sub : {"packages", "checkpoints", "readme"}) {
    if (auto st = Directory(util::JoinPath({baseDir, sub})); !st) return st;
  }
  return {};
}

util::Status WholeTreeCheck::File(const std::string& path) {
  auto there = exists(path);
  if (!there) return util::Fail(there.error());
  if (!*there) problems_.Missing(ItemAt(path), path);
  return {};
}

util::Status WholeTreeCheck::Distros() {
  const std::string dir = "distros/v1";
  auto there = exists(dir);
  if (!there) return util::Fail(there.error());
  if (!*there) {
    problems_.Missing(Item::Directory, dir);
    return {};
  }
  const std::string path = util::JoinPath({dir, "distros.json"});
  if (auto st = CheckJsonFile(full(path)); !st) {
    if (st.error().IsNotExist()) {
      problems_.Missing(Item::File, path);
    } else {
      problems_.Damaged(Item::File, path, because(st.error()));
    }
  }
  return {};
}

std::optional<metadata::CheckpointIndex> WholeTreeCheck::Index(const std::string& dir) {
  const std::string path = util::JoinPath({dir, "checkpoints.json"});
  auto index = metadata::ReadCheckpointIndexFile(full(path));
  if (index) return std::move(*index);
  if (index.error().IsNotExist()) {
    problems_.Missing(Item::File, path);
  } else {
    problems_.Damaged(Item::File, path, because(index.error()));
  }
  return std::nullopt;
}

namespace {

std::string checkpointPath(const std::string& dir, const metadata::CheckpointIndexEntry& e) {
  return util::JoinPath({dir, "checkpoints", fmt::format("{}.json", e.Id)});
}

}  // namespace

util::Status WholeTreeCheck::Snapshots(const std::string& dir,
                                       const metadata::CheckpointIndex& index) {
  for (const auto& entry : index.Checkpoints) {
    if (auto st = util::CheckInterrupt(); !st) return st;
    const std::string path = checkpointPath(dir, entry);
    auto there = exists(path);
    if (!there) return util::Fail(there.error());
    if (!*there) problems_.Missing(Item::Snapshot, path, fmt::format(" ({})", entry.To.Date()));
  }
  return {};
}

namespace {

// The records of one checkpoint, held until the file has decoded whole:
// views of the decoded file's texts (valid while its result is kept), and
// the versions, which the decoder gives as strings of their own, copied one
// after the other into one string. Room is reused from one file to the
// next.
class HeldRecords {
 public:
  // Takes what the decoder hands over: an action, or null when a list of
  // actions starts (only the last one counts).
  void Hold(const metadata::Action* action) {
    if (action == nullptr) {
      Clear();
      return;
    }
    if (action->Type == "archive" || action->Type == "delete") return;
    const metadata::Package& pkg = action->Package;
    const std::string& version = pkg.Version.String();
    held_.push_back({.name = pkg.Name,
                     .checksum = pkg.Checksum,
                     .readme = pkg.Readme,
                     .versionAt = static_cast<std::uint32_t>(versions_.size()),
                     .versionSize = static_cast<std::uint32_t>(version.size())});
    versions_ += version;
  }

  void Clear() {
    held_.clear();
    versions_.clear();
  }

  std::size_t Size() const { return held_.size(); }

  WholeTreeCheck::PackageRecord operator[](std::size_t i) const {
    const Held& h = held_[i];
    return {.name = h.name,
            .version = std::string_view(versions_).substr(h.versionAt, h.versionSize),
            .checksum = h.checksum,
            .readme = h.readme};
  }

 private:
  struct Held {
    std::string_view name;
    std::string_view checksum;
    std::string_view readme;
    std::uint32_t versionAt;
    std::uint32_t versionSize;
  };
  std::vector<Held> held_;
  std::string versions_;
};

}  // namespace

util::Status WholeTreeCheck::EachPackageAction(
    const std::string& dir, const metadata::CheckpointIndex& index,
    const std::function<util::Status(const PackageRecord&)>& each) {
  HeldRecords records;
  for (const auto& entry : index.Checkpoints) {
    if (auto st = util::CheckInterrupt(); !st) return st;
    const std::string path = checkpointPath(dir, entry);
    if (problems_.Has(path)) continue;
    records.Clear();
    auto checkpoint = metadata::ReadCheckpointFile(
        full(path), [&records](const metadata::Action* action) { records.Hold(action); });
    if (!checkpoint) {
      if (checkpoint.error().IsNotExist()) {
        problems_.Missing(Item::Snapshot, path, fmt::format(" ({})", entry.To.Date()));
      } else {
        problems_.Damaged(Item::Snapshot, path, because(checkpoint.error()));
      }
      continue;
    }
    for (std::size_t i = 0; i < records.Size(); ++i) {
      if (auto st = util::CheckInterrupt(); !st) return st;
      if (auto st = each(records[i]); !st) return st;
    }
  }
  return {};
}

util::Status WholeTreeCheck::Package(const std::string& path, const std::string& label,
                                     std::string_view checksum) {
  std::int64_t size = 0;
  auto there = exists(path, &size);
  if (!there) return util::Fail(there.error());
  if (*there) {
    hashes_.Add(path, size, label, checksum);
  } else {
    problems_.Missing(Item::PackageArchive, path, fmt::format(" ({})", util::Printable(label)));
  }
  return {};
}

util::Status WholeTreeCheck::Readme(const std::string& path) {
  auto there = exists(path);
  if (!there) return util::Fail(there.error());
  if (!*there) problems_.Missing(Item::Readme, path);
  return {};
}

util::Status WholeTreeCheck::Listed() {
  if (!manifest_) return {};
  for (std::size_t i = 0; i < manifest_->size(); ++i) {
    if (auto st = util::CheckInterrupt(); !st) return st;
    const ManifestEntry entry = (*manifest_)[i];
    if (problems_.Has(entry.path)) continue;
    std::int64_t size = 0;
    auto there = exists(entry.path, &size);
    if (!there) return util::Fail(there.error());
    if (*there) {
      hashes_.AddListed(i, size);
    } else {
      problems_.Missing(ItemAt(entry.path), std::string(entry.path));
    }
  }
  return {};
}

util::Status WholeTreeCheck::Verify(const getter::progressBarFunc& progress) {
  if (manifest_) {
    cmd_.Println(fmt::format("Verifying package checksums and the {} files SHA256SUMS lists",
                             manifest_->size()));
  } else {
    cmd_.Println("Verifying package checksums");
  }
  auto report = CheckArchives(cmd_, hashes_, UsableCores(), progress, cmd_.Settings().verboseMode,
                              /*keepGoing=*/true);
  if (!report) return util::Fail(report.error());
  // A file that differs only from the manifest and was modified after it
  // was written changed since (a get run that was killed): not damage.
  struct stat manifestSt {};
  const bool manifestTime =
      manifest_ && ::stat(full(util::kManifestFileName).c_str(), &manifestSt) == 0;
  auto changedSince = [&](const DamagedArchive& d) {
    struct stat st {};
    if (!manifestTime || !d.onlyListed || ::lstat(full(d.path).c_str(), &st) != 0) return false;
    return st.st_mtim.tv_sec > manifestSt.st_mtim.tv_sec ||
           (st.st_mtim.tv_sec == manifestSt.st_mtim.tv_sec &&
            st.st_mtim.tv_nsec > manifestSt.st_mtim.tv_nsec);
  };
  for (const DamagedArchive& d : report->damaged) {
    std::string detail = d.package.empty() ? "" : fmt::format(" ({})", util::Printable(d.package));
    if (d.unreadable && d.unreadable->Is(util::errLinkNotFollowed)) {
      // "a link, not followed (<link> -> <target>)", without the path.
      const util::Error* link = d.unreadable->Cause();
      detail += ": " + (link != nullptr ? link->Message() : d.unreadable->Message());
      problems_.Add({ItemAt(d.path), Fault::Link, d.path, std::move(detail)});
      continue;
    }
    if (d.unreadable) {
      detail += ": " + d.unreadable->Message();
    } else if (d.listedSize >= 0 && d.listedSize != d.size) {
      detail += fmt::format(": expected {} ({} bytes), actual {} ({} bytes)", d.expected,
                            d.listedSize, d.actual, d.size);
    } else {
      detail += fmt::format(": expected {}, actual {}", d.expected, d.actual);
    }
    if (changedSince(d)) {
      problems_.Add({ItemAt(d.path), Fault::Changed, d.path, std::move(detail)});
    } else {
      problems_.Damaged(ItemAt(d.path), d.path, std::move(detail));
    }
  }
  counts_ = std::move(*report);
  return {};
}

util::Status WholeTreeCheck::Finish() {
  if (problems_.Size() == 0) {
    std::string line =
        fmt::format("All {} package archives match their checksums", counts_.matched);
    if (counts_.unchecked > 0) {
      line += fmt::format("; {} more had no SHA-256 checksum to check", counts_.unchecked);
    }
    cmd_.Println(line);
    if (manifest_) {
      cmd_.Println(fmt::format("All {} files SHA256SUMS lists are present and match their digests",
                               manifest_->size()));
    }
    return {};
  }
  for (const std::string& line : problems_.Lines(cmd_.Settings().verboseMode)) cmd_.Println(line);
  auto& reported = cmd_.Report().problems;
  for (Problem& p : problems_.ForReport()) reported.push_back(std::move(p));
  return util::Fail(*problems_.FirstError());
}

std::vector<std::string> WholeTreeCheck::Paths() const {
  std::vector<std::string> paths;
  paths.reserve(problems_.Size());
  for (const TreeProblem& p : problems_.All()) paths.push_back(p.path);
  return paths;
}

namespace {

// The repair of damaged package archives, named where a get run can reach
// the tree: one wrote it, and keeps its record of hashed files there.
void adviseVerifyAll(CommandContext& cmd, std::string_view getCommand) {
  const std::string& dest = cmd.Settings().destination;
  struct stat st {};
  if (::lstat(util::JoinPath({dest, std::string(getter::kHashRecordFileName)}).c_str(), &st) != 0)
    return;
  cmd.Println(fmt::format(
      "To repair damaged package archives, run '{}' again with --verify=all: it reads every "
      "package archive and fetches the damaged ones again",
      getCommand));
}

}  // namespace

util::Status RunValidation(
    CommandContext& cmd, std::string_view getCommand,
    const std::function<util::Status(WholeTreeCheck&)>& wholeTree,
    const std::function<util::Status(std::vector<std::string>&)>& firstFailure) {
  const Settings& s = cmd.Settings();
  // Held until the command returns: no get run changes the tree meanwhile.
  auto lock = LockForValidate(cmd);
  if (!lock) return util::Fail(lock.error());

  // Without a manifest (a tree from an older version) the checksums come
  // from the package records alone: a damaged README or binary passes, which
  // the last line of a passing run says.
  bool noManifest = false;
  auto told = [&](util::Status verdict) {
    if (noManifest && verdict) {
      cmd.Println(
          "No SHA256SUMS in the destination: only the package archives were checked against "
          "their checksums; a get run writes it");
    }
    return printableVerdict(std::move(verdict));
  };
  if (s.verifyChecksums) {
    auto manifest = ReadManifest(s.destination);
    noManifest = manifest && !*manifest;
    if (!manifest || *manifest || !s.missingList.empty()) {
      WholeTreeCheck check(cmd, s.destination, std::move(manifest));
      if (auto st = wholeTree(check); !st) return told(st);
      // Ahead of the lines that tell the problems, which end with the error.
      if (std::ranges::any_of(check.Problems().All(), [](const TreeProblem& p) {
            return p.fault == Fault::Damaged && p.item == Item::PackageArchive;
          }))
        adviseVerifyAll(cmd, getCommand);
      return told(EndWithMissingList(cmd, s.missingList, check.Finish(), check.Paths()));
    }
  }
  std::vector<std::string> found;
  auto verdict = firstFailure(found);
  if (!verdict && verdict.error().Is(errChecksum)) adviseVerifyAll(cmd, getCommand);
  return told(EndWithMissingList(cmd, s.missingList, std::move(verdict), found));
}

}  // namespace cmd
