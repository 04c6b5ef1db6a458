/*
 * Checks a CRAN mirror on disk in steps that go from cheap to costly: settings, directories,
 * distros, one file per checkpoint, one archive per package, and last the digests of those
 * archives. Each step runs only when the ones before it passed, and the checkpoint index read
 * midway drives both loops. Most problems with the tree are printed and then returned as
 * errInvalid or errPkg, while an error that prevents a check is returned itself.
 */
#include "cmd/commands.h"
#include "cmd/common.h"
#include "cmd/destination_lock.h"
#include "cmd/schema.h"
#include "cmd/settings.h"
#include "cmd/validate_checksums.h"
#include "cmd/validate_common.h"
#include "cranifest/metadata/checkpoint.h"
#include "getter/interrupt.h"
#include "util/fs.h"

namespace cmd {

util::Status RunValidateCran(CommandContext& cmd, const std::vector<std::string>&) {
  const Settings& s = cmd.Settings();
  if (auto st = checkDestinationAndVersion(s); !st) return st;
  if (auto st = checkVersionValue(s); !st) return st;
  // Comes after both settings checks, so a bad destination or version returns before usage is
  // silenced.
  cmd.SilenceUsage();

  auto schema = cranifestVersion(s.vntlVersion);
  if (!schema) return util::Fail(schema.error());
  // Held until the command returns: no get run changes the tree meanwhile.
  auto lock = LockForValidate(cmd);
  if (!lock) return util::Fail(lock.error());
  const std::string& dest = s.destination;
  auto major = readMajorVersion(util::JoinPath({dest, *schema}));
  if (!major) return util::Fail(major.error());

  // Relative to the destination, such as "v3/2" for schema "v3" and major version "2"; versionDir
  // below is the same path with the destination in front.
  const std::string baseDir = util::JoinPath({*schema, *major});
  if (auto st = validateDirectories(dest, baseDir); !st) {
    cmd.Println(st.error().Message());
    return util::Fail(errInvalid);
  }

  const std::string sysreqsDir = util::JoinPath({dest, "sysreqs", "v1"});
  // Both branches end in errInvalid; only a missing directory gets its own wording, other failures
  // print the error of the check.
  if (auto st = statPath(sysreqsDir); !st) {
    if (st.error().IsNotExist()) {
      cmd.Println(fmt::format("could not find directory at destination: {}", sysreqsDir));
    } else {
      cmd.Println(st.error().Message());
    }
    return util::Fail(errInvalid);
  }

  const std::string distrosDir = util::JoinPath({dest, "distros", "v1"});
  if (auto st = validateDistros(distrosDir); !st)
    return util::Fail(reportDistrosFailure(cmd, distrosDir, st.error()));

  const std::string versionDir = util::JoinPath({dest, baseDir});
  auto index = metadata::ReadCheckpointIndexFile(util::JoinPath({versionDir, "checkpoints.json"}));
  if (!index) return util::Fail(index.error());

  const std::string checkpointsDir = util::JoinPath({versionDir, "checkpoints"});
  // Gathered over the whole index, so one run names every gap instead of stopping at the first.
  std::vector<std::string> missingSnapshots;
  for (const auto& entry : index->Checkpoints) {
    if (auto st = getter::CheckInterrupt(); !st) return st;
    auto st = statPath(util::JoinPath({checkpointsDir, fmt::format("{}.json", entry.Id)}));
    if (st) continue;
    // Only "does not exist" counts as a missing snapshot. Another failure, such as denied access,
    // says nothing about the file's presence and ends the run.
    if (!st.error().IsNotExist())
      return util::Fail(util::Error::Wrap("error validating checkpoint file", st.error()));
    missingSnapshots.push_back(entry.To.Date());
  }
  if (!missingSnapshots.empty()) {
    cmd.Println(fmt::format("Missing snapshots: {}", FormatList(missingSnapshots)));
    return util::Fail(errInvalid);
  }
  cmd.Println("Found all expected directories and snapshots");
  // Verifying checksums needs the package pass even when validatePackages is off, because that
  // pass fills the list of archives to hash.
  if (!s.validatePackages && !s.verifyChecksums) return {};

  cmd.Println("Validating all packages exist");
  const std::string packagesDir = util::JoinPath({versionDir, "packages"});
  std::vector<std::string> missingPackages;
  ArchiveList archives(packagesDir, util::JoinPath({baseDir, "packages"}));
  for (const auto& entry : index->Checkpoints) {
    if (auto st = getter::CheckInterrupt(); !st) return st;
    // One checkpoint in memory at a time.
    auto checkpoint = metadata::ReadCheckpointFile(
        util::JoinPath({checkpointsDir, fmt::format("{}.json", entry.Id)}));
    if (!checkpoint) return util::Fail(checkpoint.error());
    for (const auto& action : checkpoint->Actions) {
      if (auto st = getter::CheckInterrupt(); !st) return st;
      // These two action types are not looked up in the packages directory; an action of another
      // type must have its archive there.
      if (action.Type == "archive" || action.Type == "delete") continue;
      const auto& pkg = action.Package;
      const std::string file = fmt::format("{}.tar.gz", std::string_view(pkg.Checksum));
      std::int64_t size = 0;
      // The same lookup gives existence and size, and the size goes into the archive list with the
      // digest.
      auto st = statPath(util::JoinPath({packagesDir, file}), &size);
      if (st) {
        if (s.verifyChecksums) {
          archives.Add(file, size,
                       fmt::format("{}-{}", std::string_view(pkg.Name), pkg.Version.String()),
                       pkg.Checksum.view());
        }
        continue;
      }
      if (!st.error().IsNotExist())
        return util::Fail(util::Error::Wrap("error validating checkpoint file", st.error()));
      // Added once per action: a missing archive that two actions refer to is listed and counted
      // twice.
      missingPackages.push_back(
          fmt::format("{}-{}", std::string_view(pkg.Name), pkg.Version.String()));
    }
  }
  if (!missingPackages.empty()) {
    if (s.verboseMode) {
      cmd.Println(fmt::format("Missing packages: {}", FormatList(missingPackages)));
    } else {
      cmd.Println(fmt::format("Missing {} packages", missingPackages.size()));
    }
    return util::Fail(errPkg);
  }
  cmd.Println("Found all expected packages");
  if (!s.verifyChecksums) return {};
  // Reached only when no archive was missing, so the list covers every package action of every
  // checkpoint.
  return verifyPackageChecksums(cmd, archives, "", s.verboseMode, hashProgressFor(cmd));
}

}  // namespace cmd
