#include "assembly/event_router.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <iterator>
#include <mutex>
#include <unordered_set>
#include <utility>
#include <vector>

#include "assembly/run_recovery.hpp"

#include "config/run_inputs.hpp"
#include "events/kind_tag.hpp"
#include "handlers/run_pipeline.hpp"
#include "util/mutex.hpp"
#include "util/terminal_text.hpp"
#include "util/invariant.hpp"
#include "util/thread_annotations.hpp"

namespace velk::assembly {

namespace {

struct Outcome {
  bool success = false;
  std::optional<std::string> final_output;
  std::optional<std::string> error;
};

Outcome stopped_outcome() {
  return Outcome{false, std::nullopt, std::string(kServiceStoppedError)};
}

Outcome run_outcome(runtime::Runtime& runtime, RouterRequest& request, std::stop_token stop) {
  if (!runtime.config->pipelines.contains(request.pipeline))
    return Outcome{false, std::nullopt, fmt::format("pipeline '{}' not found", request.pipeline)};
  if (auto checked =
          config::check_run_inputs(runtime.config->pipelines.at(request.pipeline), request.inputs);
      !checked)
    return Outcome{false, std::nullopt, std::move(checked.error())};
  handlers::RunPipelineRequest run{.pipeline = request.pipeline,
                                   .stream_id = request.stream_id,
                                   .resume = std::nullopt,
                                   .inputs = std::move(request.inputs),
                                   .correlation_id = request.correlation_id};
  auto result = handlers::run_pipeline(runtime, run, handlers::silent_progress(), stop);
  // A run that failed once the stop came was cut short by it; its own error says less.
  if (stop.stop_requested() && (!result || !result->success)) return stopped_outcome();
  if (!result) return Outcome{false, std::nullopt, std::move(result.error())};
  return Outcome{result->success, std::move(result->final_output), std::nullopt};
}

events::Event completion_event(const RouterRequest& request, Outcome outcome) {
  events::Event event = events::Event::create(
      request.stream_id,
      events::PipelineCompleted{.pipeline = request.pipeline,
                                .success = outcome.success,
                                .final_output = std::move(outcome.final_output),
                                .error = std::move(outcome.error)},
      "velk-serve");
  event.correlation_id = request.correlation_id;
  return event;
}

void name_unrecorded_end(const std::string& stream_id, const events::StoreError& error,
                         std::string_view then) {
  std::fprintf(stderr, "velk serve: failed to record the end of a run on %s: %s%s\n",
               util::terminal_line(stream_id).c_str(),
               util::terminal_line(error.to_string()).c_str(), std::string(then).c_str());
}

}  // namespace

std::optional<RouterRequest> accept_pipeline_request(const events::Event& event,
                                                     const std::optional<std::string>& target) {
  const auto* requested = event.kind.get_if<events::PipelineRequested>();
  if (requested == nullptr) return std::nullopt;
  if (event.source == kEngineSource) return std::nullopt;
  if (target && requested->pipeline != *target) return std::nullopt;
  // A request without a correlation id is known by its own id, so every sighting of it (the
  // bus, the watcher, the next start) names one run.
  return RouterRequest{.pipeline = requested->pipeline,
                       .stream_id = event.stream_id,
                       .inputs = requested->inputs,
                       .correlation_id = event.correlation_id.value_or(event.id),
                       .request_id = event.id};
}

// What the router's runs share with it. A run left behind at shutdown keeps this (and through it
// the runtime) alive, never the router itself.
struct EventRouter::Shared {
  // One accepted request from its dispatch to its completion. `state` makes sure exactly one
  // completion is recorded: by the run once it has its outcome, by the stop when the run
  // overruns it, or none when the request is left for the next start.
  enum State : int { kWaiting, kRunning, kFinished, kClosed };
  struct Entry {
    RouterRequest request;
    std::atomic<int> state{kWaiting};
  };

  std::shared_ptr<runtime::Runtime> runtime;
  RouterShares shares;
  std::chrono::milliseconds retry_interval{1000};
  // Guards `entries`, `next_id` and `in_flight`; never held across a run, a publish or a store
  // read. `closed_cv` is told whenever an entry is closed.
  util::Mutex mutex;
  std::condition_variable_any closed_cv;
  std::map<std::uint64_t, std::shared_ptr<Entry>> entries GUARDED_BY(mutex);  // waiting, running
  std::uint64_t next_id GUARDED_BY(mutex) = 0;
  // The correlation ids from dispatch until their end is on record; older ones are looked up in
  // the store.
  std::unordered_set<util::Uuid> in_flight GUARDED_BY(mutex);
  std::atomic<std::size_t> waiting{0};
  // Set by the stop: a request that has not started by then is left for the next start.
  std::atomic<bool> holding{false};
  std::atomic<std::size_t> left{0};

