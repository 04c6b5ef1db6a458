#pragma once

// get bioconductor: the steps of the command behind two replaceable
// interfaces. BiocDownloader holds the per-run steps (major version,
// manifest, configuration file, version choice, one version's download);
// BiocVersionDownloader downloads one repository type of one version. The
// run function builds its BiocDownloader with the command's
// Services().makeBiocSteps when that is set, else the default one.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/run/context.h"
#include "cranifest/metadata/bioconductor.h"
#include "cranifest/metadata/time.h"
#include "getter/downloader.h"
#include "getter/progress.h"
#include "util/error.h"

namespace cmd {

// get bioconductor's run function: runs on the calling thread from start to
// end and returns success or the first error; the positional arguments are
// ignored.
util::Status RunGetBioc(CommandContext& cmd, const std::vector<std::string>& args);

// What get bioconductor's default steps are built from.
struct BiocStepParts {
  CommandContext& cmd;
  std::shared_ptr<getter::Downloader> dl;
  std::string baseURL;   // the service, without a trailing "/"
  std::string cacheDir;  // the staging directory of this run
  // The options of the run's plain GETs, whose download budget `dl` shares.
  getter::HttpClientOptions http = {};
};

class BiocVersionDownloader {
 public:
  virtual ~BiocVersionDownloader() = default;
  // Downloads one repository type of one version: `biocPath` is the version
  // and the type joined with "/", such as "3.14/data/annotation".
  virtual util::Status DownloadType(const std::string& biocPath, const std::string& destinationDir,
                                    const std::string& schemaVersion,
                                    const std::string& majorVersion, const std::string& schemaURL,
                                    const metadata::Time& snapshotDate, bool verbose) = 0;
};

class BiocDownloader {
 public:
  virtual ~BiocDownloader() = default;
  // Downloads every repository type of `version`, in the manifest's order.
  virtual util::Status DownloadVersion(const metadata::BioconductorVersion& version,
                                       const std::string& schemaVersion,
                                       const std::string& majorVersion,
                                       const std::string& schemaURL,
                                       const metadata::Time& snapshotDate) = 0;
  // Downloads every version of `versions` in turn (by default, one
  // DownloadVersion after the other). `reserveAfter`, when given, may
  // reserve the batches the run fetches after the last type's files, once
  // those are reserved; the default steps never call it.
  virtual util::Status DownloadVersions(const metadata::BioconductorVersionSlice& versions,
                                        const std::string& schemaVersion,
                                        const std::string& majorVersion,
                                        const std::string& schemaURL,
                                        const metadata::Time& snapshotDate,
                                        const std::function<void()>& reserveAfter = {});
  // The versions the service offers: `schemaURL`/bioconductor.json.
  virtual util::Result<metadata::BioconductorVersionSlice> GetManifest(
      const std::string& schemaURL) = 0;
  // The text of `schemaURL`/config.yaml, unparsed.
  virtual util::Result<std::string> GetConfigFile(const std::string& schemaURL) = 0;
  // Fetches version.txt of the schema into the cache directory and reads it.
  virtual util::Result<std::string> GetMajorVersion(const std::string& schemaVersion) = 0;
  // The versions to download of those the manifest offers (by default,
  // SelectBiocVersions).
  virtual util::Result<std::map<std::string, metadata::BioconductorVersion>> SelectVersions(
      const metadata::BioconductorVersionSlice& manifest,
      const std::vector<std::string>& versions) = 0;
};

// One repository type worked out: where its files go and what to fetch.
struct BiocTypePlan {
  // Nothing: no snapshot in the range; IndexOnly: an empty index, placed
  // alone; All: READMEs, packages, then the index and checkpoint files.
  enum class What { Nothing, IndexOnly, All };
  What what = What::Nothing;
  std::string biocPath;
  std::string schemaVersion;
  bool verbose = false;
  std::string typeDir;
  std::string packagesDir;
  std::string checkpointsDir;
  std::string readmeDir;
  std::string cpIndexTempPath;                 // the staged index
  std::string versionFile;                     // the staged version.txt
  std::string versionFileCopy;                 // and where it goes
  std::map<std::string, std::string> cpFiles;  // checkpoint file name -> staged path
  std::shared_ptr<const getter::DownloadSlice> readmes;
  std::shared_ptr<const getter::DownloadSlice> packages;
  // Their batches, when reserved with the engine (FetchNext).
  getter::ReservedBatch readmesReserved;
  getter::ReservedBatch packagesReserved;
};

class DefaultBiocVersionDownloader : public BiocVersionDownloader {
 public:
  DefaultBiocVersionDownloader(CommandContext& cmd, std::shared_ptr<getter::Downloader> dl,
                               std::string cacheDir);

