#pragma once
// What the three outputs share: which events an output handles, the queue and loop that hand
// them over one at a time, and the report of a delivery.
//
// Selection: with an empty `on` every kind except the outbound reports (outbound_dispatched,
// outbound_failed), which would otherwise feed outputs on each other's reports without end;
// otherwise exactly the kinds named. An output never handles a report it published itself, with
// an empty `on` or one naming the reports
// (OutputFeedTest.AnotherProcesssEventsReachItAndItsOwnReportsDoNot,
// OutputFeedTest.AnOutputSelectingReportsHandlesOthersButNotItsOwn).
//
// A report names the event it is about as its causation id. An output never delivers an event
// for which a report of its own (OutboundDispatched or OutboundFailed with its instance as
// source) is on record before it starts, lies in the same page of the store, or, in the
// service, is stored by the time the event's turn comes
// (HttpPostTest.AServiceStartSkipsWhatARunOutsideItDelivered,
// OutputFeedTest.AReportInTheSamePageKeepsItsEventFromBeingDeliveredAgain,
// HttpPostTest.AReportStoredBeforeTheEventsTurnKeepsItFromBeingPosted).
//
// No selected event is lost without a record: it is delivered, reported as OutboundFailed with
// the output's own failure, or, in the service, still after the output's position in the store
// when it stops (OutputFeedTest.AQuickOutputWritesAtTheStopWhatWasStoredBeforeIt,
// HttpPostTest.ADeliveryCutByTheStopIsSentAgainAtTheNextStart). Outside the service (`velk run`,
// the Python API) an output delivers only what its own process published, not what another
// process stored meanwhile
// (OutputFeedTest.OutsideTheServiceOnlyWhatThisProcessPublishedIsDelivered), and the stop waits for
// every such event stored before it to be delivered or to fail, each with its whole retry budget
// (HttpPostTest.OutsideTheServiceTheStopFinishesEveryDelivery).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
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
// `source` = instance, its correlation id, and the handled event's id as causation id; a failed
// publish is dropped. Every failure also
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
  // It names no event as its causation: it covers several.
  void gave_up(const events::Event& first, std::uint64_t count, const util::Uuid& last);

 private:
  void publish_failed(std::string reason, const events::Event& handled, bool names_handled);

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
// as failed, or not one it selects); it never moves backwards. What lies after it is read from
// the store in pages of kPageSize, so an output that falls behind reads one page at a time, not
// its backlog; its bus subscription holds no event, it only wakes the output for one it selects
// (published here or brought in from another process by the store watcher).
//
// With ConnectorContext::keep_output_cursor (the service) the position is kept in the cursor
// store under "output:<instance>" as "<global id> <id of the event there>", and a start resumes
// after it only when the store holds that event at that global id: a position taken from
// another store file (events.db replaced, a `store:` naming another file) is not applied to this
// one. Delivery is at least once, since what was under way at a crash (and what came after the
// last save without a report of this output on record) is delivered again. A position of 0 (kept
// over an empty store) names no event and is used as it stands; one written by earlier versions as
// a bare number is used when it lies within the store and written again in the new form. A start
// without a usable position begins at the store's end, so it delivers nothing stored before it, and
// over a store that holds events says so on standard error, naming the output and how many
// stored events it starts past
// (OutputFeedTest.APositionIsUsedOnlyInTheStoreItWasKeptIn).
//
// Outside the service the subscription also notes the ids of the selected events this process
// publishes; a selected event in the store that is not among them is read again at the next
// wake-up (its publisher may not have handed it over yet), and at the stop, when every publish
// here has been handed over, passed as another process's. Such an event holds back the ones
// after it until then, so they stay in order.
//
// Used by the output's one thread after `open`; the wake-up is shared with publishing threads.
class OutputFeed {
 public:
  static constexpr std::uint64_t kPageSize = 256;
  // Rows of events the output does not select that may pass before the position is saved
  // anyway, so a restart does not read them all again.
  static constexpr std::uint64_t kUnselectedStride = 4096;

  // Fixes the start position and subscribes. Fails with Internal "output position: {}" when
  // the kept position cannot be read or parsed, or the store cannot be.
  static std::expected<std::unique_ptr<OutputFeed>, ConnectorError> open(
      const ConnectorContext& context, KindSelection selection, std::string instance,
      std::FILE* err = stderr);
  OutputFeed(const OutputFeed&) = delete;
  OutputFeed& operator=(const OutputFeed&) = delete;

  // The key of an output's position in the cursor store.
  static std::string cursor_key(std::string_view instance);

  std::uint64_t position() const { return position_; }
  // Whether the position is saved for the next start (the service).
  bool saves_position() const { return cursors_ != nullptr; }
  bool selects(const events::Event& event) const { return selection_.selects(event, instance_); }

