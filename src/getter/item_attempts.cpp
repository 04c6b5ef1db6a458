// The life of a batch's items: how they start, what a failed attempt
// leads to, and the causes every transfer shares.

#include <fmt/format.h>

#include <algorithm>

#include "getter/batch_state.h"
#include "getter/local_name.h"

namespace getter {
namespace {

// 1204 as "1,204".
std::string groupDigits(std::int64_t n) {
  const std::string digits = std::to_string(n);
  std::string grouped;
  // A comma goes before a digit when the digits left, itself included, are a multiple of three: in
  // 1204 that holds at the 2, with three left. The test of the previous character keeps -123 from
  // becoming -,123.
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && digits[i] != '-' && (digits.size() - i) % 3 == 0 && digits[i - 1] != '-')
      grouped += ',';
    grouped += digits[i];
  }
  return grouped;
}

}  // namespace

using namespace batching;

// Hands the figures gathered while the batch was prepared ahead to the engine's counters. Bytes
// received and expected are stored over the old values, while finished items are added to the
// engine's count. From here on addReceived, expect and finished report to the engine directly.
void Batch::Impl::becomeCurrent() {
  current = true;
  engine.Counters().received.store(aheadReceived, std::memory_order_relaxed);
  engine.Counters().expected.store(aheadExpected, std::memory_order_relaxed);
  engine.Counters().growing.store(growing, std::memory_order_relaxed);
  engine.AddCompleted(aheadDone, aheadFailed);
}

void Batch::Impl::addReceived(std::int64_t n) {
  if (current) {
    engine.Counters().received.fetch_add(n, std::memory_order_relaxed);
  } else {
    aheadReceived += n;
  }
}

// Changes the expected total by the difference from what this item already contributes: with a
// share of 100, a call with 40 lowers the total by 60, and a call with 0 takes the item out. The
// share is updated last because both branches subtract its old value.
void Batch::Impl::expect(Item& item, std::int64_t bytes) {
  if (current) {
    engine.Counters().expected.fetch_add(bytes - item.share, std::memory_order_relaxed);
  } else {
    aheadExpected += bytes - item.share;
  }
  item.share = bytes;
}

std::string Batch::Impl::nameOf(const Item& item) const {
  return item.dl->Label.empty() ? item.dl->URL : item.dl->Label;
}

std::optional<std::string> Batch::Impl::validatorKey(const Item& item) {
  // The outer optional is empty until the engine has been asked; the inner one is empty when the
  // engine has no prefix for this destination. The answer is kept for the batch's later items.
  if (!validatorPrefix) validatorPrefix = engine.ValidatorPrefix(destination);
  if (!*validatorPrefix) return std::nullopt;
  return **validatorPrefix + item.name;
}

std::string Batch::Impl::conditionalHeader(const Item& item) {
  const std::string& held = item.dl->Held.empty() ? item.path : item.dl->Held;
  auto key = item.dl->Held.empty() ? validatorKey(item) : engine.ValidatorKey(held);
  if (!key) return "";
  struct stat st {};
  // With no file held, a 304 would leave the item without content, so the validators are forgotten
  // and the empty result makes requestGet ask for the whole file.
  if (::lstat(held.c_str(), &st) != 0) {
    engine.Validators().Forget(*key);
    return "";
  }
  auto known = engine.Validators().Lookup(*key, st);
  return known ? ConditionalHeader(*known) : "";
}

void Batch::Impl::rememberValidators(const Item& item, const ResponseHead& head) {
  ResponseValidators v;
  // The ETag is kept when it is the very value resumeValidator chose; otherwise the Last-Modified
  // date alone is remembered.
  if (std::string strong = resumeValidator(head); !strong.empty() && head.etag == strong)
    v.etag = strong;
  v.lastModified = head.lastModified.value_or("");
  // The copy held lies somewhere other than item.path, so the validators are handed to the engine
  // under the new file's path instead of being recorded here.
  if (!item.dl->Held.empty()) {
    engine.Stage(item.path, std::move(v));
    return;
  }
  auto key = validatorKey(item);
  if (!key) return;
  struct stat st {};
  if (::lstat(item.path.c_str(), &st) != 0) {
    engine.Validators().Forget(*key);
    return;
  }
  engine.Validators().Put(*key, st, v);
}

