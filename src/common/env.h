#pragma once
// Raw reads of the environment. A setting of zelmo is read through
// common/settings.h instead: its row there states the accepted form and
// default, and the program checks every row before it starts.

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
