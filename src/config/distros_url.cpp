/*
 * Builds the catalogue URL by parsing the base URL, replacing only its path and printing the whole
 * again, so a query stays behind the new path.
 */
#include "config/distros_url.h"

#include <curl/curl.h>

#include <memory>

#include "util/fs.h"

namespace config {
namespace {

struct UrlDeleter {
  void operator()(CURLU* h) const { curl_url_cleanup(h); }
};

}  // namespace

util::Result<std::string> GetDistrosURL(const std::string& baseURL, const std::string& version) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return util::Fail("out of memory");
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, baseURL.c_str(), 0); rc != CURLUE_OK) {
    return util::Failf("parse \"{}\": {}", baseURL, curl_url_strerror(rc));
  }
  std::string path;
  char* p = nullptr;
  // Read and later set without decoding or encoding, so an escape such as %20 is not turned into
  // %2520. For the path "/sync/" and version "v1" the join gives "/sync/distros/v1/distros.json".
  if (curl_url_get(u.get(), CURLUPART_PATH, &p, 0) == CURLUE_OK && p != nullptr) path = p;
  // Also correct when the call above failed, since curl_free ignores null.
  curl_free(p);
  std::string joined = util::JoinPath({path, "distros", version, "distros.json"});
  if (joined.empty() || joined.front() != '/') joined.insert(joined.begin(), '/');
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_PATH, joined.c_str(), 0); rc != CURLUE_OK) {
    return util::Failf("parse \"{}\": {}", baseURL, curl_url_strerror(rc));
  }
  char* out = nullptr;
  if (CURLUcode rc = curl_url_get(u.get(), CURLUPART_URL, &out, 0); rc != CURLUE_OK) {
    return util::Failf("parse \"{}\": {}", baseURL, curl_url_strerror(rc));
  }
  std::string result = out;
  curl_free(out);
  return result;
}

}  // namespace config
