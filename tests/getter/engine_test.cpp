#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <functional>
#include <thread>

#include "fixture.h"
#include "getter/cached_downloader.h"
#include "getter/rate_limit.h"
#include "util/interrupt.h"

namespace getter::testing {
namespace {

using tools::Fault;

class Engine : public ServedTree {
 protected:
  // Closing the engine's connections first lets the service stop at once.
  void TearDown() override {
    dl_.reset();
    ServedTree::TearDown();
  }
  std::shared_ptr<CachedDownloader> dl_ = NewCachedDownloader(NewHttpClient());
};

TEST_F(Engine, FetchesBatchAndSkipsCurrentFilesOnSecondRun) {
  std::vector<std::string> contents;
  DownloadSlice batch;
  for (std::size_t size : {0, 1, 1000, 200000, 3 * 1024 * 1024}) {
    std::string rel = "/v3/2/packages/p" + std::to_string(size) + ".tar.gz";
    contents.push_back(Serve(rel, size));
    batch.push_back({URL(rel)});
  }
  ASSERT_TRUE(dl_->Download(batch, dest_.Path(), 3, 1, false));
  EXPECT_EQ(dl_->Complete(), 5);
  for (std::size_t i = 0; i < batch.size(); ++i) {
    auto name = *LocalFileName(batch[i].URL);
    EXPECT_EQ(ReadFile(Dest(name)), contents[i]) << name;
    struct stat st {};
    ASSERT_EQ(::stat(Dest(name).c_str(), &st), 0);
    mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0644 & ~mask) << name;
  }
  // An empty destination is found empty by its listing: no HEAD requests.
  EXPECT_EQ(server_->Requests("HEAD", "/v3/2/packages/p1000.tar.gz"), 0);
  EXPECT_EQ(server_->Requests("GET", "/v3/2/packages/p1000.tar.gz"), 1);

