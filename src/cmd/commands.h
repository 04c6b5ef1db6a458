#pragma once

// The run functions of the get commands. Each runs on the calling
// thread from start to end and returns success or the first error; the
// positional arguments are ignored.

#include <string>
#include <vector>

#include "cmd/run/context.h"
#include "util/error.h"

namespace cmd {

util::Status RunGetCran(CommandContext& cmd, const std::vector<std::string>& args);
util::Status RunGetBioc(CommandContext& cmd, const std::vector<std::string>& args);

}  // namespace cmd
