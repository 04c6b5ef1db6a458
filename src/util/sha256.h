#pragma once

// SHA-256 computed piece by piece, with its result in the lowercase
// hexadecimal form that checksum files and records use.

#include <cstddef>
#include <memory>
#include <string>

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

}  // namespace util
