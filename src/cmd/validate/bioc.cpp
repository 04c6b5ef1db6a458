/*
 * Checks a downloaded Bioconductor tree against its own metadata. RunValidateBioc works out the
 * schema version and hands RunValidation two callbacks: firstFailure, which ends at the first
 * check that fails, and wholeTree, which lets a WholeTreeCheck gather what is wrong. Both read the
 * major version first, since the versions and config.yaml lie below its directory, and then go
 * through the detected versions and their repository kinds, with a TypeCheck for each kind in the
 * first way and wholeType in the second. Within a kind the checkpoint index leads to the
 * checkpoint files, and these to the package archives and READMEs.
 */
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

// The checks of one version and repository kind below versionDir, ending
// at the first that fails; what they find missing or damaged goes into
// `found` (relative to the destination).
class TypeCheck {
 public:
  // `versionDir` has to be the destination's bioc directory for the same schema and major version:
  // dir_ and rel_ are joined separately but must name one place, dir_ for opening files and rel_
  // for reporting them. The context, the settings and `found` are held by reference and must
  // outlive this object.
  TypeCheck(CommandContext& cmd, const std::string& biocPath, const std::string& versionDir,
            const std::string& schemaVersion, const std::string& majorVersion,
            std::vector<std::string>& found)
      : cmd_(cmd),
        s_(cmd.Settings()),
        biocPath_(biocPath),
        rel_(util::JoinPath({"bioc", schemaVersion, majorVersion, biocPath})),
        dir_(util::JoinPath({versionDir, biocPath})),
        found_(found) {}

  // Each step relies on the one before: the index names the checkpoint files that snapshots()
  // looks for, and packages() then reads those files to learn which archives must exist.
  util::Status Run() {
    if (auto st = directories(); !st) return st;
    auto index = metadata::ReadCheckpointIndexFile(util::JoinPath({dir_, "checkpoints.json"}));
    // An index that is absent and one that cannot be decoded are treated alike: its path is noted
    // and the reading error goes back unchanged.
    if (!index) {
      found_.push_back(util::JoinPath({rel_, "checkpoints.json"}));
      return util::Fail(index.error());
    }
    if (auto st = snapshots(*index); !st) return st;
    cmd_.Println(fmt::format("Found all expected directories and snapshots for {}", biocPath_));
    // Asking for checksums alone also runs the package pass, because that pass is what fills
    // `archives` for the hashing.
    if (!s_.validatePackages && !s_.verifyChecksums) return {};

    cmd_.Println(fmt::format("Validating all packages exist for {}", biocPath_));
    ArchiveList archives(util::JoinPath({dir_, "packages"}), util::JoinPath({rel_, "packages"}));
    archives.ReadBeneath(s_.destination);
    if (auto st = packages(*index, archives); !st) return st;
    // packages() succeeds even when files are missing and only collects them; this call turns the
    // collection into a failure. It has to come before the success line and the hashing.
    if (auto st = reportMissing(); !st) return st;
    cmd_.Println(fmt::format("Found all expected packages for {}", biocPath_));
    if (!s_.verifyChecksums) return {};
    // Hashing reads whole archives, so it comes last and is reached only when no archive or README
    // was missing.
    return VerifyPackageChecksums(cmd_, archives, fmt::format(" for {}", biocPath_), s_.verboseMode,
                                  HashProgressFor(cmd_));
  }

 private:
  util::Status directories() {
    std::string missingDir;
    if (auto st = ValidateDirectories(s_.destination, rel_, &missingDir); !st) {
      cmd_.Println(util::Printable(st.error().Message()));  // the major version is the tree's text
      // ValidateDirectories ends at the first directory that is missing, so at most one path is
      // noted here. The string stays empty when the status query failed for another reason, and
      // then nothing is noted.
      if (!missingDir.empty()) found_.push_back(missingDir);
      // The detail has been printed above; the caller gets the fixed error in its place.
      return util::Fail(errInvalid);
    }
    return {};
  }

