// The plain parts of get cran: snapshot range, download lists, distributions.

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "cmd/get_cran/get_cran.h"
#include "cmd/run/checkpoint_again.h"
#include "cmd/run/flags.h"
#include "cmd/run/paths.h"
#include "cmd/run/plain_name.h"
#include "util/fs.h"
#include "util/interrupt.h"
#include "util/sha256.h"

namespace cmd {

// A bound has to equal the To time of some entry: a date that falls between two snapshots is an
// error, not rounded to a neighbour. The cut at start comes first and keeps the matching entry at
// the front. The end is then looked up in what remains, so an end earlier than start is reported
// as an invalid ending date. A bound that is not set leaves its side of the list alone.
util::Result<std::vector<metadata::CheckpointIndexEntry>> NarrowSnapshotRange(
    std::vector<metadata::CheckpointIndexEntry> entries, const std::optional<SnapshotDate>& start,
    const std::optional<SnapshotDate>& end) {
  auto endsOn = [](const metadata::Time& t) {
    return [&t](const metadata::CheckpointIndexEntry& e) { return e.To.Equal(t); };
  };
  if (start) {
    auto first = std::ranges::find_if(entries, endsOn(start->time));
    if (first == entries.end())
      return util::Failf("invalid starting snapshot date: {}", start->text);
    entries.erase(entries.begin(), first);
  }
  if (end) {
    auto last = std::ranges::find_if(entries, endsOn(end->time));
    if (last == entries.end()) return util::Failf("invalid ending snapshot date: {}", end->text);
    entries.erase(last, entries.end());
  }
  return entries;
}

// cpFiles and cpURLs are filled in step, so the same position in both stands for the same
// checkpoint, in the order of the entries.
util::Result<CheckpointDownloads> CheckpointDownloadsOf(
    const std::vector<metadata::CheckpointIndexEntry>& entries, std::string_view schemaURL,
    const std::string& checkpointsDir) {
  CheckpointDownloads out;
  for (const auto& entry : entries) {
    // The id comes from the downloaded index and becomes part of a local path and of a URL, so it
    // is checked before either is built. One bad id fails the whole list.
    if (auto st = CheckPlainFileName("checkpoint id", entry.Id); !st)
      return std::unexpected(st.error());
    std::string file = fmt::format("{}.json", entry.Id);
    out.cpFiles.emplace_back(file, util::JoinPath({checkpointsDir, file}));
    // A checkpoint file may be republished in place at the same size.
    out.cpURLs.push_back({CheckpointURL(schemaURL, entry.Id), false, true});
  }
  return out;
}

DownloadSets::DownloadSets(std::string schemaURL, bool testMode, std::vector<std::string> prefixes)
    : schemaURL_(std::move(schemaURL)), testMode_(testMode), prefixes_(std::move(prefixes)) {}

// Keeps just the parts of an action that the lists need. The package name decides whether a HEAD
// request is made, and the label is the name with the version after it, or the name alone when
// there is no version.
DownloadSets::Files DownloadSets::FilesOf(const metadata::Action& action) const {
  const auto& pkg = action.Package;
  std::string label = pkg.Name.str();
  if (!pkg.Version.Raw.empty()) label += " " + pkg.Version.Raw;
  return {pkg.Checksum, pkg.Readme, IsHeadRequest(pkg.Name, testMode_, prefixes_), pkg.Size,
          std::move(label)};
}

// For a checkpoint already in memory; AddFile does the same from a file. Both gather Files first
// and hand them to Take in one go.
util::Status DownloadSets::Add(const metadata::Checkpoint& checkpoint) {
  std::vector<Files> files;
  files.reserve(checkpoint.Actions.size());
  for (const auto& action : checkpoint.Actions) files.push_back(FilesOf(action));
  return Take(checkpoint.Id, files);
}

// Reads the file action by action, keeping a Files record of each. When the read fails and
// fetchAgain is set, the file is fetched and read once more, and a second failure is final. With
// an empty fetchAgain the first read error is returned as it is.
util::Status DownloadSets::AddFile(
    const std::string& path, const std::function<util::Status(const std::string&)>& fetchAgain) {
  std::vector<Files> files;
  auto read = [&] {
    return metadata::ReadCheckpointFile(path, [&](const metadata::Action* action) {
      // A null action tells the callback to forget what it has gathered so far.
      if (action == nullptr) return files.clear();
      files.push_back(FilesOf(*action));
    });
  };
  auto checkpoint = read();
  if (!checkpoint && fetchAgain) {
    if (auto st = fetchAgain(path); !st) return st;
    // The failed read may have delivered some actions already; without this they would be mixed
    // with those of the new copy.
    files.clear();
    checkpoint = read();
    if (!checkpoint) return std::unexpected(CheckpointError(checkpoint.error(), path));
  }
  if (!checkpoint) return std::unexpected(checkpoint.error());
  return Take(checkpoint->Id, files);
}

// Stores the files of one checkpoint in the two maps, whose keys remove duplicates across
// checkpoints.
util::Status DownloadSets::Take(std::string_view checkpointId, const std::vector<Files>& files) {
  // Every name is checked before the first file of the checkpoint is taken.
  for (const auto& f : files) {
    auto st = CheckPlainFileName("package checksum", f.checksum);
    if (st && !f.readme.empty()) st = CheckPlainFileName("README extension", f.readme);
    if (!st) return std::unexpected(util::Wrapf(st.error(), "checkpoint {}", checkpointId));
  }
  for (const auto& f : files) {
    // A package that appears in several checkpoints is listed once, with the values of the
    // checkpoint added last. A size of zero or less is stored as -1.
    packages_.insert_or_assign(f.checksum.str(),
                               Archive{f.head, f.size > 0 ? f.size : -1, f.label});
    if (!f.readme.empty())
      readmes_.insert_or_assign(fmt::format("{}/{}", f.checksum, f.readme), f.head);
  }
  return {};
}

getter::DownloadSlice DownloadSets::Readmes() const {
  getter::DownloadSlice out;
  out.reserve(readmes_.size());
  for (const auto& [key, head] : readmes_) {
    // Splits the key Take made at its first slash: "ab12/md" gives checksum "ab12" and extension
    // "md".
    const auto slash = key.find('/');
    out.push_back(
        {ReadmeURL(schemaURL_, key.substr(0, slash), key.substr(slash + 1)), head, false});
  }
  getter::SortDownloads(out);
  return out;
}

getter::DownloadSlice DownloadSets::Packages() const {
  getter::DownloadSlice out;
  out.reserve(packages_.size());
  for (const auto& [checksum, archive] : packages_)
    out.push_back({.URL = PackageURL(schemaURL_, checksum),
                   .Head = archive.head,
                   .Size = archive.size,
                   .Label = archive.label});
  getter::SortDownloads(out);
  return out;
}

// A single DownloadSets collects from all paths, so the lists hold each file once however many
// checkpoints name it. Interrupts are checked between files, and the first failure gives up the
// lists altogether. Both callbacks may be empty.
util::Result<DownloadLists> ReadDownloadLists(
    const std::vector<std::string>& paths, const std::string& schemaURL, const Settings& s,
    const std::function<void(const std::string&)>& beforeEach,
    const std::function<util::Status(const std::string&)>& fetchAgain) {
  DownloadSets sets(schemaURL, s.testMode, s.testModeDownloadPrefixes);
  for (const auto& path : paths) {
    if (auto st = util::CheckInterrupt(); !st) return std::unexpected(st.error());
    if (beforeEach) beforeEach(path);
    if (auto st = sets.AddFile(path, fetchAgain); !st) return std::unexpected(st.error());
  }
  DownloadLists lists;
  lists.readmes = std::make_shared<const getter::DownloadSlice>(sets.Readmes());
  auto packages = sets.Packages();
  if (s.verifyChecksums) {
    // Archives are named after their SHA-256 digest: "<digest>.tar.gz".
    for (auto& item : packages) {
      std::string_view name = item.URL;
      // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole text is kept. The
      // 7 below is the length of ".tar.gz".
      name.remove_prefix(name.rfind('/') + 1);
      if (name.ends_with(".tar.gz")) name.remove_suffix(7);
      // A name that is not a digest leaves Sha256 unset. The view points into item.URL, which must
      // not change before the copy is made.
      if (util::ParseSha256(name)) item.Sha256 = std::string(name);
    }
  }
  lists.packages = std::make_shared<const getter::DownloadSlice>(std::move(packages));
  return lists;
}

std::string CountLine(std::size_t readmes, std::size_t packages) {
  return fmt::format(
      "This command will download {} readme files and {} package files as well as an archive of "
      "supported "
      "systems, R versions, and system requirements rules\n",
      readmes, packages);
}

std::vector<std::string> GetDistros(const std::vector<std::string>& linuxDistros,
                                    bool winBinaries) {
  std::vector<std::string> out = linuxDistros;
  if (winBinaries) out.emplace_back("win");
  return out;
}

// The whole index is refused if one element is not a text, and the message gives its position. An
// empty array is valid and gives no keys.
util::Result<std::vector<std::string>> DecodeBinaryIndex(std::string_view json) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(json);
  } catch (const nlohmann::json::exception& e) {
    return util::Failf("decoding binary index: {}", e.what());
  }
  if (!doc.is_array())
    return util::Failf("decoding binary index: expected an array of texts, found {}",
                       doc.type_name());
  std::vector<std::string> keys;
  keys.reserve(doc.size());
  for (std::size_t i = 0; i < doc.size(); ++i) {
    // Checked first because get would throw on another type, and this loop is outside the try
    // block.
    if (!doc[i].is_string()) {
      return util::Failf("decoding binary index: [{}]: expected a text, found {}", i,
                         doc[i].type_name());
    }
    keys.push_back(doc[i].get<std::string>());
  }
  return keys;
}

// Keys keep their order and their duplicates.
util::Result<getter::DownloadSlice> BinaryDownloads(std::string_view baseURL,
                                                    std::string_view rVersion,
                                                    std::string_view distro, std::string_view ext,
                                                    const std::vector<std::string>& keys,
                                                    bool testMode,
                                                    const std::vector<std::string>& prefixes) {
  getter::DownloadSlice out;
  for (const auto& key : keys) {
    // Keys that would get a HEAD request are left out here, unlike in the package list, which
    // keeps them with the head mark. They are skipped before the name check, so a bad name among
    // them raises no error.
    if (IsHeadRequest(key, testMode, prefixes)) continue;
    if (auto st = CheckPlainFileName("binary key", key); !st) return std::unexpected(st.error());
    out.push_back({BinaryURL(baseURL, rVersion, distro, key, ext), false, false});
  }
  return out;
}

}  // namespace cmd
