#include "cli/observe/fork.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <system_error>

#include <fmt/format.h>

#include "config/validate.hpp"
#include "handlers/resume_pipeline.hpp"
#include "assembly/builder.hpp"

namespace velk::cli::observe {

std::expected<std::string, std::string> run_fork_resume(const std::filesystem::path& project_root,
                                                        const std::string& parent_stream_id,
                                                        const std::string& fork_at_step,
                                                        std::stop_token stop) {
  // The project as it is on disk now, not as it was when the observer started. Its warnings
  // would land on the observer's screen, so they are dropped.
  auto project = config::load_project(project_root, [](std::string_view) {});
  if (!project) {
    return std::unexpected(fmt::format("failed to load project: {}", project.error().message()));
  }
  assembly::RuntimeBuilder builder;
  builder.project = std::move(*project);
  builder.project_root = project_root;
  // No approval channel: a tool call that needs a human is denied at once instead of waiting
  // for a prompt nobody can see.
  auto runtime = assembly::RuntimeBuilder::build(std::move(builder));
  if (!runtime) return std::unexpected(runtime.error());
  auto resumed = handlers::resume_pipeline(**runtime, parent_stream_id, fork_at_step, stop);
  // Everything the fork's runtime owns is released before the outcome is reported.
  runtime->reset();
  if (!resumed) return std::unexpected(resumed.error());
  if (!resumed->result.success) {
    return std::unexpected(
        fmt::format("pipeline completed with errors on stream {}", resumed->stream_id));
  }
  return resumed->stream_id;
}

ForkChannel::ForkChannel() {
  if (pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0)
    throw std::system_error(errno, std::generic_category(), "pipe2");
}

ForkChannel::~ForkChannel() {
  close(pipe_[0]);
  close(pipe_[1]);
}

bool ForkChannel::send(ForkOutcome outcome, std::stop_token stop) {
  util::MutexLock lock(mutex_);
  if (!room_.wait(lock, stop, [&]() REQUIRES(mutex_) { return queue_.size() < kCapacity; }))
    return false;
  queue_.push_back(std::move(outcome));
  const char byte = 1;
  // One byte per outcome; the pipe cannot fill with at most four waiting.
  [[maybe_unused]] const ssize_t n = write(pipe_[1], &byte, 1);
  return true;
}

std::optional<ForkOutcome> ForkChannel::try_receive() {
  util::MutexLock lock(mutex_);
  if (queue_.empty()) return std::nullopt;
  char byte = 0;
  [[maybe_unused]] const ssize_t n = read(pipe_[0], &byte, 1);
  ForkOutcome outcome = std::move(queue_.front());
  queue_.pop_front();
  room_.notify_one();
  return outcome;
}

ForkTasks::ForkTasks(ForkRunner runner, ForkChannel& channel)
    : runner_(std::move(runner)), channel_(channel) {}

ForkTasks::~ForkTasks() {
  std::list<Task> tasks;
  {
    util::MutexLock lock(mutex_);
    tasks.swap(tasks_);
  }
  for (auto& task : tasks) task.thread.request_stop();
  tasks.clear();  // joins each
}

void ForkTasks::spawn(std::filesystem::path project_root, std::string parent_stream_id,
                      std::string fork_at_step) {
  util::MutexLock lock(mutex_);
  // Finished forks are joined here, so the list holds only forks that may still run.
  tasks_.remove_if([](const Task& t) { return t.done.load(); });
  Task& task = tasks_.emplace_back();
  task.thread = std::jthread([this, &task, root = std::move(project_root),
                              parent = std::move(parent_stream_id),
                              step = std::move(fork_at_step)](std::stop_token stop) {
    ForkOutcome outcome{parent, step, std::unexpected(std::string())};
    try {
      outcome.result = runner_(root, parent, step, stop);
    } catch (const std::exception& e) {
      outcome.result = std::unexpected(fmt::format("fork-resume failed: {}", e.what()));
    } catch (...) {
      outcome.result = std::unexpected(std::string("fork-resume failed"));
    }
    // A stopped fork means the observer has gone: nobody to tell.
    if (!stop.stop_requested()) channel_.send(std::move(outcome), stop);
    task.done = true;
  });
}

}  // namespace velk::cli::observe
