#pragma once

// The records of the sync service's checkpoint index ("checkpoints.json") and
// checkpoint files ("<id>.json"): reading them from JSON, writing them, the
// order of actions and the naming operations of a package record.
//
// Reading follows the rules of all the service's JSON files: the whole file
// is decoded in one step, keys the record does not have are ignored, keys also
// match without regard to letter case, a missing key (or null) leaves a field
// at zero, and a value of the wrong JSON kind fails decoding. A package
// version that does not parse still decodes and keeps its text.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cranifest/metadata/text.h"
#include "cranifest/metadata/time.h"
#include "cranifest/version/version.h"
#include "util/error.h"

namespace metadata {

// The comparison of a dependency link, written as a number.
using LinkOperator = std::int16_t;
inline constexpr LinkOperator LinkOperatorEqual = 0;  // or no comparison
inline constexpr LinkOperator LinkOperatorGreater = 1;
inline constexpr LinkOperator LinkOperatorGreaterOrEqual = 2;
inline constexpr LinkOperator LinkOperatorLess = 3;
inline constexpr LinkOperator LinkOperatorLessOrEqual = 4;

// The DESCRIPTION field a dependency link comes from, written as a number.
using LinkType = std::int16_t;
inline constexpr LinkType LinkTypeImports = 0;
inline constexpr LinkType LinkTypeDepends = 1;
inline constexpr LinkType LinkTypeSuggests = 2;
inline constexpr LinkType LinkTypeLinkingTo = 3;
inline constexpr LinkType LinkTypeEnhances = 4;

// The kind of source of a package; ExtendedId treats the value 1 apart.
using PackageSource = std::uint8_t;

// One dependency of a package. JSON keys: name, operator, version, type.
struct Link {
  Text Name;
  Text Raw;      // the entry as written in the DESCRIPTION; in memory only
  Text Version;  // empty when the link names no version
  // (Operator and Type sit last to keep the record small.)
  LinkOperator Operator = LinkOperatorEqual;
  LinkType Type = LinkTypeImports;

  // Same Name, Operator, Version and Type; Raw is ignored.
  bool Equals(const Link& other) const;
};

// A package record. Fields marked "in memory" are neither written nor read.
// JSON keys are in the comments where they differ from the lower-cased name.
struct Package {
  PackageSource Source = 0;
  bool ParsedDesc = false;  // in memory: the DESCRIPTION was read into the fields
  Text Action;              // in memory: label of the action being prepared
  Text Checksum;            // names the archive in CRAN trees
  Text UnparsedDesc;        // in memory: the DESCRIPTION text as received
  Text Name;                // "package"
  Text Type;
  Text Title;
  version::Version Version;
  std::optional<Time> Date;
  Text AuthorsR;  // "authors@r"
  Text Maintainer;
  Text URL;
  Text BugReports;
  Text Description;
  Text License;
  Text Encoding;
  Text Depends;
  Text Imports;
  Text LazyData;
  Text LinkingTo;
  Text Enhances;
  Text RoxygenNote;
  Text Suggests;
  Text VignetteBuilder;
  Text ByteCompile;
  Text NeedsCompilation;
  Text SystemReqs;  // "systemrequirements"
  Text Packaged;
  Text Author;
  Text Repository;
  std::optional<Time> DatePublication;  // "date/publication"
  Text CustomPath;                      // "path"
  Text Path;                            // in memory: local path of the archive (Sha256)
  std::vector<Link> Links;
  std::shared_ptr<Link> CustomRDep;  // "r_dep"
  Link RDep;                         // in memory
  Text Where;                        // in memory
  Text ArchivePath;                  // in memory
  std::optional<Time> Occurred;      // in memory
  std::int64_t Size = 0;
  std::int64_t OrigSize = 0;  // "orig_size"
  Text OSType;                // "ostype"
  Text Readme;                // README extension without the dot; empty: no README
  Text RemoteSha;             // "remote_sha"
  Text Collate;               // "collates"
  Text BiocViews;
  std::shared_ptr<Package> Replaces;  // in memory
  Text JSONPath;
  Text Filename;
  Text Summary;
  Text ProjectName;  // "project_name"

