#pragma once

// A local sync service over a temporary tree, a destination directory and
// small file helpers, shared by the engine's tests.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "getter/downloader.h"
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

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The names in `dir`, sorted.
inline std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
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
    auto root = util::TempDir::Create("engine-root");
    ASSERT_TRUE(root.has_value());
    root_ = std::move(*root);
    auto dest = util::TempDir::Create("engine-dest");
    ASSERT_TRUE(dest.has_value());
    dest_ = std::move(*dest);
    server_ = std::make_unique<tools::SyncServer>(root_.Path(), 16);
    ASSERT_TRUE(server_->Start(0));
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

}  // namespace getter::testing
