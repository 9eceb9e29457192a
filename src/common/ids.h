#pragma once
#include <string>
#include <string_view>

#include "common/error.h"

namespace zelmo {

// Which of the instances behind one address this process is. Table ids
// route by their first hex digit d: the table lives on instance d % count.
// A proxy can therefore pick the owner of an id with a fixed table of 16
// entries, and an instance mints only ids whose first digit maps to itself.
// The shard of a table inside an instance comes from the id's low bits, so
// the two choices stay independent.
struct InstanceSlot {
  int index = 0;  // 0-based
  int count = 1;  // 1..kMaxInstances
};

inline constexpr int kMaxInstances = 16;

// The slot from the values of ZELMO_INSTANCE and ZELMO_INSTANCES (white
// space around them is ignored; empty means the default 0 and 1). Fails with
// a message naming the setting when a value is not a whole number in range.
Result<InstanceSlot> ParseInstanceSlot(std::string_view index,
                                       std::string_view count);

// Reads ZELMO_INSTANCE and ZELMO_INSTANCES from the environment and makes
// the result the slot of generateID. Called once at start, before any id is
// minted and before other threads run.
Status LoadInstanceSlot();

// The slot that generateID uses; {0, 1} until LoadInstanceSlot succeeds.
InstanceSlot CurrentInstanceSlot();

// The instance an id routes to among count instances, or -1 when id does
// not start with a lower-case hex digit.
int InstanceOfID(std::string_view id, int count);

// 8 lower-case hexadecimal digits from 4 bytes of the system's
// cryptographic random source, two digits per byte in byte order, with the
// first digit moved, when needed, to one that routes to slot. With a single
// instance every digit is the random one. Callers redraw on a collision.
std::string generateIDFor(InstanceSlot slot);

// generateIDFor(CurrentInstanceSlot()).
std::string generateID();

// generateIDFor(slot), with its value then moved by less than shards so
// that it is shard modulo shards (the hub's shard of the id), keeping its
// first digit: the id routes to slot's instance and to that shard, and is
// otherwise random. shards is 1..16, shard in [0, shards).
std::string generateIDOn(InstanceSlot slot, int shard, int shards);

}  // namespace zelmo
