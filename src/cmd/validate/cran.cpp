/*
 * Checks a CRAN tree below the destination in two ways, both handed to RunValidation. One pass
 * reads the major version and lets VersionCheck work through directories, checkpoint index,
 * checkpoint files, package archives and checksums, returning at the first step that fails. The
 * other puts the same questions to a WholeTreeCheck, which collects problems while the pass goes
 * on. In both, the major version gives the directory to look in and the index gives the
 * checkpoints to read, so those steps come first.
 */
#include "cmd/run/flags.h"
#include "cmd/run/messages.h"
#include "cmd/run/schema.h"
#include "cmd/run/settings.h"
#include "cmd/validate/checks.h"
#include "cmd/validate/checksums.h"
#include "cmd/validate/manifest.h"
#include "cmd/validate/problems.h"
#include "cmd/validate/validate.h"
#include "cmd/validate/whole_tree.h"
#include "cranifest/metadata/checkpoint.h"
#include "util/fs.h"
#include "util/interrupt.h"
#include "util/printable.h"

namespace cmd {

namespace {

// The checks of the version directory `baseDir` (relative to the
// destination) and what lies beside it, ending at the first that fails;
// what they find missing or damaged goes into `found`.
class VersionCheck {
 public:
  // versionDir_ is built from the members s_ and baseDir_, since the parameter has been moved from
  // by then; both must stay declared before it. With destination "/d" and baseDir "x/5" it becomes
  // "/d/x/5".
  VersionCheck(CommandContext& cmd, std::string baseDir, std::vector<std::string>& found)
      : cmd_(cmd),
        s_(cmd.Settings()),
        baseDir_(std::move(baseDir)),
        versionDir_(util::JoinPath({s_.destination, baseDir_})),
        found_(found) {}

  util::Status Run() {
    if (auto st = directories(); !st) return st;
    auto index =
        metadata::ReadCheckpointIndexFile(util::JoinPath({versionDir_, "checkpoints.json"}));
    // The index is noted whatever the error, so one that is present but cannot be read is listed
    // like one that is absent.
    if (!index) {
      found_.push_back(util::JoinPath({baseDir_, "checkpoints.json"}));
      return util::Fail(index.error());
    }
    if (auto st = snapshots(*index); !st) return st;
    cmd_.Println("Found all expected directories and snapshots");
    // Asking for checksums brings the presence check with it, because that walk is what fills the
    // list of archives to hash.
    if (!s_.validatePackages && !s_.verifyChecksums) return {};

    cmd_.Println("Validating all packages exist");
    ArchiveList archives(util::JoinPath({versionDir_, "packages"}),
                         util::JoinPath({baseDir_, "packages"}));
    archives.ReadBeneath(s_.destination);
    // A failed status here means the walk itself broke off. Missing archives leave it successful
    // and are gathered in missingPackages_, which therefore has to be looked at separately.
    if (auto st = packages(*index, archives); !st) return st;
    if (!missingPackages_.empty()) {
      if (s_.verboseMode) {
        cmd_.Println(fmt::format("Missing packages: {}", FormatList(missingPackages_)));
      } else {
        cmd_.Println(fmt::format("Missing {} packages", missingPackages_.size()));
      }
      return util::Fail(errPkg);
    }
    cmd_.Println("Found all expected packages");
    if (!s_.verifyChecksums) return {};
    return VerifyPackageChecksums(cmd_, archives, "", s_.verboseMode, HashProgressFor(cmd_));
  }

