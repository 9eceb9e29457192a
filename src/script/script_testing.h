#pragma once
// Seams for the script runtime's own tests; nothing else calls these.

#include <chrono>

namespace zelmo {

// Changes the time bound of every script call (100 ms unless changed), so
// that a test of another bound does not race against it. The error text
// names the bound in force.
void SetScriptTimeLimitForTesting(std::chrono::milliseconds limit);

}  // namespace zelmo
