#pragma once

// A local sync service: serves a directory tree over HTTP/1.1 on 127.0.0.1
// with keep-alive, answering GET and HEAD with "Content-Length", "ETag" and
// "Last-Modified", streaming file bodies from disk. A GET with
// "Range: bytes=N-" (or N-M) is answered as a static web server does: 206
// with "Content-Range" when an "If-Range" validator still matches (or none
// is sent), the whole file (200) when it does not, 416 when N lies at or
// beyond the end. A GET or HEAD with "If-None-Match" naming the file's ETag
// (or, without it, "If-Modified-Since" with the file's Last-Modified date)
// is answered 304 without a body, as nginx does. Faults can be injected per
// path for tests, and the
// service counts requests per method and path, the most requests in flight
// at once and the TCP connections it accepted.
//
// Besides the files, GET /__sync_server/stats answers the counters as JSON
// and GET /__sync_server/reset resets them (for the benchmark scripts).

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace tools {

struct Fault {
  int status = 0;                           // answer GET and HEAD with this status instead
  int failFirst = 0;                        // answer the first N GETs with 500
  std::int64_t dropAfterBytes = -1;         // GET: close the connection after N body bytes
  bool headWithoutLength = false;           // HEAD: no "Content-Length" (chunked reply)
  std::chrono::milliseconds delay{0};       // wait before answering
  std::chrono::milliseconds chunkDelay{0};  // GET: wait before each 16 KiB piece of the body
  bool noRanges = false;                    // GET: ignore "Range", always answer the whole file
  int corruptFirst = 0;                     // GET: flip a bit of the first N bodies
  bool noValidators = false;                // no "ETag" and no "Last-Modified"
  bool weakETag = false;                    // the "ETag" is a weak one: W/"..."
  // GET: after N body bytes of an answer, send nothing more and keep the
  // connection open, until the service stops.
  std::int64_t stallAfterBytes = -1;
  bool bodyWithoutLength = false;  // GET: no "Content-Length" (chunked reply)
};

struct SyncServerStats {
  std::int64_t connections = 0;
  std::int64_t maxInFlight = 0;
  std::int64_t requests = 0;
  std::int64_t bodyBytes = 0;       // body bytes of GET answers sent
  std::int64_t partialAnswers = 0;  // 206 answers to Range requests
  std::int64_t notModified = 0;     // 304 answers to conditional requests
};

class SyncServer {
 public:
  // `threads`: size of the connection thread pool (each keep-alive
  // connection holds one thread while it is open).
  explicit SyncServer(std::string root, int threads = 64);
  ~SyncServer();
  SyncServer(const SyncServer&) = delete;
  SyncServer& operator=(const SyncServer&) = delete;

  // Binds to 127.0.0.1:`port` (0: any free port) and serves on a thread of
  // its own. False when the port cannot be bound.
  bool Start(int port = 0);
  // Serves on the calling thread until Stop (for the stand-alone program).
  bool Run(int port);
  void Stop();

  int Port() const { return port_; }
  std::string URL() const;  // "http://127.0.0.1:<port>"

  void SetFault(const std::string& path, Fault fault);
  void ClearFaults();

  int Requests(const std::string& method, const std::string& path);
  // 304 answers sent for `path`.
  int NotModified(const std::string& path);
  // Every request so far as "METHOD /path", in arrival order.
  std::vector<std::string> RequestLog();
  SyncServerStats Stats();
  void ResetCounters();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace tools
