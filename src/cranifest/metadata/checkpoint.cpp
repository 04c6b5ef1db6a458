#include "cranifest/metadata/checkpoint.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>

#include "util/atomic_file.h"

namespace metadata {

bool Link::Equals(const Link& other) const {
  return Name == other.Name && Operator == other.Operator && Version == other.Version &&
         Type == other.Type;
}

std::string Package::PathName() const {
  if (CustomPath.empty()) return Name.str();
  return fmt::format("{}/{}", CustomPath, Name);
}

std::string Package::PathChecksum() const {
  if (CustomPath.empty()) return Checksum.str();
  return fmt::format("{}/{}", CustomPath, Checksum);
}

std::string Package::ExtendedId() const {
  if (Source == 1) return fmt::format("{}-{}-{}-{}", Name, Version.Raw, OrigSize, CustomPath);
  return fmt::format("{}{}", Checksum, CustomPath);
}

Package Package::Copy() const { return *this; }

void Package::CopyBasicInfo() {
  Package basic;
  basic.Name = std::move(Name);
  basic.UnparsedDesc = std::move(UnparsedDesc);
  basic.Source = Source;
  basic.Size = Size;
  basic.Path = std::move(Path);
  basic.CustomPath = std::move(CustomPath);
  basic.OrigSize = OrigSize;
  basic.Checksum = std::move(Checksum);
  basic.Version = std::move(Version);
  basic.Repository = std::move(Repository);
  basic.Readme = std::move(Readme);
  *this = std::move(basic);
}

std::optional<Time> Package::GetDate() const {
  if (DatePublication) return DatePublication;
  return Date;
}

util::Result<std::string> Package::Sha256() const {
  const std::string path = Path.str();
  auto file = util::File::OpenRegular(path);
  if (!file) return std::unexpected(file.error());

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) {
    return util::Fail("sha256: cannot set up the digest");
  }
  std::vector<unsigned char> buf(1 << 16);
  for (;;) {
    auto n = file->Read(buf.data(), buf.size(), path);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    if (EVP_DigestUpdate(md.get(), buf.data(), *n) != 1) {
      return util::Fail("sha256: digest update failed");
    }
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(md.get(), digest, &len) != 1) {
    return util::Fail("sha256: digest final failed");
  }
  std::string hex;
  hex.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i)
    fmt::format_to(std::back_inserter(hex), "{:02x}", digest[i]);
  return hex;
}

namespace {

int TypeRank(std::string_view type) {
  if (type == "install") return 0;
  if (type == "update") return 1;
  if (type == "archive" || type == "archive_only") return 2;
  return 3;
}

}  // namespace

bool ActionLess(const Action& a, const Action& b) {
  const std::string_view an = a.Package.Name;
  const std::string_view bn = b.Package.Name;
  if (an != bn) return an < bn;
  const int ar = TypeRank(a.Type);
  const int br = TypeRank(b.Type);
  if (ar != br) return ar < br;
  if (a.Type != b.Type) return a.Type.view() < b.Type.view();
  const version::Version& av = a.Package.Version;
  const version::Version& bv = b.Package.Version;
  if (av.Set != bv.Set) return !av.Set;
  return av.LessThan(bv);
}

void SortActions(ActionList& actions) { std::sort(actions.begin(), actions.end(), ActionLess); }

}  // namespace metadata
