// The size cache of the download engine: local path to the size that the
// server last reported, kept between runs in one CBOR-encoded map.

#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <vector>

#include "getter/cached_downloader.h"
#include "util/atomic_file.h"
#include "util/fs.h"
#include "util/read_file.h"

namespace getter {

namespace {
bool isBelow(const std::string& path, const std::string& dir) {
  return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
         path[dir.size()] == '/';
}

// Reads a CBOR map of text to integers into a size map, refusing anything
// nested.
struct FlatSizeMap : nlohmann::json_sax<nlohmann::json> {
  explicit FlatSizeMap(std::unordered_map<std::string, std::int64_t>& out) : out_(out) {}
  bool sawMap = false;

  bool null() override { return depth_ == 1; }
  bool boolean(bool) override { return depth_ == 1; }
  bool number_integer(number_integer_t v) override { return put(v); }
  bool number_unsigned(number_unsigned_t v) override {
    if (v > static_cast<number_unsigned_t>(INT64_MAX)) return depth_ == 1;
    return put(static_cast<std::int64_t>(v));
  }
  bool number_float(number_float_t, const string_t&) override { return depth_ == 1; }
  bool string(string_t&) override { return depth_ == 1; }
  bool binary(binary_t&) override { return depth_ == 1; }
  bool start_object(std::size_t) override {
    if (depth_ != 0) return false;
    depth_ = 1;
    sawMap = true;
    return true;
  }
  bool key(string_t& k) override {
    key_ = k;
    return true;
  }
  bool end_object() override {
    depth_ = 2;  // the map is over; nothing may follow
    return true;
  }
  bool start_array(std::size_t) override { return false; }
  bool end_array() override { return false; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  bool put(std::int64_t v) {
    if (depth_ != 1) return false;
    out_[key_] = v;
    return true;
  }
  std::unordered_map<std::string, std::int64_t>& out_;
  std::string key_;
  int depth_ = 0;
};

}  // namespace


util::Status CachedDownloader::loadSizeCache(const std::string& path) {
  if (path.empty()) return {};
  auto data = util::ReadFile(path);
  if (!data && data.error().IsNotExist()) return {};  // no cache yet
  if (!data) return std::unexpected(data.error());
  // Read as the flat map it is: a nested value ends the reading at once,
  // so no input can drive the decoder deep.
  FlatSizeMap reader(filesizes_);
  bool ok = nlohmann::json::sax_parse(*data, &reader, nlohmann::json::input_format_t::cbor, true);
  if (!ok || !reader.sawMap) return util::Failf("decode size cache {}: not a valid size map", path);
  return {};
}

util::Status CachedDownloader::saveSizeCache(const std::string& path) {
  if (path.empty()) return {};
  nlohmann::json map = nlohmann::json::object();
  for (const auto& [key, value] : filesizes_) {
    if (std::none_of(transient_.begin(), transient_.end(),
                     [&](const std::string& dir) { return isBelow(key, dir); }))
      map[key] = value;
  }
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

void CachedDownloader::AddTransientDir(const std::string& dir) {
  std::unique_lock lk(fsLock_);
  transient_.push_back(util::CleanPath(dir));
}

bool CachedDownloader::isTransient(const std::string& path) {
  std::shared_lock lk(fsLock_);
  return std::any_of(transient_.begin(), transient_.end(),
                     [&](const std::string& dir) { return isBelow(path, dir); });
}

void CachedDownloader::sizeCacheAdd(const std::string& path, std::int64_t fsize) {
  std::unique_lock lk(fsLock_);
  for (const auto& dir : transient_) {
    if (isBelow(path, dir)) return;
  }
  filesizes_[path] = fsize;
}

void CachedDownloader::sizeCacheForget(const std::string& path) {
  std::unique_lock lk(fsLock_);
  filesizes_.erase(path);
}

}  // namespace getter
