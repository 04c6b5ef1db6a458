#pragma once

// The size cache's file: one CBOR map of text (a local path) to integer
// (the size the server last reported for it), keys in byte order, every
// head in its shortest form. Written piece by piece, so that a large cache
// is never held a second time as a document or as its whole encoding.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace getter {

// Appends the head of a map of `entries` entries.
void AppendSizeMapHead(std::string& out, std::size_t entries);
// Appends one entry: `path` and its size.
void AppendSizeMapEntry(std::string& out, std::string_view path, std::int64_t size);

}  // namespace getter
