#include "getter/sysreqs.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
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

util::Status rename(const std::string& from, const std::string& to) { return util::Rename(from, to); }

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

  const std::string rulesURL = fmt::format("{}/sysreqs/{}", baseURL, rulesVersion);
  DownloadSlice batch;
  std::vector<std::string> files;
  for (auto rule : sysreqsRules) {
    batch.push_back(Download{fmt::format("{}/{}", rulesURL, rule), false, false});
    files.push_back(util::JoinPath({rulesDir, rule}));
  }

  auto restore = [&] {
    for (const auto& file : files) (void)rename(backupName(file), file);
  };

  // Move the present copies aside, so that all three are fetched afresh.
  std::vector<std::string> moved;
  for (const auto& file : files) {
    if (!exists(file)) continue;
    if (auto st = rename(file, backupName(file)); !st) {
      // Put back what was already moved, so that the old rules stay usable.
      for (const auto& m : moved) (void)rename(backupName(m), m);
      return st;
    }
    moved.push_back(file);
  }

  auto st = TrackedDownload(cmd_, dl_, progress_, batch,
                            TrackedBatch{.destination = rulesDir,
                                         .workers = 1,
                                         .retries = retries_,
                                         .verbose = verbose_,
                                         .quiet = quiet_,
                                         .startMessage = "Downloading system requirement files",
                                         .endMessage = "System requirements downloads complete"});
  if (!st) {
    restore();
    return st;
  }
  return {};
}

}  // namespace getter
