#include "getter/local_name.h"

#include <curl/curl.h>

#include <algorithm>
#include <optional>
#include <string_view>

#include "util/fs.h"

namespace getter {
namespace {

std::string baseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  auto slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A number of 1 to `digits` digits without a leading zero, up to `most`.
bool plainNumber(std::string_view s, std::size_t digits, int most) {
  if (!allDigits(s) || s.size() > digits || (s.size() > 1 && s[0] == '0')) return false;
  return std::stoi(std::string(s)) <= most;
}

// A host name that starts with a letter and holds letters, digits, dots
// and dashes, or a dotted IPv4 address.
bool plainHost(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  if ((host[0] >= 'a' && host[0] <= 'z') || (host[0] >= 'A' && host[0] <= 'Z'))
    return std::all_of(host.begin(), host.end(),
                       [](char c) { return isAlnum(c) || c == '.' || c == '-'; });
  for (int part = 0; part < 4; ++part) {
    auto dot = host.find('.');
    if ((part < 3) == (dot == std::string_view::npos)) return false;
    if (!plainNumber(host.substr(0, dot), 3, 255)) return false;
    host = part < 3 ? host.substr(dot + 1) : std::string_view();
  }
  return true;
}

// The file name of a URL of the plain form that nearly every download has:
// "http://" or "https://", a plain host, an optional port, and a path of
// letters, digits, "-._~+" and slashes that ends in a name. libcurl reads
// such a URL the same way (there is nothing to decode, and the dot segments
// it removes come before the last element), so its parsing can be skipped.
// Empty for every other form.
std::optional<std::string_view> plainFileName(std::string_view url) {
  std::size_t start = 0;
  if (url.starts_with("http://")) {
    start = 7;
  } else if (url.starts_with("https://")) {
    start = 8;
  } else {
    return std::nullopt;
  }
  if (url.size() > 4096) return std::nullopt;
  auto slash = url.find('/', start);
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view host = url.substr(start, slash - start);
  if (auto colon = host.find(':'); colon != std::string_view::npos) {
    if (!plainNumber(host.substr(colon + 1), 5, 65535)) return std::nullopt;
    host = host.substr(0, colon);
  }
  if (!plainHost(host)) return std::nullopt;
  std::string_view path = url.substr(slash);
  if (!std::all_of(path.begin(), path.end(), [](char c) {
        return isAlnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~' || c == '+';
      }))
    return std::nullopt;
  std::string_view name = path.substr(path.rfind('/') + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return name;
}

// Names starting with ".vntl-" are the program's own temporaries: a file of
// the service named so could be taken for one (and removed as a stray), or
// take the place of another file's temporary.
util::Result<std::string> storable(const std::string& url, std::string name) {
  if (util::IsTempName(name))
    return util::Failf(
        "the URL {} names the file \"{}\", a name this program keeps for its "
        "temporary files",
        url, name);
  return name;
}

}  // namespace

util::Result<std::string> LocalFileName(const std::string& url) {
  if (auto name = plainFileName(url)) return storable(url, std::string(*name));
  CURLU* h = curl_url();
  if (h == nullptr) return util::Fail("out of memory");
  CURLUcode rc = curl_url_set(h, CURLUPART_URL, url.c_str(), 0);
  std::string path;
  if (rc == CURLUE_OK) {
    char* p = nullptr;
    rc = curl_url_get(h, CURLUPART_PATH, &p, CURLU_URLDECODE);
    if (rc == CURLUE_OK) path = p;
    curl_free(p);
  }
  curl_url_cleanup(h);
  if (rc != CURLUE_OK) return util::Failf("parse \"{}\": {}", url, curl_url_strerror(rc));
  std::string name = baseName(path);
  if (name == "." || name == ".." || name == "/" || name.empty() ||
      name.find('\0') != std::string::npos) {
    return util::Failf("the URL {} names no file", url);
  }
  return storable(url, std::move(name));
}

}  // namespace getter
