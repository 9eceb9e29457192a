/*
 * Receives signals by blocking and then waiting, so SetUpServiceSignals must run before
 * WaitForShutdownSignal. Both take their signals from WaitedSet, which keeps the blocked and the
 * awaited set the same.
 */
#include "zelmo/shutdown_signals.h"

#include <pthread.h>
#include <signal.h>

#include "common/log.h"

namespace zelmo {
namespace {

sigset_t WaitedSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

void SetUpServiceSignals() {
  signal(SIGPIPE, SIG_IGN);
  sigset_t set = WaitedSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int WaitForShutdownSignal() {
  sigset_t set = WaitedSet();
  for (;;) {
    int sig = 0;
    // sigwait returns an error number and then reports no signal, so the wait starts again.
    if (sigwait(&set, &sig) != 0) continue;
    if (sig != SIGHUP) return sig;
    LogLine("SIGHUP ignored: settings are read only at start; SIGTERM stops");
  }
}

}  // namespace zelmo
