#pragma once
// A bounded set of worker threads that run queued tasks in arrival order. Workers start as work
// arrives, up to the pool's size, and stay until the pool goes; a task beyond them waits in the
// queue, so the pool's thread count does not grow with its load
// (WorkerPool.BoundedThreadsAndEveryTaskRunsInOrder).
//
// Threads: every member may be called from any thread. Each task receives the pool's stop
// token; it is requested by `cancel` and by the destructor. A task that throws ends quietly and
// the worker goes on (WorkerPool.BoundedThreadsAndEveryTaskRunsInOrder). A task must not wait for
// another task of the same pool.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <vector>

namespace velk::util {

class WorkerPool {
 public:
  using Task = std::function<void(std::stop_token)>;

  explicit WorkerPool(std::size_t workers);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  // Cancels (queued tasks are dropped unrun) and joins every worker, except a worker still in a
  // task that `wait_until` gave up on: that one is left behind (detached), holding what it
  // needs of the pool, so the destructor does not wait past a deadline once given
  // (WorkerPool.ATaskOverrunningTheWaitIsLeftBehind).
  ~WorkerPool();

  // Queues `task` without waiting for a worker. False, with the task dropped, after `cancel`, or
  // when no worker exists and none can be started.
  bool submit(Task task);

  // Stops taking tasks, requests the stop token of every running task and hands back, unrun,
  // the tasks still waiting, in arrival order
  // (WorkerPool.CancelStopsRunningTasksAndHandsBackTheWaiting).
  std::vector<Task> cancel();

  // Waits until no task is running or `deadline` passes; true when none is running.
  bool wait_until(std::chrono::steady_clock::time_point deadline);

  std::size_t waiting() const;
  std::size_t running() const;
  std::size_t threads() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace velk::util
