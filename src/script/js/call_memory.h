#pragma once
// What the script call running on this thread allocates, counted in the
// process's allocator itself: the programs that link the object
// zelmo_call_memory_wrapper (call_memory_wrapper.cc) get every allocation
// entry point of the C library as thin wrappers that count on a thread only
// while a call is accounted there. The engine allocates through these (it
// has no allocator of its own here), so a call that asks for more than its
// budget fails at the allocation itself instead of after the work. Other
// programs count nothing and Enforced() is false.
//
// Counting: usable bytes of the blocks allocated on the call's thread
// during the call, less those of the blocks freed there, never below zero;
// allocations made while the collector runs are not the script's and are not
// counted. An allocation of at least kRefusableBytes that would take the count
// past the budget is refused (the engine reports it as out of memory); smaller
// ones always succeed, since parts of the engine cannot survive a failed small
// allocation, but once the count is past the budget the call is cut off through
// the callback.
//
// Sanitizer builds keep the sanitizer's allocator: nothing is counted there
// and Enforced() is false. The collected heap is not malloc's: the engine
// bounds its growth during a call at the interrupt (see engine.h).
//
// Thread-safety: every function acts on the calling thread's account only.

#include <cstddef>
#include <cstdint>

namespace zelmo::spidermonkey {

constexpr size_t kRefusableBytes = size_t{64} << 10;

class CallMemory {
 public:
  // Starts the account of a call on this thread. onExceeded runs on this
  // thread, from inside an allocation, when the count first passes budget;
  // it must not allocate.
  static void Begin(int64_t budget, void (*onExceeded)(void*), void* arg);
  // Ends it; returns the count.
  static int64_t End();
  // Stops counting allocations (not frees) until the matching Resume; for
  // the collector's own work and for compiling. Nests.
  static void Pause();
  static void Resume();
  // Nothing is refused until the matching EndUnrefused; still counted, and
  // past the budget the call is still cut off. Nests.
  static void BeginUnrefused();
  static void EndUnrefused();
  // Finds the engine functions whose large allocations are refused during a
  // call whatever the budget (see call_memory.cc). Once, before any call.
  static void CapEngineWork();
  // Whether the running call went past its budget.
  static bool Exceeded();
  // The count of the running call so far.
  static int64_t Count();
  // False when the program's allocator is not the counting one (not linked,
  // or a sanitizer build).
  static bool Enforced();
};

}  // namespace zelmo::spidermonkey
