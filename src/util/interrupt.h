#pragma once

// Ctrl-C (SIGINT) and SIGTERM during a run. The handlers only note the
// signal; the download engine notices it, stops starting items, aborts the
// transfers in flight (keeping what a later run can resume) and fails the
// batch, and every long loop stops at its next step, so that the command
// returns through its normal clean-up. The entry point then
// ends the process with status 128 + InterruptSignal().
//
// A second signal of either kind ends the process at once, in case a run is
// stuck somewhere that does not look at the flag.

#include "util/error.h"

namespace util {

// Installs the handlers for SIGINT and SIGTERM. Safe to call more than once.
// Fails with the system's message when a handler cannot be installed.
Status InstallSignalHandlers();

// 0, or the number of the first signal received.
int InterruptSignal();

// Fails with "interrupted" once a signal has been received: what every long
// loop (hashing, the validate commands' walks over packages, directory
// listings) asks between steps, so that a signal ends a run promptly.
Status CheckInterrupt();

// Ends the run as if `signal` had been received: used when the program's
// own output is gone (a closed pipe), so that transfers stop, partial data
// is kept for resuming and the clean-up runs.
void StopRun(int signal);

// Forgets a received signal (tests only).
void ResetInterrupt();

// Behaves as if `signal` had been received (tests only).
void SimulateInterrupt(int signal);

}  // namespace util
