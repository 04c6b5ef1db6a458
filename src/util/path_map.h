#pragma once

// A map from paths to values for hundreds of thousands of paths: each
// path's text is kept once, side by side with others in blocks, the entries
// in a deque (they never move as it grows) and found through an index of
// their numbers. An erased entry is only marked as such: its path stays
// known, and putting it again revives it.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string_view>
#include <vector>

#include "util/name_index.h"

namespace util {

template <class T>
class PathMap {
 public:
  const T* Find(std::string_view path) const {
    const Entry* e = entry(path);
    return e != nullptr && e->live ? &e->value : nullptr;
  }
  T* Find(std::string_view path) {
    Entry* e = entry(path);
    return e != nullptr && e->live ? &e->value : nullptr;
  }

  // The value of `path`, made (value-initialised) when the path has none;
  // a revived entry keeps the value it had, for the caller to replace.
  T& Put(std::string_view path) {
    Entry* e = entry(path);
    if (e == nullptr) e = &add(path);
    if (!e->live) {
      e->live = true;
      ++live_;
    }
    return e->value;
  }

  // Whether there was a value to erase.
  bool Erase(std::string_view path) {
    Entry* e = entry(path);
    if (e == nullptr || !e->live) return false;
    e->live = false;
    --live_;
    return true;
  }

  void Clear() {
    entries_.clear();
    blocks_.clear();
    blockSize_ = blockUsed_ = 0;
    index_ = NameIndex();
    live_ = 0;
  }

  std::size_t Size() const { return live_; }

  // Calls `f(path, value)` for every entry with a value, in no set order.
  template <class F>
  void ForEach(F&& f) const {
    for (const Entry& e : entries_) {
      if (e.live) f(e.Path(), e.value);
    }
  }

 private:
  static constexpr std::size_t kBlock = 64 * 1024;  // bytes of path text a block holds

  struct Entry {
    const char* path = nullptr;
    std::uint32_t pathLength = 0;
    bool live = false;
    T value{};
    std::string_view Path() const { return {path, pathLength}; }
  };

  const Entry* entry(std::string_view path) const {
    auto n = index_.Find(path, [&](std::uint32_t i) { return entries_[i].Path(); });
    return n ? &entries_[*n] : nullptr;
  }
  Entry* entry(std::string_view path) {
    auto n = index_.Find(path, [&](std::uint32_t i) { return entries_[i].Path(); });
    return n ? &entries_[*n] : nullptr;
  }

  Entry& add(std::string_view path) {
    // The path's text goes into the last block, or a new one (a path longer
    // than a block gets one of its own).
    if (blocks_.empty() || path.size() > blockSize_ - blockUsed_) {
      blockSize_ = std::max(kBlock, path.size());
      blocks_.push_back(std::make_unique<char[]>(blockSize_));
      blockUsed_ = 0;
    }
    char* text = blocks_.back().get() + blockUsed_;
    std::copy(path.begin(), path.end(), text);
    blockUsed_ += path.size();
    Entry& e = entries_.emplace_back();
    e.path = text;
    e.pathLength = static_cast<std::uint32_t>(path.size());
    index_.Insert(static_cast<std::uint32_t>(entries_.size() - 1),
                  [&](std::uint32_t i) { return entries_[i].Path(); });
    return e;
  }

  std::deque<Entry> entries_;
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::size_t blockSize_ = 0;  // of the last block
  std::size_t blockUsed_ = 0;  // of the last block
  NameIndex index_;
  std::size_t live_ = 0;
};

}  // namespace util
