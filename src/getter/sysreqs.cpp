#include "getter/sysreqs.h"

#include <sys/stat.h>

#include <cerrno>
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

DefaultSysreqsDownloader::~DefaultSysreqsDownloader() {
  if (ahead_.Get() == nullptr) return;
  // The run went no further: its transfers stop before their directory goes.
  ahead_.Drop();
  std::error_code ec;
  std::filesystem::remove_all(aheadStaging_, ec);
  // The directories made for it go too, unless something else is in them.
  const std::filesystem::path rulesDir = std::filesystem::path(aheadStaging_).parent_path();
  if (std::filesystem::remove(rulesDir, ec)) std::filesystem::remove(rulesDir.parent_path(), ec);
}

std::unique_ptr<DefaultSysreqsDownloader> NewSysreqsDownloader(Command& cmd,
                                                               std::shared_ptr<Downloader> dl,
                                                               bool verbose, bool quiet,
                                                               int retries,
                                                               progressBarFunc progress) {
  return std::make_unique<DefaultSysreqsDownloader>(cmd, std::move(dl), verbose, quiet, retries,
                                                    std::move(progress));
}

namespace {

std::string rulesDirOf(const std::string& destination, const std::string& rulesVersion) {
  return util::JoinPath({destination, "sysreqs", rulesVersion});
}

// The new rules arrive in a hidden staging directory and replace the present
// ones only when all three are whole, so that a failed or killed run leaves
// the previous rules in place.
std::string stagingOf(const std::string& rulesDir) {
  return util::JoinPath({rulesDir, std::string(util::kTempPrefix) + "rules"});
}

// An empty staging directory (anything left by a killed run removed).
void freshStaging(Downloader& dl, const std::string& rulesDir, const std::string& staging) {
  // A failure shows up as the batch's destination error.
  (void)util::MakeDirs(rulesDir, 0700);
  std::error_code ec;
  std::filesystem::remove_all(staging, ec);
  (void)util::MakeDirs(staging, 0700);
  dl.AddTransientDir(staging);
}

// Each rule is asked for on every run, with the validator of the rule in
// place: a rule the service answers 304 for is not staged and stays.
std::shared_ptr<const DownloadSlice> rulesList(const std::string& baseURL,
                                               const std::string& rulesVersion,
                                               const std::string& rulesDir) {
  const std::string rulesURL = fmt::format("{}/sysreqs/{}", baseURL, rulesVersion);
  auto list = std::make_shared<DownloadSlice>();
  for (auto rule : sysreqsRules)
    list->push_back(Download{.URL = fmt::format("{}/{}", rulesURL, rule),
                             .SkipCache = true,
                             .Held = util::JoinPath({rulesDir, rule})});
  return list;
}

}  // namespace

void DefaultSysreqsDownloader::Reserve(const std::string& baseURL, const std::string& destination,
                                       const std::string& rulesVersion) {
  const std::string rulesDir = rulesDirOf(destination, rulesVersion);
  ahead_.Drop();
  aheadStaging_ = stagingOf(rulesDir);
  aheadBase_ = baseURL;
  freshStaging(*dl_, rulesDir, aheadStaging_);
  ahead_ =
      dl_->Reserve(rulesList(baseURL, rulesVersion, rulesDir), aheadStaging_, workers_, retries_);
}

util::Status DefaultSysreqsDownloader::DownloadSysreqs(const std::string& baseURL,
                                                       const std::string& destination,
                                                       const std::string& rulesVersion) {
  const std::string rulesDir = rulesDirOf(destination, rulesVersion);
  const std::string staging = stagingOf(rulesDir);
  ReservedBatch reserved = std::move(ahead_);
  std::shared_ptr<const DownloadSlice> list;
  if (!reserved.Held() || aheadStaging_ != staging || aheadBase_ != baseURL) {
    // Not reserved for these rules: the reservation goes, and the batch
    // starts now.
    reserved.Drop();
    freshStaging(*dl_, rulesDir, staging);
    list = rulesList(baseURL, rulesVersion, rulesDir);
  }
  struct RemoveStaging {
    const std::string& dir;
    ~RemoveStaging() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } removeStaging{staging};

  const TrackedBatch batch{.destination = staging,
                           .phase = "rules",
                           .workers = workers_,
                           .retries = retries_,
                           .verbose = verbose_,
                           .quiet = quiet_,
                           .startMessage = "Downloading system requirement files",
                           .endMessage = "System requirements downloads complete"};
  auto st = list ? TrackedDownload(cmd_, dl_, progress_, *list, batch)
                 : TrackedDownload(cmd_, dl_, progress_, reserved, batch);
  if (!st) return st;

  // A rule in place that the whole batch did not stage was answered 304:
  // it is current.
  std::array<bool, sysreqsRules.size()> current{};
  for (std::size_t i = 0; i < sysreqsRules.size(); ++i) {
    struct stat rule {};
    const bool staged =
        ::lstat(util::JoinPath({staging, sysreqsRules[i]}).c_str(), &rule) == 0 || errno != ENOENT;
    current[i] = !staged &&
                 ::lstat(util::JoinPath({rulesDir, sysreqsRules[i]}).c_str(), &rule) == 0 &&
                 S_ISREG(rule.st_mode);
  }
  if (auto placed = PlaceRules(staging, rulesDir, {}, current); !placed) return placed;
  for (std::size_t i = 0; i < sysreqsRules.size(); ++i) {
    if (!current[i])
      dl_->Placed(util::JoinPath({staging, sysreqsRules[i]}),
                  util::JoinPath({rulesDir, sysreqsRules[i]}));
  }
  return {};
}

util::Status PlaceRules(const std::string& staging, const std::string& rulesDir,
                        const std::function<void()>& afterStep,
                        const std::array<bool, sysreqsRules.size()>& current) {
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
    // A backup that holds these bytes already stays as it is.
    if (!util::SameBytes(backupName(files[i]), files[i], st.st_size)) {
      if (auto copied = util::CopyFile(files[i], backupName(files[i]), mode); !copied)
        return copied;
    }
    backedUp[i] = mode;
    stepDone();
  }
  // Each new rule replaces the old one in a single rename. When one fails,
  // those already replaced get their previous content back, so that the
  // three stay of one release. A rule that came back with the bytes it has
  // stays as it is (and so does its record of hashed files).
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string staged = util::JoinPath({staging, sysreqsRules[i]});
    struct stat st {};
    if (current[i] ||
        (::lstat(staged.c_str(), &st) == 0 && util::SameBytes(files[i], staged, st.st_size))) {
      stepDone();
      continue;
    }
    // The staging directory is not flushed as a whole: each new rule
    // reaches stable storage before it takes the final name. (A missing one
    // fails at its rename, which names both paths.)
    auto placed = util::SyncFile(staged);
    if (placed || placed.error().IsNotExist()) placed = util::Rename(staged, files[i]);
    if (!placed) {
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
