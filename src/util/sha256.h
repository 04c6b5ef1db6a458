#pragma once

// SHA-256: computed piece by piece or over a whole file, and its digests
// in the two forms the program keeps them, 32 bytes and the lowercase
// hexadecimal text that checksum files and records use.

#include <sys/stat.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

struct evp_md_ctx_st;

namespace util {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  // Adds `n` bytes. A failure is kept and reported by Hex.
  void Update(const void* data, std::size_t n);
  // The digest of every byte added; the object is spent after it.
  Result<std::string> Hex();

 private:
  evp_md_ctx_st* ctx_ = nullptr;
  bool failed_ = false;
};

// The lowercase hexadecimal form of `n` bytes.
std::string HexBytes(const unsigned char* p, std::size_t n);

using Sha256Digest = std::array<unsigned char, 32>;

// The digest written as exactly 64 hexadecimal digits, in either case;
// nothing for any other text.
std::optional<Sha256Digest> ParseSha256(std::string_view text);

// Lowercase hexadecimal text of a digest.
std::string HexDigest(const Sha256Digest& digest);

// Whether two digests written in hexadecimal are the same, whatever the
// case of their letters.
bool SameDigest(std::string_view a, std::string_view b);

// The lowercase hexadecimal digest of the regular file at `path` (its
// status into `st`), read in pieces; adds the bytes read to `bytesRead`.
// Stops with "interrupted" when the program is asked to stop.
Result<std::string> HashFile(const std::string& path, struct stat& st, std::int64_t& bytesRead);

}  // namespace util