  // The ends that could not be recorded yet, oldest first, each with its number of attempts.
  util::Mutex unrecorded_mutex;  // never held across a publish
  std::condition_variable_any unrecorded_cv;
  std::deque<std::pair<events::Event, unsigned>> unrecorded GUARDED_BY(unrecorded_mutex);
  // Those ends, counted also while a retry holds them outside the queue.
  std::atomic<std::size_t> unrecorded_count{0};

  // Whether the store already holds the request's end, or an earlier request that this service
  // takes under the same id; the store's error when it cannot tell (never taken as "new").
  events::StoreResult<bool> on_record(const RouterRequest& request) {
    events::EventStore& store = *runtime->store;
    auto done = store.has_correlated(events::kind_tag_of<events::PipelineCompleted>,
                                     request.correlation_id);
    if (!done) return std::unexpected(std::move(done.error()));
    if (*done) return true;
    if (!request.request_id) return false;
    auto earlier = store.find_correlated_before(events::kind_tag_of<events::PipelineRequested>,
                                                request.correlation_id, *request.request_id);
    if (!earlier) return std::unexpected(std::move(earlier.error()));
    return std::ranges::any_of(*earlier, [&](const events::Event& event) {
      auto taken = accept_pipeline_request(event, request.pipeline);
      return taken && taken->correlation_id == request.correlation_id;
    });
  }

  bool in_flight_now(const util::Uuid& id) EXCLUDES(mutex) {
    util::MutexLock lock(mutex);
    return in_flight.contains(id);
  }

  // What claiming a request's id found.
  enum class Claim {
    Claimed,  // the request is new; its id is in flight now
    Taken,    // in flight here or on record: not run again
    Unknown,  // the store could not tell; the id is not held
  };

  // Claims the request's id for one run. The id is claimed before the store is asked, so an end
  // recorded meanwhile is found there; a look-up that fails gives the claim back and says so.
  Claim claim_id(const RouterRequest& request, std::optional<events::StoreError>& error)
      EXCLUDES(mutex) {
    {
      util::MutexLock lock(mutex);
      if (!in_flight.insert(request.correlation_id).second) return Claim::Taken;
    }
    auto found = on_record(request);
    if (found && !*found) return Claim::Claimed;
    let_go(request.correlation_id);
    if (found) return Claim::Taken;
    error = std::move(found.error());
    return Claim::Unknown;
  }

  // Gives back the claim of an id this router holds.
  void let_go(const util::Uuid& id) EXCLUDES(mutex) {
    std::size_t erased = 0;
    {
      util::MutexLock lock(mutex);
      erased = in_flight.erase(id);
    }
    VELK_INVARIANT_MSG(erased == 1, "a request's id is given back once, by the one that holds it");
  }

  // Records the end once; the run's own outcome only while the stop has not abandoned it.
  void close(Entry& entry, Outcome outcome, int from) {
    if (!entry.state.compare_exchange_strong(from, kFinished)) return;
    finish(entry, completion_event(entry.request, std::move(outcome)));
  }

  void finish(Entry& entry, events::Event end) {
    VELK_INVARIANT_MSG(entry.state.load() == kFinished, "only a run with its outcome is closed");
    const bool recorded = record_end(std::move(end));
    if (recorded) let_go(entry.request.correlation_id);
    {
      util::MutexLock lock(mutex);
      entry.state.store(kClosed);
    }
    closed_cv.notify_all();
  }

  // Publishes a run's end; one that fails waits for the next retry. True when recorded.
  bool record_end(events::Event event) {
    auto published = runtime->bus->publish(event);
    if (published) return true;
    name_unrecorded_end(event.stream_id, published.error(), "; trying again");
    {
      util::MutexLock lock(unrecorded_mutex);
      unrecorded.emplace_back(std::move(event), 1);
      unrecorded_count.fetch_add(1);
    }
    unrecorded_cv.notify_all();
    return false;
  }

