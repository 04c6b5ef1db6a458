#pragma once

// The validators of the files that change in place (version file, indexes,
// checkpoint files, list of systems, rules): for each copy held, the ETag
// and Last-Modified that came with its bytes, and the copy's identity then
// (device, inode, size, modification and change times). The next run asks
// for such a file with a conditional GET carrying the validator, so that the
// service answers 304 when the copy is current and the whole new file when
// it is not. A copy that changed since (rewritten, touched, replaced) no
// longer matches its identity: its validator is not sent, and the file is
// fetched with a plain GET.
//
// Kept in the destination root as one JSON document, written through a
// temporary file and a rename, and only when it changed.

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace getter {

inline constexpr std::string_view kValidatorStoreFileName =
    "keldane-pm-offline-downloader-cache.validators";

// What an answer said of the bytes it carried.
struct ResponseValidators {
  std::string etag = {};          // strong ETag, else empty
  std::string lastModified = {};  // Last-Modified, else empty
  bool Empty() const { return etag.empty() && lastModified.empty(); }
};

// The header that makes a request for a copy conditional: If-None-Match
// with a strong ETag, else If-Modified-Since with its Last-Modified date.
std::string ConditionalHeader(const ResponseValidators& v);

class ValidatorStore {
 public:
  // Reads the store at `path`; a missing or unreadable file, or one that
  // does not parse, holds nothing.
  void Load(const std::string& path);
  // Writes the store to `path` through a temporary file, a flush and a
  // rename.
  util::Status Save(const std::string& path);

  // The validators of the copy `key`, while it is still the file they came
  // with (`st`, taken without following a link).
  std::optional<ResponseValidators> Lookup(const std::string& key, const struct stat& st) const;
  // `st`: the copy that holds the answer's bytes now. Validators that are
  // empty forget the entry.
  void Put(const std::string& key, const struct stat& st, const ResponseValidators& v);
  void Forget(const std::string& key);
  bool Changed() const { return changed_; }

 private:
  struct Identity {
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    std::int64_t size = -1;
    std::int64_t mtimeNs = 0;
    std::int64_t ctimeNs = 0;
    bool operator==(const Identity&) const = default;
  };
  struct Entry {
    Identity copy;
    ResponseValidators validators;
  };
  static Identity identityOf(const struct stat& st);
  std::map<std::string, Entry> entries_;
  bool changed_ = false;
};

}  // namespace getter
