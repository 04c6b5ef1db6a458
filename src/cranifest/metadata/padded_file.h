#pragma once

// Whole files and texts in a buffer with the zeroed padding that the JSON
// reader needs after the last byte. Internal to the module.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "util/error.h"

namespace metadata::detail {

struct PaddedBuffer {
  std::unique_ptr<char[]> data;
  std::size_t size = 0;      // bytes of content
  std::size_t capacity = 0;  // content plus padding

  std::string_view view() const { return {data.get(), size}; }
};

PaddedBuffer CopyPadded(std::string_view text);

// Reads the whole file; failures are system errors ("open <path>: ...",
// "read <path>: ...").
util::Result<PaddedBuffer> ReadPaddedFile(const std::string& path);

}  // namespace metadata::detail
