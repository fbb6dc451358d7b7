#include "runtime/shell_session_pool.hpp"

#include <dirent.h>
#include <fmt/format.h>
#include <signal.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <mutex>
#include <optional>

#include "util/proc_stat.hpp"
#include "util/uuid.hpp"

namespace velk::runtime {
namespace {

using SessionPtr = std::unique_ptr<ShellSession>;

constexpr std::int32_t kTimedOutExitCode = 124;

// Said once per process: every later session of every pool would say the same.
void warn_unconfined(const std::string& why) {
  static std::once_flag once;
  std::call_once(once, [&why] {
    fmt::print(stderr, "warning: shell commands could reach the event store: {}\n", why);
    std::fflush(stderr);
  });
}

}  // namespace

std::size_t terminate_children(pid_t pid) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return 0;
  std::size_t signalled = 0;
  while (const dirent* entry = ::readdir(proc)) {
    pid_t child = 0;
    const char* name = entry->d_name;
    const char* end = name + std::char_traits<char>::length(name);
    if (std::from_chars(name, end, child).ptr != end || child <= 0) continue;
    if (util::parent_in_proc(name) == pid && ::kill(child, SIGTERM) == 0) ++signalled;
  }
  ::closedir(proc);
  return signalled;
}

ShellSessionPool::ShellSessionPool(const config::ShellConfig& config,
                                   std::shared_ptr<events::EventBus> bus,
                                   std::shared_ptr<util::Clock> clock,
                                   std::shared_ptr<util::Spawner> spawner,
                                   ShellConfinement confinement)
    : shell_path_(config.shell_path),
      idle_timeout_(static_cast<std::chrono::seconds::rep>(
          std::min<std::uint64_t>(config.idle_timeout_seconds, INT64_MAX / 1'000'000'000))),
      max_sessions_(config.max_sessions),
      interactive_(config.interactive),
      bus_(std::move(bus)),
      clock_(std::move(clock)),
      spawner_(std::move(spawner)),
      confinement_(std::move(confinement)) {}

ShellSessionPool::~ShellSessionPool() {
  std::vector<std::string> streams;
  for (auto& [owner, session] : sessions_) {
    session->terminate();
    streams.push_back(owner.stream_id);
  }
  sessions_.clear();  // each shell is reaped here
  for (const auto& stream : streams) publish_closed(stream, "shutdown");
}

void ShellSessionPool::publish_shell_event(const std::string& stream, events::EventKind kind) {
  if (!bus_) return;
  // A shell opens and closes inside a tool call that is already on record; losing the report
  // loses nothing the run acts on.
  (void)bus_->publish(events::Event::create(stream, std::move(kind), "shell_pool"));
}

void ShellSessionPool::publish_closed(const std::string& stream, std::string_view reason) {
  publish_shell_event(
      stream, events::ShellSessionClosed{.stream_id = stream, .reason = std::string(reason)});
}

ShellResult<ShellOutput> ShellSessionPool::run(const ShellOwner& owner, std::string_view command,
                                               const std::string& working_dir,
                                               std::chrono::nanoseconds limit, std::stop_token stop,
                                               const CommandEnvironment& environment) {
  const std::string& stream = owner.stream_id;
  bool parsed = false;
  {
    util::MutexLock lock(mutex_);
    if (auto it = std::find(parsed_.begin(), parsed_.end(), command); it != parsed_.end()) {
      parsed_.erase(it);
      parsed = true;
    }
  }
  if (!parsed) {
    auto refused = refused_by_parser(shell_path_, command, *clock_, *spawner_);
    if (!refused) return std::unexpected(std::move(refused.error()));
    if (*refused) return std::move(**refused);
  }
  SessionPtr session;
  {
    util::MutexLock lock(mutex_);
    if (auto it = sessions_.find(owner); it != sessions_.end()) {
      session = std::move(it->second);
      sessions_.erase(it);
    }
  }
  if (session && !session->is_running()) {  // ended while idle
    session.reset();
    publish_closed(stream, "exited");
  }

  if (!session) {
    auto spawned = ShellSession::spawn(stream, working_dir, shell_path_, interactive_, *clock_,
                                       *spawner_, confinement_);
    if (!spawned) return std::unexpected(std::move(spawned.error()));
    session = std::move(*spawned);
    if (!session->unconfined().empty()) warn_unconfined(session->unconfined());

    SessionPtr evicted;
    std::string evicted_stream;
    {
      util::MutexLock lock(mutex_);
      if (!sessions_.empty() && sessions_.size() >= max_sessions_) {
        // The earliest last use; among equal times the first in owner order.
        auto oldest =
            std::min_element(sessions_.begin(), sessions_.end(), [](const auto& a, const auto& b) {
              return a.second->last_used() < b.second->last_used();
            });
        evicted = std::move(oldest->second);
        evicted_stream = oldest->first.stream_id;
        sessions_.erase(oldest);
        evicted->terminate();
      }
    }
    if (evicted) {
      evicted.reset();  // reaped outside the lock
      publish_closed(evicted_stream, "lru_evict");
    }
    publish_shell_event(stream,
                        events::ShellSessionStarted{.stream_id = stream,
                                                    .pid = session->process_id().value_or(0),
                                                    .shell_path = shell_path_});
  }

  const std::string command_id = util::Uuid::new_v4().to_string();
  ShellResult<ShellOutput> result;
  if (auto sent = session->send(command_id, frame_command(command, environment)); !sent) {
    result = std::unexpected(std::move(sent.error()));
  } else {
    result = await_command(*session, command_id, limit, stop);
  }
  if (!result && result.error().kind == ShellSessionError::Kind::TimedOut) {
    session->terminate_and_wait();
    publish_closed(stream, stop.stop_requested() ? "stopped" : "timeout");
    return result;
  }

  if (!session->is_running()) {
    session.reset();
    publish_closed(stream, "exited");
    return result;
  }
  session->set_last_used(clock_->steady_now());
  SessionPtr replaced;  // put back meanwhile by another command of the same owner
  {
    util::MutexLock lock(mutex_);
    auto& slot = sessions_[owner];
    replaced = std::move(slot);
    slot = std::move(session);
  }
  if (replaced) {
    replaced->terminate();
    replaced.reset();  // reaped outside the lock
    publish_closed(stream, "replaced");
  }
  return result;
}

ShellResult<ShellOutput> ShellSessionPool::await_command(ShellSession& session,
                                                         const std::string& command_id,
                                                         std::chrono::nanoseconds limit,
                                                         std::stop_token stop) {
  const auto pid = session.process_id();
  const auto deadline =
      clock_->steady_now() + std::chrono::duration_cast<util::Clock::Duration>(limit);
  if (auto done = session.read_until_sentinel(command_id, deadline, stop)) return *done;

  // Over the limit: stop what the shell is running, keep the shell, and collect the markers
  // the shell prints once its command has ended.
  if (pid) terminate_children(static_cast<pid_t>(*pid));
  auto drained = session.read_until_sentinel(command_id, clock_->steady_now() + kDrainLimit, stop);
  if (!drained) return std::unexpected(ShellSessionError::timed_out(limit));
  if (*drained) {
    (*drained)->exit_code = kTimedOutExitCode;
    (*drained)->timed_out = true;
  }
  return *drained;
}

ShellResult<bool> ShellSessionPool::parses(std::string_view command) {
  // How many texts found to parse are kept for their runs; a judged command that never runs
  // (refused, or not approved) ages out.
  constexpr std::size_t kKeptParsed = 16;
  auto refused = refused_by_parser(shell_path_, command, *clock_, *spawner_);
  if (!refused) return std::unexpected(std::move(refused.error()));
  if (*refused) return false;
  util::MutexLock lock(mutex_);
  if (parsed_.size() >= kKeptParsed) parsed_.pop_front();
  parsed_.emplace_back(command);
  return true;
}

std::optional<std::filesystem::path> ShellSessionPool::working_directory(
    const ShellOwner& owner) const {
  util::MutexLock lock(mutex_);
  auto it = sessions_.find(owner);
  if (it == sessions_.end()) return std::nullopt;
  const std::optional<std::uint32_t> pid = it->second->process_id();
  if (!pid) return std::nullopt;
  // Read under the lock: a shell in the map is not reaped meanwhile, so its process id names it
  // (an ended shell not yet reaped has no folder to read, and its owner's next command starts a
  // new one).
  std::error_code ec;
  std::filesystem::path folder =
      std::filesystem::read_symlink("/proc/" + std::to_string(*pid) + "/cwd", ec);
  if (ec) return std::nullopt;
  return folder;
}

void ShellSessionPool::close_session(const ShellOwner& owner, std::string_view reason) {
  util::MutexLock lock(mutex_);
  auto it = sessions_.find(owner);
  if (it == sessions_.end()) return;
  it->second->terminate_and_wait();
  publish_closed(owner.stream_id, reason);
  sessions_.erase(it);
}

void ShellSessionPool::reap_idle() {
  const auto now = clock_->steady_now();
  std::vector<SessionPtr> closed;
  std::vector<std::string> streams;
  {
    util::MutexLock lock(mutex_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      const auto idle = std::max(now - it->second->last_used(), util::Clock::Duration::zero());
      if (idle > idle_timeout_) {
        it->second->terminate();
        closed.push_back(std::move(it->second));
        streams.push_back(it->first.stream_id);
        it = sessions_.erase(it);
      } else {
        ++it;
      }
    }
  }
  closed.clear();  // reaped outside the lock
  for (const auto& stream : streams) publish_closed(stream, "idle");
}

ShellIdleReaper::ShellIdleReaper(std::weak_ptr<ShellSessionPool> pool,
                                 std::shared_ptr<util::Clock> clock)
    : clock_(std::move(clock)),
      thread_([pool = std::move(pool), clock = clock_](std::stop_token stop) {
        try {
          while (clock->sleep_for(kPeriod, stop)) {
            auto alive = pool.lock();
            if (!alive) return;
            alive->reap_idle();
          }
        } catch (...) {
          // A sweep that throws (out of memory) ends the reaper; idle shells then stay until
          // they are evicted or closed with their run.
        }
      }) {}

ShellIdleReaper::~ShellIdleReaper() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace velk::runtime
