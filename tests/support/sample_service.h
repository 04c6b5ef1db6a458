#pragma once

// Tests that run the built program against the local sync service: a
// temporary working directory, the service on a generated sample tree in it,
// the program's command lines against that service, and a Ctrl-C in the
// middle of a run.
//
// Header only: the helper library holds what needs no more than the C++ and
// POSIX libraries, while this needs the tools and the program's file helpers,
// which every test program links.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "getter/validator_store.h"
#include "sample_tree.h"
#include "support/e2e.h"
#include "support/files.h"
#include "sync_server.h"
#include "util/fs.h"

namespace e2e {

// The version the command lines give with --vntl-version.
inline constexpr const char* kProductVersion = "2022.07.2";

// Makes a temporary directory whose name starts with `prefix` into `dir`.
inline ::testing::AssertionResult MakeTempDir(std::string_view prefix, util::TempDir& dir) {
  auto made = util::TempDir::Create(prefix);
  if (!made) return ::testing::AssertionFailure() << made.error().Message();
  dir = std::move(*made);
  return ::testing::AssertionSuccess();
}

// Starts the local sync service on `root` with `threads` connection threads
// (any free port) into `server`.
inline ::testing::AssertionResult StartService(const std::string& root, int threads,
                                               std::unique_ptr<tools::SyncServer>& server) {
  server = std::make_unique<tools::SyncServer>(root, threads);
  if (!server->Start(0)) return ::testing::AssertionFailure() << "the sync service did not start";
  return ::testing::AssertionSuccess();
}

// Waits until `server` has been asked for `path` (HEAD or GET), for at most
// 30 seconds; whether it was.
inline bool WaitForRequest(tools::SyncServer& server, const std::string& path) {
  auto asked = [&] { return server.Requests("HEAD", path) + server.Requests("GET", path) > 0; };
  for (int i = 0; i < 600 && !asked(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return asked();
}

// A working directory work_ with tree_ (the served sample tree) and tmp_ (the
// program's temporary directory) in it; the service stops after each test.
class SampleServiceTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (server_) server_->Stop();
  }

  // Makes work_, named after `prefix`, and tmp_.
  ::testing::AssertionResult MakeWork(std::string_view prefix) {
    if (auto made = MakeTempDir(prefix, work_); !made) return made;
    tree_ = work_.Path() + "/tree";
    tmp_ = work_.Path() + "/tmp";
    if (auto status = util::MakeDirs(tmp_); !status) {
      return ::testing::AssertionFailure() << status.error().Message();
    }
    return ::testing::AssertionSuccess();
  }

  // MakeWork, dest_ as work_/dest (left for the program to make), and a
  // sample tree of `packages` packages in `checkpoints` snapshots, archives
  // of `minSize` to `maxSize` bytes, served.
  ::testing::AssertionResult ServeSample(std::string_view prefix, int packages, int checkpoints,
                                         std::int64_t minSize, std::int64_t maxSize) {
    if (auto made = MakeWork(prefix); !made) return made;
    dest_ = work_.Path() + "/dest";
    tools::SampleTreeOptions o;
    o.packages = packages;
    o.checkpoints = checkpoints;
    o.minSize = minSize;
    o.maxSize = maxSize;
    return Serve(o);
  }

  // Writes the sample tree into tree_ (kept in sample_) and serves it.
  ::testing::AssertionResult Serve(const tools::SampleTreeOptions& options) {
    auto tree = tools::WriteSampleTree(tree_, options);
    if (!tree) return ::testing::AssertionFailure() << tree.error().Message();
    sample_ = *tree;
    return StartService(tree_, 32, server_);
  }

  // The program's environment: tmp_ as its temporary directory, and the test
  // gate when `gate` is set.
  RunOptions Options(bool gate = false) const {
    RunOptions o;
    o.testGate = gate;
    o.env.push_back({"TMPDIR", tmp_});
    return o;
  }

  // `get <command>` into dest_ from `baseURL`, with two retries. The command
  // is at index 1 and the base URL at index 7.
  std::vector<std::string> GetArgs(const std::string& command, const std::string& baseURL) const {
    return {"get",           command,      "--destination", dest_,       "--vntl-version",
            kProductVersion, "--base-url", baseURL,         "--retries", "2"};
  }

  // `validate <command>` of dest_, then `more`.
  std::vector<std::string> ValidateArgs(const std::string& command,
                                        const std::vector<std::string>& more = {}) const {
    std::vector<std::string> args = {"validate", command,          "--destination",
                                     dest_,      "--vntl-version", kProductVersion};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }

  // Runs the program with `args` while the service holds `held` back for
  // three seconds, presses Ctrl-C once the program has asked for it, and
  // checks that the program ends by the signal and that the temporary
  // directory it had made in tmp_ is gone.
  void ExpectCtrlCRemovesTheTemporaryDirectory(const std::vector<std::string>& args,
                                               const std::string& held) {
    server_->SetFault(held, {.delay = std::chrono::seconds(3)});
    Process p;
    ASSERT_TRUE(p.StartBinary(args, Options()));
    ASSERT_TRUE(WaitForRequest(*server_, held));
    const bool sawTempDir = !ListDir(tmp_).empty();
    p.Signal(SIGINT);
    Outcome o = p.Wait();
    EXPECT_EQ(o.status, 128 + SIGINT) << o.err;
    EXPECT_TRUE(sawTempDir);
    EXPECT_THAT(ListDir(tmp_), ::testing::IsEmpty());
  }

  util::TempDir work_;
  std::string tree_, dest_, tmp_;
  tools::SampleTree sample_;
  std::unique_ptr<tools::SyncServer> server_;
};

// Makes the JSON document at `path` undecodable in place at the same size:
// its first quotation mark becomes '#'. Whether it found one.
inline bool BreakJson(const std::string& path) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const auto at = text.find('"');
  if (at == std::string::npos) return false;
  f.clear();
  f.seekp(static_cast<std::streamoff>(at));
  f.put('#');
  return static_cast<bool>(f);
}

// Makes the store of validators in `dest` vouch for the copy at `path`
// (its key in the store: `key`) as it is now, with the validators of the
// copy it was before (`before`): as if the service had answered 304 and a
// copy damaged since had been kept.
inline void KeepValidators(const std::string& dest, const std::string& key, const std::string& path,
                           const struct stat& before) {
  const std::string file = dest + "/" + std::string(getter::kValidatorStoreFileName);
  getter::ValidatorStore store;
  store.Load(file);
  auto known = store.Lookup(key, before);
  ASSERT_TRUE(known.has_value()) << "no validators for " << key;
  struct stat now {};
  ASSERT_EQ(::lstat(path.c_str(), &now), 0);
  store.Put(key, now, *known);
  ASSERT_TRUE(store.Save(file));
}

}  // namespace e2e
