/*
 * One background thread accepts a connection, reads up to the blank line that ends the headers,
 * records the parsed request and sends back the string the handler returns for it. Answer and
 * Chunked build such strings without checking that lengths and bodies agree. The handler runs on
 * that thread, while Requests() can be called from another, so the list they share is locked.
 */
#pragma once

// A peer that answers each HTTP request with the bytes a test writes, for
// answers that no well-behaved server gives: lengths that disagree, bodies
// cut short, ranges of another file. One connection at a time on
// 127.0.0.1; every answer closes its connection.

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace getter::testing {

struct ScriptedRequest {
  int index = 0;  // 0 for the first request
  std::string method;
  std::string path;
  std::string range;      // the "Range" header, "" when absent
  std::string ifRange;    // the "If-Range" header, "" when absent
  std::string userAgent;  // the "User-Agent" header, "" when absent
};

// An answer with a status line, headers and as much of `body` as given.
inline std::string Answer(int status, const std::vector<std::string>& headers,
                          const std::string& body = "") {
  // No Content-Length is added: a caller that wants one passes it in headers, and it may disagree
  // with the body.
  std::string out = fmt::format("HTTP/1.1 {} X\r\nConnection: close\r\n", status);
  for (const auto& h : headers) out += h + "\r\n";
  return out + "\r\n" + body;
}

// A chunked body of the given pieces, properly ended.
inline std::string Chunked(const std::vector<std::string>& pieces) {
  std::string out;
  // The size goes out in hex: a piece of 26 bytes starts with "1a". An empty piece would write the
  // same bytes as the end mark and end the body early.
  for (const auto& p : pieces) out += fmt::format("{:x}\r\n", p.size()) + p + "\r\n";
  return out + "0\r\n\r\n";
}

class ScriptedService {
 public:
  using Handler = std::function<std::string(const ScriptedRequest&)>;

  explicit ScriptedService(Handler handler) : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port was left at 0, so the kernel picks a free one and getsockname reads it back. On
    // failure port_ stays 0 and no thread starts.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 16) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      return;
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedService() {
    // The thread sees the flag after a poll of at most 50 ms, or once a running handler returns.
    // The join comes before the close so that the thread never polls a closed descriptor.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  ScriptedService(const ScriptedService&) = delete;
  ScriptedService& operator=(const ScriptedService&) = delete;

  bool Started() const { return port_ != 0; }
  std::string URL(const std::string& path) const {
    return fmt::format("http://127.0.0.1:{}{}", port_, path);
  }
  std::vector<ScriptedRequest> Requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }

 private:
  static std::string header(const std::string& head, const std::string& name) {
    std::size_t pos = 0;
    while ((pos = head.find("\r\n", pos)) != std::string::npos) {
      pos += 2;
      // The comparison begins at a line start and takes in the colon, so "If-Range: x" is not
      // taken for "Range".
      if (head.compare(pos, name.size() + 1, name + ":") != 0) continue;
      auto end = head.find("\r\n", pos);
      std::string value = head.substr(pos + name.size() + 1, end - pos - name.size() - 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      return value;
    }
    return "";
  }

  void serve() {
    int index = 0;
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        pollfd q{c, POLLIN, 0};
        if (stop_ || ::poll(&q, 1, 50) < 0) break;
        // A timeout leaves revents at 0 and goes round again to look at stop_.
        if ((q.revents & (POLLIN | POLLHUP)) == 0) continue;
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      // A connection that ends before its headers do is closed unanswered and uses up no index.
      if (head.find("\r\n\r\n") != std::string::npos) {
        ScriptedRequest req;
        req.index = index++;
        // For "GET /a HTTP/1.1" the spaces are at 3 and 6, which gives "GET" and "/a".
        auto sp1 = head.find(' ');
        auto sp2 = head.find(' ', sp1 + 1);
        req.method = head.substr(0, sp1);
        req.path = head.substr(sp1 + 1, sp2 - sp1 - 1);
        req.range = header(head, "Range");
        req.ifRange = header(head, "If-Range");
        req.userAgent = header(head, "User-Agent");
        {
          std::lock_guard lk(mu_);
          // Recorded before the answer goes out, so a client that has its answer finds the request
          // in Requests().
          requests_.push_back(req);
        }
        std::string out = handler_(req);
        // A HEAD answer keeps its headers but loses its body, so a handler can return the same
        // string for HEAD and GET.
        if (req.method == "HEAD") out = out.substr(0, out.find("\r\n\r\n") + 4);
        std::size_t sent = 0;
        while (sent < out.size()) {
          // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a client that
          // hung up into an error instead of a SIGPIPE that would end the process.
          ssize_t n = ::send(c, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
          if (n <= 0) break;
          sent += static_cast<std::size_t>(n);
        }
      }
      ::shutdown(c, SHUT_RDWR);
      ::close(c);
    }
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<ScriptedRequest> requests_;
  std::thread thread_;
};

}  // namespace getter::testing
