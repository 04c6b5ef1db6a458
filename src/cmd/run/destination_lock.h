#pragma once

// The lock each command holds on its destination for the whole run (see
// util::DirLock). A get command changes the tree and holds it alone; a
// validate command reads it and shares it with other validate runs, but
// never reads a tree that a get run is changing. A destination held in a
// way that conflicts ends the command at once with an error naming the
// destination and, when it is known, the process that holds it; get's
// --wait waits for that run to end instead.

#include <optional>

#include "cmd/run/context.h"
#include "util/dir_lock.h"
#include "util/error.h"

namespace cmd {

// The exclusive lock of a get run on the --destination. With `create` (the
// run writes into the destination) the destination is created first, with
// its missing parents; without it (a dry run that writes nothing there) a
// destination that does not exist is left so and no lock is taken. With
// --wait a busy destination is waited for after one line saying so;
// Ctrl-C or SIGTERM end the wait with "interrupted".
util::Result<std::optional<util::DirLock>> LockForGet(CommandContext& cmd, bool create);

// The shared lock of a validate run on the --destination. None when the
// destination cannot hold one: it does not exist (the checks then say so),
// or it cannot be written (read-only media) and has no lock file yet.
util::Result<std::optional<util::DirLock>> LockForValidate(CommandContext& cmd);

}  // namespace cmd
