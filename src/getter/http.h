#pragma once

// The program's HTTP(S) client. Every request, from the download engine or
// from a plain GET, is made the same way: redirects followed (http and https
// only), the proxy given in the options or else taken from the environment
// (HTTP_PROXY for http URLs, HTTPS_PROXY for https URLs, their lower-case
// forms; NO_PROXY in both cases), certificates verified against the system
// store or SSL_CERT_FILE / SSL_CERT_DIR, an optional limit on the time of a
// whole request, and a transfer that receives nothing for a while broken
// off. Every body shares the run's download budget.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "getter/rate_limit.h"
#include "util/error.h"

namespace getter {

// The bound of a plain GET's answer: the catalogue, the Bioconductor
// manifest and configuration are far smaller.
inline constexpr std::int64_t kMaxPlainBody = std::int64_t{256} << 20;

struct HttpClientOptions {
  // Limit for one whole request: connection, headers and body. Zero or less
  // means no limit.
  std::chrono::minutes timeout{0};
  // The proxy of every request, http and https alike: a URL, or host[:port]
  // of an http proxy. Empty: the environment's proxy for the URL's scheme.
  std::string proxy = {};
  // The run's download budget. A handle: every request made with a copy of
  // these options spends the same one.
  RateLimit rate = {};
  // A transfer that receives no byte for this long is broken off (and, in
  // the engine, resumed like any broken transfer), whatever `timeout` says.
  // Zero: never. Tests make it shorter.
  std::chrono::seconds stallLimit{60};
  // HttpGet only: the largest answer it takes. Tests make it smaller.
  std::int64_t maxBody = kMaxPlainBody;
};

// A client is only its settings; connections belong to the threads that use
// it. It is shared by the engine and never changed after creation (the
// budget it carries is spent by its requests).
class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {}) : options_(std::move(options)) {}
  const HttpClientOptions& Options() const { return options_; }

 private:
  HttpClientOptions options_;
};

std::shared_ptr<HttpClient> NewHttpClient(HttpClientOptions options = {});

struct HttpResponse {
  long status = 0;
  std::string statusText;  // code and reason phrase, such as "404 Not Found"
  std::string body;
};

// Sends a GET request with a client of the given options and reads the whole
// body. A transport failure is an error; any status code is a response. The
// body is received into an unnamed temporary file, which leaves nothing
// behind whatever happens, and read from there once whole: an answer larger
// than options.maxBody fails as soon as it says so (Content-Length) or grows
// past it, with "Get "<url>": the answer is larger than 256 MiB (N bytes)".
// The body has room for `spare` more bytes (a parser's padding), to be
// appended without a copy.
util::Result<HttpResponse> HttpGet(const std::string& url, const HttpClientOptions& options = {},
                                   std::size_t spare = 0);

}  // namespace getter
