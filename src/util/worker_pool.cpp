#include "util/worker_pool.hpp"

#include <malloc.h>

#include <algorithm>
#include <thread>
#include <utility>

#include "util/mutex.hpp"
#include "util/sanitizers.hpp"

namespace velk::util {

namespace {

// What the tasks of a burst freed stays with the C library's arenas, in the middle of their heaps
// where it cannot shrink them: once a worker of the burst leaves, the free pages go back to the
// system (a few milliseconds at most, and at most once per idle limit per worker).
// Under a sanitizer the allocator is the sanitizer's, and glibc's trim beside it breaks glibc's
// own bookkeeping of its arenas (it aborts at the next thread's exit).
void give_back_free_memory() {
#if defined(__GLIBC__)
  if constexpr (!sanitizer_allocator) (void)malloc_trim(0);
#endif
}

// Joins its threads when it goes, after the lock of whoever collected them is given up.
struct Joiner {
  Joiner() = default;
  Joiner(const Joiner&) = delete;
  Joiner& operator=(const Joiner&) = delete;
  ~Joiner() {
    for (auto& thread : threads)
      if (thread.joinable()) thread.join();
  }
  std::vector<std::thread> threads;
};

}  // namespace

struct WorkerPool::State {
  struct Worker {
    std::thread thread;
    bool busy = false;
    // Set when a submit or the close takes the worker off the idle stack; `wake` is told then.
    bool woken = false;
    std::condition_variable_any wake;
  };

  State(std::size_t size, WorkerPoolOptions options)
      : size(std::max<std::size_t>(1, size)),
        idle_limit(options.idle_limit),
        clock(options.clock ? std::move(options.clock) : shared_system_clock()) {}

  const std::size_t size;
  const std::chrono::milliseconds idle_limit;
  const std::shared_ptr<Clock> clock;
  mutable Mutex mutex;
  std::condition_variable_any idle;  // a task ended
  std::deque<Task> queue GUARDED_BY(mutex);
  // The workers that have not left; a worker's own entry and its `busy` and `woken` are guarded
  // by `mutex` too.
  std::vector<std::unique_ptr<Worker>> workers GUARDED_BY(mutex);
  // The workers waiting for a task, the one that became idle last at the back. The next task
  // goes to it: its thread's caches are the warm ones, and the others reach their idle limit.
  // A worker is here only while the queue is empty.
  std::vector<Worker*> idle_stack GUARDED_BY(mutex);
  // The threads of workers that left, joined by the next worker to leave, the next submit or the
  // destructor.
  std::vector<std::thread> left GUARDED_BY(mutex);
  std::size_t running GUARDED_BY(mutex) = 0;
  bool closed GUARDED_BY(mutex) = false;
  bool overran GUARDED_BY(mutex) = false;  // a wait_until gave up while tasks were still running
  std::stop_source stop;

  void wake_all() REQUIRES(mutex) {
    for (Worker* worker : idle_stack) {
      worker->woken = true;
      worker->wake.notify_one();
    }
    idle_stack.clear();
  }

  // The threads of the workers that left so far, for the caller to join without the lock.
  std::vector<std::thread> take_left() REQUIRES(mutex) { return std::exchange(left, {}); }

  // Takes the worker out of the pool; its thread ends once it returns.
  void leave(Worker* self) REQUIRES(mutex) {
    std::erase(idle_stack, self);
    left.push_back(std::move(self->thread));
    std::erase_if(workers, [self](const std::unique_ptr<Worker>& w) { return w.get() == self; });
  }

  static void run(const std::shared_ptr<State>& state, Worker* self) {
    MutexLock lock(state->mutex);
    for (;;) {
      if (state->closed) return;
      if (state->queue.empty()) {
        self->woken = false;
        state->idle_stack.push_back(self);
        const auto deadline = state->clock->steady_now() + state->idle_limit;
        if (!state->clock->wait_until(self->wake, lock, {}, deadline,
                                      [&]() REQUIRES(state->mutex) { return self->woken; })) {
          // Not taken off the stack in time: no task was given to it, so it leaves (a task queued
          // meanwhile went to a worker nearer the top). It joins those that left before it: a
          // thread's stack is only given back once the thread is joined, so a pool that goes
          // quiet after a burst keeps one left thread unjoined, not every one.
          Joiner earlier;
          earlier.threads = state->take_left();
          state->leave(self);
          lock.unlock();
          give_back_free_memory();
          return;
        }
        continue;
      }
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

WorkerPool::WorkerPool(std::size_t workers, WorkerPoolOptions options)
    : state_(std::make_shared<State>(workers, std::move(options))) {}

WorkerPool::~WorkerPool() {
  Joiner joined;
  std::deque<Task> dropped;  // destroyed outside the lock: a task may own anything
  {
    MutexLock lock(state_->mutex);
    state_->closed = true;
    dropped.swap(state_->queue);
    state_->stop.request_stop();
    state_->wake_all();
    joined.threads = state_->take_left();
    for (auto& worker : state_->workers) {
      if (state_->overran && worker->busy)
        worker->thread.detach();
      else
        joined.threads.push_back(std::move(worker->thread));
    }
  }
}

bool WorkerPool::submit(Task task) {
  Joiner joined;  // the workers that left have returned or are about to: joined without the lock
  MutexLock lock(state_->mutex);
  joined.threads = state_->take_left();
  if (state_->closed) return false;
  state_->queue.push_back(std::move(task));
  if (!state_->idle_stack.empty()) {
    State::Worker* worker = state_->idle_stack.back();
    state_->idle_stack.pop_back();
    worker->woken = true;
    worker->wake.notify_one();
    return true;
  }
  if (state_->workers.size() < state_->size) {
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
    state_->wake_all();
  }
  state_->stop.request_stop();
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
