#pragma once

// What a failed write to the program's own output (the messages on standard
// error, the progress display on standard output) means for the run. Only a
// closed pipe (EPIPE: the reader, such as `head`, went away) ends it, in
// order, as SIGPIPE would: nobody is left to read what follows. Any other
// failure (a closed descriptor, a full disk, an I/O error) loses that text
// only; the download goes on and the exit status still tells its result.

#include <cerrno>
#include <ostream>
#include <utility>

namespace cmd {

// Deals with the failure `error` (an errno value, 0 when unknown) of a write
// to `stream`: EPIPE ends the run (util::StopRun(SIGPIPE)). The stream's
// state is cleared either way, so that later text is tried again.
void OutputFailed(std::ostream& stream, int error);

// Runs `write` on `stream` and, when that leaves the stream failed, hands
// the failure with the errno of the write to OutputFailed.
template <typename Write>
void WriteOutput(std::ostream& stream, Write&& write) {
  errno = 0;
  std::forward<Write>(write)(stream);
  if (!stream) OutputFailed(stream, errno);
}

}  // namespace cmd