  // An entry with Id 12 gives checkpoints/12.json below the kind's directory. checkpointRel must
  // build the same name, or the path reported would differ from the one looked up.
  std::string checkpointPath(const metadata::CheckpointIndexEntry& e) const {
    return util::JoinPath({dir_, "checkpoints", fmt::format("{}.json", e.Id)});
  }
  std::string checkpointRel(const metadata::CheckpointIndexEntry& e) const {
    return util::JoinPath({rel_, "checkpoints", fmt::format("{}.json", e.Id)});
  }

  // Every checkpoint file of the index is there.
  util::Status snapshots(const metadata::CheckpointIndex& index) {
    std::vector<std::string> missingSnapshots;
    for (const auto& entry : index.Checkpoints) {
      if (auto st = util::CheckInterrupt(); !st) return st;
      const std::string path = checkpointPath(entry);
      auto st = StatPath(path);
      if (st) continue;
      // Only an absent file counts as a missing snapshot and lets the loop go on, so one run lists
      // all of them. Any other failure, such as a denied permission, says nothing about presence
      // and ends the check.
      if (!st.error().IsNotExist())
        return util::Fail(util::Wrapf(st.error(), "error validating checkpoint file {}", path));
      // The printed list names snapshots by date, while found_ takes the checkpoint file's path.
      missingSnapshots.push_back(entry.To.Date());
      found_.push_back(checkpointRel(entry));
    }
    if (!missingSnapshots.empty()) {
      cmd_.Println(
          fmt::format("Missing snapshots for {}: {}", biocPath_, FormatList(missingSnapshots)));
      return util::Fail(errInvalid);
    }
    return {};
  }

  // Notes the package archives and READMEs the checkpoints name that are
  // missing; those present go into `archives` (with --verify).
  util::Status packages(const metadata::CheckpointIndex& index, ArchiveList& archives) {
    for (const auto& entry : index.Checkpoints) {
      if (auto st = util::CheckInterrupt(); !st) return st;
      auto checkpoint = metadata::ReadCheckpointFile(checkpointPath(entry));
      // snapshots() has already seen this file, so a failure here usually means content that
      // cannot be read or decoded. It is noted like a missing file, and the check ends because the
      // packages it names are unknown.
      if (!checkpoint) {
        found_.push_back(checkpointRel(entry));
        return util::Fail(checkpoint.error());
      }
      for (const auto& action : checkpoint->Actions) {
        if (auto st = util::CheckInterrupt(); !st) return st;
        // These two action types do not call for a file, so their packages are passed over; an
        // action of another type names a package whose archive must be present.
        if (action.Type == "archive" || action.Type == "delete") continue;
        if (auto st = packageFiles(action.Package, archives); !st) return st;
      }
    }
    return {};
  }

  // A package abc of version 1.2.0 is looked up as packages/abc_1.2.0.tar.gz and shown to the user
  // as abc-1.2.0. With a Readme value of md, its README is readme/abc_1.2.0.md.
  util::Status packageFiles(const metadata::Package& pkg, ArchiveList& archives) {
    const std::string_view name = pkg.Name;
    const std::string& ver = pkg.Version.String();
    const std::string pkgFile = fmt::format("{}_{}.tar.gz", name, ver);
    const std::string pkgPath = util::JoinPath({dir_, "packages", pkgFile});
    std::int64_t size = 0;
    if (auto st = StatPath(pkgPath, &size); !st) {
      if (!st.error().IsNotExist())
        return util::Fail(util::Wrapf(st.error(), "error validating checkpoint file {}", pkgPath));
      // Names come from the tree's metadata, so the text meant for the screen goes through
      // Printable, while found_ keeps the path as it is on disk.
      missingPackages_.push_back(util::Printable(fmt::format("{}-{}", name, ver)));
      found_.push_back(util::JoinPath({rel_, "packages", pkgFile}));
    } else if (s_.verifyChecksums) {
      // The size from the status query is passed on so that the hashing knows its total bytes
      // without asking the file system again.
      archives.Add(pkgFile, size, fmt::format("{}-{}", name, ver), pkg.Checksum.view());
    }
    const std::string_view readme = pkg.Readme;
    // The field holds the README's file extension; empty means the package has none to look for. A
    // missing archive does not skip this part, so both gaps of one package are noted.
    if (readme.empty()) return {};
    const std::string readmeFile = fmt::format("{}_{}.{}", name, ver, readme);
    const std::string readmePath = util::JoinPath({dir_, "readme", readmeFile});
    if (auto st = StatPath(readmePath); !st) {
      if (!st.error().IsNotExist()) {
        return util::Fail(
            util::Wrapf(st.error(), "error validating checkpoint file {}", readmePath));
      }
      missingReadmes_.push_back(util::Printable(readmeFile));
      found_.push_back(util::JoinPath({rel_, "readme", readmeFile}));
    }
    return {};
  }

