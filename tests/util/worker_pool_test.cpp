// The bounded pool under the router and the step levels: never more threads than its size,
// tasks beyond them wait in order, a task goes to the worker idle last and idle workers leave,
// a cancel hands back what never started, and a task that overruns a wait is left behind rather
// than waited for.
#include "util/worker_pool.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.hpp"
#include "util/sanitizers.hpp"

namespace velk::util {
namespace {

using namespace std::chrono_literals;

// A gate the tasks wait at until it opens.
struct Gate {
  std::mutex mutex;
  std::condition_variable_any cv;
  bool open = false;
  void wait(std::stop_token stop = {}) {
    std::unique_lock lock(mutex);
    cv.wait(lock, stop, [&] { return open; });
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    cv.notify_all();
  }
};

using velk::testing::eventually;

TEST(WorkerPool, BoundedThreadsAndEveryTaskRunsInOrder) {
  Gate gate;
  // Task 0 stays in its worker until the end, so the other worker alone takes the queue and
  // the order it records is the order the tasks were taken in (two workers would race to
  // record theirs).
  Gate hold;
  std::mutex order_mutex;
  std::vector<int> order;
  const auto recorded = [&] {
    std::lock_guard lock(order_mutex);
    return order.size();
  };
  {
    WorkerPool pool(2);
    for (int i = 0; i < 10; ++i) {
      ASSERT_TRUE(pool.submit([&, i](std::stop_token) {
        if (i < 2) gate.wait();
        if (i == 0) hold.wait();
        if (i == 5) throw std::runtime_error("a task's failure is its own");
        std::lock_guard lock(order_mutex);
        order.push_back(i);
      }));
    }
    ASSERT_TRUE(eventually([&] { return pool.running() == 2; }));
    EXPECT_EQ(pool.waiting(), 8u);
    EXPECT_EQ(pool.threads(), 2u);
    gate.release();
    // Task 1, then 2 to 9 but the failing 5.
    ASSERT_TRUE(eventually([&] { return recorded() == 8; }));
    EXPECT_EQ(pool.waiting(), 0u);
    hold.release();
    EXPECT_TRUE(pool.wait_until(std::chrono::steady_clock::now() + 60s));
    EXPECT_EQ(pool.threads(), 2u);
  }
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 6, 7, 8, 9, 0}));
}

// Starts `count` workers at once: each of the first tasks holds its worker until all have begun.
void start_workers(WorkerPool& pool, std::size_t count) {
  Gate gate;
  for (std::size_t i = 0; i < count; ++i)
    ASSERT_TRUE(pool.submit([&](std::stop_token) { gate.wait(); }));
  ASSERT_TRUE(eventually([&] { return pool.running() == count; }));
  gate.release();
  ASSERT_TRUE(eventually([&] { return pool.running() == 0; }));
}

TEST(WorkerPool, TasksOneAtATimeKeepToTheWorkerIdleLast) {
  // Time stands still, so no worker reaches its idle limit.
  auto clock = std::make_shared<ManualClock>();
  WorkerPool pool(4, WorkerPoolOptions{.idle_limit = 1s, .clock = clock});
  start_workers(pool, 4);
  std::mutex ids_mutex;
  std::set<std::thread::id> ids;
  for (int i = 0; i < 12; ++i) {
    ASSERT_TRUE(pool.submit([&](std::stop_token) {
      std::lock_guard lock(ids_mutex);
      ids.insert(std::this_thread::get_id());
    }));
    // A worker is back among the idle ones once the pool counts its task as ended.
    ASSERT_TRUE(eventually([&] { return pool.waiting() == 0 && pool.running() == 0; }));
  }
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_EQ(pool.threads(), 4u);
}

TEST(WorkerPool, IdleWorkersLeaveAfterTheIdleLimit) {
  auto clock = std::make_shared<ManualClock>();
  std::atomic<int> ran{0};
  {
    WorkerPool pool(3, WorkerPoolOptions{.idle_limit = 1s, .clock = clock});
    start_workers(pool, 3);
    clock->advance(999ms);
    ASSERT_TRUE(pool.submit([&](std::stop_token) { ++ran; }));
    ASSERT_TRUE(eventually([&] { return ran.load() == 1 && pool.running() == 0; }));
    EXPECT_EQ(pool.threads(), 3u);
    // The two that waited the whole second leave; the one that ran the task waits on.
    clock->advance(1ms);
    ASSERT_TRUE(eventually([&] { return pool.threads() == 1; }));
    clock->advance(1s);
    ASSERT_TRUE(eventually([&] { return pool.threads() == 0; }));
    // A task after they all left starts a worker again.
    ASSERT_TRUE(pool.submit([&](std::stop_token) { ++ran; }));
    ASSERT_TRUE(eventually([&] { return ran.load() == 2; }));
    EXPECT_EQ(pool.threads(), 1u);
  }
  EXPECT_EQ(ran.load(), 2);
}

// Whether a mapping of this process holds `address`, from /proc/self/maps.
bool mapped(std::uintptr_t address) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    std::uintptr_t low = 0;
    std::uintptr_t high = 0;
    if (std::sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR, &low, &high) == 2 && low <= address &&
        address < high)
      return true;
  }
  return false;
}

