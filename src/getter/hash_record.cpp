#include "getter/hash_record.h"


#include <algorithm>
#include <charconv>
#include <memory>
#include <vector>

#include "getter/interrupt.h"
#include "util/atomic_file.h"
#include "util/read_file.h"
#include "util/sha256.h"

namespace getter {
namespace {

std::int64_t mtimeNs(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

template <typename T>
bool number(std::string_view& text, T& out) {
  auto space = text.find(' ');
  if (space == std::string_view::npos) return false;
  auto [p, ec] = std::from_chars(text.data(), text.data() + space, out);
  if (ec != std::errc() || p != text.data() + space) return false;
  text.remove_prefix(space + 1);
  return true;
}

bool isDigest(std::string_view s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The 32 bytes that 64 hexadecimal digits (either case) spell; false for
// any other text.
bool digestBytes(std::string_view hex, std::array<unsigned char, 32>& out) {
  if (hex.size() != 64) return false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int high = hexValue(hex[2 * i]);
    const int low = hexValue(hex[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    out[i] = static_cast<unsigned char>(high << 4 | low);
  }
  return true;
}

void appendHex(std::string& out, const std::array<unsigned char, 32>& digest) {
  static constexpr char digits[] = "0123456789abcdef";
  for (unsigned char b : digest) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
}

}  // namespace

void HashRecord::Load(const std::string& path) {
  entries_.Clear();
  changed_ = false;
  unsavedBytes_ = 0;
  auto data = util::ReadFile(path);
  if (!data) return;
  std::string_view text = *data;
  while (!text.empty()) {
    auto nl = text.find('\n');
    if (nl == std::string_view::npos) break;  // cut short: the last line is unusable
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl + 1);
    if (line.size() < 66 || line[64] != ' ' || !isDigest(line.substr(0, 64))) continue;
    Entry e;
    digestBytes(line.substr(0, 64), e.digest);
    line.remove_prefix(65);
    if (!number(line, e.size) || !number(line, e.mtimeNs) || !number(line, e.inode) || line.empty())
      continue;
    entries_.Put(line) = e;
  }
}

util::Status HashRecord::Save(const std::string& path) {
  // Line by line through a small buffer: the record of a large mirror is
  // never held a second time as text.
  constexpr std::size_t kPiece = 64 * 1024;
  auto file = util::AtomicFile::Create(path, 0644);
  if (!file) return std::unexpected(file.error());
  std::string out;
  out.reserve(kPiece + 4096);
  util::Status written;
  entries_.ForEach([&](std::string_view name, const Entry& e) {
    if (!written || name.find('\n') != std::string_view::npos) return;
    appendHex(out, e.digest);
    out += ' ';
    out += std::to_string(e.size);
    out += ' ';
    out += std::to_string(e.mtimeNs);
    out += ' ';
    out += std::to_string(e.inode);
    out += ' ';
    out += name;
    out += '\n';
    if (out.size() >= kPiece) {
      written = file->Write(out);
      out.clear();
    }
  });
  if (!written) return written;
  if (auto st = file->Write(out); !st) return st;
  auto st = file->Commit();
  if (st) {
    changed_ = false;
    unsavedBytes_ = 0;
  }
  return st;
}

std::optional<std::string> HashRecord::Lookup(const std::string& path,
                                              const struct stat& st) const {
  const Entry* found = entries_.Find(path);
  if (found == nullptr) return std::nullopt;
  const Entry& e = *found;
  if (e.size != st.st_size || e.mtimeNs != mtimeNs(st) || e.inode != st.st_ino) return std::nullopt;
  std::string hex;
  hex.reserve(64);
  appendHex(hex, e.digest);
  return hex;
}

void HashRecord::Put(const std::string& path, const struct stat& st, std::string_view digest) {
  std::array<unsigned char, 32> bytes{};
  if (!digestBytes(digest, bytes)) return Forget(path);
  entries_.Put(path) = Entry{bytes, st.st_size, mtimeNs(st), static_cast<std::uint64_t>(st.st_ino)};
  changed_ = true;
  unsavedBytes_ += st.st_size;
}

void HashRecord::Forget(const std::string& path) {
  if (entries_.Erase(path)) changed_ = true;
}

util::Result<std::string> HashFile(const std::string& path, struct stat& st,
                                   std::int64_t& bytesRead) {
  auto file = util::File::OpenRegular(path, &st);
  if (!file) return std::unexpected(file.error());
  util::Sha256 digest;
  std::vector<char> buf(1 << 20);
  for (;;) {
    if (auto st2 = CheckInterrupt(); !st2) return std::unexpected(st2.error());
    auto n = file->Read(buf.data(), buf.size(), path);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    bytesRead += static_cast<std::int64_t>(*n);
    digest.Update(buf.data(), *n);
  }
  return digest.Hex();
}

}  // namespace getter
