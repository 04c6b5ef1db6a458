/*
 * Turns a file URI into a local path, finds the version directory below it and probes each
 * subdirectory named like a Bioconductor version for a snapshot index per repository kind. Detect
 * drives this: fileUriPath, checkDir and getVersionPath settle where to look, and their errors end
 * the call. Later trouble with one index is logged and costs only that kind. Release and devel
 * marks come from the optional configuration helper, and the result is sorted last. FileURI goes
 * the other way, from a path to a URI.
 */
#include "config/bioc_detector.h"

#include <curl/curl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

#include "util/file_exists.h"
#include "util/interrupt.h"
#include "util/log.h"
#include "util/read_file.h"

namespace config {

// These values are returned unwrapped: the first by fileUriPath, the other two by checkDir for the
// root as well as for the version directory.
const util::Error ErrNotFileUri = util::Error::Sentinel("URI does not have the file scheme");
const util::Error ErrManifestPathNotExist = util::Error::Sentinel("manifest path does not exist");
const util::Error ErrManifestPathNotDirectory =
    util::Error::Sentinel("manifest path is not a directory");

namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
// Strings from curl_url_get belong to the caller and must go back through curl_free, not delete.
struct CurlStringDeleter {
  void operator()(char* s) const { curl_free(s); }
};
using CurlString = std::unique_ptr<char, CurlStringDeleter>;

// A part that the URL does not have is an error here too, with libcurl's text as the message.
util::Result<CurlString> urlPart(CURLU* url, CURLUPart part, unsigned flags) {
  char* out = nullptr;
  CURLUcode rc = curl_url_get(url, part, &out, flags);
  if (rc != CURLUE_OK) return util::Failf("{}", curl_url_strerror(rc));
  return CurlString(out);
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  // With both end iterators given, texts of different length compare unequal instead of reading
  // past the shorter one. The casts are needed because tolower is undefined for negative char
  // values.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// The percent-decoded path of a file URI.
util::Result<std::string> fileUriPath(const std::string& fileUri) {
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return util::Fail("out of memory");
  // The flag lets schemes that libcurl cannot transfer through the parser, so such a URI reaches
  // the scheme test and gets ErrNotFileUri rather than a parse error.
  CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, fileUri.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return util::Failf("parse \"{}\": {}", fileUri, curl_url_strerror(rc));
  auto scheme = urlPart(url.get(), CURLUPART_SCHEME, 0);
  if (!scheme) return std::unexpected(scheme.error());
  if (!equalsIgnoreCase(scheme->get(), "file")) return util::Fail(ErrNotFileUri);
  // Decoded because the result is used as a file system path: "/srv/my%20repo" becomes "/srv/my
  // repo".
  auto path = urlPart(url.get(), CURLUPART_PATH, CURLU_URLDECODE);
  if (!path) return std::unexpected(path.error());
  return std::string(path->get());
}

}  // namespace

bool IsBiocVersionName(std::string_view name) {
  const auto dot = name.find('.');
  // Empty halves must be refused here, since all_of is true for an empty range. "3.14" passes;
  // "3." and ".14" stop here, and "3.1.4" fails below because its second half, "1.4", holds a dot.
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return false;
  auto digits = [](std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  return digits(name.substr(0, dot)) && digits(name.substr(dot + 1));
}

util::Status checkDir(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a link to a directory is accepted, and a dangling link counts
  // as not existing.
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return util::Fail(ErrManifestPathNotExist);
    return util::Fail(util::Error::System("stat", path, errno));
  }
  if (!S_ISDIR(st.st_mode)) return util::Fail(ErrManifestPathNotDirectory);
  return {};
}

util::Result<std::string> getVersionPath(const std::string& path, const std::string& schemaVersion,
                                         int forceMajorVersion) {
  // A positive number bypasses version.txt, which then need not exist; zero or a negative number
  // means the file decides.
  if (forceMajorVersion > 0) return fmt::format("{}/{}/{}", path, schemaVersion, forceMajorVersion);
  auto content = util::ReadFile(fmt::format("{}/{}/version.txt", path, schemaVersion));
  if (!content) return std::unexpected(content.error());
  // Trimming removes the line end that would otherwise become part of the directory name: "3\n"
  // gives path/schemaVersion/3.
  return fmt::format("{}/{}/{}", path, schemaVersion, util::TrimSpace(*content));
}

util::Result<metadata::BioconductorVersionSlice> DefaultBiocManifestDetector::Detect(
    const std::string& fileUri, const std::string& schemaVersion, int forceMajorVersion) const {
  auto manifestPath = fileUriPath(fileUri);
  if (!manifestPath) return std::unexpected(manifestPath.error());
  if (auto st = checkDir(*manifestPath); !st) return std::unexpected(st.error());

  auto versionPath = getVersionPath(*manifestPath, schemaVersion, forceMajorVersion);
  if (!versionPath) return std::unexpected(versionPath.error());
  // A forced number or the content of version.txt may name a directory that is not there, so the
  // combined path is checked as well.
  if (auto st = checkDir(*versionPath); !st) return std::unexpected(st.error());

  std::optional<metadata::BiocConfig> config;
  if (configHelper) {
    auto answer = configHelper->Get();
    if (answer.error) {
      // Only a configuration that could not be parsed is tolerated, as it costs no more than the
      // release and devel marks; any other error ends the detection.
      if (!answer.error->Is(metadata::ErrParseConfig)) return std::unexpected(*answer.error);
      util::Logf("Unable to determine R version mapping for Bioconductor: {}", *answer.error);
    }
    config = answer.config;
  }

  // Directory entries, sorted by name; entries are not followed through
  // symbolic links, so a link loop cannot trap the walk.
  std::vector<std::string> names;
  std::error_code ec;
  std::filesystem::directory_iterator it(*versionPath, ec);
  if (ec) return util::Fail(util::Error::System("open", *versionPath, ec));
  for (const auto& entry : it) {
    if (auto st = util::CheckInterrupt(); !st) return std::unexpected(st.error());
    std::error_code typeEc;
    // typeEc is not read: when the type cannot be determined it is not "directory", and the entry
    // is skipped.
    if (entry.symlink_status(typeEc).type() != std::filesystem::file_type::directory) continue;
    names.push_back(entry.path().filename().string());
  }
  // Directory iteration has no defined order; sorting makes the order of probing and of log
  // messages repeatable.
  std::sort(names.begin(), names.end());

  metadata::BioconductorVersionSlice found;
  for (const std::string& name : names) {
    if (auto st = util::CheckInterrupt(); !st) return std::unexpected(st.error());
    if (!IsBiocVersionName(name)) continue;
    const std::string versionDir = (std::filesystem::path(*versionPath) / name).string();
    // Set when the first index of this version is found, so a version without any index gets no
    // record. The pointer stays valid because found grows at most once per name, just before the
    // pointer is used.
    metadata::BioconductorVersion* record = nullptr;
    for (std::string_view kind : BiocRepos) {
      const std::string indexPath =
          (std::filesystem::path(versionDir) / std::filesystem::path(kind) / "checkpoints.json")
              .string();
      const util::FileExistsResult exists = util::FileExists(indexPath);
      if (exists.error) {
        if (exists.error->IsPermission()) {
          util::Logf(
              "Permission error accessing Bioconductor data at '{}'. Please Check permissions on "
              "'{}' and its "
              "subdirectories.",
              indexPath, versionDir);
        } else {
          util::Logf("Unexpected error checking Bioconductor version at path '{}': {}", versionDir,
                     *exists.error);
        }
        // Goes on to the next kind; the version can still be listed through its other indexes.
        continue;
      }
      if (!exists.exists) {
        util::Logf("Found Bioconductor directory '{}' but could not find snapshot index at '{}'.",
                   versionDir, indexPath);
        continue;
      }
      if (record == nullptr) {
        record = &found.emplace_back();
        record->Version = name;
      }
      record->Types.emplace_back(kind);
    }
  }

  if (config) {
    for (auto& v : found) {
      // The texts must match exactly. A version that equals neither keeps both marks false, and
      // without a configuration no version is marked.
      if (v.Version == config->DevelVersion) v.Devel = true;
      if (v.Version == config->ReleaseVersion) v.Release = true;
    }
  }
  // The sort by name above compares text and puts "3.9" after "3.14"; this one compares versions,
  // so 3.14 comes first as the newer.
  metadata::SortBioconductorVersions(found);
  return found;
}

std::string FileURI(std::string_view absolutePath) {
  std::string out = "file://";
  // Works on bytes, so a multi-byte UTF-8 character becomes several escapes, "é" giving %C3%A9.
  // The unsigned type keeps isalnum defined and each escape at two digits.
  for (unsigned char c : absolutePath) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace config
