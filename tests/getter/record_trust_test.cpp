// What the record of hashed files may and may not vouch for: it spares a
// read only when it says a file holds the digest asked for, a mismatch is
// read to be sure, a damaged copy stays until a whole new one replaces it,
// a file changed in place with its time put back is not trusted, and the
// record names files relative to the destination and forgets those gone.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "getter/cached_downloader.h"
#include "getter/hash_record.h"
#include "util/fs.h"

namespace getter::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using Trust = CachingEngine;

// Changes the byte at `at` of the file at `path` in place, then puts its
// modification time back, as `touch -d` would.
void changeByteKeepingTime(const std::string& path, std::streamoff at, char byte) {
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  // The change lands after the clock moved on from the file's last status
  // change: only the change time can tell it.
  const std::string probe = path + ".probe";
  for (int i = 0; i < 2000; ++i) {
    { std::ofstream(probe) << i; }
    struct stat p {};
    ASSERT_EQ(::stat(probe.c_str(), &p), 0);
    if (p.st_ctim.tv_sec != before.st_ctim.tv_sec || p.st_ctim.tv_nsec != before.st_ctim.tv_nsec)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ::unlink(probe.c_str());
  {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(at);
    f.put(byte);
  }
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Sets the digest that the record keeps for `path` to `digest`, the rest of
// its entry unchanged: a record written whole that says something else.
void recordDigest(const std::string& dest, const std::string& path, const std::string& digest) {
  const std::string file = dest + "/" + std::string(kHashRecordFileName);
  HashRecord record;
  record.SetRoot(dest);
  record.Load(file);
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  ASSERT_TRUE(record.Lookup(path, st)) << "no entry for " << path;
  record.Put(path, st, digest);
  ASSERT_TRUE(record.Save(file));
}

// One hexadecimal digit of the digest changed in the record's text on disk.
void damageRecordLine(const std::string& dest, const std::string& name) {
  const std::string file = dest + "/" + std::string(kHashRecordFileName);
  std::string text = ReadFile(file);
  const auto at = text.find(" " + name + "\n");
  ASSERT_NE(at, std::string::npos) << text;
  const auto line = text.rfind('\n', at) + 1;
  text[line + 10] = text[line + 10] == '0' ? '1' : '0';
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

// A record that says a good archive holds another digest, while the
// service fails for that archive: get --verify reads the archive, finds it
// whole and keeps it; an archive that really is damaged is asked for again
// and stays where it is until a whole new copy can replace it.
TEST_F(Trust, ARecordThatSaysMismatchIsCheckedByReadingAndNothingIsRemovedFirst) {
  struct Case {
    const char* name;
    bool damageArchive;
    bool rewriteRecord;  // else one digit changed in the record's text
  };
  for (const Case& c : {Case{"a digit changed in the record's line", false, false},
                        Case{"a record written whole with another digest", false, true},
                        Case{"a damaged archive", true, false}}) {
    SCOPED_TRACE(c.name);
    util::TempDir dest;
    ASSERT_TRUE(e2e::MakeTempDir("trust-dest", dest));
    const std::string content = Serve("/p.tar.gz", 50000);
    const DownloadSlice batch{{.URL = URL("/p.tar.gz"), .Sha256 = Sha256Hex(content)}};
    const std::string path = dest.Path() + "/p.tar.gz";
    {
      auto first = NewCachedDownloader(NewHttpClient());
      first->SetCacheDir(dest.Path());
      ASSERT_TRUE(first->Download(batch, dest.Path(), 1, 1, false));
    }
    if (c.damageArchive) {
      changeByteKeepingTime(path, 100, '#');
    } else if (c.rewriteRecord) {
      recordDigest(dest.Path(), path, std::string(64, 'a'));
    } else {
      damageRecordLine(dest.Path(), "p.tar.gz");
    }
    const std::string held = ReadFile(path);
    server_->SetFault("/p.tar.gz", {.status = 503});
    server_->ResetCounters();
    auto again = NewCachedDownloader(NewHttpClient());
    again->SetCacheDir(dest.Path());
    // The service's failure fails the run, whatever is on disk.
    EXPECT_FALSE(again->Download(batch, dest.Path(), 1, 1, false));
    EXPECT_EQ(again->BytesVerified(), 50000);  // read to be sure
    if (c.damageArchive) {
      EXPECT_EQ(server_->Requests("GET", "/p.tar.gz"), 1);
    }
    ASSERT_TRUE(Exists(path));
    EXPECT_TRUE(ReadFile(path) == held);
    server_->ClearFaults();
  }
}

// A byte changed in place at the same size, with the modification time put
// back, is not taken on the record's word: the manifest reads it, finds it
// is not what was written and leaves it out; --verify repairs it.
TEST_F(Trust, AChangeInPlaceWithTheTimePutBackIsNotTrusted) {
  const std::string content = Serve("/p.tar.gz", 40000);
  const DownloadSlice batch{{.URL = URL("/p.tar.gz"), .Sha256 = Sha256Hex(content)}};
  ASSERT_TRUE(dl_->Download(batch, dest_.Path(), 1, 1, false));
  dl_.reset();
  changeByteKeepingTime(Dest("p.tar.gz"), 20000, '#');
  std::string changed = content;
  changed[20000] = '#';

  auto manifest = NewCachedDownloader(NewHttpClient());
  manifest->SetCacheDir(dest_.Path());
  ASSERT_TRUE(manifest->WriteManifest(dest_.Path()));
  EXPECT_EQ(manifest->BytesVerified(), 40000);
  EXPECT_THAT(ReadFile(Dest("SHA256SUMS")), Not(HasSubstr("p.tar.gz")));
  manifest.reset();

  changeByteKeepingTime(Dest("p.tar.gz"), 30000, '%');
  server_->ResetCounters();
  auto again = NewCachedDownloader(NewHttpClient());
  again->SetCacheDir(dest_.Path());
  ASSERT_TRUE(again->Download(batch, dest_.Path(), 1, 1, false));
  EXPECT_EQ(server_->Requests("GET", "/p.tar.gz"), 1);
  EXPECT_TRUE(ReadFile(Dest("p.tar.gz")) == content);
}

// Damage the record cannot see (a byte flipped, then the record rewritten
// to vouch for the file as it now is, as bit rot below the file system
// would leave it): a --verify run takes the record's word and keeps the
// file; a run that reads every archive finds the damage and replaces the
// file with a whole new copy.
TEST_F(Trust, ReadingEveryArchiveRepairsDamageTheRecordVouchesFor) {
  for (const bool readEvery : {false, true}) {
    SCOPED_TRACE(readEvery ? "every archive read" : "the record trusted");
    util::TempDir dest;
    ASSERT_TRUE(e2e::MakeTempDir("trust-all", dest));
    const std::string content = Serve("/p.tar.gz", 30000);
    const DownloadSlice batch{{.URL = URL("/p.tar.gz"), .Sha256 = Sha256Hex(content)}};
    const std::string path = dest.Path() + "/p.tar.gz";
    {
      auto first = NewCachedDownloader(NewHttpClient());
      first->SetCacheDir(dest.Path());
      ASSERT_TRUE(first->Download(batch, dest.Path(), 1, 1, false));
    }
    changeByteKeepingTime(path, 15000, '#');
    {
      // The record vouches for the file as it now is.
      const std::string file = dest.Path() + "/" + std::string(kHashRecordFileName);
      HashRecord record;
      record.SetRoot(dest.Path());
      record.Load(file);
      struct stat st {};
      ASSERT_EQ(::lstat(path.c_str(), &st), 0);
      record.Put(path, st, Sha256Hex(content));
      ASSERT_TRUE(record.Save(file));
    }
    const std::uint64_t inode = [&] {
      struct stat st {};
      return ::lstat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_ino) : 0;
    }();
    server_->ResetCounters();
    auto again = NewCachedDownloader(NewHttpClient());
    again->SetCacheDir(dest.Path());
    again->SetReadEveryArchive(readEvery);
    ASSERT_TRUE(again->Download(batch, dest.Path(), 1, 1, false));
    EXPECT_EQ(again->BytesVerified(), readEvery ? 30000 : 0);
    EXPECT_EQ(server_->Requests("GET", "/p.tar.gz"), readEvery ? 1 : 0);
    EXPECT_EQ(ReadFile(path) == content, readEvery);
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    // A new copy renamed over the damaged one, never the old file rewritten.
    EXPECT_EQ(static_cast<std::uint64_t>(st.st_ino) != inode, readEvery);
  }
}

// A file without a digest to check (a README, a binary) changed in place at
// its size is not what the program wrote: the next run fetches it again
// though its size matches, and only the new copy's digest is recorded and
// listed. While the service fails for it, it stays as it is, is left out
// of the manifest, and is still known damaged by the run after.
TEST_F(Trust, AFileChangedInPlaceIsFetchedAgainAndNeverListedDamaged) {
  for (bool failing : {false, true}) {
    SCOPED_TRACE(failing ? "the service failing" : "the service answering");
    util::TempDir dest;
    ASSERT_TRUE(e2e::MakeTempDir("trust-dest", dest));
    const std::string content = Serve("/README.md", 30000);
    const DownloadSlice batch{{.URL = URL("/README.md")}};
    const std::string path = dest.Path() + "/README.md";
    auto engine = [&] {
      auto e = NewCachedDownloader(NewHttpClient());
      e->SetCacheDir(dest.Path());
      e->SetHashEverything(true);
      return e;
    };
    {
      auto first = engine();
      ASSERT_TRUE(first->Download(batch, dest.Path(), 1, 1, false));
      ASSERT_TRUE(first->WriteManifest(dest.Path()));
    }
    changeByteKeepingTime(path, 15000, '#');
    std::string changed = content;
    changed[15000] = '#';
    ASSERT_TRUE(ReadFile(path) == changed);
    server_->ResetCounters();
    if (failing) {
      server_->SetFault("/README.md", {.status = 503});
      for (int run = 0; run < 2; ++run) {
        auto again = engine();
        EXPECT_FALSE(again->Download(batch, dest.Path(), 1, 1, false));
        ASSERT_TRUE(again->WriteManifest(dest.Path()));
        EXPECT_TRUE(ReadFile(path) == changed);
        EXPECT_THAT(ReadFile(dest.Path() + "/SHA256SUMS"), Not(HasSubstr("README.md")));
        EXPECT_THAT(ReadFile(dest.Path() + "/" + std::string(kHashRecordFileName)),
                    Not(HasSubstr(Sha256Hex(changed))));
      }
      EXPECT_EQ(server_->Requests("GET", "/README.md"), 2);  // asked for by each run
      server_->ClearFaults();
      server_->ResetCounters();
    }
    auto again = engine();
    ASSERT_TRUE(again->Download(batch, dest.Path(), 1, 1, false));
    EXPECT_EQ(server_->Requests("GET", "/README.md"), 1);
    EXPECT_TRUE(ReadFile(path) == content);
    ASSERT_TRUE(again->WriteManifest(dest.Path()));
    EXPECT_THAT(ReadFile(dest.Path() + "/SHA256SUMS"),
                HasSubstr(Sha256Hex(content) + "  README.md\n"));
  }
}

// What the record cannot tell from damage is read, not fetched: a file
// touched (its bytes still those recorded), one put there by a rename (a
// new file at the path) and one never recorded are read once, listed with
// what they hold and recorded.
TEST_F(Trust, FilesTheRecordCannotVouchForAreReadOnceNotFetched) {
  dl_->SetHashEverything(true);
  const std::string content = Serve("/a.txt", 5000);
  const DownloadSlice batch{{.URL = URL("/a.txt")}};
  ASSERT_TRUE(dl_->Download(batch, dest_.Path(), 1, 1, false));
  ASSERT_TRUE(dl_->WriteManifest(dest_.Path()));
  dl_.reset();
  const std::string record = Dest(std::string(kHashRecordFileName));
  const std::string renamed = content.substr(0, 4999) + "!";
  struct Case {
    const char* name;
    std::function<void()> change;
    std::string holds;
  };
  for (const Case& c :
       {Case{"touched",
             [&] { ASSERT_EQ(::utimensat(AT_FDCWD, Dest("a.txt").c_str(), nullptr, 0), 0); },
             content},
        Case{"replaced by a rename",
             [&] {
               WriteFile(Dest("a.new"), renamed);
               ASSERT_EQ(::rename(Dest("a.new").c_str(), Dest("a.txt").c_str()), 0);
             },
             renamed},
        Case{"never recorded", [&] { ASSERT_EQ(::unlink(record.c_str()), 0); }, renamed}}) {
    SCOPED_TRACE(c.name);
    c.change();
    server_->ResetCounters();
    auto again = NewCachedDownloader(NewHttpClient());
    again->SetCacheDir(dest_.Path());
    again->SetHashEverything(true);
    ASSERT_TRUE(again->Download(batch, dest_.Path(), 1, 1, false));
    EXPECT_EQ(server_->Requests("GET", "/a.txt"), 0);
    ASSERT_TRUE(again->WriteManifest(dest_.Path()));
    EXPECT_EQ(again->BytesVerified(), 5000);
    EXPECT_THAT(ReadFile(Dest("SHA256SUMS")), HasSubstr(Sha256Hex(c.holds) + "  a.txt\n"));
    EXPECT_THAT(ReadFile(record), HasSubstr(" a.txt\n"));
  }
}

// However the destination is spelled, a file has one entry, found by every
// spelling.
TEST(HashRecordKeys, EverySpellingOfTheRootGivesOneEntry) {
  util::TempDir dir;
  ASSERT_TRUE(e2e::MakeTempDir("record-keys", dir));
  const std::string file = dir.Path() + "/record";
  const std::string digest(64, 'c');
  struct stat st {};
  st.st_size = 10;
  st.st_ino = 7;
  const std::string absolute = dir.Path() + "/x/dest";
  const std::vector<std::string> roots = {"dest", "./dest/", "../x/dest", absolute,
                                          absolute + "/../dest"};
  HashRecord record;
  for (const auto& root : roots) {
    record.SetRoot(root);
    record.Put(util::JoinPath({root, "v3/2/packages/a.tar.gz"}), st, digest);
    record.Put(root + "/outside/../../elsewhere", st, digest);  // not below the root
  }
  ASSERT_TRUE(record.Save(file));
  const std::string text = ReadFile(file);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;  // the first line and one entry
  EXPECT_THAT(text, HasSubstr(" v3/2/packages/a.tar.gz\n"));
  EXPECT_THAT(text, Not(HasSubstr("elsewhere")));
  HashRecord loaded;
  for (const auto& root : roots) {
    loaded.SetRoot(root);
    loaded.Load(file);
    EXPECT_EQ(loaded.Lookup(root + "/v3/2/packages/a.tar.gz", st), digest) << root;
  }
}

// The entries of files that are gone when a run ends are dropped.
TEST_F(Trust, TheEntriesOfFilesGoneAreDropped) {
  dl_->SetHashEverything(true);
  Serve("/keep.txt", 100);
  Serve("/gone.txt", 100);
  ASSERT_TRUE(dl_->Download({{URL("/keep.txt")}, {URL("/gone.txt")}}, dest_.Path(), 1, 1, false));
  dl_.reset();
  const std::string record = Dest(std::string(kHashRecordFileName));
  ASSERT_THAT(ReadFile(record), HasSubstr(" gone.txt\n"));
  ASSERT_EQ(::unlink(Dest("gone.txt").c_str()), 0);

  auto again = NewCachedDownloader(NewHttpClient());
  again->SetCacheDir(dest_.Path());
  ASSERT_TRUE(again->WriteManifest(dest_.Path()));
  EXPECT_EQ(again->BytesVerified(), 0);
  again.reset();
  EXPECT_THAT(ReadFile(record), HasSubstr(" keep.txt\n"));
  EXPECT_THAT(ReadFile(record), Not(HasSubstr("gone.txt")));
}

// A record in the form of earlier versions counts as nothing recorded: its
// files are read once more, then recorded in the present form.
TEST_F(Trust, ARecordOfTheEarlierFormIsReadAsAbsent) {
  const std::string content = Serve("/p.tar.gz", 3000);
  WriteFile(Dest("p.tar.gz"), content);
  struct stat st {};
  ASSERT_EQ(::stat(Dest("p.tar.gz").c_str(), &st), 0);
  const std::int64_t mtime =
      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  WriteFile(Dest(std::string(kHashRecordFileName)),
            std::string(64, 'b') + " 3000 " + std::to_string(mtime) + " " +
                std::to_string(st.st_ino) + " " + Dest("p.tar.gz") + "\n");
  ASSERT_TRUE(dl_->WriteManifest(dest_.Path()));
  EXPECT_EQ(dl_->BytesVerified(), 3000);
  EXPECT_THAT(ReadFile(Dest("SHA256SUMS")), HasSubstr(Sha256Hex(content) + "  p.tar.gz\n"));
}

// The record is kept without the size cache: a manifest written again
// reads nothing.
TEST_F(ServedTree, TheRecordIsKeptWithoutTheSizeCache) {
  WriteFile(Dest("a.txt"), "some bytes");
  for (std::int64_t expected : {10, 0}) {
    auto engine = NewCachedDownloader(NewHttpClient());
    engine->SetRecordDir(dest_.Path());
    ASSERT_TRUE(engine->WriteManifest(dest_.Path()));
    EXPECT_EQ(engine->BytesVerified(), expected);
  }
  EXPECT_FALSE(Exists(Dest(std::string(kSizeCacheFileName))));
}

}  // namespace
}  // namespace getter::testing

