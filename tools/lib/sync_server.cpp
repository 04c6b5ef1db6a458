/*
 * Answers GET and HEAD for a directory tree through cpp-httplib, with validators, single ranges,
 * injected faults and counters. A connection passes through the counting task queue to a pool
 * thread. Its requests then reach Impl::serve, which looks up the path's fault, opens the file,
 * settles status and byte range, and leaves the body to a content provider that runs after the
 * handler has returned. Handlers and the public methods share one Impl: atomics hold the totals, a
 * mutex guards the maps and the log. Stop must release stalled answers before it joins the serving
 * thread.
 */
#include "sync_server.h"

#include <httplib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <vector>

#include "util/atomic_file.h"

namespace tools {
namespace {

// Upper limit of one read and write of a body; answers with a chunk delay use the smaller piece,
// so the delay falls more often.
constexpr std::size_t kPiece = 64 * 1024;
constexpr std::size_t kSlowPiece = 16 * 1024;

// Counts accepted connections: the server hands every accepted socket to
// its task queue exactly once.
class CountingPool : public httplib::TaskQueue {
 public:
  // The counter is held by reference, so its owner must outlive the pool.
  CountingPool(std::size_t n, std::atomic<std::int64_t>& counter) : pool_(n), counter_(counter) {}
  void enqueue(std::function<void()> fn) override {
    counter_.fetch_add(1);
    pool_.enqueue(std::move(fn));
  }
  void shutdown() override { pool_.shutdown(); }