  util::Status DownloadType(const std::string& biocPath, const std::string& destinationDir,
                            const std::string& schemaVersion, const std::string& majorVersion,
                            const std::string& schemaURL, const metadata::Time& snapshotDate,
                            bool verbose) override;

  // DownloadType in two steps. PlanType stages the checkpoint index and
  // files and works out the lists, with every message up to the count of
  // files (a dry run ends there); FetchType fetches the READMEs and packages
  // and places the index, the checkpoint files and version.txt.
  util::Result<BiocTypePlan> PlanType(const std::string& biocPath,
                                      const std::string& destinationDir,
                                      const std::string& schemaVersion,
                                      const std::string& majorVersion, const std::string& schemaURL,
                                      const metadata::Time& snapshotDate, bool verbose);
  util::Status FetchType(BiocTypePlan& plan);
  // Reserves the plan's packages (and, with `readmesToo`, its READMEs before
  // them) as batches the engine runs later (FetchType), so that they start
  // in the slots the batches before them leave free.
  void FetchNext(BiocTypePlan& plan, bool readmesToo);

 private:
  CommandContext& cmd_;
  std::shared_ptr<getter::Downloader> dl_;
  std::string cacheDir_;
};

class DefaultBiocDownloader : public BiocDownloader {
 public:
  // `http`: the options of the plain GETs of the manifest and config.yaml.
  DefaultBiocDownloader(CommandContext& cmd, std::shared_ptr<getter::Downloader> dl,
                        std::shared_ptr<BiocVersionDownloader> vdl, std::string baseURL,
                        std::string cacheDir, getter::HttpClientOptions http);

  util::Status DownloadVersion(const metadata::BioconductorVersion& version,
                               const std::string& schemaVersion, const std::string& majorVersion,
                               const std::string& schemaURL,
                               const metadata::Time& snapshotDate) override;
  // With the default steps of one type, each type's READMEs and packages
  // start while the type before it ends: the next type is worked out
  // before this one's files are fetched, and its messages are held until
  // this one is done, so that they come in the same order as one type
  // after the other.
  util::Status DownloadVersions(const metadata::BioconductorVersionSlice& versions,
                                const std::string& schemaVersion, const std::string& majorVersion,
                                const std::string& schemaURL, const metadata::Time& snapshotDate,
                                const std::function<void()>& reserveAfter) override;
  util::Result<metadata::BioconductorVersionSlice> GetManifest(
      const std::string& schemaURL) override;
  util::Result<std::string> GetConfigFile(const std::string& schemaURL) override;
  util::Result<std::string> GetMajorVersion(const std::string& schemaVersion) override;
  util::Result<std::map<std::string, metadata::BioconductorVersion>> SelectVersions(
      const metadata::BioconductorVersionSlice& manifest,
      const std::vector<std::string>& versions) override;

 private:
  CommandContext& cmd_;
  std::shared_ptr<getter::Downloader> dl_;
  std::shared_ptr<BiocVersionDownloader> vdl_;
  std::string baseURL_;
  std::string cacheDir_;
  getter::HttpClientOptions http_;
};

// The default steps: a DefaultBiocDownloader over a
// DefaultBiocVersionDownloader.
std::shared_ptr<BiocDownloader> NewDefaultBiocSteps(const BiocStepParts& parts);

// The versions to download: for each requested value, the manifest entry of
// that exact version, or every entry that the alias all, devel or release
// names; keyed by version text, so a version is selected once however often
// it is named. A value that selects nothing fails with "Invalid version <value>".
util::Result<std::map<std::string, metadata::BioconductorVersion>> SelectBiocVersions(
    const metadata::BioconductorVersionSlice& manifest, const std::vector<std::string>& versions);

// The selected versions, newest first.
metadata::BioconductorVersionSlice SortedBiocVersions(
    const std::map<std::string, metadata::BioconductorVersion>& versions);

// Versions and repository types of the manifest become directories below
// the destination and the cache directory. Refuses a version that is not a
// plain file name, and a type that is empty, absolute, or holds a ".."
// element, a "\" or a control character.
util::Status CheckBiocVersionName(std::string_view version);
util::Status CheckBiocType(std::string_view version, std::string_view type);
// The same rules for a whole "version/type" path.
util::Status CheckBiocPath(std::string_view biocPath);

// Unless `dryrun`, creates `baseDir`/`biocPath` and its packages,
// checkpoints and readme sub-directories, with missing parents.
util::Status EnsureBiocDirectories(const std::string& baseDir, const std::string& biocPath,
                                   bool dryrun);

}  // namespace cmd
