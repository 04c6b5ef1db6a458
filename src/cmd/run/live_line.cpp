/*
 * Draws and ends the live line with mu_ held, so that text_ and shown_ stay in step with the
 * stream.
 */
#include "cmd/run/live_line.h"

namespace cmd {

void LiveLine::Show(std::string_view text) {
  std::lock_guard lock(mu_);
  text_ = text;
  shown_ = true;
  *out_ << "\r" << text_ << "\x1b[K" << std::flush;
}

void LiveLine::End() {
  std::lock_guard lock(mu_);
  // With nothing shown no break is written, so a second End adds no blank line.
  if (shown_) *out_ << '\n' << std::flush;
  shown_ = false;
  text_.clear();
}

void LiveLine::SetStream(std::ostream& out) {
  std::lock_guard lock(mu_);
  out_ = &out;
  shown_ = false;
  text_.clear();
}

}  // namespace cmd
