#pragma once

// One connection-keeping HTTP(S) channel: a libcurl easy handle used for
// every request one thread makes, so that its connection stays alive from
// one request to the next. Not for use by two threads at once. A request
// notices Ctrl-C within a tenth of a second, whatever state it is in, and
// its body spends the client's download budget.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "getter/http.h"
#include "util/error.h"

namespace getter {

// What the final response (after redirects) said before its body.
struct ResponseHead {
  long status = 0;
  std::string statusText;                    // "200 OK"
  std::optional<std::string> contentLength;  // raw "Content-Length" value
  std::optional<std::string> contentRange;   // raw "Content-Range" value
  std::optional<std::string> etag;           // raw "ETag" value
  std::optional<std::string> lastModified;   // raw "Last-Modified" value
};

// Reads one header line of a response into `head`; a status line starts a
// new response (after a redirect or an interim 1xx answer).
void ReadHeaderLine(std::string_view line, ResponseHead& head);

// The first byte of a "Content-Range: bytes F-L/T" value and the total T
// (-1 when the total is "*"); empty when the value has another form.
struct ContentRange {
  std::int64_t first = 0;
  std::int64_t last = 0;
  std::int64_t total = -1;
};
std::optional<ContentRange> ParseContentRange(const std::optional<std::string>& value);

// Receives the body of a GET. Begin is called once, before the first byte
// of the body (or after the response when the body is empty); Write for
// every piece. An error of either aborts the request and is returned by Get.
class BodySink {
 public:
  virtual ~BodySink() = default;
  virtual util::Status Begin(const ResponseHead& head) = 0;
  virtual util::Status Write(const char* data, std::size_t size) = 0;
};

class Transport {
 public:
  explicit Transport(std::shared_ptr<const HttpClient> client);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // A HEAD request; the body, if any, is discarded.
  util::Result<ResponseHead> Head(const std::string& url);
  // A GET request whose body goes to `sink`. An answer whose body is larger
  // than `maxBody` (negative: no bound) fails with BodyTooLarge as soon as
  // its Content-Length or its body says so, before the sink sees more.
  util::Result<ResponseHead> Get(const std::string& url, BodySink& sink, std::int64_t maxBody = -1);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The proxy URL that a request for `url` uses, or "" for none: `configured`
// when it is not empty, else the environment's (rules in http.h). A value
// without a scheme is an http proxy.
std::string ProxyForURL(std::string_view url, std::string_view configured = "");

// `text` with the user name and password of the proxy in use for `url`
// replaced by "xxxxx", so that no message shows them.
std::string RedactProxyCredentials(std::string text, std::string_view url,
                                   std::string_view configured = "");

// "Get "<url>": the answer is larger than 256 MiB (N bytes)": an answer of
// `size` bytes, or with `whole` false of at least `size` bytes so far, where
// at most `limit` are taken.
util::Error BodyTooLarge(const std::string& url, std::int64_t limit, std::int64_t size, bool whole);

// Reads a "Content-Length" value as a base-10 signed 64-bit integer; a
// missing header or another text is an error.
util::Result<std::int64_t> ParseContentLength(const std::optional<std::string>& value);

}  // namespace getter
