#include <gtest/gtest.h>

#include "fixture.h"
#include "getter/cached_downloader.h"

namespace getter::testing {
namespace {

using tools::Fault;

class SizeCache : public ServedTree {
 protected:
  void SetUp() override {
    ServedTree::SetUp();
    dl_->SetCacheDir(dest_.Path());
  }
  void TearDown() override {
    dl_.reset();
    ServedTree::TearDown();
  }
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

  std::shared_ptr<CachedDownloader> dl_ = NewCachedDownloader(NewHttpClient());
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

TEST_F(SizeCache, RecordedSizeEqualToServersKeepsADifferentLocalCopy) {
  Serve("/a.tar.gz", 12);
  WriteFile(Dest("a.tar.gz"), std::string(10, 'x'));
  Record(Dest("a.tar.gz"), 12);
  ASSERT_TRUE(dl_->Download({{URL("/a.tar.gz")}}, dest_.Path(), 1, 1, false));
  EXPECT_EQ(server_->Requests("GET", "/a.tar.gz"), 0);
  EXPECT_EQ(ReadFile(Dest("a.tar.gz")), std::string(10, 'x'));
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
  WriteFile(CachePath(), "\xff\x00garbage not cbor");
  ASSERT_TRUE(dl_->Download({{URL("/a.tar.gz")}}, dest_.Path(), 1, 1, false));
  EXPECT_EQ(Recorded(Dest("a.tar.gz")), std::make_pair(std::int64_t{10}, true));
}

TEST_F(SizeCache, FailedBatchLeavesTheFileAsItWas) {
  Serve("/a.tar.gz", 10);
  Record(Dest("other"), 5);
  auto before = ReadFile(CachePath());
  auto st = dl_->Download({{URL("/a.tar.gz")}, {URL("/missing")}}, dest_.Path(), 1, 1, false);
  ASSERT_FALSE(st);
  EXPECT_EQ(ReadFile(CachePath()), before);
}

TEST_F(SizeCache, EmptyBatchStillSavesTheCache) {
  ASSERT_TRUE(dl_->Download({}, dest_.Path(), 1, 1, false));
  EXPECT_TRUE(Exists(CachePath()));
}

}  // namespace
}  // namespace getter::testing
