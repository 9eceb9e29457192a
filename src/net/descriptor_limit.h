#pragma once
// The process's limit on open descriptors: a server holds one per
// connection, and the usual soft limit of 1024 is far below what the
// machine allows.

#include <cstdint>

namespace zelmo::net {

// Raises the soft limit on open descriptors to the hard limit and returns
// the soft limit in force afterwards (0 when it cannot be read).
// Thread-safe; idempotent.
uint64_t RaiseDescriptorLimit();

}  // namespace zelmo::net
