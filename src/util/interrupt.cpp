#include "util/interrupt.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>

namespace util {
namespace {

std::atomic<int> received{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal flag must be lock-free");

extern "C" void onSignal(int sig) {
  int expected = 0;
  if (!received.compare_exchange_strong(expected, sig)) {
    // Second signal: give the user the default behaviour back.
    std::signal(sig, SIG_DFL);
    std::raise(sig);
  }
}

}  // namespace

Status InstallSignalHandlers() {
  struct sigaction sa {};
  sa.sa_handler = &onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM}) {
    if (::sigaction(sig, &sa, nullptr) != 0)
      return Fail(Error::System("sigaction", ::strsignal(sig), errno));
  }
  // A closed output pipe is noticed as a failed write, which ends the run
  // in order (StopRun), instead of killing the process mid-write.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  if (::sigaction(SIGPIPE, &ignore, nullptr) != 0)
    return Fail(Error::System("sigaction", ::strsignal(SIGPIPE), errno));
  return {};
}

int InterruptSignal() { return received.load(std::memory_order_relaxed); }

Status CheckInterrupt() {
  if (InterruptSignal() != 0) return Fail("interrupted");
  return {};
}

void StopRun(int signal) {
  int expected = 0;
  received.compare_exchange_strong(expected, signal);
}

void ResetInterrupt() { received.store(0); }

void SimulateInterrupt(int signal) { received.store(signal); }

}  // namespace util
