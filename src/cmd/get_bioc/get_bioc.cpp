// get bioconductor: checks, set-up, the choice of schema, major version and
// Bioconductor versions, the per-version downloads (newest first), then the
// supported-systems list, the system-requirements rules and config.yaml.

#include "cmd/get_bioc/get_bioc.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <sstream>
#include <streambuf>
#include <vector>

#include "cmd/run/destination_lock.h"
#include "cmd/run/engine.h"
#include "cmd/run/flags.h"
#include "cmd/run/messages.h"
#include "cmd/run/output_failure.h"
#include "cmd/run/paths.h"
#include "cmd/run/plain_name.h"
#include "cmd/run/progress.h"
#include "cmd/run/schema.h"
#include "config/distros_url.h"
#include "getter/http.h"
#include "getter/sysreqs.h"
#include "manifest/bioc_version.h"
#include "util/atomic_file.h"
#include "util/fs.h"
#include "util/interrupt.h"

namespace cmd {

util::Result<std::map<std::string, metadata::BioconductorVersion>> SelectBiocVersions(
    const metadata::BioconductorVersionSlice& manifest, const std::vector<std::string>& versions) {
  std::map<std::string, metadata::BioconductorVersion> selected;
  for (const auto& v : versions) {
    bool found = false;
    for (const auto& mv : manifest) {
      if (v == mv.Version) {
        selected[v] = mv;
        found = true;
        break;
      }
      if (v == "all" || (v == "devel" && mv.Devel) || (v == "release" && mv.Release)) {
        selected[mv.Version] = mv;
        found = true;
      }
    }
    if (!found) return util::Failf("Invalid version {}", v);
  }
  return selected;
}

metadata::BioconductorVersionSlice SortedBiocVersions(
    const std::map<std::string, metadata::BioconductorVersion>& versions) {
  metadata::BioconductorVersionSlice sorted;
  sorted.reserve(versions.size());
  for (const auto& [text, version] : versions) sorted.push_back(version);
  metadata::SortBioconductorVersions(sorted);
  return sorted;
}

DefaultBiocDownloader::DefaultBiocDownloader(CommandContext& cmd,
                                             std::shared_ptr<getter::Downloader> dl,
                                             std::shared_ptr<BiocVersionDownloader> vdl,
                                             std::string baseURL, std::string cacheDir,
                                             getter::HttpClientOptions http)
    : cmd_(cmd),
      dl_(std::move(dl)),
      vdl_(std::move(vdl)),
      baseURL_(std::move(baseURL)),
      cacheDir_(std::move(cacheDir)),
      http_(std::move(http)) {}

util::Result<std::string> DefaultBiocDownloader::GetMajorVersion(const std::string& schemaVersion) {
  const Settings& s = cmd_.Settings();
  const std::string versionURL = fmt::format("{}/bioc/{}/version.txt", baseURL_, schemaVersion);
  if (auto st = dl_->Download({{versionURL, false, true}}, cacheDir_, 1, s.retries, false); !st)
    return std::unexpected(st.error());
  auto major = ReadMajorVersion(cacheDir_);
  if (!major) return major;
  if (!s.majorOverride.empty()) return s.majorOverride;
  return major;
}

namespace {

// GET of a small file of the schema with a plain client: the proxy, the run's
// download budget, no time limit. The text has room for `spare` more bytes.
util::Result<std::string> getSchemaFile(const std::string& addr,
                                        const getter::HttpClientOptions& http,
                                        std::size_t spare = 0) {
  auto resp = getter::HttpGet(addr, http, spare);
  if (!resp) return std::unexpected(util::Wrapf(resp.error(), "Error getting {}", addr));
  if (resp->status != 200)
    return util::Failf("Unexpected status code {} when getting {}", resp->status, addr);
  return std::move(resp->body);
}

}  // namespace

util::Result<metadata::BioconductorVersionSlice> DefaultBiocDownloader::GetManifest(
    const std::string& schemaURL) {
  const std::string addr = fmt::format("{}/bioconductor.json", schemaURL);
  auto body = getSchemaFile(addr, http_, metadata::kJsonPadding);
  if (!body) return std::unexpected(body.error());
  auto manifest = metadata::DecodeBioconductorManifestInPlace(std::move(*body));
  if (!manifest) {
    return std::unexpected(util::Wrapf(manifest.error(), "Error decoding manifest from {}", addr));
  }
  return manifest;
}

util::Result<std::string> DefaultBiocDownloader::GetConfigFile(const std::string& schemaURL) {
  return getSchemaFile(fmt::format("{}/config.yaml", schemaURL), http_);
}

util::Result<std::map<std::string, metadata::BioconductorVersion>>
DefaultBiocDownloader::SelectVersions(const metadata::BioconductorVersionSlice& manifest,
                                      const std::vector<std::string>& versions) {
  return SelectBiocVersions(manifest, versions);
}

util::Status DefaultBiocDownloader::DownloadVersion(const metadata::BioconductorVersion& version,
                                                    const std::string& schemaVersion,
                                                    const std::string& majorVersion,
                                                    const std::string& schemaURL,
                                                    const metadata::Time& snapshotDate) {
  const Settings& s = cmd_.Settings();
  for (const auto& type : version.Types) {
    if (util::InterruptSignal() != 0) return util::Fail("interrupted");
    const std::string biocPath = util::CleanPath(version.Version + "/" + type);
    if (auto st = vdl_->DownloadType(biocPath, s.destination, schemaVersion, majorVersion,
                                     schemaURL, snapshotDate, s.verboseMode);
        !st) {
      return st;
    }
  }
  return {};
}

util::Status BiocDownloader::DownloadVersions(const metadata::BioconductorVersionSlice& versions,
                                              const std::string& schemaVersion,
                                              const std::string& majorVersion,
                                              const std::string& schemaURL,
                                              const metadata::Time& snapshotDate,
                                              const std::function<void()>& /*reserveAfter*/) {
  for (const auto& version : versions) {
    if (auto st = DownloadVersion(version, schemaVersion, majorVersion, schemaURL, snapshotDate);
        !st)
      return st;
  }
  return {};
}

namespace {

// What the command prints while it is held back: the display and the
// messages, kept in the order they were written, printed later on their
// own streams in that order (a phase's heading before its progress lines).
class HeldOutput {
 public:
  explicit HeldOutput(CommandContext& cmd) : cmd_(cmd), out_(&cmd.Out()), err_(&cmd.Err()) {
    cmd_.SetStreams(heldOut_, heldErr_);
  }
  ~HeldOutput() { Release(); }
  HeldOutput(const HeldOutput&) = delete;
  HeldOutput& operator=(const HeldOutput&) = delete;

