#pragma once

// Reads a SHA256SUMS text the way the validate commands read the file: the
// text goes into SHA256SUMS of a directory of its own, which ReadManifest
// reads.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "cmd/validate/manifest.h"
#include "util/error.h"
#include "util/sha256sums.h"

namespace testing_manifest {

inline util::Result<cmd::Manifest> ReadManifestText(std::string_view text) {
  static std::atomic<int> made{0};
  const std::filesystem::path dir =
      std::filesystem::path(::testing::TempDir()) /
      ("manifest-text-" + std::to_string(::getpid()) + "-" + std::to_string(made++));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::ofstream(dir / util::kManifestFileName, std::ios::binary) << text;
  auto read = cmd::ReadManifest(dir.string());
  std::filesystem::remove_all(dir);
  if (!read) return std::unexpected(read.error());
  if (!*read) return util::Fail("no manifest was read");
  return std::move(**read);
}

}  // namespace testing_manifest
