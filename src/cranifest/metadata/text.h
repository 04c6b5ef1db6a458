#pragma once

// Text fields of the checkpoint records. A checkpoint file can hold hundreds
// of thousands of package records with dozens of text fields each, so a text
// is a compact view (16 bytes): decoded records point into the storage of the
// file they were read from (which the decoded record keeps alive through its
// `Storage` handle), while texts that code assigns own a copy of their bytes.
//
// Text converts implicitly to std::string_view and compares with strings, so
// it reads like a string: `pkg.Name == "abc"`, `fmt::format("{}", pkg.Name)`,
// `std::string(pkg.Checksum)`.

#include <fmt/format.h>

#include <compare>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace metadata {

class Text {
 public:
  Text() noexcept = default;
  // These copy the bytes: the text stays valid whatever happens to `s`.
  Text(std::string_view s) { Assign(s); }               // NOLINT(google-explicit-constructor)
  Text(const std::string& s) { Assign(s); }             // NOLINT(google-explicit-constructor)
  Text(const char* s) { Assign(std::string_view(s)); }  // NOLINT(google-explicit-constructor)

  // A text that only refers to `s`; the caller keeps the bytes alive.
  static Text Borrow(std::string_view s) noexcept {
    Text t;
    if (s.empty()) return t;
    t.data_ = s.data();
    t.size_ = s.size();
    return t;
  }

  Text(const Text& other) { *this = other; }
  Text(Text&& other) noexcept { Steal(other); }
  Text& operator=(const Text& other);
  Text& operator=(Text&& other) noexcept {
    if (this != &other) {
      Release();
      Steal(other);
    }
    return *this;
  }
  ~Text() { Release(); }

  std::string_view view() const noexcept { return {data_, size()}; }
  operator std::string_view() const noexcept { return view(); }  // NOLINT
  std::string str() const { return std::string(view()); }
  const char* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_ & kSizeMask; }
  bool empty() const noexcept { return size() == 0; }
  // Whether the text owns its bytes (false for texts of a decoded file).
  bool owned() const noexcept { return (size_ & kOwnedBit) != 0; }

  friend bool operator==(const Text& a, const Text& b) noexcept { return a.view() == b.view(); }
  friend bool operator==(const Text& a, std::string_view b) noexcept { return a.view() == b; }
  friend bool operator==(const Text& a, const std::string& b) noexcept { return a.view() == b; }
  friend bool operator==(const Text& a, const char* b) noexcept {
    return a.view() == std::string_view(b);
  }
  friend std::strong_ordering operator<=>(const Text& a, const Text& b) noexcept {
    return a.view() <=> b.view();
  }
  friend std::strong_ordering operator<=>(const Text& a, std::string_view b) noexcept {
    return a.view() <=> b;
  }
  friend std::strong_ordering operator<=>(const Text& a, const std::string& b) noexcept {
    return a.view() <=> std::string_view(b);
  }
  friend std::strong_ordering operator<=>(const Text& a, const char* b) noexcept {
    return a.view() <=> std::string_view(b);
  }
  friend std::ostream& operator<<(std::ostream& os, const Text& t) { return os << t.view(); }

 private:
  static constexpr std::size_t kOwnedBit = std::size_t{1} << (sizeof(std::size_t) * 8 - 1);
  static constexpr std::size_t kSizeMask = ~kOwnedBit;

  void Assign(std::string_view s);
  void Release() noexcept {
    if (owned()) Free();
    data_ = "";
    size_ = 0;
  }
  void Free() noexcept;
  void Steal(Text& other) noexcept {
    data_ = other.data_;
    size_ = other.size_;
    other.data_ = "";
    other.size_ = 0;
  }

  const char* data_ = "";
  std::size_t size_ = 0;  // length, plus kOwnedBit when data_ is ours to free
};

// Keeps copies of texts for records that borrow them: an append-only set of
// blocks, so that earlier texts never move.
class TextArena {
 public:
  std::string_view Keep(std::string_view s);

 private:
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* next_ = nullptr;
  std::size_t left_ = 0;
};

}  // namespace metadata

template <>
struct fmt::formatter<metadata::Text> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const metadata::Text& t, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(t.view(), ctx);
  }
};