  server_->ResetCounters();
  ASSERT_TRUE(dl_->Download(batch, dest_.Path(), 3, 1, false));
  for (const auto& log : server_->RequestLog()) EXPECT_EQ(log.substr(0, 5), "HEAD ") << log;
  EXPECT_EQ(server_->RequestLog().size(), 5u);
  EXPECT_EQ(dl_->Complete(), 5);
}

// A file fetched whatever its check says is fetched without the check: a
// HEAD whose answer cannot change what happens is not sent.
TEST_F(Engine, SkipCacheFetchesAgainWithoutACheck) {
  Serve("/f.txt", 100);
  ASSERT_TRUE(dl_->Download({{URL("/f.txt")}}, dest_.Path(), 1, 1, false));
  server_->ResetCounters();
  auto fresh = Serve("/f.txt", 120, 'k');
  ASSERT_TRUE(dl_->Download({{URL("/f.txt"), false, true}}, dest_.Path(), 1, 1, false));
  EXPECT_EQ(server_->RequestLog(), (std::vector<std::string>{"GET /f.txt"}));
  EXPECT_EQ(ReadFile(Dest("f.txt")), fresh);
}

TEST_F(Engine, OutOfDateCopyIsDeletedAndFetchedAgain) {
  auto fresh = Serve("/f.txt", 100);
  WriteFile(Dest("f.txt"), "old");
  WriteFile(Dest("other"), "x");  // the listing is not empty
  ASSERT_TRUE(dl_->Download({{URL("/f.txt")}}, dest_.Path(), 1, 1, false));
  EXPECT_EQ(ReadFile(Dest("f.txt")), fresh);

  // When the new fetch fails, no copy remains.
  WriteFile(Dest("f.txt"), "old");
  server_->SetFault("/f.txt", Fault{.failFirst = 100});
  auto st = dl_->Download({{URL("/f.txt")}}, dest_.Path(), 1, 1, false);
  ASSERT_FALSE(st);
  EXPECT_FALSE(Exists(Dest("f.txt")));
}

TEST_F(Engine, AnOutageNeverDeletesWhatIsAlreadyHere) {
  auto content = Serve("/f.tar.gz", 100);
  WriteFile(Dest("f.tar.gz"), content + "changed");
  for (int status : {503, 404, 302}) {
    SCOPED_TRACE(status);
    server_->SetFault("/f.tar.gz", Fault{.status = status});
    EXPECT_FALSE(dl_->Download({{URL("/f.tar.gz")}}, dest_.Path(), 1, 1, false));
    EXPECT_EQ(ReadFile(Dest("f.tar.gz")), content + "changed");
  }
  // No answer at all.
  server_->Stop();
  EXPECT_FALSE(dl_->Download({{URL("/f.tar.gz")}}, dest_.Path(), 1, 1, false));
  EXPECT_EQ(ReadFile(Dest("f.tar.gz")), content + "changed");
}

TEST_F(Engine, HeadWithoutLengthMakesPresentFileRequired) {
  auto content = Serve("/f.txt", 100);
  WriteFile(Dest("f.txt"), content);
  server_->SetFault("/f.txt", Fault{.headWithoutLength = true});
  ASSERT_TRUE(dl_->Download({{URL("/f.txt")}}, dest_.Path(), 1, 1, false));
  EXPECT_EQ(server_->Requests("HEAD", "/f.txt"), 1);
  EXPECT_EQ(server_->Requests("GET", "/f.txt"), 1);
  EXPECT_EQ(ReadFile(Dest("f.txt")), content);
}

TEST_F(Engine, NotFoundGivesSummaryErrorCarryingTheItemError) {
  std::string url = URL("/missing.tar.gz");
  auto st = dl_->Download({{url}}, dest_.Path(), 2, 1, false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "Some errors occurred during download: bad status code: 404 when getting " + url +
                ".\nThe service has no such file: check --base-url and --vntl-version.");
  ASSERT_NE(st.error().Cause(), nullptr);
  EXPECT_EQ(st.error().Cause()->Message(), "bad status code: 404 when getting " + url);
  EXPECT_FALSE(Exists(Dest("missing.tar.gz")));
}

TEST_F(Engine, OnlyFirstFailureIsReportedAndEveryItemCounts) {
  Serve("/ok1", 10);
  Serve("/ok2", 10);
  DownloadSlice batch = {{URL("/a-missing")}, {URL("/ok1")}, {URL("/b-missing")}, {URL("/ok2")}};
  auto st = dl_->Download(batch, dest_.Path(), 1, 1, false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Cause()->Message(),
            "bad status code: 404 when getting " + URL("/a-missing"));
  EXPECT_EQ(dl_->Complete(), 4);
  EXPECT_TRUE(Exists(Dest("ok1")));
  EXPECT_TRUE(Exists(Dest("ok2")));
}

TEST_F(Engine, RetriesUpToTheAttemptCount) {
  struct Case {
    int retry;
    int failFirst;
    bool ok;
    int gets;
  };
  for (auto c :
       std::vector<Case>{{0, 1, false, 1}, {1, 1, false, 1}, {3, 2, true, 3}, {3, 5, false, 3}}) {
    SCOPED_TRACE(::testing::Message() << "retry " << c.retry << " failFirst " << c.failFirst);
    std::string rel = "/r" + std::to_string(c.retry) + "-" + std::to_string(c.failFirst);
    auto content = Serve(rel, 50);
    server_->SetFault(rel, Fault{.failFirst = c.failFirst});
    auto start = std::chrono::steady_clock::now();
    auto st = dl_->Download({{URL(rel)}}, dest_.Path(), 1, c.retry, false);
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(st.has_value(), c.ok);
    EXPECT_EQ(server_->Requests("GET", rel), c.gets);
    if (c.gets == 3) {
      EXPECT_GE(waited, std::chrono::milliseconds(600));  // 0.2 s + 0.4 s between attempts
    }
    if (!c.ok) {
      EXPECT_EQ(st.error().Cause()->Message(), "bad status code: 500 when getting " + URL(rel));
    }
  }
}

TEST_F(Engine, BrokenTransfersResumeWhereTheyStopped) {
  // Every answer breaks after 70,000 bytes: each attempt adds to the file,
  // so one attempt's allowance is enough, and no byte is sent twice.
  auto content = Serve("/big.tar.gz", 300000);
  server_->SetFault("/big.tar.gz", Fault{.dropAfterBytes = 70000});
  ASSERT_TRUE(dl_->Download({{URL("/big.tar.gz")}}, dest_.Path(), 1, 1, false));
  EXPECT_EQ(ReadFile(Dest("big.tar.gz")), content);
  EXPECT_EQ(server_->Requests("GET", "/big.tar.gz"), 5);
  EXPECT_EQ(server_->Stats().bodyBytes, 300000);
  EXPECT_THAT(ListDir(dest_.Path()), ::testing::ElementsAre("big.tar.gz"));
}

TEST_F(Engine, ARequestCarriesNothingOfTheLastRequestOnItsConnection) {
  // One worker, so every request reuses the handle of the one before. The
  // big file breaks once and is resumed with a range; the small one fails
  // once and, waiting longer, is fetched again after that range request:
  // it must ask for the whole file. The changed one is a HEAD, then a GET
  // that must receive a body.
  auto big = Serve("/big.tar.gz", 100000);
  server_->SetFault("/big.tar.gz", Fault{.dropAfterBytes = 70000});
  auto small = Serve("/small.tar.gz", 50000);
  server_->SetFault("/small.tar.gz", Fault{.failFirst = 1});
  auto changed = Serve("/changed.tar.gz", 5000);
  WriteFile(Dest("changed.tar.gz"), std::string(10, 'x'));
  ASSERT_TRUE(
      dl_->Download({{URL("/big.tar.gz")}, {URL("/small.tar.gz")}, {URL("/changed.tar.gz")}},
                    dest_.Path(), 1, 2, false));
  EXPECT_EQ(ReadFile(Dest("big.tar.gz")), big);
  EXPECT_EQ(ReadFile(Dest("small.tar.gz")), small);
  EXPECT_EQ(ReadFile(Dest("changed.tar.gz")), changed);
  EXPECT_EQ(server_->Stats().partialAnswers, 1);
  EXPECT_EQ(server_->Requests("GET", "/small.tar.gz"), 2);
  EXPECT_EQ(server_->Requests("GET", "/changed.tar.gz"), 1);
}

TEST_F(Engine, AHeadAfterARangedRequestOnItsConnectionAsksForTheWholeFile) {
  // One worker. The big file breaks and waits; the slow check fills the
  // wait; the big file's ranged GET follows, and then, on the same handle,
  // the size check of a present file. That file has the big one's size and
  // time, so it has its ETag too: a Range left on the handle would be
  // honoured, and the partial length would pass for a changed file.
  auto big = Serve("/big.tar.gz", 100000);
  server_->SetFault("/big.tar.gz", Fault{.dropAfterBytes = 70000});
  auto slow = Serve("/slow.tar.gz", 10);
  server_->SetFault("/slow.tar.gz", Fault{.delay = std::chrono::milliseconds(400)});
  WriteFile(Dest("slow.tar.gz"), slow);
  auto kept = Serve("/kept.tar.gz", 100000, 'k');
  WriteFile(Dest("kept.tar.gz"), kept);
  struct stat st {};
  ASSERT_EQ(::stat((root_.Path() + "/big.tar.gz").c_str(), &st), 0);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root_.Path() + "/kept.tar.gz").c_str(), times, 0), 0);

  ASSERT_TRUE(dl_->Download({{URL("/big.tar.gz")}, {URL("/slow.tar.gz")}, {URL("/kept.tar.gz")}},
                            dest_.Path(), 1, 2, false));
  EXPECT_EQ(ReadFile(Dest("big.tar.gz")), big);
  EXPECT_EQ(server_->Stats().partialAnswers, 1);
  EXPECT_EQ(server_->Requests("HEAD", "/kept.tar.gz"), 1);
  EXPECT_EQ(server_->Requests("GET", "/kept.tar.gz"), 0);
  EXPECT_EQ(ReadFile(Dest("kept.tar.gz")), kept);
}

