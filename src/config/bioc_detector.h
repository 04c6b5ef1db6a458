#pragma once

// Finds the Bioconductor versions present in a local tree, each with the
// repository kinds that have a snapshot index.

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cranifest/metadata/bioc_config.h"
#include "cranifest/metadata/bioconductor.h"
#include "util/error.h"

namespace config {

// The repository kinds, in the order in which they are looked for. A kind
// with a slash is a nested directory.
inline constexpr std::array<std::string_view, 5> BiocRepos = {
    "bioc", "data/annotation", "data/experiment", "workflows", "books"};

extern const util::Error ErrNotFileUri;
extern const util::Error ErrManifestPathNotExist;
extern const util::Error ErrManifestPathNotDirectory;

// Whether a directory name is a Bioconductor version: digits, a dot, digits.
bool IsBiocVersionName(std::string_view name);

// Supplies the Bioconductor configuration (release and devel versions).
class biocConfigHelper {
 public:
  struct Answer {
    std::optional<metadata::BiocConfig> config;
    std::optional<util::Error> error;
  };
  virtual ~biocConfigHelper() = default;
  virtual Answer Get() = 0;
};

// The error for `path` unless it is an existing directory.
util::Status checkDir(const std::string& path);

// path/schemaVersion/forceMajorVersion when forceMajorVersion > 0, else
// path/schemaVersion/<content of path/schemaVersion/version.txt>.
util::Result<std::string> getVersionPath(const std::string& path, const std::string& schemaVersion,
                                         int forceMajorVersion);

struct DefaultBiocManifestDetector {
  std::shared_ptr<biocConfigHelper> configHelper;  // may be absent

  // Lists the versions below the tree that `fileUri` (a file URI) names, for
  // the schema directory `schemaVersion`, newest first. Problems with single
  // versions or kinds are logged and leave them out.
  util::Result<metadata::BioconductorVersionSlice> Detect(const std::string& fileUri,
                                                          const std::string& schemaVersion,
                                                          int forceMajorVersion) const;
};

// A file URI for an absolute local path, percent-encoding what needs it.
std::string FileURI(std::string_view absolutePath);

}  // namespace config
