#include "getter/batch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <list>
#include <memory>
#include <optional>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "getter/batch_host.h"
#include "getter/local_name.h"
#include "getter/request.h"
#include "getter/stream_hasher.h"
#include "getter/transport.h"
#include "util/atomic_file.h"
#include "util/fs.h"
#include "util/interrupt.h"
#include "util/sha256.h"

#ifndef VNTL_HTTP2_CONNECTIONS
#define VNTL_HTTP2_CONNECTIONS 1
#endif

namespace getter {
namespace {

using Clock = std::chrono::steady_clock;

// HTTP/2 connections to one service that carry the transfers in flight.
constexpr std::size_t kHttp2Connections = VNTL_HTTP2_CONNECTIONS;
// libcurl's own limit of streams on one connection.
constexpr long kDefaultStreams = 100;

// Files above this size keep their validator on disk while they arrive, so
// that a later run can resume them; smaller ones are cheaper to fetch anew.
constexpr std::int64_t kMetaThreshold = 1 << 20;

// Attempts at a connection refused before the service has answered once in
// the run (it may be restarting): waits of 0.2 s to 1.6 s, 3 s in all.
constexpr int kUnansweredAttempts = 5;

// A request this program could not set up: neither the service nor the
// network is at fault, and a re-run meets the same.
constexpr const char* kSetupHint =
    "The request could not be set up: this is a fault of this program, not of the service or "
    "the network; please report it with the output of -v.";

enum class Step { HeadOnly, Check, Get };

// What a failed attempt may share with every other transfer: the service
// refusing, resetting or not answering connections, or the destination's
// file system full, over its quota or read-only.
enum class Cause { Own, Service, Storage };

// Whether a transfer's failure is the service's or the network's rather
// than the file's: no connection, no answer, or a connection broken.
bool serviceTransportFailure(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_SSL_CONNECT_ERROR:
      return true;
    default:
      return false;
  }
}

// Answers of a gateway or a service that cannot serve anything now.
bool unavailableStatus(long status) { return status == 502 || status == 503 || status == 504; }

// The mount point of the file system that holds `dir`: the highest of its
// ancestors on the same device.
std::string fileSystemOf(const std::string& dir) {
  std::string path = dir;
  if (char* real = ::realpath(dir.c_str(), nullptr); real != nullptr) {
    path = real;
    std::free(real);
  }
  struct stat st {};
  if (path.empty() || path.front() != '/' || ::stat(path.c_str(), &st) != 0) return dir;
  while (path != "/") {
    const auto slash = path.rfind('/');
    const std::string parent = slash == 0 ? "/" : path.substr(0, slash);
    struct stat up {};
    if (::stat(parent.c_str(), &up) != 0 || up.st_dev != st.st_dev) break;
    path = parent;
  }
  return path;
}

// 1204 as "1,204".
std::string groupDigits(std::int64_t n) {
  std::string digits = std::to_string(n);
  for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3)
    digits.insert(static_cast<std::size_t>(at), ",");
  return digits;
}

struct Item {
  const Download* dl = nullptr;
  std::string name;  // local file name
  std::string path;  // final name
  std::string part;  // data under construction; named when first needed
  std::string meta;  // validator of the data under construction; likewise
  std::int64_t localSize = 0;
  int failures = 0;        // attempts in a row that made no progress
  int attempts = 0;        // GET requests made
  std::int64_t share = 0;  // what the item adds to the bytes the batch expects
  bool restarted = false;  // this attempt already restarted from zero
  std::int64_t have = 0;   // bytes in the part file
  std::int64_t most = 0;   // the most bytes held at the end of an attempt
  std::int64_t total = -1;  // the whole file's size, once an answer told it
  bool partOnDisk = false;
  bool metaOnDisk = false;
  dev_t partDev = 0;  // which file holds the bytes counted in `have`
  ino_t partIno = 0;
  std::string validator;  // If-Range value for the bytes we have
  Clock::time_point wakeAt;
  std::uint64_t streak = 0;  // the batch's streak of shared failures it counts in
  bool done = false;  // ended; no transfer refers to it any more once swept
};

// A temporary file this program may continue: a regular file with one
// link, owned by the user running it. Anything else (a link to a file
// elsewhere, a FIFO, a device) is never written through or read.
bool trustedTemporary(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == ::geteuid();
}

// Removes whatever stands at a temporary name, without following it: a
// file, a link or a FIFO is unlinked, an empty directory removed.
util::Status removeTemporary(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  if (errno == EISDIR || errno == EPERM) {
    if (::rmdir(path.c_str()) == 0 || errno == ENOENT) return {};
  }
  return util::Fail(util::Error::System("remove", path, errno));
}

// What the validator file of a partial download says: the If-Range value
// for its bytes and, when it was known, the whole file's size.
struct Validator {
  std::string value;
  std::int64_t total = -1;
};

std::optional<Validator> readValidator(const std::string& meta) {
  auto file = util::File::Open(meta, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!file) return std::nullopt;
  struct stat st {};
  if (::fstat(file->Fd(), &st) != 0 || !trustedTemporary(st)) return std::nullopt;
  char buf[4096];
  auto n = file->Read(buf, sizeof buf, meta);
  if (!n || *n == 0) return std::nullopt;
  std::string_view text(buf, *n);
  auto nl = text.find('\n');
  if (nl == std::string_view::npos || nl == 0) return std::nullopt;  // cut short: useless
  Validator v{std::string(text.substr(0, nl))};
  text.remove_prefix(nl + 1);
  if (auto end = text.find('\n'); end != std::string_view::npos) {
    std::int64_t total = 0;
    auto digits = text.substr(0, end);
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), total);
    if (ec == std::errc() && p == digits.data() + digits.size() && total >= 0) v.total = total;
  }
  return v;
}

