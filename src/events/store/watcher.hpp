#pragma once
// The store watcher: brings events that other processes append to the same store file to this
// process's subscribers, through EventBus::publish_external (which drops this bus's own).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>

#include "events/bus.hpp"
#include "events/store/event_store.hpp"
#include "util/clock.hpp"

namespace velk::events {

struct StoreWatcherOptions {
  // Wait between two polls (a fresh wait after each poll, not a fixed rate).
  std::chrono::milliseconds poll_interval{100};
  // Most events per read; 0 behaves as 1.
  std::uint64_t batch_limit = 256;
  // Most consecutive full reads before the watcher waits again; 0 behaves as 1.
  std::uint64_t max_catch_up_batches = 16;
  // Where to begin: after this global id. None: the store's end when the watcher starts. A
  // caller that must not miss what is appended once it goes on (the service, once its banner
  // is up) reads the end itself first (EventStore::max_global_id) and passes it here.
  std::optional<std::uint64_t> start_after = std::nullopt;
  // Measures the poll waits; tests pass a manual clock and move it one tick at a time.
  std::shared_ptr<util::Clock> clock = util::shared_system_clock();
};

// Owns the watcher's thread. stop() (or destruction) asks it to end and waits for it; the stop
// is seen before each read and during each wait, so a batch being handed on is finished first.
class StoreWatcherHandle {
 public:
  StoreWatcherHandle() = default;
  explicit StoreWatcherHandle(std::jthread thread) : thread_(std::move(thread)) {}
  StoreWatcherHandle(const StoreWatcherHandle&) = delete;
  StoreWatcherHandle& operator=(const StoreWatcherHandle&) = delete;
  StoreWatcherHandle(StoreWatcherHandle&&) noexcept = default;
  StoreWatcherHandle& operator=(StoreWatcherHandle&&) noexcept = default;
  ~StoreWatcherHandle() { stop(); }

  // Returns at once when the watcher has already ended.
  void stop();

 private:
  std::jthread thread_;
};

class StoreWatcher {
 public:
  StoreWatcher(std::shared_ptr<EventStore> store, std::shared_ptr<EventBus> bus,
               StoreWatcherOptions options);

  // Starts the watcher on its own thread; it begins at the store's current end, so events
  // stored before it started are not handed on.
  static StoreWatcherHandle spawn(std::shared_ptr<EventStore> store, std::shared_ptr<EventBus> bus,
                                  StoreWatcherOptions options);

  // The watcher's body: runs until `stop` is requested. Never fails: a read that fails is
  // tried again after the next wait. A stored row that can never be read is reported once on
  // standard error with its global id and skipped.
  void run(std::stop_token stop);

 private:
  // Read: fewer rows than a batch (or none); Full: a whole batch, more may follow at once;
  // Failed: nothing handed on, try again after the wait.
  enum class Outcome { Read, Full, Failed };
  // Waits one poll interval; false when stopped meanwhile.
  bool wait(std::stop_token& stop);
  Outcome read_once();
  // Hands on the rows before the unreadable row `bad`, then steps over it.
  Outcome skip_unreadable(std::uint64_t bad, StoreError error);
  void hand_on(GlobalEvent& entry);

  std::shared_ptr<EventStore> store_;
  std::shared_ptr<EventBus> bus_;
  std::shared_ptr<util::Clock> clock_;
  std::chrono::milliseconds poll_interval_;
  std::uint64_t batch_limit_;
  std::uint64_t max_catch_up_batches_;
  std::uint64_t cursor_ = 0;
  std::optional<std::uint64_t> start_after_;
};

}  // namespace velk::events
