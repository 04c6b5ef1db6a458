// get cran: checks its flags, sets up engine and dry run, then fetches
// the source data of a range of snapshots, the supported-systems list, the
// rules and, on request, binaries.

#include "cmd/get_cran/get_cran.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>

#include "cmd/get_cran/last_run_plan.h"
#include "cmd/run/destination_lock.h"
#include "cmd/run/engine.h"
#include "cmd/run/flags.h"
#include "cmd/run/messages.h"
#include "cmd/run/paths.h"
#include "cmd/run/plain_name.h"
#include "cmd/run/progress.h"
#include "cmd/run/schema.h"
#include "config/distros_url.h"
#include "getter/progress.h"
#include "getter/sysreqs.h"
#include "util/fs.h"
#include "util/interrupt.h"

namespace cmd {
namespace {

util::Status checkFlags(const Settings& s) {
  if (auto st = CheckDestinationAndVersion(s); !st) return st;
  if (s.workerCount < 1) return util::Fail("The concurrency option must be greater than 0");
  if (s.retries < 1 || s.retries > 15) return util::Fail("The number of retries must be 1-15");
  if (auto rate = CheckLimitRate(s.limitRate); !rate) return std::unexpected(rate.error());
  if (s.skipSource && !s.binaries) {
    return util::Fail("The --skip-source flag is only valid when using --include-binaries");
  }
  if (auto st = CheckVersionValue(s); !st) return st;
  if (s.timeout < 0) {
    return util::Failf(
        "invalid value \"{}\" for --timeout: expected a number of minutes, 0 for no limit",
        s.timeout);
  }
  return {};
}

// The catalogue fetch (a plain GET with `http`) and the checks of the
// requested R versions and distributions; returns the supported-systems URL.
util::Result<std::string> checkCatalogue(CommandContext& cmd, const std::string& baseURL,
                                         const getter::HttpClientOptions& http) {
  const Settings& s = cmd.Settings();
  auto distrosURL = config::GetDistrosURL(baseURL, "v1");
  if (!distrosURL) return distrosURL;
  const bool rVersionsSet = cmd.Changed("r-versions");
  const bool linuxSet = cmd.Changed("linux-distros");
  if (s.binaries) {
    if (!rVersionsSet)
      return util::Fail("Please specify one or more versions of R using the --r-versions flag");
    if (!linuxSet && !s.winBinaries) {
      return util::Fail("Please include either --linux-distros or --windows to download binaries");
    }
    auto catalogue = cmd.Services().fetchCatalogue(*distrosURL, http);
    if (!catalogue) return std::unexpected(catalogue.error());
    const auto rVersions = (*catalogue)->RVersions();
    for (const auto& r : s.rVersions) {
      if (std::ranges::find(rVersions, r) == rVersions.end()) {
        return util::Failf("Invalid R version, valid versions include: {}", FormatList(rVersions));
      }
    }
    const auto linux = (*catalogue)->LinuxDistributions();
    for (const auto& d : s.linuxDistros) {
      if (std::ranges::find(linux, d) == linux.end()) {
        return util::Failf("Invalid Linux distribution, valid distributions include: {}",
                           FormatList(linux));
      }
    }
  } else if (linuxSet || rVersionsSet || s.winBinaries) {
    CommandOutput(cmd,
                  "Warning: The flags --r-version, --linux-distros, and --windows are only "
                  "necessary if binaries are "
                  "included. Use the flag --include-binaries if this was the intention.");
  }
  return distrosURL;
}

util::Status parseDates(CommandContext& cmd, std::optional<SnapshotDate>& start,
                        std::optional<SnapshotDate>& end) {
  const Settings& s = cmd.Settings();
  if (!s.snapshot.empty()) {
    WarnIncrementalUpdate(cmd, "validate cran");
    auto t = ParseSnapshotDate("starting", s.snapshot);
    if (!t) return std::unexpected(t.error());
    start = SnapshotDate{*t, s.snapshot};
  }
  if (!s.endSnapshot.empty()) {
    auto t = ParseSnapshotDate("ending", s.endSnapshot);
    if (!t) return std::unexpected(t.error());
    end = SnapshotDate{*t, s.endSnapshot};
  }
  return {};
}

// The source data. `dest` becomes the dry-run directory (kept alive by
// `dryrunDir`) in a dry run. Sets `stop` when no snapshot is in the range.
util::Status downloadSource(const GetRun& run, const std::string& schema,
                            const std::string& distrosURL, std::string& dest,
                            util::TempDir& dryrunDir, const std::optional<SnapshotDate>& start,
                            const std::optional<SnapshotDate>& end, bool& stop) {
  const Settings& s = run.s;
  CommandContext& cmd = run.cmd;
  const auto& dl = run.dl;

  const std::string rules = s.rulesOverride.empty() ? "v1" : s.rulesOverride;

  if (s.dryrun) {
    auto tmp = util::TempDir::Create("dryrun");
    if (!tmp)
      return std::unexpected(util::Error::Wrap("dryrun: could not make tempdir", tmp.error()));
    dryrunDir = std::move(*tmp);
    dest = dryrunDir.Path();
    // Nothing under a directory the run removes is recorded in the
    // destination's size cache.
    dl->AddTransientDir(dest);
  }

  for (std::string_view sub :
       {std::string_view("bioc"), std::string_view("pypi"), std::string_view(schema)}) {
    if (auto st = util::MakeDirs(util::JoinPath({dest, sub}), kDirPerm); !st) return st;
  }
  const std::string schemaDir = util::JoinPath({dest, schema});
  // The list of systems is fetched whatever the checkpoints hold: it starts
  // while the last checkpoint files arrive.
  const std::string distrosDir = util::JoinPath({dest, "distros", "v1"});
  const auto distrosList = std::make_shared<const getter::DownloadSlice>(
      getter::DownloadSlice{{distrosURL, false, true}});
  getter::ReservedBatch distrosReserved;
  auto reserveDistros = [&] {
    if (s.dryrun || distrosReserved.Get() != nullptr || !util::MakeDirs(distrosDir, kDirPerm))
      return;
    distrosReserved = dl->Reserve(distrosList, distrosDir, 1, s.retries);
  };
  // A run over a destination that an earlier run filled sends the requests
  // that this one will most likely send while it finds out what they are.
  // Archives checked against their digests first (--verify) are not
  // reserved from it: what that check finds is told under the packages'
  // own heading.
  std::unique_ptr<LastRunPlan> lastRun;
  if (s.dryrun) {
    lastRun = std::make_unique<LastRunPlan>();
  } else {
    lastRun = LastRunPlan::Look(run,
                                {.schema = schema,
                                 .distros = distrosList,
                                 .distrosDir = distrosDir,
                                 .packagesToo = !s.verifyChecksums},
                                start, end);
    distrosReserved = lastRun->TakeDistros();
  }
  if (auto st = dl->Download({{VersionFileURL(run.baseURL, schema), false, true}}, schemaDir, 1,
                             s.retries, false);
      !st) {
    return st;
  }
  auto majorRead = ReadMajorVersion(schemaDir);
  if (!majorRead) return std::unexpected(majorRead.error());
  std::string major = s.majorOverride;
  if (major.empty()) {
    // The major version names a directory here and on the service.
    if (auto st = CheckPlainFileName("major version", *majorRead); !st) return st;
    major = *majorRead;
  }

  const std::string schemaURL = CreateSchemaURL(run.baseURL, schema, major);
  const std::string versionDir = util::JoinPath({dest, schema, major});
  if (auto st = EnsureDirectories(versionDir); !st) return st;
  CommandOutput(
      cmd,
      "Calculating downloads. This could take some time, to optimize the download speed change the "
      "concurrency option.");

  auto lists = DownloadSnapshots(run, schemaURL, versionDir, start, end, *lastRun, reserveDistros);
  if (!lists) return std::unexpected(lists.error());
  if (lists->stop) {
    stop = true;
    return {};
  }
  if (s.dryrun) {
    // What a real run would fetch, against what the destination holds.
    const std::string realDir = util::JoinPath({s.destination, schema, major});
    cmd.Report().plan.push_back(
        PlanPhase("READMEs", *lists->readmes, util::JoinPath({realDir, "readme"})));
    cmd.Report().plan.push_back(
        PlanPhase("packages", *lists->packages, util::JoinPath({realDir, "packages"})));
    return {};
  }
  if (auto st = util::CheckInterrupt(); !st) return st;

  CommandOutput(
      cmd,
      fmt::format(
          "Performing full download of schema version {}. Depending on network speeds, this could "
          "take a while.\n",
          schema),
      true);
  CommandOutput(cmd, "Downloading the list of supported operating systems and R version", true);
  if (auto st = util::MakeDirs(distrosDir, kDirPerm); !st) return st;

  auto readmes = NewTrackedBatch(run.s, "READMEs", util::JoinPath({versionDir, "readme"}),
                                 "Downloading readme files", "Readme downloads complete");
  auto packages = NewTrackedBatch(run.s, "packages", util::JoinPath({versionDir, "packages"}),
                                  "Downloading package files", "Package downloads complete");
  auto readmeList = std::move(lists->readmes);
  const auto packageList = std::move(lists->packages);
  auto rulesDownloader =
      getter::NewSysreqsDownloader(cmd, dl, s.verboseMode, s.quietMode, s.retries, ProgressBar);
  // The three rule files travel together, as any other files of the run.
  rulesDownloader->SetWorkers(s.workerCount);
  // The READMEs start while the list of systems arrives, the packages while
  // the last READMEs do, the rules while the last packages do. Archives
  // checked against their digests first are not started ahead: what that
  // check finds is told under the packages' own heading.
  reserveDistros();
  if (lists->readmesReserved.Get() == nullptr)
    lists->readmesReserved = ReserveBatch(dl, readmeList, readmes);
  if (!s.verifyChecksums) {
    if (lists->packagesReserved.Get() == nullptr)
      lists->packagesReserved = ReserveBatch(dl, packageList, packages);
    rulesDownloader->Reserve(run.baseURL, dest, rules);
  }

  if (auto st = dl->Run(distrosReserved, s.verboseMode); !st) return st;
  CommandOutput(cmd, "Supported operating systems and R version download complete", true);

  if (auto st = RunBatch(cmd, dl, lists->readmesReserved, *readmeList, readmes); !st) return st;
  // Not held through the package batch, the largest of the run.
  lists->readmesReserved = {};
  readmeList.reset();
  if (auto st = RunBatch(cmd, dl, lists->packagesReserved, *packageList, packages); !st) return st;

  if (auto st = util::CheckInterrupt(); !st) return st;
  return rulesDownloader->DownloadSysreqs(run.baseURL, dest, rules);
}

}  // namespace

PlannedPhase PlanPhase(std::string name, const getter::DownloadSlice& downloads,
                       const std::string& dir) {
  PlannedPhase plan{.name = std::move(name)};
  for (const auto& item : downloads) {
    ++plan.files;
    if (item.Size > 0) plan.bytes += item.Size;
    struct stat st {};
    const std::string path =
        util::JoinPath({dir, std::string_view(item.URL).substr(item.URL.rfind('/') + 1)});
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        (item.Size < 0 || st.st_size == item.Size)) {
      ++plan.present;
    } else {
      ++plan.fetch;
      if (item.Size > 0) plan.fetchBytes += item.Size;
    }
  }
  return plan;
}

