#pragma once
// Names the calling thread for ps, top, gdb and perf ("rules-3", "io-0",
// "store", "worker-1"). Linux keeps at most 15 bytes; a longer name is cut.

#include <string>

namespace zelmo {

void SetCurrentThreadName(const std::string& name);

// The calling thread's name as the system holds it (for tests and logs).
std::string CurrentThreadName();

}  // namespace zelmo
