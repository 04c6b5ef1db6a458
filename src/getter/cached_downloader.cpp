#include "getter/cached_downloader.h"

#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "getter/interrupt.h"
#include "getter/transport.h"
#include "util/fs.h"

namespace getter {
namespace {

std::string baseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  auto slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

// Removes a file; a missing file is no error, and directories are never
// removed.
std::shared_ptr<util::Error> removeFile(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return nullptr;
  return std::make_shared<util::Error>(util::Error::System("remove", path, errno));
}

util::Error interrupted() { return util::Error("interrupted"); }

// Sleeps for `d`, or less when an interrupt arrives.
void sleepInterruptible(std::chrono::milliseconds d) {
  auto until = std::chrono::steady_clock::now() + d;
  while (InterruptSignal() == 0) {
    auto now = std::chrono::steady_clock::now();
    if (now >= until) return;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::milliseconds(20)));
  }
}

// Writes the body of a GET into a file, created only once the response is
// known to be a success.
class FileSink : public BodySink {
 public:
  FileSink(CachedDownloader& dl, const std::string& path) : dl_(dl), path_(path) {}
  ~FileSink() override { closeFd(); }

  util::Status Begin(const ResponseHead& head) override {
    if (head.status >= 300) {
      discard_ = true;
      return {};
    }
    if (dl_.isSizeCacheEnabled()) {
      if (auto size = ParseContentLength(head.contentLength)) {
        auto [cached, ok] = dl_.sizeCache(path_);
        if (!ok || cached != *size) dl_.sizeCacheAdd(path_, *size);
      }
    }
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) return util::Fail(util::Error::System("open", path_, errno));
    return {};
  }

  util::Status Write(const char* data, std::size_t size) override {
    if (discard_) return {};
    while (size > 0) {
      ssize_t n = ::write(fd_, data, size);
      if (n < 0) {
        if (errno == EINTR) continue;
        return util::Fail(util::Error::System("write", path_, errno));
      }
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return {};
  }

  bool Opened() const { return fd_ >= 0; }

  // Closes the file; an error of the close is the file's error.
  util::Status Close() {
    if (fd_ < 0) return {};
    int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0 && errno != EINTR) return util::Fail(util::Error::System("close", path_, errno));
    return {};
  }

  // Closes and deletes the partly written file.
  void Discard() {
    closeFd();
    ::unlink(path_.c_str());
  }

 private:
  void closeFd() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  CachedDownloader& dl_;
  const std::string& path_;
  int fd_ = -1;
  bool discard_ = false;
};

}  // namespace

util::Result<std::string> LocalFileName(const std::string& url) {
  CURLU* h = curl_url();
  if (h == nullptr) return util::Fail("out of memory");
  CURLUcode rc = curl_url_set(h, CURLUPART_URL, url.c_str(), 0);
  std::string path;
  if (rc == CURLUE_OK) {
    char* p = nullptr;
    rc = curl_url_get(h, CURLUPART_PATH, &p, CURLU_URLDECODE);
    if (rc == CURLUE_OK) path = p;
    curl_free(p);
  }
  curl_url_cleanup(h);
  if (rc != CURLUE_OK) return util::Failf("parse \"{}\": {}", url, curl_url_strerror(rc));
  std::string name = baseName(path);
  if (name == "." || name == ".." || name == "/" || name.empty() ||
      name.find('\0') != std::string::npos) {
    return util::Failf("the URL {} names no file", url);
  }
  return name;
}

CachedDownloader::CachedDownloader(std::shared_ptr<HttpClient> client)
    : client_(std::move(client)) {
  if (!client_) client_ = NewHttpClient();
}

