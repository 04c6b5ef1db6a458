#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <limits>
#include <nlohmann/json.hpp>
#include <thread>

#include "fixture.h"
#include "getter/cached_downloader.h"

namespace getter::testing {
namespace {

using tools::Fault;

// A one-file service that answers HEAD with the file's length and GET with
// a body that only the end of the connection delimits, cut after `cut`
// bytes: a short body the client cannot tell from a whole one.
class CloseDelimited {
 public:
  CloseDelimited(std::string body, std::size_t cut) : body_(std::move(body)), cut_(cut) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~CloseDelimited() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string URL(const std::string& rel) const {
    return "http://127.0.0.1:" + std::to_string(port_) + rel;
  }
  int gets = 0;

 private:
  void serve() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
      }
      std::string reply;
      if (req.starts_with("HEAD")) {
        reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_.size()) +
                "\r\nConnection: close\r\n\r\n";
      } else {
        ++gets;
        reply = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body_.substr(0, cut_);
      }
      (void)!::write(c, reply.data(), reply.size());
      ::close(c);
    }
  }
  std::string body_;
  std::size_t cut_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

class SizeCache : public CachingEngine {
 protected:
  std::string CachePath() const { return dest_.Path() + "/" + std::string(kSizeCacheFileName); }
  // Entries of the cache file, read with a fresh engine.
  std::pair<std::int64_t, bool> Recorded(const std::string& path) {
    CachedDownloader reader(NewHttpClient());
    EXPECT_TRUE(reader.loadSizeCache(CachePath()));
    return reader.sizeCache(path);
  }
  void Record(const std::string& path, std::int64_t size) {
    CachedDownloader writer(NewHttpClient());
    writer.sizeCacheAdd(path, size);
    ASSERT_TRUE(writer.saveSizeCache(CachePath()));
  }
};

TEST_F(SizeCache, FirstBatchWritesOneEntryPerFetchedFile) {
  Serve("/a.tar.gz", 10);
  Serve("/b.tar.gz", 20);
  ASSERT_TRUE(dl_->Download({{URL("/a.tar.gz")}, {URL("/b.tar.gz")}}, dest_.Path(), 2, 1, false));
  EXPECT_EQ(Recorded(Dest("a.tar.gz")), std::make_pair(std::int64_t{10}, true));
  EXPECT_EQ(Recorded(Dest("b.tar.gz")), std::make_pair(std::int64_t{20}, true));
}

TEST_F(SizeCache, DisabledCacheNeitherReadsNorWrites) {
  Serve("/a.tar.gz", 10);
  auto plain = NewCachedDownloader(NewHttpClient());
  ASSERT_TRUE(plain->Download({{URL("/a.tar.gz")}}, dest_.Path(), 1, 1, false));
  EXPECT_FALSE(Exists(CachePath()));
}

// The cache vouches for a copy only while it has the size it was written
// with: one cut short (or grown) since is fetched again, even though the
// service still reports the recorded size.
TEST_F(SizeCache, ACopyWhoseSizeChangedSinceItWasWrittenIsFetchedAgain) {
  auto fresh = Serve("/a.tar.gz", 12);
  for (std::size_t local : {10u, 14u}) {
    SCOPED_TRACE(local);
    server_->ResetCounters();
    WriteFile(Dest("a.tar.gz"), std::string(local, 'x'));
    Record(Dest("a.tar.gz"), 12);
    ASSERT_TRUE(dl_->Download({{URL("/a.tar.gz")}}, dest_.Path(), 1, 1, false));
    EXPECT_EQ(server_->Requests("GET", "/a.tar.gz"), 1);
    EXPECT_EQ(ReadFile(Dest("a.tar.gz")), fresh);
  }
  // Unchanged since: not fetched.
  server_->ResetCounters();
  ASSERT_TRUE(dl_->Download({{URL("/a.tar.gz")}}, dest_.Path(), 1, 1, false));
  EXPECT_EQ(server_->Requests("GET", "/a.tar.gz"), 0);
}

TEST_F(SizeCache, ChangedServerSizeFetchesAgainAndUpdatesTheEntry) {
  auto fresh = Serve("/a.tar.gz", 13);
  WriteFile(Dest("a.tar.gz"), std::string(10, 'x'));
  Record(Dest("a.tar.gz"), 12);
  ASSERT_TRUE(dl_->Download({{URL("/a.tar.gz")}}, dest_.Path(), 1, 1, false));
  EXPECT_EQ(ReadFile(Dest("a.tar.gz")), fresh);
  EXPECT_EQ(Recorded(Dest("a.tar.gz")), std::make_pair(std::int64_t{13}, true));
}

TEST_F(SizeCache, GarbageCountsAsEmptyAndIsReplacedBySuccessfulBatch) {
  Serve("/a.tar.gz", 10);
  for (std::string garbage : {std::string("\xff\x00garbage not cbor"),
                              std::string(200 * 1024, '\x81'),     // arrays nested 200,000 deep
                              std::string(200 * 1024, '\xa1'),     // maps nested likewise
                              std::string("\x83\x01\x02\x03")}) {  // an array, not a map
    SCOPED_TRACE(garbage.size());
    WriteFile(CachePath(), garbage);
    ::unlink(Dest("a.tar.gz").c_str());
    ASSERT_TRUE(dl_->Download({{URL("/a.tar.gz")}}, dest_.Path(), 1, 1, false));
    EXPECT_EQ(Recorded(Dest("a.tar.gz")), std::make_pair(std::int64_t{10}, true));
  }
}

