#pragma once

// An index by name of names kept elsewhere: a list of hundreds of thousands
// of paths holds each once, and one is found by its text through this table
// of the names' numbers in that list (4 bytes a slot, open addressing with
// linear probing, at most half full). The table does not hold the names; the function `nameOf` that
// each call is given reads name `n` from the list.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace util {

class NameIndex {
 public:
  // The number of the name equal to `name`, or nothing.
  template <class NameOf>
  std::optional<std::uint32_t> Find(std::string_view name, const NameOf& nameOf) const {
    if (slots_.empty()) return std::nullopt;
    for (std::size_t i = home(name);; i = (i + 1) & mask()) {
      if (slots_[i] == kEmpty) return std::nullopt;
      if (nameOf(slots_[i]) == name) return slots_[i];
    }
  }

  // Adds `number`, whose name is `nameOf(number)`, unless a name equal to it
  // is there already: then the number of that one, and nothing is added.
  template <class NameOf>
  std::optional<std::uint32_t> Insert(std::uint32_t number, const NameOf& nameOf) {
    if (2 * (count_ + 1) > slots_.size()) grow(nameOf);
    const std::string_view name = nameOf(number);
    std::size_t i = home(name);
    for (; slots_[i] != kEmpty; i = (i + 1) & mask()) {
      if (nameOf(slots_[i]) == name) return slots_[i];
    }
    slots_[i] = number;
    ++count_;
    return std::nullopt;
  }

 private:
  static constexpr std::uint32_t kEmpty = UINT32_MAX;

  std::size_t mask() const { return slots_.size() - 1; }
  std::size_t home(std::string_view name) const {
    return std::hash<std::string_view>{}(name)&mask();
  }

  template <class NameOf>
  void grow(const NameOf& nameOf) {
    std::vector<std::uint32_t> old(std::max<std::size_t>(16, slots_.size() * 2), kEmpty);
    old.swap(slots_);
    for (std::uint32_t number : old) {
      if (number == kEmpty) continue;
      std::size_t i = home(nameOf(number));
      while (slots_[i] != kEmpty) i = (i + 1) & mask();
      slots_[i] = number;
    }
  }

  std::vector<std::uint32_t> slots_;  // a power of two of them, or none
  std::size_t count_ = 0;
};

}  // namespace util
