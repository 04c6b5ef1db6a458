#pragma once

// validate cran and validate bioconductor: check a destination tree that a
// get command filled (its directories, checkpoints, archives and READMEs,
// and the digests SHA256SUMS lists). Each runs on the calling thread from
// start to end and returns success or the first error; the positional
// arguments are ignored.

#include <string>
#include <vector>

#include "cmd/run/context.h"
#include "util/error.h"

namespace cmd {

util::Status RunValidateCran(CommandContext& cmd, const std::vector<std::string>& args);
util::Status RunValidateBioc(CommandContext& cmd, const std::vector<std::string>& args);

}  // namespace cmd
