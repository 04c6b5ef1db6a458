#include "sample_tree.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>

#include "cranifest/metadata/bioconductor.h"
#include "cranifest/metadata/checkpoint.h"
#include "util/atomic_file.h"
#include "util/fs.h"

namespace tools {
namespace {

// Filler for archives: a fixed pseudo-random block, written from an offset
// that depends on the file so that files differ.
const std::string& fillerBlock() {
  static const std::string block = [] {
    std::string b(1 << 20, '\0');
    std::mt19937 rng(7);
    for (auto& c : b) c = static_cast<char>(rng());
    return b;
  }();
  return block;
}

util::Status writeFile(const std::string& path, std::string_view content) {
  auto slash = path.rfind('/');
  if (auto st = util::MakeDirs(path.substr(0, slash), 0755); !st) return st;
  return util::WriteFileAtomic(path, content, 0644);
}

// Writes `size` filler bytes to `path`; with `sha256` given, also stores
// there the lower-case hexadecimal SHA-256 digest of what was written.
util::Status writeFiller(const std::string& path, std::int64_t size, std::uint64_t salt,
                         std::string* sha256 = nullptr) {
  auto slash = path.rfind('/');
  if (auto st = util::MakeDirs(path.substr(0, slash), 0755); !st) return st;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(nullptr, EVP_MD_CTX_free);
  if (sha256 != nullptr) {
    md.reset(EVP_MD_CTX_new());
    if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) {
      return util::Fail("sha256: cannot set up the digest");
    }
  }
  auto file = util::AtomicFile::Create(path, 0644);
  if (!file) return std::unexpected(file.error());
  const std::string& block = fillerBlock();
  std::size_t offset = static_cast<std::size_t>(salt % (block.size() / 2));
  std::int64_t left = size;
  while (left > 0) {
    std::size_t n = static_cast<std::size_t>(
        std::min<std::int64_t>(left, static_cast<std::int64_t>(block.size() - offset)));
    if (auto st = file->Write(std::string_view(block.data() + offset, n)); !st) return st;
    if (md && EVP_DigestUpdate(md.get(), block.data() + offset, n) != 1) {
      return util::Fail("sha256: digest update failed");
    }
    left -= static_cast<std::int64_t>(n);
    offset += n;
    if (offset == block.size()) offset = 0;
  }
  if (auto st = file->Commit(); !st) return st;
  if (md) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(md.get(), digest, &len) != 1)
      return util::Fail("sha256: digest final failed");
    sha256->clear();
    for (unsigned int i = 0; i < len; ++i)
      fmt::format_to(std::back_inserter(*sha256), "{:02x}", digest[i]);
  }
  return {};
}

class Sizes {
 public:
  explicit Sizes(const SampleTreeOptions& o) : o_(o), rng_(o.seed) {}
  std::int64_t Next() {
    if (o_.maxSize <= o_.minSize) return o_.minSize;
    double u = std::pow(dist_(rng_), std::max(o_.sizeSkew, 1e-6));
    double lo = std::log(static_cast<double>(std::max<std::int64_t>(o_.minSize, 1)));
    double hi = std::log(static_cast<double>(o_.maxSize));
    auto size = static_cast<std::int64_t>(std::exp(lo + (hi - lo) * u));
    return std::clamp(size, o_.minSize, o_.maxSize);
  }

 private:
  const SampleTreeOptions& o_;
  std::mt19937_64 rng_;
  std::uniform_real_distribution<double> dist_{0.0, 1.0};
};

std::string checksumOf(std::string_view space, int i) {
  // A stable 32-digit hexadecimal text (rules checksum and git hash placeholders).
  std::uint64_t h1 = std::hash<std::string>{}(fmt::format("{}:{}:a", space, i));
  std::uint64_t h2 = std::hash<std::string>{}(fmt::format("{}:{}:b", space, i));
  return fmt::format("{:016x}{:016x}", h1, h2);
}

// Package names start with a few recognisable prefixes, for test-mode
// prefix lists such as "gg" or "ab".
std::string packageName(int i) {
  static const char* stems[] = {"ggplot", "dplyr", "zoo", "abc", "xyz"};
  return fmt::format("{}{}", stems[i % 5], i);
}

// Midnight UTC of 2022-01-01 plus `i` days.
metadata::Time snapshotDate(int i) {
  return metadata::Time::FromUnix(metadata::Time::FromCivil(2022, 1, 1).Unix() + 86400LL * i);
}

// One repository: checkpoint index and files, with `count` package versions
// spread over the snapshots, their archives and READMEs.
struct Repo {
  std::string dir;  // below the root, such as "v3/2"
  int count;
  bool byChecksum;  // CRAN names files by checksum, Bioconductor by name_version
};

