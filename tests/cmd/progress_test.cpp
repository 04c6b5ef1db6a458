/*
 * Checks the progress display, the live terminal line and the tracked download that joins them
 * with start and end messages. The display runs on its own thread, reads counters from a fake
 * downloader on each tick and writes to a stream the test can read meanwhile. A value sent on the
 * done queue tells it whether the phase succeeded, and joining the thread makes the output final.
 * Most timing is handled by waiting for expected text; a tick of an hour removes ticks altogether.
 */
#include "cmd/run/progress.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <sstream>
#include <thread>

#include "cmd/run/live_line.h"

namespace cmd {
namespace {

using namespace std::chrono_literals;

// An ostream whose content can be read while another thread writes to it.
class SharedOut : public std::ostream {
 public:
  SharedOut() : std::ostream(&buf_) {}
  // Returns a copy made under the lock, since the display may append again as soon as the lock is
  // released.
  std::string Text() {
    std::lock_guard lk(buf_.mu);
    return buf_.text;
  }

 private:
  struct Buf : std::streambuf {
    std::mutex mu;
    std::string text;
    int overflow(int c) override {
      std::lock_guard lk(mu);
      if (c != EOF) text += static_cast<char>(c);
      return c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
      std::lock_guard lk(mu);
      text.append(s, static_cast<std::size_t>(n));
      return n;
    }
  } buf_;
};

// Counters only; the display never downloads.
class Counters : public getter::Downloader {
 public:
  std::int64_t Complete() override { return complete.load(); }
  std::int64_t Failed() override { return failed.load(); }
  util::Status Download(const getter::DownloadSlice& downloads, const std::string&, int, int,
                        bool) override {
    // Counts the whole batch as complete at once, even when the call is about to fail.
    complete = static_cast<std::int64_t>(downloads.size());
    if (fail) return util::Fail("batch failed");
    return {};
  }
  Required DownloadRequired(const std::string&, const std::string&) override { return {}; }
  void SetTotal(std::int64_t t) override { total = t; }
  std::int64_t Total() override { return total.load(); }
  getter::ByteCount Bytes() override {
    std::lock_guard lk(mu);
    return bytes;
  }
  std::mutex mu;
  getter::ByteCount bytes;
  std::atomic<std::int64_t> complete{0};
  std::atomic<std::int64_t> failed{0};
  std::atomic<std::int64_t> total{0};
  bool fail = false;
};

class Printer : public getter::Command {
 public:
  explicit Printer(SharedOut& out) : out_(out) {}
  // The MSG mark separates messages from the display's own output on the shared stream.
  void Println(std::string_view line) override { out_ << "MSG " << line << "\n"; }

 private:
  SharedOut& out_;
};

int countOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

// The printer refers to out, so out must be declared before it. A started display has to be joined
// before this object goes away, because the thread writes to out.
struct Display {
  SharedOut out;
  Printer printer{out};
  std::shared_ptr<Counters> dl = std::make_shared<Counters>();
  std::shared_ptr<getter::DoneQueue> done = std::make_shared<getter::DoneQueue>();
  std::thread thread;

