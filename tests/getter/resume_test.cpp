// Resuming and temporary files against services and disks that do not
// behave: answers that do not continue the bytes we hold, partial files
// that vanish or were put there by someone else, names that collide with
// the engine's own temporaries.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>

#include "fixture.h"
#include "getter/cached_downloader.h"
#include "getter/transport.h"
#include "project/project.h"
#include "scripted_service.h"

namespace getter::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr std::size_t kSize = 559605;
constexpr std::size_t kCut = 200000;
const std::string kETag = "\"e1\"";
const std::string kDate = "Tue, 15 Dec 2026 10:00:00 GMT";

// The honest answers to a GET of `content`: the whole file, or the rest
// after the offset of a "bytes=N-" range.
std::string Honest(const ScriptedRequest& req, const std::string& content,
                   const std::string& validator = kETag) {
  if (!req.range.empty()) {
    std::size_t from = std::stoul(req.range.substr(6));
    return Answer(
        206,
        {"ETag: " + validator,
         fmt::format("Content-Range: bytes {}-{}/{}", from, content.size() - 1, content.size()),
         fmt::format("Content-Length: {}", content.size() - from)},
        content.substr(from));
  }
  return Answer(200, {"ETag: " + validator, fmt::format("Content-Length: {}", content.size())},
                content);
}

// The first answer promises the whole file and breaks off after kCut bytes.
std::string CutFirst(const std::string& content, const std::vector<std::string>& validators) {
  std::vector<std::string> headers = validators;
  headers.push_back(fmt::format("Content-Length: {}", content.size()));
  return Answer(200, headers, content.substr(0, kCut));
}

class Resume : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(e2e::MakeTempDir("resume-dest", dest_)); }
  std::string Dest(const std::string& name) const { return dest_.Path() + "/" + name; }
  util::Status Fetch(ScriptedService& service, int retries = 4) {
    return dl_->Download({{service.URL("/f.tar.gz")}}, dest_.Path(), 1, retries, false);
  }

  util::TempDir dest_;
  std::shared_ptr<CachedDownloader> dl_ = NewCachedDownloader(NewHttpClient());
  const std::string content_ = Content(kSize);
};

// Each answer that does not continue the bytes we hold, or does not finish
// the file, is never stored as the file.
TEST_F(Resume, HostileAnswersAreNeverStoredAsTheFile) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string&)> second;  // the answer to the resume
    bool restarts;  // the third request asks for the whole file again
  };
  const std::string& c = content_;
  std::vector<Case> cases = {
      {"length disagrees with its range",
       [](const std::string& c) {
         return Answer(206,
                       {"ETag: " + kETag,
                        fmt::format("Content-Range: bytes {}-{}/{}", kCut, c.size() - 1, c.size()),
                        fmt::format("Content-Length: {}", c.size() - kCut - 1000)},
                       c.substr(kCut, c.size() - kCut - 1000));
       },
       true},
      {"chunked range cut short",
       [](const std::string& c) {
         return Answer(206,
                       {"ETag: " + kETag, "Transfer-Encoding: chunked",
                        fmt::format("Content-Range: bytes {}-{}/{}", kCut, c.size() - 1, c.size())},
                       Chunked({c.substr(kCut, 1000)}));
       },
       false},
      {"range of a longer file under the same validator",
       [](const std::string& c) {
         std::string spliced = c + std::string(40000, 'z');
         return Answer(206,
                       {"ETag: " + kETag,
                        fmt::format("Content-Range: bytes {}-{}/{}", kCut, spliced.size() - 1,
                                    spliced.size()),
                        fmt::format("Content-Length: {}", spliced.size() - kCut)},
                       spliced.substr(kCut));
       },
       true},
      {"range that starts elsewhere",
       [](const std::string& c) {
         return Answer(
             206,
             {"ETag: " + kETag,
              fmt::format("Content-Range: bytes {}-{}/{}", kCut + 5, c.size() - 1, c.size()),
              fmt::format("Content-Length: {}", c.size() - kCut - 5)},
             c.substr(kCut + 5));
       },
       true},
  };
  (void)c;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ScriptedService service([&](const ScriptedRequest& req) {
      if (req.index == 0) return CutFirst(content_, {"ETag: " + kETag});
      if (req.index == 1) return tc.second(content_);
      return Honest(req, content_);
    });
    ASSERT_TRUE(service.Started());
    ASSERT_TRUE(Fetch(service));
    EXPECT_TRUE(ReadFile(Dest("f.tar.gz")) == content_);
    auto requests = service.Requests();
    ASSERT_GE(requests.size(), 3u);
    EXPECT_EQ(requests[1].range, fmt::format("bytes={}-", kCut));
    if (tc.restarts) {
      EXPECT_EQ(requests[2].range, "");
    } else {
      EXPECT_EQ(requests[2].range, fmt::format("bytes={}-", kCut + 1000));
    }
    EXPECT_THAT(ListDir(dest_.Path()), ::testing::ElementsAre("f.tar.gz"));
    fs::remove(Dest("f.tar.gz"));
  }
}

