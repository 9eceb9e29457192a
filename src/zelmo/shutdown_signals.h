#pragma once
// The signals a service gets, received by one thread with sigwait rather
// than by handlers: SIGTERM and SIGINT ask for an orderly stop; SIGHUP is
// logged and ignored; SIGPIPE is ignored outright.
//
// SIGHUP is ignored rather than taken as a stop: zelmo reads its settings
// only at start, so there is nothing to reload, and the senders of a HUP (a
// closed terminal, a log rotation's "reload", an operator's habit) do not
// mean to drop every table's connections. SIGTERM stops it.

namespace zelmo {

// Ignores SIGPIPE (a write to a closed pipe or socket then fails with
// EPIPE, so a closed stderr or a vanished peer never kills the process)
// and blocks SIGTERM, SIGINT and SIGHUP in the calling thread. Called first
// thing in main, so that every thread started later inherits the mask and
// only the waiting thread ever receives them.
void SetUpServiceSignals();

// Waits until SIGTERM or SIGINT arrives and returns its number; each SIGHUP
// meanwhile is logged and ignored.
int WaitForShutdownSignal();

}  // namespace zelmo
