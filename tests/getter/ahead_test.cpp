// A reserved batch: its transfers start in the slots the running batch
// leaves free at its tail, the two together never exceed the slots, and a
// failure of the running batch ends it without leaving anything of the next
// one under a final name.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "fixture.h"
#include "getter/cached_downloader.h"
#include "support/e2e.h"

namespace getter::testing {
namespace {

using namespace std::chrono_literals;

// A service whose "/a/held" answer waits until some "/b/..." file has been
// asked for (or, if that never happens, a long while), and whose "/b/..."
// answers send half their body and then wait while `holdB` is set.
class AheadService {
 public:
  AheadService() {
    server_.Get("/a/held", [this](const httplib::Request&, httplib::Response& res) {
      track track(*this);
      std::unique_lock lk(mu_);
      heldUntilB_ = cv_.wait_for(lk, 30s, [&] { return bAsked_; });
      lk.unlock();
      res.status = heldStatus_;
      res.set_content(Content(3000, 'h'), "application/octet-stream");
    });
    server_.Get(R"(/a/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
      track track(*this);
      res.set_content(Content(2000, req.matches[1].str()[0]), "application/octet-stream");
    });
    server_.Get(R"(/b/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lk(mu_);
        bAsked_ = true;
      }
      cv_.notify_all();
      auto body = std::make_shared<std::string>(Content(100000, req.matches[1].str()[0]));
      auto tracked = std::make_shared<track>(*this);
      res.set_content_provider(
          body->size(), "application/octet-stream",
          [this, body, tracked](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            if (offset == 0) return sink.write(body->data(), body->size() / 2);
            std::unique_lock lk(mu_);
            cv_.wait_for(lk, 30s, [&] { return !holdB_ || stopping_; });
            lk.unlock();
            return sink.write(body->data() + offset, body->size() - offset);
          });
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~AheadService() {
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    server_.stop();
    thread_.join();
  }
  std::string URL(const std::string& rel) const {
    return "http://127.0.0.1:" + std::to_string(port_) + rel;
  }
  void HoldB(bool on) {
    {
      std::lock_guard lk(mu_);
      holdB_ = on;
    }
    cv_.notify_all();
  }
  void HeldStatus(int status) { heldStatus_ = status; }
  bool HeldUntilB() {
    std::lock_guard lk(mu_);
    return heldUntilB_;
  }
  int MaxInFlight() const { return maxInFlight_; }

 private:
  // Counts the answers being made at once.
  struct track {
    explicit track(AheadService& s) : s(s) {
      int now = ++s.inFlight_;
      int seen = s.maxInFlight_;
      while (now > seen && !s.maxInFlight_.compare_exchange_weak(seen, now)) {
      }
    }
    ~track() { --s.inFlight_; }
    AheadService& s;
  };

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool bAsked_ = false;
  bool heldUntilB_ = false;
  bool holdB_ = false;
  bool stopping_ = false;
  std::atomic<int> heldStatus_{200};
  std::atomic<int> inFlight_{0};
  std::atomic<int> maxInFlight_{0};
};

class Ahead : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(e2e::MakeTempDir("ahead-a", destA_));
    ASSERT_TRUE(e2e::MakeTempDir("ahead-b", destB_));
  }
  std::shared_ptr<const DownloadSlice> ListB(int n) {
    DownloadSlice b;
    for (int i = 0; i < n; ++i) b.push_back({service_.URL("/b/" + std::to_string(i))});
    return std::make_shared<const DownloadSlice>(std::move(b));
  }
  AheadService service_;
  util::TempDir destA_;
  util::TempDir destB_;
  std::shared_ptr<CachedDownloader> dl_ = NewCachedDownloader(NewHttpClient());
};

TEST_F(Ahead, TheNextBatchStartsInTheSlotsTheRunningOneLeavesFree) {
  DownloadSlice a = {{service_.URL("/a/1")}, {service_.URL("/a/held")}};
  auto b = ListB(6);
  auto reserved = dl_->Reserve(b, destB_.Path(), 3, 1);
  ASSERT_TRUE(dl_->Download(a, destA_.Path(), 3, 1, false));
  // The held file was answered only once the next batch had begun.
  EXPECT_TRUE(service_.HeldUntilB());
  EXPECT_EQ(dl_->Complete(), 2);
  ASSERT_TRUE(dl_->Run(reserved, false));
  EXPECT_EQ(dl_->Complete(), 6);
  EXPECT_LE(service_.MaxInFlight(), 3);
  EXPECT_EQ(e2e::ReadFile(destA_.Path() + "/held"), Content(3000, 'h'));
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(e2e::ReadFile(destB_.Path() + "/" + std::to_string(i)),
              Content(100000, static_cast<char>('0' + i)));
  // Every file is counted once, by the batch it belongs to.
  EXPECT_EQ(dl_->Record().Total().fetched, 8);
}

TEST_F(Ahead, AListShorterThanItsConcurrencyLeavesTheRestToTheNextBatch) {
  // One file at a concurrency of 3, then a batch of one worker: the next
  // batch's file starts while the first is still held.
  DownloadSlice a = {{service_.URL("/a/held")}};
  auto b = ListB(1);
  auto reserved = dl_->Reserve(b, destB_.Path(), 1, 1);
  ASSERT_TRUE(dl_->Download(a, destA_.Path(), 3, 1, false));
  EXPECT_TRUE(service_.HeldUntilB());
  ASSERT_TRUE(dl_->Run(reserved, false));
  EXPECT_LE(service_.MaxInFlight(), 2);
  EXPECT_EQ(e2e::ReadFile(destB_.Path() + "/0"), Content(100000, '0'));
}

