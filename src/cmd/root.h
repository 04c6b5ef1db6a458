#pragma once

// Runs one command line the way the program does: creates the settings
// record and the catalogue in use, builds the command tree with every flag,
// parses the arguments, and runs the command they name.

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
// exit status: 0 on success or help, 1 on any error.
//
// Each call starts like a fresh process: the settings record is reset, the
// built-in catalogue is put into `distroList` and the download engine slot is
// emptied. `fnGetDistros` is left alone so that a replacement stays in place.
int Execute(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
int Execute(const std::vector<std::string>& args);

// The steps of Execute, for callers that adjust the tree before running it.
// ResetProcessState empties the settings and the engine slot and puts the
// built-in catalogue into distroList; TestGateOpen reads the environment;
// RunCommandLine parses and runs one command line on a built tree.
void ResetProcessState();
bool TestGateOpen();
int RunCommandLine(CommandNode& root, const std::vector<std::string>& args, std::ostream& out,
                   std::ostream& err);

}  // namespace cmd
