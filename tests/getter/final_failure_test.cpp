// Failures that a re-run cannot heal end an item after one attempt and say
// what to do; passing faults are still tried again. And re-runs repair
// what is damaged on disk.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "fixture.h"
#include "getter/batch.h"
#include "getter/cached_downloader.h"
#include "support/e2e.h"

namespace getter::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using tools::Fault;

class Final : public ServedTree {
 protected:
  void TearDown() override {
    dl_.reset();
    ServedTree::TearDown();
  }
  std::shared_ptr<CachedDownloader> dl_ = NewCachedDownloader(NewHttpClient());
};

TEST_F(Final, ClientErrorsEndAnItemAtOnceWithTheirFix) {
  struct Case {
    int status;
    int gets;          // with 3 attempts allowed
    std::string tail;  // the error's last line
  };
  for (const auto& c : std::vector<Case>{
           {404, 1, "The service has no such file: check --base-url and --vntl-version."},
           {403, 1,
            "The service refused the file (status 403): check --base-url, "
            "--outbound-proxy and the proxy variables HTTP_PROXY, HTTPS_PROXY and NO_PROXY."},
           {400, 1, "The service refused the request (status 400): check --base-url."},
           {503, 3, "This command should be safe to re-run."},
           {429, 3, "This command should be safe to re-run."},
           {408, 3, "This command should be safe to re-run."}}) {
    SCOPED_TRACE(c.status);
    const std::string rel = "/f" + std::to_string(c.status);
    Serve(rel, 10);
    server_->SetFault(rel, Fault{.status = c.status});
    auto st = dl_->Download({{URL(rel)}}, dest_.Path(), 1, 3, false);
    ASSERT_FALSE(st);
    EXPECT_EQ(server_->Requests("GET", rel), c.gets);
    EXPECT_THAT(
        st.error().Message(),
        HasSubstr(fmt::format("bad status code: {} when getting {}.\n", c.status, URL(rel))));
    EXPECT_THAT(st.error().Message(), EndsWith("\n" + c.tail));
  }
}

// Before the service has answered once, a refused connection is the command
// line's or the network's fault, or a service being restarted: a few
// attempts (at most --retries), then the fix. Once it has answered, the
// same is a passing fault, tried as often as any.
TEST_F(Final, ARefusedFirstRequestGetsAFewAttemptsAndALaterOneIsRetried) {
  const std::string url = fmt::format("http://127.0.0.1:{}/v3/version.txt", FreePort());
  auto fresh = NewCachedDownloader(NewHttpClient());
  for (auto [retries, attempts] : {std::pair{10, 5}, std::pair{2, 2}}) {
    SCOPED_TRACE(retries);
    auto st = fresh->Download({{url}}, dest_.Path(), 1, retries, false);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Message(),
                EndsWith("\nThe service could not be reached: check --base-url, "
                         "--outbound-proxy and the proxy variables HTTP_PROXY, "
                         "HTTPS_PROXY and NO_PROXY."));
    ASSERT_FALSE(fresh->Record().failures.empty());
    EXPECT_EQ(fresh->Record().failures.back().attempts, attempts);
  }

  Serve("/ok", 10);
  ASSERT_TRUE(fresh->Download({{URL("/ok")}}, dest_.Path(), 1, 5, false));
  auto st = fresh->Download({{url}}, dest_.Path(), 1, 3, false);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), EndsWith("\nThis command should be safe to re-run."));
  EXPECT_EQ(fresh->Record().failures.back().attempts, 3);
}