TEST_F(Engine, BrokenTransfersWithoutProgressUseUpTheAttempts) {
  // A service that ignores ranges starts every attempt from zero: no
  // attempt makes the file grow, and the item fails after its attempts.
  struct Case {
    const char* what;
    Fault fault;
  };
  for (auto c :
       std::vector<Case>{{"no ranges", Fault{.dropAfterBytes = 70000, .noRanges = true}},
                         {"no validators", Fault{.dropAfterBytes = 70000, .noValidators = true}}}) {
    SCOPED_TRACE(c.what);
    std::string rel = std::string("/") + (c.fault.noRanges ? "a" : "b") + ".tar.gz";
    Serve(rel, 300000);
    server_->SetFault(rel, c.fault);
    auto st = dl_->Download({{URL(rel)}}, dest_.Path(), 1, 2, false);
    ASSERT_FALSE(st);
    // The first attempt grows the file; the next two do not.
    EXPECT_EQ(server_->Requests("GET", rel), 3);
    EXPECT_FALSE(Exists(Dest(rel.substr(1))));
  }
}

TEST_F(Engine, HeadOnlyItemWritesNothingAndCountsEvenOn404) {
  Serve("/h.tar.gz", 10);
  ASSERT_TRUE(dl_->Download({{URL("/h.tar.gz"), true}, {URL("/nothing"), true}}, dest_.Path(), 2, 3,
                            false));
  EXPECT_EQ(dl_->Complete(), 2);
  EXPECT_EQ(server_->Requests("HEAD", "/h.tar.gz"), 1);
  EXPECT_EQ(server_->Requests("GET", "/h.tar.gz"), 0);
  EXPECT_EQ(server_->Requests("HEAD", "/nothing"), 1);
  EXPECT_FALSE(Exists(Dest("h.tar.gz")));
}