 private:
  // The version's directories, the system requirements and the list of
  // systems.
  util::Status directories() {
    const std::string& dest = s_.destination;
    std::string missingDir;
    if (auto st = ValidateDirectories(dest, baseDir_, &missingDir); !st) {
      cmd_.Println(util::Printable(st.error().Message()));  // the major version is the tree's text
      // The failure may come without a directory to name; the message is then printed and nothing
      // is listed.
      if (!missingDir.empty()) found_.push_back(missingDir);
      return util::Fail(errInvalid);
    }
    const std::string sysreqsDir = util::JoinPath({dest, "sysreqs", "v1"});
    if (auto st = StatPath(sysreqsDir); !st) {
      if (st.error().IsNotExist()) {
        cmd_.Println(fmt::format("could not find directory at destination: {}", sysreqsDir));
        found_.push_back("sysreqs/v1");
      } else {
        // An error other than absence does not show that the directory is missing, so it is
        // printed but not added to found_.
        cmd_.Println(st.error().Message());
      }
      return util::Fail(errInvalid);
    }
    const std::string distrosDir = util::JoinPath({dest, "distros", "v1"});
    if (auto st = ValidateDistros(distrosDir); !st) {
      // A second look at the directory decides what to list: if it can be examined, the fault is
      // put down to the file inside it, otherwise to the directory itself.
      found_.push_back(StatPath(distrosDir) ? "distros/v1/distros.json" : "distros/v1");
      return util::Fail(ReportDistrosFailure(cmd_, distrosDir, st.error()));
    }
    return {};
  }

  // Shared by the presence check and the later reading, so that both mean the same file: an Id of
  // 7 gives "7.json".
  std::string checkpointFile(const metadata::CheckpointIndexEntry& e) const {
    return fmt::format("{}.json", e.Id);
  }

  // Every checkpoint file of the index is there.
  util::Status snapshots(const metadata::CheckpointIndex& index) {
    std::vector<std::string> missingSnapshots;
    for (const auto& entry : index.Checkpoints) {
      if (auto st = util::CheckInterrupt(); !st) return st;
      auto st = StatPath(util::JoinPath({versionDir_, "checkpoints", checkpointFile(entry)}));
      if (st) continue;
      // Absence is collected so that one run reports all missing snapshots; another error ends the
      // loop at once, before the collected dates are printed, though their paths are already in
      // found_.
      if (!st.error().IsNotExist())
        return util::Fail(util::Error::Wrap("error validating checkpoint file", st.error()));
      // The message names a snapshot by its date, while found_ gets the path of its file.
      missingSnapshots.push_back(entry.To.Date());
      found_.push_back(util::JoinPath({baseDir_, "checkpoints", checkpointFile(entry)}));
    }
    if (!missingSnapshots.empty()) {
      cmd_.Println(fmt::format("Missing snapshots: {}", FormatList(missingSnapshots)));
      return util::Fail(errInvalid);
    }
    return {};
  }

  // Notes the package archives the checkpoints name that are missing;
  // those present go into `archives` (with --verify).
  util::Status packages(const metadata::CheckpointIndex& index, ArchiveList& archives) {
    for (const auto& entry : index.Checkpoints) {
      if (auto st = util::CheckInterrupt(); !st) return st;
      // One checkpoint in memory at a time.
      auto checkpoint = metadata::ReadCheckpointFile(
          util::JoinPath({versionDir_, "checkpoints", checkpointFile(entry)}));
      // The file was there when snapshots() looked, but it may still be unreadable or have gone
      // since, so it is listed here too.
      if (!checkpoint) {
        found_.push_back(util::JoinPath({baseDir_, "checkpoints", checkpointFile(entry)}));
        return util::Fail(checkpoint.error());
      }
      for (const auto& action : checkpoint->Actions) {
        // Looked at per action as well as per checkpoint, so a signal need not wait for a long
        // checkpoint to be finished.
        if (auto st = util::CheckInterrupt(); !st) return st;
        // These two types do not require a package file; an action of any other type does.
        if (action.Type == "archive" || action.Type == "delete") continue;
        if (auto st = packageFile(action.Package, archives); !st) return st;
      }
    }
    return {};
  }

  util::Status packageFile(const metadata::Package& pkg, ArchiveList& archives) {
    // Archives are stored under their checksum, not their package name: checksum "ab12" is looked
    // for as "ab12.tar.gz".
    const std::string file = fmt::format("{}.tar.gz", std::string_view(pkg.Checksum));
    std::int64_t size = 0;
    auto st = StatPath(util::JoinPath({versionDir_, "packages", file}), &size);
    if (st) {
      if (s_.verifyChecksums) {
        archives.Add(file, size,
                     fmt::format("{}-{}", std::string_view(pkg.Name), pkg.Version.String()),
                     pkg.Checksum.view());
      }
      return {};
    }
    if (!st.error().IsNotExist())
      return util::Fail(util::Error::Wrap("error validating checkpoint file", st.error()));
    // Nothing is merged here: a missing archive named by three actions adds three entries, and the
    // count that Run prints includes them all.
    missingPackages_.push_back(
        util::Printable(fmt::format("{}-{}", std::string_view(pkg.Name), pkg.Version.String())));
    found_.push_back(util::JoinPath({baseDir_, "packages", file}));
    // Success despite the missing file keeps the walk going to the remaining packages; Run turns
    // the collected names into errPkg.
    return {};
  }

