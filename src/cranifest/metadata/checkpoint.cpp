/*
 * Builds names and identifiers for package records, hashes their archives and orders checkpoint
 * actions. The path functions and ExtendedId only combine fields of the record, while Sha256 reads
 * the file at Path in blocks. CopyBasicInfo changes the record in place and drops both dates, so
 * GetDate has to be called before it. SortActions sorts in place with ActionLess, which gets the
 * rank of a type from TypeRank.
 */
#include "cranifest/metadata/checkpoint.h"

#include <fmt/format.h>

#include <algorithm>

#include "util/atomic_file.h"
#include "util/sha256.h"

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
  // The kept fields move into a fresh record that then replaces this one, so a field added to
  // Package is cleared unless it is carried over here too.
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

  util::Sha256 digest;
  std::vector<unsigned char> buf(1 << 16);
  for (;;) {
    auto n = file->Read(buf.data(), buf.size(), path);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    digest.Update(buf.data(), *n);
  }
  return digest.Hex();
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
  // Types of equal rank can still differ: "archive" sorts before "archive_only", and "delete"
  // sorts by its text among the unknown types of rank 3.
  if (a.Type != b.Type) return a.Type.view() < b.Type.view();
  const version::Version& av = a.Package.Version;
  const version::Version& bv = b.Package.Version;
  if (av.Set != bv.Set) return !av.Set;
  return av.LessThan(bv);
}

// std::sort is not stable, so actions that compare equal may end up in either order.
void SortActions(ActionList& actions) { std::sort(actions.begin(), actions.end(), ActionLess); }

}  // namespace metadata
