#pragma once
// Reading settings from the environment: one parser for every ZELMO_*
// number, so that all settings agree on what a valid value is.

#include <cstdint>
#include <optional>
#include <string>

namespace zelmo {

// The variable's text; empty when unset.
std::string EnvString(const char* name);

// The variable as a whole decimal number (an optional leading '-', digits
// only, nothing else); nullopt when unset, empty, malformed or out of range.
std::optional<int64_t> EnvInteger(const char* name);

}  // namespace zelmo
