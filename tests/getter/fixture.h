#pragma once

// A local sync service over a temporary tree, a destination directory and
// small file helpers, shared by the engine's tests.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "getter/cached_downloader.h"
#include "getter/downloader.h"
#include "support/files.h"
#include "support/sample_service.h"
#include "sync_server.h"
#include "util/fs.h"

namespace getter::testing {

inline std::string Content(std::size_t size, char seed = 'a') {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>(seed + static_cast<char>(i % 23));
  return s;
}

inline std::string Sha256Hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out += digits[md[i] >> 4];
    out += digits[md[i] & 15];
  }
  return out;
}

inline void WriteFile(const std::string& path, const std::string& content) {
  auto slash = path.rfind('/');
  ASSERT_TRUE(util::MakeDirs(path.substr(0, slash)).has_value());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

using e2e::ListDir;
using e2e::ReadFile;

// A port on 127.0.0.1 where nothing listens (until someone takes it).
inline int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Waits (up to ten seconds) until something accepts connections on
// 127.0.0.1:`port`; whether it does.
inline bool WaitForListener(int port) {
  for (int i = 0; i < 400; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (up) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

inline bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

class Lines : public Command {
 public:
  void Println(std::string_view line) override { lines.emplace_back(line); }
  std::vector<std::string> lines;
};

class ServedTree : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(e2e::MakeTempDir("engine-root", root_));
    ASSERT_TRUE(e2e::MakeTempDir("engine-dest", dest_));
    ASSERT_TRUE(e2e::StartService(root_.Path(), 16, server_));
  }
  void TearDown() override { server_->Stop(); }

  // Puts a file of `size` bytes at `rel` (such as "/a/b.tar.gz") on the
  // service and returns its content.
  std::string Serve(const std::string& rel, std::size_t size, char seed = 'a') {
    auto content = Content(size, seed);
    WriteFile(root_.Path() + rel, content);
    return content;
  }
  std::string URL(const std::string& rel) const { return server_->URL() + rel; }
  std::string Dest(const std::string& name) const { return dest_.Path() + "/" + name; }

  util::TempDir root_;
  util::TempDir dest_;
  std::unique_ptr<tools::SyncServer> server_;
};

// An engine with its size cache (and record of hashed files) in the
// destination, over a served tree.
class CachingEngine : public ServedTree {
 protected:
  void SetUp() override {
    ServedTree::SetUp();
    dl_->SetCacheDir(dest_.Path());
  }
  void TearDown() override {
    dl_.reset();
    ServedTree::TearDown();
  }
  std::shared_ptr<CachedDownloader> dl_ = NewCachedDownloader(NewHttpClient());
};

}  // namespace getter::testing
