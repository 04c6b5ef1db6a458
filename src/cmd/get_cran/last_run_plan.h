#pragma once

// What an earlier run left in the destination says what this one will most
// likely fetch: the index of the major version that the present version
// file names, the checkpoint files of the range that the present index
// gives, the list of systems, and the README and package lists of those
// checkpoint files (read on a thread of its own). Their batches are
// reserved with the engine before the version file is fetched, so that
// their requests (size checks, on a run with nothing new) go out while the
// version file, the index and the checkpoint files arrive. Each is run only
// when what the service answers leads to the same list; at the first that
// does not, the plan drops every batch it still holds and the run goes on
// without them.

#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cmd/get_cran/get_cran.h"
#include "getter/reserved_batch.h"

namespace cmd {

class LastRunPlan {
 public:
  // Empty: nothing was read or reserved. Reserved: its batches are held.
  // Taken: the lists were taken, and with them what stays reserved.
  // Dropped: what it reserved was dropped.
  enum class State { Empty, Reserved, Taken, Dropped };

  // The list of systems, fetched by every run, is reserved after the
  // checkpoint files. `packagesToo`: reserve the package list as well.
  struct Inputs {
    std::string schema;
    std::shared_ptr<const getter::DownloadSlice> distros;
    std::string distrosDir;
    bool packagesToo = true;
  };

  LastRunPlan() = default;
  LastRunPlan(const LastRunPlan&) = delete;
  LastRunPlan& operator=(const LastRunPlan&) = delete;
  // Drops what it still holds, once its reading has ended.
  ~LastRunPlan();

  // Reads what the destination holds and reserves what it leads to; an
  // empty plan when some of it is missing or unreadable. Nothing of the
  // destination is read on the calling thread beyond the version file, the
  // index and the checkpoint files' names.
  static std::unique_ptr<LastRunPlan> Look(const GetRun& run, Inputs inputs,
                                           const std::optional<SnapshotDate>& start,
                                           const std::optional<SnapshotDate>& end);

  State Now() const;
  // Its batches are held (State::Reserved).
  bool Held() const { return Now() == State::Reserved; }

  // The version file leads to `versionDir`: the index's batch, or an empty
  // handle (the plan dropped when it leads elsewhere).
  getter::ReservedBatch TakeIndex(const std::string& versionDir);
  // The range names `cpURLs`: the checkpoint files' batch, or an empty
  // handle (the plan dropped when they differ).
  getter::ReservedBatch TakeCheckpoints(const getter::DownloadSlice& cpURLs);
  // The list of systems' batch (empty when none was reserved): its caller's
  // from now on, whatever becomes of the plan.
  getter::ReservedBatch TakeDistros();

  // After the checkpoint files' batch: the lists and their batches, when
  // every checkpoint file is the one they were read from (State::Taken);
  // otherwise nothing, and the plan is dropped.
  struct Lists {
    DownloadLists lists;
    getter::ReservedBatch readmes;
    getter::ReservedBatch packages;  // empty without packagesToo
  };
  std::optional<Lists> TakeLists();
  // Drops every batch it still holds (State::Dropped).
  void Drop();

 private:
  struct Identity {
    std::uint64_t dev = 0, ino = 0;
    std::int64_t size = -1, mtimeNs = -1;
    bool operator==(const Identity&) const = default;
  };
  static Identity identityOf(const std::string& path);
  // On the reading thread: the lists read, their batches reserved unless
  // the plan was dropped meanwhile.
  bool read(const std::vector<std::string>& paths, const std::string& schemaURL, const Settings& s);
  // Drops the batches with mu_ held.
  void dropLocked();

  std::shared_ptr<getter::Downloader> dl_;
  bool packagesToo_ = true;
  std::string versionDir_;
  std::vector<std::string> cpPaths_;
  getter::ReservedBatch index_;
  getter::ReservedBatch checkpoints_;
  getter::ReservedBatch distros_;
  std::shared_ptr<const getter::DownloadSlice> checkpointList_;
  std::future<bool> reading_;  // whether it read every checkpoint file

  mutable std::mutex mu_;  // guards what follows, shared with the reading thread
  State state_ = State::Empty;
  DownloadLists lists_;
  std::vector<Identity> identities_;  // of the checkpoint files, as they were read
  getter::ReservedBatch readmes_;
  getter::ReservedBatch packages_;
};

}  // namespace cmd