  // CustomPath + "/" + Name, or Name when CustomPath is empty.
  std::string PathName() const;
  // CustomPath + "/" + Checksum, or Checksum when CustomPath is empty.
  std::string PathChecksum() const;
  // Source 1: "<name>-<version>-<orig_size>-<custom path>"; otherwise the
  // checksum directly followed by the custom path.
  std::string ExtendedId() const;
  // A copy of the record; referenced records (Replaces, CustomRDep) are shared.
  Package Copy() const;
  // Clears every field except Name, UnparsedDesc, Source, Size, Path,
  // CustomPath, OrigSize, Checksum, Version, Repository and Readme.
  void CopyBasicInfo();
  // DatePublication when present, else Date (possibly absent too).
  std::optional<Time> GetDate() const;
  // Lower-case hexadecimal SHA-256 of the file at Path; the file system's
  // error when it cannot be opened or read.
  util::Result<std::string> Sha256() const;
};

// One change that a checkpoint makes.
struct Action {
  Text Type;  // "install", "update", "archive", "archive_only" or "delete"
  Text Name;
  version::Version Version;
  metadata::Package Package;
};

using ActionList = std::vector<Action>;

// The order of actions, usable with std::sort: package names byte by byte;
// for the same name, types ranked install, update, archive/archive_only,
// delete and anything else; the same type ordered by version (LessThan). To
// be a strict weak order it also settles what that leaves open: types of the
// same rank by their text, and an unset version before a set one.
bool ActionLess(const Action& a, const Action& b);
void SortActions(ActionList& actions);

// A checkpoint file. Decoded checkpoints share `Storage`, the file's bytes,
// with the texts of their actions; copies of actions stay valid as long as a
// copy of `Storage` (or of the checkpoint) is kept.
struct Checkpoint {
  std::string License;
  std::uint16_t Version = 0;
  std::uint16_t Revision = 0;
  std::string Id;
  Time Published;
  ActionList Actions;
  std::shared_ptr<const void> Storage;

  // The file's JSON: keys in field order, two-space indentation, <, > and &
  // unescaped, a final line feed. Fails with "Unable to generate JSON
  // output. %s" (then with the text written so far).
  util::Result<std::string> ToJson() const;
};

struct CheckpointIndexEntry {
  std::string Id;  // names the checkpoint file "<id>.json"
  Time Published;
  std::int64_t Size = 0;
  Time From;
  Time To;  // the snapshot date
};

// The checkpoint index.
struct CheckpointIndex {
  std::string License;
  std::uint16_t Version = 0;
  std::uint16_t Revision = 0;
  std::vector<CheckpointIndexEntry> Checkpoints;  // in the file's order

  // Written like a checkpoint file.
  util::Result<std::string> ToJson() const;
};

// Decoding. The errors name the problem and where it lies, such as
// "decoding checkpoint: actions[3].package.size: expected a number, found a
// string".
util::Result<CheckpointIndex> DecodeCheckpointIndex(std::string_view json);
util::Result<Checkpoint> DecodeCheckpoint(std::string_view json);

// Read a whole file and decode it. A file that cannot be read fails with the
// system's error (util::Error::System, so IsNotExist tells a missing file).
util::Result<CheckpointIndex> ReadCheckpointIndexFile(const std::string& path);
util::Result<Checkpoint> ReadCheckpointFile(const std::string& path);

// Receives the actions of a checkpoint one at a time, in file order: first a
// null pointer when the list starts (again, should a file give `actions`
// twice, in which case the last list counts), then each action of it.
using ActionSink = std::function<void(const Action* action)>;

// Reads a checkpoint file like ReadCheckpointFile, but hands each action to
// `each` as soon as it is decoded instead of keeping it: the result's Actions
// stay empty, and only one action is in memory at a time. The texts of an
// action borrow from the result's Storage and stay valid while it is kept.
util::Result<Checkpoint> ReadCheckpointFile(const std::string& path, const ActionSink& each);

}  // namespace metadata
