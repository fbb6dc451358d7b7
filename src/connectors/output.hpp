#pragma once
// What the three outputs share: which events an output handles, the queue and loop that hand
// them over one at a time, and the report of a delivery.
//
// Selection: with an empty `on` every kind except the outbound reports (outbound_dispatched,
// outbound_failed), which would otherwise feed outputs on each other's reports without end;
// otherwise exactly the kinds named. An output never handles a report it published itself.
//
// No selected event is lost without a record: it is delivered, or reported as OutboundFailed
// with the reason (the output's own failure, a full queue, the stop).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "connectors/connector.hpp"

namespace velk::connectors {

struct KindSelection {
  std::set<std::string, std::less<>> tags;  // normalised; empty selects every kind

  // Normalises every entry of `on` (context.hpp: normalize_kind_name).
  static KindSelection from_on(const std::vector<std::string>& on);
  bool selects(const events::Event& event, std::string_view instance) const;
};

// Warns on standard error of an output's failures: the first one, and then each reason not
// seen before (up to kMaxReasons different ones, then a last line saying that further new
// reasons are not shown). Used by one output thread at a time.
class FailureWarnings {
 public:
  static constexpr std::size_t kMaxReasons = 64;

  explicit FailureWarnings(std::string instance, std::FILE* err = stderr)
      : instance_(std::move(instance)), err_(err) {}
  void note(const events::Event& handled, std::string_view reason);

 private:
  std::string instance_;
  std::FILE* err_;
  std::set<std::string, std::less<>> seen_;
  bool silenced_ = false;
};

// Records what became of each handled event: OutboundDispatched {sink = instance, sink_type,
// status, triggered_by} or OutboundFailed {.., reason, ..} on the handled event's stream, with
// `source` = instance and its correlation id; a failed publish is dropped. Every failure also
// goes through the output's FailureWarnings.
class OutputReporter {
 public:
  OutputReporter(std::shared_ptr<events::EventBus> bus, std::string instance,
                 std::string_view sink_type, std::FILE* err = stderr)
      : bus_(std::move(bus)),
        instance_(std::move(instance)),
        sink_type_(sink_type),
        warnings_(instance_, err) {}

  void dispatched(std::uint16_t status, const events::Event& handled);
  void failed(std::string reason, const events::Event& handled);

 private:
  std::shared_ptr<events::EventBus> bus_;
  std::string instance_;
  std::string sink_type_;
  FailureWarnings warnings_;
};

// The queue of one output. It subscribes (on construction) to exactly the events the output
// selects, so nothing it would skip takes room. It never refuses one: the bus hands over every
// selected event, and those that arrive while `capacity` are already waiting are marked as
// overflow, to be reported as failed instead of delivered (a slow receiver costs records, not
// memory without end: a failure is recorded about as fast as the event was). Shared by the
// output's thread (the one receiver) and the bus's publishing threads.
class OutputQueue {
 public:
  static constexpr std::size_t kCapacity = 256;

  OutputQueue(events::EventBus& bus, KindSelection selection, std::string instance,
              std::size_t capacity = kCapacity);
  OutputQueue(const OutputQueue&) = delete;
  OutputQueue& operator=(const OutputQueue&) = delete;

  std::size_t capacity() const { return state_->capacity; }

  struct Taken {
    events::SharedEvent event;
    bool overflow = false;  // it came while the queue was full
  };
  // Waits for the next event; nullopt when `stop` is requested or the bus is gone and nothing
  // is left.
  std::optional<Taken> take(std::stop_token stop);
  // The next event if one is queued, without waiting.
  std::optional<Taken> try_take();

 private:
  struct State {
    explicit State(std::size_t capacity) : capacity(capacity) {}
    const std::size_t capacity;
    std::atomic<std::size_t> waiting{0};
    std::mutex mutex;
    std::unordered_set<util::Uuid> overflow;  // ids of the events that came while full
  };
  Taken mark(events::SharedEvent event);

  std::shared_ptr<State> state_;
  events::Subscription subscription_;
};

// How one output treats an event.
struct OutputHandlers {
  // Delivers the event and reports the outcome.
  std::function<void(const events::Event&)> deliver;
  // Called for each event still queued once the stop is requested: delivers it when that is
  // quick, or reports it failed.
  std::function<void(const events::Event&)> at_stop;
  // Reports the event failed with `reason` (for the overflow).
  std::function<void(const events::Event&, std::string)> fail;
};

// The reason of an event that came while the queue was full.
std::string queue_full_reason(std::size_t capacity);
// The reason of an event that the stop left undelivered.
inline constexpr std::string_view kStoppedReason = "stopped before delivery";

// Takes events from `queue` until `stop` is requested or the bus is gone, finishing each before
// the next is taken; then hands every event still queued to `at_stop` (an overflowed one to
// `fail`), so an event queued at the stop is delivered or recorded too.
void run_output_loop(OutputQueue& queue, std::stop_token stop, const OutputHandlers& handlers);

// A rendered text with a line feed added when `newline` is set and it does not end in one.
std::string with_line_end(std::string text, bool newline);

}  // namespace velk::connectors
