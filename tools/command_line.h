#pragma once

// The command line of a tool, parsed as command-line programs do: --help
// prints the usage and ends with status 0; an unknown option, a wrong value
// or a missing argument prints the error and ends with status 2.

#include <CLI/CLI.hpp>
#include <cstdio>
#include <optional>

namespace tools {

// The status to end with, or nothing when the tool should go on.
inline std::optional<int> ParseCommandLine(CLI::App& app, int argc, char** argv) {
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::printf("%s", app.help().c_str());
    return 0;
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "%s: %s\nRun with --help for the usage.\n", app.get_name().c_str(),
                 e.what());
    return 2;
  }
  return std::nullopt;
}

}  // namespace tools
