#pragma once

// What every libcurl request of the program shares, for the two places that
// drive libcurl: the one-request channel (transport.cpp) and the batch's
// event loop (batch.cpp).

#include <curl/curl.h>

#include <string>
#include <string_view>

#include "getter/http.h"
#include "util/error.h"

namespace getter {

// The longest time a wait on the network goes without looking at the
// interrupt flag.
inline constexpr int kPollMs = 50;

// The options that every request shares: redirects (http and https only),
// keep-alive, the proxy and certificates from the environment, the
// whole-request time limit and the stall limit. The environment is read
// once, when the object is made, so that a batch of many requests reads it
// once.
class RequestSettings {
 public:
  explicit RequestSettings(const HttpClientOptions& options);

  // Sets on a new (or reset) handle the options that are the same for every
  // request: everything but the URL, its proxy, the error buffer and the
  // size of the receive buffer (which each caller sets once per handle, as
  // advice: libcurl may refuse it while the handle's connection is shared).
  util::Status Apply(CURL* curl) const;
  // Sets the URL of the next request and the proxy it goes through.
  util::Status SetURL(CURL* curl, const std::string& url) const;

 private:
  long timeoutMs_ = 0;
  long stallSeconds_ = 0;
  std::string httpProxy_;   // for http URLs
  std::string httpsProxy_;  // for https URLs
  std::string noProxy_;
  std::string caFile_;
  std::string caDir_;
};

// Resets `curl` and sets the options of one request to `url`
// (RequestSettings, with the environment read now). Fails with the first
// option libcurl refuses.
util::Status SetRequestOptions(CURL* curl, const std::string& url, const HttpClientOptions& options,
                               char* errbuf);

// A failed request as a message naming the method and URL, with the proxy's
// credentials masked: "Get \"<url>\": <reason>".
util::Error TransportError(std::string_view method, const std::string& url, CURLcode code,
                           const char* errbuf, const HttpClientOptions& options);

// libcurl's setter, checked: the error names the option.
template <typename T>
util::Status SetOption(CURL* curl, CURLoption option, std::string_view name, T value) {
  CURLcode rc = curl_easy_setopt(curl, option, value);
  if (rc != CURLE_OK) return util::Failf("curl_easy_setopt {}: {}", name, curl_easy_strerror(rc));
  return {};
}

}  // namespace getter
