// Writes the CRAN side of a sync tree shaped to measure the memory of the
// snapshot phase of `get cran`: an index of many snapshots (100,000 by
// default, about 13 MB) whose last checkpoint names many packages (300,000
// by default, every second one with a README: 450,000 distinct URLs, about
// 54 MB). Only the version file, the index and the last checkpoint file are
// written, so a run must start at the last snapshot; it prints that date.
//
//   bench_cran_memory_tree DIR [SNAPSHOTS] [PACKAGES]

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "cranifest/metadata/checkpoint.h"

namespace {

bool Write(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::string(argv[1]).starts_with("-")) {
    std::fprintf(stderr, "usage: %s DIR [SNAPSHOTS] [PACKAGES]\n", argv[0]);
    return 2;
  }
  const std::filesystem::path dir = std::filesystem::path(argv[1]) / "v3";
  const long snapshots = argc > 2 ? std::atol(argv[2]) : 100000;
  const long packages = argc > 3 ? std::atol(argv[3]) : 300000;
  if (snapshots < 1 || packages < 0) return 2;

  metadata::CheckpointIndex index;
  index.License = "sample data";
  index.Version = 1;
  const std::int64_t day0 = metadata::Time::FromCivil(2022, 1, 1).Unix();
  for (long i = 0; i < snapshots; ++i) {
    metadata::CheckpointIndexEntry e;
    e.To = metadata::Time::FromUnix(day0 + 86400LL * i);
    e.From = metadata::Time::FromUnix(day0 + 86400LL * (i - 1));
    e.Published = e.To;
    e.Id = e.To.Date();
    index.Checkpoints.push_back(e);
  }
  const std::string last = index.Checkpoints.back().Id;

  // The checkpoint is written compactly, one action a line, as a service
  // might; the decoder reads any layout.
  std::string cp = fmt::format(
      "{{\"license\":\"sample data\",\"version\":1,\"revision\":0,\"id\":\"{}\","
      "\"published\":\"{}T00:00:00Z\",\"actions\":[\n",
      last, last);
  for (long i = 0; i < packages; ++i) {
    const std::string name = fmt::format("pkg{}", i);
    const std::string version = fmt::format("1.0.{}", i % 97);
    cp += fmt::format(
        "{{\"type\":\"install\",\"name\":\"{0}\",\"version\":\"{1}\",\"package\":{{\"checksum\":"
        "\"{2:032x}\",\"package\":\"{0}\",\"version\":\"{1}\",\"size\":{3},\"orig_size\":{3}{4}}}}}"
        "{5}\n",
        name, version, static_cast<unsigned long>(i) * 2654435761UL + 1, 1000 + i % 50000,
        i % 2 == 0 ? ",\"readme\":\"md\"" : "", i + 1 < packages ? "," : "");
  }
  cp += "]}\n";

  auto indexJson = index.ToJson();
  if (!indexJson || !Write(dir / "version.txt", "2\n") ||
      !Write(dir / "2" / "checkpoints.json", *indexJson) ||
      !Write(dir / "2" / "checkpoints" / (last + ".json"), cp)) {
    std::fprintf(stderr, "writing the tree failed\n");
    return 1;
  }
  std::printf("%s\n", last.c_str());
  return 0;
}
