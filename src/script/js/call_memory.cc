/*
 * Charges heap use to a per-thread account and decides at each allocation whether it may go ahead.
 * Begin opens the account and End closes it; in between, the allocator wrappers ask Take before
 * they allocate and tell Give what is freed. With no open account, memory is handed out uncounted.
 * Since this code runs inside malloc, it must not allocate itself.
 */
#include "script/js/call_memory.h"

#include <errno.h>
#include <malloc.h>

#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZELMO_OWN_ALLOCATOR 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define ZELMO_OWN_ALLOCATOR 0
#endif
#endif
#ifndef ZELMO_OWN_ALLOCATOR
#define ZELMO_OWN_ALLOCATOR 1
#endif

namespace zelmo::spidermonkey {
namespace {

// Plain data, so that the allocator can read it from the first allocation
// of a thread on, with no constructor and no lazy set-up.
struct Account {
  bool active;
  bool exceeded;
  int paused;
  int64_t budget;
  int64_t count;
  void (*on_exceeded)(void*);
  void* arg;
};

// With this model the variable sits at a fixed offset from the thread pointer; the lazy set-up of
// dynamic TLS may itself call malloc and recurse.
__attribute__((tls_model("initial-exec"))) thread_local Account t_account;

// Whether n more bytes may be taken; counts them when so.
inline bool Take(size_t n) {
  Account& a = t_account;
  if (!a.active || a.paused > 0) return true;
  // With a budget of 1000000 and a count of 990000, a request for 70000 is refused and the count
  // stays; one for 20000 succeeds and the count becomes 1010000.
  int64_t after = a.count + static_cast<int64_t>(n);
  if (after > a.budget) {
    if (n >= kRefusableBytes) {
      if (!a.exceeded) {
        a.exceeded = true;
        if (a.on_exceeded) a.on_exceeded(a.arg);
      }
      return false;
    }
    if (!a.exceeded) {
      a.exceeded = true;
      if (a.on_exceeded) a.on_exceeded(a.arg);
    }
  }
  a.count = after;
  return true;
}

inline bool Counting() { return t_account.active; }

inline void Give(size_t n) {
  Account& a = t_account;
  // Frees are charged by usable size, which may exceed the size Take counted, and may concern
  // blocks from before Begin, so the count is held at zero.
  a.count =
      a.count > static_cast<int64_t>(n) ? a.count - static_cast<int64_t>(n) : 0;
}

}  // namespace

void CallMemory::Begin(int64_t budget, void (*onExceeded)(void*), void* arg) {
  t_account = Account{true, false, 0, budget, 0, onExceeded, arg};
}

int64_t CallMemory::End() {
  int64_t count = t_account.count;
  t_account = Account{};
  return count;
}

void CallMemory::Pause() { ++t_account.paused; }
void CallMemory::Resume() {
  if (t_account.paused > 0) --t_account.paused;
}
bool CallMemory::Exceeded() { return t_account.exceeded; }
int64_t CallMemory::Count() { return t_account.count; }
bool CallMemory::Enforced() { return ZELMO_OWN_ALLOCATOR != 0; }

}  // namespace zelmo::spidermonkey

#if ZELMO_OWN_ALLOCATOR
// The C library's allocator under its own names.
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);
}

namespace {

using zelmo::spidermonkey::Counting;
using zelmo::spidermonkey::Give;
using zelmo::spidermonkey::Take;

void* Refused() {
  errno = ENOMEM;
  return nullptr;
}

}  // namespace

extern "C" {

void* malloc(size_t n) {
  if (!Take(n)) return Refused();
  return __libc_malloc(n);
}

void* calloc(size_t count, size_t size) {
  size_t n;
  // Checked before counting, since a wrapped product would charge too little.
  if (__builtin_mul_overflow(count, size, &n)) return Refused();
  if (!Take(n)) return Refused();
  return __libc_calloc(count, size);
}

void* realloc(void* p, size_t n) {
  if (!Counting()) return __libc_realloc(p, n);
  // Only the change is charged: growing a block with 96 usable bytes to 160 takes 64.
  size_t old = p ? malloc_usable_size(p) : 0;
  if (n > old) {
    if (!Take(n - old)) return Refused();
  } else {
    Give(old - n);
  }
  return __libc_realloc(p, n);
}

void* memalign(size_t alignment, size_t n) {
  if (!Take(n)) return Refused();
  return __libc_memalign(alignment, n);
}

int posix_memalign(void** out, size_t alignment, size_t n) {
  // A power of two passes the mask test; 24 does not, since 24 & 23 is 16. Errors are returned
  // here, not signalled by a null pointer.
  if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) {
    return EINVAL;
  }
  if (!Take(n)) return ENOMEM;
  void* p = __libc_memalign(alignment, n);
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}

void free(void* p) {
  if (!p) return;
  if (Counting()) Give(malloc_usable_size(p));
  __libc_free(p);
}

}  // extern "C"
#endif
