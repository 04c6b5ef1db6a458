// The size cache of the download engine: local path to the size that the
// server last reported, kept between runs in one CBOR-encoded map.

#include "getter/size_cache.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "util/atomic_file.h"
#include "util/fs.h"
#include "util/read_file.h"

namespace getter {

namespace {

// Reads a CBOR map of text to integers into a size map, refusing anything
// nested.
struct FlatSizeMap : nlohmann::json_sax<nlohmann::json> {
  explicit FlatSizeMap(util::PathMap<std::int64_t>& out) : out_(out) {}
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
    out_.Put(key_) = v;
    return true;
  }
  util::PathMap<std::int64_t>& out_;
  std::string key_;
  int depth_ = 0;
};

constexpr std::size_t kWriteBuffer = 64 * 1024;

// CBOR's major types used here.
constexpr unsigned kMajorUnsigned = 0;
constexpr unsigned kMajorNegative = 1;
constexpr unsigned kMajorText = 3;
constexpr unsigned kMajorMap = 5;

// A head in its shortest form, as the decoder's own encoder writes it: the
// argument in the first byte below 24, else 24 to 27 there and 1, 2, 4 or
// 8 bytes of it, most significant first.
void cborHead(std::string& out, unsigned major, std::uint64_t argument) {
  const unsigned first = major << 5;
  if (argument < 24) {
    out += static_cast<char>(first | argument);
    return;
  }
  const int bytes = argument <= 0xff ? 1 : argument <= 0xffff ? 2 : argument <= 0xffffffff ? 4 : 8;
  out += static_cast<char>(first | (bytes == 1 ? 24u : bytes == 2 ? 25u : bytes == 4 ? 26u : 27u));
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((argument >> (8 * i)) & 0xff);
}

}  // namespace

void AppendSizeMapHead(std::string& out, std::size_t entries) { cborHead(out, kMajorMap, entries); }

void AppendSizeMapEntry(std::string& out, std::string_view path, std::int64_t size) {
  cborHead(out, kMajorText, path.size());
  out += path;
  if (size >= 0) {
    cborHead(out, kMajorUnsigned, static_cast<std::uint64_t>(size));
  } else {
    cborHead(out, kMajorNegative, static_cast<std::uint64_t>(-1 - size));
  }
}

util::Status SizeCache::LoadOnce(const std::string& path) {
  {
    std::shared_lock lk(mu_);
    if (loaded_) return {};
  }
  std::unique_lock lk(mu_);
  if (loaded_) return {};
  return load(path);
}

util::Status SizeCache::Load(const std::string& path) {
  std::unique_lock lk(mu_);
  return load(path);
}

util::Status SizeCache::load(const std::string& path) {
  sizes_.Clear();
  loaded_ = true;
  auto data = util::ReadFile(path);
  if (!data) {
    // No cache yet, or none that can be read: the next save writes one.
    changed_ = true;
    if (data.error().IsNotExist()) return {};
    return std::unexpected(data.error());
  }
  // Read as the flat map it is: a nested value ends the reading at once,
  // so no input can drive the decoder deep.
  FlatSizeMap reader(sizes_);
  bool ok = nlohmann::json::sax_parse(*data, &reader, nlohmann::json::input_format_t::cbor, true);
  if (!ok || !reader.sawMap) {
    changed_ = true;
    return util::Failf("decode size cache {}: not a valid size map", path);
  }
  return {};
}

util::Status SizeCache::Save(const std::string& path,
                             const std::function<bool(std::string_view)>& leaveOut) {
  std::unique_lock lk(mu_);
  if (path.empty() || !changed_) return {};
  // Entry by entry in key order, through a small buffer.
  std::vector<std::pair<std::string_view, std::int64_t>> entries;
  entries.reserve(sizes_.Size());
  sizes_.ForEach([&](std::string_view file, std::int64_t size) {
    if (!leaveOut(file)) entries.emplace_back(file, size);
  });
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  auto file = util::AtomicFile::Create(path, 0666);
  if (!file) return std::unexpected(file.error());
  std::string buf;
  buf.reserve(kWriteBuffer + 64);
  AppendSizeMapHead(buf, entries.size());
  for (const auto& [entryPath, size] : entries) {
    AppendSizeMapEntry(buf, entryPath, size);
    if (buf.size() >= kWriteBuffer) {
      if (auto st = file->Write(buf); !st) return st;
      buf.clear();
    }
  }
  if (auto st = file->Write(buf); !st) return st;
  auto committed = file->Commit();
  if (committed) changed_ = false;
  return committed;
}

std::optional<std::int64_t> SizeCache::Find(const std::string& path) {
  std::shared_lock lk(mu_);
  const std::int64_t* size = sizes_.Find(path);
  if (size == nullptr) return std::nullopt;
  return *size;
}

void SizeCache::Put(const std::string& path, std::int64_t size) {
  std::unique_lock lk(mu_);
  if (const std::int64_t* known = sizes_.Find(path); known != nullptr && *known == size) return;
  sizes_.Put(path) = size;
  changed_ = true;
}

void SizeCache::Forget(const std::string& path) {
  std::unique_lock lk(mu_);
  if (sizes_.Find(path) == nullptr) return;
  sizes_.Erase(path);
  changed_ = true;
}

void SizeCache::LeaveOut(const std::function<bool(std::string_view)>& leaveOut) {
  std::unique_lock lk(mu_);
  sizes_.ForEach([&](std::string_view path, std::int64_t) {
    if (leaveOut(path)) changed_ = true;
  });
}

}  // namespace getter