  // Says which packages and READMEs are missing; fails with the error of
  // the last kind missing.
  util::Status reportMissing() {
    std::vector<util::Error> noted;
    if (!missingPackages_.empty()) {
      reportList("packages", missingPackages_);
      noted.push_back(errPkg);
    }
    if (!missingReadmes_.empty()) {
      reportList("readmes", missingReadmes_);
      noted.push_back(errReadme);
    }
    // The lists come out before the summary messages. With both kinds missing, the output is the
    // package list, the README list, the text of errPkg and that of errReadme, and errReadme is
    // returned.
    for (const auto& e : noted) cmd_.Println(e.Message());
    if (!noted.empty()) return util::Fail(noted.back());
    return {};
  }

  // Verbose mode prints the names; otherwise three missing archives give just "Missing 3 packages
  // for" and the kind's path.
  void reportList(std::string_view what, const std::vector<std::string>& missing) {
    if (s_.verboseMode) {
      cmd_.Println(fmt::format("Missing {} for {}: {}", what, biocPath_, FormatList(missing)));
    } else {
      cmd_.Println(fmt::format("Missing {} {} for {}", missing.size(), what, biocPath_));
    }
  }

  CommandContext& cmd_;
  const Settings& s_;
  // Version and repository kind joined by a slash, used both in messages and as the last part of
  // rel_ and dir_.
  std::string biocPath_;
  std::string rel_;  // the type's directory, relative to the destination
  std::string dir_;
  std::vector<std::string>& found_;
  // Printable labels rather than paths. packageFiles() fills both lists and reportMissing() reads
  // them, so they serve a single Run.
  std::vector<std::string> missingPackages_;
  std::vector<std::string> missingReadmes_;
};

// The Bioconductor versions below the destination, each with its
// repository kinds.
util::Result<metadata::BioconductorVersionSlice> detectVersions(const std::string& dest,
                                                                const std::string& schema) {
  std::error_code ec;
  // A file URI needs an absolute path, and the destination may be given relative to the working
  // directory.
  const std::string biocDir =
      std::filesystem::absolute(util::JoinPath({dest, "bioc"}), ec).string();
  if (ec) return util::Fail(util::Error::System("abs", dest, ec));
  config::DefaultBiocManifestDetector detector;
  return detector.Detect(config::FileURI(util::CleanPath(biocDir)), schema, 0);
}

// The system-requirements rules and the list of systems beside the
// versions.
util::Status checkSystemsAndRules(CommandContext& cmd, std::vector<std::string>& found) {
  const std::string& dest = cmd.Settings().destination;
  const std::string sysreqsDir = util::JoinPath({dest, "sysreqs", "v1"});
  if (auto st = StatPath(sysreqsDir); !st) {
    // Only an absent directory is noted in `found`. Any other failure prints the system's message
    // and ends the check without naming a path as missing.
    if (st.error().IsNotExist()) {
      cmd.Println(fmt::format("could not find directory at destination: {}", sysreqsDir));
      found.push_back("sysreqs/v1");
      return util::Failf("Missing system requirements directory or data at {}", sysreqsDir);
    }
    cmd.Println(st.error().Message());
    return util::Failf("Error checking for system requirements at {}", sysreqsDir);
  }

  const std::string distrosDir = util::JoinPath({dest, "distros", "v1"});
  if (auto st = ValidateDistros(distrosDir); !st) {
    // The error alone does not say which of the two is at fault, so the directory is queried
    // again: if it is there, the fault lies with distros.json, absent or not valid JSON; if not,
    // the directory itself is noted.
    found.push_back(StatPath(distrosDir) ? "distros/v1/distros.json" : "distros/v1");
    return util::Fail(ReportDistrosFailure(cmd, distrosDir, st.error()));
  }
  return {};
}

