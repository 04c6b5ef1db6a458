#pragma once

// The parts of get cran: the run function's phases (snapshots, binaries) and
// the plain functions they are built from (range narrowing, download lists,
// distributions, test-mode choice), which touch neither network nor disk.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cmd/run/context.h"
#include "cranifest/metadata/checkpoint.h"
#include "cranifest/metadata/time.h"
#include "getter/downloader.h"
#include "getter/reserved_batch.h"
#include "util/error.h"

namespace cmd {

// get cran's run function: runs on the calling thread from start to end and
// returns success or the first error; the positional arguments are ignored.
util::Status RunGetCran(CommandContext& cmd, const std::vector<std::string>& args);

// What the phases of one get cran run share, made once when its flags have
// been checked and handed down.
struct GetRun {
  CommandContext& cmd;
  const Settings& s;
  std::string baseURL;  // the service, without a trailing "/"
  std::shared_ptr<getter::Downloader> dl;
};

// ---- Plain functions ----

// A snapshot date from the command line: the parsed instant and the text as
// the user typed it (for messages).
struct SnapshotDate {
  metadata::Time time;
  std::string text;
};

// The index entries from the first whose `To` is the start date (inclusive)
// up to, not including, the first of those whose `To` is the end date. No
// such start entry fails with "invalid starting snapshot date: <date>", no such
// end entry with "invalid ending snapshot date: <date>". The result may be empty.
util::Result<std::vector<metadata::CheckpointIndexEntry>> NarrowSnapshotRange(
    std::vector<metadata::CheckpointIndexEntry> entries, const std::optional<SnapshotDate>& start,
    const std::optional<SnapshotDate>& end);

// The checkpoint files of the entries: file name ("<id>.json") with its local
// path in `checkpointsDir`, and the downloads in entry order. An id that is
// not a plain file name is refused before anything is requested.
struct CheckpointDownloads {
  std::vector<std::pair<std::string, std::string>> cpFiles;
  getter::DownloadSlice cpURLs;
};
util::Result<CheckpointDownloads> CheckpointDownloadsOf(
    const std::vector<metadata::CheckpointIndexEntry>& entries, std::string_view schemaURL,
    const std::string& checkpointsDir);

// The package archives and README files that checkpoints name, each URL
// once, with its HEAD-only flag. Only the parts of the URLs that differ are
// held; the URLs are made when the lists are.
class DownloadSets {
 public:
  DownloadSets(std::string schemaURL, bool testMode, std::vector<std::string> prefixes);

  // Adds the files of every action, whatever its type. A checksum or README
  // extension that is not a plain file name is refused, naming the
  // checkpoint; nothing of that checkpoint is added then.
  util::Status Add(const metadata::Checkpoint& checkpoint);
  // Reads the checkpoint file at `path` and adds its files like Add, without
  // holding its records: one action is in memory at a time. With
  // `fetchAgain`, a file that does not decode is handed to it (to be
  // fetched again) and read once more; the error then names the file.
  util::Status AddFile(const std::string& path,
                       const std::function<util::Status(const std::string&)>& fetchAgain = {});

  std::size_t ReadmeCount() const { return readmes_.size(); }
  std::size_t PackageCount() const { return packages_.size(); }
  // The downloads sorted by URL, byte by byte.
  getter::DownloadSlice Readmes() const;
  getter::DownloadSlice Packages() const;

 private:
  // What one action adds; the texts borrow from the checkpoint's storage.
  struct Files {
    metadata::Text checksum;
    metadata::Text readme;
    bool head;
    std::int64_t size;  // of the archive, by its record
    std::string label;  // "<name> <version>"
  };
  // What the run knows of one archive besides its name.
  struct Archive {
    bool head = false;
    std::int64_t size = -1;
    std::string label;  // "<name> <version>"
  };
  Files FilesOf(const metadata::Action& action) const;
  util::Status Take(std::string_view checkpointId, const std::vector<Files>& files);

  std::string schemaURL_;
  bool testMode_;
  std::vector<std::string> prefixes_;
  // Package checksum -> what the run knows of it.
  std::unordered_map<std::string, Archive> packages_;
  // Checksum, "/" and README extension -> HEAD-only flag. Both are plain file
  // names, so the "/" separates them unambiguously.
  std::unordered_map<std::string, bool> readmes_;
};

// The README and package lists of a run.
struct DownloadLists {
  std::shared_ptr<const getter::DownloadSlice> readmes;
  std::shared_ptr<const getter::DownloadSlice> packages;
};
// Reads the checkpoint files at `paths`, in order, one in memory at a time
// and none of its records (only the parts of the URLs are kept), into the
// lists of the run that `s` describes; with --verify each archive gets the
// digest its name gives. `beforeEach` sees each path before it is read;
// `fetchAgain` is AddFile's.
util::Result<DownloadLists> ReadDownloadLists(
    const std::vector<std::string>& paths, const std::string& schemaURL, const Settings& s,
    const std::function<void(const std::string&)>& beforeEach = {},
    const std::function<util::Status(const std::string&)>& fetchAgain = {});

// "This command will download ..." with the two counts.
std::string CountLine(std::size_t readmes, std::size_t packages);

// The requested distributions: the Linux ones in the order given, then "win"
// when Windows binaries are asked for.
std::vector<std::string> GetDistros(const std::vector<std::string>& linuxDistros, bool winBinaries);

// The keys of a binary index: one JSON array of texts.
util::Result<std::vector<std::string>> DecodeBinaryIndex(std::string_view json);

// The binaries of one pair: B/bin/<r>-<d>/<key><ext> for each key in index
// order, leaving out (without any request) the keys that test mode would
// only probe. A key that is not a plain file name is refused.
util::Result<getter::DownloadSlice> BinaryDownloads(std::string_view baseURL,
                                                    std::string_view rVersion,
                                                    std::string_view distro, std::string_view ext,
                                                    const std::vector<std::string>& keys,
                                                    bool testMode,
                                                    const std::vector<std::string>& prefixes);

// ---- Phases (read the run's settings; print through its command) ----

// The snapshot phase into the version directory D/S/M: checkpoint index,
// range, checkpoint files, the package and README sets and the count line.
// `stop` is set when no snapshot is left in the range: the command then ends
// successfully. The lists are empty in a dry run.
// `lastRun` (may be empty) gives the batches reserved from what an earlier
// run left; `reserveDistros` reserves the list of systems when it does not.
// The lists' batches are reserved when they came from `lastRun`.
struct SnapshotPhase {
  bool stop = false;
  std::shared_ptr<const getter::DownloadSlice> readmes;
  std::shared_ptr<const getter::DownloadSlice> packages;
  getter::ReservedBatch readmesReserved;
  getter::ReservedBatch packagesReserved;
};
class LastRunPlan;
util::Result<SnapshotPhase> DownloadSnapshots(const GetRun& run, const std::string& schemaURL,
                                              const std::string& versionDir,
                                              const std::optional<SnapshotDate>& start,
                                              const std::optional<SnapshotDate>& end,
                                              LastRunPlan& lastRun,
                                              const std::function<void()>& reserveDistros);

// What fetching `downloads` into `dir` would bring, for a dry run's
// summary: the files already there at the right size (any size when the
// record gives none) are counted apart from those a real run would fetch.
PlannedPhase PlanPhase(std::string name, const getter::DownloadSlice& downloads,
                       const std::string& dir);

// The binary phase into `destination`: every binary index first, then the
// binaries they list, pair by pair; a dry run plans them against the real
// destination instead.
util::Status DownloadBinaryPhase(const GetRun& run, const std::string& destination);

}  // namespace cmd
