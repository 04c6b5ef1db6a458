// Files that change in place are asked for with a conditional GET carrying
// the validator of the copy held: the service's 304 keeps the copy as it is,
// its 200 replaces it, and a copy that changed since it arrived is asked
// for with a plain GET.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <fstream>

#include "fixture.h"
#include "getter/validator_store.h"
#include "util/sha256sums.h"

namespace getter::testing {
namespace {

using tools::Fault;

struct Copy {
  ino_t ino = 0;
  std::int64_t mtimeNs = 0;
};

Copy copyAt(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return {st.st_ino,
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// Sets the modification time of `path` to `seconds` after the epoch.
void setMtime(const std::string& path, std::time_t seconds) {
  const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

class Conditional : public CachingEngine {
 protected:
  // One file that changes in place, fetched into the destination.
  util::Status Fetch() {
    return dl_->Download({{.URL = URL("/cp.json"), .SkipCache = true}}, dest_.Path(), 2, 2, false);
  }
  std::string Store() const { return Dest(std::string(kValidatorStoreFileName)); }
};

TEST_F(Conditional, AnUnchangedFileIsAnswered304AndNothingIsWritten) {
  // With a strong ETag it goes in If-None-Match; with only a weak one, the
  // Last-Modified date goes in If-Modified-Since.
  for (bool weak : {false, true}) {
    SCOPED_TRACE(weak ? "weak ETag" : "strong ETag");
    server_->SetFault("/cp.json", Fault{.weakETag = weak});
    const std::string content = Serve("/cp.json", 3000, weak ? 'w' : 's');
    setMtime(root_.Path() + "/cp.json", weak ? 1600000000 : 1500000000);
    ASSERT_TRUE(Fetch());
    ASSERT_EQ(ReadFile(Dest("cp.json")), content);
    const Copy before = copyAt(Dest("cp.json"));
    const Copy store = copyAt(Store());
    const std::int64_t current = dl_->Record().Total().current;
    const std::int64_t received = dl_->Record().Total().bytes;
    server_->ResetCounters();

    ASSERT_TRUE(Fetch());
    EXPECT_EQ(server_->RequestLog(), (std::vector<std::string>{"GET /cp.json"}));
    EXPECT_EQ(server_->NotModified("/cp.json"), 1);
    const Copy after = copyAt(Dest("cp.json"));
    EXPECT_EQ(after.ino, before.ino);
    EXPECT_EQ(after.mtimeNs, before.mtimeNs);
    EXPECT_EQ(ReadFile(Dest("cp.json")), content);
    // The store is not written again when nothing changed.
    EXPECT_EQ(copyAt(Store()).ino, store.ino);
    EXPECT_EQ(dl_->Record().Total().current, current + 1);
    EXPECT_EQ(dl_->Record().Total().bytes, received);
  }
  // The store is the program's bookkeeping: the manifest leaves it out.
  ASSERT_TRUE(dl_->WriteManifest(dest_.Path()));
  const std::string manifest = ReadFile(Dest(std::string(util::kManifestFileName)));
  EXPECT_THAT(manifest, ::testing::HasSubstr("  cp.json\n"));
  EXPECT_THAT(manifest, ::testing::Not(::testing::HasSubstr(std::string(kValidatorStoreFileName))));
}

TEST_F(Conditional, AFileRepublishedAtTheSameSizeIsFetched) {
  Serve("/cp.json", 3000, 'a');
  ASSERT_TRUE(Fetch());
  // The same length, other bytes, and another modification time.
  const std::string fresh = Serve("/cp.json", 3000, 'b');
  setMtime(root_.Path() + "/cp.json", 1700000000);
  server_->ResetCounters();

  ASSERT_TRUE(Fetch());
  EXPECT_EQ(ReadFile(Dest("cp.json")), fresh);
  EXPECT_EQ(server_->NotModified("/cp.json"), 0);
  EXPECT_EQ(server_->Requests("HEAD", "/cp.json"), 0);
  EXPECT_EQ(server_->Requests("GET", "/cp.json"), 1);

  // The new copy's validator is the one sent next time.
  server_->ResetCounters();
  ASSERT_TRUE(Fetch());
  EXPECT_EQ(server_->NotModified("/cp.json"), 1);
}

// A copy that is not the one its validator came with is asked for without
// it: otherwise the service's 304 would keep bytes it never sent.
TEST_F(Conditional, ACopyChangedHereIsFetchedWithoutItsValidator) {
  struct Case {
    const char* name;
    void (*change)(const std::string& path);
  };
  const Case cases[] = {
      {"rewritten in place, its time put back",
       [](const std::string& path) {
         struct stat st {};
         ASSERT_EQ(::lstat(path.c_str(), &st), 0);
         {
           std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
           f.seekp(10);
           f.put('#');
         }
         const struct timespec times[2] = {st.st_atim, st.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
       }},
      {"replaced by another file of the same size",
       [](const std::string& path) {
         const std::string other = path + ".other";
         WriteFile(other, Content(3000, 'z'));
         ASSERT_EQ(::rename(other.c_str(), path.c_str()), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string content = Serve("/cp.json", 3000);
    ASSERT_TRUE(Fetch());
    c.change(Dest("cp.json"));
    ASSERT_NE(ReadFile(Dest("cp.json")), content);
    server_->ResetCounters();

    ASSERT_TRUE(Fetch());
    EXPECT_EQ(server_->NotModified("/cp.json"), 0);
    EXPECT_EQ(server_->Requests("GET", "/cp.json"), 1);
    EXPECT_EQ(ReadFile(Dest("cp.json")), content);
  }
}

// Without validators from the service, or with the store switched off
// (no cache directory), every run asks with a plain GET; a copy that came
// back with the same bytes stays as it is.
TEST_F(Conditional, WithoutAValidatorThePlainGetKeepsTheSameBytes) {
  const std::string content = Serve("/cp.json", 3000);
  for (bool storeOff : {false, true}) {
    SCOPED_TRACE(storeOff ? "store off" : "no validators");
    if (storeOff) {
      server_->ClearFaults();
      dl_ = NewCachedDownloader(NewHttpClient());
      ASSERT_TRUE(util::RemoveFile(Store()));
    } else {
      server_->SetFault("/cp.json", Fault{.noValidators = true});
    }
    ASSERT_TRUE(Fetch());
    const Copy before = copyAt(Dest("cp.json"));
    const std::int64_t received = dl_->Record().Total().bytes;
    server_->ResetCounters();
    ASSERT_TRUE(Fetch());
    EXPECT_EQ(server_->NotModified("/cp.json"), 0);
    EXPECT_EQ(server_->Requests("GET", "/cp.json"), 1);
    EXPECT_EQ(dl_->Record().Total().bytes, received + 3000);
    EXPECT_EQ(copyAt(Dest("cp.json")).ino, before.ino);
    EXPECT_EQ(ReadFile(Dest("cp.json")), content);
  }
  EXPECT_FALSE(Exists(Store()));
}

// The validators of the store that a changed copy stands beside are not
// trusted; a store that does not parse holds nothing.
TEST(ValidatorStore, KeepsAValidatorOnlyForTheCopyItCameWith) {
  util::TempDir dir;
  ASSERT_TRUE(e2e::MakeTempDir("validators", dir));
  const std::string file = dir.Path() + "/f";
  WriteFile(file, "abc");
  struct stat st {};
  ASSERT_EQ(::lstat(file.c_str(), &st), 0);
  ValidatorStore store;
  store.Put("sub/f", st, {.etag = "\"e1\"", .lastModified = "Sat, 01 Jan 2022 00:00:00 GMT"});
  ASSERT_TRUE(store.Save(dir.Path() + "/store"));

  ValidatorStore loaded;
  loaded.Load(dir.Path() + "/store");
  auto v = loaded.Lookup("sub/f", st);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(ConditionalHeader(*v), "If-None-Match: \"e1\"");
  EXPECT_EQ(ConditionalHeader({.lastModified = "Sat, 01 Jan 2022 00:00:00 GMT"}),
            "If-Modified-Since: Sat, 01 Jan 2022 00:00:00 GMT");
  EXPECT_FALSE(loaded.Changed());
  struct stat other = st;
  for (auto change :
       {+[](struct stat& s) { s.st_size += 1; }, +[](struct stat& s) { s.st_ino += 1; },
        +[](struct stat& s) { s.st_mtim.tv_nsec += 1; },
        +[](struct stat& s) { s.st_ctim.tv_sec += 1; }, +[](struct stat& s) { s.st_dev += 1; }}) {
    other = st;
    change(other);
    EXPECT_FALSE(loaded.Lookup("sub/f", other).has_value());
  }
  // A header that would break the request line is never kept.
  loaded.Put("sub/f", st, {.etag = "\"e\r\nX-Evil: 1\""});
  EXPECT_FALSE(loaded.Lookup("sub/f", st).has_value());

  std::ofstream(dir.Path() + "/store", std::ios::trunc) << "{\"format\":1,\"files\":[";
  loaded.Load(dir.Path() + "/store");
  EXPECT_FALSE(loaded.Lookup("sub/f", st).has_value());
}

}  // namespace
}  // namespace getter::testing
