#pragma once
// The persistent shells of one runtime, by key (the run stream id): every shell command of a
// run goes to the run's one shell, so a cd or a variable set by one call is in force for the
// next. The pool limits each command's time, evicts the least recently used idle shell when
// full, closes shells idle for too long and records each shell's start and close in the key's
// stream.

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config/project_config.hpp"
#include "events/bus.hpp"
#include "runtime/shell_session.hpp"
#include "util/clock.hpp"

namespace velk::runtime {

// Shared (std::shared_ptr) by the runtime, the executor and the idle reaper; every member may
// be called from any thread. One lock guards the map of idle sessions; it is never held while a
// command runs, since a running command owns its session outside the map. Events go to the
// key's stream with source "shell_pool" and no correlation id; publish failures are ignored.
// Destroying the pool ends its idle shells without events.
class ShellSessionPool {
 public:
  // How long the pool waits for a command's markers after signalling its processes.
  static constexpr auto kDrainLimit = std::chrono::seconds(5);

  // Every shell is started through `spawner`.
  ShellSessionPool(const config::ShellConfig& config, std::shared_ptr<events::EventBus> bus,
                   std::shared_ptr<util::Clock> clock = util::shared_system_clock(),
                   std::shared_ptr<util::Spawner> spawner = util::shared_system_spawner());
  ShellSessionPool(const ShellSessionPool&) = delete;
  ShellSessionPool& operator=(const ShellSessionPool&) = delete;

  // Runs `command` in the key's idle shell, or in a new one started in `working_dir`
  // (ShellSessionStarted; when the map is full the least recently used idle shell is closed
  // first with "lru_evict"). Blocks until the command has ended. When `limit` passes (or `stop`
  // is requested) the shell's direct children get SIGTERM and the markers are awaited for
  // another 5 seconds: the output then comes back with exit code 124 and timed_out set, or, when
  // the markers do not come, the error TimedOut and the shell is killed. A shell still running
  // afterwards goes back to the map for the key's next command. `environment` is exported to
  // this command only (frame_command).
  ShellResult<ShellOutput> run(const std::string& key, std::string_view command,
                               const std::string& working_dir, std::chrono::nanoseconds limit,
                               std::stop_token stop = {},
                               const CommandEnvironment& environment = {});

  // Ends the key's idle shell, waits for it and publishes ShellSessionClosed with `reason`.
  // Nothing when the key has no idle shell (also while one of its commands runs).
  void close_session(const std::string& key, std::string_view reason);

  // One sweep of the idle reaper: closes every idle shell whose idle time is strictly greater
  // than idle_timeout, with "idle".
  void reap_idle();

  // The keys of the idle shells, in key order.
  std::vector<std::string> idle_keys() const;

  const std::string& shell_path() const { return shell_path_; }
  std::chrono::seconds idle_timeout() const { return idle_timeout_; }
  std::size_t max_sessions() const { return max_sessions_; }
  bool interactive() const { return interactive_; }

 private:
  ShellResult<ShellOutput> await_command(ShellSession& session, const std::string& command_id,
                                         std::chrono::nanoseconds limit, std::stop_token stop);
  void publish_shell_event(const std::string& key, events::EventKind kind);

  std::string shell_path_;
  std::chrono::seconds idle_timeout_;
  std::size_t max_sessions_;
  bool interactive_;
  std::shared_ptr<events::EventBus> bus_;  // may be null: nothing is published
  std::shared_ptr<util::Clock> clock_;
  std::shared_ptr<util::Spawner> spawner_;

  mutable std::mutex mutex_;
  std::map<std::string, std::unique_ptr<ShellSession>> sessions_;
};

// The idle reaper of one pool: a thread that sweeps the pool every 60 seconds (the first sweep
// 60 seconds after the start) for as long as the pool exists. It holds only a weak reference,
// so it never keeps the pool alive; it ends by itself once the pool is gone. Its owner (the
// runtime) keeps it; destroying it stops the thread and joins it.
class ShellIdleReaper {
 public:
  static constexpr auto kPeriod = std::chrono::seconds(60);

  ShellIdleReaper(std::weak_ptr<ShellSessionPool> pool,
                  std::shared_ptr<util::Clock> clock = util::shared_system_clock());
  ShellIdleReaper(const ShellIdleReaper&) = delete;
  ShellIdleReaper& operator=(const ShellIdleReaper&) = delete;
  ~ShellIdleReaper();

 private:
  std::shared_ptr<util::Clock> clock_;
  std::jthread thread_;
};

// Sends SIGTERM to the direct children of `pid` (the command a shell is running), leaving the
// process itself alone. Returns how many were signalled.
std::size_t terminate_children(pid_t pid);

}  // namespace velk::runtime