  // One attempt at every unrecorded end, oldest first. Returns how many are still unrecorded.
  std::size_t retry_unrecorded() EXCLUDES(unrecorded_mutex) {
    std::deque<std::pair<events::Event, unsigned>> batch;
    {
      util::MutexLock lock(unrecorded_mutex);
      batch.swap(unrecorded);
    }
    std::deque<std::pair<events::Event, unsigned>> failed;
    for (auto& [event, attempts] : batch) {
      ++attempts;
      if (runtime->bus->publish(event)) {
        std::fprintf(stderr, "velk serve: recorded the end of a run on %s after %u attempts\n",
                     util::terminal_line(event.stream_id).c_str(), attempts);
        unrecorded_count.fetch_sub(1);
        // A run's end holds its id until now; a cut-off end of an earlier server held none.
        if (event.correlation_id) {
          util::MutexLock lock(mutex);
          in_flight.erase(*event.correlation_id);
        }
        continue;
      }
      failed.emplace_back(std::move(event), attempts);
    }
    // Still oldest first: the ones that failed again go before any that failed meanwhile.
    util::MutexLock lock(unrecorded_mutex);
    unrecorded.insert(unrecorded.begin(), std::make_move_iterator(failed.begin()),
                      std::make_move_iterator(failed.end()));
    return unrecorded.size();
  }

  void retry_until(std::stop_token stop) {
    for (;;) {
      {
        util::MutexLock lock(unrecorded_mutex);
        if (!unrecorded_cv.wait(
                lock, stop, [this]() REQUIRES(unrecorded_mutex) { return !unrecorded.empty(); }))
          return;
        if (unrecorded_cv.wait_for(lock, stop, retry_interval, [] { return false; }) ||
            stop.stop_requested())
          return;
      }
      retry_unrecorded();
    }
  }

  void forget(std::uint64_t id) EXCLUDES(mutex) {
    util::MutexLock lock(mutex);
    entries.erase(id);
  }

  // A request that never started: nothing of it is recorded, so the next start runs it.
  void leave(const util::Uuid& id) {
    let_go(id);
    left.fetch_add(1);
  }

