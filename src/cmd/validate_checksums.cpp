/*
 * Hashes package archives and compares their SHA-256 digests with those the records and the
 * SHA256SUMS list expect. ArchiveList merges all mentions of a file into one entry, so it is
 * hashed once however many records name it. CheckArchives hashes the entries that have a digest to
 * compare with, while ProgressRun displays a shared counter, and pairs results with entries by
 * position. verifyPackageChecksums wraps this with messages and a verdict. The list must be filled
 * before CheckArchives runs and stay unchanged meanwhile, because pointers into it are kept.
 */
#include "cmd/validate_checksums.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <memory>
#include <system_error>
#include <thread>

#include "cmd/progress.h"
#include "util/fs.h"

namespace cmd {

const util::Error errChecksum = util::Error::Sentinel(
    "specified destination contains R packages that do not match their checksums; use the '-v' "
    "flag for more details");

// Finds the entry of a file or creates it. The size given by the first caller stays; a later one
// is ignored.
ArchiveList::Archive& ArchiveList::entry(std::string_view file, std::int64_t size) {
  if (auto it = byFile_.find(file); it != byFile_.end()) return archives_[it->second];
  Archive& archive = archives_.emplace_back(Archive{.file = std::string(file),
                                                    .size = size,
                                                    .package = {},
                                                    .expected = {},
                                                    .listed = std::nullopt,
                                                    .listedSize = -1});
  // The key must view the name stored in the entry, not the argument, whose text may be gone after
  // the call. Hence the entry is created first.
  byFile_.emplace(archive.file, archives_.size() - 1);
  return archive;
}

void ArchiveList::Add(std::string_view file, std::int64_t size, std::string_view package,
                      std::string_view checksum) {
  Archive& archive = entry(file, size);
  // The label is still empty when AddListed created the entry; otherwise the first record's label
  // is kept.
  if (archive.package.empty()) archive.package = std::string(package);
  if (auto digest = ParseSha256(checksum)) {
    // Two records with the same checksum leave one digest here. If their checksums differ, both
    // are kept and a file matching either one passes.
    if (std::ranges::find(archive.expected, *digest) == archive.expected.end()) {
      archive.expected.push_back(*digest);
    }
  }
}

// Unlike Add, a second call for the same file replaces the earlier digest and size. A file that no
// record names keeps an empty package label.
void ArchiveList::AddListed(std::string_view file, std::int64_t size, const Sha256Digest& digest,
                            std::int64_t listedSize) {
  Archive& archive = entry(file, size);
  archive.listed = digest;
  archive.listedSize = listedSize;
}

namespace {

// The progress display of one hashing run, on a thread of its own. Finish
// hands over the done signal and waits for the display's reply, after which
// it writes nothing more; without Finish (a failed run) the done queue is
// closed, which ends the display at once. Either way the thread is joined
// before the object goes away.
class ProgressRun {
 public:
  ProgressRun(CommandContext& cmd, const std::shared_ptr<getter::Downloader>& counter,
              const getter::progressBarFunc& progress, bool verbose) {
    if (!progress) return;
    done_ = std::make_shared<getter::DoneQueue>();
    try {
      thread_ = std::jthread(progress, std::ref(cmd), counter, std::make_shared<getter::Ticker>(),
                             done_, verbose, false);
    } catch (const std::system_error&) {
      // Without the reset, Finish would wait for a reply from a display that never started.
      done_.reset();  // no display then; the hashing itself goes on
    }
  }
  ProgressRun(const ProgressRun&) = delete;
  ProgressRun& operator=(const ProgressRun&) = delete;
  ~ProgressRun() {
    // This runs before the members are destroyed, so the display is told to end before the
    // jthread's destructor waits for it.
    if (done_) done_->Close();
  }

  void Finish() {
    if (!done_) return;
    done_->Send(true);
    done_->Receive();
  }