util::Status RunGetCran(CommandContext& cmd, const std::vector<std::string>&) {
  const Settings& s = cmd.Settings();
  const std::string baseURL = TrimBaseURL(s.baseURL);
  if (auto st = checkFlags(s); !st) return st;
  // One download budget for every transfer of the run.
  const getter::HttpClientOptions http = PlainHttpOptions(s);
  auto distrosURL = checkCatalogue(cmd, baseURL, http);
  if (!distrosURL) return std::unexpected(distrosURL.error());
  std::optional<SnapshotDate> start;
  std::optional<SnapshotDate> end;
  if (auto st = parseDates(cmd, start, end); !st) return st;

  cmd.SilenceUsage();
  // The schema follows from --vntl-version alone: a version this program
  // cannot serve is refused before the destination or its lock is made.
  std::string schema;
  if (!s.skipSource) {
    auto cranSchema = CranifestVersion(s.vntlVersion);
    if (!cranSchema) return std::unexpected(cranSchema.error());
    schema = s.schemaOverride.empty() ? *cranSchema : s.schemaOverride;
  }
  // Held until the command returns. A dry run writes into the destination
  // only with --skip-source: the binary indexes.
  auto lock = LockForGet(cmd, !s.dryrun || s.skipSource);
  if (!lock) return std::unexpected(lock.error());
  const GetRun run{cmd, s, baseURL, NewDownloader(cmd, http)};
  ManifestAtEnd writeManifest(cmd, !s.dryrun);
  if (auto st = util::CheckInterrupt(); !st) return st;

  // Everything of a dry run goes into this directory, which is removed when
  // the command returns, whichever way it does.
  util::TempDir dryrunDir;
  std::string dest = s.destination;
  if (!s.skipSource) {
    bool stop = false;
    if (auto st = downloadSource(run, schema, *distrosURL, dest, dryrunDir, start, end, stop); !st)
      return st;
    if (stop) return {};
  }
  if (s.binaries) return DownloadBinaryPhase(run, dest);
  return {};
}

}  // namespace cmd
