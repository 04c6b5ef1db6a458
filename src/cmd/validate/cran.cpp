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

// The checks in order, ending at the first that fails. The paths (relative
// to the destination) that the failing check found missing or damaged go
// into `found`, for --missing-list.
util::Status firstFailure(CommandContext& cmd, const std::string& schema,
                          std::vector<std::string>& found) {
  const Settings& s = cmd.Settings();
  const std::string& dest = s.destination;
  auto major = readMajorVersion(util::JoinPath({dest, schema}));
  if (!major) {
    if (major.error().IsNotExist()) found.push_back(util::JoinPath({schema, "version.txt"}));
    return util::Fail(major.error());
  }

  const std::string baseDir = util::JoinPath({schema, *major});
  std::string missingDir;
  if (auto st = validateDirectories(dest, baseDir, &missingDir); !st) {
    cmd.Println(util::Printable(st.error().Message()));  // the major version is the tree's text
    if (!missingDir.empty()) found.push_back(missingDir);
    return util::Fail(errInvalid);
  }

  const std::string sysreqsDir = util::JoinPath({dest, "sysreqs", "v1"});
  if (auto st = statPath(sysreqsDir); !st) {
    if (st.error().IsNotExist()) {
      cmd.Println(fmt::format("could not find directory at destination: {}", sysreqsDir));
      found.push_back("sysreqs/v1");
    } else {
      cmd.Println(st.error().Message());
    }
    return util::Fail(errInvalid);
  }

  const std::string distrosDir = util::JoinPath({dest, "distros", "v1"});
  if (auto st = validateDistros(distrosDir); !st) {
    found.push_back(statPath(distrosDir) ? "distros/v1/distros.json" : "distros/v1");
    return util::Fail(reportDistrosFailure(cmd, distrosDir, st.error()));
  }

  const std::string versionDir = util::JoinPath({dest, baseDir});
  auto index = metadata::ReadCheckpointIndexFile(util::JoinPath({versionDir, "checkpoints.json"}));
  if (!index) {
    found.push_back(util::JoinPath({baseDir, "checkpoints.json"}));
    return util::Fail(index.error());
  }

  const std::string checkpointsDir = util::JoinPath({versionDir, "checkpoints"});
  std::vector<std::string> missingSnapshots;
  for (const auto& entry : index->Checkpoints) {
    if (auto st = util::CheckInterrupt(); !st) return st;
    auto st = statPath(util::JoinPath({checkpointsDir, fmt::format("{}.json", entry.Id)}));
    if (st) continue;
    if (!st.error().IsNotExist())
      return util::Fail(util::Error::Wrap("error validating checkpoint file", st.error()));
    missingSnapshots.push_back(entry.To.Date());
    found.push_back(util::JoinPath({baseDir, "checkpoints", fmt::format("{}.json", entry.Id)}));
  }
  if (!missingSnapshots.empty()) {
    cmd.Println(fmt::format("Missing snapshots: {}", FormatList(missingSnapshots)));
    return util::Fail(errInvalid);
  }
  cmd.Println("Found all expected directories and snapshots");
  if (!s.validatePackages && !s.verifyChecksums) return {};

  cmd.Println("Validating all packages exist");
  const std::string packagesDir = util::JoinPath({versionDir, "packages"});
  std::vector<std::string> missingPackages;
  ArchiveList archives(packagesDir, util::JoinPath({baseDir, "packages"}));
  archives.ReadBeneath(dest);
  for (const auto& entry : index->Checkpoints) {
    if (auto st = util::CheckInterrupt(); !st) return st;
    // One checkpoint in memory at a time.
    auto checkpoint = metadata::ReadCheckpointFile(
        util::JoinPath({checkpointsDir, fmt::format("{}.json", entry.Id)}));
    if (!checkpoint) {
      found.push_back(util::JoinPath({baseDir, "checkpoints", fmt::format("{}.json", entry.Id)}));
      return util::Fail(checkpoint.error());
    }
    for (const auto& action : checkpoint->Actions) {
      if (auto st = util::CheckInterrupt(); !st) return st;
      if (action.Type == "archive" || action.Type == "delete") continue;
      const auto& pkg = action.Package;
      const std::string file = fmt::format("{}.tar.gz", std::string_view(pkg.Checksum));
      std::int64_t size = 0;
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
      missingPackages.push_back(
          util::Printable(fmt::format("{}-{}", std::string_view(pkg.Name), pkg.Version.String())));
      found.push_back(util::JoinPath({baseDir, "packages", file}));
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
  return verifyPackageChecksums(cmd, archives, "", s.verboseMode, hashProgressFor(cmd));
}

// Every check, whatever the ones before it found, into `check`.
util::Status wholeTree(CommandContext& cmd, const std::string& schema, WholeTreeCheck& check) {
  const std::size_t start = check.Mark();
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
  if (auto st = check.Listed(); !st) return st;
  return check.Verify(hashProgressFor(cmd));
}

}  // namespace

util::Status RunValidateCran(CommandContext& cmd, const std::vector<std::string>&) {
  const Settings& s = cmd.Settings();
  if (auto st = checkDestinationAndVersion(s); !st) return st;
  if (auto st = checkVersionValue(s); !st) return st;
  cmd.SilenceUsage();

  auto schema = cranifestVersion(s.vntlVersion);
  if (!schema) return util::Fail(schema.error());
  return RunValidation(
      cmd, "get cran", [&](WholeTreeCheck& check) { return wholeTree(cmd, *schema, check); },
      [&](std::vector<std::string>& found) { return firstFailure(cmd, *schema, found); });
}

}  // namespace cmd
