#pragma once
// SIGTERM and SIGINT as a request for an orderly stop, received by one
// thread with sigwait rather than by a handler.

namespace zelmo {

// Blocks both signals in the calling thread. Called first thing in main,
// so that every thread started later inherits the mask and only the
// waiting thread ever receives them.
void BlockShutdownSignals();

// Waits until SIGTERM or SIGINT arrives; returns its number.
int WaitForShutdownSignal();

}  // namespace zelmo
