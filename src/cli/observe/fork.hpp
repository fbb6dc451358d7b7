#pragma once
// Fork-resume from the observer: a background task that runs one fork to its end and reports
// one ForkOutcome to the observer loop through a small bounded channel, or none when it was
// stopped (ForkTasksTest.EveryForkSendsOneOutcomeAndQuittingStopsTheRestSilently). The task does
// not prompt or print (the screen belongs to the loop): its runtime has no approval channel, so
// a tool call that needs a human is denied at once, and its progress goes nowhere.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <list>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "util/mutex.hpp"

namespace velk::cli::observe {

struct ForkOutcome {
  std::string parent_stream_id;  // exactly as the task was given them
  std::string fork_at_step;
  std::expected<std::string, std::string> result;  // the new run's stream id, or the failure
};

// Runs one fork to its end (or until `stop`): the new run's stream id, or the failure text.
using ForkRunner = std::function<std::expected<std::string, std::string>(
    const std::filesystem::path& project_root, const std::string& parent_stream_id,
    const std::string& fork_at_step, std::stop_token stop)>;

// The real fork: reloads the project from disk ("failed to load project: {}"), builds a runtime
// of its own with no approval channel and no MCP server, and resumes the run; a resumed run with
// failing steps is "pipeline completed with errors on stream {}". The runtime is released before
// it returns.
std::expected<std::string, std::string> run_fork_resume(const std::filesystem::path& project_root,
                                                        const std::string& parent_stream_id,
                                                        const std::string& fork_at_step,
                                                        std::stop_token stop);

// A bounded queue of outcomes (capacity 4) with a descriptor that is readable while an outcome
// waits, so the loop can poll it beside the terminal. Safe from any thread.
class ForkChannel {
 public:
  static constexpr std::size_t kCapacity = 4;
  ForkChannel();
  ~ForkChannel();
  ForkChannel(const ForkChannel&) = delete;
  ForkChannel& operator=(const ForkChannel&) = delete;

  // Waits while the channel is full; false when `stop` came first (the outcome is dropped).
  bool send(ForkOutcome outcome, std::stop_token stop) EXCLUDES(mutex_);
  std::optional<ForkOutcome> try_receive() EXCLUDES(mutex_);
  int wake_fd() const { return pipe_[0]; }

 private:
  util::Mutex mutex_;
  std::condition_variable_any room_;
  std::deque<ForkOutcome> queue_ GUARDED_BY(mutex_);
  int pipe_[2] = {-1, -1};
};

// The fork tasks of one observer. Each spawned task runs `runner` on its own thread and sends
// its one outcome; destroying the set asks each task still running to stop and waits for it,
// so a fork ends before the observer does (a stopped fork sends nothing; what it wrote stays)
// (ForkTasksTest.EveryForkSendsOneOutcomeAndQuittingStopsTheRestSilently).
class ForkTasks {
 public:
  ForkTasks(ForkRunner runner, ForkChannel& channel);
  ~ForkTasks();
  ForkTasks(const ForkTasks&) = delete;
  ForkTasks& operator=(const ForkTasks&) = delete;

  // Starts one fork and returns at once.
  void spawn(std::filesystem::path project_root, std::string parent_stream_id,
             std::string fork_at_step) EXCLUDES(mutex_);

 private:
  ForkRunner runner_;
  ForkChannel& channel_;
  struct Task {
    std::atomic<bool> done{false};
    std::jthread thread;
  };
  util::Mutex mutex_;
  std::list<Task> tasks_ GUARDED_BY(mutex_);  // nodes stay put, so a thread may hold its own Task
};

}  // namespace velk::cli::observe
