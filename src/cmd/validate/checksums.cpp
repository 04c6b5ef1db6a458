/*
 * Collects package archives with the digests they should have, hashes them on worker threads and
 * reports those that differ. An ArchiveList is filled through Add and AddListed, which merge
 * repeated file names into one entry. CheckArchives then picks the entries with something to
 * compare, hashes them and builds a report in list order, which VerifyPackageChecksums turns into
 * messages and a status. The list must not change during hashing, because the workers look entries
 * up in it by number.
 */
#include "cmd/validate/checksums.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "cmd/run/progress.h"
#include "util/fs.h"
#include "util/open_beneath.h"
#include "util/printable.h"

namespace cmd {

const util::Error errChecksum = util::Error::Sentinel(
    "specified destination contains R packages that do not match their checksums; use the '-v' "
    "flag for more details");

// A name the manifest also holds is borrowed from it without a copy, so the manifest must outlive
// the list; other names are copied into the list's own blocks.
std::string_view ArchiveList::keep(std::string_view name) {
  if (manifest_ != nullptr) {
    if (auto found = manifest_->Find(name)) return (*manifest_)[*found].path;
  }
  return copy(name);
}

std::string_view ArchiveList::copy(std::string_view text) {
  // The text does not fit the current block, whose rest is given up. A 30-byte name with 10 bytes
  // left opens a new block of 65536 bytes and leaves 65506; a text longer than a block gets one of
  // its own size.
  if (text.size() > left_) {
    constexpr std::size_t kBlock = 64 * 1024;
    const std::size_t size = std::max(kBlock, text.size());
    // Growing blocks_ moves the pointers but not the characters they own, so views handed out
    // earlier stay valid.
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(size));
    free_ = blocks_.back().get();
    left_ = size;
  }
  std::copy(text.begin(), text.end(), free_);
  const std::string_view copy(free_, text.size());
  free_ += text.size();
  left_ -= text.size();
  return copy;
}

std::uint32_t ArchiveList::entry(std::string_view file, std::int64_t size) {
  // The index stores only numbers and asks this function for the name behind each, which avoids a
  // second copy of the names.
  auto nameOf = [&](std::uint32_t n) { return archives_[n].file; };
  // A file already in the list keeps the size it was first given.
  if (auto found = byFile_.Find(file, nameOf)) return *found;
  archives_.push_back({.file = keep(file),
                       .package = {},
                       .size = size,
                       .expectedAt = 0,
                       .expectedCount = 0,
                       .listed = kNone});
  const auto number = static_cast<std::uint32_t>(archives_.size() - 1);
  // Must follow the push_back: nameOf reads archives_ at the new number.
  byFile_.Insert(number, nameOf);
  return number;
}

void ArchiveList::Add(std::string_view file, std::int64_t size, std::string_view package,
                      std::string_view checksum) {
  const std::uint32_t n = entry(file, size);
  // The first non-empty label stays; later records of the same file do not replace it.
  if (archives_[n].package.empty() && !package.empty()) archives_[n].package = copy(package);
  auto digest = util::ParseSha256(checksum);
  // A checksum that does not parse leaves the archive in the list without a new expected digest.
  // If it gets none elsewhere, checkableArchives counts it as unchecked.
  if (!digest) return;
  // Taken only after entry(), which may grow archives_ and would leave an earlier reference
  // dangling.
  Held& archive = archives_[n];
  const auto first = expected_.begin() + archive.expectedAt;
  if (std::find(first, first + archive.expectedCount, *digest) != first + archive.expectedCount)
    return;
  // An archive's checksums lie together at the end of the pool: the ones of
  // an archive named again after others moved there first (rare: its records
  // disagree).
  if (archive.expectedCount > 0 && archive.expectedAt + archive.expectedCount != expected_.size()) {
    // Suppose one archive has its digest at 0 and another at 1. A second, different digest for the
    // first finds 0 + 1 unequal to the pool size 2, so the old digest is copied to 2, expectedAt
    // becomes 2 and the new one lands at 3. Slot 0 is then unused.
    const std::size_t at = expected_.size();
    for (std::uint32_t k = 0; k < archive.expectedCount; ++k) {
      expected_.push_back(expected_[archive.expectedAt + k]);
    }
    archive.expectedAt = static_cast<std::uint32_t>(at);
  }
  if (archive.expectedCount == 0) archive.expectedAt = static_cast<std::uint32_t>(expected_.size());
  expected_.push_back(*digest);
  ++archive.expectedCount;
}

// `entry` is a position in the manifest, which must be set. A file that Add has already brought in
// keeps its record digests and gains the listed one, so both are checked.
void ArchiveList::AddListed(std::size_t entry, std::int64_t size) {
  archives_[this->entry((*manifest_)[entry].path, size)].listed = static_cast<std::uint32_t>(entry);
}