  // Adds `change` (+1 when a request is queued, -1 when a worker takes it) to the number of
  // waiting requests, here and in the backlog the inputs read.
  void change_waiting(std::ptrdiff_t change) {
    const std::size_t before = waiting.fetch_add(static_cast<std::size_t>(change));
    VELK_INVARIANT_MSG(static_cast<std::ptrdiff_t>(before) + change >= 0,
                       "a request stops waiting only once, after it began");
    if (shares.backlog) shares.backlog->add_waiting(change);
  }
};

EventRouter::EventRouter(std::shared_ptr<runtime::Runtime> runtime, RouterSettings settings,
                         RouterShares shares)
    : shared_(std::make_shared<Shared>()), pool_(std::max<std::size_t>(1, settings.max_runs)) {
  shared_->runtime = std::move(runtime);
  shared_->shares = std::move(shares);
  shared_->retry_interval = settings.retry_interval;
  retry_ = std::jthread([shared = shared_](std::stop_token stop) {
    try {
      shared->retry_until(stop);
    } catch (...) {
      // A retry that throws leaves its ends to the last attempt at the stop.
    }
  });
}

EventRouter::~EventRouter() {
  if (!stopped_.load()) stop(std::chrono::steady_clock::now() + kRouterStopLimit);
}

void EventRouter::recover(OpenRuns open) {
  for (RouterRequest& request : open.cut_off)
    shared_->record_end(
        completion_event(request, Outcome{false, std::nullopt, std::string(kCutOffError)}));
  for (RouterRequest& request : open.to_run) dispatch(std::move(request));
}

bool EventRouter::dispatch(RouterRequest request) {
  std::optional<events::StoreError> error;
  switch (shared_->claim_id(request, error)) {
    case Shared::Claim::Claimed:
      break;
    case Shared::Claim::Taken:
      return false;
    case Shared::Claim::Unknown:
      // Run now, it might run twice; dropped, an accepted request would be lost. The next start
      // reads the store whole and runs it if it is still open.
      std::fprintf(stderr,
                   "velk serve: cannot tell whether the request on %s ran already (%s); it is "
                   "left for the next start\n",
                   util::terminal_line(request.stream_id).c_str(),
                   util::terminal_line(error->to_string()).c_str());
      shared_->left.fetch_add(1);
      return true;
  }
  if (shared_->holding.load()) {
    shared_->leave(request.correlation_id);
    return true;
  }
  auto entry = std::make_shared<Shared::Entry>();
  entry->request = std::move(request);
  std::uint64_t id = 0;
  {
    util::MutexLock lock(shared_->mutex);
    id = shared_->next_id++;
    shared_->entries.emplace(id, entry);
  }
  shared_->change_waiting(1);
  auto task = [shared = shared_, entry, id](std::stop_token stop) {
    shared->change_waiting(-1);
    // Only this task moves its entry out of waiting: it is started or left here, once.
    VELK_INVARIANT_MSG(entry->state.load() == Shared::kWaiting,
                       "a request is started or left at most once");
    int waiting = Shared::kWaiting;
    if (stop.stop_requested() || shared->holding.load() ||
        !entry->state.compare_exchange_strong(waiting, Shared::kRunning)) {
      // Stopped before it began: left for the next start, as a crash would leave it.
      shared->leave(entry->request.correlation_id);
      {
        util::MutexLock lock(shared->mutex);
        entry->state.store(Shared::kClosed);
      }
      shared->closed_cv.notify_all();
    } else {
      RouterRequest request = entry->request;
      Outcome outcome;
      try {
        outcome = run_outcome(*shared->runtime, request, stop);
      } catch (const std::exception& error) {
        outcome = Outcome{false, std::nullopt, fmt::format("run failed: {}", error.what())};
      } catch (...) {
        outcome = Outcome{false, std::nullopt, std::string("run failed")};
      }
      shared->close(*entry, std::move(outcome), Shared::kRunning);
    }
    shared->forget(id);
  };
  if (!pool_.submit(task)) {
    // Stopped, or no worker to be had: the request is left for the next start, never lost.
    std::stop_source stopped;
    stopped.request_stop();
    task(stopped.get_token());
  }
  return true;
}

void EventRouter::serve(events::Subscription& requests, const std::optional<std::string>& target,
                        std::stop_token stop,
                        const std::function<void(const RouterRequest&)>& received,
                        const std::function<void(const RouterRequest&)>& repeated) {
  while (auto event = requests.recv(stop)) {
    auto request = accept_pipeline_request(**event, target);
    if (!request) continue;
    // A look-up that fails is no verdict: dispatch asks again and decides.
    if (shared_->in_flight_now(request->correlation_id) ||
        shared_->on_record(*request).value_or(false)) {
      if (repeated) repeated(*request);
      continue;
    }
    if (received) received(*request);
    dispatch(std::move(*request));
  }
}

void EventRouter::hold() {
  shared_->holding.store(true);
}

void EventRouter::cancel() {
  hold();
  std::vector<util::WorkerPool::Task> waiting = pool_.cancel();
  std::stop_source stopped;
  stopped.request_stop();
  for (auto& task : waiting) task(stopped.get_token());
}

std::size_t EventRouter::stop(std::chrono::steady_clock::time_point deadline) {
  stopped_.store(true);
  cancel();
  std::size_t left = 0;
  if (!pool_.wait_until(deadline)) {
    std::vector<std::shared_ptr<Shared::Entry>> late;
    {
      util::MutexLock lock(shared_->mutex);
      for (const auto& [id, entry] : shared_->entries) late.push_back(entry);
    }
    bool finishing = false;
    for (const auto& entry : late) {
      // A run that has its outcome already is finishing, not left behind: its own end counts.
      // One still running is taken over, then closed at the gate before its end is written:
      // whatever the run records from then on is refused, its own end included.
      if (entry->state.load() != Shared::kRunning) {
        finishing = finishing || entry->state.load() == Shared::kFinished;
        continue;
      }
      int running = Shared::kRunning;
      if (!entry->state.compare_exchange_strong(running, Shared::kFinished)) {
        finishing = finishing || running == Shared::kFinished;
        continue;
      }
      if (shared_->shares.gate)
        shared_->shares.gate->close_run(entry->request.correlation_id, entry->request.stream_id);
      shared_->finish(*entry, completion_event(entry->request, stopped_outcome()));
      ++left;
    }
    if (finishing) {
      // Their ends are being written now; the stop waits for those writes, briefly.
      util::MutexLock lock(shared_->mutex);
      shared_->closed_cv.wait_for(lock, kFinishingGrace, [&] {
        for (const auto& entry : late)
          if (entry->state.load() == Shared::kFinished) return false;
        return true;
      });
    }
  }
  if (retry_.joinable()) {
    retry_.request_stop();
    retry_.join();
  }
  if (std::size_t unrecorded = shared_->retry_unrecorded(); unrecorded > 0)
    std::fprintf(stderr,
                 "velk serve: the end of %zu run(s) could not be recorded; the next start closes "
                 "them\n",
                 unrecorded);
  return left;
}

std::size_t EventRouter::unrecorded() const {
  return shared_->unrecorded_count.load();
}

std::size_t EventRouter::left_for_next_start() const {
  return shared_->left.load();
}

std::size_t EventRouter::running() const {
  return pool_.running();
}

std::size_t EventRouter::waiting() const {
  return shared_->waiting.load();
}

bool EventRouter::idle() const {
  // A request leaves the waiting count only inside its task, which the pool counts as running
  // before it starts: once nothing waits, whatever was dispatched is running or done.
  if (shared_->waiting.load() != 0) return false;
  return pool_.running() == 0;
}

}  // namespace velk::assembly
