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

// Tells the system that the large, not yet written buffer at [data, data +
// size) will be filled completely, so that it may back it with huge pages:
// filling fresh memory costs a page fault per page, and there are 512 times
// fewer huge pages. Does nothing for small buffers or where unsupported.
void AdviseFilledSoon(void* data, std::size_t size);

// The same advice for the memory that the heap will grow into while a large
// file is decoded (the records' many small lists). Once per process, and only
// where the heap grows at the program break (glibc on Linux); elsewhere it
// does nothing.
void AdviseHeapGrowth();

// Reads the whole file; failures are system errors ("open <path>: ...",
// "read <path>: ...").
util::Result<PaddedBuffer> ReadPaddedFile(const std::string& path);

}  // namespace metadata::detail

namespace metadata {
struct Checkpoint;
}

namespace metadata::detail {

// Decodes a checkpoint file already in memory; the checkpoint keeps `buf`.
util::Result<Checkpoint> DecodeCheckpointBuffer(PaddedBuffer buf);

}  // namespace metadata::detail
