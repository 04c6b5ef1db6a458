// The batches of get cran named ahead from what an earlier run left: index,
// checkpoint files, list of systems, READMEs and packages.

#include <sys/stat.h>

#include <algorithm>

#include "cmd/get_cran/get_cran.h"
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

// Order counts: the same downloads in another order, or one entry more, make the slices differ.
bool sameDownloads(const getter::DownloadSlice& a, const getter::DownloadSlice& b) {
  return std::ranges::equal(a, b, [](const getter::Download& x, const getter::Download& y) {
    return x.URL == y.URL && x.Head == y.Head && x.SkipCache == y.SkipCache;
  });
}

}  // namespace

// A path that is missing or not a regular file gives the default Identity; TakeLists accepts only
// identities whose size is zero or more. The time is folded into one number, so 2 s and 5 ns
// become 2000000005.
Foresight::Identity Foresight::IdentityOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  return {.dev = static_cast<std::uint64_t>(st.st_dev),
          .ino = static_cast<std::uint64_t>(st.st_ino),
          .size = static_cast<std::int64_t>(st.st_size),
          .mtimeNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 +
                     static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
}

// Works only from what the destination already holds and creates nothing there. Until everything
// needed is found, each early return hands back an object that holds nothing rather than a null
// pointer, and no batch has been named with the downloader by then.
std::unique_ptr<Foresight> Foresight::Look(const GetRun& run, Plan plan,
                                           const std::optional<SnapshotDate>& start,
                                           const std::optional<SnapshotDate>& end) {
  const Settings& s = run.s;
  auto none = std::make_unique<Foresight>();
  const std::string schemaDir = util::JoinPath({s.destination, plan.schema});
  std::string major = s.majorOverride;
  if (major.empty()) {
    auto present = readMajorVersion(schemaDir);
    // A version read from disk becomes a path element below, so it must be a plain file name.
    if (!present || !CheckPlainFileName("major version", *present)) return none;
    major = *present;
  }
  const std::string versionDir = util::JoinPath({s.destination, plan.schema, major});
  const std::string checkpointsDir = util::JoinPath({versionDir, "checkpoints"});
  for (const auto& dir : {checkpointsDir, util::JoinPath({versionDir, "readme"}),
                          util::JoinPath({versionDir, "packages"}), plan.distrosDir}) {
    if (!isDirectory(dir)) return none;
  }
  auto index = metadata::ReadCheckpointIndexFile(util::JoinPath({versionDir, "checkpoints.json"}));
  if (!index) return none;
  auto entries = narrowSnapshotRange(std::move(index->Checkpoints), start, end);
  if (!entries || entries->empty()) return none;
  const std::string schemaURL = createSchemaURL(run.baseURL, plan.schema, major);
  auto checkpoints = checkpointDownloads(*entries, schemaURL, checkpointsDir);
  if (!checkpoints) return none;

  auto f = std::make_unique<Foresight>();
  f->dl_ = run.dl;
  f->s_ = &s;
  // Set before the reader starts, so from here on destroying `f` goes through Drop.
  f->held_ = true;
  f->packagesToo_ = plan.packagesToo;
  f->versionDir_ = versionDir;
  f->index_ = std::make_shared<const getter::DownloadSlice>(
      getter::DownloadSlice{{checkpointIndexURL(schemaURL), false, true}});
  f->checkpoints_ = std::make_shared<const getter::DownloadSlice>(std::move(checkpoints->cpURLs));
  for (auto& [file, path] : checkpoints->cpFiles) f->cpPaths_.push_back(std::move(path));

  // The lists, as the checkpoint files now on disk give them.
  try {
    // The reader writes into `read_` through a pointer, so nothing else may touch `read_` until
    // `reading_` is ready. The settings are captured by reference and must outlive the reader.
    // TakeLists matches identities to `cpPaths_` by position.
    f->reading_ =
        std::async(std::launch::async, [paths = f->cpPaths_, schemaURL, &s, read = &f->read_] {
          auto lists = readDownloadLists(paths, schemaURL, s, [&](const std::string& path) {
            read->identities.push_back(IdentityOf(path));
          });
          if (!lists) return false;
          read->lists = std::move(*lists);
          return true;
        });
  } catch (const std::system_error&) {
    return none;
  }

  const int workers = s.workerCount;
  run.dl->DownloadNext(f->index_, versionDir, workers, s.retries);
  run.dl->DownloadNext(f->checkpoints_, checkpointsDir, workers, s.retries);
  run.dl->DownloadNext(std::move(plan.distros), plan.distrosDir, 1, s.retries);
  // The lists follow as soon as they are read, while the version file is
  // still on its way.
  run.dl->SetAheadSource([raw = f.get()] { raw->NameListsWhenRead(); });
  return f;
}