 private:
  httplib::ThreadPool pool_;
  std::atomic<std::int64_t>& counter_;
};

// A request path that stays inside the served tree, or "".
std::string safeRelative(const std::string& path) {
  if (path.empty() || path.front() != '/') return "";
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    // Whole path elements are compared: "/a/../b" splits into "", "a", ".." and is refused, while
    // "/a..b" passes.
    std::string_view elem(path.data() + i, j - i);
    if (elem == "..") return "";
    i = j + 1;
  }
  // File system calls take C strings, so an embedded NUL would cut the path short of what was
  // checked here.
  if (path.find('\0') != std::string::npos) return "";
  return path;
}

// A validator in the usual form of static web servers: modification time
// and size, in hexadecimal.
std::string etagOf(const struct stat& st) {
  char buf[64];
  // Nanoseconds are padded to nine digits so that they cannot run into the seconds: 1 s, 0 ns and
  // 16 bytes give "1000000000-10", quotes included.
  std::snprintf(buf, sizeof buf, "\"%llx%09lx-%llx\"", static_cast<long long>(st.st_mtim.tv_sec),
                static_cast<long>(st.st_mtim.tv_nsec), static_cast<long long>(st.st_size));
  return buf;
}

// Whole seconds in GMT; the fraction of the modification time is dropped, which is why sameDate is
// given tv_sec alone.
std::string httpDate(time_t t) {
  struct tm tm {};
  ::gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// Whether an If-None-Match value (a list of entity tags, or "*") names the
// file's tag, compared weakly as the header asks.
bool tagListMatches(const std::string& list, const std::string& etag) {
  auto opaque = [](std::string_view tag) {
    if (tag.starts_with("W/")) tag.remove_prefix(2);
    return tag;
  };
  std::size_t i = 0;
  // With <= an empty list or a trailing comma yields one last empty tag, which the match below
  // skips; i then becomes size() + 1 and ends the loop.
  while (i <= list.size()) {
    std::size_t comma = list.find(',', i);
    if (comma == std::string::npos) comma = list.size();
    std::string_view tag(list.data() + i, comma - i);
    while (!tag.empty() && (tag.front() == ' ' || tag.front() == '\t')) tag.remove_prefix(1);
    while (!tag.empty() && (tag.back() == ' ' || tag.back() == '\t')) tag.remove_suffix(1);
    if (tag == "*" || (!tag.empty() && opaque(tag) == opaque(etag))) return true;
    i = comma + 1;
  }
  return false;
}

// Whether an If-Modified-Since date is exactly the file's modification
// time, as nginx compares it by default: a file put back to an older
// version (an older time) is sent again too.
bool sameDate(const std::string& value, time_t mtime) {
  struct tm tm {};
  const char* end = ::strptime(value.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  // The whole value must parse. A date in another form or with trailing text counts as no match,
  // so the file is sent in full.
  if (end == nullptr || *end != '\0') return false;
  return ::timegm(&tm) == mtime;
}

// "bytes=N-" or "bytes=N-M" (one range); false for anything else.
bool parseRange(const std::string& value, std::int64_t& from, std::int64_t& to) {
  // "bytes=100-" gives from 100 and to -1, meaning up to the end; "bytes=0-99" gives 0 and 99,
  // both inclusive. A suffix range such as "bytes=-5" has its dash at position 0 and is refused.
  // The caller must not use from and to after false.
  const std::string prefix = "bytes=";
  if (value.compare(0, prefix.size(), prefix) != 0) return false;
  std::string range = value.substr(prefix.size());
  auto dash = range.find('-');
  if (dash == std::string::npos || dash == 0 || range.find(',') != std::string::npos) return false;
  auto digits = [](const std::string& s) {
    // At most 18 digits always fit a 64-bit integer, so std::stoll below cannot throw.
    return !s.empty() && s.size() < 19 &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  std::string a = range.substr(0, dash);
  std::string b = range.substr(dash + 1);
  if (!digits(a) || (!b.empty() && !digits(b))) return false;
  from = std::stoll(a);
  to = b.empty() ? -1 : std::stoll(b);
  return to < 0 || to >= from;
}

}  // namespace

// State shared by the pool threads and the callers of SyncServer. Take mu for the request counts,
// 304 counts, faults and log; the atomics are used without it, and stopping has its own mutex, so
// a stalled answer does not block the others.
struct SyncServer::Impl {
  std::string root;
  int threads;
  httplib::Server server;
  std::atomic<std::int64_t> connections{0};
  std::atomic<std::int64_t> inFlight{0};
  std::atomic<std::int64_t> maxInFlight{0};
  std::atomic<std::int64_t> total{0};
  std::atomic<std::int64_t> bodyBytes{0};
  std::atomic<std::int64_t> partialAnswers{0};
  std::atomic<std::int64_t> notModifiedAnswers{0};
  int listenFd = -1;  // the listening socket, once bound
  std::mutex mu;
  std::map<std::pair<std::string, std::string>, int> requests;
  std::map<std::string, int> notModified;  // 304 answers, by path
  std::map<std::string, Fault> faults;
  std::vector<std::string> log;
  // Stalled answers wait for this; Stop ends their wait.
  std::mutex stopMu;
  std::condition_variable stopCv;
  bool stopping = false;

  // Holds an answer's thread, sending nothing, until the service stops.
  void stall() {
    std::unique_lock lk(stopMu);
    // The predicate covers spurious wake-ups and a stop that came before the wait: once stopping
    // is set, this returns at once.
    stopCv.wait(lk, [this] { return stopping; });
  }

  // Raises the maximum without a lock. A failed exchange reloads prev: with now 5 and prev 3, if
  // another thread stores 7 first, the exchange fails, prev becomes 7 and the loop ends.
  void enter() {
    auto now = inFlight.fetch_add(1) + 1;
    auto prev = maxInFlight.load();
    while (now > prev && !maxInFlight.compare_exchange_weak(prev, now)) {
    }
  }
  // Must run exactly once per enter: from the guard in serve, or from the releaser of the content
  // provider.
  void leave() { inFlight.fetch_sub(1); }

  void serve(const httplib::Request& req, httplib::Response& res) {
    enter();
    // Set to true just before a content provider is installed. The request then stays in flight
    // until the body is finished, and the provider's releaser calls leave instead of the guard.
    bool handedOver = false;
    struct Leave {
      Impl* impl;
      bool& handedOver;
      ~Leave() {
        if (!handedOver) impl->leave();
      }
    } leaveGuard{this, handedOver};

    total.fetch_add(1);
    const bool head = req.method == "HEAD";
    Fault fault;
    int count = 0;
    {
      std::lock_guard lk(mu);
      // The count is per method and path, so HEAD requests do not use up the GETs that failFirst
      // and corruptFirst refer to.
      count = ++requests[{req.method, req.path}];
      log.push_back(req.method + " " + req.path);
      // The fault is copied under the lock, so the sleeps and the sending below hold no lock, and
      // later SetFault calls do not alter this answer.
      if (auto it = faults.find(req.path); it != faults.end()) fault = it->second;
    }
    if (fault.delay.count() > 0) std::this_thread::sleep_for(fault.delay);
    if (fault.status != 0) {
      res.status = fault.status;
      res.set_content("fault\n", "text/plain");
      return;
    }
    // With failFirst 2, the GETs counted 1 and 2 get 500 and the third goes on to the file.
    if (!head && count <= fault.failFirst) {
      res.status = 500;
      res.set_content("failing on purpose\n", "text/plain");
      return;
    }
    std::string rel = safeRelative(req.path);
    if (rel.empty()) {
      res.status = 404;
      res.set_content("not found\n", "text/plain");
      return;
    }
    std::string full = root + rel;
    // Shared with the content provider, which outlives this handler.
    auto file = std::make_shared<util::File>();
    struct stat st {};
    // On failure the shared File stays unopened, which the next check turns into 404.
    if (auto opened = util::File::OpenRegular(full, &st)) *file = std::move(*opened);
    if (!file->IsOpen()) {
      res.status = 404;
      res.set_content("not found\n", "text/plain");
      return;
    }
    const auto size = static_cast<std::int64_t>(st.st_size);
    const std::string etag = (fault.weakETag ? "W/" : "") + etagOf(st);
    const std::string lastModified = httpDate(st.st_mtim.tv_sec);
    if (!fault.noValidators) {
      res.set_header("ETag", etag);
      res.set_header("Last-Modified", lastModified);
    }
    // A conditional request for a file that has not changed: 304 with the
    // validators and no body. If-Modified-Since counts only without
    // If-None-Match.
    if (!fault.noValidators) {
      bool current = false;
      if (req.has_header("If-None-Match")) {
        current = tagListMatches(req.get_header_value("If-None-Match"), etag);
      } else if (req.has_header("If-Modified-Since")) {
        current = sameDate(req.get_header_value("If-Modified-Since"), st.st_mtim.tv_sec);
      }
      if (current) {
        // Decided before any Range is looked at, so a matching validator wins over a range
        // request.
        res.status = 304;
        notModifiedAnswers.fetch_add(1);
        std::lock_guard lk(mu);
        ++notModified[req.path];
        return;
      }
    }
    // Ranges are answered here; the HTTP library's own handling is switched
    // off so that it cannot send a part of the file under status 200.
    const_cast<httplib::Request&>(req).ranges.clear();
    // The part to send is the half-open interval [first, end), the whole file unless a range is
    // honoured.
    std::int64_t first = 0;
    std::int64_t end = size;
    res.status = 200;
    if (!head && !fault.noRanges && req.has_header("Range")) {
      std::int64_t from = 0;
      std::int64_t to = -1;
      bool honour = parseRange(req.get_header_value("Range"), from, to);
      if (honour && req.has_header("If-Range")) {
        auto v = req.get_header_value("If-Range");
        // A range is honoured only if If-Range equals a current validator exactly. Otherwise the
        // whole file goes out with 200, as a part of a changed file would not fit what the client
        // already has.
        honour = !fault.noValidators && (v == etag || v == lastModified);
      }
      if (honour) {
        // An empty file has no valid start, so even "bytes=0-" ends here.
        if (from >= size) {
          res.status = 416;
          res.set_header("Content-Range", "bytes */" + std::to_string(size));
          res.set_content("", "text/plain");
          return;
        }
        first = from;
        // The requested end is inclusive, ours is exclusive. For 1000 bytes, "bytes=200-499" gives
        // 200 and 500, sent as "bytes 200-499/1000"; "bytes=900-5000" is cut to end at 1000.
        end = (to < 0 || to >= size) ? size : to + 1;
        res.status = 206;
        partialAnswers.fetch_add(1);
        res.set_header("Content-Range", "bytes " + std::to_string(first) + "-" +
                                            std::to_string(end - 1) + "/" + std::to_string(size));
      }
    }
    if (head && fault.headWithoutLength) {
      handedOver = true;
      res.set_chunked_content_provider(
          "application/octet-stream",
          [](std::size_t, httplib::DataSink& sink) {
            sink.done();
            return true;
          },
          [this](bool) { leave(); });
      return;
    }
    // Nothing to stream, so no provider is installed and the guard calls leave.
    if (end - first == 0) {
      res.set_content("", "application/octet-stream");
      return;
    }
    handedOver = true;
    // The settings are copied out because the local fault is gone by the time the provider runs.
    const std::int64_t dropAfter = fault.dropAfterBytes;
    const std::int64_t stallAfter = fault.stallAfterBytes;
    const auto chunkDelay = fault.chunkDelay;
    const bool corrupt = count <= fault.corruptFirst;
    const auto length = static_cast<std::size_t>(end - first);
    // Sends the next piece of the answer at `offset`; false ends it.
    auto piece = [this, file, first, length, dropAfter, stallAfter, chunkDelay, corrupt](
                     std::size_t offset, httplib::DataSink& sink) {
      // One buffer per pool thread, reused between answers; its size is the largest value want can
      // take.
      thread_local std::vector<char> buf(kPiece);
      std::size_t want = std::min(length - offset, chunkDelay.count() > 0 ? kSlowPiece : kPiece);
      // The drop and the stall count the bytes of this answer, so a resumed
      // request on a new connection gets as far again.
      if (dropAfter >= 0) {
        if (static_cast<std::int64_t>(offset) >= dropAfter) return false;
        // Shortens the last piece to stop at the exact byte: with dropAfter 100000 a long body
        // goes out as 65536 and 34464 bytes, and the next call returns false, which ends the
        // connection.
        want = std::min<std::size_t>(want, static_cast<std::size_t>(dropAfter) - offset);
      }
      if (stallAfter >= 0) {
        if (static_cast<std::int64_t>(offset) >= stallAfter) {
          // Occupies this pool thread until Stop, then gives up the answer.
          stall();
          return false;
        }
        want = std::min<std::size_t>(want, static_cast<std::size_t>(stallAfter) - offset);
      }
      if (chunkDelay.count() > 0) std::this_thread::sleep_for(chunkDelay);
      // offset counts within the answer, so first is added to get the place in the file.
      ssize_t n = ::pread(file->Fd(), buf.data(), want,
                          static_cast<off_t>(first) + static_cast<off_t>(offset));
      // Zero means the file became shorter while being sent; the announced length can no longer be
      // met, so the answer is broken off.
      if (n <= 0) return false;
      // Flips one bit of the answer's first byte. The length stays right, so only a look at the
      // content reveals it.
      if (corrupt && offset == 0) buf[0] = static_cast<char>(buf[0] ^ 1);
      if (!sink.write(buf.data(), static_cast<std::size_t>(n))) return false;
      bodyBytes.fetch_add(n);
      return true;
    };
    if (fault.bodyWithoutLength && !head) {
      res.set_chunked_content_provider(
          "application/octet-stream",
          [piece, length](std::size_t offset, httplib::DataSink& sink) {
            // Without a length, only done() tells the client that the body is complete.
            if (offset >= length) {
              sink.done();
              return true;
            }
            return piece(offset, sink);
          },
          [this](bool) { leave(); });
      return;
    }
    // HEAD also ends here: the library sends the headers with the length but no body, and the
    // releaser still runs.
    res.set_content_provider(
        length, "application/octet-stream",
        [piece](std::size_t offset, std::size_t, httplib::DataSink& sink) {
          return piece(offset, sink);
        },
        [this](bool) { leave(); });
  }
};

SyncServer::SyncServer(std::string root, int threads) : impl_(std::make_unique<Impl>()) {
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  impl_->root = std::move(root);
  impl_->threads = threads;
  auto* impl = impl_.get();
  impl->server.new_task_queue = [impl] {
    // The library takes ownership of the queue and deletes it.
    return new CountingPool(static_cast<std::size_t>(impl->threads), impl->connections);
  };
  // Keeps the library from closing a busy connection after a set number of requests, which would
  // inflate the connection count.
  impl->server.set_keep_alive_max_count(1000000);
  impl->server.set_keep_alive_timeout(30);
  impl->server.set_tcp_nodelay(true);
  impl->server.set_socket_options([impl](int sock) {
    // Setting a callback replaces the library's default one, so that is called explicitly. The
    // callback runs during binding, so listenFd is known before the listen queue is lengthened.
    httplib::default_socket_options(sock);
    impl->listenFd = sock;
  });
  // Routes are tried in the order of registration, so both service paths must precede the
  // catch-all. They bypass serve and do not count as requests.
  impl->server.Get("/__sync_server/stats", [impl](const httplib::Request&, httplib::Response& res) {
    res.set_content("{\"connections\":" + std::to_string(impl->connections.load()) +
                        ",\"max_in_flight\":" + std::to_string(impl->maxInFlight.load()) +
                        ",\"requests\":" + std::to_string(impl->total.load()) +
                        ",\"body_bytes\":" + std::to_string(impl->bodyBytes.load()) +
                        ",\"not_modified\":" + std::to_string(impl->notModifiedAnswers.load()) +
                        "}\n",
                    "application/json");
  });
  impl->server.Get("/__sync_server/reset", [this](const httplib::Request&, httplib::Response& res) {
    ResetCounters();
    res.set_content("ok\n", "text/plain");
  });
  // The library passes HEAD requests to Get handlers too, so serve sees both methods.
  impl->server.Get(
      ".*", [impl](const httplib::Request& req, httplib::Response& res) { impl->serve(req, res); });
}

SyncServer::~SyncServer() { Stop(); }

namespace {

// The HTTP library listens with a queue of 5 pending connections: a client
// that opens ten at once then waits a second for a dropped one to be tried
// again. The queue is made as long as the system allows, as web servers do.
void lengthenListenQueue(int fd) {
  if (fd >= 0) ::listen(fd, SOMAXCONN);
}

}  // namespace

// Binds on the calling thread, so a failure can be returned and the port is known before serving
// begins.
bool SyncServer::Start(int port) {
  if (port == 0) {
    port_ = impl_->server.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) return false;
  } else {
    if (!impl_->server.bind_to_port("127.0.0.1", port)) return false;
    port_ = port;
  }
  lengthenListenQueue(impl_->listenFd);
  thread_ = std::thread([this] { impl_->server.listen_after_bind(); });
  while (!impl_->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return true;
}

bool SyncServer::Run(int port) {
  if (!impl_->server.bind_to_port("127.0.0.1", port)) return false;
  port_ = port;
  lengthenListenQueue(impl_->listenFd);
  // Blocks here; another thread has to call Stop. As thread_ is not used, Stop then has nothing to
  // join.
  return impl_->server.listen_after_bind();
}

void SyncServer::Stop() {
  {
    std::lock_guard lk(impl_->stopMu);
    // Must precede the join: the server waits for its pool threads, and a stalled one would
    // otherwise never finish. Setting the flag under the mutex keeps a thread about to wait from
    // missing the notification.
    impl_->stopping = true;
  }
  impl_->stopCv.notify_all();
  impl_->server.stop();
  // Not joinable after Run or an earlier Stop, so the destructor may call Stop again.
  if (thread_.joinable()) thread_.join();
}

std::string SyncServer::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

void SyncServer::SetFault(const std::string& path, Fault fault) {
  std::lock_guard lk(impl_->mu);
  // Replaces any earlier fault of the path. Request counts are kept, so after three GETs a new
  // failFirst of 2 has no effect until ResetCounters.
  impl_->faults[path] = fault;
}

void SyncServer::ClearFaults() {
  std::lock_guard lk(impl_->mu);
  impl_->faults.clear();
}

int SyncServer::Requests(const std::string& method, const std::string& path) {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->requests.find({method, path});
  return it == impl_->requests.end() ? 0 : it->second;
}

int SyncServer::NotModified(const std::string& path) {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->notModified.find(path);
  return it == impl_->notModified.end() ? 0 : it->second;
}

std::vector<std::string> SyncServer::RequestLog() {
  std::lock_guard lk(impl_->mu);
  return impl_->log;
}

SyncServerStats SyncServer::Stats() {
  // Each counter is read separately; while requests are running, the values need not belong to the
  // same moment.
  return SyncServerStats{impl_->connections.load(),    impl_->maxInFlight.load(),
                         impl_->total.load(),          impl_->bodyBytes.load(),
                         impl_->partialAnswers.load(), impl_->notModifiedAnswers.load()};
}

void SyncServer::ResetCounters() {
  std::lock_guard lk(impl_->mu);
  impl_->requests.clear();
  impl_->log.clear();
  impl_->connections.store(0);
  // Answers still in flight remain counted, so the new maximum starts from them. inFlight itself
  // is not cleared, since their later leave calls would take it below zero.
  impl_->maxInFlight.store(impl_->inFlight.load());
  impl_->total.store(0);
  impl_->bodyBytes.store(0);
  impl_->partialAnswers.store(0);
  impl_->notModifiedAnswers.store(0);
  impl_->notModified.clear();
}

}  // namespace tools
