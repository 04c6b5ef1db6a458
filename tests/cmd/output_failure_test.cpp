/*
 * Checks what a failed write does to a run, for messages printed through a CommandContext and for
 * the progress display. A stream buffer fails its first write with a chosen errno and keeps later
 * text, so each test sees both the signal recorded by util::InterruptSignal and whether the stream
 * works again. The tests run once per errno value: EPIPE must record SIGPIPE, the others nothing.
 */
#include "cmd/run/output_failure.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "cmd/run/context.h"
#include "cmd/run/progress.h"
#include "util/interrupt.h"

namespace cmd {
namespace {

// A stream buffer whose first write fails with `error` set in errno, as a
// write(2) on the descriptor would; later writes are kept.
class FailingOnce : public std::streambuf {
 public:
  explicit FailingOnce(int error) : error_(error) {}
  const std::string& Text() const { return text_; }

 protected:
  int overflow(int c) override {
    if (fail()) return traits_type::eof();
    if (c != traits_type::eof()) text_ += static_cast<char>(c);
    return c;
  }
  // Returning fewer characters than asked makes the ostream set its bad state, as a real short
  // write would.
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    if (fail()) return 0;
    text_.append(s, static_cast<std::size_t>(n));
    return n;
  }

 private:
  // The flag is set before returning, so exactly one write fails, whichever of the two entry
  // points it uses.
  bool fail() {
    if (failed_) return false;
    failed_ = true;
    errno = error_;
    return true;
  }
  int error_;
  bool failed_ = false;
  std::string text_;
};

// Counters for the display.
class Counters : public getter::ProgressSource {
 public:
  std::int64_t Complete() override { return 0; }
  std::int64_t Total() override { return 0; }
};

class OutputFailure : public ::testing::TestWithParam<int> {
 protected:
  // The recorded signal outlives a test, so it is cleared on both sides; otherwise the EPIPE case
  // would leak into the next one.
  void SetUp() override { util::ResetInterrupt(); }
  void TearDown() override { util::ResetInterrupt(); }
  // What the failure must do to the run: only a closed pipe stops it.
  int wantedSignal() const { return GetParam() == EPIPE ? SIGPIPE : 0; }
};

TEST_P(OutputFailure, AMessageThatCannotBeWrittenStopsTheRunOnlyForAClosedPipe) {
  FailingOnce buf(GetParam());
  std::ostream err(&buf);
  std::ostringstream out;
  Settings settings;
  Services services;
  CommandContext ctx(settings, services, out, err);
  ctx.Println("lost");
  EXPECT_EQ(util::InterruptSignal(), wantedSignal());
  // The stream is tried again.
  ctx.Println("shown");
  ctx.Print("and this");
  // The first message is lost, not queued, and the stream's error state must have been cleared for
  // the later two to arrive.
  EXPECT_EQ(buf.Text(), "shown\nand this");
}

TEST_P(OutputFailure, AProgressLineThatCannotBeWrittenStopsTheRunOnlyForAClosedPipe) {
  FailingOnce buf(GetParam());
  std::ostream out(&buf);
  std::ostringstream messages;
  Settings settings;
  Services services;
  CommandContext ctx(settings, services, messages, messages);
  auto done = std::make_shared<getter::DoneQueue>();
  // A tick of one hour keeps the display from drawing before it is told to finish.
  auto ticker = std::make_shared<getter::Ticker>(std::chrono::hours(1));
  std::thread display(ProgressBarTo(out, false), std::ref(ctx), std::make_shared<Counters>(),
                      ticker, done, true, false);
  done->Send(true);  // finished before the first tick: the final line only
  EXPECT_TRUE(done->Receive().has_value());
  display.join();
  EXPECT_EQ(util::InterruptSignal(), wantedSignal());
  // The display has to clear the error state itself; the direct write below would otherwise be
  // dropped.
  EXPECT_TRUE(out.good());
  out << "next";
  EXPECT_EQ(buf.Text(), "next");
}

// Zero stands for a failure that left no errno and gets a readable test name of its own.
INSTANTIATE_TEST_SUITE_P(Errors, OutputFailure, ::testing::Values(EPIPE, EBADF, ENOSPC, EIO, 0),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return info.param == 0 ? std::string("Unknown")
                                                  : std::string(strerrorname_np(info.param));
                         });

}  // namespace
}  // namespace cmd