  CommandContext& cmd_;
  const Settings& s_;
  std::string baseDir_;     // relative to the destination
  std::string versionDir_;  // below the destination
  // Owned by the caller, which must keep it alive during the check; entries are only appended.
  std::vector<std::string>& found_;
  std::vector<std::string> missingPackages_;
};

// The checks in order, ending at the first that fails. The paths (relative
// to the destination) that the failing check found missing or damaged go
// into `found`, for --missing-list.
util::Status firstFailure(CommandContext& cmd, const std::string& schema,
                          std::vector<std::string>& found) {
  auto major = ReadMajorVersion(util::JoinPath({cmd.Settings().destination, schema}));
  if (!major) {
    // Only absence is listed; a version file that fails in another way is reported through the
    // error alone.
    if (major.error().IsNotExist()) found.push_back(util::JoinPath({schema, "version.txt"}));
    return util::Fail(major.error());
  }
  VersionCheck version(cmd, util::JoinPath({schema, *major}), found);
  return version.Run();
}

// Every check, whatever the ones before it found, into `check`.
util::Status wholeTree(CommandContext& cmd, const std::string& schema, WholeTreeCheck& check) {
  // Taken before the major version is read, so a problem with that also holds back the "Found all"
  // message below.
  const std::size_t start = check.Mark();
  // Without a major version the steps that need its directory are skipped, but the rest of the
  // tree is still checked.
  const std::optional<std::string> major = check.MajorVersion(schema);
  const std::string baseDir = major ? util::JoinPath({schema, *major}) : std::string();
  if (major) {
    if (auto st = check.Directories(baseDir); !st) return st;
  }
  if (auto st = check.Directory("sysreqs/v1"); !st) return st;
  if (auto st = check.Distros(); !st) return st;

  if (major) {
    if (auto index = check.Index(baseDir)) {
      if (auto st = check.Snapshots(baseDir, *index); !st) return st;
      if (!check.FoundSince(start)) cmd.Println("Found all expected directories and snapshots");

      cmd.Println("Validating all packages exist");
      // A fresh mark, so that problems found earlier do not suppress the message about packages.
      const std::size_t packagesStart = check.Mark();
      auto each = [&](const WholeTreeCheck::PackageRecord& pkg) {
        return check.Package(
            util::JoinPath({baseDir, "packages", fmt::format("{}.tar.gz", pkg.checksum)}),
            fmt::format("{}-{}", pkg.name, pkg.version), pkg.checksum);
      };
      if (auto st = check.EachPackageAction(baseDir, *index, each); !st) return st;
      if (!check.FoundSince(packagesStart)) cmd.Println("Found all expected packages");
    }
  }
  // Outside the blocks above, so this and the checksum step are reached even when the major
  // version or the index could not be had.
  if (auto st = check.Listed(); !st) return st;
  return check.Verify(HashProgressFor(cmd));
}

}  // namespace

util::Status RunValidateCran(CommandContext& cmd, const std::vector<std::string>&) {
  const Settings& s = cmd.Settings();
  if (auto st = CheckDestinationAndVersion(s); !st) return st;
  if (auto st = CheckVersionValue(s); !st) return st;
  cmd.SilenceUsage();

  auto schema = CranifestVersion(s.vntlVersion);
  if (!schema) return util::Fail(schema.error());
  // Both callbacks hold cmd and the local schema by reference, so they must not be called after
  // this function returns.
  return RunValidation(
      cmd, "get cran", [&](WholeTreeCheck& check) { return wholeTree(cmd, *schema, check); },
      [&](std::vector<std::string>& found) { return firstFailure(cmd, *schema, found); });
}

}  // namespace cmd
