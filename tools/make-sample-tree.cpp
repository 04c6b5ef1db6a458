// Writes a sample sync tree for tests, the demo and benchmarks.
//
//   make-sample-tree DIR [--packages N] [--checkpoints N] [--min-size BYTES]
//                        [--max-size BYTES] [--skew X] [--bioc-packages N]
//                        [--seed N] [--list FILE]
//
// --list writes the CRAN package archive paths (relative to DIR), one a line.
// --help prints the usage; a wrong option or value ends with status 2.

#include <cstdio>
#include <fstream>
#include <string>

#include "command_line.h"
#include "sample_tree.h"

int main(int argc, char** argv) {
  tools::SampleTreeOptions o;
  std::string dir;
  std::string list;
  CLI::App app("Writes a sample sync tree for tests, the demo and benchmarks.", "make-sample-tree");
  app.add_option("DIR", dir, "Directory to write the tree into (created if needed)")->required();
  app.add_option("--packages", o.packages, "Package versions in the newest CRAN schema")
      ->capture_default_str();
  app.add_option("--checkpoints", o.checkpoints, "Snapshots, one a day from 2022-01-01")
      ->capture_default_str();
  app.add_option("--min-size", o.minSize, "Smallest archive size in bytes")->capture_default_str();
  app.add_option("--max-size", o.maxSize, "Largest archive size in bytes")->capture_default_str();
  app.add_option("--skew", o.sizeSkew, "Above 1, small archives are more frequent")
      ->capture_default_str();
  app.add_option("--bioc-packages", o.biocPackages,
                 "Packages per Bioconductor version and repository type")
      ->capture_default_str();
  app.add_option("--seed", o.seed, "Seed of the random choices")->capture_default_str();
  app.add_option("--list", list, "Also write the CRAN package archive paths to this file");
  if (auto status = tools::ParseCommandLine(app, argc, argv)) return *status;

  auto tree = tools::WriteSampleTree(dir, o);
  if (!tree) {
    std::fprintf(stderr, "Error: %s\n", tree.error().Message().c_str());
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
