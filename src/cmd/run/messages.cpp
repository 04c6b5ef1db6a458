/*
 * Words the shared messages and prints them through CommandOutput, which applies quiet mode in one
 * place.
 */
#include "cmd/run/messages.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace cmd {

void CommandOutput(CommandContext& cmd, std::string_view message, bool force) {
  if (cmd.Settings().quietMode && !force) return;
  cmd.Println(message);
}

void WarnIncrementalUpdate(CommandContext& cmd, std::string_view validateCommand) {
  CommandOutput(cmd,
                "Warning: Use the --starting-snapshot flag ONLY for incremental updates. If this "
                "is your first time downloading the data, run without this flag.");
  CommandOutput(cmd, fmt::format("To ensure a valid configuration run the `{}` command using the "
                                 "final destination's directory.",
                                 validateCommand));
}

// The entries "a" and "b" give "[a b]", and an empty list gives "[]". Entries are not quoted, so
// one that holds a blank reads like two.
std::string FormatList(const std::vector<std::string>& entries) {
  return fmt::format("[{}]", fmt::join(entries, " "));
}

}  // namespace cmd