void Batch::Impl::finished(Item& item, bool failed) {
  item.done = true;
  // An item that has ended must not stay the probe, or later failures would be compared with it.
  if (&item == probe) probe = nullptr;
  if (current) {
    engine.AddCompleted(1, failed ? 1 : 0);
  } else {
    ++aheadDone;
    if (failed) ++aheadFailed;
  }
}

void Batch::Impl::keptCurrent(Item& item) {
  dropPartial(item);
  // No bytes will come for this item, so its share leaves the expected total.
  expect(item, 0);
  ++outcome.tally.current;
  placed();
  finished(item);
}

void Batch::Impl::fail(Item& item, const util::Error& err, const std::string& hint) {
  // Set with the first error alone, so that firstHint belongs to the error at the front of the
  // list; giveUp keeps the two paired when it reorders them.
  if (outcome.errors.empty()) outcome.firstHint = hint;
  outcome.errors.push_back(
      util::Error::Around("", err, fmt::format(" when getting {}", item.dl->URL)));
  outcome.failures.push_back(
      {item.dl->URL, item.path, item.dl->Label, item.attempts, err.Message()});
  ++outcome.tally.failed;
  finished(item, /*failed=*/true);
}

void Batch::Impl::attemptFailed(Item& item, const util::Error& err, bool progress,
                                const std::string& hint, int tries, Cause cause) {
  // Comes first because it can make this very item the probe, or end the probing when the probe
  // brought bytes. Both decide below whether a final failure ends the item or the whole batch.
  if (cause != Cause::Own) sharedFailure(item, err, cause, progress);
  // A final failure ends the item; the probe's ends the batch.
  const bool probed = probing && &item == probe;
  // A hint with no number of tries marks a failure that waiting will not cure. With tries given,
  // as for a connection refused at first contact, the item gets that many, but no more than
  // retries.
  if (!hint.empty() && tries <= 0) {
    if (probed) return giveUp(item, err, cause, hint);
    return endItem(item, err, hint, cause);
  }
  const int limit = tries > 0 ? std::min(tries, retries) : retries;
  // New bytes clear the count, so the limit applies to failures in a row without progress, not to
  // all attempts.
  if (progress) {
    item.failures = 0;
  } else {
    ++item.failures;
  }
  if (!progress && item.failures >= limit) {
    if (probed) return giveUp(item, err, cause, hint);
    return endItem(item, err, hint, cause);
  }
  // 0.2 s, 0.4 s, ... doubling up to 100 s; after progress at once: the
  // link works, it only broke.
  int k = item.failures;
  // In tenths of a second: one failure gives 2 (0.2 s), nine give 512 (51.2 s), ten or more give
  // 1000 (100 s). The test for ten also keeps the shift small however many retries are allowed.
  long long factor = progress ? 0 : k >= 10 ? 1000 : std::min(1000LL, 1LL << k);
  item.wakeAt = Clock::now() + std::chrono::milliseconds(factor * 100);
  ++outcome.tally.retried;
  tellRetry(item, err, progress, limit,
            factor == 0 ? "at once" : fmt::format("in {:.1f}s", static_cast<double>(factor) / 10));
  toldRetry = true;
  // Lets the next attempt start over from the first byte once without counting as a failure, as
  // restartFromZero does.
  item.restarted = false;
  waiting.push_back(&item);
}

void Batch::Impl::tellRetry(const Item& item, const util::Error& err, bool progress, int limit,
                            const std::string& wait) {
  if (engine.Notes().verbose) {
    // Each attempt has its own number: the GET requests made for the item.
    // Attempts that brought new bytes do not count against --retries.
    std::string attempt;
    if (progress) {
      attempt = fmt::format(
          "attempt {} failed after new bytes arrived (not counted against the "
          "{} tries)",
          item.attempts, limit);
    } else if (item.attempts == item.failures) {
      // The two numbers agree while each GET so far has failed without new bytes. Progress or a
      // restart from zero sets them apart, and then both are told.
      attempt = fmt::format("attempt {} of {} failed", item.attempts, limit);
    } else {
      attempt = fmt::format("attempt {} failed ({} of {} tries without new bytes)", item.attempts,
                            item.failures, limit);
    }
    note(fmt::format("Retrying {} {}: {}: {}", nameOf(item), wait, attempt, err.Message()));
  } else if (!toldRetry && !engine.Notes().quiet) {
    // Without -v the first retry of the batch stands for all: attemptFailed sets toldRetry right
    // after this call.
    note(
        fmt::format("Retrying {} {} after: {} (failed downloads are tried up to {} times; "
                    "-v shows every retry)",
                    nameOf(item), wait, err.Message(), limit));
  }
}