TEST_F(Engine, NeverMoreThanWorkersInFlightAndOneConnectionEach) {
  DownloadSlice batch;
  for (int i = 0; i < 10; ++i) {
    std::string rel = "/c/" + std::to_string(i);
    Serve(rel, 100);
    server_->SetFault(rel, Fault{.delay = std::chrono::milliseconds(60)});
    batch.push_back({URL(rel)});
  }
  ASSERT_TRUE(dl_->Download(batch, dest_.Path(), 3, 1, false));
  auto stats = server_->Stats();
  EXPECT_LE(stats.maxInFlight, 3);
  EXPECT_GE(stats.maxInFlight, 2);
  EXPECT_EQ(stats.connections, 3);
}

TEST_F(Engine, OneWorkerFetchesInListOrder) {
  DownloadSlice batch;
  std::vector<std::string> expected;
  for (std::string name : {"z", "b", "y", "a", "m"}) {
    Serve("/o/" + name, 10);
    batch.push_back({URL("/o/" + name)});
    expected.push_back("GET /o/" + name);
  }
  ASSERT_TRUE(dl_->Download(batch, dest_.Path(), 1, 1, false));
  EXPECT_EQ(server_->RequestLog(), expected);
}

TEST_F(Engine, DestinationProblemsFailBeforeAnyRequest) {
  WriteFile(Dest("plain"), "x");
  auto st = dl_->Download({{URL("/f")}}, Dest("plain"), 1, 1, false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "destination " + Dest("plain") + " must be a directory");

  st = dl_->Download({{URL("/f")}}, Dest("absent"), 1, 1, false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "something went wrong with destination " + Dest("absent") +
                                      ": stat " + Dest("absent") + ": No such file or directory");
  EXPECT_TRUE(st.error().IsNotExist());
  EXPECT_TRUE(server_->RequestLog().empty());
}

TEST_F(Engine, EmptyBatchSucceedsWithoutRequests) {
  ASSERT_TRUE(dl_->Download({}, dest_.Path(), 4, 1, false));
  EXPECT_EQ(dl_->Complete(), 0);
  EXPECT_TRUE(server_->RequestLog().empty());
}

