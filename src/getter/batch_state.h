#pragma once

// The state of one batch (batch.h) and the pieces its files share: the loop
// (batch.cpp), one item's transfer (item_transfer.cpp), the attempts,
// failures and shared causes of items (item_attempts.cpp), and the partial
// files and their trust checks (partial_file.cpp). Only those files include
// it.

#include <curl/curl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "getter/batch.h"
#include "getter/batch_host.h"
#include "getter/request.h"
#include "getter/stream_hasher.h"
#include "getter/transport.h"
#include "util/error.h"
#include "util/fs.h"
#include "util/sha256.h"

namespace getter::batching {

using Clock = std::chrono::steady_clock;

// What a transfer asks: a HEAD only (test mode's probes), a HEAD that
// decides whether a present copy is current, or the file itself.
enum class Step { HeadOnly, Check, Get };

// What a failed attempt may share with every other transfer: the service
// refusing, resetting or not answering connections, or the destination's
// file system full, over its quota or read-only.
enum class Cause { Own, Service, Storage };

// Options set on one handle in turn: once libcurl refuses one, the rest are
// not set, and `status` holds the first refusal.
struct OptionSetter {
  CURL* curl = nullptr;
  util::Status status;
  template <typename T>
  void Set(CURLoption option, std::string_view name, T value) {
    if (status) status = SetOption(curl, option, name, value);
  }
  // The request cannot be set up for a reason of its own.
  void Refuse(util::Error err) {
    if (status) status = std::unexpected(std::move(err));
  }
};

// One file of a batch's list from its start to its end: what is known of
// it and of the partial data it has on disk.
struct Item {
  const Download* dl = nullptr;
  std::string name;  // local file name
  std::string path;  // final name
  std::string part;  // data under construction; named when first needed
  std::string meta;  // validator of the data under construction; likewise
  std::int64_t localSize = 0;
  int failures = 0;         // attempts in a row that made no progress
  int attempts = 0;         // GET requests made
  std::int64_t share = 0;   // what the item adds to the bytes the batch expects
  bool restarted = false;   // this attempt already restarted from zero
  std::int64_t have = 0;    // bytes in the part file
  std::int64_t most = 0;    // the most bytes held at the end of an attempt
  std::int64_t total = -1;  // the whole file's size, once an answer told it
  bool partOnDisk = false;
  bool metaOnDisk = false;
  dev_t partDev = 0;  // which file holds the bytes counted in `have`
  ino_t partIno = 0;
  std::string validator;  // If-Range value for the bytes we have
  Clock::time_point wakeAt;
  std::uint64_t streak = 0;  // the batch's streak of shared failures it counts in
  bool done = false;         // ended; no transfer refers to it any more once swept
};

// A temporary file this program may continue: a regular file with one
// link, owned by the user running it. Anything else (a link to a file
// elsewhere, a FIFO, a device) is never written through or read.
bool trustedTemporary(const struct stat& st);

// Removes whatever stands at a temporary name, without following it: a
// file, a link or a FIFO is unlinked, an empty directory removed.
util::Status removeTemporary(const std::string& path);

// What the validator file of a partial download says: the If-Range value
// for its bytes and, when it was known, the whole file's size.
struct Validator {
  std::string value;
  std::int64_t total = -1;
};

// What the validator file at `meta` says; nothing when it is not ours or
// was cut short.
std::optional<Validator> readValidator(const std::string& meta);

// The validator file is one of the item's temporaries, written in place
// rather than through a renamed copy: a copy cut short by a crash lacks the
// closing line feed and is ignored, and a flush to disk for every large
// file would slow the batch down. Whatever stood at its name goes first, so
// that nothing found there is written through.
bool writeValidator(const std::string& meta, const std::string& validator, std::int64_t total);

// The value an If-Range header may carry for the bytes of an answer: its
// ETag when strong, else its Last-Modified date; "" when it has neither,
// and a broken transfer then starts again from its first byte. A weak ETag
// never goes back: it does not promise the same bytes.
std::string resumeValidator(const ResponseHead& head);

}  // namespace getter::batching

namespace getter {

struct Batch::Impl {
  using Clock = batching::Clock;
  using Step = batching::Step;
  using Cause = batching::Cause;
  using Item = batching::Item;
  using OptionSetter = batching::OptionSetter;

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
  CURLM*& multi;             // the engine's: its connections outlive the batch
  std::vector<CURL*>& idle;  // handles to reuse, likewise the engine's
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
  void becomeCurrent();

  void addReceived(std::int64_t n);

  // The bytes the batch expects of an item become `bytes`.
  void expect(Item& item, std::int64_t bytes);

  void note(const std::string& line) { engine.Notes()(line); }
  std::string nameOf(const Item& item) const;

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
  static std::string prefixOf(const std::string& dir);

  static void nameTemporaries(Item& item);

  // ---- the validators of files that change in place ----

  // The item's key in the store of validators; empty when it has none.
  std::optional<std::string> validatorKey(const Item& item);

