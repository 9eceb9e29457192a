#pragma once
// Raw reads of the environment. A setting of zelmo is read through
// common/settings.h instead: its row there states the accepted form and
// default, and the program checks every row before it starts.

#include <string>

namespace zelmo {

// The variable's text; empty when unset.
std::string EnvString(const char* name);

}  // namespace zelmo