// The checks in order, ending at the first that fails; what the failing
// check found missing or damaged goes into `found` (see TypeCheck).
util::Status firstFailure(CommandContext& cmd, const std::string& schema,
                          std::vector<std::string>& found) {
  const std::string& dest = cmd.Settings().destination;
  auto major = ReadMajorVersion(util::JoinPath({dest, "bioc", schema}));
  if (!major) {
    // A version.txt that exists but cannot be used also ends the run, though without being noted
    // as missing.
    if (major.error().IsNotExist())
      found.push_back(util::JoinPath({"bioc", schema, "version.txt"}));
    return util::Fail(major.error());
  }

  auto versions = detectVersions(dest, schema);
  if (!versions) {
    // The detector's own error for an absent path is taken to mean that the directory named by
    // version.txt is not there, so that directory is noted.
    if (versions.error().Is(config::ErrManifestPathNotExist))
      found.push_back(util::JoinPath({"bioc", schema, *major}));
    return util::Fail(versions.error());
  }

  const std::string versionDir = util::JoinPath({dest, "bioc", schema, *major});
  const std::string configPath = util::JoinPath({versionDir, "config.yaml"});
  const util::FileExistsResult config = util::FileExists(configPath);
  // A failed query is kept apart from a plain absence: only the latter notes config.yaml as
  // missing.
  if (config.error) return util::Failf("Error checking for {}: {}", configPath, *config.error);
  if (!config.exists) {
    found.push_back(util::JoinPath({"bioc", schema, *major, "config.yaml"}));
    return util::Failf("Missing config file at {}", configPath);
  }

  // Runs once, ahead of the loop, since this data is shared by the versions; a failure here means
  // no repository kind is looked at.
  if (auto st = checkSystemsAndRules(cmd, found); !st) return st;

  for (const auto& version : *versions) {
    for (const auto& kind : version.Types) {
      if (auto st = util::CheckInterrupt(); !st) return st;
      const std::string biocPath = fmt::format("{}/{}", version.Version, kind);
      cmd.Println(fmt::format("Validating snapshots and directories for {}.\n", biocPath));
      // A fresh object for each kind starts with empty missing lists, while `found` is shared by
      // the whole run.
      TypeCheck type(cmd, biocPath, versionDir, schema, *major, found);
      if (auto st = type.Run(); !st) return st;
    }
  }
  return {};
}

// The versions below the major version's directory `versionDir` (none
// without a major version), and its config.yaml, into `check`.
util::Result<metadata::BioconductorVersionSlice> wholeVersionDir(
    const std::string& dest, const std::string& schema, const std::optional<std::string>& major,
    const std::string& versionDir, WholeTreeCheck& check) {
  metadata::BioconductorVersionSlice versions;
  // An empty list rather than an error: wholeTree then has no kinds to go through but still does
  // its other checks.
  if (!major) return versions;
  auto detected = detectVersions(dest, schema);
  if (detected) {
    versions = std::move(*detected);
  } else if (detected.error().Is(config::ErrManifestPathNotExist)) {
    // The absent directory is handed to `check` instead of ending the run, and `versions` stays
    // empty. config.yaml is still checked below.
    if (auto st = check.Directory(versionDir); !st) return std::unexpected(st.error());
  } else {
    return util::Fail(detected.error());
  }
  if (auto st = check.File(util::JoinPath({versionDir, "config.yaml"})); !st)
    return std::unexpected(st.error());
  return versions;
}

