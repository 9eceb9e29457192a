/*
 * Reads environment settings as text or as whole numbers, keeping an unset number distinct from 0.
 */
#include "common/env.h"

#include <charconv>
#include <cstdlib>
#include <string_view>

namespace zelmo {

std::string EnvString(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::optional<int64_t> EnvInteger(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  std::string_view s(v);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // from_chars stops at the first character it cannot use, so "80x" yields 80; comparing end
  // rejects it.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size())
    return std::nullopt;
  return n;
}

}  // namespace zelmo
