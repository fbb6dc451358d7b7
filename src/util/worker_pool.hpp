#pragma once
// A bounded set of worker threads that run queued tasks in arrival order. Workers start as work
// arrives, up to the pool's size; a task beyond them waits in the queue, so the pool's thread
// count does not grow with its load (WorkerPool.BoundedThreadsAndEveryTaskRunsInOrder). A task
// goes to the worker that became idle last, so tasks that come one at a time keep to one thread
// however many a burst started (WorkerPool.TasksOneAtATimeKeepToTheWorkerIdleLast), and a worker
// that has waited `idle_limit` for a task leaves: the threads a burst started, with what each
// holds, go once the burst is over (WorkerPool.IdleWorkersLeaveAfterTheIdleLimit), their stacks
// included, with no task needed after them (WorkerPool.LeftWorkersGiveTheirStacksBack), and what
// their tasks freed, which the C library would keep, goes back to the system as each leaves
// (WorkerPool.LeavingWorkersGiveWhatTheBurstFreedBack).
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

#include "util/clock.hpp"

namespace velk::util {

struct WorkerPoolOptions {
  // How long an idle worker waits for a task before it leaves; a later task starts another.
  std::chrono::milliseconds idle_limit{1000};
  // Measures the idle waits; none: the system clock.
  std::shared_ptr<Clock> clock;
};

class WorkerPool {
 public:
  using Task = std::function<void(std::stop_token)>;

  explicit WorkerPool(std::size_t workers, WorkerPoolOptions options = {});
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  // Cancels (queued tasks are dropped unrun) and joins every worker, those that left included,
  // except a worker still in a task that `wait_until` gave up on: that one is left behind
  // (detached), holding what it needs of the pool, so the destructor does not wait past a
  // deadline once given (WorkerPool.ATaskOverrunningTheWaitIsLeftBehind).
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
  std::size_t threads() const;  // the workers that have not left

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace velk::util
