// Entry point: the log goes to standard output, the command tree runs on the
// process arguments, and any error ends the process with status 1.

#include <iostream>
#include <string>
#include <vector>

#include "cmd/root.h"
#include "util/log.h"

int main(int argc, char** argv) {
  util::SetLogOutput(std::cout);
  std::vector<std::string> args(argv + 1, argv + argc);
  return cmd::Execute(args);
}
