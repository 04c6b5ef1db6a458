#include "getter/batch.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <unordered_set>

#include "getter/cached_downloader.h"
#include "getter/interrupt.h"
#include "getter/request.h"
#include "getter/transport.h"
#include "util/atomic_file.h"
#include "util/dir_lock.h"
#include "util/fs.h"

namespace getter {
namespace {

using Clock = std::chrono::steady_clock;

// Files above this size keep their validator on disk while they arrive, so
// that a later run can resume them; smaller ones are cheaper to fetch anew.
constexpr std::int64_t kMetaThreshold = 1 << 20;

enum class Step { HeadOnly, Check, Get };

struct Item {
  const Download* dl = nullptr;
  std::string name;  // local file name
  std::string path;  // final name
  std::string part;  // data under construction; named when first needed
  std::string meta;  // validator of the data under construction; likewise
  std::int64_t localSize = 0;
  int failures = 0;        // attempts in a row that made no progress
  bool restarted = false;  // this attempt already restarted from zero
  std::int64_t have = 0;   // bytes in the part file
  std::int64_t most = 0;   // the most bytes held at the end of an attempt
  bool partOnDisk = false;
  bool metaOnDisk = false;
  std::string validator;  // If-Range value for the bytes we have
  Clock::time_point wakeAt;
};

std::string readValidator(const std::string& meta) {
  auto file = util::File::Open(meta, O_RDONLY | O_NOFOLLOW);
  if (!file) return "";
  char buf[4096];
  auto n = file->Read(buf, sizeof buf, meta);
  if (!n || *n == 0) return "";
  std::string_view text(buf, *n);
  auto nl = text.find('\n');
  if (nl == std::string_view::npos) return "";  // cut short: useless
  return std::string(text.substr(0, nl));
}

// The validator file is one of the item's temporaries, written in place
// rather than through a renamed copy: a copy cut short by a crash lacks the
// closing line feed and is ignored, and a flush to disk for every large
// file would slow the batch down.
bool writeValidator(const std::string& meta, const std::string& validator) {
  auto file = util::File::Open(meta, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644);
  if (!file) return false;
  return file->WriteAll(validator + "\n", meta) && file->Close(meta);
}

std::string hex(const unsigned char* p, std::size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

bool sameDigest(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

using Digest = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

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
    bool appending = false;  // a 206 continues the bytes we have
    bool paused = false;
    std::int64_t startHave = 0;
    util::File file;
    curl_slist* headers = nullptr;
    Digest digest{nullptr, &EVP_MD_CTX_free};  // of the whole file, as it arrives

    ~Transfer() {
      if (headers != nullptr) curl_slist_free_all(headers);
    }
  };

  CachedDownloader& engine;
  const DownloadSlice& downloads;
  std::string destination;
  std::string pathPrefix;  // what goes before a file name to make its path
  RequestSettings settings;
  std::size_t slots;
  int retries;
  std::unordered_map<std::string, std::int64_t> temporaries;
  std::unordered_set<std::string> claimed;  // temporaries that belong to items

  std::vector<Item> items;
  std::size_t next = 0;
  std::vector<Item*> waiting;
  std::vector<std::unique_ptr<Transfer>> active;
  std::vector<CURL*> idle;  // handles to reuse
  CURLM* multi = nullptr;
  bool stopping = false;
  Outcome outcome;

  Impl(CachedDownloader& e, const DownloadSlice& d, std::string dest, int workers, int r,
       std::unordered_map<std::string, std::int64_t> temps)
      : engine(e),
        downloads(d),
        destination(std::move(dest)),
        pathPrefix(prefixOf(destination)),
        settings(e.client_->Options()),
        slots(std::min<std::size_t>(static_cast<std::size_t>(std::max(workers, 1)),
                                    std::max<std::size_t>(d.size(), 1))),
        retries(std::max(r, 1)),
        temporaries(std::move(temps)),
        items(d.size()) {}

  ~Impl() {
    for (auto& t : active) {
      if (multi != nullptr) curl_multi_remove_handle(multi, t->curl);
      curl_easy_cleanup(t->curl);
    }
    active.clear();
    for (CURL* c : idle) curl_easy_cleanup(c);
    if (multi != nullptr) curl_multi_cleanup(multi);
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

  // ---- the end of an item ----

  void finished() { engine.addCompleted(1); }

  void fail(Item& item, const util::Error& err) {
    outcome.errors.push_back(
        util::Error::Around("", err, fmt::format(" when getting {}", item.dl->URL)));
    finished();
  }

  void dropPartial(Item& item) {
    if (item.partOnDisk) (void)util::RemoveFile(item.part);
    if (item.metaOnDisk) (void)util::RemoveFile(item.meta);
    item.partOnDisk = item.metaOnDisk = false;
    item.have = 0;
    item.validator.clear();
  }

  // After a last failure or an interrupt: partial data that a later run can
  // resume stays, the rest goes.
  void keepOrDropPartial(Item& item) {
    if (item.have > 0 && !item.validator.empty()) {
      if (!item.metaOnDisk) item.metaOnDisk = writeValidator(item.meta, item.validator);
      if (item.metaOnDisk) return;
    }
    dropPartial(item);
  }

  // A failed attempt: wait and try again, or give up.
  void attemptFailed(Item& item, const util::Error& err, bool progress) {
    if (progress) {
      item.failures = 0;
    } else {
      ++item.failures;
    }
    if (!progress && item.failures >= retries) {
      keepOrDropPartial(item);
      fail(item, err);
      return;
    }
    // 0.2 s, 0.4 s, ... doubling up to 100 s; after progress the first wait.
    int k = progress ? 1 : item.failures;
    long long factor = k >= 10 ? 1000 : std::min(1000LL, 1LL << k);
    item.wakeAt = Clock::now() + std::chrono::milliseconds(factor * 100);
    item.restarted = false;
    waiting.push_back(&item);
  }

  // ---- starting work ----

  void startItem(Item& item, const Download& dl) {
    item.dl = &dl;
    auto name = LocalFileName(dl.URL);
    if (!name) {
      outcome.errors.push_back(name.error());
      finished();
      return;
    }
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
      if (part != temporaries.end()) {
        claimed.insert(partName);
        item.partOnDisk = true;
        item.have = part->second;
        if (metaFound) {
          claimed.insert(metaName);
          item.metaOnDisk = true;
          item.validator = readValidator(item.meta);
        }
        // Without a validator nothing proves the bytes belong to today's file.
        if (item.validator.empty()) dropPartial(item);
        item.most = item.have;
      } else if (metaFound) {
        claimed.insert(metaName);
        (void)util::RemoveFile(item.meta);
      }
    }

    if (dl.Head) {
      launch(item, Step::HeadOnly);
      return;
    }
    const auto& listing = engine.filepaths_;
    if (!listing.empty()) {
      auto it = listing.find(item.name);
      if (it == listing.end()) {
        (void)util::RemoveFile(item.path);
        engine.sizeCacheForget(item.path);
        launch(item, Step::Get);
        return;
      }
      item.localSize = it->second;
    } else {
      struct stat st {};
      if (::stat(item.path.c_str(), &st) != 0) {
        engine.sizeCacheForget(item.path);
        launch(item, Step::Get);
        return;
      }
      item.localSize = st.st_size;
    }
    launch(item, Step::Check);
  }

  // A handle for the next transfer: an idle one, else a new one with the
  // options that every request of the batch shares. A handle keeps those
  // from one transfer to the next; launch sets the rest.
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
      fail(item, util::Error::Wrap(fmt::format("{} \"{}\"", method, item.dl->URL), err));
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
    if (step == Step::Get) {
      nameTemporaries(item);
      set(CURLOPT_HTTPGET, "HTTPGET", 1L);
      if (engine.rate_.Limited()) {
        // Small pieces keep a limited run close to its budget.
        long piece = static_cast<long>(
            std::clamp<std::int64_t>(engine.rate_.BytesPerSecond() / 16, 1024, 128 * 1024));
        set(CURLOPT_BUFFERSIZE, "BUFFERSIZE", piece);
      }
      if (item.have > 0 && !item.validator.empty()) {
        std::string range = std::to_string(item.have) + "-";
        set(CURLOPT_RANGE, "RANGE", range.c_str());
        t->headers = curl_slist_append(nullptr, ("If-Range: " + item.validator).c_str());
        if (t->headers == nullptr && st) st = util::Fail("out of memory");
        set(CURLOPT_HTTPHEADER, "HTTPHEADER", t->headers);
        t->rangeSent = true;
      } else if (item.have > 0 || item.partOnDisk) {
        dropPartial(item);
      }
      t->startHave = item.have;
    } else {
      if (engine.rate_.Limited()) set(CURLOPT_BUFFERSIZE, "BUFFERSIZE", 128L * 1024L);
      set(CURLOPT_NOBODY, "NOBODY", 1L);
    }
    if (!st) return refuse(st.error());
    if (CURLMcode mc = curl_multi_add_handle(multi, t->curl); mc != CURLM_OK)
      return refuse(util::Error(curl_multi_strerror(mc)));
    active.push_back(std::move(t));
  }

