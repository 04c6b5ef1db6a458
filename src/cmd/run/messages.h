#pragma once

// Texts the commands print the same way.

#include <string>
#include <string_view>
#include <vector>

#include "cmd/run/context.h"

namespace cmd {

// Prints `message` as one line unless quiet mode is on and `force` is off.
void CommandOutput(CommandContext& cmd, std::string_view message, bool force = false);

// The two notes printed (unless quiet) when --starting-snapshot is given;
// `validateCommand` is the command that checks the result, such as
// "validate cran".
void WarnIncrementalUpdate(CommandContext& cmd, std::string_view validateCommand);

// Writes an entry list the way messages and help texts show lists: the
// entries separated by single blanks inside square brackets.
std::string FormatList(const std::vector<std::string>& entries);

}  // namespace cmd