  void Start(bool terminal, bool verbose, bool quiet, std::chrono::milliseconds tick) {
    auto t = std::make_shared<getter::Ticker>(tick);
    thread =
        std::thread(ProgressBarTo(out, terminal), std::ref(printer), dl, t, done, verbose, quiet);
  }
  // Polls until the text has appeared the given number of times and has no time limit, so ask only
  // for text the display is bound to print.
  void WaitFor(const std::string& what, int times) {
    while (countOf(out.Text(), what) < times) std::this_thread::sleep_for(1ms);
  }
  // Ends the phase as a success. After the join no more output can come, so the text can be
  // compared exactly.
  void Finish() {
    done->Send(true);
    EXPECT_TRUE(done->Receive().has_value());
    thread.join();
  }
};

TEST(ProgressBar, VerbosePrintsCompletedLinesOnTicksAndAtTheEnd) {
  Display d;
  d.dl->total = 3;
  d.Start(false, true, false, 10ms);
  // Two equal lines prove that ticks print even when the counters have not moved.
  d.WaitFor("Completed 0/3\n", 2);
  d.dl->complete = 3;
  d.Finish();
  std::string text = d.out.Text();
  EXPECT_GE(countOf(text, "Completed 0/3\n"), 2);
  // The expected last line is 14 characters long, newline included.
  EXPECT_EQ(text.substr(text.size() - 14), "Completed 3/3\n");
  EXPECT_EQ(text.find('['), std::string::npos);  // no bar
}

// With an hour between ticks only the final output remains. Verbose wins over quiet, and quiet
// alone gives no line at all.
TEST(ProgressBar, DoneBeforeFirstTickGivesOneLine) {
  struct Case {
    bool verbose;
    bool quiet;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {true, false, "Completed 0/0\n"}, {true, true, "Completed 0/0\n"}, {false, true, ""}}) {
    Display d;
    d.Start(false, c.verbose, c.quiet, 1h);
    d.Finish();
    EXPECT_EQ(d.out.Text(), c.want) << c.verbose << c.quiet;
  }
}

TEST(ProgressBar, QuietAlonePrintsNothingWhileTicking) {
  Display d;
  d.dl->total = 2;
  // Starts the thread by hand instead of through Start, to keep hold of the ticker and see that
  // the display stops it.
  auto t = std::make_shared<getter::Ticker>(5ms);
  d.thread =
      std::thread(ProgressBarTo(d.out, false), std::ref(d.printer), d.dl, t, d.done, false, true);
  std::this_thread::sleep_for(30ms);
  d.Finish();
  EXPECT_EQ(d.out.Text(), "");
  EXPECT_TRUE(t->Stopped());
}

TEST(ProgressBar, BarEndsFullAndRedrawsInPlaceOnlyOnTerminal) {
  for (bool terminal : {false, true}) {
    Display d;
    d.dl->total = 4;
    d.dl->complete = 1;  // some files failed: the bar still ends full
    d.Start(terminal, false, false, 10ms);
    // On a terminal each drawing starts with a carriage return, so waiting for it shows that the
    // bar is redrawn in place.
    d.WaitFor(terminal ? "\r1/4" : "1/4", 1);
    d.Finish();
    std::string text = d.out.Text();
    SCOPED_TRACE(text);
    // Only one of four files is complete, yet a successful end draws 4/4 and 100%.
    EXPECT_NE(text.find("4/4"), std::string::npos);
    EXPECT_NE(text.find("100%"), std::string::npos);
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(text.find('\r') != std::string::npos, terminal);
    if (!terminal) {
      EXPECT_EQ(countOf(text, "1/4"), 1);  // unchanged values are not repeated
    }
  }
}

// Only a phase that finished shows its total: one that failed or was
// interrupted leaves its bar where it stopped, in place and in a log.
TEST(ProgressBar, AFailedPhaseLeavesTheBarWhereItStopped) {
  for (bool terminal : {false, true}) {
    Display d;
    d.dl->total = 4;
    d.dl->complete = 1;
    d.Start(terminal, false, false, 10ms);
    d.WaitFor(terminal ? "\r1/4" : "1/4", 1);
    // False marks the phase as failed, so the last drawing must stay at 1/4 and only a newline is
    // added.
    d.done->Send(false);
    d.done->Close();
    d.thread.join();
    std::string text = d.out.Text();
    SCOPED_TRACE(text);
    EXPECT_EQ(text.find("4/4"), std::string::npos);
    EXPECT_EQ(text.find("100%"), std::string::npos);
    EXPECT_EQ(text.back(), '\n');
  }
}

// Failed files are finished, not done: they are counted apart.
TEST(ProgressBar, FailedFilesAreCountedApartFromDoneOnes) {
  for (bool terminal : {false, true}) {
    Display d;
    d.dl->total = 1500;
    d.dl->complete = 1500;
    d.dl->failed = 320;
    d.Start(terminal, false, false, 10ms);
    // Complete counts failed files too, so the done figure is 1500 - 320 = 1180.
    d.WaitFor("1180 done, 320 failed / 1500", 1);
    d.done->Send(false);
    d.done->Close();
    d.thread.join();
    EXPECT_EQ(d.out.Text().find("1500/1500"), std::string::npos) << d.out.Text();
  }
}

// On a terminal a message goes above the bar: the bar's line is cleared,
// the message printed on a line of its own, and the bar drawn again.
TEST(LiveLine, MessagesGoAboveTheLineOnLinesOfTheirOwn) {
  std::ostringstream out;
  LiveLine live(out);
  live.Above([&] { out << "before any bar\n"; });
  live.Show("1/3 [=>  ]");
  live.Above([&] { out << "Retrying x\n"; });
  live.Show("2/3 [==> ]");
  live.End();
  live.Above([&] { out << "after\n"; });
  // A carriage return goes to the start of the line and the escape sequence erases from there to
  // its end. Show erases after the text, to remove the rest of a longer old line; Above erases
  // first, prints the message and repeats the last line shown. Before the first Show and after End
  // there is no line to protect, so messages pass unchanged.
  EXPECT_EQ(out.str(),
            "before any bar\n"
            "\r1/3 [=>  ]\x1b[K"
            "\r\x1b[KRetrying x\n\r1/3 [=>  ]\x1b[K"
            "\r2/3 [==> ]\x1b[K\n"
            "after\n");
}

// Bytes, in human units, against the phase's bytes; "+" while the total
// still grows with lengths learned as transfers start.
TEST(ProgressBar, ShowsBytesAgainstThePhasesBytes) {
  Display d;
  d.dl->total = 2;
  {
    std::lock_guard lk(d.dl->mu);
    // Three of eight MiB, with the flag that marks the total as still growing, which adds the plus
    // sign.
    d.dl->bytes = {3 * 1024 * 1024, 8 * 1024 * 1024, true};
  }
  d.Start(false, false, false, 10ms);
  d.WaitFor("0/2 3.0 MiB/8.0 MiB+", 1);
  d.dl->complete = 2;
  {
    // The display is running now and reads these three values together, so they must change under
    // the lock.
    std::lock_guard lk(d.dl->mu);
    d.dl->bytes = {8 * 1024 * 1024, 8 * 1024 * 1024, false};
  }
  d.Finish();
  EXPECT_NE(d.out.Text().find("2/2 8.0 MiB/8.0 MiB 100%"), std::string::npos) << d.out.Text();
}

TEST(TrackedDownload, EndMessageFollowsTheDisplaysLastOutput) {
  Display d;
  getter::DownloadSlice batch(3);
  // The fake download finishes before the first tick, so the display contributes only its final
  // line. The end message must come after it, which requires the display to be finished before the
  // message is printed.
  auto st = getter::TrackedDownload(d.printer, d.dl, ProgressBarTo(d.out, false), batch,
                                    {.destination = "/x",
                                     .verbose = true,
                                     .startMessage = "start",
                                     .endMessage = "end",
                                     .tick = std::chrono::milliseconds(3600000)});
  ASSERT_TRUE(st);
  EXPECT_EQ(d.out.Text(), "MSG start\nCompleted 3/3\nMSG end\n");
  // The total is taken from the size of the batch.
  EXPECT_EQ(d.dl->Total(), 3);
}

TEST(TrackedDownload, FailureReturnsAtOnceAndQuietSuppressesMessages) {
  Display d;
  d.dl->fail = true;
  getter::DownloadSlice batch(2);
  // No tick is given here. The error of the download must come back unchanged, and neither message
  // may be printed.
  auto st = getter::TrackedDownload(
      d.printer, d.dl, ProgressBarTo(d.out, false), batch,
      {.destination = "/x", .quiet = true, .startMessage = "start", .endMessage = "end"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "batch failed");
  EXPECT_EQ(d.out.Text().find("MSG"), std::string::npos);
}

}  // namespace
}  // namespace cmd
