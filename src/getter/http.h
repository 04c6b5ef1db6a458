#pragma once

// Plain HTTP(S) requests outside the download engine, made the way the
// platform's default client makes them: redirects followed, proxy taken from
// the environment (HTTP_PROXY / HTTPS_PROXY / NO_PROXY and their lower-case
// forms), certificates verified, and no overall time limit.

#include <string>

#include "util/error.h"

namespace getter {

struct HttpResponse {
  long status = 0;
  std::string statusText;  // code and reason phrase, such as "404 Not Found"
  std::string body;
};

// Sends a GET request and reads the whole body. A transport failure is an
// error; any status code is a response.
util::Result<HttpResponse> HttpGet(const std::string& url);

}  // namespace getter
