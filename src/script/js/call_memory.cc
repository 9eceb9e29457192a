#include "script/js/call_memory.h"

#include <dlfcn.h>
#include <elf.h>
#include <errno.h>
#include <link.h>
#include <malloc.h>

#include <cstdlib>
#include <iterator>
#include <new>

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
  int unrefused;
  int64_t budget;
  int64_t count;
  void (*on_exceeded)(void*);
  void* arg;
};

__attribute__((tls_model("initial-exec"))) thread_local Account t_account;

// Whether n more bytes may be taken; counts them when so. Only a
// refusable allocation (see call_memory.h) is ever refused.
inline bool Take(size_t n, bool refusable = true) {
  Account& a = t_account;
  if (!a.active || a.paused > 0) return true;
  int64_t after = a.count + static_cast<int64_t>(n);
  if (after > a.budget) {
    if (!a.exceeded) {
      a.exceeded = true;
      if (a.on_exceeded) a.on_exceeded(a.arg);
    }
    if (refusable && n >= kRefusableBytes && a.unrefused == 0) return false;
  }
  a.count = after;
  return true;
}

inline bool Counting() { return t_account.active; }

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
CappedRange g_capped[2];

inline bool CappedCaller(void* ret) {
  const auto at = reinterpret_cast<uintptr_t>(ret);
  for (const CappedRange& r : g_capped) {
    if (at >= r.begin && at < r.end) return true;
  }
  return false;
}

inline void Give(size_t n) {
  Account& a = t_account;
  a.count =
      a.count > static_cast<int64_t>(n) ? a.count - static_cast<int64_t>(n) : 0;
}

}  // namespace

void CallMemory::Begin(int64_t budget, void (*onExceeded)(void*), void* arg) {
  t_account = Account{true, false, 0, 0, budget, 0, onExceeded, arg};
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
void CallMemory::CapEngineWork() {
  static const char* const kNames[] = {
      "_ZN2JS6BigInt15toStringGenericEP9JSContextNS_6HandleIPS0_EEj",
      "_ZN2JS6BigInt19createUninitializedEP9JSContextmbN2js2gc11InitialHeapE",
  };
  static_assert(std::size(kNames) == std::size(g_capped));
  for (size_t i = 0; i < std::size(kNames); ++i) {
    void* at = dlsym(RTLD_DEFAULT, kNames[i]);
    Dl_info info;
    ElfW(Sym)* sym = nullptr;
    if (!at ||
        !dladdr1(at, &info, reinterpret_cast<void**>(&sym), RTLD_DL_SYMENT) ||
        !sym) {
      continue;
    }
    g_capped[i].begin = reinterpret_cast<uintptr_t>(at);
    g_capped[i].end = g_capped[i].begin + sym->st_size;
  }
}

void CallMemory::BeginUnrefused() { ++t_account.unrefused; }
void CallMemory::EndUnrefused() {
  if (t_account.unrefused > 0) --t_account.unrefused;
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
  if (n >= zelmo::spidermonkey::kCappedBytes && Counting() &&
      zelmo::spidermonkey::CappedCaller(__builtin_return_address(0))) {
    return Refused();
  }
  if (!Take(n)) return Refused();
  return __libc_malloc(n);
}

void* calloc(size_t count, size_t size) {
  size_t n;
  if (__builtin_mul_overflow(count, size, &n)) return Refused();
  if (!Take(n)) return Refused();
  return __libc_calloc(count, size);
}

void* realloc(void* p, size_t n) {
  if (!Counting()) return __libc_realloc(p, n);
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

// C++ allocations, the server's own and the engine's alike, are counted but
// never refused: no caller of operator new is ready for a failure that the
// budget made up (the engine's are infallible, ours would throw through
// the call). A real shortage still throws.
namespace {

void* HostAllocate(size_t n, size_t alignment = 0) {
  if (n == 0) n = 1;
  (void)Take(n, /*refusable=*/false);
  void* p = alignment > alignof(std::max_align_t)
                ? __libc_memalign(alignment, n)
                : __libc_malloc(n);
  if (!p) throw std::bad_alloc();
  return p;
}

void* HostAllocateNoThrow(size_t n, size_t alignment = 0) noexcept {
  try {
    return HostAllocate(n, alignment);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace

void* operator new(size_t n) { return HostAllocate(n); }
void* operator new[](size_t n) { return HostAllocate(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  return HostAllocateNoThrow(n);
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
  return HostAllocateNoThrow(n);
}
void* operator new(size_t n, std::align_val_t a) {
  return HostAllocate(n, static_cast<size_t>(a));
}
void* operator new[](size_t n, std::align_val_t a) {
  return HostAllocate(n, static_cast<size_t>(a));
}
void* operator new(size_t n, std::align_val_t a,
                   const std::nothrow_t&) noexcept {
  return HostAllocateNoThrow(n, static_cast<size_t>(a));
}
void* operator new[](size_t n, std::align_val_t a,
                     const std::nothrow_t&) noexcept {
  return HostAllocateNoThrow(n, static_cast<size_t>(a));
}
void operator delete(void* p) noexcept { free(p); }
void operator delete[](void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }
void operator delete[](void* p, size_t) noexcept { free(p); }
void operator delete(void* p, std::align_val_t) noexcept { free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { free(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { free(p); }
void operator delete(void* p, std::align_val_t,
                     const std::nothrow_t&) noexcept {
  free(p);
}
void operator delete[](void* p, std::align_val_t,
                       const std::nothrow_t&) noexcept {
  free(p);
}
#endif