// A service that comes up on its port after the run's first connection was
// refused (a cron run during a restart): a later attempt gets the file. The
// service starts when the engine tells of its first retry.
TEST_F(Final, AServiceThatComesUpAfterARefusedFirstRequestIsReached) {
  const int port = FreePort();
  const std::string content = Serve("/v3/version.txt", 12);
  std::unique_ptr<tools::SyncServer> late;
  bool started = false;
  std::vector<std::string> notes;
  dl_->SetNotes(
      [&](std::string_view line) {
        notes.emplace_back(line);
        if (late) return;
        late = std::make_unique<tools::SyncServer>(root_.Path(), 4);
        started = late->Start(port);
      },
      true, false);
  auto st = dl_->Download({{fmt::format("http://127.0.0.1:{}/v3/version.txt", port)}}, dest_.Path(),
                          1, 10, false);
  ASSERT_TRUE(started);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(ReadFile(Dest("version.txt")), content);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_THAT(notes[0], HasSubstr("in 0.2s: attempt 1 of 5 failed: Get"));
  EXPECT_EQ(late->Requests("GET", "/v3/version.txt"), 1);
  dl_.reset();
  late->Stop();
}

// A file missing once the service has served another in the run was named
// by what it served (the index names the checkpoint files): the advice is
// to come back later, not to check the command line. A run whose first
// answer is the 404 still points at --base-url and --vntl-version.
TEST_F(Final, AFileMissingAfterTheServiceAnsweredIsToComeBackLater) {
  Serve("/v3/checkpoints.json", 10);
  auto first = NewCachedDownloader(NewHttpClient());
  auto st = first->Download({{URL("/v3/gone.json")}}, dest_.Path(), 1, 3, false);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(),
              EndsWith("\nThe service has no such file: check --base-url and --vntl-version."));

  ASSERT_TRUE(dl_->Download({{URL("/v3/checkpoints.json")}}, dest_.Path(), 1, 3, false));
  server_->ResetCounters();
  st = dl_->Download({{URL("/v3/gone.json")}, {URL("/v3/gone2.json")}}, dest_.Path(), 2, 3, false);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(),
              EndsWith("\nThe service named this file but does not have it now: run again later."));
  EXPECT_THAT(st.error().Message(), Not(HasSubstr("--vntl-version")));
  EXPECT_EQ(server_->Requests("GET", "/v3/gone.json"), 1);
}

// A small file system of its own at `dir` (tmpfs, `options` such as
// "size=64k"), unmounted when the object goes; Mounted() is false where
// the test may not mount one.
class SmallFileSystem {
 public:
  SmallFileSystem(std::string dir, unsigned long flags, const std::string& options)
      : dir_(std::move(dir)) {
    mounted_ = ::mount("tmpfs", dir_.c_str(), "tmpfs", flags, options.c_str()) == 0;
  }
  ~SmallFileSystem() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;
  bool Mounted() const { return mounted_; }

 private:
  std::string dir_;
  bool mounted_ = false;
};

// A destination whose file system is full or read-only ends the item after
// one attempt, with the file system named and what to do; no retry fetches
// the file again.
TEST_F(Final, AFullOrReadOnlyDestinationEndsTheItemAtOnce) {
  struct Case {
    const char* name;
    unsigned long flags;
    std::string tail;  // the error's last line, after the mount point
  };
  Serve("/big.tar.gz", 300000);
  for (const auto& c : std::vector<Case>{{"full", 0, ": free space on it, then run again."},
                                         {"read-only", MS_RDONLY,
                                          " is read-only: make it writable (or choose another "
                                          "--destination), then run again."}}) {
    SCOPED_TRACE(c.name);
    util::TempDir mnt;
    ASSERT_TRUE(e2e::MakeTempDir("small-fs", mnt));
    SmallFileSystem small(mnt.Path(), c.flags, "size=64k");
    if (!small.Mounted())
      GTEST_SKIP() << "cannot mount a small file system here (" << std::strerror(errno)
                   << "): needs root or CAP_SYS_ADMIN";
    const std::string at = fs::canonical(mnt.Path()).string();
    server_->ResetCounters();
    auto dl = NewCachedDownloader(NewHttpClient());
    auto st = dl->Download({{URL("/big.tar.gz")}}, mnt.Path(), 1, 5, false);
    ASSERT_FALSE(st);
    EXPECT_EQ(server_->Requests("GET", "/big.tar.gz"), 1);
    EXPECT_THAT(st.error().Message(), EndsWith(at + c.tail));
    EXPECT_THAT(st.error().Message(), Not(HasSubstr("safe to re-run")));
  }
}

