#pragma once

// The size cache's file: one CBOR map of text (a local path) to integer
// (the size the server last reported for it), keys in byte order, every
// head in its shortest form. Written piece by piece, so that a large cache
// is never held a second time as a document or as its whole encoding.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/path_map.h"

namespace getter {

// Name of the size-cache file in the cache directory.
inline constexpr std::string_view kSizeCacheFileName =
    "keldane-pm-offline-downloader-cache.fsizes.cbor";

// The size cache: the size the service reported for each copy written
// whole at a known size, by local path, kept between runs in that file.
// A copy whose size still matches its entry needs no HEAD request to be
// trusted. Safe to use from several threads.
class SizeCache {
 public:
  // Reads the file at `path` into the map (the map is emptied first). A
  // missing file is an empty cache that the next Save writes; one that
  // cannot be read is too, and its error returned.
  util::Status Load(const std::string& path);
  // Load, unless the map was loaded before: the file holds nothing that
  // the map lacks, since only this map writes it (the run holds the
  // destination's lock). Reading it again would drop what a batch put in
  // the map since it was saved.
  util::Status LoadOnce(const std::string& path);
  // Writes the map to `path` when it differs from what the file holds,
  // leaving out the paths `leaveOut` names.
  util::Status Save(const std::string& path, const std::function<bool(std::string_view)>& leaveOut);

  std::optional<std::int64_t> Find(const std::string& path);
  void Put(const std::string& path, std::int64_t size);
  // Drops the entry of a path whose file is missing, deleted or replaced.
  void Forget(const std::string& path);
  // Some entry has a path that `leaveOut` names: the next Save writes the
  // file without it.
  void LeaveOut(const std::function<bool(std::string_view)>& leaveOut);

 private:
  util::Status load(const std::string& path);  // with mu_ held

  mutable std::shared_mutex mu_;
  util::PathMap<std::int64_t> sizes_;
  bool changed_ = false;
  bool loaded_ = false;
};

// Appends the head of a map of `entries` entries.
void AppendSizeMapHead(std::string& out, std::size_t entries);
// Appends one entry: `path` and its size.
void AppendSizeMapEntry(std::string& out, std::string_view path, std::int64_t size);

}  // namespace getter
