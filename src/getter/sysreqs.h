#pragma once

// Download of the system-requirements rules: three files asked for on
// every run (with the validator of the rule in place: a rule that has not
// changed is answered 304 and stays) into a hidden staging directory, then
// put in place, each by one rename, with copies of the previous ones kept
// beside them as backups. A failed run leaves the previous three in place;
// a killed one leaves every rule whole, old or new.

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "getter/downloader.h"
#include "getter/progress.h"
#include "getter/reserved_batch.h"
#include "util/error.h"

namespace getter {

// The rule files, in the order they are fetched.
inline constexpr std::array<std::string_view, 3> sysreqsRules = {
    "latest.tar.gz", "latest_checksum.txt", "latest_git_sha.txt"};

class DefaultSysreqsDownloader {
 public:
  DefaultSysreqsDownloader(Command& cmd, std::shared_ptr<Downloader> dl, bool verbose, bool quiet,
                           int retries, progressBarFunc progress);
  // Rules reserved and never fetched leave nothing behind.
  ~DefaultSysreqsDownloader();
  DefaultSysreqsDownloader(const DefaultSysreqsDownloader&) = delete;
  DefaultSysreqsDownloader& operator=(const DefaultSysreqsDownloader&) = delete;

  // Fetches the rules of `rulesVersion` from `baseURL`/sysreqs/`rulesVersion`
  // into `destination`/sysreqs/`rulesVersion`.
  util::Status DownloadSysreqs(const std::string& baseURL, const std::string& destination,
                               const std::string& rulesVersion);
  // Reserves the rules' batch with the engine (Downloader::Reserve), so that
  // they start in the slots the batches before them leave free; a later
  // DownloadSysreqs with the same arguments runs it. Nothing is renamed
  // into place before then.
  void Reserve(const std::string& baseURL, const std::string& destination,
               const std::string& rulesVersion);
  // How many of the rule files may be in flight at once (default 1).
  void SetWorkers(int workers) { workers_ = workers; }

 private:
  Command& cmd_;
  std::shared_ptr<Downloader> dl_;
  bool verbose_;
  bool quiet_;
  int retries_;
  progressBarFunc progress_;
  int workers_ = 1;
  // The batch reserved, the staging directory it goes into and the base
  // URL it comes from.
  ReservedBatch ahead_;
  std::string aheadStaging_;
  std::string aheadBase_;
};

// Puts the three staged rule files (sysreqsRules, in `staging`) in place in
// `rulesDir`. Each rule present there is first copied beside itself as
// "<name>.backup" through the atomic writer; then each staged file is renamed
// over its final name, unless the file there holds the same bytes, which
// stays as it is. So every final name holds a whole file, the previous
// one or the new one, at every moment a run may be killed. When a rename
// fails, the rules already replaced get their previous content back from the
// backups. `afterStep`, when given, is called after each change on disk,
// with the directory as a kill at that moment would leave it (tests). A
// rule marked `current` (the service answered 304 for the one in place) is
// not staged, and the one in place stays.
util::Status PlaceRules(const std::string& staging, const std::string& rulesDir,
                        const std::function<void()>& afterStep = {},
                        const std::array<bool, sysreqsRules.size()>& current = {});

std::unique_ptr<DefaultSysreqsDownloader> NewSysreqsDownloader(Command& cmd,
                                                               std::shared_ptr<Downloader> dl,
                                                               bool verbose, bool quiet,
                                                               int retries,
                                                               progressBarFunc progress);

}  // namespace getter
