// The engine against a real HTTPS server that offers HTTP/2 (nginx): files
// arrive whole over few connections, streams sharing them, and a resumed
// transfer and the rate limit work over HTTP/2 too.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "fixture.h"
#include "getter/cached_downloader.h"
#include "getter/transport.h"
#include "support/e2e.h"

namespace getter::testing {
namespace {

// nginx on 127.0.0.1 over TLS with HTTP/2, serving `root`, logging each
// request's connection number and protocol. Skips the test when nginx or
// openssl is missing or nginx does not start.
class Nginx : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!e2e::HaveProgram("openssl") || !std::ifstream("/usr/sbin/nginx"))
      GTEST_SKIP() << "nginx (nginx-light) or openssl is not installed";
    ASSERT_TRUE(e2e::MakeTempDir("nginx", work_));
    ASSERT_TRUE(e2e::MakeTempDir("nginx-dest", dest_));
    const std::string w = work_.Path();
    ASSERT_TRUE(util::MakeDirs(w + "/root"));
    auto made =
        e2e::Run("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj",
                             "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-days",
                             "1", "-keyout", w + "/key.pem", "-out", w + "/cert.pem"});
    ASSERT_EQ(made.status, 0) << made.err;
    port_ = FreePort();
    std::ofstream conf(w + "/nginx.conf");
    conf << "daemon off;\nmaster_process off;\npid " << w << "/nginx.pid;\nerror_log " << w
         << "/error.log;\nevents {}\nhttp {\n  log_format c '$connection $server_protocol "
            "$status $request_uri';\n  access_log "
         << w << "/access.log c;\n  client_body_temp_path " << w << ";\n  proxy_temp_path " << w
         << ";\n  server {\n    listen 127.0.0.1:" << port_ << " ssl http2;\n    ssl_certificate "
         << w << "/cert.pem;\n    ssl_certificate_key " << w << "/key.pem;\n    root " << w
         << "/root;\n  }\n}\n";
    conf.close();
    ASSERT_TRUE(server_.Start("/usr/sbin/nginx", {"-c", w + "/nginx.conf", "-p", w}));
    if (!WaitForListener(port_))
      GTEST_SKIP() << "nginx did not start: " << e2e::ReadFile(w + "/error.log");
    // The engine trusts the test's own certificate, as a private CA's.
    ::setenv("SSL_CERT_FILE", (w + "/cert.pem").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("SSL_CERT_FILE");
    server_.Signal(SIGTERM);
  }
  std::string Serve(const std::string& rel, std::size_t size) {
    auto content = Content(size);
    WriteFile(work_.Path() + "/root" + rel, content);
    return content;
  }
  std::string URL(const std::string& rel) const {
    return "https://127.0.0.1:" + std::to_string(port_) + rel;
  }
  // The connections the log names, and whether every request was HTTP/2.
  std::pair<std::set<std::string>, bool> Connections() {
    std::istringstream log(e2e::ReadFile(work_.Path() + "/access.log"));
    std::set<std::string> ids;
    bool h2 = true;
    std::string id, proto, status, uri;
    while (log >> id >> proto >> status >> uri) {
      ids.insert(id);
      h2 = h2 && proto == "HTTP/2.0";
    }
    return {ids, h2};
  }

  util::TempDir work_, dest_;
  int port_ = 0;
  e2e::Process server_;
};

TEST_F(Nginx, ABatchArrivesWholeOverFewHttp2Connections) {
  DownloadSlice batch;
  std::vector<std::string> contents;
  for (int i = 0; i < 60; ++i) {
    std::string rel = "/p/" + std::to_string(i) + ".tar.gz";
    contents.push_back(Serve(rel, 20000 + static_cast<std::size_t>(i) * 100));
    batch.push_back({URL(rel)});
  }
  auto dl = NewCachedDownloader(NewHttpClient());
  ASSERT_TRUE(dl->Download(batch, dest_.Path(), 20, 2, false));
  for (int i = 0; i < 60; ++i)
    EXPECT_TRUE(ReadFile(dest_.Path() + "/" + std::to_string(i) + ".tar.gz") == contents[i]) << i;
  // A second batch (the size checks) reuses them.
  ASSERT_TRUE(dl->Download(batch, dest_.Path(), 20, 2, false));
  auto [ids, h2] = Connections();
  EXPECT_TRUE(h2);
  EXPECT_LE(ids.size(), 4u);
}

