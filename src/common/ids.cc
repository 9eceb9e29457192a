#include "common/ids.h"

#include <atomic>
#include <cassert>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "common/env.h"
#include "common/log.h"
#include "common/random_bytes.h"
#include "common/utf8.h"

namespace zelmo {
namespace {

// Written once by LoadInstanceSlot before other threads start; atomics so
// that a late reader is still well defined.
std::atomic<int> slotIndex{0};
std::atomic<int> slotCount{1};

// A whole decimal number in [low, high], or nullopt.
std::optional<int> ParseInRange(std::string_view s, int low, int high) {
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v < low || v > high)
    return std::nullopt;
  return v;
}

}  // namespace

Result<InstanceSlot> ParseInstanceSlot(std::string_view index,
                                       std::string_view count) {
  InstanceSlot slot;
  count = TrimSpace(count);
  if (!count.empty()) {
    std::optional<int> n = ParseInRange(count, 1, kMaxInstances);
    if (!n)
      return Error("ZELMO_INSTANCES must be a whole number from 1 to " +
                   std::to_string(kMaxInstances) + ", not \"" +
                   std::string(count) + "\"");
    slot.count = *n;
  }
  index = TrimSpace(index);
  if (!index.empty()) {
    std::optional<int> i = ParseInRange(index, 0, slot.count - 1);
    if (!i)
      return Error("ZELMO_INSTANCE must be a whole number from 0 to " +
                   std::to_string(slot.count - 1) + " (ZELMO_INSTANCES is " +
                   std::to_string(slot.count) + "), not \"" +
                   std::string(index) + "\"");
    slot.index = *i;
  }
  return slot;
}

Status LoadInstanceSlot() {
  Result<InstanceSlot> slot = ParseInstanceSlot(EnvString("ZELMO_INSTANCE"),
                                                EnvString("ZELMO_INSTANCES"));
  if (!slot.ok()) return slot.status();
  slotIndex.store(slot->index);
  slotCount.store(slot->count);
  return Status::Ok();
}

InstanceSlot CurrentInstanceSlot() {
  return InstanceSlot{slotIndex.load(), slotCount.load()};
}

int InstanceOfID(std::string_view id, int count) {
  if (id.empty() || count < 1) return -1;
  char c = id.front();
  int d = c >= '0' && c <= '9'   ? c - '0'
          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                 : -1;
  return d < 0 ? -1 : d % count;
}

namespace {

void DrawIDBytes(InstanceSlot slot, uint8_t (&bytes)[4]) {
  assert(slot.count >= 1 && slot.count <= kMaxInstances && slot.index >= 0 &&
         slot.index < slot.count);
  FillRandomBytes(bytes, sizeof bytes, "generateID");
  // The digits d with d % count == index are index, index + count, ...;
  // the random first digit picks one of them. With one instance that is
  // the random digit itself.
  const int owned = (15 - slot.index) / slot.count + 1;
  const int first = slot.index + slot.count * ((bytes[0] >> 4) % owned);
  bytes[0] = static_cast<uint8_t>((first << 4) | (bytes[0] & 0xf));
}

}  // namespace

std::string generateIDFor(InstanceSlot slot) {
  uint8_t bytes[4];
  DrawIDBytes(slot, bytes);
  return HexDigits(bytes, sizeof bytes);
}

std::string generateIDOn(InstanceSlot slot, int shard, int shards) {
  assert(shards >= 1 && shards <= 16 && shard >= 0 && shard < shards);
  uint8_t bytes[4];
  DrawIDBytes(slot, bytes);
  const uint32_t v = uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 |
                     uint32_t{bytes[2]} << 8 | uint32_t{bytes[3]};
  // The values with v's first digit span 2^28, far more than shards, so
  // one of w and w +- shards stays among them.
  const int64_t low = int64_t{v >> 28} << 28;
  const int64_t high = low + (int64_t{1} << 28) - 1;
  const auto k = static_cast<uint32_t>(shards);
  int64_t w = int64_t{v} - v % k + shard;
  if (w < low) w += shards;
  if (w > high) w -= shards;
  const auto u = static_cast<uint32_t>(w);
  const uint8_t out[4] = {
      static_cast<uint8_t>(u >> 24), static_cast<uint8_t>(u >> 16),
      static_cast<uint8_t>(u >> 8), static_cast<uint8_t>(u)};
  return HexDigits(out, sizeof out);
}

std::string generateID() { return generateIDFor(CurrentInstanceSlot()); }

}  // namespace zelmo
