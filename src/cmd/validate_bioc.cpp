/*
 * Checks a Bioconductor tree at the destination and ends with the first stage that fails.
 * RunValidateBioc checks the flags, takes the lock, resolves the schema and major version, and
 * looks for what the repositories share: config.yaml, sysreqs and distros. It then calls validate
 * for each detected version and repository type, which confirms the snapshot files named by the
 * checkpoint index and, when packages or checksums are to be checked, reads those files to look
 * for archives and READMEs. Missing items are collected and printed together before their stage
 * fails. Archives are hashed last, once nothing was found missing.
 */
#include <filesystem>

#include "cmd/commands.h"
#include "cmd/common.h"
#include "cmd/destination_lock.h"
#include "cmd/schema.h"
#include "cmd/settings.h"
#include "cmd/validate_checksums.h"
#include "cmd/validate_common.h"
#include "config/bioc_detector.h"
#include "cranifest/metadata/checkpoint.h"
#include "getter/interrupt.h"
#include "manifest/bioc_version.h"
#include "util/file_exists.h"
#include "util/fs.h"

namespace cmd {

namespace {

// Checks one version and repository kind P below versionDir.
util::Status validate(CommandContext& cmd, const std::string& biocPath,
                      const std::string& versionDir, const std::string& schemaVersion,
                      const std::string& majorVersion) {
  const Settings& s = cmd.Settings();
  // This call takes a path relative to the destination, while dir below starts from versionDir,
  // which already includes it. The detailed message is printed here because the error returned is
  // the general errInvalid.
  if (auto st = validateDirectories(
          s.destination, util::JoinPath({"bioc", schemaVersion, majorVersion, biocPath}));
      !st) {
    cmd.Println(st.error().Message());
    return util::Fail(errInvalid);
  }
  const std::string dir = util::JoinPath({versionDir, biocPath});
  auto index = metadata::ReadCheckpointIndexFile(util::JoinPath({dir, "checkpoints.json"}));
  if (!index) return util::Fail(index.error());

  const std::string checkpointsDir = util::JoinPath({dir, "checkpoints"});
  // Both loops below build the path here, so the file whose presence was confirmed is the one read
  // later: an entry with Id 12 gives checkpoints/12.json.
  auto checkpointPath = [&](const metadata::CheckpointIndexEntry& e) {
    return util::JoinPath({checkpointsDir, fmt::format("{}.json", e.Id)});
  };
  std::vector<std::string> missingSnapshots;
  for (const auto& entry : index->Checkpoints) {
    if (auto st = getter::CheckInterrupt(); !st) return st;
    const std::string path = checkpointPath(entry);
    auto st = statPath(path);
    if (st) continue;
    // Only a missing file is collected. Another failure, such as a denied permission, says nothing
    // about presence, so it ends the run with the path added to the error.
    if (!st.error().IsNotExist())
      return util::Fail(util::Wrapf(st.error(), "error validating checkpoint file {}", path));
    missingSnapshots.push_back(entry.To.Date());
  }
  if (!missingSnapshots.empty()) {
    cmd.Println(
        fmt::format("Missing snapshots for {}: {}", biocPath, FormatList(missingSnapshots)));
    return util::Fail(errInvalid);
  }
  cmd.Println(fmt::format("Found all expected directories and snapshots for {}", biocPath));
  // Checksum verification alone is enough to go on, since an archive has to be found before it can
  // be hashed.
  if (!s.validatePackages && !s.verifyChecksums) return {};

  cmd.Println(fmt::format("Validating all packages exist for {}", biocPath));
  const std::string packagesDir = util::JoinPath({dir, "packages"});
  const std::string readmeDir = util::JoinPath({dir, "readme"});
  std::vector<std::string> missingPackages;
  std::vector<std::string> missingReadmes;
  // The first path is used to open the files, the second, relative to the destination, to name
  // them in messages.
  ArchiveList archives(packagesDir,
                       util::JoinPath({"bioc", schemaVersion, majorVersion, biocPath, "packages"}));
  // One checkpoint is held in memory at a time. The name and readme views below point into it, so
  // whatever outlives the iteration is stored as a string of its own.
  for (const auto& entry : index->Checkpoints) {
    if (auto st = getter::CheckInterrupt(); !st) return st;
    auto checkpoint = metadata::ReadCheckpointFile(checkpointPath(entry));
    if (!checkpoint) return util::Fail(checkpoint.error());
    for (const auto& action : checkpoint->Actions) {
      if (auto st = getter::CheckInterrupt(); !st) return st;
      // These two types need neither an archive nor a README here. Any other type, even one
      // unknown to this code, is treated as needing its files.
      if (action.Type == "archive" || action.Type == "delete") continue;
      const std::string_view name = action.Package.Name;
      const std::string& ver = action.Package.Version.String();
      const std::string pkgFile = fmt::format("{}_{}.tar.gz", name, ver);
      const std::string pkgPath = util::JoinPath({packagesDir, pkgFile});
      std::int64_t size = 0;
      // The stat also yields the size, which later feeds the total of the hashing progress. An
      // archive that is missing is never added to the list to hash.
      if (auto st = statPath(pkgPath, &size); !st) {
        if (!st.error().IsNotExist())
          return util::Fail(
              util::Wrapf(st.error(), "error validating checkpoint file {}", pkgPath));
        missingPackages.push_back(fmt::format("{}-{}", name, ver));
      } else if (s.verifyChecksums) {
        archives.Add(pkgFile, size, fmt::format("{}-{}", name, ver),
                     action.Package.Checksum.view());
      }
      // The record holds the README's extension, so "md" for package abc 1.2.0 gives abc_1.2.0.md.
      // This check runs even when the archive itself was missing.
      const std::string_view readme = action.Package.Readme;
      if (readme.empty()) continue;
      const std::string readmeFile = fmt::format("{}_{}.{}", name, ver, readme);
      const std::string readmePath = util::JoinPath({readmeDir, readmeFile});
      if (auto st = statPath(readmePath); !st) {
        if (!st.error().IsNotExist()) {
          return util::Fail(
              util::Wrapf(st.error(), "error validating checkpoint file {}", readmePath));
        }
        missingReadmes.push_back(readmeFile);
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
  // With both packages and READMEs missing, both messages are printed but errReadme, noted last,
  // is the error returned.
  if (!noted.empty()) return util::Fail(noted.back());
  cmd.Println(fmt::format("Found all expected packages for {}", biocPath));
  if (!s.verifyChecksums) return {};
  return verifyPackageChecksums(cmd, archives, fmt::format(" for {}", biocPath), s.verboseMode,
                                hashProgressFor(cmd));
}

}  // namespace

util::Status RunValidateBioc(CommandContext& cmd, const std::vector<std::string>&) {
  const Settings& s = cmd.Settings();
  if (auto st = checkDestinationAndVersion(s); !st) return st;
  if (auto st = checkVersionValue(s); !st) return st;
  // Failures from here on concern the tree and not how the command was called, so the usage text
  // is silenced only after the flag checks.
  cmd.SilenceUsage();

  auto schema = manifest::BiocVersion(s.vntlVersion);
  if (!schema) return util::Fail(schema.error());
  // Held until the command returns: no get run changes the tree meanwhile.
  auto lock = LockForValidate(cmd);
  if (!lock) return util::Fail(lock.error());
  const std::string& dest = s.destination;
  // The major version read here names the directory below the schema, and the config file and the
  // repositories are looked for under it. It is read with the lock already held.
  auto major = readMajorVersion(util::JoinPath({dest, "bioc", *schema}));
  if (!major) return util::Fail(major.error());

  std::error_code ec;
  // A file URI needs an absolute path and the destination may be relative. The conversion does not
  // look at whether the directory exists.
  const std::string biocDir =
      std::filesystem::absolute(util::JoinPath({dest, "bioc"}), ec).string();
  if (ec) return util::Fail(util::Error::System("abs", dest, ec));
  config::DefaultBiocManifestDetector detector;
  auto versions = detector.Detect(config::FileURI(util::CleanPath(biocDir)), *schema, 0);
  if (!versions) return util::Fail(versions.error());

  const std::string versionDir = util::JoinPath({dest, "bioc", *schema, *major});
  const std::string configPath = util::JoinPath({versionDir, "config.yaml"});
  const util::FileExistsResult config = util::FileExists(configPath);
  // The error has to be tested first: when the query itself failed, exists cannot tell a missing
  // file from an unreachable one.
  if (config.error) return util::Failf("Error checking for {}: {}", configPath, *config.error);
  if (!config.exists) return util::Failf("Missing config file at {}", configPath);

  const std::string sysreqsDir = util::JoinPath({dest, "sysreqs", "v1"});
  if (auto st = statPath(sysreqsDir); !st) {
    if (st.error().IsNotExist()) {
      cmd.Println(fmt::format("could not find directory at destination: {}", sysreqsDir));
      return util::Failf("Missing system requirements directory or data at {}", sysreqsDir);
    }
    cmd.Println(st.error().Message());
    return util::Failf("Error checking for system requirements at {}", sysreqsDir);
  }

  const std::string distrosDir = util::JoinPath({dest, "distros", "v1"});
  if (auto st = validateDistros(distrosDir); !st)
    return util::Fail(reportDistrosFailure(cmd, distrosDir, st.error()));

  for (const auto& version : *versions) {
    for (const auto& kind : version.Types) {
      if (auto st = getter::CheckInterrupt(); !st) return st;
      // The pair, such as 3.15/bioc, serves both as the label in messages and as the path below
      // versionDir.
      const std::string biocPath = fmt::format("{}/{}", version.Version, kind);
      cmd.Println(fmt::format("Validating snapshots and directories for {}.\n", biocPath));
      if (auto st = validate(cmd, biocPath, versionDir, *schema, *major); !st) return st;
    }
  }
  return {};
}

}  // namespace cmd
