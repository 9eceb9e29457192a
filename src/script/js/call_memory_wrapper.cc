// The process's allocator: every allocation entry point of the C library,
// as thin wrappers around the C library's own, charging the account of the
// script call running on the thread (call_memory_account.h). Linked, as an
// object of its own, into the programs that bound a call's memory (zelmo,
// the script tests and benchmarks) and nowhere else.
//
// All or none: a name left out here would resolve to whatever allocator
// comes next and hand out blocks that our free gives to the C library. For
// the same reason the program refuses to start when another allocator
// (a preloaded jemalloc, tcmalloc, a heap profiler) defines malloc: what
// the engine and the libraries allocate must all come from one heap, and
// the budget counts only the C library's.
//
// Sanitizer builds keep the sanitizer's allocator: this file is empty there
// and CallMemory::Enforced() is false.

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

#if ZELMO_OWN_ALLOCATOR
#include <dlfcn.h>
#include <errno.h>

#include <cstddef>
#include <new>
#include <string>

#include "common/log.h"
#include "script/js/call_memory_account.h"

extern "C" {
extern const bool zelmo_call_memory_wrapped;
const bool zelmo_call_memory_wrapped = true;
}

// The C library's allocator under its own names.
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void* __libc_valloc(size_t);
void* __libc_pvalloc(size_t);
void __libc_free(void*);
}

namespace {

using zelmo::spidermonkey::Add;
using zelmo::spidermonkey::Allow;
using zelmo::spidermonkey::Counting;
using zelmo::spidermonkey::Give;

using UsableFn = size_t (*)(void*);

// A name looked up in the C library itself, whatever else defines it.
void* LibcSymbol(const char* name) {
  void* libc = dlopen("libc.so.6", RTLD_LAZY | RTLD_NOLOAD);
  return libc ? dlsym(libc, name) : nullptr;
}

// malloc_usable_size has no second name in the C library.
UsableFn LibcUsable() {
  static UsableFn fn =
      reinterpret_cast<UsableFn>(LibcSymbol("malloc_usable_size"));
  return fn;
}

size_t Usable(void* p) { return p ? LibcUsable()(p) : 0; }

void* Refused() {
  errno = ENOMEM;
  return nullptr;
}

// Charges a block just handed out (null: nothing).
void* Charged(void* p) {
  if (p && Counting()) Add(Usable(p));
  return p;
}

// Another definition of malloc after this program's, in the order the
// dynamic linker searches, that is not the C library's.
void RefuseForeignAllocator() {
  void* next = dlsym(RTLD_NEXT, "malloc");
  if (!next || next == LibcSymbol("malloc")) return;
  Dl_info info{};
  const char* from = dladdr(next, &info) && info.dli_fname ? info.dli_fname
                                                           : "another library";
  zelmo::LogFatal(
      std::string("refusing to start: another allocator is loaded (") + from +
      "); the script memory budget needs the C library's allocator, start "
      "without LD_PRELOAD of an allocator");
}

// Runs before main, after the shared libraries are set up.
__attribute__((constructor)) void CheckAllocator() {
  (void)LibcUsable();
  RefuseForeignAllocator();
}

}  // namespace

extern "C" {

void* malloc(size_t n) {
  if (n >= zelmo::spidermonkey::kCappedBytes && Counting() &&
      zelmo::spidermonkey::CappedCaller(__builtin_return_address(0))) {
    return Refused();
  }
  if (!Allow(n)) return Refused();
  return Charged(__libc_malloc(n));
}

void* calloc(size_t count, size_t size) {
  size_t n;
  if (__builtin_mul_overflow(count, size, &n)) return Refused();
  if (!Allow(n)) return Refused();
  return Charged(__libc_calloc(count, size));
}

void* realloc(void* p, size_t n) {
  if (!Counting()) return __libc_realloc(p, n);
  const size_t old = Usable(p);
  if (n > old && !Allow(n - old)) return Refused();
  void* q = __libc_realloc(p, n);
  // realloc(p, 0) frees p and may return null; a failed growth keeps p.
  if (!q && n != 0) return nullptr;
  const size_t now = Usable(q);
  if (now >= old) {
    Add(now - old);
  } else {
    Give(old - now);
  }
  return q;
}

void* reallocarray(void* p, size_t count, size_t size) {
  size_t n;
  if (__builtin_mul_overflow(count, size, &n)) return Refused();
  return realloc(p, n);
}

void* memalign(size_t alignment, size_t n) {
  if (!Allow(n)) return Refused();
  return Charged(__libc_memalign(alignment, n));
}

void* aligned_alloc(size_t alignment, size_t n) {
  return memalign(alignment, n);
}

void* valloc(size_t n) {
  if (!Allow(n)) return Refused();
  return Charged(__libc_valloc(n));
}

void* pvalloc(size_t n) {
  if (!Allow(n)) return Refused();
  return Charged(__libc_pvalloc(n));
}

int posix_memalign(void** out, size_t alignment, size_t n) {
  if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) {
    return EINVAL;
  }
  if (!Allow(n)) return ENOMEM;
  void* p = Charged(__libc_memalign(alignment, n));
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}

size_t malloc_usable_size(void* p) { return Usable(p); }

void free(void* p) {
  if (!p) return;
  if (Counting()) Give(Usable(p));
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
  (void)Allow(n, /*refusable=*/false);
  void* p = alignment > alignof(std::max_align_t)
                ? __libc_memalign(alignment, n)
                : __libc_malloc(n);
  if (!p) throw std::bad_alloc();
  return Charged(p);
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