// A cause that every transfer shares ends the batch after one item's
// attempts, not every item's: once every slot's transfer has failed so,
// no new item starts and one is tried alone at the growing waits.
class SharedCause : public Final {
 protected:
  static constexpr int kGood = 10, kFiles = 40, kSlots = 4, kRetries = 4;

  // kFiles files, the first kGood served, the others answered by a
  // connection closed before the first byte of the body.
  DownloadSlice ServeDying() {
    DownloadSlice batch;
    for (int i = 0; i < kFiles; ++i) {
      const std::string rel = fmt::format("/p{:02}.tar.gz", i);
      Serve(rel, 1000);
      if (i >= kGood) server_->SetFault(rel, Fault{.dropAfterBytes = 0});
      batch.push_back({URL(rel)});
    }
    return batch;
  }
  int DyingGets() {
    int gets = 0;
    for (int i = kGood; i < kFiles; ++i)
      gets += server_->Requests("GET", fmt::format("/p{:02}.tar.gz", i));
    return gets;
  }
};

TEST_F(SharedCause, AServiceThatStopsAnsweringEndsTheBatchAfterOneProbe) {
  auto batch = ServeDying();
  std::vector<std::string> notes;
  dl_->SetNotes([&](std::string_view line) { notes.emplace_back(line); }, false, false);
  auto st = dl_->Download(batch, dest_.Path(), kSlots, kRetries, false);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(),
              EndsWith("\nThe service stopped answering after 10 files: run the same command "
                       "again when it is back."));
  EXPECT_THAT(st.error().Message(), Not(HasSubstr("safe to re-run")));
  for (int i = 0; i < kGood; ++i) EXPECT_TRUE(fs::exists(Dest(fmt::format("p{:02}.tar.gz", i))));
  // The slots' first attempts (and the items started while they failed,
  // more when good files placed meanwhile reset the count, or a loaded
  // machine lets an early item's wait end first), then one item's
  // remaining attempts: not every item's (kFiles - kGood) * kRetries.
  EXPECT_LE(DyingGets(), 4 * kSlots + kRetries);
  const PhaseTally total = dl_->Record().Total();
  EXPECT_EQ(total.fetched, kGood);
  EXPECT_GE(total.notTried, kFiles - kGood - 4 * kSlots);
  EXPECT_EQ(total.fetched + total.failed + total.notTried, kFiles);
  EXPECT_THAT(notes, Contains(HasSubstr("The service is not answering (")));
}

// The service comes back while the probe waits: the batch goes on with
// every item.
TEST_F(SharedCause, AServiceThatComesBackWhileProbedIsUsedAgain) {
  auto batch = ServeDying();
  std::vector<std::string> notes;
  dl_->SetNotes(
      [&](std::string_view line) {
        notes.emplace_back(line);
        if (line.find("is not answering") != std::string_view::npos) server_->ClearFaults();
      },
      false, false);
  auto st = dl_->Download(batch, dest_.Path(), kSlots, kRetries, false);
  ASSERT_TRUE(st) << st.error().Message();
  for (int i = 0; i < kFiles; ++i)
    EXPECT_EQ(fs::file_size(Dest(fmt::format("p{:02}.tar.gz", i))), 1000u);
  EXPECT_THAT(notes, Contains("The service answers again: going on."));
}

