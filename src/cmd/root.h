#pragma once

// Runs one command line the way the program does: builds the command tree
// with its settings record, parses the arguments, and runs the command they
// name with a context made of the settings, the services and the streams.

#include <iostream>
#include <string>
#include <vector>

#include "cmd/tree.h"

namespace cmd {

// The environment variable that adds the gated override flags when it holds
// any non-empty value.
inline constexpr const char* kTestGateVariable = "KELDANE_PM_CLI_ENABLE_TEST";

// `args` are the arguments after the program name. Help goes to `out`;
// errors ("Error: " + message, then the usage text unless the run function
// switched it off) and everything the command prints go to `err`. Returns the
// exit status: 0 on success or help, 1 on any error. Each call has a tree
// and settings of its own and shares nothing with another call.
int Execute(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
            const Services& services = {});
int Execute(const std::vector<std::string>& args);

// The steps of Execute, for callers that adjust the tree before running it.
// TestGateOpen reads the environment; RunCommandLine parses and runs one
// command line on a built tree (once per tree: parsing fills its settings).
bool TestGateOpen();
int RunCommandLine(CommandTree& tree, const std::vector<std::string>& args, std::ostream& out,
                   std::ostream& err, const Services& services = {});

}  // namespace cmd