  // Output goes where it went before; what was held stays held.
  void Release() {
    if (released_) return;
    released_ = true;
    cmd_.SetStreams(*out_, *err_);
  }
  // Prints what was held.
  void Print() {
    Release();
    std::lock_guard lock(cmd_.OutputMutex());
    std::lock_guard held(mu_);
    for (const Segment& segment : segments_) {
      WriteOutput(segment.toErr ? *err_ : *out_,
                  [&](std::ostream& stream) { stream << segment.text << std::flush; });
    }
  }

 private:
  struct Segment {
    bool toErr;
    std::string text;
  };
  // A stream buffer that adds what is written to the shared, ordered list.
  class Recorder : public std::streambuf {
   public:
    Recorder(HeldOutput& owner, bool toErr) : owner_(owner), toErr_(toErr) {}

   protected:
    int_type overflow(int_type c) override {
      if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
      const char ch = traits_type::to_char_type(c);
      owner_.record(toErr_, &ch, 1);
      return c;
    }
    std::streamsize xsputn(const char* text, std::streamsize n) override {
      owner_.record(toErr_, text, static_cast<std::size_t>(n));
      return n;
    }

   private:
    HeldOutput& owner_;
    bool toErr_;
  };

  void record(bool toErr, const char* text, std::size_t n) {
    std::lock_guard lock(mu_);
    if (segments_.empty() || segments_.back().toErr != toErr) segments_.push_back({toErr, ""});
    segments_.back().text.append(text, n);
  }

