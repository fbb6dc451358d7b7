#pragma once
// Clang's thread-safety attributes, so the compiler checks which lock guards which member
// (-Wthread-safety in the clang trees). Under any other compiler they expand to nothing.
//
//   GUARDED_BY(m)          a member read or written only with `m` held
//   PT_GUARDED_BY(m)       what a pointer member points to, likewise
//   REQUIRES(m...)         a function called only with `m` held (REQUIRES_SHARED: held shared)
//   EXCLUDES(m...)         a function called only without `m` held (it takes `m` itself)
//   ACQUIRE/RELEASE(m...)  a function that takes or gives up `m` (no argument: `this`)
//   CAPABILITY(name)       a class that is a lock; SCOPED_CAPABILITY: a guard that holds one
//   ACQUIRED_BEFORE/AFTER  the order in which two locks are taken
//   NO_THREAD_SAFETY_ANALYSIS  a function the analysis cannot follow (say why at its use)

#if defined(__clang__)
#define VELK_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VELK_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) VELK_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY VELK_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) VELK_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) VELK_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) VELK_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) VELK_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) VELK_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) VELK_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) VELK_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) VELK_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) VELK_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) VELK_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) VELK_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) VELK_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) VELK_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) VELK_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) VELK_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) VELK_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS VELK_THREAD_ANNOTATION(no_thread_safety_analysis)
