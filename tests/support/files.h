#pragma once

// Small file helpers for tests that look at what a run left on disk.

#include <string>
#include <vector>

namespace e2e {

// The whole content of `path`; empty when it cannot be read.
std::string ReadFile(const std::string& path);

// The names in `dir`, sorted; none when it cannot be read.
std::vector<std::string> ListDir(const std::string& dir);

// The permission bits of `path`; 0 when it does not exist.
unsigned Mode(const std::string& path);

}  // namespace e2e
