#pragma once
// Checked invariants: a state the code relies on and that would otherwise pass silently when it
// breaks (a finished append without its result, a position moving backwards). The sanitizer trees
// build with VELK_CHECK_INVARIANTS, where a broken invariant prints where it broke and aborts, so
// a suite run under them stops at the first wrong state; the plain build compiles them away
// (the condition is still checked for well-formedness but never evaluated).
//
//   VELK_INVARIANT(cond)         cond holds here
//   VELK_INVARIANT_MSG(cond, m)  likewise, with a sentence saying what broke

#include <cstdio>
#include <cstdlib>

namespace velk::util {

[[noreturn]] inline void invariant_broken(const char* condition, const char* message,
                                          const char* file, int line) {
  std::fprintf(stderr, "%s:%d: invariant broken: %s%s%s\n", file, line, condition,
               message[0] != '\0' ? ": " : "", message);
  std::fflush(stderr);
  std::abort();
}

}  // namespace velk::util

#if defined(VELK_CHECK_INVARIANTS)
#define VELK_INVARIANT_MSG(cond, message) \
  ((cond) ? static_cast<void>(0)          \
          : ::velk::util::invariant_broken(#cond, message, __FILE__, __LINE__))
#else
#define VELK_INVARIANT_MSG(cond, message) static_cast<void>(sizeof(static_cast<bool>(cond)))
#endif
#define VELK_INVARIANT(cond) VELK_INVARIANT_MSG(cond, "")