TEST_F(Resume, ASuccessWithoutContentIsAFailedAttempt) {
  ScriptedService service([&](const ScriptedRequest& req) {
    if (req.index == 0) return Answer(204, {});
    return Honest(req, content_);
  });
  ASSERT_TRUE(Fetch(service));
  EXPECT_TRUE(ReadFile(Dest("f.tar.gz")) == content_);
  EXPECT_EQ(service.Requests().size(), 2u);
  // Every request names the client, so proxies and the service's logs can
  // tell it.
  for (const auto& req : service.Requests())
    EXPECT_EQ(req.userAgent, "vntl-offline-downloader/" + std::string(project::Version()));

  // Alone, it fails the item: no empty file passes for the archive.
  fs::remove(Dest("f.tar.gz"));
  ScriptedService empty([&](const ScriptedRequest&) { return Answer(204, {}); });
  auto st = Fetch(empty, 2);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr("bad status code: 204"));
  EXPECT_TRUE(ListDir(dest_.Path()).empty());
}

// If-Range carries a strong validator only: a weak ETag gives way to the
// date, and without a date a broken transfer starts again from zero.
TEST_F(Resume, AWeakETagIsNeverSentBack) {
  struct Case {
    std::vector<std::string> validators;
    std::string ifRange;  // "" : no range asked for
  };
  for (const Case& tc : {Case{{"ETag: W/\"w1\"", "Last-Modified: " + kDate}, kDate},
                         Case{{"ETag: W/\"w1\""}, ""}, Case{{"ETag: " + kETag}, kETag}}) {
    SCOPED_TRACE(tc.validators.front());
    ScriptedService service([&](const ScriptedRequest& req) {
      if (req.index == 0) return CutFirst(content_, tc.validators);
      return Honest(req, content_, tc.ifRange.empty() ? "W/\"w1\"" : tc.ifRange);
    });
    ASSERT_TRUE(Fetch(service));
    EXPECT_TRUE(ReadFile(Dest("f.tar.gz")) == content_);
    auto requests = service.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].ifRange, tc.ifRange);
    EXPECT_EQ(requests[1].range, tc.ifRange.empty() ? "" : fmt::format("bytes={}-", kCut));
    fs::remove(Dest("f.tar.gz"));
  }
}

// Resuming continues the very file that holds the bytes: one removed,
// replaced or cut short while the resuming request is on its way makes the
// item start again from zero, never a file of zeros and a tail.
TEST_F(Resume, APartialFileChangedUnderneathIsNotContinued) {
  const std::string part = Dest(".vntl-f.tar.gz.part");
  std::vector<std::pair<const char*, std::function<void()>>> changes = {
      {"removed", [&] { fs::remove(part); }},
      {"replaced by another file",
       [&] {
         WriteFile(part + ".new", content_.substr(0, kCut));
         fs::rename(part + ".new", part);
       }},
      {"cut short", [&] { fs::resize_file(part, kCut / 2); }},
  };
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    ScriptedService service([&](const ScriptedRequest& req) {
      if (req.index == 0) return CutFirst(content_, {"ETag: " + kETag});
      if (req.index == 1) change();
      return Honest(req, content_);
    });
    ASSERT_TRUE(Fetch(service));
    EXPECT_TRUE(ReadFile(Dest("f.tar.gz")) == content_);
    auto requests = service.Requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[2].range, "");
    EXPECT_THAT(ListDir(dest_.Path()), ::testing::ElementsAre("f.tar.gz"));
    fs::remove(Dest("f.tar.gz"));
  }
}

class Temporaries : public ServedTree {
 protected:
  void TearDown() override {
    dl_.reset();
    ServedTree::TearDown();
  }
  // The partial download of an earlier run: the first `have` bytes and the
  // validator file that the service's answer would give.
  void LeavePartial(const std::string& content, std::size_t have) {
    Transport probe(NewHttpClient());
    auto head = probe.Head(URL("/big.tar.gz"));
    ASSERT_TRUE(head && head->etag);
    WriteFile(outside_, content.substr(0, have));
    WriteFile(Dest(".vntl-big.tar.gz.meta"), *head->etag + "\n");
  }
  std::shared_ptr<CachedDownloader> dl_ = NewCachedDownloader(NewHttpClient());
  std::string outside_;  // a file outside the destination
  void SetUp() override {
    ServedTree::SetUp();
    outside_ = root_.Path() + "/outside";
  }
};

