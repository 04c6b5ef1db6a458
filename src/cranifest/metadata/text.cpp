/*
 * Copies text bytes in two ways: a Text gets an allocation of its own, marked by the top bit of
 * its size, while TextArena packs short strings one after another into shared blocks and returns
 * views that stay valid as long as those blocks do.
 */
#include "cranifest/metadata/text.h"

#include <cstring>

namespace metadata {

Text& Text::operator=(const Text& other) {
  if (this == &other) return *this;
  if (other.owned()) {
    // Copying before anything is released means that a failed allocation leaves this text as it
    // was.
    Text copy(other.view());
    *this = std::move(copy);
  } else {
    Release();
    data_ = other.data_;
    size_ = other.size_;
  }
  return *this;
}

void Text::Assign(std::string_view s) {
  if (s.empty()) return;
  char* bytes = new char[s.size()];
  std::memcpy(bytes, s.data(), s.size());
  data_ = bytes;
  size_ = s.size() | kOwnedBit;
}

void Text::Free() noexcept { delete[] data_; }

std::string_view TextArena::Keep(std::string_view s) {
  if (s.empty()) return {};
  constexpr std::size_t kBlockSize = 64 * 1024;
  if (s.size() > kBlockSize / 4) {
    // Large texts get a block of their own, so that the current block's
    // remaining space stays usable.
    auto block = std::make_unique<char[]>(s.size());
    std::memcpy(block.get(), s.data(), s.size());
    std::string_view kept(block.get(), s.size());
    blocks_.push_back(std::move(block));
    return kept;
  }
  // The rest of the old block is given up: at most 16383 bytes, since s has at most 16384 here.
  if (left_ < s.size()) {
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(kBlockSize));
    next_ = blocks_.back().get();
    left_ = kBlockSize;
  }
  std::memcpy(next_, s.data(), s.size());
  std::string_view kept(next_, s.size());
  next_ += s.size();
  left_ -= s.size();
  return kept;
}

}  // namespace metadata