CachedDownloader::~CachedDownloader() {
  {
    std::lock_guard lk(poolMu_);
    stopping_ = true;
  }
  workCv_.notify_all();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

std::shared_ptr<CachedDownloader> NewCachedDownloader(std::shared_ptr<HttpClient> client) {
  return std::make_shared<CachedDownloader>(std::move(client));
}

void CachedDownloader::SetTotal(std::int64_t total) {
  std::unique_lock lk(lock_);
  total_ = total;
}

std::int64_t CachedDownloader::Total() {
  std::shared_lock lk(lock_);
  return total_;
}

std::int64_t CachedDownloader::Complete() {
  std::shared_lock lk(lock_);
  return completed_;
}

void CachedDownloader::addCompleted(std::int64_t inc) {
  std::unique_lock lk(lock_);
  completed_ += inc;
}

void CachedDownloader::resetCompleted() {
  std::unique_lock lk(lock_);
  completed_ = 0;
}

void CachedDownloader::SetCacheDir(const std::string& path) { cacheDir_ = path; }

void CachedDownloader::queueError(util::Error error) {
  std::lock_guard lk(errMu_);
  errors_.push_back(std::move(error));
}

util::Status CachedDownloader::Download(const DownloadSlice& downloads,
                                        const std::string& destination, int workers, int retry,
                                        bool /*verbose*/) {
  const std::size_t slots = static_cast<std::size_t>(std::max(workers, 1));
  {
    std::lock_guard lk(errMu_);
    errors_.clear();
  }
  resetCompleted();

  struct stat st {};
  if (::stat(destination.c_str(), &st) != 0) {
    auto err = util::Error::System("stat", destination, errno);
    return std::unexpected(util::Wrapf(err, "something went wrong with destination {}: {}",
                                       destination, err.Message()));
  }
  if (!S_ISDIR(st.st_mode)) return util::Failf("destination {} must be a directory", destination);

  std::unordered_map<std::string, std::int64_t> listing;
  {
    DIR* dir = ::opendir(destination.c_str());
    if (dir == nullptr) return util::Fail(util::Error::System("open", destination, errno));
    int dfd = ::dirfd(dir);
    errno = 0;
    while (dirent* ent = ::readdir(dir)) {
      std::string_view name = ent->d_name;
      if (name == "." || name == "..") continue;
      struct stat est {};
      std::int64_t size = 0;
      if (::fstatat(dfd, ent->d_name, &est, AT_SYMLINK_NOFOLLOW) == 0) size = est.st_size;
      listing.emplace(name, size);
      errno = 0;
    }
    int err = errno;
    ::closedir(dir);
    if (err != 0) return util::Fail(util::Error::System("readdirent", destination, err));
  }

  filesizes_.clear();
  const std::string cachePath =
      isSizeCacheEnabled() ? util::JoinPath({cacheDir_, kSizeCacheFileName}) : "";
  if (isSizeCacheEnabled()) (void)loadSizeCache(cachePath);
  filepaths_ = std::move(listing);

  {
    std::unique_lock lk(poolMu_);
    destination_ = destination;
    retry_ = retry;
    items_ = &downloads;
    next_.store(0);
    active_ = slots;
    busy_ = slots;
    ++generation_;
    while (threads_.size() < slots) {
      std::size_t index = threads_.size();
      threads_.emplace_back([this, index] { workerLoop(index); });
    }
    lk.unlock();
    workCv_.notify_all();
    lk.lock();
    doneCv_.wait(lk, [&] { return busy_ == 0; });
    items_ = nullptr;
  }
  // Items left unstarted because of an interrupt fail the batch.
  if (next_.load() < downloads.size() && InterruptSignal() != 0) queueError(interrupted());

  std::optional<util::Error> first;
  {
    std::lock_guard lk(errMu_);
    if (!errors_.empty()) first = errors_.front();
    errors_.clear();
  }
  if (first) {
    return std::unexpected(
        util::Wrapf(*first,
                    "Some errors occurred during download: {}.\nThis command should be safe to "
                    "re-run.",
                    first->Message()));
  }
  if (isSizeCacheEnabled()) (void)saveSizeCache(cachePath);
  return {};
}

void CachedDownloader::workerLoop(std::size_t index) {
  Transport transport(client_);
  std::uint64_t seen = 0;
  std::unique_lock lk(poolMu_);
  for (;;) {
    workCv_.wait(lk, [&] { return stopping_ || (generation_ != seen && index < active_); });
    if (stopping_) return;
    seen = generation_;
    const DownloadSlice& items = *items_;
    lk.unlock();
    while (InterruptSignal() == 0) {
      std::size_t i = next_.fetch_add(1);
      if (i >= items.size()) break;
      runItem(transport, items[i]);
      addCompleted(1);
    }
    lk.lock();
    if (--busy_ == 0) doneCv_.notify_all();
  }
}

void CachedDownloader::runItem(Transport& transport, const getter::Download& item) {
  auto name = LocalFileName(item.URL);
  if (!name) {
    queueError(name.error());
    return;
  }
  const std::string path = util::JoinPath({destination_, *name});
  if (InterruptSignal() != 0) {
    queueError(util::Wrapf(interrupted(), "interrupted when getting {}", item.URL));
    return;
  }
  if (item.Head) {
    auto head = transport.Head(item.URL);
    if (!head)
      queueError(util::Wrapf(head.error(), "{} when getting {}", head.error().Message(), item.URL));
    return;
  }
  auto st = downloadRetry(transport, item.URL, path, retry_, item.SkipCache);
  if (!st)
    queueError(util::Wrapf(st.error(), "{} when getting {}", st.error().Message(), item.URL));
}

util::Status CachedDownloader::downloadRetry(Transport& transport, const std::string& url,
                                             const std::string& path, int retries, bool skipCache) {
  auto req = check(transport, url, path, true);
  if (!req.required && !skipCache) return {};
  for (int k = 1;; ++k) {
    auto st = download(transport, url, path);
    if (st) return st;
    if (k >= retries || InterruptSignal() != 0) return st;
    // 0.2 s, 0.4 s, ... doubling up to 100 s.
    long long factor = k >= 10 ? 1000 : std::min(1000LL, 1LL << k);
    sleepInterruptible(std::chrono::milliseconds(factor * 100));
    if (InterruptSignal() != 0) return st;
  }
}

Downloader::Required CachedDownloader::DownloadRequired(const std::string& url,
                                                        const std::string& file) {
  std::lock_guard lk(directMu_);
  if (!directTransport_) directTransport_ = std::make_unique<Transport>(client_);
  return check(*directTransport_, url, file, false);
}

Downloader::Required CachedDownloader::check(Transport& transport, const std::string& url,
                                             const std::string& file, bool batch) {
  std::int64_t localSize = 0;
  if (batch && !filepaths_.empty()) {
    auto it = filepaths_.find(baseName(file));
    if (it == filepaths_.end()) {
      removeFile(file);
      return {true, nullptr};
    }
    localSize = it->second;
  } else {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) {
      return {true, std::make_shared<util::Error>(util::Error::System("stat", file, errno))};
    }
    localSize = st.st_size;
  }

  auto head = transport.Head(url);
  if (!head) {
    removeFile(file);
    return {true, std::make_shared<util::Error>(head.error())};
  }
  auto remote = ParseContentLength(head->contentLength);
  if (!remote) {
    removeFile(file);
    return {true, std::make_shared<util::Error>(remote.error())};
  }
  if (isSizeCacheEnabled()) {
    auto [cached, ok] = sizeCache(file);
    if (ok && cached == *remote) return {false, nullptr};
    sizeCacheAdd(file, *remote);
  }
  if (localSize == *remote) return {false, nullptr};
  return {true, removeFile(file)};
}

util::Status CachedDownloader::download(Transport& transport, const std::string& url,
                                        const std::string& path) {
  FileSink sink(*this, path);
  auto head = transport.Get(url, sink);
  if (!head) {
    if (sink.Opened()) sink.Discard();
    return std::unexpected(head.error());
  }
  if (head->status >= 300) return util::Failf("bad status code: {}", head->status);
  if (auto st = sink.Close(); !st) {
    ::unlink(path.c_str());
    return st;
  }
  return {};
}

}  // namespace getter
