#pragma once
// What the three outputs share: which events an output handles, the queue and loop that hand
// them over one at a time, and the report of a delivery.
//
// Selection: with an empty `on` every kind except the outbound reports (outbound_dispatched,
// outbound_failed), which would otherwise feed outputs on each other's reports without end;
// otherwise exactly the kinds named. An output never handles a report it published itself
// (shown by FileAppendTest.FailuresAreReportedAndTheOutputGoesOn).
//
// No selected event is lost without a record: it is delivered, reported as OutboundFailed with
// the output's own failure, or still after the output's position in the store when it stops
// (OutputFeedTest.AQuickOutputWritesAtTheStopWhatWasStoredBeforeIt,
// HttpPostTest.ADeliveryCutByTheStopIsSentAgainAtTheNextStart,
// HttpPostTest.WithoutAKeptPositionTheStopRecordsOneGap).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "connectors/connector.hpp"
#include "connectors/context.hpp"
#include "connectors/cursor_store.hpp"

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
  // One record for the `count` selected events from `first` to the one whose id is `last` that
  // the stop leaves undelivered, on `first`'s stream: kStoppedReason followed by
  // ": {count} events not delivered, from {first id} to {last id}".
  void gave_up(const events::Event& first, std::uint64_t count, const util::Uuid& last);

 private:
  std::shared_ptr<events::EventBus> bus_;
  std::string instance_;
  std::string sink_type_;
  FailureWarnings warnings_;
};

// What became of one selected event handed to an output.
enum class Delivery {
  finished,  // delivered, or recorded as failed
  left,      // the stop came first: nothing recorded, and the next start delivers it
};

// Where one output stands in the store, and the wake-up that tells it more has come.
//
// The position is the global id of the last event the output is done with (delivered, recorded
// as failed, or not one it selects). What lies after it is read from the store in pages of
// kPageSize, so an output that falls behind reads one page at a time, not its backlog; its bus
// subscription holds no event, it only wakes the output for one it selects (published here or
// brought in from another process by the store watcher).
//
// With ConnectorContext::keep_output_cursor the position is kept in the cursor store under
// "output:<instance>" and a start resumes after it: delivery is at least once, since what was
// under way at a crash (and what came after the last save) is delivered again. A start without
// a kept position begins at the store's end, so it delivers nothing stored before it.
//
// Used by the output's one thread after `open`; the wake-up is shared with publishing threads.
class OutputFeed {
 public:
  static constexpr std::uint64_t kPageSize = 256;
  // Rows of events the output does not select that may pass before the position is kept
  // anyway, so a restart does not read them all again.
  static constexpr std::uint64_t kUnselectedStride = 4096;

  // Fixes the start position and subscribes. Fails with Internal "output position: {}" when
  // the kept position cannot be read, or the store's end cannot be.
  static std::expected<std::unique_ptr<OutputFeed>, ConnectorError> open(
      const ConnectorContext& context, KindSelection selection, std::string instance);
  OutputFeed(const OutputFeed&) = delete;
  OutputFeed& operator=(const OutputFeed&) = delete;

  // The key of an output's position in the cursor store.
  static std::string cursor_key(std::string_view instance);

  std::uint64_t position() const { return position_; }
  // Whether the position is kept for the next start.
  bool keeps_position() const { return cursors_ != nullptr; }
  bool selects(const events::Event& event) const { return selection_.selects(event, instance_); }

  struct Page {
    std::vector<events::GlobalEvent> rows;
    bool full = false;  // more may follow at once
  };
  // The next events after the position (at most kPageSize, in global-id order). A stored row
  // that does not read as an event is stepped over, with a warning on standard error naming its
  // global id.
  events::StoreResult<Page> next_page();
  // The output is done with the event at `global_id`.
  void done(std::uint64_t global_id, bool selected);
  // Keeps the position when it has moved past a selected event (or far past others), or when
  // `always` and it has moved at all. A failure is warned about once and the output goes on:
  // the next start then delivers again what came after the last position kept.
  void keep(bool always = false);

