/*
 * Keeps one process-wide pool of worker threads that run queued tasks. get() creates the runtime
 * once under the `creation` mutex and publishes it through an atomic pointer. spawn() appends a
 * task to the shared deque and wakes one worker, and each worker takes tasks from the front under
 * the same mutex. The State is freed only when starting its threads fails.
 */
#include "python/bridge.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "python/errors.hpp"
#include "util/mutex.hpp"
#include "util/terminal_text.hpp"

namespace velk::python {

struct BridgeRuntime::State {
  util::Mutex mutex;
  std::condition_variable_any ready;
  std::deque<std::function<void()>> tasks GUARDED_BY(mutex);
  // Only set when a half-built runtime is taken down again.
  bool stopping GUARDED_BY(mutex) = false;
  std::vector<std::thread> workers;

  void work() {
    for (;;) {
      std::function<void()> task;
      {
        util::MutexLock lock(mutex);
        ready.wait(lock, [this]() REQUIRES(mutex) { return stopping || !tasks.empty(); });
        // Returns only on an empty queue, so tasks already queued are still run when stopping is
        // set.
        if (tasks.empty()) return;
        task = std::move(tasks.front());
        tasks.pop_front();
      }
      try {
        task();
      } catch (abi::__forced_unwind&) {
        throw;
      } catch (const std::exception& error) {
        std::fprintf(stderr, "velk: a bridge task failed: %s\n",
                     util::terminal_text(error.what()).c_str());
      } catch (...) {
        std::fprintf(stderr, "velk: a bridge task failed\n");
      }
    }
  }
};

namespace {

std::atomic<BridgeRuntime*> runtime{nullptr};
util::Mutex creation;

}  // namespace

BridgeRuntime& BridgeRuntime::get() {
  // The acquire load pairs with the release store below, so a caller that sees the pointer also
  // sees the fully built State and its threads.
  if (BridgeRuntime* existing = runtime.load(std::memory_order_acquire)) return *existing;
  util::MutexLock guard(creation);
  // Checked again under the mutex, because a concurrent first caller may have created the runtime
  // while this one waited.
  if (BridgeRuntime* existing = runtime.load(std::memory_order_acquire)) return *existing;
  // Never destroyed: its threads run until the process ends.
  auto* state = new State;
  try {
    // hardware_concurrency may report 0, so there is always at least one worker.
    unsigned count = std::max(1u, std::thread::hardware_concurrency());
    state->workers.reserve(count);
    for (unsigned i = 0; i < count; ++i) state->workers.emplace_back([state] { state->work(); });
  } catch (const std::exception& error) {
    {
      // Workers already started hold a pointer to the State, so they are woken and joined before
      // it is freed.
      util::MutexLock lock(state->mutex);
      state->stopping = true;
    }
    state->ready.notify_all();
    for (auto& worker : state->workers) worker.join();
    delete state;
    fatal_stop(
        fmt::format("failed to create the asynchronous runtime of the velk-core Python bridge: {}",
                    error.what()));
  }
  auto* created = new BridgeRuntime(state);
  // The pointer is stored only after every thread has started, so a failed attempt leaves it null.
  runtime.store(created, std::memory_order_release);
  return *created;
}

bool BridgeRuntime::exists() noexcept {
  return runtime.load(std::memory_order_acquire) != nullptr;
}

void BridgeRuntime::spawn(std::function<void()> task) {
  {
    util::MutexLock lock(state_->mutex);
    state_->tasks.push_back(std::move(task));
  }
  // Notifying after the lock is released lets the woken worker take the mutex at once.
  state_->ready.notify_one();
}

}  // namespace velk::python