// Every check of one version and repository kind `biocPath`, whatever the
// ones before it found, into `check`.
util::Status wholeType(CommandContext& cmd, WholeTreeCheck& check, const std::string& versionDir,
                       const std::string& biocPath) {
  cmd.Println(fmt::format("Validating snapshots and directories for {}.\n", biocPath));
  // Mark and FoundSince bracket a group of checks: the success line is printed only when nothing
  // was found since the mark.
  const std::size_t start = check.Mark();
  const std::string dir = util::JoinPath({versionDir, biocPath});
  if (auto st = check.Directories(dir); !st) return st;
  auto index = check.Index(dir);
  // Without an index neither checkpoints nor packages can be named, so the rest of this kind is
  // skipped. Returning success lets wholeTree go on to the next kind.
  if (!index) return {};
  if (auto st = check.Snapshots(dir, *index); !st) return st;
  if (!check.FoundSince(start)) {
    cmd.Println(fmt::format("Found all expected directories and snapshots for {}", biocPath));
  }

  cmd.Println(fmt::format("Validating all packages exist for {}", biocPath));
  // A second mark, so that a missing snapshot found above does not hold back the success line for
  // packages.
  const std::size_t packagesStart = check.Mark();
  // Called for the package records of the checkpoints. It builds the same file names as
  // TypeCheck::packageFiles, and the two must stay in step or both ways of validating would
  // disagree.
  auto each = [&](const WholeTreeCheck::PackageRecord& pkg) -> util::Status {
    const std::string label = fmt::format("{}-{}", pkg.name, pkg.version);
    if (auto st = check.Package(
            util::JoinPath({dir, "packages", fmt::format("{}_{}.tar.gz", pkg.name, pkg.version)}),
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
  return {};
}

// Every check of every version and repository kind, whatever the ones
// before it found, into `check`.
util::Status wholeTree(CommandContext& cmd, const std::string& schema, WholeTreeCheck& check) {
  // Paths handed to `check` are relative to the destination, unlike the joined ones in
  // firstFailure.
  const std::string schemaDir = util::JoinPath({"bioc", schema});
  const std::optional<std::string> major = check.MajorVersion(schemaDir);
  // Without a major version this stays empty, and so does the version list, so the loop below
  // never joins a path onto it.
  const std::string versionDir = major ? util::JoinPath({schemaDir, *major}) : std::string();
  auto versions = wholeVersionDir(cmd.Settings().destination, schema, major, versionDir, check);
  if (!versions) return std::unexpected(versions.error());
  if (auto st = check.Directory("sysreqs/v1"); !st) return st;
  if (auto st = check.Distros(); !st) return st;

  for (const auto& version : *versions) {
    for (const auto& kind : version.Types) {
      if (auto st = util::CheckInterrupt(); !st) return st;
      const std::string biocPath = fmt::format("{}/{}", version.Version, kind);
      if (auto st = wholeType(cmd, check, versionDir, biocPath); !st) return st;
    }
  }
  if (auto st = check.Listed(); !st) return st;
  // Verification follows the loop because the package checks in it come first; an error returned
  // by any earlier step means it is not reached.
  return check.Verify(HashProgressFor(cmd));
}

}  // namespace

util::Status RunValidateBioc(CommandContext& cmd, const std::vector<std::string>&) {
  const Settings& s = cmd.Settings();
  if (auto st = CheckDestinationAndVersion(s); !st) return st;
  if (auto st = CheckVersionValue(s); !st) return st;
  // Comes after the flag checks: a failure from here on concerns the tree or its version, where
  // the usage text would not help.
  cmd.SilenceUsage();

  auto schema = manifest::BiocVersion(s.vntlVersion);
  if (!schema) return util::Fail(schema.error());
  // The callbacks hold `cmd` and `schema` by reference, so they are valid only until this function
  // returns.
  return RunValidation(
      cmd, "get bioconductor",
      [&](WholeTreeCheck& check) { return wholeTree(cmd, *schema, check); },
      [&](std::vector<std::string>& found) { return firstFailure(cmd, *schema, found); });
}

}  // namespace cmd
