#include <filesystem>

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
#include "config/bioc_detector.h"
#include "cranifest/metadata/checkpoint.h"
#include "manifest/bioc_version.h"
#include "util/file_exists.h"
#include "util/fs.h"
#include "util/interrupt.h"
#include "util/printable.h"

namespace cmd {

namespace {

// Checks one version and repository kind P below versionDir, ending at the
// first check that fails; what it found missing or damaged goes into
// `found` (relative to the destination).
util::Status validate(CommandContext& cmd, const std::string& biocPath,
                      const std::string& versionDir, const std::string& schemaVersion,
                      const std::string& majorVersion, std::vector<std::string>& found) {
  const Settings& s = cmd.Settings();
  const std::string rel = util::JoinPath({"bioc", schemaVersion, majorVersion, biocPath});
  std::string missingDir;
  if (auto st = validateDirectories(s.destination, rel, &missingDir); !st) {
    cmd.Println(util::Printable(st.error().Message()));  // the major version is the tree's text
    if (!missingDir.empty()) found.push_back(missingDir);
    return util::Fail(errInvalid);
  }
  const std::string dir = util::JoinPath({versionDir, biocPath});
  auto index = metadata::ReadCheckpointIndexFile(util::JoinPath({dir, "checkpoints.json"}));
  if (!index) {
    found.push_back(util::JoinPath({rel, "checkpoints.json"}));
    return util::Fail(index.error());
  }

  const std::string checkpointsDir = util::JoinPath({dir, "checkpoints"});
  auto checkpointPath = [&](const metadata::CheckpointIndexEntry& e) {
    return util::JoinPath({checkpointsDir, fmt::format("{}.json", e.Id)});
  };
  auto checkpointRel = [&](const metadata::CheckpointIndexEntry& e) {
    return util::JoinPath({rel, "checkpoints", fmt::format("{}.json", e.Id)});
  };
  std::vector<std::string> missingSnapshots;
  for (const auto& entry : index->Checkpoints) {
    if (auto st = util::CheckInterrupt(); !st) return st;
    const std::string path = checkpointPath(entry);
    auto st = statPath(path);
    if (st) continue;
    if (!st.error().IsNotExist())
      return util::Fail(util::Wrapf(st.error(), "error validating checkpoint file {}", path));
    missingSnapshots.push_back(entry.To.Date());
    found.push_back(checkpointRel(entry));
  }
  if (!missingSnapshots.empty()) {
    cmd.Println(
        fmt::format("Missing snapshots for {}: {}", biocPath, FormatList(missingSnapshots)));
    return util::Fail(errInvalid);
  }
  cmd.Println(fmt::format("Found all expected directories and snapshots for {}", biocPath));
  if (!s.validatePackages && !s.verifyChecksums) return {};

  cmd.Println(fmt::format("Validating all packages exist for {}", biocPath));
  const std::string packagesDir = util::JoinPath({dir, "packages"});
  const std::string readmeDir = util::JoinPath({dir, "readme"});
  std::vector<std::string> missingPackages;
  std::vector<std::string> missingReadmes;
  ArchiveList archives(packagesDir,
                       util::JoinPath({"bioc", schemaVersion, majorVersion, biocPath, "packages"}));
  archives.ReadBeneath(s.destination);
  for (const auto& entry : index->Checkpoints) {
    if (auto st = util::CheckInterrupt(); !st) return st;
    auto checkpoint = metadata::ReadCheckpointFile(checkpointPath(entry));
    if (!checkpoint) {
      found.push_back(checkpointRel(entry));
      return util::Fail(checkpoint.error());
    }
    for (const auto& action : checkpoint->Actions) {
      if (auto st = util::CheckInterrupt(); !st) return st;
      if (action.Type == "archive" || action.Type == "delete") continue;
      const std::string_view name = action.Package.Name;
      const std::string& ver = action.Package.Version.String();
      const std::string pkgFile = fmt::format("{}_{}.tar.gz", name, ver);
      const std::string pkgPath = util::JoinPath({packagesDir, pkgFile});
      std::int64_t size = 0;
      if (auto st = statPath(pkgPath, &size); !st) {
        if (!st.error().IsNotExist())
          return util::Fail(
              util::Wrapf(st.error(), "error validating checkpoint file {}", pkgPath));
        missingPackages.push_back(util::Printable(fmt::format("{}-{}", name, ver)));
        found.push_back(util::JoinPath({rel, "packages", pkgFile}));
      } else if (s.verifyChecksums) {
        archives.Add(pkgFile, size, fmt::format("{}-{}", name, ver),
                     action.Package.Checksum.view());
      }
      const std::string_view readme = action.Package.Readme;
      if (readme.empty()) continue;
      const std::string readmeFile = fmt::format("{}_{}.{}", name, ver, readme);
      const std::string readmePath = util::JoinPath({readmeDir, readmeFile});
      if (auto st = statPath(readmePath); !st) {
        if (!st.error().IsNotExist()) {
          return util::Fail(
              util::Wrapf(st.error(), "error validating checkpoint file {}", readmePath));
        }
        missingReadmes.push_back(util::Printable(readmeFile));
        found.push_back(util::JoinPath({rel, "readme", readmeFile}));
      }
    }
  }

  std::vector<util::Error> noted;
  if (!missingPackages.empty()) {
    if (s.verboseMode) {
      cmd.Println(
          fmt::format("Missing packages for {}: {}", biocPath, FormatList(missingPackages)));
    } else {
      cmd.Println(fmt::format("Missing {} packages for {}", missingPackages.size(), biocPath));
    }
    noted.push_back(errPkg);
  }
  if (!missingReadmes.empty()) {
    if (s.verboseMode) {
      cmd.Println(fmt::format("Missing readmes for {}: {}", biocPath, FormatList(missingReadmes)));
    } else {
      cmd.Println(fmt::format("Missing {} readmes for {}", missingReadmes.size(), biocPath));
    }
    noted.push_back(errReadme);
  }
  for (const auto& e : noted) cmd.Println(e.Message());
  if (!noted.empty()) return util::Fail(noted.back());
  cmd.Println(fmt::format("Found all expected packages for {}", biocPath));
  if (!s.verifyChecksums) return {};
  return verifyPackageChecksums(cmd, archives, fmt::format(" for {}", biocPath), s.verboseMode,
                                hashProgressFor(cmd));
}

// The Bioconductor versions below the destination, each with its
// repository kinds.
util::Result<metadata::BioconductorVersionSlice> detectVersions(const std::string& dest,
                                                                const std::string& schema) {
  std::error_code ec;
  const std::string biocDir =
      std::filesystem::absolute(util::JoinPath({dest, "bioc"}), ec).string();
  if (ec) return util::Fail(util::Error::System("abs", dest, ec));
  config::DefaultBiocManifestDetector detector;
  return detector.Detect(config::FileURI(util::CleanPath(biocDir)), schema, 0);
}

// The checks in order, ending at the first that fails; see validate.
util::Status firstFailure(CommandContext& cmd, const std::string& schema,
                          std::vector<std::string>& found) {
  const std::string& dest = cmd.Settings().destination;
  auto major = readMajorVersion(util::JoinPath({dest, "bioc", schema}));
  if (!major) {
    if (major.error().IsNotExist())
      found.push_back(util::JoinPath({"bioc", schema, "version.txt"}));
    return util::Fail(major.error());
  }

  auto versions = detectVersions(dest, schema);
  if (!versions) {
    if (versions.error().Is(config::ErrManifestPathNotExist))
      found.push_back(util::JoinPath({"bioc", schema, *major}));
    return util::Fail(versions.error());
  }

  const std::string versionDir = util::JoinPath({dest, "bioc", schema, *major});
  const std::string configPath = util::JoinPath({versionDir, "config.yaml"});
  const util::FileExistsResult config = util::FileExists(configPath);
  if (config.error) return util::Failf("Error checking for {}: {}", configPath, *config.error);
  if (!config.exists) {
    found.push_back(util::JoinPath({"bioc", schema, *major, "config.yaml"}));
    return util::Failf("Missing config file at {}", configPath);
  }

  const std::string sysreqsDir = util::JoinPath({dest, "sysreqs", "v1"});
  if (auto st = statPath(sysreqsDir); !st) {
    if (st.error().IsNotExist()) {
      cmd.Println(fmt::format("could not find directory at destination: {}", sysreqsDir));
      found.push_back("sysreqs/v1");
      return util::Failf("Missing system requirements directory or data at {}", sysreqsDir);
    }
    cmd.Println(st.error().Message());
    return util::Failf("Error checking for system requirements at {}", sysreqsDir);
  }

  const std::string distrosDir = util::JoinPath({dest, "distros", "v1"});
  if (auto st = validateDistros(distrosDir); !st) {
    found.push_back(statPath(distrosDir) ? "distros/v1/distros.json" : "distros/v1");
    return util::Fail(reportDistrosFailure(cmd, distrosDir, st.error()));
  }

  for (const auto& version : *versions) {
    for (const auto& kind : version.Types) {
      if (auto st = util::CheckInterrupt(); !st) return st;
      const std::string biocPath = fmt::format("{}/{}", version.Version, kind);
      cmd.Println(fmt::format("Validating snapshots and directories for {}.\n", biocPath));
      if (auto st = validate(cmd, biocPath, versionDir, schema, *major, found); !st) return st;
    }
  }
  return {};
}

// Every check of every version and repository kind, whatever the ones
// before it found, into `check`.
util::Status wholeTree(CommandContext& cmd, const std::string& schema, WholeTreeCheck& check) {
  const std::string& dest = cmd.Settings().destination;
  const std::string schemaDir = util::JoinPath({"bioc", schema});
  const std::optional<std::string> major = check.MajorVersion(schemaDir);
  const std::string versionDir = major ? util::JoinPath({schemaDir, *major}) : std::string();
  metadata::BioconductorVersionSlice versions;
  if (major) {
    auto detected = detectVersions(dest, schema);
    if (detected) {
      versions = std::move(*detected);
    } else if (detected.error().Is(config::ErrManifestPathNotExist)) {
      if (auto st = check.Directory(versionDir); !st) return st;
    } else {
      return util::Fail(detected.error());
    }
    if (auto st = check.File(util::JoinPath({versionDir, "config.yaml"})); !st) return st;
  }
  if (auto st = check.Directory("sysreqs/v1"); !st) return st;
  if (auto st = check.Distros(); !st) return st;

  for (const auto& version : versions) {
    for (const auto& kind : version.Types) {
      if (auto st = util::CheckInterrupt(); !st) return st;
      const std::string biocPath = fmt::format("{}/{}", version.Version, kind);
      cmd.Println(fmt::format("Validating snapshots and directories for {}.\n", biocPath));
      const std::size_t start = check.Mark();
      const std::string dir = util::JoinPath({versionDir, biocPath});
      if (auto st = check.Directories(dir); !st) return st;
      auto index = check.Index(dir);
      if (!index) continue;
      if (auto st = check.Snapshots(dir, *index); !st) return st;
      if (!check.FoundSince(start)) {
        cmd.Println(fmt::format("Found all expected directories and snapshots for {}", biocPath));
      }

      cmd.Println(fmt::format("Validating all packages exist for {}", biocPath));
      const std::size_t packagesStart = check.Mark();
      auto each = [&](const WholeTreeCheck::PackageRecord& pkg) -> util::Status {
        const std::string label = fmt::format("{}-{}", pkg.name, pkg.version);
        if (auto st =
                check.Package(util::JoinPath({dir, "packages",
                                              fmt::format("{}_{}.tar.gz", pkg.name, pkg.version)}),
                              label, pkg.checksum);
            !st)
          return st;
        if (pkg.readme.empty()) return {};
        return check.Readme(util::JoinPath(
            {dir, "readme", fmt::format("{}_{}.{}", pkg.name, pkg.version, pkg.readme)}));
      };
      if (auto st = check.EachPackageAction(dir, *index, each); !st) return st;
      if (!check.FoundSince(packagesStart)) {
        cmd.Println(fmt::format("Found all expected packages for {}", biocPath));
      }
    }
  }
  if (auto st = check.Listed(); !st) return st;
  return check.Verify(hashProgressFor(cmd));
}

}  // namespace

util::Status RunValidateBioc(CommandContext& cmd, const std::vector<std::string>&) {
  const Settings& s = cmd.Settings();
  if (auto st = checkDestinationAndVersion(s); !st) return st;
  if (auto st = checkVersionValue(s); !st) return st;
  cmd.SilenceUsage();

  auto schema = manifest::BiocVersion(s.vntlVersion);
  if (!schema) return util::Fail(schema.error());
  return RunValidation(
      cmd, "get bioconductor",
      [&](WholeTreeCheck& check) { return wholeTree(cmd, *schema, check); },
      [&](std::vector<std::string>& found) { return firstFailure(cmd, *schema, found); });
}

}  // namespace cmd
