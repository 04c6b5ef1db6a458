#pragma once

// SHA256SUMS, the manifest a get run leaves in the destination's root: every
// file of the mirror with its size and SHA-256 digest, written so that
// `sha256sum -c SHA256SUMS` run from the root checks it too.
//
//   # any comment
//   # 37140 v3/2/packages/<checksum>.tar.gz      the size of the next line's file
//   <64 hexadecimal digits>  v3/2/packages/<checksum>.tar.gz
//   \<64 hexadecimal digits>  a\\name\nwith escapes   (util/sha256sums.h)
//
// Every form `sha256sum -c` reads is read: escaped names, a '*' or a single
// space before the name, blanks before the digest, CRLF line ends; a name
// may hold any byte but NUL. The manifest travels with the tree and is read
// as untrusted input: a path that is absolute or has a ".." element, or a
// line out of these forms, refuses the whole manifest, so that nothing it
// names is ever looked at outside the destination; a path is printed only
// through util::Printable.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/validate/hashing.h"
#include "util/error.h"
#include "util/name_index.h"
#include "util/sha256.h"

namespace cmd {

// The longest line a manifest may have: a digest line for the longest path
// (PATH_MAX, 4096 bytes) with every byte of it escaped. A longer line is
// refused as soon as it is seen, so that the memory a manifest takes grows
// with its entries, never with the size of its file.
inline constexpr std::size_t kLongestManifestLine = 1 + 64 + 2 + 2 * 4096;

// One entry of a manifest, as read from it.
struct ManifestEntry {
  std::string_view path;   // relative to the destination, '/'-separated, clean
  std::int64_t size = -1;  // -1 when no size line precedes the digest line
  util::Sha256Digest digest{};
};

// The entries of a manifest, in the order listed, held compactly for trees
// of hundreds of thousands of files: the paths one after the other in one
// text, a size and a raw digest beside each, and an index of the paths. The
// paths an entry gives stay valid as long as the manifest, moves included.
class Manifest {
 public:
  class Builder;

  std::size_t size() const { return records_.size(); }
  bool empty() const { return records_.empty(); }
  ManifestEntry operator[](std::size_t i) const {
    return {.path = path(i), .size = records_[i].size, .digest = records_[i].digest};
  }
  // The number of the entry for `path` (clean, as the entries give it).
  std::optional<std::size_t> Find(std::string_view path) const;

  class Iterator {
   public:
    Iterator(const Manifest& manifest, std::size_t i) : manifest_(&manifest), i_(i) {}
    ManifestEntry operator*() const { return (*manifest_)[i_]; }
    Iterator& operator++() {
      ++i_;
      return *this;
    }
    bool operator==(const Iterator&) const = default;

   private:
    const Manifest* manifest_;
    std::size_t i_;
  };
  Iterator begin() const { return {*this, 0}; }
  Iterator end() const { return {*this, size()}; }

 private:
  struct Record {
    std::size_t pathEnd;  // the path is text_[previous pathEnd, pathEnd)
    std::int64_t size;
    util::Sha256Digest digest;
  };

  std::string_view path(std::size_t i) const {
    const std::size_t start = i == 0 ? 0 : records_[i - 1].pathEnd;
    return std::string_view(*text_).substr(start, records_[i].pathEnd - start);
  }

  // On the heap, so that a move of the manifest leaves the paths in place.
  std::unique_ptr<std::string> text_ = std::make_unique<std::string>();
  std::vector<Record> records_;
  util::NameIndex index_;
};

// The manifest of `destination`, read a block at a time (the text itself is
// not kept, nor more than one line of it at once): its entries in the
// order listed, or nothing when it has none; the reading error ("open
// <path>: ...") or the first refused line otherwise, such as "line 7: the
// path leads out of the destination: ../x". Blank lines and comments are
// skipped; a digest line without a size line (as sha256sum writes them) is
// taken without a size.
util::Result<std::optional<Manifest>> ReadManifest(const std::string& destination);

}  // namespace cmd
