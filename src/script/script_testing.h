#pragma once
// Seams for the script runtime's own tests; nothing else calls these.

#include <chrono>
#include <cstdint>

namespace zelmo {

// Changes the time bound of every script call (100 ms unless changed), so
// that a test of another bound does not race against it, and returns the
// bound it replaced, for the caller to put back. The error text names the
// bound in force.
[[nodiscard]] std::chrono::milliseconds SetScriptTimeLimitForTesting(
    std::chrono::milliseconds limit);

// What one call may allocate and what a runtime may keep between calls.
struct ScriptMemoryLimits {
  int64_t callBytes;
  int64_t keepBytes;
};

// Changes both memory bounds (ZELMO_SCRIPT_CALL_MEMORY and
// ZELMO_SCRIPT_KEEP_MEMORY otherwise) and returns the ones it replaced, for
// the caller to put back.
[[nodiscard]] ScriptMemoryLimits SetScriptMemoryLimitsForTesting(
    ScriptMemoryLimits limits);

// Changes what all runtimes may keep together (ZELMO_SCRIPT_KEEP_TOTAL
// otherwise) and returns the bound it replaced.
[[nodiscard]] int64_t SetScriptKeepTotalForTesting(int64_t bytes);

// Whether the allocations of script calls are counted in this build (not
// in sanitizer builds, which keep the sanitizer's allocator); the memory
// bounds' own tests need it.
bool ScriptMemoryIsCountedForTesting();

}  // namespace zelmo