// A full destination: once the slots' items have failed for want of room,
// the batch ends (an item gets one attempt at a full file system) with the
// file system named, no new item started and the temporaries it could not
// finish gone. Files placed stay.
TEST_F(SharedCause, AFullDestinationEndsTheBatchAfterOneProbeAndLeavesNoTemporaries) {
  util::TempDir mnt;
  ASSERT_TRUE(e2e::MakeTempDir("full-fs", mnt));
  SmallFileSystem small(mnt.Path(), 0, "size=64k");
  if (!small.Mounted())
    GTEST_SKIP() << "cannot mount a small file system here (" << std::strerror(errno)
                 << "): needs root or CAP_SYS_ADMIN";
  DownloadSlice batch;
  for (int i = 0; i < kFiles; ++i) {
    const std::string rel = fmt::format("/f{:02}.tar.gz", i);
    Serve(rel, 8000);
    batch.push_back({URL(rel)});
  }
  auto st = dl_->Download(batch, mnt.Path(), kSlots, kRetries, false);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), EndsWith(": free space on it, then run again."));
  int placed = 0;
  for (const auto& entry : fs::directory_iterator(mnt.Path())) {
    EXPECT_THAT(entry.path().filename().string(), Not(HasSubstr(".vntl-")));
    if (entry.path().filename().string().starts_with("f")) {
      EXPECT_EQ(entry.file_size(), 8000u);
      ++placed;
    }
  }
  EXPECT_GT(placed, 0);
  int gets = 0;
  for (int i = 0; i < kFiles; ++i)
    gets += server_->Requests("GET", fmt::format("/f{:02}.tar.gz", i));
  EXPECT_LE(gets, placed + 2 * kSlots);
  EXPECT_GT(dl_->Record().Total().notTried, 0);
}

TEST(FinalStorageFailure, NamesTheFileSystemAndWhatToDo) {
  util::TempDir dir;
  ASSERT_TRUE(e2e::MakeTempDir("storage", dir));
  struct Case {
    int errnum;
    std::string want;  // "" for an error worth another attempt
  };
  for (const auto& c : std::vector<Case>{{ENOSPC, "No space is left on the file system at /"},
                                         {EDQUOT, "The disk quota on the file system at /"},
                                         {EROFS, "is read-only: make it writable"},
                                         {EIO, ""},
                                         {ENOENT, ""}}) {
    SCOPED_TRACE(c.errnum);
    const auto err = util::Error::Wrap(
        "Get \"http://x/a\"", util::Error::System("write", dir.Path() + "/.vntl-a.part", c.errnum));
    const std::string hint = FinalStorageFailure(err, dir.Path());
    if (c.want.empty()) {
      EXPECT_EQ(hint, "");
    } else {
      EXPECT_THAT(hint, HasSubstr(c.want));
      EXPECT_THAT(hint, EndsWith("then run again."));
    }
  }
}

TEST(FinalTransportFailure, ClassifiesByCauseAndWhetherTheServiceAnswered) {
  EXPECT_THAT(FinalTransportFailure(CURLE_PEER_FAILED_VERIFICATION, true),
              HasSubstr("SSL_CERT_FILE (a file) or SSL_CERT_DIR (a directory)"));
  EXPECT_THAT(FinalTransportFailure(CURLE_COULDNT_RESOLVE_HOST, false),
              HasSubstr("host name could not be resolved: check --base-url, --outbound-proxy"));
  EXPECT_EQ(FinalTransportFailure(CURLE_COULDNT_RESOLVE_HOST, true), "");
  EXPECT_THAT(FinalTransportFailure(CURLE_OPERATION_TIMEDOUT, false),
              HasSubstr("could not be reached"));
  EXPECT_EQ(FinalTransportFailure(CURLE_OPERATION_TIMEDOUT, true), "");
  EXPECT_EQ(FinalTransportFailure(CURLE_RECV_ERROR, false), "");
  EXPECT_EQ(FinalTransportFailure(CURLE_PARTIAL_FILE, false), "");
  EXPECT_THAT(FinalTransportFailure(CURLE_UNSUPPORTED_PROTOCOL, false), HasSubstr("--base-url"));
}

