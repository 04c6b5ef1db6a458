#include "cmd/run/engine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "cmd/run/settings.h"
#include "support/sample_service.h"
#include "util/atomic_file.h"

namespace {

// The run's plain GETs and its engine spend one download budget: with two
// seconds of it owed by the plain GETs, the engine's next file waits.
TEST(RunBudget, ThePlainGetsAndTheEngineShareIt) {
  util::TempDir root;
  util::TempDir dest;
  ASSERT_TRUE(e2e::MakeTempDir("budget-root", root));
  ASSERT_TRUE(e2e::MakeTempDir("budget-dest", dest));
  ASSERT_TRUE(util::WriteFileAtomic(root.Path() + "/small.json", "{}", 0644));
  std::unique_ptr<tools::SyncServer> server;
  ASSERT_TRUE(e2e::StartService(root.Path(), 4, server));

  cmd::Settings s;
  s.limitRate = "1k";
  getter::HttpClientOptions plain = cmd::PlainHttpOptions(s);
  ASSERT_EQ(plain.rate.BytesPerSecond(), 1024);
  cmd::Services services;
  std::ostringstream out, err;
  cmd::CommandContext ctx(s, services, out, err);
  auto dl = cmd::NewDownloader(ctx, plain);
  while (!plain.rate.Take(3 * 1024)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(dl->Download({{server->URL() + "/small.json"}}, dest.Path(), 1, 1, false));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000));
  dl.reset();
  server->Stop();
}

}  // namespace
