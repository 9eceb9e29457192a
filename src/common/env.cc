/*
 * Copies environment variables into strings the caller owns.
 */
#include "common/env.h"

#include <cstdlib>

namespace zelmo {

std::string EnvString(const char* name) {
  const char* v = std::getenv(name);
  // Constructing std::string from null is undefined, so unset becomes empty.
  return v ? std::string(v) : std::string();
}

}  // namespace zelmo
