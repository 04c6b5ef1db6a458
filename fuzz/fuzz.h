#pragma once

// What the fuzz targets share.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

// A broken expectation stops the run where it failed, for the fuzzer to keep.
inline void Check(bool condition) {
  if (!condition) __builtin_trap();
}

inline std::string_view AsText(const std::uint8_t* data, std::size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

// Writes what was decoded, decodes that again and checks that it writes to the
// same text; returns what was decoded again.
template <typename Decoded, typename Encode, typename Decode>
Decoded WritesAgainTheSame(const Decoded& decoded, Encode encode, Decode decode) {
  auto json = encode(decoded);
  Check(json.has_value());
  auto again = decode(*json);
  Check(again.has_value());
  auto rewritten = encode(*again);
  Check(rewritten.has_value() && *rewritten == *json);
  return std::move(*again);
}