  // The header that asks for the item only if it differs from the copy
  // held, while that copy is the one its validators came with; "" for a
  // plain GET.
  std::string conditionalHeader(const Item& item);

  // The copy now in place (or, for a copy held elsewhere, staged for its
  // caller to place) holds the bytes of the answer `head`.
  void rememberValidators(const Item& item, const ResponseHead& head);

  // ---- the end of an item ----

  void finished(Item& item, bool failed = false);

  // The copy held is current: the item ends without fetching anything.
  void keptCurrent(Item& item);

  // `hint`, for a failure that a re-run cannot heal, says what to do.
  void fail(Item& item, const util::Error& err, const std::string& hint = "");

  void dropPartial(Item& item);

  // Whether the part file is still the very file that holds the bytes
  // counted in `have`: the same file (device and inode), still ours and
  // at least that long. A file removed, replaced or cut short since is not
  // continued; the item starts again from its first byte.
  bool partStillHolds(const Item& item, const struct stat& st) const;

  // After a last failure or an interrupt: partial data that a later run can
  // resume stays, the rest goes.
  void keepOrDropPartial(Item& item);

  // A failed attempt: wait and try again, or give up. A final failure
  // (`hint` says what to do about it) gives up at once, or with `tries`
  // after that many attempts in a row without progress (at most retries).
  // `cause` is what the failure may share with every other transfer.
  void attemptFailed(Item& item, const util::Error& err, bool progress,
                     const std::string& hint = "", int tries = 0, Cause cause = Cause::Own);

  // Tells of a retry due `wait` ("at once", "in 0.4s"): with -v every one,
  // else, unless quiet, the batch's first.
  void tellRetry(const Item& item, const util::Error& err, bool progress, int limit,
                 const std::string& wait);

  // An item's last failure. Partial data that a later run can resume stays,
  // except on a file system without room, where it only takes space.
  void endItem(Item& item, const util::Error& err, const std::string& hint, Cause cause);

  // ---- a cause shared by every transfer ----

  // A failure with a cause that every transfer may share. Once as many
  // items have failed so in a row as the batch has slots (every transfer in
  // flight), the batch probes with the item that failed last. A file system
  // without room ends an item at its first attempt, so the probe's first is
  // its last: the batch ends at once.
  void sharedFailure(Item& item, const util::Error& err, Cause cause, bool progress);

  // The service answered a request with something other than "unavailable".
  void answered();

  void resetStreak();

  // A file was placed or found current: whatever failed before has passed.
  void placed();

  void endProbing();

  // The files this run has fetched or found current so far.
  std::int64_t filesDone() const;

  // The probe has used its attempts: the batch ends with what happened and
  // what to do. Files placed stay; the items begun end (what a later run
  // can resume kept, except on a file system without room); the items not
  // begun are counted as not tried.
  void giveUp(Item& item, const util::Error& err, Cause cause, const std::string& hint);

  // ---- starting work ----

  // The item's first step: a HEAD, a size check of the copy present, or
  // the file itself.
  void startItem(Item& item, const Download& dl);

  // The item's local name and path; false when its URL gives none (the
  // item has failed).
  bool nameItem(Item& item);

  // The temporaries that earlier runs left for the item: a part file it
  // may continue, with its validator; false when one stands in the way
  // (the item has failed).
  bool adoptTemporaries(Item& item);

  // The part file left for the item: continued when it is ours and a
  // validator proves its bytes, else dropped; false as above.
  bool adoptPart(Item& item, bool metaFound);

  // A file fetched once: the copy present is checked against the size the
  // service reports; without one, the file is fetched.
  void checkOrFetch(Item& item);

  // A handle for the next transfer: an idle one, else a new one with the
  // options that every request of the batch shares. A handle keeps those
  // from one transfer to the next; launch sets the rest. The size of its
  // receive buffer is set here and never again: libcurl refuses to change
  // it while the handle's connection carries other streams (HTTP/2), and a
  // limited run's small pieces suit its HEAD requests as well.
  util::Result<CURL*> takeHandle();

  // Starts a transfer of the item: its handle and request, added to the
  // loop.
  void launch(Item& item, Step step);

  // A transfer that could not be set up: the item fails at once (a re-run
  // meets the same), its handle goes back.
  void refuseLaunch(Transfer& t, const util::Error& err);

  // A GET: the rest of the bytes held when a validator proves them, else
  // the file from its first byte, only if it changed when the copy held
  // has validators.
  void requestGet(OptionSetter& options, Transfer& t, Item& item);

  // A Range request for the bytes after those held, with their validator.
  void requestRest(OptionSetter& options, Transfer& t, Item& item);

  // Starts items (due retries first, then the next in list order) while
  // fewer than `limit` of the batch's transfers are in flight; while
  // probing, the probe alone.
  void fillSlots(std::size_t limit);

  // The probe, once its wait is over. When it ended some other way, the
  // item waiting longest takes its place, else the next one.
  void fillProbe();