TEST_F(Ahead, AFailureEndsTheRunWithNothingOfTheNextBatchUnderAFinalName) {
  service_.HeldStatus(404);
  service_.HoldB(true);  // the next batch's files stay half sent
  DownloadSlice a = {{service_.URL("/a/held")}};
  auto b = ListB(3);
  auto reserved = dl_->Reserve(b, destB_.Path(), 4, 1);
  auto st = dl_->Download(a, destA_.Path(), 4, 1, false);
  ASSERT_FALSE(st);
  EXPECT_TRUE(service_.HeldUntilB());
  EXPECT_NE(st.error().Message().find("when getting " + service_.URL("/a/held")), std::string::npos)
      << st.error().Message();
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(Exists(destB_.Path() + "/" + std::to_string(i)));
  // The caller ends the run: the reserved batch's transfers stop, with
  // nothing of it under a final name, and running it now is an error.
  reserved.Drop();
  service_.HoldB(false);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(Exists(destB_.Path() + "/" + std::to_string(i)));
  EXPECT_FALSE(dl_->Run(reserved, false));
  // Running the list starts it afresh and fetches every file whole.
  ASSERT_TRUE(dl_->Download(*b, destB_.Path(), 4, 1, false));
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(e2e::ReadFile(destB_.Path() + "/" + std::to_string(i)),
              Content(100000, static_cast<char>('0' + i)));
}

// A reservation is a handle: running one out of order, twice, with another
// engine, or running a plain batch into a destination reserved for another
// batch is an error that says it is the program's fault; nothing falls back
// silently, and the batches stay runnable in their order.
TEST_F(Ahead, MisusedReservationsAreErrorsNotSilentFallbacks) {
  auto b = ListB(1);
  auto a = std::make_shared<const DownloadSlice>(DownloadSlice{{service_.URL("/a/1")}});
  auto first = dl_->Reserve(b, destB_.Path(), 2, 1);
  auto second = dl_->Reserve(a, destA_.Path(), 2, 1);
  auto other = NewCachedDownloader(NewHttpClient());
  ReservedBatch empty;
  struct Case {
    const char* what;
    std::function<util::Status()> misuse;
    const char* says;
  };
  const Case cases[] = {
      {"out of order", [&] { return dl_->Run(second, false); }, "was run before the one into"},
      {"another engine's", [&] { return other->Run(first, false); },
       "was not reserved with this engine"},
      {"never reserved", [&] { return dl_->Run(empty, false); }, "was not reserved"},
      {"plain into a reserved destination",
       [&] { return dl_->Download(*b, destB_.Path(), 2, 1, false); },
       "while one reserved for it waited"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto st = c.misuse();
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Message(), ::testing::HasSubstr(c.says));
    EXPECT_THAT(st.error().Message(), ::testing::HasSubstr("fault of this program"));
  }
  // Both are still held and run in their order; a second run of one is an
  // error too.
  ASSERT_TRUE(dl_->Run(first, false));
  ASSERT_TRUE(dl_->Run(second, false));
  auto again = dl_->Run(first, false);
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error().Message(), ::testing::HasSubstr("was dropped or has run"));
  EXPECT_EQ(e2e::ReadFile(destB_.Path() + "/0"), Content(100000, '0'));
  EXPECT_EQ(e2e::ReadFile(destA_.Path() + "/1"), Content(2000, '1'));
}

// A reserved batch whose present files are checked against their digests
// is prepared on a thread of its own while the batch before it runs and
// records what it hashes: the damaged copy is fetched again, the whole
// ones are not, and the note about it comes from the batch's own thread.
TEST_F(Ahead, APreparationThatHashesRunsBesideTheRunningBatch) {
  util::TempDir record;
  ASSERT_TRUE(e2e::MakeTempDir("ahead-record", record));
  dl_->SetRecordDir(record.Path());
  dl_->SetHashEverything(true);
  std::vector<std::string> notes;
  const auto loop = std::this_thread::get_id();
  bool offThread = false;
  dl_->SetNotes(
      [&](std::string_view line) {
        notes.emplace_back(line);
        offThread = offThread || std::this_thread::get_id() != loop;
      },
      false, false);
  DownloadSlice b;
  for (int i = 0; i < 6; ++i) {
    const std::string body = Content(100000, static_cast<char>('0' + i));
    b.push_back({.URL = service_.URL("/b/" + std::to_string(i)), .Sha256 = Sha256Hex(body)});
    // Present already; the third with the right size and the wrong bytes.
    WriteFile(destB_.Path() + "/" + std::to_string(i), i == 2 ? Content(100000, 'x') : body);
  }
  auto reserved =
      dl_->Reserve(std::make_shared<const DownloadSlice>(std::move(b)), destB_.Path(), 3, 1);
  DownloadSlice a;
  for (int i = 0; i < 8; ++i) a.push_back({service_.URL("/a/" + std::to_string(i))});
  ASSERT_TRUE(dl_->Download(a, destA_.Path(), 3, 1, false));
  ASSERT_TRUE(dl_->Run(reserved, false));
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(e2e::ReadFile(destB_.Path() + "/" + std::to_string(i)),
              Content(100000, static_cast<char>('0' + i)));
  EXPECT_EQ(dl_->Record().Total().fetched, 8 + 1);
  EXPECT_THAT(notes, ::testing::Contains(::testing::HasSubstr("its content does not match")));
  EXPECT_FALSE(offThread);
}

}  // namespace
}  // namespace getter::testing