  struct Page {
    std::vector<events::GlobalEvent> rows;
    bool full = false;  // more may follow at once
  };
  // The next events after the position (at most kPageSize, in global-id order). A stored row
  // that does not read as an event is stepped over, with a warning on standard error naming its
  // global id. The output's own reports in the page are noted (see `turn`).
  events::StoreResult<Page> next_page();
  // Notes the output's own reports stored between the position and the store's end at `open`,
  // so what they report on is not delivered again. A failed read is returned; nothing is noted
  // past it.
  events::StoreResult<void> note_reports_ahead();
  // How many reports of this output are held: those the position has not passed.
  std::size_t reports_held() const { return reported_order_.size(); }
  // What to do with a stored event, in order.
  enum class Turn {
    deliver,  // selected, no report of this output noted, and (outside the service) published here
    pass,     // done with it without a delivery
    wait,     // outside the service, a selected event not (yet) seen published here: read again
              // at the next wake-up, as its publisher may not have handed it over yet
  };
  // With `stopping` (every publish of this process has been handed over), an event outside the
  // service that was not published here is passed: another process delivers its own.
  Turn turn(const events::Event& event, bool stopping);
  // The output is done with `event`, stored at `global_id`.
  void done(std::uint64_t global_id, const events::Event& event, bool selected);
  // Saves the position when it has moved past a selected event (or far past others). A failure
  // is warned about once and the output goes on: the next start then delivers again what came
  // after the last position saved.
  void save_position_when_due();
  // Saves the position whenever it has moved since it was last saved.
  void save_position_now();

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
  struct Start {
    std::uint64_t position = 0;
    std::optional<util::Uuid> event_id;  // of the event at `position`, when known
    std::uint64_t end = 0;               // the store's end at the start
  };
  // The events selected and published through this process's bus, not yet handled: outside
  // the service an output delivers only those.
  struct Local {
    util::Mutex mutex;
    std::unordered_set<util::Uuid> ids GUARDED_BY(mutex);
  };
  OutputFeed(const ConnectorContext& context, KindSelection selection, std::string instance);
  void save_position(bool when_due);
  void note_report(std::uint64_t global_id, const events::Event& event);
  // Notes the reports stored since the last read: another process's output of the same name
  // may have just delivered what this one is about to. A failed read (or an unreadable row)
  // ends the noting there (the next page's read says why).
  void note_reports_since_read();
  // Forgets the reports the position has passed: the events they name lie before them.
  void forget_passed_reports();

  std::shared_ptr<events::EventStore> store_;
  std::shared_ptr<CursorStore> cursors_;  // null: the position is not saved
  std::shared_ptr<util::Clock> clock_;
  KindSelection selection_;
  std::string instance_;
  std::uint64_t position_ = 0;
  std::optional<util::Uuid> position_event_;  // unknown after stepping over an unreadable row
  std::uint64_t end_at_open_ = 0;
  std::uint64_t noted_until_ = 0;  // the reports up to this global id are noted
  std::uint64_t saved_position_ = 0;
  bool selected_since_saved_ = false;
  util::Clock::TimePoint saved_at_{};
  bool save_warned_ = false;
  // The events this output's own reports name, each with its report's global id, and the same
  // in the order they were noted (ascending), until the position passes the report.
  std::unordered_map<util::Uuid, std::uint64_t> reported_;
  std::deque<std::pair<std::uint64_t, util::Uuid>> reported_order_;
  std::shared_ptr<Wake> wake_;
  std::shared_ptr<Local> local_;  // null in the service
  events::Subscription subscription_;
};

// How one output handles the events it selects. `deliver` gets the token that cuts a delivery
// short (a token that never stops when the stop waits for deliveries to end).
struct OutputLoop {
  std::function<Delivery(const events::Event&, std::stop_token)> deliver;
  // Where a gap is recorded when an output that saves no position ends with events left.
  OutputReporter* report = nullptr;
  // In the service, whether the events stored before the stop are still delivered once it is
  // requested (a line or an append is quick), for up to kStopBudget; otherwise, and past it,
  // they are left for the next start. Outside the service every output finishes them.
  bool finish_at_stop = false;
};

inline constexpr std::chrono::seconds kStopBudget{3};
// The start of the reason of a gap an output outside the service ends with.
inline constexpr std::string_view kStoppedReason = "stopped before delivery";

// Hands the output every due event after the feed's position, one at a time and each finished
// before the next, until `stop` is requested (seen between events); then, outside the service
// or with finish_at_stop, those stored before the stop. The position is saved as it goes and at
// the end. Outside the service the deliveries at the stop are not cut short, so each runs its
// whole retry budget; only a store that cannot be read ends them early, and what is then left
// is recorded once, as one gap (OutputReporter::gave_up), not one record per event. A failed
// store read is warned about once and tried again a second later.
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
