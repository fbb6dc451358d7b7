#pragma once

// Polls `done` until it holds or `limit` passes (wide enough for a loaded sanitizer build);
// returns its last value.

#include <chrono>
#include <thread>

namespace velk::testing {

template <class F>
bool eventually(F&& done, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace velk::testing
