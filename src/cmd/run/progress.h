#pragma once

// The console progress display of every download: a bar (default), plain
// "Completed <done>/<total>" lines (verbose) or nothing (quiet alone). It samples the
// engine's counters on each tick until the caller's done signal arrives,
// then shows the final state, stops the ticker and hands back its reply.

#include <iosfwd>
#include <memory>

#include "getter/progress.h"

namespace cmd {

// The display, writing to standard output (or to the output stream of the
// command object when it has one). The bar redraws its line in place only
// when it writes to a terminal; otherwise it writes at most one plain line
// per tick.
void ProgressBar(getter::Command& cmd, std::shared_ptr<getter::ProgressSource> dl,
                 std::shared_ptr<getter::Ticker> t, std::shared_ptr<getter::DoneQueue> d,
                 bool verbose, bool quiet);

// The same display writing to `out`; `terminal` chooses in-place redraws.
getter::progressBarFunc ProgressBarTo(std::ostream& out, bool terminal);

}  // namespace cmd