 private:
  std::shared_ptr<getter::DoneQueue> done_;
  std::jthread thread_;  // declared last: joined before done_ goes
};

}  // namespace

util::Result<ChecksumReport> CheckArchives(CommandContext& cmd, const ArchiveList& archives,
                                           int workers, const getter::progressBarFunc& progress,
                                           bool verbose, bool keepGoing) {
  ChecksumReport report;
  std::vector<FileToHash> files;
  std::vector<const ArchiveList::Archive*> checked;
  std::int64_t total = 0;
  for (const auto& archive : archives.Archives()) {
    if (archive.expected.empty() && !archive.listed) {
      ++report.unchecked;
      continue;
    }
    files.push_back({.path = util::JoinPath({archives.Dir(), archive.file}), .size = archive.size});
    // Grows in step with files, so that digest i below belongs to checked[i]; skipped entries
    // appear in neither.
    checked.push_back(&archive);
    total += archive.size;
  }

  auto counter = std::make_shared<HashCounter>();
  counter->SetTotal(static_cast<std::int64_t>(files.size()));
  counter->SetTotalBytes(total);
  util::Result<std::vector<Sha256Digest>> digests;
  HashFailures failures;
  {
    // The scope ends the display and joins its thread before the result is looked at, on success
    // and failure alike.
    ProgressRun display(cmd, counter, progress, verbose);
    digests = HashFiles(files, workers, counter->hashed, &counter->filesDone,
                        keepGoing ? &failures : nullptr);
    if (digests) display.Finish();
  }
  if (!digests) return util::Fail(digests.error());

  for (std::size_t i = 0; i < checked.size(); ++i) {
    const auto& archive = *checked[i];
    const Sha256Digest& actual = (*digests)[i];
    // Without keepGoing, failures was not handed to HashFiles and must not be indexed; the order
    // of the test ensures that.
    const bool unreadable = keepGoing && failures[i].has_value();
    // One matching record digest is enough, and an archive without any passes this half. The
    // listed digest must match as well: if the records allow A or B, the list says C and the file
    // hashes to A, the archive is damaged and C is reported as expected.
    const bool recordsMatch =
        !unreadable && (archive.expected.empty() ||
                        std::ranges::find(archive.expected, actual) != archive.expected.end());
    const bool listMatches = !unreadable && (!archive.listed || *archive.listed == actual);
    if (recordsMatch && listMatches) {
      // A file that both a record and the list vouch for counts in both totals, so their sum can
      // exceed the number of files.
      if (!archive.expected.empty()) ++report.matched;
      if (archive.listed) ++report.listedMatched;
      continue;
    }
    std::vector<std::string> expected;
    // The records' digests take precedence when they failed or the file was unreadable; the listed
    // digest is reported otherwise.
    if (!recordsMatch && !archive.expected.empty()) {
      for (const auto& digest : archive.expected) expected.push_back(HexDigest(digest));
    } else if (archive.listed) {
      expected.push_back(HexDigest(*archive.listed));
    }
    report.damaged.push_back({.package = archive.package,
                              .path = util::JoinPath({archives.RelDir(), archive.file}),
                              .expected = fmt::format("{}", fmt::join(expected, " or ")),
                              .actual = unreadable ? std::string() : HexDigest(actual),
                              .size = archive.size,
                              .listedSize = archive.listedSize,
                              .unreadable = unreadable ? failures[i] : std::nullopt});
  }
  return report;
}

getter::progressBarFunc hashProgressFor(CommandContext& cmd) {
  // The terminal test speaks only for standard output, so the stream is compared too: a command
  // writing elsewhere gets no display. The empty function returned then makes ProgressRun start no
  // thread.
  if (&cmd.Out() == &std::cout && ::isatty(STDOUT_FILENO) == 1) return progressBar;
  return {};
}

util::Status verifyPackageChecksums(CommandContext& cmd, const ArchiveList& archives,
                                    std::string_view where, bool verbose,
                                    const getter::progressBarFunc& progress) {
  cmd.Println(fmt::format("Verifying package checksums{}", where));
  auto report = CheckArchives(cmd, archives, UsableCores(), progress, verbose);
  // A hashing run that fails keeps its own error; errChecksum is returned only after a completed
  // run that found damage.
  if (!report) return util::Fail(report.error());
  if (!report->damaged.empty()) {
    if (verbose) {
      for (const auto& d : report->damaged) {
        cmd.Println(fmt::format("Checksum mismatch for {} at {}: expected {}, actual {}", d.package,
                                d.path, d.expected, d.actual));
      }
    } else {
      cmd.Println(fmt::format("Found {} damaged packages{}", report->damaged.size(), where));
    }
    return util::Fail(errChecksum);
  }
  std::string line =
      fmt::format("All {} package archives match their checksums{}", report->matched, where);
  // Archives without a usable checksum do not fail the step but are mentioned: of 10 archives with
  // 2 such, the line says that all 8 match and 2 more had none.
  if (report->unchecked > 0) {
    line += fmt::format("; {} more had no SHA-256 checksum to check", report->unchecked);
  }
  cmd.Println(line);
  return {};
}

}  // namespace cmd
