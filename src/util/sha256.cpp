#include "util/sha256.h"

#include <openssl/evp.h>

#include <utility>

namespace util {

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  failed_ = ctx_ == nullptr || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1;
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

Sha256::Sha256(Sha256&& other) noexcept
    : ctx_(std::exchange(other.ctx_, nullptr)), failed_(std::exchange(other.failed_, true)) {}

Sha256& Sha256::operator=(Sha256&& other) noexcept {
  if (this != &other) {
    EVP_MD_CTX_free(ctx_);
    ctx_ = std::exchange(other.ctx_, nullptr);
    failed_ = std::exchange(other.failed_, true);
  }
  return *this;
}

void Sha256::Update(const void* data, std::size_t n) {
  if (failed_ || n == 0) return;
  if (EVP_DigestUpdate(ctx_, data, n) != 1) failed_ = true;
}

Result<std::string> Sha256::Hex() {
  if (failed_) return Fail("sha256: cannot hash the data");
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  failed_ = true;  // spent
  if (EVP_DigestFinal_ex(ctx_, md, &len) != 1) return Fail("sha256: cannot finish the digest");
  return HexBytes(md, len);
}

std::string HexBytes(const unsigned char* p, std::size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

}  // namespace util