// A partial file of an earlier run is continued only when it is a regular
// file with one link, owned by us: another name of a file elsewhere, a
// link or a FIFO is set aside, never written through or read.
TEST_F(Temporaries, OnlyOurOwnPartialFilesAreContinued) {
  const std::size_t size = 3 * 1024 * 1024;
  auto content = Serve("/big.tar.gz", size);
  const std::string part = Dest(".vntl-big.tar.gz.part");
  std::vector<std::pair<const char*, std::function<void()>>> kinds = {
      {"hard link", [&] { ASSERT_EQ(::link(outside_.c_str(), part.c_str()), 0); }},
      {"symlink", [&] { ASSERT_EQ(::symlink(outside_.c_str(), part.c_str()), 0); }},
      {"empty directory", [&] { ASSERT_EQ(::mkdir(part.c_str(), 0700), 0); }},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(part.c_str(), 0600), 0); }},
  };
  for (const auto& [name, make] : kinds) {
    SCOPED_TRACE(name);
    LeavePartial(content, 1024 * 1024);
    make();
    server_->ResetCounters();
    ASSERT_TRUE(dl_->Download({{URL("/big.tar.gz")}}, dest_.Path(), 1, 1, false));
    EXPECT_TRUE(ReadFile(Dest("big.tar.gz")) == content);
    EXPECT_TRUE(ReadFile(outside_) == content.substr(0, 1024 * 1024));
    EXPECT_EQ(server_->Stats().partialAnswers, 0);
    EXPECT_THAT(ListDir(dest_.Path()), ::testing::ElementsAre("big.tar.gz"));
    fs::remove(Dest("big.tar.gz"));
    fs::remove(outside_);
  }

  // A directory that cannot be cleared away fails the item with its name.
  ASSERT_EQ(::mkdir(part.c_str(), 0700), 0);
  WriteFile(part + "/keep", "x");
  WriteFile(Dest(".vntl-big.tar.gz.meta"), "\"x\"\n");
  auto st = dl_->Download({{URL("/big.tar.gz")}}, dest_.Path(), 1, 1, false);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr(part));
  EXPECT_EQ(ReadFile(part + "/keep"), "x");
}

// A FIFO where the validator file belongs is never opened for good: the run
// neither hangs on it nor trusts it.
TEST_F(Temporaries, AFifoValidatorFileIsSetAside) {
  auto content = Serve("/big.tar.gz", 2 * 1024 * 1024);
  WriteFile(Dest(".vntl-big.tar.gz.part"), content.substr(0, 1000));
  ASSERT_EQ(::mkfifo(Dest(".vntl-big.tar.gz.meta").c_str(), 0600), 0);
  ASSERT_TRUE(dl_->Download({{URL("/big.tar.gz")}}, dest_.Path(), 1, 1, false));
  EXPECT_TRUE(ReadFile(Dest("big.tar.gz")) == content);
  EXPECT_EQ(server_->Stats().partialAnswers, 0);
  EXPECT_THAT(ListDir(dest_.Path()), ::testing::ElementsAre("big.tar.gz"));
}

// Names starting with ".vntl-" are the engine's own: a file of the service
// named so is refused, never stored and never taken for a temporary.
TEST_F(Temporaries, ServiceNamesInTheTemporariesNamespaceAreRefused) {
  auto readme = Serve("/abc.md", 100);
  for (const char* rel : {"/.vntl-evil.tar.gz", "/.vntl-abc.md.part", "/x/.vntl-abc.md.meta"}) {
    SCOPED_TRACE(rel);
    Serve(rel, 50, 'z');
    auto st = dl_->Download({{URL("/abc.md")}, {URL(rel)}}, dest_.Path(), 1, 1, false);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Message(), HasSubstr(URL(rel)));
    EXPECT_EQ(server_->Requests("GET", rel), 0);
    EXPECT_EQ(ReadFile(Dest("abc.md")), readme);
  }
  // Other ".vntl-" names in the destination (a run's lock, a staging
  // directory) are not the engine's to remove.
  WriteFile(Dest(".vntl-lock"), "123\n");
  ASSERT_EQ(::mkdir(Dest(".vntl-rules").c_str(), 0700), 0);
  ASSERT_TRUE(dl_->Download({{URL("/abc.md")}}, dest_.Path(), 1, 1, false));
  EXPECT_THAT(ListDir(dest_.Path()), ::testing::ElementsAre(".vntl-lock", ".vntl-rules", "abc.md"));
}

// Files renamed into place reach stable storage before the batch returns,
// also when another item failed.
TEST_F(Temporaries, AFailedBatchFlushesWhatItRenamed) {
  Serve("/ok.txt", 100);
  auto st = dl_->Download({{URL("/ok.txt")}, {URL("/missing.txt")}}, dest_.Path(), 2, 1, false);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Exists(Dest("ok.txt")));
  EXPECT_EQ(dl_->Flushes(), 1);
  // A batch that renamed nothing has nothing to flush.
  ASSERT_FALSE(dl_->Download({{URL("/missing.txt")}}, dest_.Path(), 1, 1, false));
  EXPECT_EQ(dl_->Flushes(), 1);
}

}  // namespace
}  // namespace getter::testing
