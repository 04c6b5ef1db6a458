/*
 * Reports the progress of a running download until its done queue delivers a message or closes.
 * Both entry points lead to display, which picks a mode, wakes at each tick and writes the
 * downloader's current counts. Bar does the drawing, as one line redrawn in place on a terminal or
 * as separate lines elsewhere. Every write goes through WriteOutput, which deals with a failing
 * stream.
 */
#include "cmd/progress.h"

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <string>

#include "cmd/context.h"
#include "cmd/output_failure.h"

namespace cmd {
namespace {

constexpr int kBarWidth = 40;

// A one-line bar: finished files against the total, the percentage, the
// bar and the elapsed time.
class Bar {
 public:
  Bar(std::ostream& out, bool terminal, std::int64_t total)
      : out_(out), terminal_(terminal), total_(total), start_(std::chrono::steady_clock::now()) {}

  void Start() {
    if (terminal_) draw(0, false);
  }

  // Away from a terminal each draw adds a line, so an unchanged count is skipped. lastPrinted_
  // starts at -1, which lets a first count of 0 through.
  void Set(std::int64_t value) {
    if (terminal_) {
      draw(value, false);
    } else if (value != lastPrinted_) {
      draw(value, true);
    }
  }

  void Finish() {
    if (terminal_) {
      draw(total_, false);
      out_ << '\n';
      out_.flush();
    } else {
      draw(total_, true);
    }
  }

 private:
  void draw(std::int64_t value, bool plainLine) {
    lastPrinted_ = value;
    // An empty download counts as 100 percent, which also avoids dividing by zero.
    int percent =
        total_ > 0 ? static_cast<int>(std::min<std::int64_t>(value * 100 / total_, 100)) : 100;
    auto elapsed =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start_);
    if (plainLine) {
      out_ << fmt::format("{}/{} {:3d}% {}s\n", value, total_, percent, elapsed.count());
    } else {
      // With 3 of 8 files done, percent is 37 and filled is 14: 14 signs, the arrow head and 25
      // blanks make up the 40 columns.
      int filled = percent * kBarWidth / 100;
      std::string bar(static_cast<std::size_t>(filled), '=');
      if (filled < kBarWidth) bar += '>';
      bar.resize(kBarWidth, ' ');
      // The carriage return goes back to the line start, and the closing escape erases what a
      // longer earlier line left behind.
      out_ << fmt::format("\r{}/{} [{}] {:3d}% {}s\x1b[K", value, total_, bar, percent,
                          elapsed.count());
    }
    out_.flush();
  }

  std::ostream& out_;
  bool terminal_;
  std::int64_t total_;
  std::chrono::steady_clock::time_point start_;
  std::int64_t lastPrinted_ = -1;
};

void display(std::ostream& out, bool terminal, const std::shared_ptr<getter::Downloader>& dl,
             const std::shared_ptr<getter::Ticker>& t, const std::shared_ptr<getter::DoneQueue>& d,
             bool verbose, bool quiet) {
  enum class Mode { bar, verbose, silent };
  // Verbose wins when quiet is set too.
  const Mode mode = verbose ? Mode::verbose : (quiet ? Mode::silent : Mode::bar);
  auto completedLine = [&] {
    out << fmt::format("Completed {}/{}\n", dl->Complete(), dl->Total()) << std::flush;
  };

  // Output that can no longer be read (a closed pipe) ends the run in
  // order, as an interrupt does; see WriteOutput.
  std::optional<Bar> bar;
  if (mode == Mode::bar) {
    bar.emplace(out, terminal, dl->Total());
    WriteOutput(out, [&](std::ostream&) { bar->Start(); });
  }
  for (;;) {
    auto got = d->ReceiveUntil(t->Next());
    // A closed queue must end the loop as well, or it would go on as if each wait had timed out.
    if (got.has_value() || d->Closed()) break;
    t->Advance();
    WriteOutput(out, [&](std::ostream&) {
      if (mode == Mode::verbose) completedLine();
      if (mode == Mode::bar) bar->Set(dl->Complete());
    });
  }
  WriteOutput(out, [&](std::ostream&) {
    if (mode == Mode::verbose) completedLine();
    if (mode == Mode::bar) bar->Finish();
  });
  t->Stop();
  // Sent last, on the queue the end signal came from, once the final output is written and the
  // ticker stopped.
  d->Send(true);
}

}  // namespace

// The stream is captured by reference and must outlive the returned function.
getter::progressBarFunc progressBarTo(std::ostream& out, bool terminal) {
  return [&out, terminal](getter::Command&, std::shared_ptr<getter::Downloader> dl,
                          std::shared_ptr<getter::Ticker> t, std::shared_ptr<getter::DoneQueue> d,
                          bool verbose,
                          bool quiet) { display(out, terminal, dl, t, d, verbose, quiet); };
}

void progressBar(getter::Command& cmd, std::shared_ptr<getter::Downloader> dl,
                 std::shared_ptr<getter::Ticker> t, std::shared_ptr<getter::DoneQueue> d,
                 bool verbose, bool quiet) {
  std::ostream* out = &std::cout;
  if (auto* ctx = dynamic_cast<CommandContext*>(&cmd)) out = &ctx->Out();
  // Only std::cout is tested for a terminal; any other stream gets plain lines.
  const bool terminal = out == &std::cout && ::isatty(STDOUT_FILENO) == 1;
  display(*out, terminal, dl, t, d, verbose, quiet);
}

}  // namespace cmd
