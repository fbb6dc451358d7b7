#include "util/worker_pool.hpp"

#include <algorithm>
#include <thread>
#include <utility>

#include "util/mutex.hpp"

namespace velk::util {

struct WorkerPool::State {
  struct Worker {
    std::thread thread;
    bool busy = false;
  };

  explicit State(std::size_t size) : size(std::max<std::size_t>(1, size)) {}

  const std::size_t size;
  mutable Mutex mutex;
  std::condition_variable_any work;  // a task was queued, or the pool closes
  std::condition_variable_any idle;  // a task ended
  std::deque<Task> queue GUARDED_BY(mutex);
  // Never shrinks while the pool lives, so a worker's own entry stays where it is. A worker's
  // `busy` is guarded by `mutex` too.
  std::vector<std::unique_ptr<Worker>> workers GUARDED_BY(mutex);
  std::size_t idle_workers GUARDED_BY(mutex) = 0;
  std::size_t running GUARDED_BY(mutex) = 0;
  bool closed GUARDED_BY(mutex) = false;
  bool overran GUARDED_BY(mutex) = false;  // a wait_until gave up while tasks were still running
  std::stop_source stop;

  static void run(const std::shared_ptr<State>& state, Worker* self) {
    MutexLock lock(state->mutex);
    for (;;) {
      ++state->idle_workers;
      state->work.wait(
          lock, [&]() REQUIRES(state->mutex) { return state->closed || !state->queue.empty(); });
      --state->idle_workers;
      if (state->closed) return;
      Task task = std::move(state->queue.front());
      state->queue.pop_front();
      self->busy = true;
      ++state->running;
      std::stop_token token = state->stop.get_token();
      lock.unlock();
      try {
        task(token);
      } catch (...) {
        // The task owns its failures; the worker goes on with the next one.
      }
      task = nullptr;  // whatever the task held goes before the pool hears it ended
      lock.lock();
      self->busy = false;
      --state->running;
      state->idle.notify_all();
    }
  }
};

WorkerPool::WorkerPool(std::size_t workers) : state_(std::make_shared<State>(workers)) {}

WorkerPool::~WorkerPool() {
  std::vector<std::thread> joined;
  std::deque<Task> dropped;  // destroyed outside the lock: a task may own anything
  {
    MutexLock lock(state_->mutex);
    state_->closed = true;
    dropped.swap(state_->queue);
    state_->stop.request_stop();
    for (auto& worker : state_->workers) {
      if (state_->overran && worker->busy)
        worker->thread.detach();
      else
        joined.push_back(std::move(worker->thread));
    }
  }
  state_->work.notify_all();
  for (auto& thread : joined)
    if (thread.joinable()) thread.join();
}

bool WorkerPool::submit(Task task) {
  MutexLock lock(state_->mutex);
  if (state_->closed) return false;
  state_->queue.push_back(std::move(task));
  if (state_->idle_workers < state_->queue.size() && state_->workers.size() < state_->size) {
    try {
      auto worker = std::make_unique<State::Worker>();
      State::Worker* self = worker.get();
      state_->workers.push_back(std::move(worker));
      self->thread = std::thread(&State::run, state_, self);
    } catch (...) {
      // No thread to be had now: the task waits for a worker that exists, if any does.
      state_->workers.pop_back();
      if (state_->workers.empty()) {
        state_->queue.pop_back();
        return false;
      }
    }
  }
  lock.unlock();
  state_->work.notify_one();
  return true;
}

std::vector<WorkerPool::Task> WorkerPool::cancel() {
  std::vector<Task> waiting;
  {
    MutexLock lock(state_->mutex);
    state_->closed = true;
    waiting.assign(std::make_move_iterator(state_->queue.begin()),
                   std::make_move_iterator(state_->queue.end()));
    state_->queue.clear();
  }
  state_->stop.request_stop();
  state_->work.notify_all();
  return waiting;
}

bool WorkerPool::wait_until(std::chrono::steady_clock::time_point deadline) {
  MutexLock lock(state_->mutex);
  bool done = state_->idle.wait_until(
      lock, deadline, [&]() REQUIRES(state_->mutex) { return state_->running == 0; });
  if (!done) state_->overran = true;
  return done;
}

std::size_t WorkerPool::waiting() const {
  MutexLock lock(state_->mutex);
  return state_->queue.size();
}

std::size_t WorkerPool::running() const {
  MutexLock lock(state_->mutex);
  return state_->running;
}

std::size_t WorkerPool::threads() const {
  MutexLock lock(state_->mutex);
  return state_->workers.size();
}

}  // namespace velk::util