// A service whose certificate the machine does not trust: one attempt, and
// the fix names the variables that add a CA.
TEST(FinalTls, AnUntrustedCertificateEndsAtOnce) {
  if (!e2e::HaveProgram("openssl")) GTEST_SKIP() << "openssl is not installed";
  util::TempDir dir;
  ASSERT_TRUE(e2e::MakeTempDir("tls", dir));
  const std::string key = dir.Path() + "/key.pem", cert = dir.Path() + "/cert.pem";
  auto made = e2e::Run("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj",
                                   "/CN=127.0.0.1", "-days", "1", "-keyout", key, "-out", cert});
  ASSERT_EQ(made.status, 0) << made.err;
  const int port = FreePort();
  e2e::Process server;
  ASSERT_TRUE(
      server.Start("openssl", {"s_server", "-quiet", "-accept", "127.0.0.1:" + std::to_string(port),
                               "-cert", cert, "-key", key, "-www"}));
  const bool listening = WaitForListener(port);
  ASSERT_TRUE(listening);
  util::TempDir dest;
  ASSERT_TRUE(e2e::MakeTempDir("tls-dest", dest));
  auto dl = NewCachedDownloader(NewHttpClient());
  auto st = dl->Download({{fmt::format("https://127.0.0.1:{}/v3/version.txt", port)}}, dest.Path(),
                         1, 10, false);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr("SSL_CERT_FILE (a file) or SSL_CERT_DIR"));
  ASSERT_EQ(dl->Record().failures.size(), 1u);
  EXPECT_EQ(dl->Record().failures[0].attempts, 1);
  server.Signal(SIGTERM);
}

using Repair = CachingEngine;

// With the digests given (get --verify), a present archive is current only
// when it holds its digest: one with a flipped byte is fetched again. An
// archive unchanged since it was hashed is not read again.
TEST_F(Repair, ADamagedArchiveIsFetchedAgainAndAnUnchangedOneNotReadAgain) {
  DownloadSlice batch;
  std::vector<std::string> contents;
  for (int i = 0; i < 3; ++i) {
    std::string rel = "/p" + std::to_string(i) + ".tar.gz";
    contents.push_back(Serve(rel, 40000, static_cast<char>('a' + i)));
    batch.push_back({.URL = URL(rel), .Sha256 = Sha256Hex(contents.back())});
  }
  ASSERT_TRUE(dl_->Download(batch, dest_.Path(), 2, 2, false));
  EXPECT_EQ(dl_->BytesVerified(), 0);  // hashed as they arrived
  dl_.reset();                         // the run ends: what it hashed is on record

  // One byte flipped in place: same size, same everything but content.
  {
    std::fstream f(Dest("p1.tar.gz"), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(20000);
    f.put('#');
  }
  auto again = NewCachedDownloader(NewHttpClient());
  again->SetCacheDir(dest_.Path());
  server_->ResetCounters();
  ASSERT_TRUE(again->Download(batch, dest_.Path(), 2, 2, false));
  EXPECT_TRUE(ReadFile(Dest("p1.tar.gz")) == contents[1]);
  EXPECT_EQ(server_->Requests("GET", "/p1.tar.gz"), 1);
  EXPECT_EQ(server_->Requests("GET", "/p0.tar.gz"), 0);
  // Only the changed archive was read: the others' records still hold.
  EXPECT_EQ(again->BytesVerified(), 40000);
  again.reset();

  auto third = NewCachedDownloader(NewHttpClient());
  third->SetCacheDir(dest_.Path());
  ASSERT_TRUE(third->Download(batch, dest_.Path(), 2, 2, false));
  EXPECT_EQ(third->BytesVerified(), 0);
}

// The record of hashed files is written when the engine is done, not after
// every batch that only fetched a small file again (the version file, the
// index); a failed batch writes it at once. A file fetched on every run
// that comes back with the bytes it holds is left as it is.
TEST_F(Repair, TheRecordOfHashedFilesIsWrittenAtTheEndOrWhenABatchFails) {
  dl_->SetHashEverything(true);
  Serve("/version.txt", 10);
  const std::string record = Dest(std::string(kHashRecordFileName));
  const Download every{.URL = URL("/version.txt"), .SkipCache = true};  // fetched on every run
  ASSERT_TRUE(dl_->Download({every}, dest_.Path(), 1, 1, false));
  EXPECT_FALSE(fs::exists(record));

  ASSERT_FALSE(dl_->Download({{URL("/missing.tar.gz")}}, dest_.Path(), 1, 1, false));
  ASSERT_TRUE(fs::exists(record));
  EXPECT_THAT(ReadFile(record), HasSubstr("version.txt"));

  auto inode = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : ino_t{0};
  };
  const ino_t recordBefore = inode(record), fileBefore = inode(Dest("version.txt"));
  const auto flushes = dl_->Flushes();
  ASSERT_TRUE(dl_->Download({every}, dest_.Path(), 1, 1, false));
  EXPECT_EQ(server_->Requests("GET", "/version.txt"), 2);
  EXPECT_EQ(inode(Dest("version.txt")), fileBefore);
  EXPECT_EQ(dl_->Flushes(), flushes);

  const std::string changed = Serve("/version.txt", 11);
  ASSERT_TRUE(dl_->Download({every}, dest_.Path(), 1, 1, false));
  EXPECT_EQ(ReadFile(Dest("version.txt")), changed);
  EXPECT_EQ(inode(record), recordBefore);
  dl_.reset();
  EXPECT_NE(inode(record), recordBefore);
}