void Batch::Impl::endItem(Item& item, const util::Error& err, const std::string& hint,
                          Cause cause) {
  // A part file is of no use where the destination cannot take it; after other failures
  // keepOrDropPartial decides whether a later run may resume it.
  if (cause == Cause::Storage) {
    dropPartial(item);
  } else {
    keepOrDropPartial(item);
  }
  fail(item, err, hint);
}

// Counts different items that fail in a row for the same shared cause. Once enough have, the batch
// turns to probing with the item that completed the count. While probing, nothing more is counted,
// and progress by the probe ends it.
void Batch::Impl::sharedFailure(Item& item, const util::Error& err, Cause cause, bool progress) {
  if (probing) {
    // Bytes arrived for the probe: the service answers again.
    if (&item == probe && progress) endProbing();
    return;
  }
  if (cause != streakCause) {
    streakCause = cause;
    resetStreak();
  }
  // An item carries the number of the streak it was last counted in, so one file that fails over
  // and over cannot make up a streak by itself.
  if (item.streak == streakNumber) return;  // counted already
  item.streak = streakNumber;
  // With 8 slots it takes 8 different items; with a single slot it still takes 2.
  if (++streak < std::max<std::size_t>(slots, 2)) return;
  probing = true;
  probe = &item;
  if (cause == Cause::Service && !engine.Notes().quiet)
    note(
        fmt::format("The service is not answering ({}): no new files are started while {} is "
                    "tried alone at growing waits, {} attempts at most",
                    err.Message(), nameOf(item), retries));
}

void Batch::Impl::answered() {
  // An answer says nothing about the destination's storage, so a streak of storage failures goes
  // on.
  if (streakCause != Cause::Service) return;
  resetStreak();
  if (probing) endProbing();
}

void Batch::Impl::resetStreak() {
  streak = 0;
  // The new number makes the marks on all items out of date at once, with no need to visit them.
  ++streakNumber;
}

// Unlike answered, this clears a streak of either cause.
void Batch::Impl::placed() {
  resetStreak();
  if (probing) endProbing();
}

void Batch::Impl::endProbing() {
  probing = false;
  probe = nullptr;
  resetStreak();
  if (!engine.Notes().quiet) note("The service answers again: going on.");
}

std::int64_t Batch::Impl::filesDone() const {
  return engine.FilesDoneBefore() + outcome.tally.fetched + outcome.tally.current;
}

// Ends the batch after the probe's final failure: the probe fails with the real error, transfers
// under way and items waiting fail as not tried again, and downloads not yet started are counted
// as not tried.
void Batch::Impl::giveUp(Item& item, const util::Error& err, Cause cause, const std::string& hint) {
  std::string advice = hint;
  if (cause == Cause::Service && engine.Seen().answered)
    advice = fmt::format(
        "The service stopped answering after {} files: run the same command "
        "again when it is back.",
        groupDigits(filesDone()));
  const util::Error notAgain(cause == Cause::Service
                                 ? "not tried again: the service stopped answering"
                                 : "not tried again: the destination's file system takes no "
                                   "more files");
  endItem(item, err, advice, cause);
  // The run's error is this one, whatever failed before it.
  std::rotate(outcome.errors.begin(), outcome.errors.end() - 1, outcome.errors.end());
  outcome.firstHint = advice;
  probing = false;
  probe = nullptr;
  for (auto& t : active) {
    Item& other = *t->item;
    // Takes the handle away from libcurl first, so that no callback can reach the transfer once
    // active is cleared. The file is let go next, before endItem deals with the part file on disk.
    release(*t);
    t->file = util::File();
    endItem(other, notAgain, "", cause);
  }
  active.clear();
  for (Item* other : waiting) endItem(*other, notAgain, "", cause);
  waiting.clear();
  // With 100 downloads and next at 40, 60 are counted. Moving next to the end leaves none to
  // start.
  outcome.tally.notTried += static_cast<std::int64_t>(downloads.size() - next);
  next = downloads.size();
  stopping = true;
}

void Batch::Impl::startItem(Item& item, const Download& dl) {
  item.dl = &dl;
  // False from this call or from adoptTemporaries means that the item has already ended with its
  // error recorded, so nothing may be launched for it.
  if (!nameItem(item)) return;
  if (!temporaries.empty() && !adoptTemporaries(item)) return;
  if (dl.Head) {
    launch(item, Step::HeadOnly);
    return;
  }
  // A file fetched on every run needs no size check first: its answer
  // would change nothing.
  if (dl.SkipCache) {
    launch(item, Step::Get);
    return;
  }
  checkOrFetch(item);
}