Foresight::~Foresight() {
  // A run that ends before it has taken what was named ahead starts none of it.
  Drop();
  // The reader still uses `read_` and the settings, so it must end before the members are
  // destroyed. After a get() the future is no longer valid and there is nothing to wait for.
  if (reading_.valid()) reading_.wait();
}

// Does nothing once TakeLists has handed the batches over. The source is cleared first so that it
// can't name lists again after the drop.
void Foresight::Drop() {
  if (!held_) return;
  dl_->SetAheadSource({});
  dl_->DropAhead();
  held_ = false;
}

std::shared_ptr<const getter::DownloadSlice> Foresight::Index(const std::string& versionDir) {
  // A changed major version makes the later batches wrong too, so all are dropped, not just the
  // index.
  if (held_ && versionDir != versionDir_) Drop();
  return held_ ? index_ : nullptr;
}

std::shared_ptr<const getter::DownloadSlice> Foresight::Checkpoints(
    const getter::DownloadSlice& cpURLs) {
  // If the old index gave three checkpoint files and the fresh one gives four, the slices differ
  // and the lists read from the old three go as well.
  if (held_ && !sameDownloads(*checkpoints_, cpURLs)) Drop();
  return held_ ? checkpoints_ : nullptr;
}

void Foresight::NameListsWhenRead() {
  if (!held_ || listsNamed_) return;
  if (!readWhole_) {
    // Polls without blocking; an unfinished reader leaves the naming to a later call. The result
    // is kept in `readWhole_` because a future yields its value only once.
    if (reading_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return;
    readWhole_ = reading_.get();
  }
  if (!*readWhole_) return;
  listsNamed_ = true;
  const Lists& lists = read_.lists;
  dl_->DownloadNext(lists.readmes, util::JoinPath({versionDir_, "readme"}), s_->workerCount,
                    s_->retries);
  if (packagesToo_)
    dl_->DownloadNext(lists.packages, util::JoinPath({versionDir_, "packages"}), s_->workerCount,
                      s_->retries);
}

// Waits for the reader, then compares each checkpoint file as it is now with the identity noted
// when it was read. A file replaced since, even at the same size, normally differs in inode or
// time, and then the caller gets nullopt and no batch stays named ahead.
std::optional<Foresight::Lists> Foresight::TakeLists() {
  if (!held_) return std::nullopt;
  if (!readWhole_) readWhole_ = reading_.get();
  bool holds = *readWhole_;
  // After a failed read `identities` may be shorter than `cpPaths_`; `holds` is then false and the
  // loop never indexes it.
  for (std::size_t i = 0; holds && i < cpPaths_.size(); ++i) {
    const Identity& read = read_.identities[i];
    holds = read.size >= 0 && read == IdentityOf(cpPaths_[i]);
  }
  if (!holds) {
    Drop();
    read_ = {};
    return std::nullopt;
  }
  // Must run before the move below, since it names the lists out of `read_`, and while `held_` is
  // still true, or it would return at once.
  NameListsWhenRead();
  Lists lists = std::move(read_.lists);
  read_ = {};
  // What stays named ahead is the run's own from here on.
  held_ = false;
  dl_->SetAheadSource({});
  return lists;
}

}  // namespace cmd