  // Clears the wake-up; call before reading, so nothing published after the read is missed.
  void clear_wake();
  // Waits until an event the output selects has been published since the last clear_wake,
  // or `stop` is requested.
  void wait(std::stop_token stop);

  util::Clock& clock() const { return *clock_; }
  events::EventStore& store() const { return *store_; }
  const std::string& instance() const { return instance_; }

 private:
  struct Wake {
    util::Mutex mutex;
    std::condition_variable_any cv;
    bool pending GUARDED_BY(mutex) = false;
  };
  OutputFeed(const ConnectorContext& context, KindSelection selection, std::string instance,
             std::uint64_t position);

  std::shared_ptr<events::EventStore> store_;
  std::shared_ptr<CursorStore> cursors_;  // null: the position is not kept
  std::shared_ptr<util::Clock> clock_;
  KindSelection selection_;
  std::string instance_;
  std::uint64_t position_ = 0;
  std::uint64_t kept_ = 0;
  bool selected_since_kept_ = false;
  util::Clock::TimePoint kept_at_{};
  bool keep_warned_ = false;
  std::shared_ptr<Wake> wake_;
  events::Subscription subscription_;
};

// How one output handles the events it selects.
struct OutputLoop {
  std::function<Delivery(const events::Event&)> deliver;
  // Where the gap is recorded when an output that keeps no position stops with events left.
  OutputReporter* report = nullptr;
  // Whether the events stored before the stop are still delivered once it is requested (a
  // line or an append is quick), for up to kStopBudget; otherwise, and past it, they are left
  // for the next start.
  bool finish_at_stop = false;
};

inline constexpr std::chrono::seconds kStopBudget{3};
// The start of the reason of a gap the stop leaves.
inline constexpr std::string_view kStoppedReason = "stopped before delivery";

// Hands the output every selected event after the feed's position, one at a time and each
// finished before the next, until `stop` is requested (seen between events); then, with
// finish_at_stop, those stored before the stop. The position is kept as it goes and at the
// end. An output that keeps no position (outside the service) gives up, at the stop, the
// selected events stored before it that it has not delivered: they are recorded once, as one
// gap (OutputReporter::gave_up), not one record per event
// (HttpPostTest.WithoutAKeptPositionTheStopRecordsOneGap). A failed store read is warned about
// once and tried again a second later.
void run_output_loop(OutputFeed& feed, std::stop_token stop, const OutputLoop& loop);

// A rendered text with a line feed added when `newline` is set and it does not end in one.
std::string with_line_end(std::string text, bool newline);

// The `template` of a text output (stdout, file_append), compiled once when the output is made
// and shared read-only by every task it starts: rendering may run on several threads at once.
class OutputTemplate {
 public:
  explicit OutputTemplate(std::string_view source);

  // The engine's text when the source does not compile.
  const std::optional<std::string>& compile_error() const { return error_; }
  // The text for `event` (with_line_end applied); fails with "template compile: {}" when the
  // source did not compile, or with the engine's render error.
  std::expected<std::string, std::string> render(const events::Event& event, bool newline) const;

 private:
  std::shared_ptr<const TemplateSet> set_;
  std::optional<std::string> error_;
};

// Where a text output puts one rendered text; the error is the text its report gives.
using TextSink = std::function<std::expected<void, std::string>(const std::string& text)>;

// The delivery of a text output: renders `event` and hands the text to `sink`. A render or sink
// failure is reported as failed; a text handed over as dispatched (status 200) only when
// `report_delivery`. The delivery it returns is finished.
Delivery deliver_text(const OutputTemplate& body, bool newline, const events::Event& event,
                      OutputReporter& report, bool report_delivery, const TextSink& sink);

}  // namespace velk::connectors
