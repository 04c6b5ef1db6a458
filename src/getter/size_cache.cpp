// The size cache of the download engine: local path to the size that the
// server last reported, kept between runs in one CBOR-encoded map.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <vector>

#include "getter/cached_downloader.h"
#include "util/atomic_file.h"

namespace getter {

util::Status CachedDownloader::loadSizeCache(const std::string& path) {
  if (path.empty()) return {};
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return {};
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return util::Fail(util::Error::System("open", path, errno));
  std::vector<std::uint8_t> data;
  std::uint8_t buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return util::Fail(util::Error::System("read", path, err));
    }
    if (n == 0) break;
    data.insert(data.end(), buf, buf + n);
  }
  ::close(fd);
  nlohmann::json decoded = nlohmann::json::from_cbor(data, true, false);
  if (decoded.is_discarded() || !decoded.is_object()) {
    return util::Failf("decode size cache {}: not a valid size map", path);
  }
  for (auto& [key, value] : decoded.items()) {
    if (value.is_number_integer()) filesizes_[key] = value.get<std::int64_t>();
  }
  return {};
}

util::Status CachedDownloader::saveSizeCache(const std::string& path) {
  if (path.empty()) return {};
  nlohmann::json map = nlohmann::json::object();
  for (const auto& [key, value] : filesizes_) map[key] = value;
  std::vector<std::uint8_t> data;
  try {
    data = nlohmann::json::to_cbor(map);
  } catch (const std::exception& e) {
    return util::Failf("encode size cache {}: {}", path, e.what());
  }
  return util::WriteFileAtomic(
      path, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()), 0666);
}

std::pair<std::int64_t, bool> CachedDownloader::sizeCache(const std::string& path) {
  std::shared_lock lk(fsLock_);
  auto it = filesizes_.find(path);
  if (it == filesizes_.end()) return {0, false};
  return {it->second, true};
}

void CachedDownloader::sizeCacheAdd(const std::string& path, std::int64_t fsize) {
  std::unique_lock lk(fsLock_);
  filesizes_[path] = fsize;
}

void CachedDownloader::sizeCacheForget(const std::string& path) {
  std::unique_lock lk(fsLock_);
  filesizes_.erase(path);
}

}  // namespace getter
