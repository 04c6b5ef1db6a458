#include "getter/sysreqs.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "util/atomic_file.h"
#include "util/fs.h"

namespace getter {
namespace {

std::string backupName(const std::string& path) { return path + ".backup"; }

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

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
  for (auto rule : sysreqsRules) batch.push_back(Download{fmt::format("{}/{}", rulesURL, rule), false, false});
  auto st = TrackedDownload(cmd_, dl_, progress_, batch,
                            TrackedBatch{.destination = staging,
                                         .workers = 1,
                                         .retries = retries_,
                                         .verbose = verbose_,
                                         .quiet = quiet_,
                                         .startMessage = "Downloading system requirement files",
                                         .endMessage = "System requirements downloads complete"});
  if (!st) return st;

  // The present rules become the backups, then the new ones take their
  // place; when a move fails, what was moved goes back.
  std::vector<std::string> files;
  for (auto rule : sysreqsRules) files.push_back(util::JoinPath({rulesDir, rule}));
  std::vector<std::string> backedUp;
  auto putBack = [&] {
    for (const auto& f : backedUp) (void)util::Rename(backupName(f), f);
  };
  for (const auto& file : files) {
    if (!exists(file)) continue;
    if (auto moved = util::Rename(file, backupName(file)); !moved) {
      putBack();
      return moved;
    }
    backedUp.push_back(file);
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    auto placed = util::Rename(util::JoinPath({staging, sysreqsRules[i]}), files[i]);
    if (!placed) {
      putBack();
      return placed;
    }
  }
  return util::SyncDir(rulesDir);
}

}  // namespace getter