// nginx answers a conditional GET for an unchanged file with 304; a file
// republished at the same size comes whole.
TEST_F(Nginx, AFileThatChangesInPlaceIsAnswered304UntilItChanges) {
  auto dl = NewCachedDownloader(NewHttpClient());
  dl->SetCacheDir(dest_.Path());
  const std::string served = work_.Path() + "/root/index.json";
  auto setMtime = [&](std::time_t seconds) {
    const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, served.c_str(), times, 0), 0);
  };
  auto statuses = [&] {
    std::istringstream log(e2e::ReadFile(work_.Path() + "/access.log"));
    std::vector<std::string> out;
    std::string id, proto, status, uri;
    while (log >> id >> proto >> status >> uri)
      if (uri == "/index.json") out.push_back(status);
    return out;
  };
  const DownloadSlice index = {{.URL = URL("/index.json"), .SkipCache = true}};
  Serve("/index.json", 5000);
  setMtime(1600000000);
  ASSERT_TRUE(dl->Download(index, dest_.Path(), 2, 2, false));
  struct stat before {};
  ASSERT_EQ(::lstat((dest_.Path() + "/index.json").c_str(), &before), 0);
  ASSERT_TRUE(dl->Download(index, dest_.Path(), 2, 2, false));
  struct stat after {};
  ASSERT_EQ(::lstat((dest_.Path() + "/index.json").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);

  std::string fresh(5000, 'q');
  std::ofstream(served, std::ios::trunc | std::ios::binary) << fresh;
  setMtime(1600000100);
  ASSERT_TRUE(dl->Download(index, dest_.Path(), 2, 2, false));
  EXPECT_EQ(ReadFile(dest_.Path() + "/index.json"), fresh);
  // nginx logs a request once it has ended, which may be just after the
  // client has its answer.
  for (int i = 0; i < 400 && statuses().size() < 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_EQ(statuses(), (std::vector<std::string>{"200", "304", "200"}));
}

TEST_F(Nginx, ResumeAndTheRateLimitHoldOverHttp2) {
  auto content = Serve("/big.tar.gz", 3 * 1024 * 1024);
  // A partial file of an earlier run with nginx's validator: the rest is
  // asked for with a range.
  auto dl = NewCachedDownloader(NewHttpClient());
  {
    Transport probe(NewHttpClient());
    auto head = probe.Head(URL("/big.tar.gz"));
    ASSERT_TRUE(head && head->etag);
    WriteFile(dest_.Path() + "/.vntl-big.tar.gz.part", content.substr(0, 1024 * 1024));
    WriteFile(dest_.Path() + "/.vntl-big.tar.gz.meta", *head->etag + "\n");
  }
  dl->SetRateLimit(1024 * 1024);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(dl->Download({{URL("/big.tar.gz")}}, dest_.Path(), 4, 2, false));
  EXPECT_TRUE(ReadFile(dest_.Path() + "/big.tar.gz") == content);
  // 2 MiB at 1 MiB/s, less the half second of burst the budget allows.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1400));
  EXPECT_THAT(e2e::ReadFile(work_.Path() + "/access.log"), ::testing::HasSubstr("HTTP/2.0 206"));
}

// The rate limit with many streams on one connection: every file arrives
// whole, and the run takes at least as long as the budget allows (less the
// half second of burst the budget holds and a piece taken on credit, with
// room to spare).
TEST_F(Nginx, TheRateLimitHoldsForManyStreamsOnOneConnection) {
  constexpr std::int64_t kRate = 1024 * 1024;
  DownloadSlice batch;
  std::vector<std::string> contents;
  std::int64_t total = 0;
  for (int i = 0; i < 20; ++i) {
    std::string rel = "/r/" + std::to_string(i) + ".tar.gz";
    contents.push_back(Serve(rel, 100000 + static_cast<std::size_t>(i) * 1000));
    total += static_cast<std::int64_t>(contents.back().size());
    batch.push_back({URL(rel)});
  }
  auto dl = NewCachedDownloader(NewHttpClient());
  dl->SetRateLimit(kRate);
  const auto start = std::chrono::steady_clock::now();
  auto st = dl->Download(batch, dest_.Path(), 10, 2, false);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(st) << st.error().Message();
  for (int i = 0; i < 20; ++i)
    EXPECT_TRUE(ReadFile(dest_.Path() + "/" + std::to_string(i) + ".tar.gz") == contents[i]) << i;
  EXPECT_EQ(dl->Record().Total().bytes, total);
  EXPECT_EQ(dl->Record().Total().retried, 0);
  const auto least = std::chrono::milliseconds((total - kRate / 2 - kRate / 4) * 1000 / kRate);
  EXPECT_GE(elapsed, least);
  auto [ids, h2] = Connections();
  EXPECT_TRUE(h2);
}

}  // namespace
}  // namespace getter::testing
