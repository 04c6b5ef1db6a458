#include "cmd/run/progress.h"

#include <fmt/format.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <iostream>
#include <string>

#include "cmd/run/context.h"
#include "cmd/run/live_line.h"
#include "cmd/run/output_failure.h"

namespace cmd {
namespace {

constexpr int kBarWidth = 40;
constexpr auto kRedraw = std::chrono::milliseconds(500);  // in place, on a terminal
constexpr auto kRateWindow = std::chrono::seconds(10);

using Clock = std::chrono::steady_clock;

// Bytes in the largest unit that keeps the number at or above 1: "512 B",
// "3.4 MiB".
std::string humanBytes(double bytes) {
  static constexpr const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int u = 0;
  while (bytes >= 1024 && u < 4) {
    bytes /= 1024;
    ++u;
  }
  return u == 0 ? fmt::format("{:.0f} {}", bytes, units[u])
                : fmt::format("{:.1f} {}", bytes, units[u]);
}

std::string humanDuration(std::int64_t seconds) {
  if (seconds >= 3600) return fmt::format("{}h{:02}m", seconds / 3600, seconds / 60 % 60);
  if (seconds >= 60) return fmt::format("{}m{:02}s", seconds / 60, seconds % 60);
  return fmt::format("{}s", seconds);
}

// The width of the terminal on standard output; 80 when it cannot be told.
int terminalWidth() {
  winsize ws{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

// A one-line bar: finished files against the total, the bytes received
// against the phase's bytes, the percentage, the rate over the last ten
// seconds and the time left at that rate, the bar and the elapsed time. On
// a terminal it is redrawn in place, never wider than the terminal;
// elsewhere (a log) it writes a plain line when the figures changed.
class Bar {
 public:
  // `live`: the terminal's line below the messages, where the bar is drawn
  // in place; null elsewhere.
  Bar(std::ostream& out, LiveLine* live, getter::ProgressSource& dl)
      : out_(out),
        live_(live),
        terminal_(live != nullptr),
        dl_(dl),
        total_(dl.Total()),
        start_(Clock::now()) {}

  void Start() {
    if (terminal_) draw(0, false);
  }

  void Set(std::int64_t value) {
    if (terminal_) {
      draw(value, false);
    } else if (value != lastPrinted_ || dl_.Bytes().received != lastBytes_) {
      draw(value, true);
    }
  }

  // A phase that finished ends full; one that failed or was interrupted
  // stays where it stopped.
  void Finish(bool finished) {
    const std::int64_t value = finished ? total_ : dl_.Complete();
    finished_ = finished;
    if (terminal_) {
      draw(value, false);
      live_->End();
    } else {
      draw(value, true);
    }
  }

 private:
  void draw(std::int64_t value, bool plainLine) {
    lastPrinted_ = value;
    const auto now = Clock::now();
    const getter::ByteCount bytes = dl_.Bytes();
    remember(now, bytes.received);
    const int percent = percentDone(value, bytes);
    const std::string figures = figuresText(value, bytes);
    const std::string tail = rateText(now, bytes);
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - start_).count();
    if (plainLine) {
      out_ << fmt::format("{} {:3d}% {}s{}\n", figures, percent, elapsed, tail);
      out_.flush();
      return;
    }
    live_->Show(terminalLine(figures, percent, tail, elapsed));
  }

  // Keeps the bytes received over the last ten seconds, for the rate.
  void remember(Clock::time_point now, std::int64_t received) {
    lastBytes_ = received;
    samples_.emplace_back(now, received);
    while (samples_.size() > 2 && now - samples_[1].first >= kRateWindow) samples_.pop_front();
  }

  static bool showsBytes(const getter::ByteCount& bytes) {
    return bytes.expected > 0 || bytes.received > 0;
  }

  static std::int64_t expectedBytes(const getter::ByteCount& bytes) {
    return std::max(bytes.expected, bytes.received);
  }

  int percentDone(std::int64_t value, const getter::ByteCount& bytes) const {
    if (finished_) return 100;
    if (bytes.expected > 0) {
      int percent = static_cast<int>(
          std::min<std::int64_t>(bytes.received * 100 / expectedBytes(bytes), 100));
      // Files still to come keep a phase below 100 % while bytes say done.
      if (value < total_) percent = std::min(percent, 99);
      return percent;
    }
    return total_ > 0 ? static_cast<int>(std::min<std::int64_t>(value * 100 / total_, 100)) : 100;
  }

  // The files finished against the total, then the bytes received against
  // the phase's bytes.
  std::string figuresText(std::int64_t value, const getter::ByteCount& bytes) const {
    // Failed files are finished but not done: counted apart once there are
    // any, so that a phase of failures never reads as complete.
    const std::int64_t failed = std::min(dl_.Failed(), value);
    std::string figures =
        failed == 0 ? fmt::format("{}/{}", value, total_)
                    : fmt::format("{} done, {} failed / {}", value - failed, failed, total_);
    if (showsBytes(bytes)) {
      figures += fmt::format(" {}/{}{}", humanBytes(static_cast<double>(bytes.received)),
                             humanBytes(static_cast<double>(expectedBytes(bytes))),
                             bytes.growing && !finished_ ? "+" : "");
    }
    return figures;
  }

  // The rate over the samples kept and the time left at that rate; "" before
  // half a second of samples and once the phase finished.
  std::string rateText(Clock::time_point now, const getter::ByteCount& bytes) const {
    if (!showsBytes(bytes)) return "";
    const auto span = std::chrono::duration<double>(now - samples_.front().first).count();
    if (span <= 0.5 || finished_) return "";
    double rate = static_cast<double>(bytes.received - samples_.front().second) / span;
    std::string tail = fmt::format(" {}/s", humanBytes(rate));
    if (rate > 0 && bytes.expected > 0 && !bytes.growing)
      tail += " ETA " + humanDuration(static_cast<std::int64_t>(
                            static_cast<double>(expectedBytes(bytes) - bytes.received) / rate));
    return tail;
  }

  // The line drawn in place: narrow terminals lose the bar first, then the
  // tail.
  static std::string terminalLine(const std::string& figures, int percent, const std::string& tail,
                                  std::int64_t elapsed) {
    const int width = terminalWidth() - 1;
    std::string line = fmt::format("{} {:3d}%{} {}s", figures, percent, tail, elapsed);
    const int room = width - static_cast<int>(line.size()) - 3;
    if (room >= 10) {
      int barWidth = std::min(kBarWidth, room);
      int filled = percent * barWidth / 100;
      std::string bar(static_cast<std::size_t>(filled), '=');
      if (filled < barWidth) bar += '>';
      bar.resize(static_cast<std::size_t>(barWidth), ' ');
      line = fmt::format("{} [{}] {:3d}%{} {}s", figures, bar, percent, tail, elapsed);
    }
    if (static_cast<int>(line.size()) > width)
      line.resize(static_cast<std::size_t>(std::max(width, 0)));
    return line;
  }

  std::ostream& out_;
  LiveLine* live_;
  bool terminal_;
  getter::ProgressSource& dl_;
  std::int64_t total_;
  Clock::time_point start_;
  std::int64_t lastPrinted_ = -1;
  std::int64_t lastBytes_ = -1;
  bool finished_ = false;
  std::deque<std::pair<Clock::time_point, std::int64_t>> samples_;
};

void display(std::ostream& out, LiveLine* live, const std::shared_ptr<getter::ProgressSource>& dl,
             const std::shared_ptr<getter::Ticker>& t, const std::shared_ptr<getter::DoneQueue>& d,
             bool verbose, bool quiet) {
  enum class Mode { Bar, Verbose, Silent };
  const Mode mode = verbose ? Mode::Verbose : (quiet ? Mode::Silent : Mode::Bar);
  auto completedLine = [&] {
    out << fmt::format("Completed {}/{}\n", dl->Complete(), dl->Total()) << std::flush;
  };

  // Output that can no longer be read (a closed pipe) ends the run in
  // order, as an interrupt does; see WriteOutput.
  std::optional<Bar> bar;
  if (mode == Mode::Bar) {
    bar.emplace(out, live, *dl);
    WriteOutput(out, [&](std::ostream&) { bar->Start(); });
  }
  bool finished = false;
  auto redrawAt = Clock::now() + kRedraw;
  for (;;) {
    // On a terminal the bar is redrawn between ticks too.
    const bool inPlace = mode == Mode::Bar && live != nullptr;
    auto got = d->ReceiveUntil(inPlace ? std::min(t->Next(), redrawAt) : t->Next());
    if (got.has_value()) finished = *got;
    if (got.has_value() || d->Closed()) break;
    if (inPlace && Clock::now() < t->Next()) {
      redrawAt = Clock::now() + kRedraw;
      WriteOutput(out, [&](std::ostream&) { bar->Set(dl->Complete()); });
      continue;
    }
    t->Advance();
    WriteOutput(out, [&](std::ostream&) {
      if (mode == Mode::Verbose) completedLine();
      if (mode == Mode::Bar) bar->Set(dl->Complete());
    });
  }
  WriteOutput(out, [&](std::ostream&) {
    if (mode == Mode::Verbose) completedLine();
    if (mode == Mode::Bar) bar->Finish(finished);
  });
  t->Stop();
  d->Send(true);
}

}  // namespace

getter::progressBarFunc ProgressBarTo(std::ostream& out, bool terminal) {
  return [&out, terminal](getter::Command&, std::shared_ptr<getter::ProgressSource> dl,
                          std::shared_ptr<getter::Ticker> t, std::shared_ptr<getter::DoneQueue> d,
                          bool verbose, bool quiet) {
    LiveLine live(out);
    display(out, terminal ? &live : nullptr, dl, t, d, verbose, quiet);
  };
}

void ProgressBar(getter::Command& cmd, std::shared_ptr<getter::ProgressSource> dl,
                 std::shared_ptr<getter::Ticker> t, std::shared_ptr<getter::DoneQueue> d,
                 bool verbose, bool quiet) {
  auto* ctx = dynamic_cast<CommandContext*>(&cmd);
  std::ostream* out = ctx != nullptr ? &ctx->Out() : &std::cout;
  const bool terminal = out == &std::cout && ::isatty(STDOUT_FILENO) == 1;
  // Messages of the context are printed above the bar; without a context
  // the bar keeps a line of its own.
  LiveLine own(*out);
  LiveLine* live = !terminal ? nullptr : ctx != nullptr ? &ctx->Live() : &own;
  display(*out, live, dl, t, d, verbose, quiet);
}

}  // namespace cmd
