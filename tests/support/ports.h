#pragma once
// Ports on the loopback interface for tests.

#include <chrono>
#include <cstdint>
#include <set>
#include <string>

namespace zelmo::testutil {

// A port that was free a moment ago (bound to 127.0.0.1:0 and released).
// Prefer letting a server bind port 0 itself where it can report the port.
uint16_t FreePort();

// Whether a listener could bind this port on all interfaces right now
// (with SO_REUSEADDR, as a server would).
bool PortIsFree(uint16_t port);

// Waits until 127.0.0.1:port accepts a TCP connection (true) or the
// deadline passes (false).
bool WaitForPort(uint16_t port, std::chrono::milliseconds timeout);

// Waits until process pid itself holds a listening TCP socket on port
// (true), so that a listener some other process put on a port that was
// free a moment ago is never taken for it; false at the deadline.
bool WaitForListener(int pid, uint16_t port, std::chrono::milliseconds timeout);

}  // namespace zelmo::testutil