util::Status writeRepo(const std::string& root, const Repo& repo, const SampleTreeOptions& o,
                       Sizes& sizes, SampleTree* out) {
  metadata::CheckpointIndex index;
  index.License = "sample data";
  index.Version = 1;
  index.Revision = 1;
  const int snapshots = std::max(o.checkpoints, 1);
  std::vector<metadata::Checkpoint> cps(static_cast<std::size_t>(snapshots));
  for (int c = 0; c < snapshots; ++c) {
    metadata::CheckpointIndexEntry e;
    e.To = snapshotDate(c);
    e.From = snapshotDate(c - 1);
    e.Published = e.To;
    e.Id = e.To.Date();
    e.Size = 0;
    index.Checkpoints.push_back(e);
    cps[static_cast<std::size_t>(c)].License = "sample data";
    cps[static_cast<std::size_t>(c)].Version = 1;
    cps[static_cast<std::size_t>(c)].Revision = 1;
    cps[static_cast<std::size_t>(c)].Id = e.Id;
    cps[static_cast<std::size_t>(c)].Published = e.Published;
    if (out != nullptr) out->checkpointIds.push_back(e.Id);
  }
  for (int i = 0; i < repo.count; ++i) {
    metadata::Package pkg;
    pkg.Name = packageName(i);
    auto ver = version::ParseNewVersion(fmt::format("1.0.{}", i));
    if (ver) pkg.Version = *ver;
    pkg.Size = sizes.Next();
    pkg.OrigSize = pkg.Size;
    pkg.Title = "A sample package";
    pkg.License = "MIT";
    if (o.readmeEvery > 0 && i % o.readmeEvery == 0) pkg.Readme = "md";
    // The checksum is the archive's SHA-256 digest, and CRAN names the
    // archive after it: the archive is written under a temporary name first.
    const std::string packagesDir = fmt::format("{}/{}/packages", root, repo.dir);
    const std::string written = fmt::format("{}/.sample-{}.tmp", packagesDir, i);
    std::string checksum;
    if (auto st = writeFiller(written, pkg.Size, static_cast<std::uint64_t>(i) * 7919, &checksum);
        !st)
      return st;
    pkg.Checksum = checksum;
    std::string stem =
        repo.byChecksum ? checksum : fmt::format("{}_{}", pkg.Name.view(), pkg.Version.Raw);
    std::string archive = fmt::format("{}/packages/{}.tar.gz", repo.dir, stem);
    if (::rename(written.c_str(), (root + "/" + archive).c_str()) != 0) {
      return util::Fail(util::Error::System("rename", written, errno));
    }
    if (out != nullptr) {
      out->cranPackages.push_back(archive);
      out->packageBytes += pkg.Size;
    }
    if (!pkg.Readme.empty()) {
      std::string readme = fmt::format("{}/readme/{}.md", repo.dir, stem);
      if (auto st = writeFile(root + "/" + readme,
                              fmt::format("# {}\n\nSample README.\n", pkg.Name.view()));
          !st) {
        return st;
      }
      if (out != nullptr) out->cranReadmes.push_back(readme);
    }
    metadata::Action action;
    action.Type = "install";
    action.Name = pkg.Name;
    action.Version = pkg.Version;
    action.Package = std::move(pkg);
    cps[static_cast<std::size_t>(i % snapshots)].Actions.push_back(std::move(action));
  }
  auto indexJson = index.ToJson();
  if (!indexJson) return std::unexpected(indexJson.error());
  if (auto st = writeFile(fmt::format("{}/{}/checkpoints.json", root, repo.dir), *indexJson); !st)
    return st;
  for (auto& cp : cps) {
    metadata::SortActions(cp.Actions);
    auto json = cp.ToJson();
    if (!json) return std::unexpected(json.error());
    if (auto st = writeFile(fmt::format("{}/{}/checkpoints/{}.json", root, repo.dir, cp.Id), *json);
        !st)
      return st;
  }
  // Directories a tree always has, even when empty.
  for (std::string_view sub : {"packages", "readme", "checkpoints"}) {
    if (auto st = util::MakeDirs(fmt::format("{}/{}/{}", root, repo.dir, sub), 0755); !st)
      return st;
  }
  return {};
}

std::string distrosJson(const SampleTreeOptions& o) {
  nlohmann::ordered_json all = nlohmann::ordered_json::array();
  nlohmann::ordered_json linux = nlohmann::ordered_json::array();
  nlohmann::ordered_json images = nlohmann::ordered_json::object();
  for (const auto& d : o.distros) {
    bool win = d == "win";
    std::string name = win ? "windows" : d;
    all.push_back({{"name", name},
                   {"os", win ? "windows" : "linux"},
                   {"binaryDisplay", win ? "" : d},
                   {"binaryURL", win ? "" : d},
                   {"display", win ? "Windows" : d},
                   {"distribution", win ? "windows" : "ubuntu"},
                   {"release", win ? "all" : "22.04"},
                   {"sysReqs", !win},
                   {"binaries", true},
                   {"hidden", false},
                   {"official_vntl", true}});
    if (!win) linux.push_back(d);
    nlohmann::ordered_json imgs = nlohmann::ordered_json::object();
    for (const auto& r : o.rVersions) {
      imgs[fmt::format(
          "{}:{}-{}",
          win ? "keldane/r-builder-images-win" : "registry.example/vntl-builder/builder", r,
          win ? "win" : d)] = r + ".0";
    }
    images[name] = imgs;
  }
  nlohmann::ordered_json doc = {
      {"All", all}, {"LinuxDistributions", linux}, {"RVersions", o.rVersions}, {"Images", images}};
  return doc.dump(2) + "\n";
}