  CommandContext& cmd_;
  std::ostream* out_;
  std::ostream* err_;
  std::mutex mu_;
  std::vector<Segment> segments_;
  Recorder outRecorder_{*this, false};
  Recorder errRecorder_{*this, true};
  std::ostream heldOut_{&outRecorder_};
  std::ostream heldErr_{&errRecorder_};
  bool released_ = false;
};

}  // namespace

util::Status DefaultBiocDownloader::DownloadVersions(
    const metadata::BioconductorVersionSlice& versions, const std::string& schemaVersion,
    const std::string& majorVersion, const std::string& schemaURL,
    const metadata::Time& snapshotDate, const std::function<void()>& reserveAfter) {
  const Settings& s = cmd_.Settings();
  auto steps = std::dynamic_pointer_cast<DefaultBiocVersionDownloader>(vdl_);
  // A dry run fetches nothing a type could overlap.
  if (!steps || s.dryrun)
    return BiocDownloader::DownloadVersions(versions, schemaVersion, majorVersion, schemaURL,
                                            snapshotDate);
  std::vector<std::string> paths;
  for (const auto& version : versions) {
    for (const auto& type : version.Types)
      paths.push_back(util::CleanPath(version.Version + "/" + type));
  }
  auto plan = [&](std::size_t i) {
    return steps->PlanType(paths[i], s.destination, schemaVersion, majorVersion, schemaURL,
                           snapshotDate, s.verboseMode);
  };
  if (paths.empty()) return {};
  if (util::InterruptSignal() != 0) return util::Fail("interrupted");
  auto current = plan(0);
  if (!current) return util::Fail(current.error());
  steps->FetchNext(*current, true);
  for (std::size_t i = 1; i < paths.size(); ++i) {
    // The next type is worked out now (its checkpoint files arrive while
    // this type's READMEs start) and its files named after this type's, so
    // that they start while this type's last files arrive. What it prints
    // waits for its turn; so does its error, which ends the run only after
    // this type is whole, as it would one type after the other.
    HeldOutput held(cmd_);
    auto next = plan(i);
    held.Release();
    if (next) steps->FetchNext(*next, true);
    if (auto st = steps->FetchType(*current); !st) return st;
    if (util::InterruptSignal() != 0) return util::Fail("interrupted");
    held.Print();
    if (!next) return util::Fail(next.error());
    current = std::move(next);
  }
  if (reserveAfter) reserveAfter();
  return steps->FetchType(*current);
}

namespace {

// Writes `conf` unchanged to `configDir`/config.yaml.
util::Status storeConfigFile(const std::string& configDir, const std::string& conf) {
  if (auto st = util::MakeDirs(configDir, kDirPerm); !st) {
    return util::Fail(util::Wrapf(st.error(), "Error creating config file path {}", configDir));
  }
  const std::string configPath = util::JoinPath({configDir, "config.yaml"});
  auto file = util::AtomicFile::Create(configPath, 0666);
  if (!file) {
    const auto& err = file.error();
    return util::Fail(util::Wrapf(err, "Error creating config file at {}", configPath));
  }
  auto written = file->Write(conf);
  if (written) written = file->Commit();
  if (!written) {
    const auto& err = written.error();
    return util::Fail(util::Wrapf(err, "Error writing to config file at {}", configPath));
  }
  return {};
}

}  // namespace

std::shared_ptr<BiocDownloader> NewDefaultBiocSteps(const BiocStepParts& parts) {
  auto vdl = std::make_shared<DefaultBiocVersionDownloader>(parts.cmd, parts.dl, parts.cacheDir);
  return std::make_shared<DefaultBiocDownloader>(parts.cmd, parts.dl, vdl, parts.baseURL,
                                                 parts.cacheDir, parts.http);
}

namespace {

// The checks of the flags, which need no service; the starting snapshot's
// date (zero without one).
util::Result<metadata::Time> checkFlags(CommandContext& cmd) {
  const Settings& s = cmd.Settings();
  if (auto st = CheckDestinationAndVersion(s); !st) return std::unexpected(st.error());
  if (s.workerCount < 1 || s.workerCount > 10) return util::Fail("The concurrency must be 1-10");
  if (s.retries < 1 || s.retries > 15) return util::Fail("The number of retries must be 1-15");
  if (auto rate = CheckLimitRate(s.limitRate); !rate) return std::unexpected(rate.error());
  metadata::Time snapshotDate;
  if (!s.snapshot.empty()) {
    WarnIncrementalUpdate(cmd, "validate bioconductor");
    auto date = ParseSnapshotDate("starting", s.snapshot);
    if (!date) return std::unexpected(date.error());
    snapshotDate = *date;
  }
  if (auto st = CheckVersionValue(s); !st) return std::unexpected(st.error());
  return snapshotDate;
}

// The staging directory of the run: --cache-dir, which must exist, or a
// new temporary directory that `tempCache` holds.
util::Result<std::string> stagingDirectory(const Settings& s, util::TempDir& tempCache) {
  if (s.cacheDir.empty()) {
    auto dir = util::TempDir::Create("keldane-pm");
    if (!dir)
      return util::Fail(util::Error::Wrap("Could not create a cache directory", dir.error()));
    tempCache = std::move(*dir);
    return tempCache.Path();
  }
  struct stat st {};
  if (::stat(s.cacheDir.c_str(), &st) != 0) {
    return util::Fail(
        util::Error::Summary(fmt::format("Could not locate cache directory {}", s.cacheDir),
                             util::Error::System("stat", s.cacheDir, errno)));
  }
  return s.cacheDir;
}

// The versions to download, newest first, of those the manifest at
// `schemaURL` offers.
util::Result<metadata::BioconductorVersionSlice> chooseVersions(const Settings& s,
                                                                BiocDownloader& biocDl,
                                                                const std::string& schemaURL) {
  const std::vector<std::string> versions =
      s.biocVersions.empty() ? std::vector<std::string>{"all"} : s.biocVersions;
  auto manifest = biocDl.GetManifest(schemaURL);
  if (!manifest) return util::Fail(manifest.error());
  auto downloadVersions = biocDl.SelectVersions(*manifest, versions);
  if (!downloadVersions) return util::Fail(downloadVersions.error());

  auto sortedVersions = SortedBiocVersions(*downloadVersions);
  // Versions and types name directories below the destination and the
  // cache directory: refuse any that could lead elsewhere before anything
  // is written for them.
  for (const auto& version : sortedVersions) {
    if (auto st = CheckBiocVersionName(version.Version); !st) return std::unexpected(st.error());
    for (const auto& type : version.Types) {
      if (auto st = CheckBiocType(version.Version, type); !st) return std::unexpected(st.error());
    }
  }
  return sortedVersions;
}

// The list of supported systems and the system-requirements rules, which a
// run fetches after its versions.
class SystemsAndRules {
 public:
  // The list comes from the run's own base URL, so that a mirror given with
  // --base-url serves it too.
  SystemsAndRules(CommandContext& cmd, std::shared_ptr<getter::Downloader> dl,
                  const std::string& baseURL)
      : cmd_(cmd),
        s_(cmd.Settings()),
        dl_(std::move(dl)),
        baseURL_(baseURL),
        distrosURL_(config::GetDistrosURL(baseURL, "v1")),
        distrosDir_(util::JoinPath({s_.destination, "distros", "v1"})),
        distrosList_(std::make_shared<const getter::DownloadSlice>(
            getter::DownloadSlice{{.URL = distrosURL_.value_or(""), .SkipCache = true}})),
        rulesVersion_(s_.rulesOverride.empty() ? "v1" : s_.rulesOverride),
        rules_(cmd, dl_, s_.verboseMode, s_.quietMode, s_.retries, ProgressBar) {}

