#pragma once
// The persistent shells of one runtime, one per run (its stream id and correlation id): every
// shell command of a run goes to the run's one shell, so a cd or a variable set by one call is
// in force for the next, while runs that share a stream do not share a shell
// (PoolFixture.RunsSharingAStreamHaveShellsOfTheirOwn). The pool limits
// each command's time, evicts the least recently used idle shell when full, closes shells idle
// for too long and records each shell's start and close in the run's stream.

#include <chrono>
#include <compare>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config/project_config.hpp"
#include "events/bus.hpp"
#include "runtime/shell_session.hpp"
#include "util/clock.hpp"
#include "util/mutex.hpp"
#include "util/uuid.hpp"

namespace velk::runtime {

// Whose shell it is: one run, told by its stream and its correlation id (runs may share a
// stream). A bare stream id (no correlation id) names the one shell of that stream, for callers
// outside runs.
struct ShellOwner {
  std::string stream_id;
  std::optional<util::Uuid> correlation_id;

  ShellOwner(std::string stream, std::optional<util::Uuid> correlation = std::nullopt)
      : stream_id(std::move(stream)), correlation_id(correlation) {}
  ShellOwner(const char* stream) : stream_id(stream) {}
  friend auto operator<=>(const ShellOwner&, const ShellOwner&) = default;
};

// Shared (std::shared_ptr) by the runtime, the executor and the idle reaper; every member may
// be called from any thread. One lock guards the map of idle sessions; it is never held while a
// command runs, since a running command owns its session outside the map. Events go to the
// owner's stream with source "shell_pool" and no correlation id; publish failures are ignored.
// Every shell that was recorded as started is recorded as closed, whatever ends it: the
// reasons are "workflow_end" (or what close_session is given), "idle", "lru_evict", "timeout"
// (killed when its command would not end), "stopped" (killed when its command was stopped),
// "exited" (found ended), "replaced" (a second shell of the same owner took its place) and
// "shutdown" (ended with the pool).
class ShellSessionPool {
 public:
  // How long the pool waits for a command's markers after signalling its processes.
  static constexpr auto kDrainLimit = std::chrono::seconds(5);

  // Every shell is started through `spawner`, held to `confinement` (its read-only paths are
  // store_confinement's). A shell that cannot have them starts without them, and the first
  // such start in the process writes a warning on standard error.
  ShellSessionPool(const config::ShellConfig& config, std::shared_ptr<events::EventBus> bus,
                   std::shared_ptr<util::Clock> clock = util::shared_system_clock(),
                   std::shared_ptr<util::Spawner> spawner = util::shared_system_spawner(),
                   ShellConfinement confinement = {});
  ShellSessionPool(const ShellSessionPool&) = delete;
  ShellSessionPool& operator=(const ShellSessionPool&) = delete;
  // Ends the idle shells, each recorded as closed with "shutdown".
  ~ShellSessionPool();

  // Runs `command` in the owner's idle shell, or in a new one started in `working_dir`
  // (ShellSessionStarted; when the map is full the least recently used idle shell is closed
  // first with "lru_evict"). Blocks until the command has ended. When `limit` passes (or `stop`
  // is requested) the shell's direct children get SIGTERM and the markers are awaited for
  // another 5 seconds: the output then comes back with exit code 124 and timed_out set, or, when
  // the markers do not come, the error TimedOut and the shell is killed. A shell still running
  // afterwards goes back to the map for the owner's next command. `environment` is exported to
  // this command only (frame_command).
  ShellResult<ShellOutput> run(const ShellOwner& owner, std::string_view command,
                               const std::string& working_dir, std::chrono::nanoseconds limit,
                               std::stop_token stop = {},
                               const CommandEnvironment& environment = {});

  // The folder the owner's idle shell is in, where its next command starts (a cd of an earlier
  // command stays in force), as the system reports it (no link in it). Nothing when the owner has
  // no idle shell, or it has ended: its next command then starts a new shell in the folder that
  // command is given (PoolFixture.TheFolderOfAShellFollowsItsCds).
  std::optional<std::filesystem::path> working_directory(const ShellOwner& owner) const;

  // Whether the shell's own parser reads `command` (refused_by_parser): false when it refuses
  // it, an error when the parser cannot be asked. A command found to parse is remembered, and
  // its next run does not ask again (a few such texts are kept).
  ShellResult<bool> parses(std::string_view command);

  // Ends the owner's idle shell, waits for it and publishes ShellSessionClosed with `reason`.
  // Nothing when the owner has no idle shell (also while one of its commands runs).
  void close_session(const ShellOwner& owner, std::string_view reason);

  // One sweep of the idle reaper: closes every idle shell whose idle time is strictly greater
  // than idle_timeout, with "idle".
  void reap_idle();

  const std::string& shell_path() const { return shell_path_; }
  std::chrono::seconds idle_timeout() const { return idle_timeout_; }
  std::size_t max_sessions() const { return max_sessions_; }
  bool interactive() const { return interactive_; }

 private:
  ShellResult<ShellOutput> await_command(ShellSession& session, const std::string& command_id,
                                         std::chrono::nanoseconds limit, std::stop_token stop);
  void publish_shell_event(const std::string& stream, events::EventKind kind);
  void publish_closed(const std::string& stream, std::string_view reason);

  std::string shell_path_;
  std::chrono::seconds idle_timeout_;
  std::size_t max_sessions_;
  bool interactive_;
  std::shared_ptr<events::EventBus> bus_;  // may be null: nothing is published
  std::shared_ptr<util::Clock> clock_;
  std::shared_ptr<util::Spawner> spawner_;
  ShellConfinement confinement_;

  mutable util::Mutex mutex_;
  std::map<ShellOwner, std::unique_ptr<ShellSession>> sessions_ GUARDED_BY(mutex_);
  std::deque<std::string> parsed_ GUARDED_BY(mutex_);  // texts parses() found to parse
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