// The validator file is one of the item's temporaries, written in place
// rather than through a renamed copy: a copy cut short by a crash lacks the
// closing line feed and is ignored, and a flush to disk for every large
// file would slow the batch down. Whatever stood at its name goes first, so
// that nothing found there is written through.
bool writeValidator(const std::string& meta, const std::string& validator, std::int64_t total) {
  if (!removeTemporary(meta)) return false;
  auto file = util::File::Open(meta, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
  if (!file) return false;
  std::string text = validator + "\n";
  if (total >= 0) text += std::to_string(total) + "\n";
  return file->WriteAll(text, meta) && file->Close(meta);
}

// The value an If-Range header may carry for the bytes of an answer: its
// ETag when strong, else its Last-Modified date; "" when it has neither,
// and a broken transfer then starts again from its first byte. A weak ETag
// never goes back: it does not promise the same bytes.
std::string resumeValidator(const ResponseHead& head) {
  if (head.etag && !head.etag->starts_with("W/") && !head.etag->starts_with("w/") &&
      !head.etag->empty())
    return *head.etag;
  return head.lastModified.value_or("");
}


bool sameDigest(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

struct Batch::Impl {
  struct Transfer {
    Impl* batch = nullptr;
    CURL* curl = nullptr;
    Item* item = nullptr;
    Step step = Step::Get;
    char errbuf[CURL_ERROR_SIZE] = {};
    ResponseHead head;
    bool begun = false;
    std::optional<util::Error> sinkError;
    bool restart = false;  // the answer does not continue the bytes we have
    bool discard = false;  // an error status: the body is thrown away
    bool rangeSent = false;
    bool conditional = false;  // the request carries the validator of the copy held
    bool notModified = false;  // and the answer was 304: the copy is current
    bool appending = false;    // a 206 continues the bytes we have
    bool paused = false;
    std::int64_t startHave = 0;
    util::File file;
    curl_slist* headers = nullptr;
    // The digest of the whole file as it arrives: computed here when it
    // decides whether the file is kept, else (for the manifest) by the
    // engine's hashing thread, collected once the file is in place.
    std::optional<util::Sha256> digest;
    StreamHasher::Stream hashing;
    std::string actual;  // the digest's hexadecimal value, once it matched

    ~Transfer() {
      if (headers != nullptr) curl_slist_free_all(headers);
    }
  };

  BatchHost& engine;
  const DownloadSlice& downloads;
  std::string destination;
  std::string pathPrefix;  // what goes before a file name to make its path
  RequestSettings settings;
  std::size_t slots;
  std::size_t concurrency;  // whatever the size of its list
  int retries;
  std::unordered_map<std::string, std::int64_t> listing;  // the destination's files, by name
  std::unordered_map<std::string, std::int64_t> temporaries;
  std::unordered_set<std::string> claimed;  // temporaries that belong to items
  // The key prefix of the destination's files in the store of validators,
  // once asked for; empty inside: the store holds none of them.
  std::optional<std::optional<std::string>> validatorPrefix;

  // The items begun and not yet ended, in a list so that transfers and the
  // waiting list can point at them while others come and go: a batch holds
  // its slots' and retries' items, not one for each file of its list.
  std::list<Item> live;
  std::size_t next = 0;
  std::vector<Item*> waiting;
  std::vector<std::unique_ptr<Transfer>> active;
  CURLM*& multi;               // the engine's: its connections outlive the batch
  std::vector<CURL*>& idle;    // handles to reuse, likewise the engine's
  bool stopping = false;
  bool toldRetry = false;  // the batch's first retry was told of
  Outcome outcome;

  // Items that failed in a row with one shared cause, with no file served
  // or placed in between. Once every slot's item has failed so, the batch starts
  // no new items and tries one of them alone (the probe) at its growing
  // waits: it goes on as before when the probe gets through, and gives up
  // when the probe has used its attempts.
  Cause streakCause = Cause::Own;
  std::size_t streak = 0;
  std::uint64_t streakNumber = 1;  // a new one with each reset
  bool probing = false;
  Item* probe = nullptr;  // while probing; null until one is chosen

  // A batch started ahead (its first transfers run in the slots that the
  // batch before it leaves free) counts its files and bytes here until it
  // runs; then the engine's counters, which the display shows, take them.
  bool current = false;
  std::int64_t aheadDone = 0;
  std::int64_t aheadFailed = 0;
  std::int64_t aheadReceived = 0;
  std::int64_t aheadExpected = 0;
  bool growing = false;

  Impl(BatchHost& e, const DownloadSlice& d, std::string dest, int workers, int r,
       std::unordered_map<std::string, std::int64_t> files,
       std::unordered_map<std::string, std::int64_t> temps)
      : engine(e),
        downloads(d),
        destination(std::move(dest)),
        pathPrefix(prefixOf(destination)),
        settings(e.Options()),
        slots(std::min<std::size_t>(static_cast<std::size_t>(std::max(workers, 1)),
                                    std::max<std::size_t>(d.size(), 1))),
        concurrency(static_cast<std::size_t>(std::max(workers, 1))),
        retries(std::max(r, 1)),
        listing(std::move(files)),
        temporaries(std::move(temps)),
        multi(e.Pool().multi),
        idle(e.Pool().idle) {
    for (const auto& dl : downloads) {
      if (dl.Head) continue;
      if (dl.Size >= 0) {
        aheadExpected += dl.Size;
      } else {
        growing = true;
      }
    }
    outcome.tally.files = static_cast<std::int64_t>(downloads.size());
  }

  // The batch runs now: the engine's counters show it, with whatever it
  // did while it ran ahead.
  void becomeCurrent() {
    current = true;
    engine.Counters().received.store(aheadReceived, std::memory_order_relaxed);
    engine.Counters().expected.store(aheadExpected, std::memory_order_relaxed);
    engine.Counters().growing.store(growing, std::memory_order_relaxed);
    engine.AddCompleted(aheadDone, aheadFailed);
  }

  void addReceived(std::int64_t n) {
    if (current) {
      engine.Counters().received.fetch_add(n, std::memory_order_relaxed);
    } else {
      aheadReceived += n;
    }
  }

  // The bytes the batch expects of an item become `bytes`.
  void expect(Item& item, std::int64_t bytes) {
    if (current) {
      engine.Counters().expected.fetch_add(bytes - item.share, std::memory_order_relaxed);
    } else {
      aheadExpected += bytes - item.share;
    }
    item.share = bytes;
  }

  void note(const std::string& line) { engine.Notes()(line); }
  std::string nameOf(const Item& item) const {
    return item.dl->Label.empty() ? item.dl->URL : item.dl->Label;
  }

  // Transfers still running (after an interrupt or a failure of the loop)
  // are ended with their handles; idle handles and the connections stay
  // with the engine for its next batch.
  ~Impl() {
    for (auto& t : active) {
      if (multi != nullptr) curl_multi_remove_handle(multi, t->curl);
      curl_easy_cleanup(t->curl);
    }
    active.clear();
  }

  // The path of a file in `dir` (its name holds no slash and is neither "."
  // nor ".."), as util::JoinPath({dir, name}) gives it.
  static std::string prefixOf(const std::string& dir) {
    std::string clean = util::CleanPath(dir);
    if (clean == ".") return "";
    if (clean == "/") return clean;
    return clean + "/";
  }

  static void nameTemporaries(Item& item) {
    if (!item.part.empty()) return;
    item.part = util::TempPathFor(item.path, kPartSuffix);
    item.meta = util::TempPathFor(item.path, kMetaSuffix);
  }

  // ---- the validators of files that change in place ----

  // The item's key in the store of validators; empty when it has none.
  std::optional<std::string> validatorKey(const Item& item) {
    if (!validatorPrefix) validatorPrefix = engine.ValidatorPrefix(destination);
    if (!*validatorPrefix) return std::nullopt;
    return **validatorPrefix + item.name;
  }

  // The header that asks for the item only if it differs from the copy
  // held, while that copy is the one its validators came with; "" for a
  // plain GET.
  std::string conditionalHeader(const Item& item) {
    const std::string& held = item.dl->Held.empty() ? item.path : item.dl->Held;
    auto key = item.dl->Held.empty() ? validatorKey(item) : engine.ValidatorKey(held);
    if (!key) return "";
    struct stat st {};
    if (::lstat(held.c_str(), &st) != 0) {
      engine.Validators().Forget(*key);
      return "";
    }
    auto known = engine.Validators().Lookup(*key, st);
    return known ? ConditionalHeader(*known) : "";
  }

  // The copy now in place (or, for a copy held elsewhere, staged for its
  // caller to place) holds the bytes of the answer `head`.
  void rememberValidators(const Item& item, const ResponseHead& head) {
    ResponseValidators v;
    if (std::string strong = resumeValidator(head); !strong.empty() && head.etag == strong)
      v.etag = strong;
    v.lastModified = head.lastModified.value_or("");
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

  // ---- the end of an item ----

  void finished(Item& item, bool failed = false) {
    item.done = true;
    if (&item == probe) probe = nullptr;
    if (current) {
      engine.AddCompleted(1, failed ? 1 : 0);
    } else {
      ++aheadDone;
      if (failed) ++aheadFailed;
    }
  }

  // `hint`, for a failure that a re-run cannot heal, says what to do.
  void fail(Item& item, const util::Error& err, const std::string& hint = "") {
    if (outcome.errors.empty()) outcome.firstHint = hint;
    outcome.errors.push_back(
        util::Error::Around("", err, fmt::format(" when getting {}", item.dl->URL)));
    outcome.failures.push_back(
        {item.dl->URL, item.path, item.dl->Label, item.attempts, err.Message()});
    ++outcome.tally.failed;
    finished(item, /*failed=*/true);
  }

  void dropPartial(Item& item) {
    if (item.partOnDisk) (void)removeTemporary(item.part);
    if (item.metaOnDisk) (void)removeTemporary(item.meta);
    item.partOnDisk = item.metaOnDisk = false;
    item.have = 0;
    item.total = -1;
    item.validator.clear();
  }

  // Whether the part file is still the very file that holds the bytes
  // counted in `have`: the same file (device and inode), still ours and
  // at least that long. A file removed, replaced or cut short since is not
  // continued; the item starts again from its first byte.
  bool partStillHolds(const Item& item, const struct stat& st) const {
    return trustedTemporary(st) && st.st_dev == item.partDev && st.st_ino == item.partIno &&
           st.st_size >= item.have;
  }

  // After a last failure or an interrupt: partial data that a later run can
  // resume stays, the rest goes.
  void keepOrDropPartial(Item& item) {
    if (item.have > 0 && !item.validator.empty()) {
      if (!item.metaOnDisk)
        item.metaOnDisk = writeValidator(item.meta, item.validator, item.total);
      if (item.metaOnDisk) return;
    }
    dropPartial(item);
  }

  // A failed attempt: wait and try again, or give up. A final failure
  // (`hint` says what to do about it) gives up at once, or with `tries`
  // after that many attempts in a row without progress (at most retries).
  // `cause` is what the failure may share with every other transfer.
  void attemptFailed(Item& item, const util::Error& err, bool progress,
                     const std::string& hint = "", int tries = 0, Cause cause = Cause::Own) {
    if (cause != Cause::Own) sharedFailure(item, err, cause, progress);
    // A final failure ends the item; the probe's ends the batch.
    const bool probed = probing && &item == probe;
    if (!hint.empty() && tries <= 0) {
      if (probed) return giveUp(item, err, cause, hint);
      return endItem(item, err, hint, cause);
    }
    const int limit = tries > 0 ? std::min(tries, retries) : retries;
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
    long long factor = progress ? 0 : k >= 10 ? 1000 : std::min(1000LL, 1LL << k);
    item.wakeAt = Clock::now() + std::chrono::milliseconds(factor * 100);
    ++outcome.tally.retried;
    const std::string wait =
        factor == 0 ? "at once" : fmt::format("in {:.1f}s", static_cast<double>(factor) / 10);
    if (engine.Notes().verbose) {
      // Each attempt has its own number: the GET requests made for the item.
      // Attempts that brought new bytes do not count against --retries.
      std::string attempt;
      if (progress) {
        attempt = fmt::format("attempt {} failed after new bytes arrived (not counted against the "
                              "{} tries)",
                              item.attempts, limit);
      } else if (item.attempts == item.failures) {
        attempt = fmt::format("attempt {} of {} failed", item.attempts, limit);
      } else {
        attempt = fmt::format("attempt {} failed ({} of {} tries without new bytes)",
                              item.attempts, item.failures, limit);
      }
      note(fmt::format("Retrying {} {}: {}: {}", nameOf(item), wait, attempt, err.Message()));
    } else if (!toldRetry && !engine.Notes().quiet) {
      note(fmt::format("Retrying {} {} after: {} (failed downloads are tried up to {} times; "
                       "-v shows every retry)",
                       nameOf(item), wait, err.Message(), limit));
    }
    toldRetry = true;
    item.restarted = false;
    waiting.push_back(&item);
  }

  // An item's last failure. Partial data that a later run can resume stays,
  // except on a file system without room, where it only takes space.
  void endItem(Item& item, const util::Error& err, const std::string& hint, Cause cause) {
    if (cause == Cause::Storage) {
      dropPartial(item);
    } else {
      keepOrDropPartial(item);
    }
    fail(item, err, hint);
  }

  // ---- a cause shared by every transfer ----

  // A failure with a cause that every transfer may share. Once as many
  // items have failed so in a row as the batch has slots (every transfer in
  // flight), the batch probes with the item that failed last. A file system
  // without room ends an item at its first attempt, so the probe's first is
  // its last: the batch ends at once.
  void sharedFailure(Item& item, const util::Error& err, Cause cause, bool progress) {
    if (probing) {
      // Bytes arrived for the probe: the service answers again.
      if (&item == probe && progress) endProbing();
      return;
    }
    if (cause != streakCause) {
      streakCause = cause;
      resetStreak();
    }
    if (item.streak == streakNumber) return;  // counted already
    item.streak = streakNumber;
    if (++streak < std::max<std::size_t>(slots, 2)) return;
    probing = true;
    probe = &item;
    if (cause == Cause::Service && !engine.Notes().quiet)
      note(fmt::format("The service is not answering ({}): no new files are started while {} is "
                       "tried alone at growing waits, {} attempts at most",
                       err.Message(), nameOf(item), retries));
  }

  // The service answered a request with something other than "unavailable".
  void answered() {
    if (streakCause != Cause::Service) return;
    resetStreak();
    if (probing) endProbing();
  }

  void resetStreak() {
    streak = 0;
    ++streakNumber;
  }

  // A file was placed or found current: whatever failed before has passed.
  void placed() {
    resetStreak();
    if (probing) endProbing();
  }

  void endProbing() {
    probing = false;
    probe = nullptr;
    resetStreak();
    if (!engine.Notes().quiet) note("The service answers again: going on.");
  }

  // The files this run has fetched or found current so far.
  std::int64_t filesDone() const {
    return engine.FilesDoneBefore() + outcome.tally.fetched + outcome.tally.current;
  }

  // The probe has used its attempts: the batch ends with what happened and
  // what to do. Files placed stay; the items begun end (what a later run
  // can resume kept, except on a file system without room); the items not
  // begun are counted as not tried.
  void giveUp(Item& item, const util::Error& err, Cause cause, const std::string& hint) {
    std::string advice = hint;
    if (cause == Cause::Service && engine.Seen().answered)
      advice = fmt::format("The service stopped answering after {} files: run the same command "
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
      release(*t);
      t->file = util::File();
      endItem(other, notAgain, "", cause);
    }
    active.clear();
    for (Item* other : waiting) endItem(*other, notAgain, "", cause);
    waiting.clear();
    outcome.tally.notTried += static_cast<std::int64_t>(downloads.size() - next);
    next = downloads.size();
    stopping = true;
  }

  // ---- starting work ----

  void startItem(Item& item, const Download& dl) {
    item.dl = &dl;
    auto name = LocalFileName(dl.URL);
    if (!name) {
      outcome.errors.push_back(name.error());
      outcome.failures.push_back({dl.URL, "", dl.Label, 0, name.error().Message()});
      ++outcome.tally.failed;
      finished(item);
      return;
    }
    if (!dl.Head) item.share = std::max<std::int64_t>(dl.Size, 0);
    item.name = std::move(*name);
    item.path = pathPrefix + item.name;
    // Temporaries of earlier runs: only a batch that found some looks for
    // this item's.
    if (!temporaries.empty()) {
      const std::string partName = std::string(util::kTempPrefix) + item.name + kPartSuffix;
      const std::string metaName = std::string(util::kTempPrefix) + item.name + kMetaSuffix;
      auto part = temporaries.find(partName);
      const bool metaFound = temporaries.count(metaName) != 0;
      if (part != temporaries.end() || metaFound) nameTemporaries(item);
      if (metaFound) claimed.insert(metaName);
      if (part != temporaries.end()) {
        claimed.insert(partName);
        struct stat st {};
        if (::lstat(item.part.c_str(), &st) == 0 && trustedTemporary(st)) {
          item.partOnDisk = true;
          item.have = st.st_size;
          item.partDev = st.st_dev;
          item.partIno = st.st_ino;
          if (metaFound) {
            item.metaOnDisk = true;
            if (auto v = readValidator(item.meta)) {
              item.validator = std::move(v->value);
              item.total = v->total;
            }
          }
        } else if (auto removed = removeTemporary(item.part); !removed) {
          // A directory with something in it: not ours to clear away.
          return fail(item, util::Error::Wrap(
                                fmt::format("cannot use the temporary file {}", item.part),
                                removed.error()));
        }
        // Without a validator nothing proves the bytes belong to today's
        // file; bytes beyond the file's known size cannot belong to it.
        if (item.validator.empty() || (item.total >= 0 && item.have > item.total))
          dropPartial(item);
        item.most = item.have;
        if (dl.Size >= 0 && item.have > 0) expect(item, std::max<std::int64_t>(dl.Size - item.have, 0));
      }
      if (!item.partOnDisk && metaFound) (void)removeTemporary(item.meta);
    }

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
    if (!listing.empty()) {
      auto it = listing.find(item.name);
      if (it == listing.end()) {
        (void)util::RemoveFile(item.path);
        engine.SizeUnknown(item.path);
        launch(item, Step::Get);
        return;
      }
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
    launch(item, Step::Check);
  }

  // A handle for the next transfer: an idle one, else a new one with the
  // options that every request of the batch shares. A handle keeps those
  // from one transfer to the next; launch sets the rest. The size of its
  // receive buffer is set here and never again: libcurl refuses to change
  // it while the handle's connection carries other streams (HTTP/2), and a
  // limited run's small pieces suit its HEAD requests as well.
  util::Result<CURL*> takeHandle() {
    if (!idle.empty()) {
      CURL* c = idle.back();
      idle.pop_back();
      return c;
    }
    CURL* c = curl_easy_init();
    if (c == nullptr) return util::Fail("could not create an HTTP client handle");
    util::Status st = settings.Apply(c);
    auto set = [&](CURLoption option, std::string_view name, auto value) {
      if (st) st = SetOption(c, option, name, value);
    };
    set(CURLOPT_HEADERFUNCTION, "HEADERFUNCTION", &onHeader);
    set(CURLOPT_WRITEFUNCTION, "WRITEFUNCTION", &onBody);
    if (!st) {
      curl_easy_cleanup(c);
      return std::unexpected(st.error());
    }
    // Small pieces keep a limited run close to its budget; a refusal only
    // costs that closeness.
    if (auto st = SetOption(c, CURLOPT_BUFFERSIZE, "BUFFERSIZE", engine.Rate().Piece());
        !st && engine.Notes().verbose)
      note(st.error().Message() + " (going on with libcurl's own buffer size)");
    return c;
  }

  void launch(Item& item, Step step) {
    auto t = std::make_unique<Transfer>();
    t->batch = this;
    t->item = &item;
    t->step = step;
    const char* method = step == Step::Get ? "Get" : "Head";
    auto refuse = [&](const util::Error& err) {
      if (t->curl != nullptr) idle.push_back(forgetTransfer(t->curl));
      if (step == Step::Get) keepOrDropPartial(item);
      fail(item, util::Error::Wrap(fmt::format("{} \"{}\"", method, item.dl->URL), err),
           kSetupHint);
    };
    auto handle = takeHandle();
    if (!handle) return refuse(handle.error());
    t->curl = *handle;
    util::Status st = settings.SetURL(t->curl, item.dl->URL);
    auto set = [&](CURLoption option, std::string_view name, auto value) {
      if (st) st = SetOption(t->curl, option, name, value);
    };
    set(CURLOPT_ERRORBUFFER, "ERRORBUFFER", t->errbuf);
    set(CURLOPT_HEADERDATA, "HEADERDATA", t.get());
    set(CURLOPT_WRITEDATA, "WRITEDATA", t.get());
    set(CURLOPT_PRIVATE, "PRIVATE", t.get());
    // Over TLS, wait for a connection that can carry one more stream rather
    // than open another (plain http never multiplexes, so never waits).
    set(CURLOPT_PIPEWAIT, "PIPEWAIT", item.dl->URL.starts_with("https:") ? 1L : 0L);
    if (step == Step::Get) {
      ++item.attempts;
      nameTemporaries(item);
      set(CURLOPT_HTTPGET, "HTTPGET", 1L);
      if (item.have > 0 && !item.validator.empty()) {
        struct stat st {};
        if (::lstat(item.part.c_str(), &st) != 0 || !partStillHolds(item, st)) dropPartial(item);
      }
      if (item.have > 0 && !item.validator.empty()) {
        std::string range = std::to_string(item.have) + "-";
        set(CURLOPT_RANGE, "RANGE", range.c_str());
        t->headers = curl_slist_append(nullptr, ("If-Range: " + item.validator).c_str());
        if (t->headers == nullptr && st) st = util::Fail("out of memory");
        set(CURLOPT_HTTPHEADER, "HTTPHEADER", t->headers);
        t->rangeSent = true;
        ++outcome.tally.resumed;
        if (engine.Notes().verbose) note(fmt::format("Resuming {} at byte {}", nameOf(item), item.have));
      } else if (item.have > 0 || item.partOnDisk) {
        dropPartial(item);
      }
      // A file that changes in place is asked for only if it differs from
      // the copy held (a part file being resumed is a newer file: its Range
      // request asks for the rest of that one).
      if (!t->rangeSent && item.dl->SkipCache && !item.dl->Plain) {
        if (std::string header = conditionalHeader(item); !header.empty()) {
          t->headers = curl_slist_append(nullptr, header.c_str());
          if (t->headers == nullptr && st) st = util::Fail("out of memory");
          set(CURLOPT_HTTPHEADER, "HTTPHEADER", t->headers);
          t->conditional = true;
        }
      }
      t->startHave = item.have;
    } else {
      set(CURLOPT_NOBODY, "NOBODY", 1L);
    }
    if (!st) return refuse(st.error());
    if (CURLMcode mc = curl_multi_add_handle(multi, t->curl); mc != CURLM_OK)
      return refuse(util::Error(curl_multi_strerror(mc)));
    active.push_back(std::move(t));
  }

  // Starts items (due retries first, then the next in list order) while
  // fewer than `limit` of the batch's transfers are in flight; while
  // probing, the probe alone.
  void fillSlots(std::size_t limit) {
    if (probing) return fillProbe();
    while (active.size() < std::min(limit, slots)) {
      auto now = Clock::now();
      auto due = std::min_element(waiting.begin(), waiting.end(),
                                  [](Item* a, Item* b) { return a->wakeAt < b->wakeAt; });
      if (due != waiting.end() && (*due)->wakeAt <= now) {
        Item* item = *due;
        waiting.erase(due);
        launch(*item, Step::Get);
        continue;
      }
      if (next >= downloads.size()) break;
      std::size_t i = next++;
      startItem(live.emplace_back(), downloads[i]);
    }
    sweep();
  }

  // The probe, once its wait is over. When it ended some other way, the
  // item waiting longest takes its place, else the next one.
  void fillProbe() {
    if (probe == nullptr && !waiting.empty()) {
      probe = *std::min_element(waiting.begin(), waiting.end(),
                                [](Item* a, Item* b) { return a->wakeAt < b->wakeAt; });
    }
    if (probe == nullptr) {
      while (probe == nullptr && next < downloads.size()) {
        Item& item = live.emplace_back();
        startItem(item, downloads[next++]);
        if (!item.done) probe = &item;
      }
    } else if (auto it = std::find(waiting.begin(), waiting.end(), probe);
               it != waiting.end() && probe->wakeAt <= Clock::now()) {
      waiting.erase(it);
      launch(*probe, Step::Get);
    }
    sweep();
  }

  // Items that ended go; called where no transfer refers to them.
  void sweep() {
    live.remove_if([](const Item& item) { return item.done; });
  }

  // ---- libcurl callbacks ----

  static std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* user) {
    ReadHeaderLine(std::string_view(data, size * n), static_cast<Transfer*>(user)->head);
    return size * n;
  }

  static std::size_t onBody(char* data, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t total = size * n;
    if (t->step != Step::Get) return total;  // a HEAD answer has no body to keep
    if (!t->begun) {
      long code = 0;
      curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
      if (auto st = t->batch->begin(*t, code); !st) {
        t->sinkError = st.error();
        return CURL_WRITEFUNC_ERROR;
      }
      if (t->restart) return CURL_WRITEFUNC_ERROR;
    }
    if (t->discard || total == 0) return total;
    if (!t->batch->engine.Rate().Take(total)) {
      t->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    Item& item = *t->item;
    if (auto st = t->file.WriteAll(data, total, item.part); !st) {
      t->sinkError = st.error();
      return CURL_WRITEFUNC_ERROR;
    }
    t->batch->hash(*t, data, total);
    item.have += static_cast<std::int64_t>(total);
    t->batch->addReceived(static_cast<std::int64_t>(total));
    return total;
  }

  // The answer is known: decide where its body goes.
  util::Status begin(Transfer& t, long code) {
    t.begun = true;
    t.head.status = code;
    if (code == 304 && t.conditional) {
      t.notModified = true;
      t.discard = true;
      return {};
    }
    // Only a whole file (200) or the part asked for (206) is kept; any other
    // answer, a success without content (204) among them, fails the attempt.
    if (code != 200 && code != 206) {
      t.discard = true;
      return {};
    }
    Item& item = *t.item;
    if (code == 206) {
      if (!t.rangeSent || !continuesOurBytes(t, item)) {
        t.restart = true;  // a part we did not ask for, or not the one
        return {};
      }
      return appendTo(t, item);
    }
    return startFile(t, item);
  }

  // A 206 continues the bytes we have only when its range starts where they
  // end, its length matches its range, and the whole file it is part of has
  // the size the file has been known to have.
  static bool continuesOurBytes(const Transfer& t, Item& item) {
    auto range = ParseContentRange(t.head.contentRange);
    if (!range || range->first != item.have) return false;
    if (t.head.contentLength) {
      auto length = ParseContentLength(t.head.contentLength);
      if (!length || *length != range->last - range->first + 1) return false;
    }
    if (item.total >= 0) return range->total == item.total;
    item.total = range->total;
    return true;
  }

  void startDigest(Transfer& t, const Item& item) {
    t.digest.reset();
    t.hashing = {};
    if (!item.dl->Sha256.empty()) {
      t.digest.emplace();
    } else if (engine.HashEverything()) {
      t.hashing = engine.Hasher(true)->Open();
    }
  }

  void hash(Transfer& t, const char* data, std::size_t n) {
    if (t.digest) {
      t.digest->Update(data, n);
    } else if (t.hashing) {
      engine.Hasher(true)->Feed(t.hashing, data, n);
    }
  }

  // Digests of files hashed on the engine's thread go into the record of
  // hashed files while the file is still the one hashed.
  void recordDigests(std::vector<StreamHasher::Digest> digests) {
    if (digests.empty()) return;
    for (const auto& d : digests) {
      struct stat st {};
      if (d.sha256.empty() || ::lstat(d.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
          st.st_dev != d.dev || st.st_ino != d.ino || st.st_size != d.bytes)
        continue;
      engine.Hashed(d.path, st, d.sha256);
    }
  }

  // Opens the part file that holds our bytes, without creating it, and goes
  // on after them; a file that is not that one any more restarts the item.
  util::Status appendTo(Transfer& t, Item& item) {
    auto file = util::File::Open(item.part, O_RDWR | O_NOFOLLOW | O_NONBLOCK);
    struct stat st {};
    if (!file || ::fstat(file->Fd(), &st) != 0 || !partStillHolds(item, st)) {
      t.restart = true;
      return {};
    }
    t.file = std::move(*file);
    t.appending = true;
    startDigest(t, item);
    // The digest covers the bytes we already have, read once.
    if (t.digest || t.hashing) {
      if (auto hashed = hashPrefix(t, item); !hashed) return hashed;
    }
    const int fd = t.file.Fd();
    // Bytes beyond those counted (written before a failure was noticed)
    // are cut off; the file never grows here.
    if ((st.st_size > item.have && ::ftruncate(fd, item.have) != 0) ||
        ::lseek(fd, item.have, SEEK_SET) < 0)
      return util::Fail(util::Error::System("seek", item.part, errno));
    return {};
  }

  // A new copy from its first byte, with the validator of this answer. The
  // part file is made anew (whatever stood at its name goes, never written
  // through), so that it is known to be ours.
  util::Status startFile(Transfer& t, Item& item) {
    std::int64_t size = -1;
    if (auto length = ParseContentLength(t.head.contentLength)) size = *length;
    if (auto removed = removeTemporary(item.part); !removed) return removed;
    item.partOnDisk = false;
    auto file = util::File::Open(item.part, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
    if (!file) return util::Fail(file.error());
    t.file = std::move(*file);
    struct stat st {};
    if (::fstat(t.file.Fd(), &st) != 0)
      return util::Fail(util::Error::System("stat", item.part, errno));
    item.partOnDisk = true;
    item.partDev = st.st_dev;
    item.partIno = st.st_ino;
    item.have = 0;
    item.total = size;
    if (size >= 0) expect(item, size);
    startDigest(t, item);
    std::string validator = resumeValidator(t.head);
    if (validator != item.validator && item.metaOnDisk) {
      (void)removeTemporary(item.meta);
      item.metaOnDisk = false;
    }
    item.validator = std::move(validator);
    if (!item.validator.empty() && !item.metaOnDisk && (size < 0 || size > kMetaThreshold))
      item.metaOnDisk = writeValidator(item.meta, item.validator, item.total);
    return {};
  }

  util::Status hashPrefix(Transfer& t, const Item& item) {
    std::vector<char> buf(256 * 1024);
    std::int64_t left = item.have;
    while (left > 0) {
      auto n = t.file.Read(buf.data(),
                           static_cast<std::size_t>(
                               std::min<std::int64_t>(left, static_cast<std::int64_t>(buf.size()))),
                           item.part);
      if (!n) return util::Fail(n.error());
      if (*n == 0) return util::Fail(util::Error::System("read", item.part, EIO));
      hash(t, buf.data(), *n);
      left -= static_cast<std::int64_t>(*n);
    }
    return {};
  }

  // The digest of a whole body, or an error when it is not the one asked for.
  util::Status checkDigest(Transfer& t, const Item& item) {
    if (!t.digest) return {};
    auto actual = t.digest->Hex();
    if (!actual) return util::Fail(actual.error());
    if (sameDigest(*actual, item.dl->Sha256)) {
      t.actual = std::move(*actual);
      return {};
    }
    return util::Failf("the SHA-256 digest of the body is {}, expected {}", *actual,
                       item.dl->Sha256);
  }

  // ---- the end of a transfer ----

  // Clears what one transfer set on `curl` and owns: a ranged GET's Range and
  // If-Range list, and the transfer's error buffer (libcurl may write to it
  // until the handle is cleaned up). The next request on the handle, GET or
  // HEAD, then asks for the whole file and points at nothing freed.
  static CURL* forgetTransfer(CURL* curl) {
    curl_easy_setopt(curl, CURLOPT_RANGE, static_cast<const char*>(nullptr));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
    return curl;
  }

  void release(Transfer& t) {
    curl_multi_remove_handle(multi, t.curl);
    forgetTransfer(t.curl);
    if (t.headers != nullptr) {
      curl_slist_free_all(t.headers);
      t.headers = nullptr;
    }
    idle.push_back(t.curl);
    t.curl = nullptr;
  }

  // The handle goes back first, so that the item's next step reuses it.
  void transferDone(Transfer& t, CURLcode code) {
    Item& item = *t.item;
    if (!t.begun) {
      long status = 0;
      curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
      t.head.status = status;
    }
    if (t.head.status > 0) {
      engine.Seen().answered = true;
      if (Served(t.head.status)) engine.Seen().served = true;
      long version = 0;
      curl_easy_getinfo(t.curl, CURLINFO_HTTP_VERSION, &version);
      if (version == CURL_HTTP_VERSION_2_0) engine.Seen().http2 = true;
      if (version == CURL_HTTP_VERSION_1_0 || version == CURL_HTTP_VERSION_1_1)
        engine.Seen().http1 = true;
    }
    if (code == CURLE_OK && t.head.status > 0 && !unavailableStatus(t.head.status)) answered();
    release(t);
    switch (t.step) {
      case Step::HeadOnly:
        if (code != CURLE_OK) {
          fail(item,
               TransportError("Head", item.dl->URL, code, t.errbuf, engine.Options()));
        } else {
          ++outcome.tally.current;
          placed();
          finished(item);
        }
        return;
      case Step::Check: {
        util::Result<ResponseHead> head = t.head;
        if (code != CURLE_OK)
          head = std::unexpected(
              TransportError("Head", item.dl->URL, code, t.errbuf, engine.Options()));
        auto required = engine.Decide(item.path, head, item.localSize);
        if (!required.required && !item.dl->SkipCache) {
          dropPartial(item);
          expect(item, 0);
          ++outcome.tally.current;
          placed();
          finished(item);
          return;
        }
        launch(item, Step::Get);
        return;
      }
      case Step::Get:
        getDone(t, code);
        return;
    }
  }

  void getDone(Transfer& t, CURLcode code) {
    Item& item = *t.item;
    if (code == CURLE_OK && !t.begun) {
      // An empty body: the answer still decides.
      if (auto st = begin(t, t.head.status); !st) {
        t.sinkError = st.error();
        code = CURLE_WRITE_ERROR;
      }
    }
    if (t.file.IsOpen()) {
      if (auto st = t.file.Close(item.part); !st && code == CURLE_OK && !t.discard) {
        t.sinkError = st.error();
        code = CURLE_WRITE_ERROR;
      }
    }
    // Progress means holding more than ever before, so that a service that
    // starts every answer from the first byte cannot keep an item alive.
    const bool progress = item.have > item.most;
    item.most = std::max(item.most, item.have);
    const bool rangeRefused = t.rangeSent && t.discard && t.head.status == 416;
    if (t.restart || rangeRefused) {
      // What we have does not continue today's file: start from zero, at
      // once and once per attempt.
      dropPartial(item);
      if (!item.restarted) {
        item.restarted = true;
        launch(item, Step::Get);
        return;
      }
      attemptFailed(item, util::Error(fmt::format("bad status code: {}", t.head.status)), false);
      return;
    }
    if (code != CURLE_OK) {
      util::Error err = t.sinkError ? *t.sinkError
                                    : TransportError("Get", item.dl->URL, code, t.errbuf,
                                                     engine.Options());
      // A file that cannot be written where it goes waits for its owner; a
      // connection refused at the run's first contact gets a few attempts
      // first (a service being restarted comes back within them).
      const std::string hint = t.sinkError
                                   ? FinalStorageFailure(*t.sinkError, destination)
                                   : FinalTransportFailure(code, engine.Seen().answered);
      const bool refused = !t.sinkError && code == CURLE_COULDNT_CONNECT && !hint.empty();
      Cause cause = Cause::Own;
      if (t.sinkError) {
        if (!hint.empty()) cause = Cause::Storage;
      } else if (serviceTransportFailure(code)) {
        cause = Cause::Service;
      }
      attemptFailed(item, err, progress, hint, refused ? kUnansweredAttempts : 0, cause);
      return;
    }
    if (t.notModified) {
      // The copy held is current: nothing is written, nothing renamed.
      dropPartial(item);
      expect(item, 0);
      ++outcome.tally.current;
      placed();
      finished(item);
      return;
    }
    if (t.discard) {
      attemptFailed(item, util::Error(fmt::format("bad status code: {}", t.head.status)), false,
                    FinalStatus(t.head.status, engine.Seen().served), 0,
                    unavailableStatus(t.head.status) ? Cause::Service : Cause::Own);
      return;
    }
    // A file is whole only when it holds exactly the size the answers gave
    // it: the end of this answer's body, and the whole file's known size.
    std::optional<std::int64_t> sent;
    if (auto length = ParseContentLength(t.head.contentLength))
      sent = (t.appending ? t.startHave : 0) + *length;
    std::optional<std::int64_t> whole = sent;
    if (item.total >= 0) whole = item.total;
    for (auto expected : {sent, whole}) {
      if (expected && item.have != *expected) {
        attemptFailed(item,
                      util::Error(fmt::format("Get \"{}\": the body ended after {} of {} bytes",
                                              item.dl->URL, item.have, *expected)),
                      progress);
        return;
      }
    }
    if (auto st = checkDigest(t, item); !st) {
      // A damaged body is thrown away and fetched again from its first byte.
      dropPartial(item);
      attemptFailed(item, st.error(), false);
      return;
    }
    // A file fetched on every run that came back with the bytes it holds is
    // left as it is, with its record of hashed files and its line in the
    // manifest: nothing changed on disk.
    const bool unchanged = item.dl->SkipCache && util::SameBytes(item.path, item.part, item.have);
    if (unchanged) {
      (void)removeTemporary(item.part);
      t.hashing = {};
    } else if (auto st = util::Rename(item.part, item.path); !st) {
      const std::string hint = FinalStorageFailure(st.error(), destination);
      attemptFailed(item, st.error(), false, hint, 0, hint.empty() ? Cause::Own : Cause::Storage);
      return;
    }
    item.partOnDisk = false;
    if (!unchanged) engine.Replaced(item.path);
    // Only a copy written whole at a known size is vouched for.
    if (whole) {
      engine.SizeKnown(item.path, *whole);
    } else {
      engine.SizeUnknown(item.path);
    }
    if (item.metaOnDisk) (void)removeTemporary(item.meta);
    item.metaOnDisk = false;
    if (item.dl->SkipCache) rememberValidators(item, t.head);
    outcome.wroteFiles = outcome.wroteFiles || !unchanged;
    ++outcome.tally.fetched;
    placed();
    // A file hashed as it arrived is known whole: it is not read again to
    // be checked while it stays as it is.
    if (!unchanged && !engine.IsTransient(item.path)) {
      struct stat st {};
      if (!t.actual.empty() && ::lstat(item.path.c_str(), &st) == 0) {
        engine.Hashed(item.path, st, t.actual);
      } else if (t.hashing && ::lstat(item.path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        engine.Hasher(true)->Seal(t.hashing, item.path, st.st_dev, st.st_ino);
      }
    }
    finished(item);
  }

  // ---- interrupts ----

  void stopAll() {
    stopping = true;
    for (auto& t : active) {
      Item& item = *t->item;
      const char* method = t->step == Step::Get ? "Get" : "Head";
      release(*t);
      t->file = util::File();
      if (t->step == Step::Get) keepOrDropPartial(item);
      fail(item, TransportError(method, item.dl->URL, CURLE_ABORTED_BY_CALLBACK, nullptr,
                                engine.Options()));
    }
    active.clear();
    for (Item* item : waiting) {
      keepOrDropPartial(*item);
      fail(*item, util::Error("interrupted"));
    }
    waiting.clear();
    if (next < downloads.size()) outcome.errors.push_back(util::Error("interrupted"));
    sweep();
  }

  // ---- the loop ----

  // The end of one of the batch's transfers; false when `t` is none of them.
  bool takeDone(Transfer* t, CURLcode code) {
    auto it =
        std::find_if(active.begin(), active.end(), [&](const auto& p) { return p.get() == t; });
    if (it == active.end()) return false;
    std::unique_ptr<Transfer> owned = std::move(*it);
    active.erase(it);
    transferDone(*owned, code);
    owned.reset();
    sweep();
    return true;
  }

  // Transfers paused for the rate budget go on.
  void resumePaused() {
    for (auto& t : active) {
      if (!t->paused) continue;
      t->paused = false;
      curl_easy_pause(t->curl, CURLPAUSE_CONT);
    }
  }

  // Starts the items of the batches named ahead, in their order, in the
  // slots that fewer than `limit` transfers in flight leave free.
  void fillAhead(const std::vector<Impl*>& aheads, std::size_t limit) {
    std::size_t inFlight = active.size();
    for (const Impl* a : aheads) inFlight += a->active.size();
    for (Impl* a : aheads) {
      if (inFlight >= limit) return;
      const std::size_t before = a->active.size();
      a->fillSlots(before + (limit - inFlight));
      inFlight += a->active.size() - before;
      if (a->stopping || !a->outcome.errors.empty() || a->next < a->downloads.size()) return;
    }
  }

  Outcome run() {
    if (downloads.empty()) return std::move(outcome);
    if (multi == nullptr) multi = curl_multi_init();
    if (multi == nullptr) {
      outcome.errors.push_back(util::Error("could not create an HTTP client handle"));
      return std::move(outcome);
    }
    // At most one connection per slot, kept open for the next batch. Over
    // HTTP/1.1 each carries one transfer at a time; where the service
    // speaks HTTP/2 (negotiated over TLS), transfers share a connection as
    // streams.
    // The batches that the next Download calls run, in the order they will
    // run, may start their transfers in the slots this one leaves free once
    // its own items have all started, while nothing has failed: one of them
    // only once every batch before it has started all its items without a
    // failure. None holds a slot that an item of a batch before it could
    // use, and together they keep no more transfers in flight than the
    // largest of their concurrencies (a short list, such as the index or a
    // few checkpoint files, leaves room for the batches after it).
    std::vector<Impl*> aheads;
    std::size_t limit = 0;
    auto takeAheads = [&] {
      aheads.clear();
      std::size_t now = slots;
      for (Batch* b : engine.BatchesAhead()) {
        aheads.push_back(b->impl_.get());
        now = std::max({now, concurrency, aheads.back()->concurrency});
      }
      if (now == limit) return;
      limit = now;
      curl_multi_setopt(multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, static_cast<long>(limit));
      curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(limit));
    };
    takeAheads();
    curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    // Built with more than one HTTP/2 connection (a benchmark's build), the
    // streams spread over that many once the service is known to speak
    // HTTP/2, so that a lost packet stalls only the streams of its own
    // connection; over HTTP/1.1 (or before anything is known), one
    // connection per slot. As shipped, one connection carries them all.
    std::optional<bool> spreading;
    auto spreadStreams = [&] {
      if (kHttp2Connections < 2) return;
      const bool multiplexed = engine.Seen().http2 && !engine.Seen().http1;
      if (spreading == multiplexed) return;
      spreading = multiplexed;
      const long perConnection =
          multiplexed ? static_cast<long>((limit + kHttp2Connections - 1) / kHttp2Connections)
                      : kDefaultStreams;
      curl_multi_setopt(multi, CURLMOPT_MAX_CONCURRENT_STREAMS, std::max(perConnection, 1L));
      curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS,
                        multiplexed ? static_cast<long>(kHttp2Connections) : 0L);
    };
    spreadStreams();
    becomeCurrent();

    for (;;) {
      if (!stopping && util::InterruptSignal() != 0) stopAll();
      if (!stopping) fillSlots(slots);
      if (active.empty() && waiting.empty() && (stopping || next >= downloads.size())) break;
      if (!stopping && engine.NameMoreAhead()) takeAheads();
      if (!aheads.empty() && !stopping && !probing && outcome.errors.empty() &&
          next >= downloads.size())
        fillAhead(aheads, limit);

      int running = 0;
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) {
        outcome.errors.push_back(
            util::Error(fmt::format("curl_multi_perform: {}", curl_multi_strerror(mc))));
        stopAll();
        break;
      }
      std::vector<std::pair<Transfer*, CURLcode>> done;
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg != CURLMSG_DONE) continue;
        Transfer* t = nullptr;
        curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
        done.emplace_back(t, msg->data.result);
      }
      for (auto [t, code] : done) {
        if (takeDone(t, code)) continue;
        for (Impl* a : aheads) {
          if (a->takeDone(t, code)) break;
        }
      }
      if (!done.empty()) spreadStreams();
      if (StreamHasher* hasher = engine.Hasher(false)) recordDigests(hasher->Take());

      auto timeout = std::chrono::milliseconds(kPollMs);
      if (engine.Rate().Limited()) {
        auto wait = engine.Rate().Wait();
        if (wait.count() == 0) {
          resumePaused();
          for (Impl* a : aheads) a->resumePaused();
        } else {
          timeout = std::min(timeout, wait);
        }
      }
      if (!waiting.empty() && active.size() < slots) {
        auto now = Clock::now();
        for (Item* item : waiting) {
          if (probing && item != probe) continue;  // not started while probing
          auto left = std::chrono::duration_cast<std::chrono::milliseconds>(item->wakeAt - now);
          timeout = std::min(timeout, std::max(left, std::chrono::milliseconds(0)));
        }
      }
      if (!done.empty()) timeout = std::chrono::milliseconds(0);
      curl_multi_poll(multi, nullptr, 0, static_cast<int>(timeout.count()), nullptr);
    }

    // Every file placed whole by this batch is in the record of hashed
    // files before it returns.
    if (StreamHasher* hasher = engine.Hasher(false)) recordDigests(hasher->TakeAll());

    // Temporary files of earlier runs that no item of this batch resumed.
    // Only the engine's own kinds go: other ".vntl-" names (the run's lock,
    // a staging directory) belong to whoever made them.
    if (!stopping) {
      for (const auto& [name, size] : temporaries) {
        (void)size;
        const bool ours = name.ends_with(kPartSuffix) || name.ends_with(kMetaSuffix) ||
                          name.ends_with(util::kWriterSuffix);
        if (ours && claimed.count(name) == 0)
          (void)util::RemoveFile(util::JoinPath({destination, name}));
      }
    }
    return std::move(outcome);
  }
};

namespace {
constexpr const char* kReachHint =
    "check --base-url, --outbound-proxy and the proxy variables HTTP_PROXY, HTTPS_PROXY and "
    "NO_PROXY.";
}  // namespace

bool Served(long status) { return (status >= 200 && status <= 299) || status == 304; }

std::string FinalStatus(long status, bool serviceServed) {
  if (status < 400 || status > 499 || status == 408 || status == 429) return "";
  if (status == 404 || status == 410) {
    // Once the service has served a file, the base URL and the version are
    // right: the file was named by what it served, and will come.
    if (serviceServed)
      return "The service named this file but does not have it now: run again later.";
    return "The service has no such file: check --base-url and --vntl-version.";
  }
  if (status == 401 || status == 403 || status == 407)
    return fmt::format("The service refused the file (status {}): ", status) + kReachHint;
  return fmt::format("The service refused the request (status {}): check --base-url.", status);
}

std::string FinalTransportFailure(CURLcode code, bool serviceAnswered) {
  switch (code) {
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
      return "The service's certificate could not be verified: if a private CA signed it, name "
             "the CA's certificate with SSL_CERT_FILE (a file) or SSL_CERT_DIR (a directory).";
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return "The URL cannot be fetched: check --base-url.";
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      if (serviceAnswered) return "";
      return std::string("The service's host name could not be resolved: ") + kReachHint;
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
      if (serviceAnswered) return "";
      return std::string("The service could not be reached: ") + kReachHint;
    default:
      return "";
  }
}

std::string FinalStorageFailure(const util::Error& err, const std::string& directory) {
  for (const util::Error* e = &err; e != nullptr; e = e->Cause()) {
    const std::error_code code = e->Code();
    if (!code) continue;
    if (code == std::errc::no_space_on_device)
      return fmt::format("No space is left on the file system at {}: free space on it, then run "
                         "again.",
                         fileSystemOf(directory));
    if (code == std::error_condition(EDQUOT, std::generic_category()))
      return fmt::format("The disk quota on the file system at {} is used up: free space within "
                         "it (or have the quota raised), then run again.",
                         fileSystemOf(directory));
    if (code == std::errc::read_only_file_system)
      return fmt::format("The file system at {} is read-only: make it writable (or choose "
                         "another --destination), then run again.",
                         fileSystemOf(directory));
  }
  return "";
}

Batch::Batch(BatchHost& engine, const DownloadSlice& items, std::string destination,
             int workers, int retries, std::unordered_map<std::string, std::int64_t> listing,
             std::unordered_map<std::string, std::int64_t> temporaries)
    : impl_(std::make_unique<Impl>(engine, items, std::move(destination), workers, retries,
                                   std::move(listing), std::move(temporaries))) {}

Batch::~Batch() = default;

Batch::Outcome Batch::Run() { return impl_->run(); }

void Batch::Abandon() { impl_->stopAll(); }

bool Batch::WroteFiles() const { return impl_->outcome.wroteFiles; }

}  // namespace getter