namespace getter::testing {
namespace {

// A directory link the engine wrote through is walked for the manifest;
// one it did not write through is not.
TEST_F(ServedTree, TheManifestListsFilesBelowALinkABatchWroteThrough) {
  util::TempDir store;
  ASSERT_TRUE(e2e::MakeTempDir("manifest-store", store));
  ASSERT_TRUE(util::MakeDirs(Dest("v3/2")));
  ASSERT_TRUE(util::MakeDirs(store.Path() + "/packages"));
  ASSERT_TRUE(util::MakeDirs(store.Path() + "/other"));
  WriteFile(store.Path() + "/other/unrelated.txt", "not the run's");
  ASSERT_EQ(::symlink((store.Path() + "/packages").c_str(), Dest("v3/2/packages").c_str()), 0);
  ASSERT_EQ(::symlink((store.Path() + "/other").c_str(), Dest("other").c_str()), 0);
  const std::string content = Serve("/a.tar.gz", 500);
  auto engine = NewCachedDownloader(NewHttpClient());
  engine->SetHashEverything(true);
  engine->SetRecordDir(dest_.Path());
  ASSERT_TRUE(engine->Download({{URL("/a.tar.gz")}}, Dest("v3/2/packages"), 1, 1, false));
  ASSERT_TRUE(engine->WriteManifest(dest_.Path()));
  const std::string manifest = ReadFile(Dest("SHA256SUMS"));
  EXPECT_THAT(manifest, HasSubstr(Sha256Hex(content) + "  v3/2/packages/a.tar.gz\n"));
  EXPECT_THAT(manifest, Not(HasSubstr("unrelated")));
}

}  // namespace
}  // namespace getter::testing
