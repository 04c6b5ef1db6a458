/*
 * Turns the catalogue tables into lookups: from an image name, tag or entry name to a system, and
 * from a name to whether it is configured. populate() derives this state from cfg_, so it has to
 * run after each replacement of cfg_. The queries then read the derived state under a shared lock
 * on mu_ and return copies, which stay valid when the catalogue is replaced later. A list starts
 * either from the built-in data or from a fetched manifest.
 */
#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "distros/distros.h"
#include "getter/http.h"

namespace distros {

namespace {

bool contains(const std::vector<std::string>& list, std::string_view value) {
  return std::ranges::find(list, value) != list.end();
}

}  // namespace

std::string dockerTag(std::string_view dockerImage) {
  std::size_t colon = dockerImage.find(':');
  // A registry port adds a second colon, so "host:5000/r:3.5-centos7" comes back whole, while "r:
  // 3.5-centos7 " gives "3.5-centos7".
  if (colon == std::string_view::npos ||
      dockerImage.find(':', colon + 1) != std::string_view::npos) {
    return std::string(dockerImage);
  }
  std::string_view tag = dockerImage.substr(colon + 1);
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  std::size_t first = tag.find_first_not_of(kSpace);
  // Nothing but white space follows the colon. Without this test npos would reach substr() as the
  // start, which throws.
  if (first == std::string_view::npos) return "";
  std::size_t last = tag.find_last_not_of(kSpace);
  return std::string(tag.substr(first, last - first + 1));
}

std::shared_ptr<DefaultDistroList> NewDistroList(std::vector<std::string> names) {
  auto list = std::make_shared<DefaultDistroList>();
  // The word counts only when it stands alone: in {"all", "centos7"} it is compared like an
  // ordinary name.
  list->allEnabled_ = names.size() == 1 && names[0] == "all";
  list->binariesSupported_ = names;
  list->configuredNames_ = std::move(names);
  list->cfg_.All = BuiltinDistros();
  list->cfg_.RVersions = DefaultSupportedRVersions();
  list->cfg_.Images = BuiltinImages();
  // LinuxDistributions is still empty here; populate() collects it from the entries that have a
  // 3.5 image.
  list->populate();
  return list;
}

void DefaultDistroList::populate() {
  // Starting again from binariesSupported_ keeps names derived from a former catalogue from piling
  // up when this runs once more.
  configuredNames_ = binariesSupported_;
  systems_.clear();

  for (const Distro& d : cfg_.All) {
    auto images = cfg_.Images.find(d.Name);
    if (images == cfg_.Images.end()) continue;
    for (const auto& [image, rver] : images->second) {
      std::string tag = dockerTag(image);
      sysreqs::System sys{.Name = d.Name,
                          .OS = d.OS,
                          .Distribution = d.Distribution,
                          .Release = d.Release,
                          .Validate = false,
                          .Architecture = "",
                          .RVersion = rver,
                          .Tag = tag};
      // For entry centos7, the image "r:3.5-centos7" ends up under three keys: the image name,
      // "3.5-centos7" and "centos7". When two images share a tag, the later one takes over the
      // tag's key.
      systems_.insert_or_assign(image, sys);
      systems_.insert_or_assign(tag, sys);
      if (tag == fmt::format("3.5-{}", d.Name)) {
        systems_.insert_or_assign(d.Name, sys);
        configuredNames_.push_back(d.Name);
        // A published catalogue may list the name already, so it is added just once.
        if (!contains(cfg_.LinuxDistributions, d.Name)) cfg_.LinuxDistributions.push_back(d.Name);
      }
      if (tag == "3.5-win") {
        systems_.insert_or_assign(d.Name, sys);
        configuredNames_.push_back(d.Name);
      }
      if (d.BinariesEnabled) configuredNames_.push_back(tag);
    }
  }

  if (!allEnabled_) {
    for (Distro& d : cfg_.All) {
      d.BinariesEnabled =
          contains(binariesSupported_, d.Name) || contains(binariesSupported_, d.BinaryUrl);
    }
  }
}

std::vector<Distro> DefaultDistroList::All() const {
  std::shared_lock lock(mu_);
  return cfg_.All;
}

std::pair<std::string, std::optional<sysreqs::System>> DefaultDistroList::BestSystemMatch(
    const sysreqs::System& sys, const util::Version& rver) const {
  std::shared_lock lock(mu_);
  const sysreqs::System* candidate = nullptr;
  for (const auto& [key, s] : systems_) {
    if (s.OS != sys.OS || s.Distribution != sys.Distribution || s.Release != sys.Release ||
        s.Architecture != sys.Architecture) {
      continue;
    }
    if (s.RVersion.Equals(rver)) return {s.Tag, s};
    // With 4.1.1 and 4.1.3 stored, a request for 4.1.2 gives 4.1.3. Among equal patches the first
    // in key order stays. The pointer remains good because the shared lock holds off changes to
    // systems_.
    if (s.RVersion.Major == rver.Major && s.RVersion.Minor == rver.Minor &&
        (candidate == nullptr || s.RVersion.Patch > candidate->RVersion.Patch)) {
      candidate = &s;
    }
  }
  if (candidate == nullptr) return {"", std::nullopt};
  return {candidate->Tag, *candidate};
}

std::vector<Distro> DefaultDistroList::BinariesEnabled() const {
  std::shared_lock lock(mu_);
  std::vector<Distro> out;
  std::ranges::copy_if(cfg_.All, std::back_inserter(out),
                       [](const Distro& d) { return d.BinariesEnabled; });
  return out;
}

bool DefaultDistroList::DistroEnabled(std::string_view name) const {
  std::shared_lock lock(mu_);
  return contains(configuredNames_, name);
}

// The caller holds mu_. The map's std::less<> allows the search by string_view without building a
// string.
std::optional<sysreqs::System> DefaultDistroList::lookup(std::string_view key) const {
  auto it = systems_.find(key);
  if (it == systems_.end()) return std::nullopt;
  return it->second;
}

std::optional<sysreqs::System> DefaultDistroList::GetSystem(std::string_view imageOrTag) const {
  std::shared_lock lock(mu_);
  return lookup(imageOrTag);
}

std::optional<sysreqs::System> DefaultDistroList::MustGetSystem(std::string_view imageOrTag) const {
  std::shared_lock lock(mu_);
  return lookup(imageOrTag);
}

std::vector<std::string> DefaultDistroList::LinuxDistributions() const {
  std::shared_lock lock(mu_);
  return cfg_.LinuxDistributions;
}

std::vector<std::string> DefaultDistroList::RVersions() const {
  std::shared_lock lock(mu_);
  return cfg_.RVersions;
}

bool DefaultDistroList::ValidRVersion(std::string_view rVer) const {
  std::shared_lock lock(mu_);
  return contains(cfg_.RVersions, rVer) || contains(AllSupportedRVersions(), rVer);
}

util::Result<std::shared_ptr<DistroList>> NewDistroListFromLatestManifest(
    const std::string& addr, const getter::HttpClientOptions& http) {
  auto list = std::make_shared<DefaultDistroList>();
  // The padding is the room unmarshalCatalogue() needs behind the text; with less, it has to
  // reallocate the body before parsing.
  auto response = getter::HttpGet(addr, http, DefaultDistroList::kCataloguePadding);
  if (!response) return std::unexpected(response.error());
  if (response->status != 200) return util::Failf("Response status - {}", response->statusText);
  if (auto status = list->unmarshalCatalogue(std::move(response->body)); !status) {
    return std::unexpected(status.error());
  }
  return list;
}

}  // namespace distros