bool Batch::Impl::nameItem(Item& item) {
  const Download& dl = *item.dl;
  auto name = LocalFileName(dl.URL);
  if (!name) {
    outcome.errors.push_back(name.error());
    outcome.failures.push_back({dl.URL, "", dl.Label, 0, name.error().Message()});
    ++outcome.tally.failed;
    finished(item);
    return false;
  }
  // A negative size means unknown and counts as no bytes. Later calls to expect work from this
  // share.
  if (!dl.Head) item.share = std::max<std::int64_t>(dl.Size, 0);
  item.name = std::move(*name);
  item.path = pathPrefix + item.name;
  return true;
}

// Looks for what an earlier run left for this name: a part file with the bytes, and a meta file
// with the validator and total size. Returns false when the part's place cannot be cleared, which
// ends the item.
bool Batch::Impl::adoptTemporaries(Item& item) {
  const std::string partName = std::string(util::kTempPrefix) + item.name + kPartSuffix;
  const std::string metaName = std::string(util::kTempPrefix) + item.name + kMetaSuffix;
  auto part = temporaries.find(partName);
  const bool metaFound = temporaries.count(metaName) != 0;
  if (part != temporaries.end() || metaFound) nameTemporaries(item);
  if (metaFound) claimed.insert(metaName);
  if (part != temporaries.end()) {
    claimed.insert(partName);
    if (!adoptPart(item, metaFound)) return false;
  }
  // A meta file is of use only beside its part, so it goes when the part was missing or could not
  // be trusted.
  if (!item.partOnDisk && metaFound) (void)removeTemporary(item.meta);
  return true;
}

bool Batch::Impl::adoptPart(Item& item, bool metaFound) {
  struct stat st {};
  // lstat does not follow a symbolic link, so the link itself is what gets judged. Whatever fails
  // the test is removed to free the name.
  if (::lstat(item.part.c_str(), &st) == 0 && trustedTemporary(st)) {
    item.partOnDisk = true;
    item.have = st.st_size;
    item.partDev = st.st_dev;
    item.partIno = st.st_ino;
    if (metaFound) {
      item.metaOnDisk = true;
      // If the meta file cannot be read, the validator stays empty and the part is dropped below.
      if (auto v = readValidator(item.meta)) {
        item.validator = std::move(v->value);
        item.total = v->total;
      }
    }
  } else if (auto removed = removeTemporary(item.part); !removed) {
    // A directory with something in it: not ours to clear away.
    fail(item, util::Error::Wrap(fmt::format("cannot use the temporary file {}", item.part),
                                 removed.error()));
    return false;
  }
  // Without a validator nothing proves the bytes belong to today's
  // file; bytes beyond the file's known size cannot belong to it.
  if (item.validator.empty() || (item.total >= 0 && item.have > item.total)) dropPartial(item);
  // getDone counts as progress only what goes beyond this mark, so bytes from an earlier run do
  // not reset the failures.
  item.most = item.have;
  if (item.dl->Size >= 0 && item.have > 0)
    expect(item, std::max<std::int64_t>(item.dl->Size - item.have, 0));
  return true;
}

void Batch::Impl::checkOrFetch(Item& item) {
  // A listing that has entries replaces the stat call for each file; without one the file's own
  // status is read.
  if (!listing.empty()) {
    auto it = listing.find(item.name);
    if (it == listing.end()) {
      (void)util::RemoveFile(item.path);
      engine.SizeUnknown(item.path);
      launch(item, Step::Get);
      return;
    }
    // This value is a marker and not a size, so it must be caught before it is taken for
    // localSize.
    if (it->second == kFetchAgain) {
      engine.SizeUnknown(item.path);
      launch(item, Step::Get);
      return;
    }
    item.localSize = it->second;
  } else {
    struct stat st {};
    if (::stat(item.path.c_str(), &st) != 0) {
      engine.SizeUnknown(item.path);
      launch(item, Step::Get);
      return;
    }
    item.localSize = st.st_size;
  }
  // The size found here is what transferDone passes to engine.Decide with the answer to the HEAD
  // request; the item is then kept as current or fetched.
  launch(item, Step::Check);
}

}  // namespace getter