// Builds a view, not a copy: `expected` points into the shared pool and is valid only until the
// next Add. A listedSize of -1 marks an archive that the manifest does not list.
ArchiveList::Archive ArchiveList::operator[](std::size_t i) const {
  const Held& held = archives_[i];
  Archive archive{.file = held.file,
                  .size = held.size,
                  .package = held.package,
                  .expected = std::span(expected_).subspan(held.expectedAt, held.expectedCount),
                  .listed = std::nullopt,
                  .listedSize = -1};
  if (held.listed != kNone) {
    const ManifestEntry listed = (*manifest_)[held.listed];
    archive.listed = listed.digest;
    archive.listedSize = listed.size;
  }
  return archive;
}

namespace {

// Whether `actual` is what `archive` is expected to be: one of its records'
// checksums when it has any, and SHA256SUMS's digest when it is listed.
bool recordsMatch(const ArchiveList::Archive& archive, const util::Sha256Digest& actual) {
  return archive.expected.empty() ||
         std::ranges::find(archive.expected, actual) != archive.expected.end();
}
bool listMatches(const ArchiveList::Archive& archive, const util::Sha256Digest& actual) {
  return !archive.listed || *archive.listed == actual;
}

// The archives that can be checked, by number in the list, and their
// bytes; those that cannot are counted in `report`.
struct Checkable {
  std::vector<std::uint32_t> archives;
  std::int64_t bytes = 0;
};

Checkable checkableArchives(const ArchiveList& archives, ChecksumReport& report) {
  Checkable checkable;
  for (std::size_t n = 0; n < archives.Size(); ++n) {
    const ArchiveList::Archive archive = archives[n];
    if (archive.expected.empty() && !archive.listed) {
      ++report.unchecked;
      continue;
    }
    // From here on two numberings are in use. If archive 1 of 0, 1 and 2 has no digest, this
    // becomes 0 and 2, so position 1 here means archive 2 of the list.
    checkable.archives.push_back(static_cast<std::uint32_t>(n));
    checkable.bytes += archive.size;
  }
  return checkable;
}

// What hashing found. Only what is needed of the files that do not match is
// kept: the digest or the failure of each.
struct Hashed {
  std::vector<std::uint8_t> matches;  // one byte each: written on the workers
  std::map<std::size_t, util::Result<util::Sha256Digest>> mismatched;
};

// The job of hashing the archives `checked`: opened below the list's root
// (`root`) when it has one, else by their paths.
HashJob hashJob(CommandContext& cmd, const ArchiveList& archives,
                const std::vector<std::uint32_t>& checked, const util::File& root) {
  const bool followLinks = cmd.Settings().followLinks;
  // The functions capture the list, the numbers and the root by reference, so all three must
  // outlive the job. An empty `open` leaves the files to be opened by path.
  return HashJob{
      .count = checked.size(),
      .path =
          [&archives, &checked](std::size_t k) {
            return util::JoinPath({archives.Dir(), archives[checked[k]].file});
          },
      .size = [&archives, &checked](std::size_t k) { return archives[checked[k]].size; },
      .open = !root.IsOpen()
                  ? std::function<util::Result<util::File>(std::size_t)>()
                  : [&archives, &checked, &root, followLinks](std::size_t k) {
                      const std::string_view file = archives[checked[k]].file;
                      return util::OpenBeneath(root.Fd(), util::JoinPath({archives.RelDir(), file}),
                                               followLinks, util::JoinPath({archives.Dir(), file}));
                    }};
}

// Hashes the archives `checked` on `workers` threads, with the display
// `progress` over them.
util::Result<Hashed> hashArchives(CommandContext& cmd, const ArchiveList& archives,
                                  const Checkable& checkable, int workers,
                                  const getter::progressBarFunc& progress, bool verbose,
                                  bool keepGoing) {
  const std::vector<std::uint32_t>& checked = checkable.archives;
  util::File root;
  if (!archives.Root().empty()) {
    // O_PATH gives a handle that serves only as the starting point for opening files below it. It
    // stays open until hashing ends, since `root` lives as long as this function.
    auto opened = util::File::Open(archives.Root(), O_PATH | O_DIRECTORY);
    if (!opened) return util::Fail(opened.error());
    root = std::move(*opened);
  }
  Hashed found{.matches = std::vector<std::uint8_t>(checked.size(), 0), .mismatched = {}};
  std::mutex mismatchedMu;
  auto each = [&](std::size_t k, const util::Result<util::Sha256Digest>& digest) {
    if (digest) {
      const ArchiveList::Archive archive = archives[checked[k]];
      if (recordsMatch(archive, *digest) && listMatches(archive, *digest)) {
        // Needs no lock, because each position is a separate byte.
        found.matches[k] = 1;
        return;
      }
    }
    // The map is shared by the workers, so inserting takes the lock. Both a differing digest and a
    // failed read arrive here.
    std::lock_guard lock(mismatchedMu);
    found.mismatched.emplace(k, digest);
  };

  auto counter = std::make_shared<HashCounter>();
  counter->SetTotal(static_cast<std::int64_t>(checked.size()));
  counter->SetTotalBytes(checkable.bytes);
  util::Status hashed;
  {
    // The inner block ends the display before the result is returned, and Finish is called only
    // when hashing succeeded.
    getter::ProgressDisplay display(cmd, counter, progress, std::chrono::seconds(2), verbose,
                                    false);
    hashed = HashEach(hashJob(cmd, archives, checked, root), workers, counter->HashedBytes(),
                      &counter->FilesDone(), keepGoing, each);
    if (hashed) display.Finish(true);
  }
  if (!hashed) return util::Fail(hashed.error());
  return found;
}

// The entry of the report for an archive whose digest (or failure to be
// read) `actual` does not match.
DamagedArchive damagedArchive(const ArchiveList& archives, const ArchiveList::Archive& archive,
                              const util::Result<util::Sha256Digest>& actual) {
  std::vector<std::string> expected;
  bool onlyListed = false;
  // The records come before the list. With record digests R1 and R2 and an actual R3, the report
  // expects "R1 or R2". If the actual is R1 but the list says L1, it expects L1 and onlyListed is
  // set. For an unreadable file onlyListed stays false.
  if (!archive.expected.empty() && (!actual || !recordsMatch(archive, *actual))) {
    for (const auto& digest : archive.expected) expected.push_back(util::HexDigest(digest));
  } else if (archive.listed) {
    expected.push_back(util::HexDigest(*archive.listed));
    onlyListed = actual.has_value();
  }
  return {.package = std::string(archive.package),
          .path = util::JoinPath({archives.RelDir(), archive.file}),
          .expected = fmt::format("{}", fmt::join(expected, " or ")),
          .actual = actual ? util::HexDigest(*actual) : std::string(),
          .size = archive.size,
          .listedSize = archive.listedSize,
          .unreadable = actual ? std::nullopt : std::optional(actual.error()),
          .onlyListed = onlyListed};
}

}  // namespace

