#include "util/sha256.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <utility>
#include <vector>

#include "util/atomic_file.h"
#include "util/interrupt.h"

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

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<Sha256Digest> ParseSha256(std::string_view text) {
  Sha256Digest digest{};
  if (text.size() != digest.size() * 2) return std::nullopt;
  for (std::size_t i = 0; i < digest.size(); ++i) {
    const int high = hexValue(text[2 * i]);
    const int low = hexValue(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    digest[i] = static_cast<unsigned char>(high << 4 | low);
  }
  return digest;
}

std::string HexDigest(const Sha256Digest& digest) { return HexBytes(digest.data(), digest.size()); }

bool SameDigest(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

Result<std::string> HashFile(const std::string& path, struct stat& st, std::int64_t& bytesRead) {
  auto file = File::OpenRegular(path, &st);
  if (!file) return std::unexpected(file.error());
  Sha256 digest;
  std::vector<char> buf(1 << 20);
  for (;;) {
    if (auto stopped = CheckInterrupt(); !stopped) return std::unexpected(stopped.error());
    auto n = file->Read(buf.data(), buf.size(), path);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    bytesRead += static_cast<std::int64_t>(*n);
    digest.Update(buf.data(), *n);
  }
  return digest.Hex();
}

}  // namespace util
