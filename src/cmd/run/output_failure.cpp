/*
 * Reacts to a failed output write; an uncleared stream would drop later text.
 */
#include "cmd/run/output_failure.h"

#include <csignal>

#include "util/interrupt.h"

namespace cmd {

void OutputFailed(std::ostream& stream, int error) {
  if (error == EPIPE) util::StopRun(SIGPIPE);
  stream.clear();
}

}  // namespace cmd