// A thread's stack stays mapped until the thread is joined. Once a burst's workers have left, with
// no task after them, at most the last to leave is still unjoined; the C library keeps joined
// stacks for threads to come too, up to 40 MiB of them. Before, each waited for the next task.
TEST(WorkerPool, LeftWorkersGiveTheirStacksBack) {
  constexpr std::size_t kWorkers = 64;
  constexpr std::size_t kStackCacheBytes = std::size_t{40} << 20;
  auto clock = std::make_shared<ManualClock>();
  std::mutex stacks_mutex;
  std::vector<std::uintptr_t> stacks;
  std::size_t stack_bytes = 0;
  WorkerPool pool(kWorkers, WorkerPoolOptions{.idle_limit = 1s, .clock = clock});
  Gate gate;
  for (std::size_t i = 0; i < kWorkers; ++i) {
    ASSERT_TRUE(pool.submit([&](std::stop_token) {
      pthread_attr_t attr;
      ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
      void* low = nullptr;
      std::size_t size = 0;
      pthread_attr_getstack(&attr, &low, &size);
      pthread_attr_destroy(&attr);
      {
        std::lock_guard lock(stacks_mutex);
        stacks.push_back(reinterpret_cast<std::uintptr_t>(low) + size / 2);
        stack_bytes = size;
      }
      gate.wait();
    }));
  }
  ASSERT_TRUE(eventually([&] { return pool.running() == kWorkers; }));
  gate.release();
  ASSERT_TRUE(eventually([&] { return pool.running() == 0; }));
  const std::size_t may_stay = 1 + kStackCacheBytes / stack_bytes;
  if (may_stay >= kWorkers) GTEST_SKIP() << "stacks this small all fit the C library's cache";
  for (std::uintptr_t stack : stacks) ASSERT_TRUE(mapped(stack));
  clock->advance(1s);
  ASSERT_TRUE(eventually([&] { return pool.threads() == 0; }));
  auto still_mapped = [&] {
    return static_cast<std::size_t>(
        std::count_if(stacks.begin(), stacks.end(), [](auto stack) { return mapped(stack); }));
  };
  EXPECT_TRUE(eventually([&] { return still_mapped() <= may_stay; }))
      << still_mapped() << " of " << kWorkers << " mapped";
}

// The resident anonymous memory of this process, in KiB, from /proc/self/status.
long resident_anonymous_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("RssAnon:")) return std::stol(line.substr(8));
  return -1;
}

// What a burst's tasks freed goes back to the system as its workers leave. Each task frees all
// but one block in a hundred of what it allocated: the blocks it keeps pin the C library's heap,
// so without giving it back the freed pages stay resident for the life of the process.
TEST(WorkerPool, LeavingWorkersGiveWhatTheBurstFreedBack) {
  if (sanitizer_allocator) GTEST_SKIP() << "the sanitizers' allocators keep memory of their own";
  constexpr int kTasks = 4;
  constexpr int kBlocks = 8000;
  constexpr std::size_t kBlock = 1024;
  auto clock = std::make_shared<ManualClock>();
  std::vector<std::vector<std::unique_ptr<char[]>>> kept(kTasks);
  const long before = resident_anonymous_kib();
  ASSERT_GT(before, 0);
  long burst = 0;
  {
    WorkerPool pool(kTasks, WorkerPoolOptions{.idle_limit = 1s, .clock = clock});
    std::atomic<int> done{0};
    for (int t = 0; t < kTasks; ++t) {
      ASSERT_TRUE(pool.submit([&, t](std::stop_token) {
        std::vector<std::unique_ptr<char[]>> blocks;
        for (int i = 0; i < kBlocks; ++i) {
          blocks.push_back(std::make_unique<char[]>(kBlock));
          std::memset(blocks.back().get(), 1, kBlock);
        }
        for (int i = 0; i < kBlocks; ++i)
          if (i % 100 == 99) kept[t].push_back(std::move(blocks[i]));
        ++done;
      }));
    }
    ASSERT_TRUE(eventually([&] { return done.load() == kTasks && pool.running() == 0; }));
    burst = resident_anonymous_kib();
    clock->advance(1s);
    ASSERT_TRUE(eventually([&] { return pool.threads() == 0; }));
  }
  const long after = resident_anonymous_kib();
  const long freed = static_cast<long>(kTasks * kBlocks * kBlock * 99 / 100 / 1024);
  // The burst held about what it freed; once its workers left, less than half of that is left.
  ASSERT_GT(burst - before, freed / 2) << "the burst did not stay resident: nothing to show";
  EXPECT_LT(after - before, freed / 2) << before << " " << burst << " " << after;
}

TEST(WorkerPool, CancelStopsRunningTasksAndHandsBackTheWaiting) {
  WorkerPool pool(1);
  Gate never;
  std::atomic<bool> saw_stop{false};
  ASSERT_TRUE(pool.submit([&](std::stop_token stop) {
    never.wait(stop);
    saw_stop = stop.stop_requested();
  }));
  std::atomic<int> ran{0};
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.submit([&](std::stop_token) { ++ran; }));
  ASSERT_TRUE(eventually([&] { return pool.running() == 1; }));
  auto waiting = pool.cancel();
  EXPECT_EQ(waiting.size(), 3u);
  EXPECT_TRUE(pool.wait_until(std::chrono::steady_clock::now() + 60s));
  EXPECT_TRUE(saw_stop);
  EXPECT_EQ(ran.load(), 0);
  EXPECT_FALSE(pool.submit([](std::stop_token) {}));
}

TEST(WorkerPool, ATaskOverrunningTheWaitIsLeftBehind) {
  auto gate = std::make_shared<Gate>();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  const auto begin = std::chrono::steady_clock::now();
  {
    WorkerPool pool(1);
    ASSERT_TRUE(pool.submit([gate, finished](std::stop_token) {
      gate->wait();  // ignores the stop
      *finished = true;
    }));
    ASSERT_TRUE(eventually([&] { return pool.running() == 1; }));
    pool.cancel();
    EXPECT_FALSE(pool.wait_until(std::chrono::steady_clock::now() + 50ms));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 30s);
  EXPECT_FALSE(*finished);
  gate->release();
  EXPECT_TRUE(eventually([&] { return finished->load(); }));
}

}  // namespace
}  // namespace velk::util
