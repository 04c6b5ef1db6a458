/*
 * Writes messages to the error stream with URL credentials redacted, and passes a failed stream to
 * StopRun as SIGPIPE.
 */
#include "cmd/context.h"

#include <csignal>

#include "getter/interrupt.h"
#include "util/redact.h"

namespace cmd {

// Keeps only addresses, so all four arguments must outlive this object.
CommandContext::CommandContext(const cmd::Settings& settings, const cmd::Services& services,
                               std::ostream& out, std::ostream& err)
    : settings_(&settings), services_(&services), out_(&out), err_(&err) {}

// The caller must not hold OutputMutex(), which is this same non-recursive lock.
void CommandContext::Println(std::string_view line) {
  std::lock_guard lock(mu_);
  *err_ << util::RedactURLCredentials(line) << '\n';
  err_->flush();
  if (!*err_) getter::StopRun(SIGPIPE);
}

void CommandContext::Print(std::string_view text) {
  std::lock_guard lock(mu_);
  *err_ << util::RedactURLCredentials(text);
  // Flushed first, so that the test below also sees a buffered write fail.
  err_->flush();
  if (!*err_) getter::StopRun(SIGPIPE);
}

bool CommandContext::Changed(std::string_view flag) const { return changed_.contains(flag); }

}  // namespace cmd
