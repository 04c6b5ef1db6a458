#include "cmd/run/destination_lock.h"

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "cmd/run/messages.h"
#include "cmd/run/paths.h"
#include "util/fs.h"
#include "util/interrupt.h"

namespace cmd {
namespace {

using util::DirLock;

// How often a waiting run looks at the lock again (and at Ctrl-C).
constexpr auto kWaitPoll = std::chrono::milliseconds(50);

// " (process <id>)" when the holder wrote its ID, else nothing.
std::string holderNote(const DirLock& lock) {
  const pid_t pid = lock.RecordedHolder();
  return pid > 0 ? fmt::format(" (process {})", pid) : "";
}

bool isMissing(const util::Error& e) {
  const int code = e.Code().value();
  return code == ENOENT || code == ENOTDIR;
}

// A lock file that cannot be created because the tree cannot be written:
// a read-only mount, or a directory without write permission.
bool isUnwritable(const util::Error& e) {
  const int code = e.Code().value();
  return code == EROFS || code == EACCES || code == EPERM;
}

}  // namespace

util::Result<std::optional<DirLock>> LockForGet(CommandContext& cmd, bool create) {
  const Settings& s = cmd.Settings();
  const std::string& dest = s.destination;
  if (create) {
    if (auto st = util::MakeDirs(dest, kDirPerm); !st) return std::unexpected(st.error());
  }
  auto lock = DirLock::Open(dest, DirLock::Access::readWrite);
  if (!lock) {
    // A dry run that writes nothing into the destination does not make it,
    // nor a lock file in a tree it cannot write.
    if (!create && (isMissing(lock.error()) || isUnwritable(lock.error()))) return std::nullopt;
    return std::unexpected(lock.error());
  }
  bool announced = false;
  for (;;) {
    if (util::InterruptSignal() != 0) return util::Fail("interrupted");
    auto taken = lock->TryLock(DirLock::Mode::exclusive);
    if (!taken) return std::unexpected(taken.error());
    if (*taken) return std::optional<DirLock>(std::move(*lock));
    if (!s.waitForDestination) {
      return util::Failf(
          "another run is using the destination {}{}; wait for it to end, or pass --wait", dest,
          holderNote(*lock));
    }
    if (!announced) {
      CommandOutput(cmd, fmt::format("Waiting for another run using the destination {}{} to end",
                                     dest, holderNote(*lock)));
      announced = true;
    }
    std::this_thread::sleep_for(kWaitPoll);
  }
}

util::Result<std::optional<DirLock>> LockForValidate(CommandContext& cmd) {
  const std::string& dest = cmd.Settings().destination;
  auto open = [&]() -> util::Result<DirLock> {
    auto lock = DirLock::Open(dest, DirLock::Access::readWrite);
    if (lock || !isUnwritable(lock.error())) return lock;
    // Read-only media: a lock file brought along is still honoured.
    return DirLock::Open(dest, DirLock::Access::readOnly);
  };
  auto lock = open();
  if (!lock) {
    if (isMissing(lock.error()) || isUnwritable(lock.error())) return std::nullopt;
    return std::unexpected(lock.error());
  }
  auto taken = lock->TryLock(DirLock::Mode::shared);
  if (!taken) return std::unexpected(taken.error());
  if (!*taken) {
    return util::Failf(
        "another run is changing the destination {}{}; validate it after that run has ended", dest,
        holderNote(*lock));
  }
  return std::optional<DirLock>(std::move(*lock));
}

}  // namespace cmd
