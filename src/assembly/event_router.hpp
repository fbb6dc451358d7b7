#pragma once
// The service's event router: every accepted PipelineRequested becomes one run of its pipeline
// on the request's stream under the request's correlation id, closed by exactly one
// PipelineCompleted with source "velk-serve". The run itself records neither a request nor a
// completion, so the router's event is the only one; nothing is printed. The completion of an
// unknown pipeline has success false and the error "pipeline '<name>' not found", without a
// run; of a failed run, success false and run_pipeline's error text unchanged; of a run the
// stop cut short, success false and kServiceStoppedError; otherwise the result's success and
// final output, with no error (shown by EventRouter.EachRequestEndsWithOneCompletion,
// .AFailedRunReportsFailure and .AStopRecordsRunsCutShortAndLeavesRequestsThatNeverStarted).
//
// Runs in flight are bounded: a fixed pool of workers runs at most `max_runs` requests at once
// and the rest wait in arrival order; a waiting request is not dropped
// (EventRouter.RunsInFlightAreBoundedAndEveryRequestRuns). The queue's limit is what the inputs
// that can refuse a request read (connectors/run_backlog.hpp).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "assembly/run_gate.hpp"
#include "connectors/run_backlog.hpp"
#include "events/bus.hpp"
#include "events/event.hpp"
#include "runtime/runtime.hpp"
#include "util/uuid.hpp"
#include "util/worker_pool.hpp"

namespace velk::assembly {

// The error a run still in progress at shutdown is recorded with.
inline constexpr std::string_view kServiceStoppedError = "service stopped before the run completed";
// The source of the requests a run records for itself (velk run, the Python API, resume).
inline constexpr std::string_view kEngineSource = "engine";

inline constexpr std::size_t kDefaultMaxRuns = 64;
inline constexpr std::size_t kDefaultRunQueue = 4096;

struct RouterSettings {
  std::size_t max_runs = kDefaultMaxRuns;      // runs in flight at most; 0 behaves as 1
  std::size_t queue_limit = kDefaultRunQueue;  // waiting requests before inputs refuse more
  // How long the router waits before it tries again to record a run's end that failed.
  std::chrono::milliseconds retry_interval{1000};
};

// What the router shares with the rest of the service; each may be left out.
struct RouterShares {
  // Kept up to date with the number of waiting requests.
  std::shared_ptr<connectors::RunBacklog> backlog;
  // The service's store: a run that overruns the stop is closed there, so it records no more.
  std::shared_ptr<RunGateStore> gate;
};

struct OpenRuns;

struct RouterRequest {
  std::string pipeline;
  std::string stream_id;
  std::map<std::string, std::string> inputs;
  util::Uuid correlation_id;
  std::optional<util::Uuid> request_id;  // the id of the request's own event, when it has one
};

// The request an event carries: only PipelineRequested, and with a `target` only one whose
// pipeline equals it exactly. A request with the source "engine" is a run's own record of its
// start, already running in the process that wrote it, and is not accepted
// (EventRouter.AcceptsOnlyRequestsForTheTarget). The correlation
// id is the event's, or the event's own id when it has none (the event itself is not changed).
std::optional<RouterRequest> accept_pipeline_request(const events::Event& event,
                                                     const std::optional<std::string>& target);

// The runs of one service. `dispatch` may be called from any thread. The runtime outlives every
// run through the router's share of it.
//
// Each correlation id runs at most once: a request whose id is in flight here, whose end the
// store holds, or that the store holds an earlier request of, is not run again
// (EventRouter.EachCorrelationIdRunsOnce,
// EventRouter.ARequestWithoutAnIdRunsOnceHoweverOftenItIsSeen). Only the ids in flight are held in
// memory; the rest is looked up in the store's index. A look-up the store cannot answer is never
// taken as "new": the request is not run, but left for the next start, which reads the store
// whole (EventRouter.ARequestWhoseLookUpFailsIsLeftNotRun). A run's end that cannot be recorded (a
// full disk) is tried again every `retry_interval` for as long as the router lives
// (EventRouter.AnEndTheStoreRefusedIsTriedAgainUntilItIsRecorded); what is still unrecorded at the
// stop is left to the next start, which closes it
// (EventRouter.EndsStillRefusedAtTheStopAreCounted).
class EventRouter {
 public:
  explicit EventRouter(std::shared_ptr<runtime::Runtime> runtime, RouterSettings settings = {},
                       RouterShares shares = {});
  EventRouter(const EventRouter&) = delete;
  EventRouter& operator=(const EventRouter&) = delete;
  // Stops as `stop` does with a deadline of kRouterStopLimit from now, unless stopped already.
  ~EventRouter();

  // What an earlier server left open: each run that was cut off is closed as failed with
  // kCutOffError, and each request that never started is dispatched, in that order. Call
  // before `serve`.
  void recover(OpenRuns open);

  // Queues the request; it runs once a worker is free. Once the stop has begun (`hold`), or when
  // the store cannot say whether its id is on record, it is left for the next start, with
  // nothing recorded. False, with nothing queued, when its correlation id is in flight or on
  // record (see above).
  bool dispatch(RouterRequest request);

  // Takes every event of `requests` that accept_pipeline_request accepts for `target` and
  // dispatches it, after calling `received` with it, until `stop` is requested or the
  // subscription ends. A request whose correlation id was taken before is passed to `repeated`
  // instead and not run.
  void serve(events::Subscription& requests, const std::optional<std::string>& target,
             std::stop_token stop, const std::function<void(const RouterRequest&)>& received = {},
             const std::function<void(const RouterRequest&)>& repeated = {});

  // From now on no waiting request starts: each is left for the next start, unrecorded, as a
  // crash would leave it. Runs already going go on. Returns at once; idempotent.
  void hold();
  // Holds, cancels every run in flight (each records itself as cut short) and leaves every
  // waiting request for the next start. Returns at once; idempotent.
  void cancel();
  // Cancels, then waits for the runs in flight until `deadline`. A run still going then is
  // recorded as cut short and left behind: it goes on using its share of the runtime, but it
  // records nothing more (the gate refuses its events) and no second completion is recorded
  // when it ends. A run that has its outcome by then records its own end and is not counted
  // (the stop waits up to kFinishingGrace for that write). Then the ends not yet recorded are
  // tried once more. Returns how many runs were left behind.
  std::size_t stop(std::chrono::steady_clock::time_point deadline);
  // How many requests the stop left for the next start without running them.
  std::size_t left_for_next_start() const;

  // The run ends the store has refused so far and that no retry has recorded yet; after `stop`,
  // the ones left to the next start.
  std::size_t unrecorded() const;
  std::size_t running() const;  // requests being run now
  std::size_t waiting() const;  // requests queued behind them
  // Nothing waits and nothing runs: every request dispatched so far has ended and its end is
  // recorded or counted as unrecorded. Reading running() and waiting() one after the other does
  // not tell this: a request can move from one to the other between the two reads.
  bool idle() const;

  static constexpr std::chrono::seconds kRouterStopLimit{6};
  static constexpr std::chrono::seconds kFinishingGrace{2};

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  util::WorkerPool pool_;
  std::atomic<bool> stopped_{false};
  std::jthread retry_;  // tries the unrecorded ends again; stopped by `stop`
};

}  // namespace velk::assembly