TEST_F(Engine, UrlsThatNameNoFileFailWithoutTouchingTheDestination) {
  for (std::string url : {URL("/"), URL(""), URL("/a/.."), std::string("not a url")}) {
    SCOPED_TRACE(url);
    auto st = dl_->Download({{url}}, dest_.Path(), 1, 1, false);
    EXPECT_FALSE(st);
    EXPECT_TRUE(Exists(dest_.Path()));
  }
  EXPECT_TRUE(server_->RequestLog().empty());
}

TEST(LocalFileName, IsLastElementOfDecodedPath) {
  EXPECT_EQ(*LocalFileName("http://h/a/b/c.tar.gz?x=1#frag"), "c.tar.gz");
  EXPECT_EQ(*LocalFileName("http://h/a/b/"), "b");
  EXPECT_EQ(*LocalFileName("https://h:8080/dir/with%20space.json"), "with space.json");
  EXPECT_FALSE(LocalFileName("http://h"));
  EXPECT_FALSE(LocalFileName("relative/path"));
}

TEST(LocalFileName, ReadsEveryFormAsLibcurlDoes) {
  // Plain URLs are read without libcurl's parser; these are the names (or
  // "" for an error) that libcurl gives, plain or not.
  struct Case {
    const char* url;
    const char* name;
  };
  for (auto c : std::vector<Case>{
           {"https://mirror.example.org:8443/v3/2/packages/x_1.0.tar.gz", "x_1.0.tar.gz"},
           {"http://127.0.0.1:47475/v3/p.tar.gz", "p.tar.gz"},
           {"http://h/a+b~c_d-e.f", "a+b~c_d-e.f"},
           {"http://h//x", "x"},
           {"http://h..x/y", "y"},
           // Dot segments: removed, and a last one names the element before.
           {"http://h/../x", "x"},
           {"http://h/a/../../b.json", "b.json"},
           {"http://h/a/...", "..."},
           {"http://h/a/b/..", "a"},
           {"http://h/a/b/.", "b"},
           {"http://h/a/./", "a"},
           {"http://h/x/", "x"},
           {"http://h/a/%2e%2e", ""},
           {"http://h/%41.txt", "A.txt"},
           {"http://h/a b", ""},
           // Ports and hosts.
           {"http://h:65535/x", "x"},
           {"http://h:65536/x", ""},
           {"http://h:0/x", "x"},
           {"http://h:080/x", "x"},
           {"http://h:/x", "x"},
           {"http:///x", ""},
           {"http://u@h/x", "x"},
           {"http://[::1]:8/x.gz", "x.gz"},
           {"http://999.1.1.1/x", "x"},
           {"http://0x7f.1/x", "x"},
           {"HTTP://H/x.gz", "x.gz"},
           {"ftp://h/x", "x"},
       }) {
    auto name = LocalFileName(c.url);
    EXPECT_EQ(name ? *name : "", c.name) << c.url;
  }
}

TEST_F(Engine, DirectRequiredCheckUsesTheFileSystem) {
  auto content = Serve("/d.txt", 42);
  auto missing = dl_->DownloadRequired(URL("/d.txt"), Dest("d.txt"));
  EXPECT_TRUE(missing.required);
  ASSERT_NE(missing.error, nullptr);
  EXPECT_TRUE(missing.error->IsNotExist());
  WriteFile(Dest("d.txt"), content);
  EXPECT_FALSE(dl_->DownloadRequired(URL("/d.txt"), Dest("d.txt")).required);
  WriteFile(Dest("d.txt"), "short");
  EXPECT_TRUE(dl_->DownloadRequired(URL("/d.txt"), Dest("d.txt")).required);
  EXPECT_FALSE(Exists(Dest("d.txt")));
}

