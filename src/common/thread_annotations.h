#pragma once
// Clang's thread-safety analysis attributes (checked with
// -Wthread-safety); on other compilers every macro expands to nothing.
//
//   Mutex mu_;
//   int count_ GUARDED_BY(mu_);
//   void Bump() REQUIRES(mu_);   // the caller holds mu_
//   void Poke() EXCLUDES(mu_);   // takes mu_ itself

#if defined(__clang__)
#define ZELMO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ZELMO_THREAD_ANNOTATION(x)
#endif

// On a class: it is a lock ("mutex") or a scoped holder of one.
#define CAPABILITY(x) ZELMO_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY ZELMO_THREAD_ANNOTATION(scoped_lockable)

// On a field: reads and writes need the lock (shared suffices to read).
#define GUARDED_BY(x) ZELMO_THREAD_ANNOTATION(guarded_by(x))
// On a pointer field: the pointee needs the lock.
#define PT_GUARDED_BY(x) ZELMO_THREAD_ANNOTATION(pt_guarded_by(x))

// Lock order between two locks.
#define ACQUIRED_BEFORE(...) \
  ZELMO_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) ZELMO_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))

// On a function: what the caller must hold (or must not hold).
#define REQUIRES(...) ZELMO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) \
  ZELMO_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) ZELMO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// On a function: what it takes or gives back.
#define ACQUIRE(...) ZELMO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) \
  ZELMO_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) ZELMO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) \
  ZELMO_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) \
  ZELMO_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) \
  ZELMO_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) ZELMO_THREAD_ANNOTATION(assert_capability(x))
#define ASSERT_SHARED_CAPABILITY(x) \
  ZELMO_THREAD_ANNOTATION(assert_shared_capability(x))
#define RETURN_CAPABILITY(x) ZELMO_THREAD_ANNOTATION(lock_returned(x))

// The function is not analysed; say why beside it.
#define NO_THREAD_SAFETY_ANALYSIS \
  ZELMO_THREAD_ANNOTATION(no_thread_safety_analysis)
