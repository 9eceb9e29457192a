#pragma once
// The per-thread account that CallMemory keeps and the allocation wrapper
// (call_memory_wrapper.cc) charges. Private to those two files.
//
// Both ways the measure is the usable size of the block the C library
// handed out, never the size asked for: a block freed gives back exactly
// what it cost, so many allocations and frees of odd sizes leave the count
// where it began.

#include <cstddef>
#include <cstdint>

#include "script/js/call_memory.h"

namespace zelmo::spidermonkey {

// Plain data, so that the allocator can read it from the first allocation
// of a thread on, with no constructor and no lazy set-up.
struct Account {
  bool active;
  bool exceeded;
  int paused;
  int unrefused;
  int64_t budget;
  int64_t count;
  void (*on_exceeded)(void*);
  void* arg;
};

// __thread rather than thread_local: no wrapper function and no dynamic
// initialisation, which an allocator cannot afford.
extern __thread Account t_account __attribute__((tls_model("initial-exec")));

// Engine functions whose work grows faster than their allocation and never
// looks at the interrupt: writing a BigInt in a radix that is not a power
// of two takes time quadratic in its digits, whatever path asks for it
// (toString, string concatenation, template literals, comparisons). Their
// buffer is allocated before the work; above kCappedBytes it is refused,
// which the engine reports as out of memory.
struct CappedRange {
  uintptr_t begin = 0, end = 0;
};
constexpr size_t kCappedBytes = 24 << 10;  // about 80,000 bits of BigInt
extern CappedRange g_capped[2];

inline bool CappedCaller(void* ret) {
  const auto at = reinterpret_cast<uintptr_t>(ret);
  for (const CappedRange& r : g_capped) {
    if (at >= r.begin && at < r.end) return true;
  }
  return false;
}

inline bool Counting() { return t_account.active; }

inline void NoteExceeded(Account& a) {
  if (a.exceeded) return;
  a.exceeded = true;
  if (a.on_exceeded) a.on_exceeded(a.arg);
}

// Whether an allocation of n bytes may go ahead; counts nothing. Only a
// refusable allocation (see call_memory.h) is ever refused.
inline bool Allow(size_t n, bool refusable = true) {
  Account& a = t_account;
  if (!a.active || a.paused > 0) return true;
  if (a.count + static_cast<int64_t>(n) <= a.budget) return true;
  NoteExceeded(a);
  return !(refusable && n >= kRefusableBytes && a.unrefused == 0);
}

// Charges a block of n usable bytes that was just handed out.
inline void Add(size_t n) {
  Account& a = t_account;
  if (!a.active || a.paused > 0) return;
  a.count += static_cast<int64_t>(n);
  if (a.count > a.budget) NoteExceeded(a);
}

// Gives back a block of n usable bytes; frees count even while paused.
inline void Give(size_t n) {
  Account& a = t_account;
  if (!a.active) return;
  a.count =
      a.count > static_cast<int64_t>(n) ? a.count - static_cast<int64_t>(n) : 0;
}

}  // namespace zelmo::spidermonkey

// Defined by the wrapper only: whether this program's allocator is the
// counting one.
extern "C" {
__attribute__((weak)) extern const bool zelmo_call_memory_wrapped;
}
