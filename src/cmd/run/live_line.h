#pragma once

// The one line a terminal shows in place below the messages: a phase's
// progress bar. Messages are printed above it, as apt and cargo do: the
// line is cleared, the message is printed on a line of its own, and the
// line is drawn again under it, so that no heading or note is overwritten
// by the bar or glued to it.

#include <mutex>
#include <ostream>
#include <string>
#include <string_view>

namespace cmd {

class LiveLine {
 public:
  explicit LiveLine(std::ostream& out) : out_(&out) {}
  LiveLine(const LiveLine&) = delete;
  LiveLine& operator=(const LiveLine&) = delete;

  // Draws `text` as the line, in place of what it showed.
  void Show(std::string_view text);
  // Leaves the line as it stands, with a line break after it: nothing is
  // live until the next Show.
  void End();
  // Runs `print`, which writes whole lines (to any stream), with the line
  // cleared before and drawn again after.
  template <typename Print>
  void Above(Print&& print) {
    std::lock_guard lock(mu_);
    if (shown_) *out_ << "\r\x1b[K" << std::flush;
    std::forward<Print>(print)();
    if (shown_) *out_ << "\r" << text_ << "\x1b[K" << std::flush;
  }
  // The line is drawn on `out` from now on; what `out_` showed is left.
  void SetStream(std::ostream& out);

 private:
  std::mutex mu_;
  std::ostream* out_;
  std::string text_;
  bool shown_ = false;
};

}  // namespace cmd