// Runs a batch of a slowly served large file and a small one, and
// interrupts it once `bytes` of the large file have arrived.
util::Status InterruptedBatch(Engine& t, CachedDownloader& dl, const DownloadSlice& batch,
                              const std::string& part, std::int64_t bytes,
                              const std::string& dest) {
  util::Status st;
  std::thread run([&] { st = dl.Download(batch, dest, 1, 3, false); });
  for (;;) {
    struct stat sb {};
    if (::stat(part.c_str(), &sb) == 0 && sb.st_size >= bytes) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  util::SimulateInterrupt(SIGINT);
  run.join();
  util::ResetInterrupt();
  (void)t;
  return st;
}

TEST_F(Engine, InterruptKeepsPartialDataThatTheNextRunResumes) {
  const std::size_t size = 3 * 1024 * 1024;
  auto content = Serve("/slow.tar.gz", size);
  Serve("/later.tar.gz", 10);
  server_->SetFault("/slow.tar.gz", Fault{.chunkDelay = std::chrono::milliseconds(2)});
  DownloadSlice batch{{URL("/slow.tar.gz")}, {URL("/later.tar.gz")}};
  const std::string part = Dest(".vntl-slow.tar.gz.part");
  auto st = InterruptedBatch(*this, *dl_, batch, part, 1024 * 1024, dest_.Path());
  ASSERT_FALSE(st);
  EXPECT_FALSE(Exists(Dest("slow.tar.gz")));
  EXPECT_FALSE(Exists(Dest("later.tar.gz")));
  EXPECT_EQ(server_->Requests("GET", "/slow.tar.gz"), 1);  // not retried
  EXPECT_EQ(server_->Requests("GET", "/later.tar.gz"), 0);
  EXPECT_TRUE(Exists(Dest(".vntl-slow.tar.gz.meta")));
  const auto kept = static_cast<std::int64_t>(ReadFile(part).size());
  EXPECT_GE(kept, 1024 * 1024);

  // The next run asks for the rest only.
  server_->ClearFaults();
  server_->ResetCounters();
  ASSERT_TRUE(dl_->Download(batch, dest_.Path(), 1, 1, false));
  EXPECT_EQ(ReadFile(Dest("slow.tar.gz")), content);
  // (The aborted answer may still have pushed a piece or two into its socket
  // after the counters were reset.)
  EXPECT_EQ(server_->Stats().partialAnswers, 1);
  EXPECT_LE(server_->Stats().bodyBytes, static_cast<std::int64_t>(size) - kept + 10 + 64 * 1024);
  EXPECT_THAT(ListDir(dest_.Path()), ::testing::ElementsAre("later.tar.gz", "slow.tar.gz"));
}

TEST_F(Engine, PartialDataOfAChangedFileIsDiscarded) {
  const std::size_t size = 3 * 1024 * 1024;
  Serve("/slow.tar.gz", size);
  server_->SetFault("/slow.tar.gz", Fault{.chunkDelay = std::chrono::milliseconds(2)});
  DownloadSlice batch{{URL("/slow.tar.gz")}};
  ASSERT_FALSE(InterruptedBatch(*this, *dl_, batch, Dest(".vntl-slow.tar.gz.part"), 1024 * 1024,
                                dest_.Path()));
  // The service's file changes: its validator no longer matches.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto fresh = Serve("/slow.tar.gz", size, 'q');
  server_->ClearFaults();
  server_->ResetCounters();
  ASSERT_TRUE(dl_->Download(batch, dest_.Path(), 1, 1, false));
  EXPECT_EQ(ReadFile(Dest("slow.tar.gz")), fresh);
  EXPECT_EQ(server_->Stats().partialAnswers, 0);
  EXPECT_THAT(server_->RequestLog(), ::testing::ElementsAre("GET /slow.tar.gz"));
  EXPECT_THAT(ListDir(dest_.Path()), ::testing::ElementsAre("slow.tar.gz"));
}

TEST_F(Engine, StrayTemporaryFilesGoAndSymlinksAreReplacedNotFollowed) {
  auto content = Serve("/v.txt", 100);
  // A file outside the destination, reachable through a link at the final name.
  const std::string outside = root_.Path() + "/outside.txt";
  WriteFile(outside, "precious");
  ASSERT_EQ(::symlink(outside.c_str(), Dest("v.txt").c_str()), 0);
  WriteFile(Dest(".vntl-gone.tar.gz.part"), "left by a killed run");
  WriteFile(Dest(".vntl-v.txt.tmp"), "left by a killed run");
  ASSERT_TRUE(dl_->Download({{URL("/v.txt")}}, dest_.Path(), 1, 1, false));
  EXPECT_EQ(ReadFile(outside), "precious");
  struct stat st {};
  ASSERT_EQ(::lstat(Dest("v.txt").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(ReadFile(Dest("v.txt")), content);
  EXPECT_THAT(ListDir(dest_.Path()), ::testing::ElementsAre("v.txt"));
}

TEST_F(Engine, NoMoreTransfersThanItemsWhateverTheWorkers) {
  DownloadSlice batch;
  for (int i = 0; i < 3; ++i) {
    Serve("/w/" + std::to_string(i), 100);
    batch.push_back({URL("/w/" + std::to_string(i))});
  }
  ASSERT_TRUE(dl_->Download(batch, dest_.Path(), 100000, 1, false));
  EXPECT_EQ(server_->Stats().connections, 3);
  EXPECT_EQ(dl_->Complete(), 3);
}

TEST_F(Engine, RateLimitHoldsTheWholeBatchToItsBudget) {
  DownloadSlice batch;
  for (int i = 0; i < 4; ++i) {
    Serve("/r/" + std::to_string(i), 256 * 1024);
    batch.push_back({URL("/r/" + std::to_string(i))});
  }
  dl_->SetRateLimit(512 * 1024);
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(dl_->Download(batch, dest_.Path(), 4, 1, false));
  // 1 MiB at 512 KiB/s, with at most half a second of burst.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1400));
}

TEST_F(Engine, ABudgetSpentElsewhereHoldsBackTheEngineAndThePlainGets) {
  // The engine and the plain GETs made with copies of one client's options
  // spend one budget: with two seconds of it owed, a small file waits.
  auto viaEngine = [&](const HttpClientOptions& options, const std::string& url) {
    auto dl = NewCachedDownloader(NewHttpClient(options));
    return dl->Download({{url}}, dest_.Path(), 1, 1, false).has_value();
  };
  auto viaPlainGet = [](const HttpClientOptions& options, const std::string& url) {
    auto resp = HttpGet(url, options);
    return resp && resp->status == 200 && resp->body.size() == 100;
  };
  struct Case {
    const char* what;
    std::function<bool(const HttpClientOptions&, const std::string&)> fetch;
  };
  for (const auto& c : std::vector<Case>{{"engine", viaEngine}, {"plain GET", viaPlainGet}}) {
    SCOPED_TRACE(c.what);
    Serve("/small.json", 100);
    const HttpClientOptions options{.rate = RateLimit(1024)};
    RateLimit elsewhere = options.rate;
    while (!elsewhere.Take(3 * 1024)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(c.fetch(options, URL("/small.json")));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000));
  }
}

TEST_F(Engine, AStalledTransferIsResumedLongBeforeTheTimeout) {
  // The answer sends 200,000 bytes and then nothing, its connection open:
  // after the stall limit the transfer is broken off and resumed where it
  // stopped, though the whole-request limit is ten minutes away. (libcurl
  // reckons the speed over the last five seconds: the stall is noticed that
  // much later.)
  dl_ = NewCachedDownloader(
      NewHttpClient({.timeout = std::chrono::minutes(10), .stallLimit = std::chrono::seconds(1)}));
  auto content = Serve("/stalls.tar.gz", 300000);
  server_->SetFault("/stalls.tar.gz", Fault{.stallAfterBytes = 200000});
  ASSERT_TRUE(dl_->Download({{URL("/stalls.tar.gz")}}, dest_.Path(), 1, 1, false));
  EXPECT_EQ(ReadFile(Dest("stalls.tar.gz")), content);
  EXPECT_EQ(server_->Requests("GET", "/stalls.tar.gz"), 2);
  EXPECT_EQ(server_->Stats().partialAnswers, 1);
  EXPECT_THAT(ListDir(dest_.Path()), ::testing::ElementsAre("stalls.tar.gz"));
}

TEST_F(Engine, PausesForTheBudgetAreNoStall) {
  // At 100 bytes a second the transfer waits, paused, about eight seconds
  // after its first piece (of up to 1 KiB): well beyond the stall limit with
  // libcurl's window of five seconds, yet it goes on where it was.
  dl_ = NewCachedDownloader(NewHttpClient({.stallLimit = std::chrono::seconds(1)}));
  dl_->SetRateLimit(100);
  auto content = Serve("/paused.tar.gz", 1100);
  ASSERT_TRUE(dl_->Download({{URL("/paused.tar.gz")}}, dest_.Path(), 1, 1, false));
  EXPECT_EQ(ReadFile(Dest("paused.tar.gz")), content);
  EXPECT_EQ(server_->Requests("GET", "/paused.tar.gz"), 1);
  EXPECT_EQ(server_->Stats().partialAnswers, 0);
}

TEST_F(Engine, BodiesWithAnotherDigestAreFetchedAgainAndNeverKept) {
  auto good = Serve("/once.tar.gz", 5000);
  auto bad = Serve("/always.tar.gz", 5000, 'k');
  // The SHA-256 digests of the two contents.
  const std::string onceDigest = Sha256Hex(good);
  const std::string alwaysDigest = Sha256Hex(bad);
  server_->SetFault("/once.tar.gz", Fault{.corruptFirst = 1});
  server_->SetFault("/always.tar.gz", Fault{.corruptFirst = 100});
  DownloadSlice batch{{.URL = URL("/always.tar.gz"), .Sha256 = alwaysDigest},
                      {.URL = URL("/once.tar.gz"), .Sha256 = onceDigest}};
  auto st = dl_->Download(batch, dest_.Path(), 2, 3, false);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Cause()->Message(),
              ::testing::AllOf(::testing::HasSubstr("expected " + alwaysDigest),
                               ::testing::EndsWith("when getting " + URL("/always.tar.gz"))));
  EXPECT_EQ(server_->Requests("GET", "/always.tar.gz"), 3);
  EXPECT_FALSE(Exists(Dest("always.tar.gz")));
  EXPECT_EQ(ReadFile(Dest("once.tar.gz")), good);
  EXPECT_EQ(server_->Requests("GET", "/once.tar.gz"), 2);
  EXPECT_THAT(ListDir(dest_.Path()), ::testing::ElementsAre("once.tar.gz"));
}

TEST(Rate, ReadLikeCurl) {
  struct Case {
    const char* text;
    std::int64_t want;  // -1: an error
  };
  for (auto c : std::vector<Case>{{"0", 0},
                                  {"100", 100},
                                  {"512k", 512 * 1024},
                                  {"2M", 2 * 1024 * 1024},
                                  {"1g", 1024LL * 1024 * 1024},
                                  {"", -1},
                                  {"-5", -1},
                                  {"1.5M", -1},
                                  {"k", -1},
                                  {"10x", -1},
                                  {"99999999999999999999", -1},
                                  {"9999999999999G", -1}}) {
    SCOPED_TRACE(c.text);
    auto r = ParseRate(c.text);
    if (c.want < 0) {
      EXPECT_FALSE(r);
    } else {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, c.want);
    }
  }
}

}  // namespace
}  // namespace getter::testing

namespace getter::testing {
namespace {

// Connections live as long as the engine: a run of several batches over
// HTTP/1.1 opens no more than its workers, however many batches it runs.
TEST_F(Engine, ConnectionsOutliveTheBatch) {
  for (int b = 0; b < 4; ++b) {
    DownloadSlice batch;
    for (int i = 0; i < 6; ++i) {
      std::string rel = "/c" + std::to_string(b) + "/" + std::to_string(i);
      Serve(rel, 1000);
      batch.push_back({URL(rel)});
    }
    auto dir = util::JoinPath({dest_.Path(), std::to_string(b)});
    ASSERT_TRUE(util::MakeDirs(dir));
    ASSERT_TRUE(dl_->Download(batch, dir, 3, 1, false));
  }
  EXPECT_LE(server_->Stats().connections, 3);
  EXPECT_LE(server_->Stats().maxInFlight, 3);
}

}  // namespace
}  // namespace getter::testing