  // Starts due retries first, then new items in list order, while slots
  // are free.
  void fillSlots() {
    while (active.size() < slots) {
      auto now = Clock::now();
      auto due = std::min_element(waiting.begin(), waiting.end(),
                                  [](Item* a, Item* b) { return a->wakeAt < b->wakeAt; });
      if (due != waiting.end() && (*due)->wakeAt <= now) {
        Item* item = *due;
        waiting.erase(due);
        launch(*item, Step::Get);
        continue;
      }
      if (next >= items.size()) return;
      std::size_t i = next++;
      startItem(items[i], downloads[i]);
    }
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
    if (!t->batch->engine.rate_.Take(total)) {
      t->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    Item& item = *t->item;
    if (auto st = t->file.WriteAll(data, total, item.part); !st) {
      t->sinkError = st.error();
      return CURL_WRITEFUNC_ERROR;
    }
    if (t->digest && EVP_DigestUpdate(t->digest.get(), data, total) != 1) {
      t->sinkError = util::Error("sha256: cannot hash the body");
      return CURL_WRITEFUNC_ERROR;
    }
    item.have += static_cast<std::int64_t>(total);
    return total;
  }

  // The answer is known: decide where its body goes.
  util::Status begin(Transfer& t, long code) {
    t.begun = true;
    t.head.status = code;
    if (code >= 300) {
      t.discard = true;
      return {};
    }
    Item& item = *t.item;
    bool append = false;
    std::int64_t size = -1;  // of the whole file, when the answer tells
    if (t.rangeSent && code == 206) {
      auto range = ParseContentRange(t.head.contentRange);
      if (!range || range->first != item.have) {
        t.restart = true;
        return {};
      }
      append = true;
      t.appending = true;
      size = range->total;
    } else if (code == 206) {
      t.restart = true;  // a part we did not ask for
      return {};
    } else if (auto length = ParseContentLength(t.head.contentLength)) {
      size = *length;
    }

    auto file =
        util::File::Open(item.part, O_WRONLY | O_CREAT | O_NOFOLLOW | (append ? 0 : O_TRUNC), 0644);
    if (!file) return util::Fail(file.error());
    t.file = std::move(*file);
    item.partOnDisk = true;
    if (!item.dl->Sha256.empty()) {
      t.digest.reset(EVP_MD_CTX_new());
      if (!t.digest || EVP_DigestInit_ex(t.digest.get(), EVP_sha256(), nullptr) != 1)
        return util::Fail("sha256: cannot set up the digest");
    }
    if (append) {
      const int fd = t.file.Fd();
      if (::ftruncate(fd, item.have) != 0 || ::lseek(fd, item.have, SEEK_SET) < 0)
        return util::Fail(util::Error::System("seek", item.part, errno));
      // The digest covers the bytes we already have, read once.
      if (t.digest) return hashPrefix(t, item);
      return {};
    }
    // A new copy from its first byte, with the validator of this answer.
    item.have = 0;
    std::string validator = t.head.etag.value_or(t.head.lastModified.value_or(""));
    if (validator != item.validator && item.metaOnDisk) {
      (void)util::RemoveFile(item.meta);
      item.metaOnDisk = false;
    }
    item.validator = std::move(validator);
    if (!item.validator.empty() && !item.metaOnDisk && (size < 0 || size > kMetaThreshold))
      item.metaOnDisk = writeValidator(item.meta, item.validator);
    return {};
  }

  util::Status hashPrefix(Transfer& t, const Item& item) {
    auto in = util::File::Open(item.part, O_RDONLY | O_NOFOLLOW);
    if (!in) return util::Fail(in.error());
    std::vector<char> buf(256 * 1024);
    std::int64_t left = item.have;
    while (left > 0) {
      auto n = in->Read(buf.data(),
                        static_cast<std::size_t>(
                            std::min<std::int64_t>(left, static_cast<std::int64_t>(buf.size()))),
                        item.part);
      if (!n) return util::Fail(n.error());
      if (*n == 0) return util::Fail(util::Error::System("read", item.part, EIO));
      if (EVP_DigestUpdate(t.digest.get(), buf.data(), *n) != 1)
        return util::Fail("sha256: cannot hash the body");
      left -= static_cast<std::int64_t>(*n);
    }
    return {};
  }

  // The digest of a whole body, or an error when it is not the one asked for.
  util::Status checkDigest(Transfer& t, const Item& item) {
    if (!t.digest) return {};
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(t.digest.get(), md, &n) != 1)
      return util::Fail("sha256: cannot finish the digest");
    std::string actual = hex(md, n);
    if (sameDigest(actual, item.dl->Sha256)) return {};
    return util::Failf("the SHA-256 digest of the body is {}, expected {}", actual,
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
    release(t);
    switch (t.step) {
      case Step::HeadOnly:
        if (code != CURLE_OK) {
          fail(item,
               TransportError("Head", item.dl->URL, code, t.errbuf, engine.client_->Options()));
        } else {
          finished();
        }
        return;
      case Step::Check: {
        util::Result<ResponseHead> head = t.head;
        if (code != CURLE_OK)
          head = std::unexpected(
              TransportError("Head", item.dl->URL, code, t.errbuf, engine.client_->Options()));
        auto required = engine.decide(item.path, head, item.localSize);
        if (!required.required && !item.dl->SkipCache) {
          dropPartial(item);
          finished();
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
                                                     engine.client_->Options());
      attemptFailed(item, err, progress);
      return;
    }
    if (t.discard) {
      attemptFailed(item, util::Error(fmt::format("bad status code: {}", t.head.status)), false);
      return;
    }
    std::optional<std::int64_t> whole;  // the file's size, when the answer told it
    if (auto length = ParseContentLength(t.head.contentLength)) {
      std::int64_t expected = (t.appending ? t.startHave : 0) + *length;
      whole = expected;
      if (item.have != expected) {
        attemptFailed(item,
                      util::Error(fmt::format("Get \"{}\": the body ended after {} of {} bytes",
                                              item.dl->URL, item.have, expected)),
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
    if (auto st = util::Rename(item.part, item.path); !st) {
      attemptFailed(item, st.error(), false);
      return;
    }
    item.partOnDisk = false;
    // Only a copy written whole at a known size is vouched for.
    if (whole) {
      engine.sizeCacheAdd(item.path, *whole);
    } else {
      engine.sizeCacheForget(item.path);
    }
    if (item.metaOnDisk) (void)util::RemoveFile(item.meta);
    item.metaOnDisk = false;
    outcome.wroteFiles = true;
    finished();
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
                                engine.client_->Options()));
    }
    active.clear();
    for (Item* item : waiting) {
      keepOrDropPartial(*item);
      fail(*item, util::Error("interrupted"));
    }
    waiting.clear();
    if (next < items.size()) outcome.errors.push_back(util::Error("interrupted"));
  }

  // ---- the loop ----

  Outcome run() {
    if (items.empty()) return std::move(outcome);
    multi = curl_multi_init();
    if (multi == nullptr) {
      outcome.errors.push_back(util::Error("could not create an HTTP client handle"));
      return std::move(outcome);
    }
    // One connection per slot, each carrying one transfer at a time.
    curl_multi_setopt(multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, static_cast<long>(slots));
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(slots));
    curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_NOTHING);

    for (;;) {
      if (!stopping && InterruptSignal() != 0) stopAll();
      if (!stopping) fillSlots();
      if (active.empty() && waiting.empty() && (stopping || next >= items.size())) break;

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
        auto it =
            std::find_if(active.begin(), active.end(), [&](const auto& p) { return p.get() == t; });
        if (it == active.end()) continue;
        std::unique_ptr<Transfer> owned = std::move(*it);
        active.erase(it);
        transferDone(*owned, code);
      }

      auto timeout = std::chrono::milliseconds(kPollMs);
      if (engine.rate_.Limited()) {
        auto wait = engine.rate_.Wait();
        if (wait.count() == 0) {
          for (auto& t : active) {
            if (!t->paused) continue;
            t->paused = false;
            curl_easy_pause(t->curl, CURLPAUSE_CONT);
          }
        } else {
          timeout = std::min(timeout, wait);
        }
      }
      if (!waiting.empty() && active.size() < slots) {
        auto now = Clock::now();
        for (Item* item : waiting) {
          auto left = std::chrono::duration_cast<std::chrono::milliseconds>(item->wakeAt - now);
          timeout = std::min(timeout, std::max(left, std::chrono::milliseconds(0)));
        }
      }
      if (!done.empty()) timeout = std::chrono::milliseconds(0);
      curl_multi_poll(multi, nullptr, 0, static_cast<int>(timeout.count()), nullptr);
    }

    // Temporary files of earlier runs that no item of this batch resumed.
    if (!stopping) {
      for (const auto& [name, size] : temporaries) {
        (void)size;
        if (name == util::kLockFileName) continue;  // the run's lock: never a temporary
        if (claimed.count(name) == 0) (void)util::RemoveFile(util::JoinPath({destination, name}));
      }
    }
    return std::move(outcome);
  }
};

Batch::Batch(CachedDownloader& engine, const DownloadSlice& items, std::string destination,
             int workers, int retries, std::unordered_map<std::string, std::int64_t> temporaries)
    : impl_(std::make_unique<Impl>(engine, items, std::move(destination), workers, retries,
                                   std::move(temporaries))) {}

Batch::~Batch() = default;

Batch::Outcome Batch::Run() { return impl_->run(); }

}  // namespace getter
