/*
 * Small checks of files and directories that the validate commands build on, with the fixed errors
 * they end in. StatPath keeps the system's error, which lets callers tell a missing path from one
 * that could not be queried. The directory and distros checks end at their first failure, and
 * ReportDistrosFailure prints the detail before errInvalid takes its place.
 */
#include "cmd/validate/checks.h"

#include <simdjson.h>
#include <sys/stat.h>

#include <cerrno>

#include "util/fs.h"
#include "util/read_file.h"

namespace cmd {

const util::Error errInvalid = util::Error::Sentinel(
    "specified destination does not contain all necessary snapshots or directories for VNTL; use "
    "the '-v' flag for more details");
const util::Error errPkg = util::Error::Sentinel(
    "specified destination does not contain all R packages for VNTL; use the '-v' flag for more "
    "details");
const util::Error errReadme = util::Error::Sentinel(
    "specified destination does not contain all R package READMEs for VNTL; use the '-v' flag for "
    "more details");
const util::Error errDamaged = util::Error::Sentinel(
    "specified destination contains damaged files; use the '-v' flag for more details");
const util::Error errLinks = util::Error::Sentinel(
    "specified destination reaches files through symbolic links, which were not followed "
    "(--follow-links "
    "follows them); use the '-v' flag for more details");
const util::Error errChanged = util::Error::Sentinel(
    "specified destination holds files changed since SHA256SUMS was written, as by a get run that "
    "did not reach its end: run get again; use the '-v' flag for more details");

// `size` is written only on success, so a caller's initial value survives a failure.
util::Status StatPath(const std::string& path, std::int64_t* size) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return util::Fail(util::Error::System("stat", path, errno));
  if (size != nullptr) *size = st.st_size;
  return {};
}

util::Status ValidateDirectories(const std::string& dest, const std::string& baseDir,
                                 std::string* missing) {
  // The base directory comes first, so when it is absent it is named itself rather than its
  // packages sub-directory.
  for (const std::string& rel :
       {util::CleanPath(baseDir), util::JoinPath({baseDir, "packages"}),
        util::JoinPath({baseDir, "checkpoints"}), util::JoinPath({baseDir, "readme"})}) {
    auto st = StatPath(util::JoinPath({dest, rel}));
    if (!st) {
      if (st.error().IsNotExist()) {
        if (missing != nullptr) *missing = rel;
        return util::Failf("could not find directory at destination: {}", rel);
      }
      // Not an absence, so `missing` is left alone and the system's error is passed on.
      return st;
    }
  }
  return {};
}

util::Status ValidateDistros(const std::string& distrosDir) {
  // Querying the directory first makes an absent directory fail with its own path instead of that
  // of distros.json.
  if (auto st = StatPath(distrosDir); !st) return st;
  return CheckJsonFile(util::JoinPath({distrosDir, "distros.json"}));
}

util::Status CheckJsonFile(const std::string& path) {
  auto content = util::ReadFile(path);
  if (!content) return util::Fail(content.error());
  simdjson::dom::parser parser;
  // simdjson may read past the end of its input, so the content is copied into a padded string.
  // Only the error is kept; the parsed document is not used.
  auto err = parser.parse(simdjson::padded_string(*content)).error();
  if (err != simdjson::SUCCESS)
    return util::Failf("decoding {}: {}", path, simdjson::error_message(err));
  return {};
}

util::Error ReportDistrosFailure(CommandContext& cmd, const std::string& distrosDir,
                                 const util::Error& failure) {
  if (failure.IsNotExist()) {
    cmd.Println(fmt::format("could not find directory at destination: {}", distrosDir));
  } else {
    cmd.Println(failure.Message());
  }
  return errInvalid;
}

}  // namespace cmd
