// One transfer of a batch: its handle and request, libcurl's callbacks, and
// what its end means for the item.

#include <fcntl.h>

#include <algorithm>
#include <cctype>

#include "getter/batch_state.h"
#include "getter/transport.h"
#include "util/atomic_file.h"

namespace getter {
namespace {

// Attempts at a connection refused before the service has answered once in
// the run (it may be restarting): waits of 0.2 s to 1.6 s, 3 s in all.
constexpr int kUnansweredAttempts = 5;

// A request this program could not set up: neither the service nor the
// network is at fault, and a re-run meets the same.
constexpr const char* kSetupHint =
    "The request could not be set up: this is a fault of this program, not of the service or "
    "the network; please report it with the output of -v.";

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

}  // namespace

using namespace batching;

util::Result<CURL*> Batch::Impl::takeHandle() {
  if (!idle.empty()) {
    CURL* c = idle.back();
    idle.pop_back();
    return c;
  }
  CURL* c = curl_easy_init();
  if (c == nullptr) return util::Fail("could not create an HTTP client handle");
  OptionSetter options{c, settings.Apply(c)};
  options.Set(CURLOPT_HEADERFUNCTION, "HEADERFUNCTION", &onHeader);
  options.Set(CURLOPT_WRITEFUNCTION, "WRITEFUNCTION", &onBody);
  if (!options.status) {
    curl_easy_cleanup(c);
    return std::unexpected(options.status.error());
  }
  // Small pieces keep a limited run close to its budget; a refusal only
  // costs that closeness.
  if (auto buffer = SetOption(c, CURLOPT_BUFFERSIZE, "BUFFERSIZE", engine.Rate().Piece());
      !buffer && engine.Notes().verbose)
    note(buffer.error().Message() + " (going on with libcurl's own buffer size)");
  return c;
}

void Batch::Impl::launch(Item& item, Step step) {
  auto t = std::make_unique<Transfer>();
  t->batch = this;
  t->item = &item;
  t->step = step;
  auto handle = takeHandle();
  if (!handle) return refuseLaunch(*t, handle.error());
  t->curl = *handle;
  OptionSetter options{t->curl, settings.SetURL(t->curl, item.dl->URL)};
  options.Set(CURLOPT_ERRORBUFFER, "ERRORBUFFER", t->errbuf);
  options.Set(CURLOPT_HEADERDATA, "HEADERDATA", t.get());
  options.Set(CURLOPT_WRITEDATA, "WRITEDATA", t.get());
  options.Set(CURLOPT_PRIVATE, "PRIVATE", t.get());
  // Over TLS, wait for a connection that can carry one more stream rather
  // than open another (plain http never multiplexes, so never waits).
  options.Set(CURLOPT_PIPEWAIT, "PIPEWAIT", item.dl->URL.starts_with("https:") ? 1L : 0L);
  if (step == Step::Get) {
    requestGet(options, *t, item);
  } else {
    options.Set(CURLOPT_NOBODY, "NOBODY", 1L);
  }
  if (!options.status) return refuseLaunch(*t, options.status.error());
  if (CURLMcode mc = curl_multi_add_handle(multi, t->curl); mc != CURLM_OK)
    return refuseLaunch(*t, util::Error(curl_multi_strerror(mc)));
  active.push_back(std::move(t));
}

void Batch::Impl::refuseLaunch(Transfer& t, const util::Error& err) {
  Item& item = *t.item;
  if (t.curl != nullptr) idle.push_back(forgetTransfer(t.curl));
  if (t.step == Step::Get) keepOrDropPartial(item);
  const char* method = t.step == Step::Get ? "Get" : "Head";
  fail(item, util::Error::Wrap(fmt::format("{} \"{}\"", method, item.dl->URL), err), kSetupHint);
}

void Batch::Impl::requestGet(OptionSetter& options, Transfer& t, Item& item) {
  ++item.attempts;
  nameTemporaries(item);
  options.Set(CURLOPT_HTTPGET, "HTTPGET", 1L);
  if (item.have > 0 && !item.validator.empty()) {
    struct stat part {};
    if (::lstat(item.part.c_str(), &part) != 0 || !partStillHolds(item, part)) dropPartial(item);
  }
  if (item.have > 0 && !item.validator.empty()) {
    requestRest(options, t, item);
  } else if (item.have > 0 || item.partOnDisk) {
    dropPartial(item);
  }
  // A file that changes in place is asked for only if it differs from
  // the copy held (a part file being resumed is a newer file: its Range
  // request asks for the rest of that one).
  if (!t.rangeSent && item.dl->SkipCache && !item.dl->Plain) {
    if (std::string header = conditionalHeader(item); !header.empty()) {
      t.headers = curl_slist_append(nullptr, header.c_str());
      if (t.headers == nullptr) options.Refuse(util::Error("out of memory"));
      options.Set(CURLOPT_HTTPHEADER, "HTTPHEADER", t.headers);
      t.conditional = true;
    }
  }
  t.startHave = item.have;
}

void Batch::Impl::requestRest(OptionSetter& options, Transfer& t, Item& item) {
  std::string range = std::to_string(item.have) + "-";
  options.Set(CURLOPT_RANGE, "RANGE", range.c_str());
  t.headers = curl_slist_append(nullptr, ("If-Range: " + item.validator).c_str());
  if (t.headers == nullptr) options.Refuse(util::Error("out of memory"));
  options.Set(CURLOPT_HTTPHEADER, "HTTPHEADER", t.headers);
  t.rangeSent = true;
  ++outcome.tally.resumed;
  if (engine.Notes().verbose) note(fmt::format("Resuming {} at byte {}", nameOf(item), item.have));
}

std::size_t Batch::Impl::onHeader(char* data, std::size_t size, std::size_t n, void* user) {
  ReadHeaderLine(std::string_view(data, size * n), static_cast<Transfer*>(user)->head);
  return size * n;
}

std::size_t Batch::Impl::onBody(char* data, std::size_t size, std::size_t n, void* user) {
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

util::Status Batch::Impl::begin(Transfer& t, long code) {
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

void Batch::Impl::startDigest(Transfer& t, const Item& item) {
  t.digest.reset();
  t.hashing = {};
  if (!item.dl->Sha256.empty()) {
    t.digest.emplace();
  } else if (engine.HashEverything()) {
    t.hashing = engine.Hasher(true)->Open();
  }
}

void Batch::Impl::hash(Transfer& t, const char* data, std::size_t n) {
  if (t.digest) {
    t.digest->Update(data, n);
  } else if (t.hashing) {
    engine.Hasher(true)->Feed(t.hashing, data, n);
  }
}

void Batch::Impl::recordDigests(std::vector<StreamHasher::Digest> digests) {
  if (digests.empty()) return;
  for (const auto& d : digests) {
    struct stat st {};
    if (d.sha256.empty() || ::lstat(d.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_dev != d.dev || st.st_ino != d.ino || st.st_size != d.bytes)
      continue;
    engine.Hashed(d.path, st, d.sha256);
  }
}

util::Status Batch::Impl::checkDigest(Transfer& t, const Item& item) {
  if (!t.digest) return {};
  auto actual = t.digest->Hex();
  if (!actual) return util::Fail(actual.error());
  if (util::SameDigest(*actual, item.dl->Sha256)) {
    t.actual = std::move(*actual);
    return {};
  }
  return util::Failf("the SHA-256 digest of the body is {}, expected {}", *actual, item.dl->Sha256);
}

CURL* Batch::Impl::forgetTransfer(CURL* curl) {
  curl_easy_setopt(curl, CURLOPT_RANGE, static_cast<const char*>(nullptr));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
  return curl;
}

void Batch::Impl::release(Transfer& t) {
  curl_multi_remove_handle(multi, t.curl);
  forgetTransfer(t.curl);
  if (t.headers != nullptr) {
    curl_slist_free_all(t.headers);
    t.headers = nullptr;
  }
  idle.push_back(t.curl);
  t.curl = nullptr;
}

void Batch::Impl::transferDone(Transfer& t, CURLcode code) {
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
        fail(item, TransportError("Head", item.dl->URL, code, t.errbuf, engine.Options()));
      } else {
        ++outcome.tally.current;
        placed();
        finished(item);
      }
      return;
    case Step::Check: {
      util::Result<ResponseHead> head = t.head;
      if (code != CURLE_OK)
        head =
            std::unexpected(TransportError("Head", item.dl->URL, code, t.errbuf, engine.Options()));
      auto required = engine.Decide(item.path, head, item.localSize);
      if (!required.required && !item.dl->SkipCache) return keptCurrent(item);
      launch(item, Step::Get);
      return;
    }
    case Step::Get:
      getDone(t, code);
      return;
  }
}

void Batch::Impl::getDone(Transfer& t, CURLcode code) {
  Item& item = *t.item;
  code = endBody(t, code);
  // Progress means holding more than ever before, so that a service that
  // starts every answer from the first byte cannot keep an item alive.
  const bool progress = item.have > item.most;
  item.most = std::max(item.most, item.have);
  const bool rangeRefused = t.rangeSent && t.discard && t.head.status == 416;
  if (t.restart || rangeRefused) return restartFromZero(t, item);
  if (code != CURLE_OK) return getFailed(t, item, code, progress);
  // A 304: nothing is written, nothing renamed.
  if (t.notModified) return keptCurrent(item);
  if (t.discard) {
    attemptFailed(item, util::Error(fmt::format("bad status code: {}", t.head.status)), false,
                  FinalStatus(t.head.status, engine.Seen().served), 0,
                  unavailableStatus(t.head.status) ? Cause::Service : Cause::Own);
    return;
  }
  auto whole = checkLength(t, item);
  if (!whole) return attemptFailed(item, whole.error(), progress);
  if (auto st = checkDigest(t, item); !st) {
    // A damaged body is thrown away and fetched again from its first byte.
    dropPartial(item);
    attemptFailed(item, st.error(), false);
    return;
  }
  const Placement placement = putInPlace(t, item);
  if (placement == Placement::Failed) return;
  recordPlaced(t, item, *whole, placement == Placement::Unchanged);
  finished(item);
}

CURLcode Batch::Impl::endBody(Transfer& t, CURLcode code) {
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
  return code;
}

void Batch::Impl::restartFromZero(const Transfer& t, Item& item) {
  dropPartial(item);
  if (!item.restarted) {
    item.restarted = true;
    launch(item, Step::Get);
    return;
  }
  attemptFailed(item, util::Error(fmt::format("bad status code: {}", t.head.status)), false);
}

void Batch::Impl::getFailed(const Transfer& t, Item& item, CURLcode code, bool progress) {
  util::Error err = t.sinkError
                        ? *t.sinkError
                        : TransportError("Get", item.dl->URL, code, t.errbuf, engine.Options());
  // A file that cannot be written where it goes waits for its owner; a
  // connection refused at the run's first contact gets a few attempts
  // first (a service being restarted comes back within them).
  const std::string hint = t.sinkError ? FinalStorageFailure(*t.sinkError, destination)
                                       : FinalTransportFailure(code, engine.Seen().answered);
  const bool refused = !t.sinkError && code == CURLE_COULDNT_CONNECT && !hint.empty();
  Cause cause = Cause::Own;
  if (t.sinkError) {
    if (!hint.empty()) cause = Cause::Storage;
  } else if (serviceTransportFailure(code)) {
    cause = Cause::Service;
  }
  attemptFailed(item, err, progress, hint, refused ? kUnansweredAttempts : 0, cause);
}

util::Result<std::optional<std::int64_t>> Batch::Impl::checkLength(const Transfer& t,
                                                                   const Item& item) const {
  std::optional<std::int64_t> sent;
  if (auto length = ParseContentLength(t.head.contentLength))
    sent = (t.appending ? t.startHave : 0) + *length;
  std::optional<std::int64_t> whole = sent;
  if (item.total >= 0) whole = item.total;
  for (auto expected : {sent, whole}) {
    if (expected && item.have != *expected)
      return util::Failf("Get \"{}\": the body ended after {} of {} bytes", item.dl->URL, item.have,
                         *expected);
  }
  return whole;
}

Batch::Impl::Placement Batch::Impl::putInPlace(Transfer& t, Item& item) {
  // A file fetched on every run that came back with the bytes it holds is
  // left as it is, with its record of hashed files and its line in the
  // manifest: nothing changed on disk.
  if (item.dl->SkipCache && util::SameBytes(item.path, item.part, item.have)) {
    (void)removeTemporary(item.part);
    t.hashing = {};
    return Placement::Unchanged;
  }
  if (auto st = util::Rename(item.part, item.path); !st) {
    const std::string hint = FinalStorageFailure(st.error(), destination);
    attemptFailed(item, st.error(), false, hint, 0, hint.empty() ? Cause::Own : Cause::Storage);
    return Placement::Failed;
  }
  return Placement::Renamed;
}

void Batch::Impl::recordPlaced(Transfer& t, Item& item, std::optional<std::int64_t> whole,
                               bool unchanged) {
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
  if (!unchanged) recordArrivedDigest(t, item);
}

void Batch::Impl::recordArrivedDigest(Transfer& t, const Item& item) {
  // A file hashed as it arrived is known whole: it is not read again to
  // be checked while it stays as it is.
  if (engine.IsTransient(item.path)) return;
  struct stat st {};
  if (!t.actual.empty() && ::lstat(item.path.c_str(), &st) == 0) {
    engine.Hashed(item.path, st, t.actual);
  } else if (t.hashing && ::lstat(item.path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    engine.Hasher(true)->Seal(t.hashing, item.path, st.st_dev, st.st_ino);
  }
}

}  // namespace getter