TEST_F(SizeCache, FailedBatchLeavesTheFileAsItWas) {
  Serve("/a.tar.gz", 10);
  Record(Dest("other"), 5);
  auto before = ReadFile(CachePath());
  auto st = dl_->Download({{URL("/a.tar.gz")}, {URL("/missing")}}, dest_.Path(), 1, 1, false);
  ASSERT_FALSE(st);
  EXPECT_EQ(ReadFile(CachePath()), before);
}

TEST_F(SizeCache, OnlyCopiesWrittenWholeAtAKnownSizeAreVouchedFor) {
  // A body without a length, cut short: nothing proves it whole, so the
  // cache records nothing, and the next run checks the file by HEAD and
  // fetches it again.
  auto content = Content(50000);
  CloseDelimited service(content, 20000);
  WriteFile(Dest("other"), "x");  // the listing is not empty
  ASSERT_TRUE(dl_->Download({{service.URL("/cut.tar.gz")}}, dest_.Path(), 1, 1, false));
  EXPECT_FALSE(Recorded(Dest("cut.tar.gz")).second);
  ASSERT_TRUE(dl_->Download({{service.URL("/cut.tar.gz")}}, dest_.Path(), 1, 1, false));
  EXPECT_EQ(service.gets, 2);
}

TEST_F(SizeCache, EntriesOfMissingFilesAreForgotten) {
  Serve("/a.tar.gz", 12);
  Serve("/keep", 3);
  Record(Dest("a.tar.gz"), 12);
  WriteFile(Dest("keep"), "abc");
  // a.tar.gz is missing: fetched again, and its entry is that of the new copy.
  ASSERT_TRUE(dl_->Download({{URL("/a.tar.gz")}, {URL("/keep")}}, dest_.Path(), 1, 1, false));
  EXPECT_EQ(server_->Requests("GET", "/a.tar.gz"), 1);
  EXPECT_EQ(Recorded(Dest("a.tar.gz")), std::make_pair(std::int64_t{12}, true));
  // A current file found by its local size gets no entry it was not written with.
  EXPECT_FALSE(Recorded(Dest("keep")).second);
}

// The file holds the very bytes that the JSON library's CBOR encoder gives
// the same map: keys in byte order, every head (map, text, integer) in its
// shortest form, whatever the count, the path length or the size; entries
// below a transient directory left out.
TEST_F(SizeCache, TheFileIsTheCanonicalEncodingOfTheMap) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  const std::vector<std::int64_t> sizes = {
      0,    23, 24,  255, 256,  65535, 65536,  1LL << 32, (1LL << 32) - 1,
      kMax, -1, -24, -25, -256, -257,  -65537, kMin};
  const std::vector<std::size_t> pathLengths = {1, 22, 23, 24, 254, 255, 256, 65536};
  for (std::size_t entries : {0u, 1u, 23u, 24u, 255u, 256u, 65536u}) {
    SCOPED_TRACE(entries);
    CachedDownloader writer(NewHttpClient());
    writer.sizeCacheAdd("/run/dry/left-out", 7);
    writer.AddTransientDir("/run/dry");
    nlohmann::json expected = nlohmann::json::object();
    // Inserted from the end so that no order of insertion helps.
    for (std::size_t i = entries; i-- > 0;) {
      std::string path = "/d/" + std::to_string(i);
      if (i < pathLengths.size()) path.resize(std::max(path.size(), pathLengths[i]), 'p');
      const std::int64_t size = sizes[i % sizes.size()];
      writer.sizeCacheAdd(path, size);
      expected[path] = size;
    }
    ASSERT_TRUE(writer.saveSizeCache(CachePath()));
    const auto bytes = nlohmann::json::to_cbor(expected);
    EXPECT_EQ(ReadFile(CachePath()), std::string(bytes.begin(), bytes.end()));
  }
}

// A pass that finds every size as recorded writes no new cache (no sync of
// the disk per batch); a changed size is saved.
TEST_F(SizeCache, ABatchThatChangesNoSizeLeavesTheFileAsItIs) {
  Serve("/a.tar.gz", 10);
  ASSERT_TRUE(dl_->Download({{URL("/a.tar.gz")}}, dest_.Path(), 1, 1, false));
  struct stat before {};
  ASSERT_EQ(::stat(CachePath().c_str(), &before), 0);
  ASSERT_TRUE(dl_->Download({{URL("/a.tar.gz")}}, dest_.Path(), 1, 1, false));
  struct stat after {};
  ASSERT_EQ(::stat(CachePath().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  Serve("/a.tar.gz", 12);
  ASSERT_TRUE(dl_->Download({{URL("/a.tar.gz")}}, dest_.Path(), 1, 1, false));
  EXPECT_EQ(Recorded(Dest("a.tar.gz")), std::make_pair(std::int64_t{12}, true));
}

TEST_F(SizeCache, EmptyBatchStillSavesTheCache) {
  ASSERT_TRUE(dl_->Download({}, dest_.Path(), 1, 1, false));
  EXPECT_TRUE(Exists(CachePath()));
}

}  // namespace
}  // namespace getter::testing
