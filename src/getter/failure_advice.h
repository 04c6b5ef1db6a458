#pragma once

// What to tell the user about a failure that another attempt, or a re-run,
// cannot heal.

#include <curl/curl.h>

#include <string>

#include "util/error.h"

namespace getter {

// Failures that a re-run cannot heal: the advice for them, or "" for a
// failure worth another attempt. An HTTP status from 400 to 499 other than
// 408 and 429 is final; so are a certificate or host name that cannot be
// verified and a URL libcurl refuses; and, until the service has answered
// once in this run, a name not resolved, a refused connection or no answer
// in time (the command line or the network is wrong, not a passing fault;
// the batch still gives a refused connection a few attempts, for a service
// being restarted). A missing file (404, 410) points at --base-url and
// --vntl-version only until the service has served a file in this run
// (`serviceServed`); after that, the file it named is missing for now.
std::string FinalStatus(long status, bool serviceServed);
std::string FinalTransportFailure(CURLcode code, bool serviceAnswered);
// A successful answer, one that serves a file (2xx, or 304 for a copy held).
bool Served(long status);

// A file that cannot be written in `directory` because its file system is
// full, over its quota or read-only: the advice naming that file system
// (its mount point) and what to do; "" for another error.
std::string FinalStorageFailure(const util::Error& err, const std::string& directory);

}  // namespace getter
