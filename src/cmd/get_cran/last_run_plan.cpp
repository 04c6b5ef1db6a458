/*
 * Turns the files an earlier run left in the destination into reserved download batches, and hands
 * each batch over once the current run has confirmed its list. Look reserves the index, checkpoint
 * and systems batches on the calling thread, then starts a second thread whose read parses the
 * checkpoint files and reserves the README and package batches. The Take methods compare the guess
 * with what the run found. A mismatch drops what is still held, and the caller gets an empty
 * result. Both threads meet at mu_ and state_: batches are added or dropped only while the state
 * is Reserved.
 */
#include "cmd/get_cran/last_run_plan.h"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "cmd/run/paths.h"
#include "cmd/run/plain_name.h"
#include "cmd/run/schema.h"
#include "util/fs.h"

namespace cmd {
namespace {

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Order and length count as well: the same downloads in another order are a different list.
bool sameDownloads(const getter::DownloadSlice& a, const getter::DownloadSlice& b) {
  return std::ranges::equal(a, b, [](const getter::Download& x, const getter::Download& y) {
    return x.URL == y.URL && x.Head == y.Head && x.SkipCache == y.SkipCache;
  });
}

}  // namespace

LastRunPlan::Identity LastRunPlan::identityOf(const std::string& path) {
  struct stat st {};
  // A missing or non-regular file keeps the default size of -1, which TakeLists rejects.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  // Seconds and nanoseconds are joined into one number: 2 s and 5 ns give 2000000005. A rewrite
  // that keeps the size still shows if the time or inode changed.
  return {.dev = static_cast<std::uint64_t>(st.st_dev),
          .ino = static_cast<std::uint64_t>(st.st_ino),
          .size = static_cast<std::int64_t>(st.st_size),
          .mtimeNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 +
                     static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
}

std::unique_ptr<LastRunPlan> LastRunPlan::Look(const GetRun& run, Inputs inputs,
                                               const std::optional<SnapshotDate>& start,
                                               const std::optional<SnapshotDate>& end) {
  const Settings& s = run.s;
  auto none = std::make_unique<LastRunPlan>();
  const std::string schemaDir = util::JoinPath({s.destination, inputs.schema});
  std::string major = s.majorOverride;
  if (major.empty()) {
    auto present = ReadMajorVersion(schemaDir);
    // The text read from disk becomes a path component below, so it must be a plain name.
    if (!present || !CheckPlainFileName("major version", *present)) return none;
    major = *present;
  }
  const std::string versionDir = util::JoinPath({s.destination, inputs.schema, major});
  const std::string checkpointsDir = util::JoinPath({versionDir, "checkpoints"});
  // The directories are only looked for, not created: a destination that lacks one yields the
  // empty plan.
  for (const auto& dir : {checkpointsDir, util::JoinPath({versionDir, "readme"}),
                          util::JoinPath({versionDir, "packages"}), inputs.distrosDir}) {
    if (!isDirectory(dir)) return none;
  }
  auto index = metadata::ReadCheckpointIndexFile(util::JoinPath({versionDir, "checkpoints.json"}));
  if (!index) return none;
  auto entries = NarrowSnapshotRange(std::move(index->Checkpoints), start, end);
  if (!entries || entries->empty()) return none;
  const std::string schemaURL = CreateSchemaURL(run.baseURL, inputs.schema, major);
  auto checkpoints = CheckpointDownloadsOf(*entries, schemaURL, checkpointsDir);
  if (!checkpoints) return none;

  auto plan = std::make_unique<LastRunPlan>();
  plan->dl_ = run.dl;
  plan->packagesToo_ = inputs.packagesToo;
  plan->versionDir_ = versionDir;
  for (auto& [file, path] : checkpoints->cpFiles) plan->cpPaths_.push_back(std::move(path));
  plan->checkpointList_ =
      std::make_shared<const getter::DownloadSlice>(std::move(checkpoints->cpURLs));

  const int workers = s.workerCount;
  plan->index_ =
      run.dl->Reserve(std::make_shared<const getter::DownloadSlice>(
                          getter::DownloadSlice{{CheckpointIndexURL(schemaURL), false, true}}),
                      versionDir, workers, s.retries);
  plan->checkpoints_ = run.dl->Reserve(plan->checkpointList_, checkpointsDir, workers, s.retries);
  plan->distros_ = run.dl->Reserve(std::move(inputs.distros), inputs.distrosDir, 1, s.retries);
  // Set before the thread starts, because read reserves nothing in another state; until then no
  // lock is needed.
  plan->state_ = State::Reserved;
  // The lists follow as soon as they are read, while the version file is
  // still on its way.
  try {
    // The thread works on the plan through a raw pointer, so the destructor must wait for it. The
    // paths are copied, but the settings are borrowed and must outlive the plan.
    plan->reading_ =
        std::async(std::launch::async, [p = plan.get(), paths = plan->cpPaths_, schemaURL, &s] {
          return p->read(paths, schemaURL, s);
        });
  } catch (const std::system_error&) {
    plan->Drop();
    return none;
  }
  return plan;
}

bool LastRunPlan::read(const std::vector<std::string>& paths, const std::string& schemaURL,
                       const Settings& s) {
  std::vector<Identity> identities;
  // The identity is taken before the file is read, so a replacement during or after the read makes
  // the later comparison fail.
  auto lists = ReadDownloadLists(paths, schemaURL, s, [&](const std::string& path) {
    identities.push_back(identityOf(path));
  });
  if (!lists) return false;
  std::lock_guard lk(mu_);
  // The plan may have been dropped during the read. The lock stays held through both reservations,
  // so a drop cannot fall between them.
  if (state_ != State::Reserved) return false;
  identities_ = std::move(identities);
  lists_ = std::move(*lists);
  readmes_ = dl_->Reserve(lists_.readmes, util::JoinPath({versionDir_, "readme"}), s.workerCount,
                          s.retries);
  if (packagesToo_)
    packages_ = dl_->Reserve(lists_.packages, util::JoinPath({versionDir_, "packages"}),
                             s.workerCount, s.retries);
  return true;
}

LastRunPlan::~LastRunPlan() {
  // Waits without holding mu_, which read needs in order to finish.
  if (reading_.valid()) reading_.wait();
  // A run that ends before it has taken what was reserved starts none of it.
  Drop();
}

LastRunPlan::State LastRunPlan::Now() const {
  std::lock_guard lk(mu_);
  return state_;
}

void LastRunPlan::Drop() {
  std::lock_guard lk(mu_);
  dropLocked();
}

void LastRunPlan::dropLocked() {
  if (state_ != State::Reserved) return;
  state_ = State::Dropped;
  // Later batches first: no reserved batch outlives one reserved before it.
  for (auto* batch : {&packages_, &readmes_, &distros_, &checkpoints_, &index_}) batch->Drop();
  lists_ = {};
}

getter::ReservedBatch LastRunPlan::TakeIndex(const std::string& versionDir) {
  std::lock_guard lk(mu_);
  // If the disk led to major 4 and the service now names 5, the directories differ and the whole
  // guess is void.
  if (state_ == State::Reserved && versionDir != versionDir_) dropLocked();
  return state_ == State::Reserved ? std::move(index_) : getter::ReservedBatch();
}

getter::ReservedBatch LastRunPlan::TakeCheckpoints(const getter::DownloadSlice& cpURLs) {
  std::lock_guard lk(mu_);
  if (state_ == State::Reserved && !sameDownloads(*checkpointList_, cpURLs)) dropLocked();
  return state_ == State::Reserved ? std::move(checkpoints_) : getter::ReservedBatch();
}

getter::ReservedBatch LastRunPlan::TakeDistros() {
  std::lock_guard lk(mu_);
  // The state is not checked: an empty plan simply gives its default handle.
  return std::move(distros_);
}

std::optional<LastRunPlan::Lists> LastRunPlan::TakeLists() {
  if (!Held()) return std::nullopt;
  // Waits for the reading before locking, since read takes mu_ itself; the reverse order would
  // deadlock.
  const bool whole = reading_.valid() && reading_.get();
  std::lock_guard lk(mu_);
  bool holds = whole && state_ == State::Reserved && identities_.size() == cpPaths_.size();
  for (std::size_t i = 0; holds && i < cpPaths_.size(); ++i) {
    const Identity& read = identities_[i];
    // The size test matters because two failed lookups would compare equal.
    holds = read.size >= 0 && read == identityOf(cpPaths_[i]);
  }
  if (!holds) {
    dropLocked();
    return std::nullopt;
  }
  // From here on Drop does nothing, the destructor's call included.
  state_ = State::Taken;
  Lists lists{
      .lists = std::move(lists_), .readmes = std::move(readmes_), .packages = std::move(packages_)};
  lists_ = {};
  return lists;
}

}  // namespace cmd
