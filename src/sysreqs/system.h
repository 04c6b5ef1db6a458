#pragma once

// A concrete system description: operating system, distribution, release,
// architecture and R version, with the build-image tag that serves it.

#include <string>

#include "util/version.h"

namespace sysreqs {

struct System {
  std::string Name;          // display name; in the catalogue, the entry's name
  std::string OS;            // such as linux
  std::string Distribution;  // such as centos or ubuntu
  std::string Release;       // such as 18.04 or 7
  bool Validate = false;     // the release must match a supported system release
  std::string Architecture;  // such as amd64
  util::Version RVersion;
  std::string Tag;  // the build-image tag of this system

  // "linux-ubuntu-20.04_4.2.0": OS, distribution and release joined by
  // hyphens, then "_" and the architecture when there is one, then "_" and
  // the R version when it is set.
  std::string String() const;
  // True when OS, distribution or release is missing.
  bool IsEmpty() const;
  // Same OS, distribution, release and architecture; name, validation flag,
  // R version and tag do not count.
  bool Equals(const System& other) const;
};

}  // namespace sysreqs
