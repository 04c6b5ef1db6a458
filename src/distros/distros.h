#pragma once

// The distribution catalogue: the operating systems for which binary packages
// and system requirements are served, the supported R versions, and the build
// image of each pair of distribution and R version. Built into the program,
// and replaceable by the catalogue the sync service publishes (distros.json).

#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "getter/http.h"
#include "sysreqs/system.h"
#include "util/error.h"
#include "util/version.h"

namespace distros {

// One catalogue entry.
struct Distro {
  std::string Name;           // the key of everything else (centos7, windows)
  std::string OS;             // linux, windows, macOS
  std::string BinaryDisplay;  // label of the binary-package group serving this entry
  std::string BinaryUrl;      // that group's name in URLs and configuration
  std::string Display;        // human-readable name
  std::string Distribution;   // centos, redhat, opensuse, sle, ubuntu
  std::string Release;        // 7, 15.2, 22.04, all
  bool SysReqsEnabled = false;
  bool BinariesEnabled = false;  // recomputed from the configured names
  bool Hidden = false;
  bool OfficialVNTL = false;

  bool operator==(const Distro&) const = default;
};

Distro NewDistro(std::string name, std::string os, std::string binaryDisplay, std::string binaryUrl,
                 std::string display, std::string distribution, std::string release,
                 bool sysReqsEnabled, bool binariesEnabled, bool hidden, bool officialVNTL);

// Build images of one entry: image name to the R version it builds.
using ImageVersions = std::map<std::string, util::Version>;
// Entry name to its images; keys in ascending order.
using ImageMap = std::map<std::string, ImageVersions>;

// The part of the catalogue that distros.json replaces.
struct reloadableConfig {
  std::vector<Distro> All;
  std::vector<std::string> LinuxDistributions;
  std::vector<std::string> RVersions;  // major.minor, such as 4.2
  ImageMap Images;
};

class DistroList {
 public:
  virtual ~DistroList() = default;

  // The table, in order.
  virtual std::vector<Distro> All() const = 0;
  // The tag of the catalogue system that best matches `sys` and `rver`, and
  // that system: an exact R version first, else the same major.minor with the
  // highest patch. Empty text and no system when nothing matches.
  virtual std::pair<std::string, std::optional<sysreqs::System>> BestSystemMatch(
      const sysreqs::System& sys, const util::Version& rver) const = 0;
  // The entries whose binaries are enabled, in table order.
  virtual std::vector<Distro> BinariesEnabled() const = 0;
  virtual bool DistroEnabled(std::string_view name) const = 0;
  // The system stored under an image name, a tag or (for its R 3.5 image) an
  // entry name.
  virtual std::optional<sysreqs::System> GetSystem(std::string_view imageOrTag) const = 0;
  virtual std::vector<std::string> LinuxDistributions() const = 0;
  // Like GetSystem, for callers that treat a missing system as no system.
  virtual std::optional<sysreqs::System> MustGetSystem(std::string_view imageOrTag) const = 0;
  virtual std::vector<std::string> RVersions() const = 0;
  // True for an R version (major.minor) of the catalogue or of the built-in
  // list of every supported version.
  virtual bool ValidRVersion(std::string_view rVer) const = 0;
};

class DefaultDistroList : public DistroList {
 public:
  // An empty list: no configured names, no data. UnmarshalJSON fills it.
  DefaultDistroList() = default;

  std::vector<Distro> All() const override;
  std::pair<std::string, std::optional<sysreqs::System>> BestSystemMatch(
      const sysreqs::System& sys, const util::Version& rver) const override;
  std::vector<Distro> BinariesEnabled() const override;
  bool DistroEnabled(std::string_view name) const override;
  std::optional<sysreqs::System> GetSystem(std::string_view imageOrTag) const override;
  std::vector<std::string> LinuxDistributions() const override;
  std::optional<sysreqs::System> MustGetSystem(std::string_view imageOrTag) const override;
  std::vector<std::string> RVersions() const override;
  bool ValidRVersion(std::string_view rVer) const override;

  // The catalogue data as one JSON object: "All", "LinuxDistributions",
  // "RVersions", "Images" (image keys ascending).
  util::Result<std::string> MarshalJSON() const;
  // Replaces the catalogue data from JSON text in one step. Parts the text
  // leaves absent or null get the built-in data. On failure the list keeps
  // its former data.
  util::Status UnmarshalJSON(std::string_view json);

 private:
  friend std::shared_ptr<DefaultDistroList> NewDistroList(std::vector<std::string> names);
  friend util::Result<std::shared_ptr<DistroList>> NewDistroListFromLatestManifest(
      const std::string& addr, const getter::HttpClientOptions& http);

  // UnmarshalJSON for a published catalogue, whose text it takes over (and
  // reads in place when it has room for the parser's padding): a document
  // that is JSON null is an error rather than the built-in data.
  util::Status unmarshalCatalogue(std::string json);
  // That padding: the JSON parser's (checked where it is used).
  static constexpr std::size_t kCataloguePadding = 64;

  // Derives configured names, systems, Linux distributions and binaries
  // flags from cfg_. Called with the write lock held (or before sharing).
  void populate();
  std::optional<sysreqs::System> lookup(std::string_view key) const;

  bool allEnabled_ = false;
  std::vector<std::string> configuredNames_;
  std::vector<std::string> binariesSupported_;
  std::map<std::string, sysreqs::System, std::less<>> systems_;
  mutable std::shared_mutex mu_;
  reloadableConfig cfg_;
};

// A catalogue on the built-in data. `names` are the configured names; the
// single name "all" keeps every entry's binaries flag as the table holds it.
std::shared_ptr<DefaultDistroList> NewDistroList(std::vector<std::string> names);

// Fetches the published catalogue at `addr` (distros.json) with a plain GET
// of the given options.
// Fails on a transport error, on a status other than 200 ("Response status -
// 404 Not Found"), on a body that does not decode, and on a body that is
// JSON null.
util::Result<std::shared_ptr<DistroList>> NewDistroListFromLatestManifest(
    const std::string& addr, const getter::HttpClientOptions& http = {});

// The tag part of an image name: with exactly one colon, the text after it
// without surrounding white space; otherwise the name unchanged.
std::string dockerTag(std::string_view dockerImage);

// The built-in data.
const std::vector<Distro>& BuiltinDistros();
const ImageMap& BuiltinImages();
// The default R versions: 3.4 to 4.2.
const std::vector<std::string>& DefaultSupportedRVersions();
// Every R version accepted whatever the catalogue says: 3.1 to 4.2.
const std::vector<std::string>& AllSupportedRVersions();

}  // namespace distros