  // Items that ended go; called where no transfer refers to them.
  void sweep();

  // ---- libcurl callbacks ----

  static std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* user);

  static std::size_t onBody(char* data, std::size_t size, std::size_t n, void* user);

  // The answer is known: decide where its body goes.
  util::Status begin(Transfer& t, long code);

  // A 206 continues the bytes we have only when its range starts where they
  // end, its length matches its range, and the whole file it is part of has
  // the size the file has been known to have.
  static bool continuesOurBytes(const Transfer& t, Item& item);

  void startDigest(Transfer& t, const Item& item);

  void hash(Transfer& t, const char* data, std::size_t n);

  // Digests of files hashed on the engine's thread go into the record of
  // hashed files while the file is still the one hashed.
  void recordDigests(std::vector<StreamHasher::Digest> digests);

  // Opens the part file that holds our bytes, without creating it, and goes
  // on after them; a file that is not that one any more restarts the item.
  util::Status appendTo(Transfer& t, Item& item);

  // A new copy from its first byte, with the validator of this answer. The
  // part file is made anew (whatever stood at its name goes, never written
  // through), so that it is known to be ours.
  util::Status startFile(Transfer& t, Item& item);

  util::Status hashPrefix(Transfer& t, const Item& item);

  // The digest of a whole body, or an error when it is not the one asked for.
  util::Status checkDigest(Transfer& t, const Item& item);

  // ---- the end of a transfer ----

  // Clears what one transfer set on `curl` and owns: a ranged GET's Range and
  // If-Range list, and the transfer's error buffer (libcurl may write to it
  // until the handle is cleaned up). The next request on the handle, GET or
  // HEAD, then asks for the whole file and points at nothing freed.
  static CURL* forgetTransfer(CURL* curl);

  void release(Transfer& t);

  // The handle goes back first, so that the item's next step reuses it.
  void transferDone(Transfer& t, CURLcode code);

  // What a GET's end means for its item: tried again, failed, kept
  // current or placed.
  void getDone(Transfer& t, CURLcode code);

  // The body's end: an empty body's answer still decides, and the part
  // file is closed. The transfer's code, a write error when either failed.
  CURLcode endBody(Transfer& t, CURLcode code);

  // What we have does not continue today's file: start from zero, at once
  // and once per attempt.
  void restartFromZero(const Transfer& t, Item& item);

  // A GET that ended without a whole answer (the network's, the service's
  // or the disk's fault).
  void getFailed(const Transfer& t, Item& item, CURLcode code, bool progress);

  // A file is whole only when it holds exactly the size the answers gave
  // it: the end of this answer's body, and the whole file's known size.
  // That size (none when no answer told it), or an error when the body
  // ended short.
  util::Result<std::optional<std::int64_t>> checkLength(const Transfer& t, const Item& item) const;

  enum class Placement { Renamed, Unchanged, Failed };

  // The body goes in place: renamed over the file, or thrown away when it
  // holds the bytes of the copy there. A failed rename fails the attempt.
  Placement putInPlace(Transfer& t, Item& item);

  // A body now in place: its size, validators and record, and the count of
  // files fetched.
  void recordPlaced(Transfer& t, Item& item, std::optional<std::int64_t> whole, bool unchanged);

  // The digest of a file hashed as it arrived goes on record.
  void recordArrivedDigest(Transfer& t, const Item& item);

  // ---- interrupts ----

  void stopAll();

  // ---- the loop ----

  // The end of one of the batch's transfers; false when `t` is none of them.
  bool takeDone(Transfer* t, CURLcode code);

  // Transfers paused for the rate budget go on.
  void resumePaused();

  // Starts the items of the reserved batches, in their order, in the
  // slots that fewer than `limit` transfers in flight leave free.
  void fillAhead(const std::vector<Impl*>& aheads, std::size_t limit);

  // ---- the loop (batch.cpp) ----
  // What the loop keeps between its steps.
  struct Loop {
    std::vector<Impl*> aheads;  // the reserved batches it may start items of
    std::vector<Batch*> ready;  // as the engine last gave them
    std::uint64_t seenAhead = 0;
    std::size_t limit = 0;  // transfers in flight, its own and theirs
    std::optional<bool> spreading;
  };
  // Takes up the reserved batches that are prepared, and the limit they set.
  void takeAheads(Loop& loop);
  // Sets how streams spread over HTTP/2 connections, once that is known.
  void spreadStreams(Loop& loop);
  // One turn of the loop: start what may start, drive libcurl, end what
  // ended, wait for the next event. False when the batch is over.
  bool step(Loop& loop);
  // Ends the transfers libcurl reports done (this batch's or a reserved
  // one's); whether there were any.
  bool endTransfers(Loop& loop);
  // How long to wait for the network before the next turn.
  std::chrono::milliseconds pollTimeout(Loop& loop, bool anyDone);
  // Removes the temporaries of earlier runs that no item resumed.
  void removeUnclaimedTemporaries();

  Outcome run();
};

}  // namespace getter
