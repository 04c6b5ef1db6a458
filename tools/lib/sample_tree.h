#pragma once

// Writes a consistent sample sync tree: the CRAN side (schemas v1 to v3 with
// version files, checkpoint index, checkpoint files, package archives and
// READMEs), the supported-systems list, the rules files, binary indexes and
// binaries, and the Bioconductor side (schemas v3 and v4 with manifest,
// configuration and, per version and repository type, checkpoints, packages
// and READMEs). Sizes are chosen by the options: from a handful of packages
// for tests to hundreds of thousands for benchmarks. Archive contents are
// filler bytes, not real gzip data; each package record's checksum is the
// SHA-256 digest of its archive (and names the archive on the CRAN side).

#include <cstdint>
#include <string>
#include <vector>

#include "util/error.h"

namespace tools {

struct SampleTreeOptions {
  int cranMajor = 2;                 // major version of every CRAN schema's current data
  int packages = 12;                 // package versions in the newest CRAN schema (v3)
  int checkpoints = 4;               // snapshots, dated 2022-01-01 and the following days
  std::int64_t minSize = 1024;       // archive sizes, from minSize ...
  std::int64_t maxSize = 16 * 1024;  // ... to maxSize
  double sizeSkew = 4;               // >1 makes small archives more frequent
  int readmeEvery = 2;               // every n-th package has a README ("md"); 0: none
  std::vector<std::string> rVersions = {"4.1", "4.2"};
  std::vector<std::string> distros = {"jammy", "focal", "win"};  // "win": Windows
  int binariesPerIndex = 3;
  int biocMajor = 1;
  std::vector<std::string> biocVersions = {"3.15",
                                           "3.16"};  // the last is devel, the one before release
  std::vector<std::string> biocTypes = {"bioc", "data/annotation"};
  int biocPackages = 4;  // per Bioconductor version and type
  unsigned seed = 1;
};

struct SampleTree {
  std::string root;
  // Paths below the root ("v3/2/packages/<checksum>.tar.gz", ...).
  std::vector<std::string> cranPackages;
  std::vector<std::string> cranReadmes;
  std::vector<std::string> checkpointIds;  // of the v3 index, oldest first
  std::int64_t packageBytes = 0;
};

// Writes the tree below `root` (created if needed).
util::Result<SampleTree> WriteSampleTree(const std::string& root, const SampleTreeOptions& options);

}  // namespace tools
