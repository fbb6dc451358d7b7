#pragma once

// VELK_BENCH_QUICK set (CI's smoke pass): every benchmark runs on small sizes and few iterations,
// only to show it still runs; its figures mean nothing then.

#include <cstdlib>

namespace velk::bench {

inline bool quick() {
  static const bool set = std::getenv("VELK_BENCH_QUICK") != nullptr;
  return set;
}

// `full` normally, `small` in the smoke pass.
template <class T>
T sized(T full, T small) {
  return quick() ? small : full;
}

}  // namespace velk::bench
