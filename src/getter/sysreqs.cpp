#include "getter/sysreqs.h"

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <vector>

#include "util/atomic_file.h"
#include "util/fs.h"

namespace getter {
namespace {

std::string backupName(const std::string& path) { return path + ".backup"; }

}  // namespace

DefaultSysreqsDownloader::DefaultSysreqsDownloader(Command& cmd, std::shared_ptr<Downloader> dl,
                                                   bool verbose, bool quiet, int retries,
                                                   progressBarFunc progress)
    : cmd_(cmd),
      dl_(std::move(dl)),
      verbose_(verbose),
      quiet_(quiet),
      retries_(retries),
      progress_(std::move(progress)) {}

std::unique_ptr<DefaultSysreqsDownloader> NewSysreqsDownloader(Command& cmd,
                                                               std::shared_ptr<Downloader> dl,
                                                               bool verbose, bool quiet,
                                                               int retries,
                                                               progressBarFunc progress) {
  return std::make_unique<DefaultSysreqsDownloader>(cmd, std::move(dl), verbose, quiet, retries,
                                                    std::move(progress));
}

util::Status DefaultSysreqsDownloader::DownloadSysreqs(const std::string& baseURL,
                                                       const std::string& destination,
                                                       const std::string& rulesVersion) {
  const std::string rulesDir = util::JoinPath({destination, "sysreqs", rulesVersion});
  // A failure shows up as the batch's destination error below.
  (void)util::MakeDirs(rulesDir, 0700);
  // The new rules arrive in a hidden staging directory and replace the
  // present ones only when all three are whole, so that a failed or killed
  // run leaves the previous rules in place.
  const std::string staging = util::JoinPath({rulesDir, std::string(util::kTempPrefix) + "rules"});
  std::error_code ec;
  std::filesystem::remove_all(staging, ec);  // left by a killed run
  (void)util::MakeDirs(staging, 0700);
  dl_->AddTransientDir(staging);
  struct RemoveStaging {
    const std::string& dir;
    ~RemoveStaging() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } removeStaging{staging};

  const std::string rulesURL = fmt::format("{}/sysreqs/{}", baseURL, rulesVersion);
  DownloadSlice batch;
  for (auto rule : sysreqsRules)
    batch.push_back(Download{fmt::format("{}/{}", rulesURL, rule), false, false});
  auto st = TrackedDownload(cmd_, dl_, progress_, batch,
                            TrackedBatch{.destination = staging,
                                         .phase = "rules",
                                         .workers = workers_,
                                         .retries = retries_,
                                         .verbose = verbose_,
                                         .quiet = quiet_,
                                         .startMessage = "Downloading system requirement files",
                                         .endMessage = "System requirements downloads complete"});
  if (!st) return st;

  return PlaceRules(staging, rulesDir);
}

util::Status PlaceRules(const std::string& staging, const std::string& rulesDir,
                        const std::function<void()>& afterStep) {
  auto stepDone = [&] {
    if (afterStep) afterStep();
  };
  std::vector<std::string> files;
  for (auto rule : sysreqsRules) files.push_back(util::JoinPath({rulesDir, rule}));

  // The present rules are copied to their backups, never moved there: the
  // final names keep them meanwhile.
  std::vector<std::optional<mode_t>> backedUp(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    struct stat st {};
    if (::lstat(files[i].c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const mode_t mode = st.st_mode & 07777;
    if (auto copied = util::CopyFile(files[i], backupName(files[i]), mode); !copied) return copied;
    backedUp[i] = mode;
    stepDone();
  }
  // Each new rule replaces the old one in a single rename. When one fails,
  // those already replaced get their previous content back, so that the
  // three stay of one release.
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (auto placed = util::Rename(util::JoinPath({staging, sysreqsRules[i]}), files[i]); !placed) {
      for (std::size_t j = 0; j < i; ++j) {
        if (backedUp[j]) (void)util::CopyFile(backupName(files[j]), files[j], *backedUp[j]);
      }
      return placed;
    }
    stepDone();
  }
  return util::SyncDir(rulesDir);
}

}  // namespace getter
