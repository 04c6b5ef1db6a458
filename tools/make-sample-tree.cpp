// Writes a sample sync tree for tests, the demo and benchmarks.
//
//   make-sample-tree DIR [--packages N] [--checkpoints N] [--min-size BYTES]
//                        [--max-size BYTES] [--skew X] [--bioc-packages N]
//                        [--seed N] [--list FILE]
//
// --list writes the CRAN package archive paths (relative to DIR), one a line.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "sample_tree.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DIR [options]\n", argv[0]);
    return 2;
  }
  std::string dir = argv[1];
  tools::SampleTreeOptions o;
  std::string list;
  for (int i = 2; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (i + 1 >= argc) {
      std::fprintf(stderr, "missing value for %s\n", argv[i]);
      return 2;
    }
    const char* v = argv[++i];
    if (arg == "--packages") {
      o.packages = std::atoi(v);
    } else if (arg == "--checkpoints") {
      o.checkpoints = std::atoi(v);
    } else if (arg == "--min-size") {
      o.minSize = std::atoll(v);
    } else if (arg == "--max-size") {
      o.maxSize = std::atoll(v);
    } else if (arg == "--skew") {
      o.sizeSkew = std::atof(v);
    } else if (arg == "--bioc-packages") {
      o.biocPackages = std::atoi(v);
    } else if (arg == "--seed") {
      o.seed = static_cast<unsigned>(std::atoi(v));
    } else if (arg == "--list") {
      list = v;
    } else {
      std::fprintf(stderr, "unknown option %s\n", argv[i - 1]);
      return 2;
    }
  }
  auto tree = tools::WriteSampleTree(dir, o);
  if (!tree) {
    std::fprintf(stderr, "Error: %s\n", tree.error().what());
    return 1;
  }
  if (!list.empty()) {
    std::ofstream out(list);
    for (const auto& p : tree->cranPackages) out << p << '\n';
  }
  std::printf("%zu package archives, %lld bytes, %zu READMEs in %s\n", tree->cranPackages.size(),
              static_cast<long long>(tree->packageBytes), tree->cranReadmes.size(), dir.c_str());
  return 0;
}
