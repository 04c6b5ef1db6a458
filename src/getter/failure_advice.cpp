/*
 * Turns HTTP statuses, libcurl codes and error chains into one sentence of advice, with an empty
 * string for failures that get none. No state is kept here: the caller passes in what the service
 * has done so far, and that can change the answer for the same failure. Storage advice also looks
 * up the mount point, so that the user learns which file system to fix.
 */
#include "getter/failure_advice.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cstdlib>
#include <system_error>

namespace getter {
namespace {

// Appended after a colon, hence the lower-case start.
constexpr const char* kReachHint =
    "check --base-url, --outbound-proxy and the proxy variables HTTP_PROXY, HTTPS_PROXY and "
    "NO_PROXY.";

// The mount point of the file system that holds `dir`: the highest of its
// ancestors on the same device.
std::string fileSystemOf(const std::string& dir) {
  // Links are resolved first, because the walk below cuts the path as text and would otherwise
  // climb the wrong tree. If realpath fails, the path is used as given.
  std::string path = dir;
  if (char* real = ::realpath(dir.c_str(), nullptr); real != nullptr) {
    path = real;
    std::free(real);
  }
  struct stat st {};
  // The walk ends at "/", so it needs an absolute path.
  if (path.empty() || path.front() != '/' || ::stat(path.c_str(), &st) != 0) return dir;
  // With /data a mount of its own, /data/mirror/web climbs to /data/mirror and /data, then stops
  // because "/" is on another device: the result is /data.
  while (path != "/") {
    const auto slash = path.rfind('/');
    // For "/data" the slash is at 0 and substr would give an empty string, so the root is named
    // outright.
    const std::string parent = slash == 0 ? "/" : path.substr(0, slash);
    struct stat up {};
    if (::stat(parent.c_str(), &up) != 0 || up.st_dev != st.st_dev) break;
    path = parent;
  }
  return path;
}

}  // namespace

bool Served(long status) { return (status >= 200 && status <= 299) || status == 304; }

std::string FinalStatus(long status, bool serviceServed) {
  // Statuses outside 400 to 499 get no advice either, so 503 returns "" just as 429 does.
  if (status < 400 || status > 499 || status == 408 || status == 429) return "";
  if (status == 404 || status == 410) {
    // Once the service has served a file, the base URL and the version are
    // right: the file was named by what it served, and will come.
    if (serviceServed)
      return "The service named this file but does not have it now: run again later.";
    return "The service has no such file: check --base-url and --vntl-version.";
  }
  // 407 comes from a proxy, which is why this advice includes the proxy settings.
  if (status == 401 || status == 403 || status == 407)
    return fmt::format("The service refused the file (status {}): ", status) + kReachHint;
  return fmt::format("The service refused the request (status {}): check --base-url.", status);
}

std::string FinalTransportFailure(CURLcode code, bool serviceAnswered) {
  switch (code) {
    // Certificate failures are final even after the service has answered, unlike the name and
    // connection failures below.
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
      return "The service's certificate could not be verified: if a private CA signed it, name "
             "the CA's certificate with SSL_CERT_FILE (a file) or SSL_CERT_DIR (a directory).";
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return "The URL cannot be fetched: check --base-url.";
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      if (serviceAnswered) return "";
      return std::string("The service's host name could not be resolved: ") + kReachHint;
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
      if (serviceAnswered) return "";
      return std::string("The service could not be reached: ") + kReachHint;
    default:
      return "";
  }
}

std::string FinalStorageFailure(const util::Error& err, const std::string& directory) {
  // An outer error may carry no code or an unrelated one, so the search goes on down the causes
  // until one matches.
  for (const util::Error* e = &err; e != nullptr; e = e->Cause()) {
    const std::error_code code = e->Code();
    if (!code) continue;
    if (code == std::errc::no_space_on_device)
      return fmt::format(
          "No space is left on the file system at {}: free space on it, then run "
          "again.",
          fileSystemOf(directory));
    // std::errc has no name for EDQUOT, so the condition is built from the errno value.
    if (code == std::error_condition(EDQUOT, std::generic_category()))
      return fmt::format(
          "The disk quota on the file system at {} is used up: free space within "
          "it (or have the quota raised), then run again.",
          fileSystemOf(directory));
    if (code == std::errc::read_only_file_system)
      return fmt::format(
          "The file system at {} is read-only: make it writable (or choose "
          "another --destination), then run again.",
          fileSystemOf(directory));
  }
  return "";
}

}  // namespace getter