util::Status writeBioc(const std::string& root, const std::string& schema,
                       const SampleTreeOptions& o, Sizes& sizes, int packages) {
  std::string base = fmt::format("bioc/{}", schema);
  if (auto st =
          writeFile(fmt::format("{}/{}/version.txt", root, base), fmt::format("{}\n", o.biocMajor));
      !st) {
    return st;
  }
  std::string major = fmt::format("{}/{}", base, o.biocMajor);
  std::string manifest = "[";
  for (std::size_t v = 0; v < o.biocVersions.size(); ++v) {
    metadata::BioconductorVersion bv;
    bv.Version = o.biocVersions[v];
    bv.Devel = v + 1 == o.biocVersions.size();
    bv.Release = v + 2 == o.biocVersions.size();
    bv.Types = o.biocTypes;
    auto json = bv.MarshalJSON();
    if (!json) return std::unexpected(json.error());
    manifest += (v > 0 ? "," : "") + *json;
    for (const auto& type : o.biocTypes) {
      Repo repo{fmt::format("{}/{}/{}", major, bv.Version, type), packages, false};
      if (auto st = writeRepo(root, repo, o, sizes, nullptr); !st) return st;
    }
  }
  manifest += "]\n";
  if (auto st = writeFile(fmt::format("{}/{}/bioconductor.json", root, major), manifest); !st)
    return st;
  std::string release = o.biocVersions.size() >= 2 ? o.biocVersions[o.biocVersions.size() - 2] : "";
  std::string devel = o.biocVersions.empty() ? "" : o.biocVersions.back();
  std::string config = fmt::format(
      "release_version: \"{}\"\ndevel_version: \"{}\"\nr_ver_for_bioc_ver:\n", release, devel);
  for (const auto& v : o.biocVersions) config += fmt::format("  \"{}\": \"4.2\"\n", v);
  return writeFile(fmt::format("{}/{}/config.yaml", root, major), config);
}

}  // namespace

util::Result<SampleTree> WriteSampleTree(const std::string& root, const SampleTreeOptions& o) {
  SampleTree tree;
  tree.root = root;
  if (auto st = util::MakeDirs(root, 0755); !st) return std::unexpected(st.error());
  Sizes sizes(o);

  // CRAN side: v1 and v2 hold a few packages, v3 the requested number.
  const std::map<std::string, int> schemas = {
      {"v1", std::min(o.packages, 3)}, {"v2", std::min(o.packages, 3)}, {"v3", o.packages}};
  for (const auto& [schema, count] : schemas) {
    if (auto st = writeFile(fmt::format("{}/{}/version.txt", root, schema),
                            fmt::format("{}\n", o.cranMajor));
        !st) {
      return std::unexpected(st.error());
    }
    Repo repo{fmt::format("{}/{}", schema, o.cranMajor), count, true};
    if (auto st = writeRepo(root, repo, o, sizes, schema == "v3" ? &tree : nullptr); !st) {
      return std::unexpected(st.error());
    }
  }

  if (auto st = writeFile(root + "/distros/v1/distros.json", distrosJson(o)); !st)
    return std::unexpected(st.error());

  for (std::string rules : {"v1", "v2"}) {
    std::string dir = fmt::format("{}/sysreqs/{}", root, rules);
    if (auto st = writeFiller(dir + "/latest.tar.gz", 4096, 11); !st)
      return std::unexpected(st.error());
    if (auto st = writeFile(dir + "/latest_checksum.txt", checksumOf("rules", 0) + "\n"); !st) {
      return std::unexpected(st.error());
    }
    if (auto st = writeFile(dir + "/latest_git_sha.txt", checksumOf("sha", 0).substr(0, 20) + "\n");
        !st) {
      return std::unexpected(st.error());
    }
  }

  for (const auto& r : o.rVersions) {
    for (const auto& d : o.distros) {
      nlohmann::json keys = nlohmann::json::array();
      std::string ext = d == "win" ? ".zip" : ".tar.gz";
      for (int i = 0; i < o.binariesPerIndex; ++i) {
        std::string key = fmt::format("{}_1.0.{}", packageName(i), i);
        keys.push_back(key);
        std::string path = fmt::format("{}/bin/{}-{}/{}{}", root, r, d, key, ext);
        if (auto st = writeFiller(path, sizes.Next(), static_cast<std::uint64_t>(i) * 31); !st) {
          return std::unexpected(st.error());
        }
      }
      if (auto st = writeFile(fmt::format("{}/bindex/manifest-{}-{}.json", root, r, d),
                              keys.dump() + "\n");
          !st) {
        return std::unexpected(st.error());
      }
    }
  }

  if (auto st = writeBioc(root, "v4", o, sizes, o.biocPackages); !st)
    return std::unexpected(st.error());
  if (auto st = writeBioc(root, "v3", o, sizes, std::min(o.biocPackages, 2)); !st)
    return std::unexpected(st.error());
  return tree;
}

}  // namespace tools
