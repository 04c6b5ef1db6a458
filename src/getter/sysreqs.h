#pragma once

// Download of the system-requirements rules: three files fetched anew on
// every run into a hidden staging directory, then put in place together,
// with the previous copies kept beside them as backups. A failed or killed
// run leaves the previous three in place.

#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "getter/downloader.h"
#include "getter/progress.h"
#include "util/error.h"

namespace getter {

// The rule files, in the order they are fetched.
inline constexpr std::array<std::string_view, 3> sysreqsRules = {
    "latest.tar.gz", "latest_checksum.txt", "latest_git_sha.txt"};

class DefaultSysreqsDownloader {
 public:
  DefaultSysreqsDownloader(Command& cmd, std::shared_ptr<Downloader> dl, bool verbose, bool quiet,
                           int retries, progressBarFunc progress);

  // Fetches the rules of `rulesVersion` from `baseURL`/sysreqs/`rulesVersion`
  // into `destination`/sysreqs/`rulesVersion`.
  util::Status DownloadSysreqs(const std::string& baseURL, const std::string& destination,
                               const std::string& rulesVersion);

 private:
  Command& cmd_;
  std::shared_ptr<Downloader> dl_;
  bool verbose_;
  bool quiet_;
  int retries_;
  progressBarFunc progress_;
};

std::unique_ptr<DefaultSysreqsDownloader> NewSysreqsDownloader(Command& cmd,
                                                               std::shared_ptr<Downloader> dl,
                                                               bool verbose, bool quiet,
                                                               int retries,
                                                               progressBarFunc progress);

}  // namespace getter