util::Result<ChecksumReport> CheckArchives(CommandContext& cmd, const ArchiveList& archives,
                                           int workers, const getter::progressBarFunc& progress,
                                           bool verbose, bool keepGoing) {
  ChecksumReport report;
  const Checkable checkable = checkableArchives(archives, report);
  auto hashed = hashArchives(cmd, archives, checkable, workers, progress, verbose, keepGoing);
  if (!hashed) return std::unexpected(hashed.error());

  const std::vector<std::uint32_t>& checked = checkable.archives;
  for (std::size_t k = 0; k < checked.size(); ++k) {
    const ArchiveList::Archive archive = archives[checked[k]];
    if (hashed->matches[k] != 0) {
      // One archive can raise both counters, when it has record digests and is listed as well.
      if (!archive.expected.empty()) ++report.matched;
      if (archive.listed) ++report.listedMatched;
      continue;
    }
    // Relies on every checked position having either its match byte set or an entry in
    // `mismatched`; at() would throw otherwise.
    report.damaged.push_back(damagedArchive(archives, archive, hashed->mismatched.at(k)));
  }
  return report;
}

getter::progressBarFunc HashProgressFor(CommandContext& cmd) {
  // The bar is drawn only when the command writes to the process's own standard output and that is
  // a terminal. Output sent to a file, a pipe or another stream gets an empty function.
  if (&cmd.Out() == &std::cout && ::isatty(STDOUT_FILENO) == 1) return ProgressBar;
  return {};
}

util::Status VerifyPackageChecksums(CommandContext& cmd, const ArchiveList& archives,
                                    std::string_view where, bool verbose,
                                    const getter::progressBarFunc& progress) {
  cmd.Println(fmt::format("Verifying package checksums{}", where));
  auto report = CheckArchives(cmd, archives, UsableCores(), progress, verbose);
  if (!report) return util::Fail(report.error());
  // Damaged archives are a finding, not an error of CheckArchives, so the failure status is made
  // here.
  if (!report->damaged.empty()) {
    if (verbose) {
      for (const auto& d : report->damaged) {
        cmd.Println(fmt::format("Checksum mismatch for {} at {}: expected {}, actual {}",
                                util::Printable(d.package), util::Printable(d.path), d.expected,
                                d.actual));
      }
    } else {
      cmd.Println(fmt::format("Found {} damaged packages{}", report->damaged.size(), where));
    }
    return util::Fail(errChecksum);
  }
  std::string line =
      fmt::format("All {} package archives match their checksums{}", report->matched, where);
  // Archives without a usable checksum do not fail the run, but they are mentioned so that the
  // success line is not taken to cover them.
  if (report->unchecked > 0) {
    line += fmt::format("; {} more had no SHA-256 checksum to check", report->unchecked);
  }
  cmd.Println(line);
  return {};
}

}  // namespace cmd
