/*
 * Prints a command's messages to its error stream, one writer at a time, after passing them
 * through URL credential redaction.
 */
#include "cmd/run/context.h"

#include "cmd/run/output_failure.h"
#include "util/redact.h"

namespace cmd {

CommandContext::CommandContext(const cmd::Settings& settings, const cmd::Services& services,
                               std::ostream& out, std::ostream& err)
    : settings_(&settings), services_(&services), out_(&out), err_(&err) {}

void CommandContext::Println(std::string_view line) {
  // This is the non-recursive mutex that OutputMutex() hands out, so a thread holding it must not
  // call Println or Print.
  std::lock_guard lock(mu_);
  const std::string text = util::RedactURLCredentials(line);
  live_.Above([&] {
    WriteOutput(*err_, [&](std::ostream& err) { err << text << '\n' << std::flush; });
  });
}

void CommandContext::Print(std::string_view text) {
  std::lock_guard lock(mu_);
  const std::string shown = util::RedactURLCredentials(text);
  WriteOutput(*err_, [&](std::ostream& err) { err << shown << std::flush; });
}

bool CommandContext::Changed(std::string_view flag) const { return changed_.contains(flag); }

}  // namespace cmd
