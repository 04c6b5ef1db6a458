/*
 * Requests a SIGPIPE stop on EPIPE, then clears the stream's error state.
 */
#include "cmd/output_failure.h"

#include <csignal>

#include "getter/interrupt.h"

namespace cmd {

void OutputFailed(std::ostream& stream, int error) {
  if (error == EPIPE) getter::StopRun(SIGPIPE);
  stream.clear();
}

}  // namespace cmd