  // Reserves both as batches, so that they start while the last packages
  // arrive.
  void Reserve() {
    if (s_.dryrun || !distrosURL_ || !util::MakeDirs(distrosDir_, kDirPerm)) return;
    distrosReserved_ = dl_->Reserve(distrosList_, distrosDir_, 1, s_.retries);
    rules_.Reserve(baseURL_, s_.destination, rulesVersion_);
  }

  util::Status Download() {
    cmd_.Println("Downloading the list of supported operating systems and R version");
    if (auto st = util::MakeDirs(distrosDir_, kDirPerm); !st) return st;
    if (!distrosURL_) return util::Fail(distrosURL_.error());
    auto st = distrosReserved_.Get() != nullptr
                  ? dl_->Run(distrosReserved_, s_.verboseMode)
                  : dl_->Download(*distrosList_, distrosDir_, 1, s_.retries, s_.verboseMode);
    if (!st) return st;
    cmd_.Println("Supported operating systems and R version download complete");
    return rules_.DownloadSysreqs(baseURL_, s_.destination, rulesVersion_);
  }

 private:
  CommandContext& cmd_;
  const Settings& s_;
  std::shared_ptr<getter::Downloader> dl_;
  std::string baseURL_;
  util::Result<std::string> distrosURL_;
  std::string distrosDir_;
  std::shared_ptr<const getter::DownloadSlice> distrosList_;
  std::string rulesVersion_;
  getter::DefaultSysreqsDownloader rules_;
  getter::ReservedBatch distrosReserved_;  // declared last: dropped first
};

// What the run fetches once its steps are set up: the major version, the
// versions chosen (newest first), the list of systems, the rules and
// config.yaml of the schema `schemaVersion`.
util::Status fetchAll(CommandContext& cmd, BiocDownloader& biocDl,
                      const std::shared_ptr<getter::Downloader>& dl, const std::string& baseURL,
                      const std::string& schemaVersion, const metadata::Time& snapshotDate) {
  const Settings& s = cmd.Settings();
  auto major = biocDl.GetMajorVersion(schemaVersion);
  if (!major) return util::Fail(major.error());
  // The major version names directories in the destination and the cache.
  if (auto st = CheckPlainFileName("major version", *major); !st) return st;
  const std::string schemaURL =
      fmt::format("{}/{}/{}", fmt::format("{}/bioc", baseURL), schemaVersion, *major);
  auto versions = chooseVersions(s, biocDl, schemaURL);
  if (!versions) return std::unexpected(versions.error());

  SystemsAndRules systemsAndRules(cmd, dl, baseURL);
  if (auto st = biocDl.DownloadVersions(*versions, schemaVersion, *major, schemaURL, snapshotDate,
                                        [&] { systemsAndRules.Reserve(); });
      !st)
    return st;
  if (s.dryrun) return {};
  if (auto st = systemsAndRules.Download(); !st) return st;
  auto conf = biocDl.GetConfigFile(schemaURL);
  if (!conf) return util::Fail(conf.error());
  return storeConfigFile(util::JoinPath({s.destination, "bioc", schemaVersion, *major}), *conf);
}

}  // namespace

util::Status RunGetBioc(CommandContext& cmd, const std::vector<std::string>&) {
  const Settings& s = cmd.Settings();
  auto snapshotDate = checkFlags(cmd);
  if (!snapshotDate) return std::unexpected(snapshotDate.error());

  cmd.SilenceUsage();
  std::string baseURL = s.baseURLBioc;
  if (baseURL.ends_with('/')) baseURL.pop_back();
  auto schema = manifest::BiocVersion(s.vntlVersion);
  if (!schema) return util::Fail(schema.error());
  const std::string schemaVersion = s.schemaOverride.empty() ? *schema : s.schemaOverride;

  // Held until the command returns; a dry run writes nothing into the
  // destination. The checks above need no service: a version this program
  // cannot serve is refused before the destination is made.
  auto lock = LockForGet(cmd, !s.dryrun);
  if (!lock) return std::unexpected(lock.error());
  if (!s.dryrun) {
    if (auto st = util::MakeDirs(util::JoinPath({s.destination, "pypi"}), kDirPerm); !st) return st;
  }

  // Declared before the steps, so that the steps referring to it are
  // released first.
  util::TempDir tempCache;
  auto cacheDir = stagingDirectory(s, tempCache);
  if (!cacheDir) return std::unexpected(cacheDir.error());

  // One download budget for every transfer of the run.
  const getter::HttpClientOptions http = PlainHttpOptions(s);
  auto dl = NewDownloader(cmd, http);
  ManifestAtEnd writeManifest(cmd, !s.dryrun);
  // The staging files in a temporary cache go with it: the size cache keeps
  // no entries for them.
  if (!tempCache.Path().empty()) dl->AddTransientDir(tempCache.Path());
  const BiocStepParts parts{cmd, dl, baseURL, *cacheDir, http};
  const auto& makeSteps = cmd.Services().makeBiocSteps;
  const std::shared_ptr<BiocDownloader> biocDl =
      makeSteps ? makeSteps(parts) : NewDefaultBiocSteps(parts);
  return fetchAll(cmd, *biocDl, dl, baseURL, schemaVersion, *snapshotDate);
}

}  // namespace cmd
