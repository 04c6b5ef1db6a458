// The catalogue compiled into the program.

#include <fmt/format.h>

#include "distros/distros.h"

namespace distros {

namespace {

// Repository of the Linux build images; the images are only looked up by the
// names the catalogue itself holds.
constexpr const char* kLinuxImageRepo = "registry.vantrel.com/vntl-builder/builder";
constexpr const char* kWindowsImageRepo = "keldane/r-builder-images-win";

// One R release line: shortText is matched against the range bounds in imagesFor and becomes part
// of the image tag, while version is the full number stored with each image.
struct RRelease {
  const char* shortText;
  util::Version version;
};

// Built-in R versions, oldest first.
const std::vector<RRelease>& rReleases() {
  // The order matters: imagesFor takes a contiguous run of this list, and AllSupportedRVersions
  // returns its versions in the same order. A new release therefore goes at the end.
  static const std::vector<RRelease> releases = {
      {"3.1", util::NewVersion(3, 1, 3)}, {"3.2", util::NewVersion(3, 2, 5)},
      {"3.3", util::NewVersion(3, 3, 3)}, {"3.4", util::NewVersion(3, 4, 4)},
      {"3.5", util::NewVersion(3, 5, 3)}, {"3.6", util::NewVersion(3, 6, 3)},
      {"4.0", util::NewVersion(4, 0, 5)}, {"4.1", util::NewVersion(4, 1, 0)},
      {"4.2", util::NewVersion(4, 2, 0)},
  };
  return releases;
}

// The images of one entry for the R versions from `oldest` to `newest`
// (major.minor texts).
ImageVersions imagesFor(const std::string& repo, const std::string& suffix, std::string_view oldest,
                        std::string_view newest) {
  ImageVersions images;
  // Both bounds are inclusive and are found by exact text. From "3.4" to "4.1" the loop skips 3.1
  // to 3.3, adds 3.4, 3.5, 3.6, 4.0 and 4.1, then stops. An `oldest` that is not in the list gives
  // an empty map; an unknown `newest` lets the run go on to the last release.
  bool inRange = false;
  for (const auto& r : rReleases()) {
    if (r.shortText == oldest) inRange = true;
    // Comes before the test for `newest`, so that the last release is still added. With suffix
    // "jammy", release 4.1 gives the tag "4.1-jammy".
    if (inRange) images.emplace(fmt::format("{}:{}-{}", repo, r.shortText, suffix), r.version);
    if (r.shortText == newest) break;
  }
  return images;
}

}  // namespace

// Takes its arguments by position to keep the catalogue rows short. The compiler cannot notice two
// swapped strings or flags, so a new row must follow this order exactly; the flags are system
// requirements, binaries, hidden and official.
Distro NewDistro(std::string name, std::string os, std::string binaryDisplay, std::string binaryUrl,
                 std::string display, std::string distribution, std::string release,
                 bool sysReqsEnabled, bool binariesEnabled, bool hidden, bool officialVNTL) {
  return Distro{.Name = std::move(name),
                .OS = std::move(os),
                .BinaryDisplay = std::move(binaryDisplay),
                .BinaryUrl = std::move(binaryUrl),
                .Display = std::move(display),
                .Distribution = std::move(distribution),
                .Release = std::move(release),
                .SysReqsEnabled = sysReqsEnabled,
                .BinariesEnabled = binariesEnabled,
                .Hidden = hidden,
                .OfficialVNTL = officialVNTL};
}

// Several rows share the binaries of another row by repeating its binaryUrl: rhel7 has "centos7",
// and sles153 has "opensuse153". The rhel and sles names are not keys in BuiltinImages, but their
// binaryUrl values are, so a URL changed here has to be matched there.
const std::vector<Distro>& BuiltinDistros() {
  static const std::vector<Distro> all = {
      NewDistro("centos7", "linux", "CentOS/RHEL 7", "centos7", "CentOS 7", "centos", "7", true,
                true, false, true),
      NewDistro("centos8", "linux", "CentOS/RHEL 8", "centos8", "CentOS 8", "centos", "8", true,
                true, true, true),
      NewDistro("opensuse15", "linux", "OpenSUSE 15.1, SLES 15 SP1", "opensuse15", "OpenSUSE 15.1",
                "opensuse", "15", true, true, true, true),
      NewDistro("opensuse152", "linux", "OpenSUSE 15.2, SLES 15 SP2", "opensuse152",
                "OpenSUSE 15.2", "opensuse", "15.2", true, true, true, true),
      NewDistro("opensuse153", "linux", "OpenSUSE 15.3, SLES 15 SP3", "opensuse153",
                "OpenSUSE 15.3", "opensuse", "15.3", true, true, false, true),
      NewDistro("opensuse42", "linux", "OpenSUSE 42.3, SLES 12 SP5", "opensuse42", "OpenSUSE 42.3",
                "opensuse", "42.3", true, true, true, true),
      NewDistro("rhel7", "linux", "CentOS/RHEL 7", "centos7", "Red Hat Enterprise Linux 7",
                "redhat", "7", true, true, false, true),
      NewDistro("rhel8", "linux", "RHEL 8", "centos8", "Red Hat Enterprise Linux 8", "redhat", "8",
                true, true, false, true),
      NewDistro("sles12", "linux", "OpenSUSE 42.3, SLES 12 SP5", "opensuse42", "SLES 12 SP5", "sle",
                "12.3", true, true, true, true),
      NewDistro("sles15", "linux", "OpenSUSE 15.1, SLES 15 SP1", "opensuse15", "SLES 15 SP1", "sle",
                "15", true, true, true, true),
      NewDistro("sles152", "linux", "OpenSUSE 15.2, SLES 15 SP2", "opensuse152", "SLES 15 SP2",
                "sle", "15.2", true, true, true, true),
      NewDistro("sles153", "linux", "OpenSUSE 15.3, SLES 15 SP3", "opensuse153", "SLES 15 SP3",
                "sle", "15.3", true, true, false, true),
      NewDistro("xenial", "linux", "Ubuntu 16.04 (Xenial)", "xenial", "Ubuntu 16.04 (Xenial)",
                "ubuntu", "16.04", true, true, true, true),
      NewDistro("bionic", "linux", "Ubuntu 18.04 (Bionic)", "bionic", "Ubuntu 18.04 (Bionic)",
                "ubuntu", "18.04", true, true, false, true),
      NewDistro("focal", "linux", "Ubuntu 20.04 (Focal)", "focal", "Ubuntu 20.04 (Focal)", "ubuntu",
                "20.04", true, true, false, true),
      NewDistro("jammy", "linux", "Ubuntu 22.04 (Jammy)", "jammy", "Ubuntu 22.04 (Jammy)", "ubuntu",
                "22.04", true, true, false, true),
      NewDistro("windows", "windows", "", "", "Windows", "windows", "all", false, true, false,
                true),
      NewDistro("macOS", "macOS", "", "", "macOS", "macOS", "all", false, false, false, true),
  };
  return all;
}

const ImageMap& BuiltinImages() {
  // Built once, on the first call; the reference returned stays valid until the program's statics
  // are destroyed.
  static const ImageMap images = [] {
    ImageMap m;
    // Each name serves as both the map key and the tag suffix. The range covers the whole release
    // list, so each of these gets nine images.
    for (const char* name : {"centos7", "centos8", "bionic", "focal"}) {
      m[name] = imagesFor(kLinuxImageRepo, name, "3.1", "4.2");
    }
    // These end at R 4.1 and get eight images, without one for 4.2.
    for (const char* name : {"opensuse15", "opensuse152", "opensuse42", "xenial"}) {
      m[name] = imagesFor(kLinuxImageRepo, name, "3.1", "4.1");
    }
    // These start at R 3.4 and get six images, for the same releases that
    // DefaultSupportedRVersions lists.
    for (const char* name : {"opensuse153", "jammy"}) {
      m[name] = imagesFor(kLinuxImageRepo, name, "3.4", "4.2");
    }
    // The key and the tag suffix differ here: "windows" is looked up, but the tags end in "-win".
    m["windows"] = imagesFor(kWindowsImageRepo, "win", "3.1", "4.2");
    // An empty entry keeps the key present, so a lookup finds macOS with no images instead of
    // finding nothing.
    m["macOS"] = {};
    return m;
  }();
  return images;
}

const std::vector<std::string>& DefaultSupportedRVersions() {
  // Written out by hand, so a release added to rReleases does not appear here until it is added to
  // this list too.
  static const std::vector<std::string> versions = {"3.4", "3.5", "3.6", "4.0", "4.1", "4.2"};
  return versions;
}

const std::vector<std::string>& AllSupportedRVersions() {
  static const std::vector<std::string> versions = [] {
    std::vector<std::string> v;
    // Taken from the release table, so a release added there shows up here without a further
    // change.
    for (const auto& r : rReleases()) v.push_back(r.version.Short());
    return v;
  }();
  return versions;
}

}  // namespace distros