// A copy cut short after a good run (a failed copy, a repaired file system)
// is fetched again by the next run, with or without digests.
TEST_F(Repair, ATruncatedArchiveIsFetchedAgain) {
  auto content = Serve("/t.tar.gz", 37140);
  ASSERT_TRUE(dl_->Download({{URL("/t.tar.gz")}}, dest_.Path(), 1, 2, false));
  fs::resize_file(Dest("t.tar.gz"), 1000);
  auto again = NewCachedDownloader(NewHttpClient());
  again->SetCacheDir(dest_.Path());
  ASSERT_TRUE(again->Download({{URL("/t.tar.gz")}}, dest_.Path(), 1, 2, false));
  EXPECT_TRUE(ReadFile(Dest("t.tar.gz")) == content);
}

}  // namespace
}  // namespace getter::testing

namespace getter::testing {
namespace {

// The manifest lists every file with its size and digest; files hashed as
// they arrived, or unchanged since they were hashed, are not read for it.
TEST_F(Repair, TheManifestReadsOnlyWhatItHasNotHashed) {
  DownloadSlice batch;
  for (int i = 0; i < 3; ++i) {
    std::string rel = "/m" + std::to_string(i);
    Serve(rel, 1000 + static_cast<std::size_t>(i));
    batch.push_back({URL(rel)});
  }
  dl_->SetHashEverything(true);
  ASSERT_TRUE(dl_->Download(batch, dest_.Path(), 2, 1, false));
  WriteFile(Dest("sub/local.txt"), "placed by hand");
  WriteFile(Dest(".vntl-x.part"), "a temporary");
  ASSERT_TRUE(dl_->WriteManifest(dest_.Path()));
  EXPECT_EQ(dl_->BytesVerified(), 14);  // only the file that did not stream in
  const std::string manifest = ReadFile(Dest("SHA256SUMS"));
  EXPECT_THAT(manifest, HasSubstr("# 1000 m0\n" + Sha256Hex(Content(1000)) + "  m0\n"));
  EXPECT_THAT(manifest, HasSubstr("# 14 sub/local.txt\n"));
  EXPECT_THAT(manifest, Not(HasSubstr(".vntl-")));
  EXPECT_THAT(manifest, Not(HasSubstr("keldane-pm")));

  // A later run reads nothing and writes the same bytes.
  auto again = NewCachedDownloader(NewHttpClient());
  again->SetCacheDir(dest_.Path());
  ASSERT_TRUE(again->WriteManifest(dest_.Path()));
  EXPECT_EQ(again->BytesVerified(), 0);
  EXPECT_EQ(ReadFile(Dest("SHA256SUMS")), manifest);
}

}  // namespace
}  // namespace getter::testing
